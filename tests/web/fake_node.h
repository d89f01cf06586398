// Test doubles for the node side of the web server.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/crypto.h"
#include "base/executor.h"
#include "chat/chat_manager.h"
#include "chat/message.h"
#include "testing/golden.h"
#include "web/node_api.h"

namespace vlm::web::testing {

class FakeUpdater final : public UpdateService {
 public:
  Result<std::string> GetLatestVersion() override {
    ++checks;
    std::lock_guard lock(mu_);
    return latest_;
  }
  Status CheckAndUpdate() override {
    ++applies;
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !hold_; });
    return apply_result_;
  }

  void SetLatest(Result<std::string> latest) {
    std::lock_guard lock(mu_);
    latest_ = std::move(latest);
  }
  void SetApplyResult(Status result) {
    std::lock_guard lock(mu_);
    apply_result_ = std::move(result);
  }
  // While held, CheckAndUpdate blocks (a long download).
  void Hold(bool hold) {
    std::lock_guard lock(mu_);
    hold_ = hold;
    cv_.notify_all();
  }

  std::atomic<int> checks{0};
  std::atomic<int> applies{0};

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  Result<std::string> latest_ = std::string("v0.1.26");  // guarded by mu_
  Status apply_result_;                                  // guarded by mu_
  bool hold_ = false;                                    // guarded by mu_
};

// When the fake node's clock starts: 2027-01-15T10:00:00+02:00, a zone other
// than UTC so that answers show the zone a time was stored with.
inline Time FakeNodeStart() { return Time::FromUnix(1'800'000'000, 0, 2 * 3600); }

struct GossipCall {
  uint8_t type = 0;
  std::string payload;
};

struct DeliveryCall {
  std::string recipient;
  chat::Message message;
};

// A node with a real chat manager (the golden identity, a manual clock,
// saves inline and nowhere) that records what it would have sent.
class FakeNode final : public NodeApi {
 public:
  std::string NodeID() const override { return chat_.LocalID(); }
  std::vector<PeerSummary> Peers() const override {
    std::lock_guard lock(mu_);
    return peers_;
  }
  size_t RelayCount() const override { return relays; }
  size_t ListingCount() const override { return listings; }
  size_t ActiveListingCount() const override { return active_listings; }
  size_t ActiveCategoryCount() const override { return active_categories; }
  size_t DomainCount() const override { return domains; }
  UpdateService* Updater() override { return updater; }

  chat::ChatManager& Chat() override { return chat_; }
  int BroadcastGossip(uint8_t msgType, std::string payload) override {
    std::lock_guard lock(mu_);
    gossip_.push_back({msgType, std::move(payload)});
    return gossip_peers;
  }
  Status SendE2EEncryptedDM(const std::string& recipientID, const chat::Message& message) override {
    std::lock_guard lock(mu_);
    deliveries_.push_back({recipientID, message});
    return delivery_result_;
  }

  std::vector<GossipCall> Gossiped() const {
    std::lock_guard lock(mu_);
    return gossip_;
  }
  std::vector<DeliveryCall> Deliveries() const {
    std::lock_guard lock(mu_);
    return deliveries_;
  }
  // What end-to-end delivery answers from now on.
  void SetDeliveryResult(Status result) {
    std::lock_guard lock(mu_);
    delivery_result_ = std::move(result);
  }

  void SetPeers(std::vector<PeerSummary> peers) {
    std::lock_guard lock(mu_);
    peers_ = std::move(peers);
  }

  std::atomic<size_t> relays{0}, listings{0}, active_listings{0}, active_categories{0}, domains{0};
  std::atomic<UpdateService*> updater{nullptr};
  std::atomic<int> gossip_peers{1};  // what BroadcastGossip reports
  ManualClock clock{FakeNodeStart()};

 private:
  static SignFunc GoldenSigner() {
    return [key = vlm::testing::GoldenPrivateKey()](ByteView data) { return crypto::Ed25519Sign(key, data); };
  }

  mutable std::mutex mu_;
  std::vector<PeerSummary> peers_;        // guarded by mu_
  std::vector<GossipCall> gossip_;        // guarded by mu_
  std::vector<DeliveryCall> deliveries_;  // guarded by mu_
  Status delivery_result_;                // guarded by mu_
  // Declared after `clock`, which it reads.
  chat::ChatManager chat_{HexEncode(vlm::testing::GoldenPublicKey()), vlm::testing::GoldenPublicKey(), "alice",
                          GoldenSigner(), InlineExecutor::Instance(), clock};
};

}  // namespace vlm::web::testing
