// The node as the local web server sees it: the narrow interface the routes
// use, implemented over the running Node.
#pragma once

#include "node/node.h"
#include "web/node_api.h"

namespace vlm::app {

class NodeWebApi final : public web::NodeApi {
 public:
  explicit NodeWebApi(node::Node& node) : node_(node) {}

  std::string NodeID() const override { return node_.NodeID(); }
  std::vector<web::PeerSummary> Peers() const override;
  // The services below join the node in later releases; until then they
  // report what a node without them has.
  size_t RelayCount() const override { return 0; }
  size_t ListingCount() const override { return 0; }
  size_t ActiveListingCount() const override { return 0; }
  size_t ActiveCategoryCount() const override { return 0; }
  size_t DomainCount() const override { return 0; }
  web::UpdateService* Updater() override { return nullptr; }

  chat::ChatManager& Chat() override { return node_.ChatMgr(); }
  int BroadcastGossip(uint8_t msgType, std::string payload) override {
    return node_.BroadcastGossip(msgType, std::move(payload));
  }
  Status SendE2EEncryptedDM(const std::string& recipientID, const chat::Message& message) override {
    return node_.SendE2EEncryptedDM(recipientID, message);
  }

 private:
  node::Node& node_;
};

}  // namespace vlm::app
