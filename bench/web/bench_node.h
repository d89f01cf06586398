// The node as the web benchmarks see it: fixed status figures and a real chat
// manager without a data directory (nothing is saved).
#pragma once

#include <string>
#include <vector>

#include "base/crypto.h"
#include "chat/chat_manager.h"
#include "web/node_api.h"

namespace vlm::bench {

class BenchNode final : public web::NodeApi {
 public:
  BenchNode()
      : key_(crypto::GenerateEd25519()),
        chat_(HexEncode(key_.public_key), key_.public_key, "bench",
              [key = key_.private_key](ByteView data) { return crypto::Ed25519Sign(key, data); }) {}

  std::string NodeID() const override { return chat_.LocalID(); }
  std::vector<web::PeerSummary> Peers() const override { return peers; }
  size_t RelayCount() const override { return 3; }
  size_t ListingCount() const override { return 120; }
  size_t ActiveListingCount() const override { return 100; }
  size_t ActiveCategoryCount() const override { return 6; }
  size_t DomainCount() const override { return 40; }
  web::UpdateService* Updater() override { return nullptr; }
  chat::ChatManager& Chat() override { return chat_; }
  int BroadcastGossip(uint8_t, std::string) override { return 0; }
  Status SendE2EEncryptedDM(const std::string&, const chat::Message&) override { return {}; }

  std::vector<web::PeerSummary> peers;

 private:
  crypto::Ed25519KeyPair key_;
  chat::ChatManager chat_;
};

}  // namespace vlm::bench
