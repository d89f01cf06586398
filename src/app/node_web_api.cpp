/*
 * Lists each node connection as a peer summary of its ID and last-seen time.
 */
#include "app/node_web_api.h"

namespace vlm::app {

std::vector<web::PeerSummary> NodeWebApi::Peers() const {
  std::vector<web::PeerSummary> out;
  for (const node::PeerConn& conn : node_.Connections()) out.push_back({conn.NodeID, conn.LastSeen});
  return out;
}

}  // namespace vlm::app
