// Test doubles for the node side of the web server.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>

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

class FakeNode final : public NodeApi {
 public:
  std::string NodeID() const override { return std::string(64, 'a'); }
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

  void SetPeers(std::vector<PeerSummary> peers) {
    std::lock_guard lock(mu_);
    peers_ = std::move(peers);
  }

  std::atomic<size_t> relays{0}, listings{0}, active_listings{0}, active_categories{0}, domains{0};
  std::atomic<UpdateService*> updater{nullptr};

 private:
  mutable std::mutex mu_;
  std::vector<PeerSummary> peers_;  // guarded by mu_
};

}  // namespace vlm::web::testing
