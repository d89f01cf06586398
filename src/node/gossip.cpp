// Flooding of room messages, listings and name registrations: a new message
// goes to every connection with 5 hops left; each node that accepts it for
// the first time passes it on, minus one hop, to everyone but the connection
// it came from and the author.
#include "base/log.h"
#include "base/random.h"
#include "node/node.h"
#include "node/transport.h"

namespace vlm::node {

namespace {
constexpr auto kSeenMessageLifetime = std::chrono::minutes(5);
}  // namespace

int Node::BroadcastGossip(uint8_t msgType, std::string payload) {
  std::string msgID = RandomID();
  RecordSeen(msgID);  // copies that come back are dropped
  const P2PMessage msg = NewEnvelope(msgType, std::move(payload), kGossipTTL, std::move(msgID));
  const std::string encoded = EncodeEnvelope(msg);
  int sent = 0;
  for (const PeerConn& conn : Connections()) {
    auto to = ParseUdpAddress(conn.Address);
    if (to && transport_ && transport_->SendTo(*to, encoded)) ++sent;
  }
  return sent;
}

void Node::ForwardMessage(const P2PMessage& received, const std::string& senderAddr) {
  P2PMessage msg = received;
  msg.ttl = received.ttl - 1;  // ttl is not signed: the signature still holds
  const std::string encoded = EncodeEnvelope(msg);
  std::vector<std::string> targets;
  {
    std::shared_lock lock(mu_);
    for (const auto& [id, conn] : connections_) {
      if (conn.Address != senderAddr && conn.NodeID != msg.from) targets.push_back(conn.Address);
    }
  }
  int count = 0;
  for (const std::string& target : targets) {
    auto to = ParseUdpAddress(target);
    if (!to) continue;
    if (transport_) (void)transport_->SendTo(*to, encoded);
    ++count;
  }
  if (msg.type == MsgTypeChat && count > 0) {
    log::Printf("[GOSSIP] Forwarded chat from {} to {} peers (TTL: {})", Shorten(msg.from, 8), count, msg.ttl);
  }
}

int Node::Broadcast(uint8_t msgType, std::string payload) {
  std::vector<std::string> ids;
  {
    std::shared_lock lock(mu_);
    for (const auto& [id, conn] : connections_) ids.push_back(id);
  }
  int sent = 0;
  for (const std::string& id : ids) {
    if (SendAnonymous(id, msgType, payload)) ++sent;
  }
  return sent;
}

void Node::CleanSeenMessages() {
  const Time cutoff = clock_->Now().Add(-kSeenMessageLifetime);
  std::unique_lock lock(seenMu_);
  std::erase_if(seenMessages_, [&](const auto& entry) { return entry.second.Before(cutoff); });
}

}  // namespace vlm::node
