// Every 30 seconds: ping quiet peers, forget silent ones, expire what has a
// lifetime, and save every store so no change waits longer than that for disk.
#include "cap/capability.h"
#include "node/node.h"

namespace vlm::node {

namespace {
constexpr auto kPingAfterSilence = std::chrono::seconds(60);
constexpr auto kDropAfterSilence = std::chrono::seconds(300);
}  // namespace

void Node::MaintenanceTick() {
  const Time now = clock_->Now();
  std::vector<std::string> quiet;
  {
    std::shared_lock lock(mu_);
    for (const auto& [id, conn] : connections_) {
      if (now.Sub(conn.LastSeen) > kPingAfterSilence) quiet.push_back(conn.Address);
    }
  }
  for (const std::string& address : quiet) {
    if (auto to = ParseUdpAddress(address)) (void)SendPing(*to);
  }
  {
    std::unique_lock lock(mu_);
    std::erase_if(connections_, [&](const auto& entry) { return now.Sub(entry.second.LastSeen) > kDropAfterSilence; });
  }
  capStore_->CleanExpired();
  SaveAll();
}

}  // namespace vlm::node
