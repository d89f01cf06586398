/*
 * Keeps the peer table as a map keyed by node ID behind a shared mutex. The constructor loads it
 * once, and Save writes the whole table through the store file. Readers take the shared lock and
 * return copies; Put, Remove and the failure counters take the lock exclusively.
 */
#include "peer/store.h"

#include <algorithm>

namespace vlm::peer {

Store::Store(StoreConfig cfg, const Clock& clock) : cfg_(std::move(cfg)), clock_(clock) {
  if (!cfg_.Path.empty()) load();
}

void Store::load() {
  // An unusable file is moved aside by the store file; the table stays empty.
  (void)file_.Load(cfg_.Path, [this](std::string_view text) -> Status {
    // Decoded into a local map first, so a failed decode leaves peers_ empty; the store file acts
    // on the returned status.
    std::map<std::string, Info> table;
    if (auto decoded = json::Unmarshal(text, table); !decoded) return decoded;
    std::unique_lock lock(mu_);
    peers_ = std::move(table);
    return {};
  });
}

Status Store::Save() {
  if (cfg_.Path.empty()) return {};
  if (auto st = MakeDirs(DirName(cfg_.Path), kStoreDirMode); !st) return st;
  // The table is marshalled inside the store file's callback, so the store file's own lock is
  // taken before mu_.
  return file_.Save(cfg_.Path, [this] {
    std::shared_lock lock(mu_);
    return json::MarshalIndent(peers_, json::kEmptyAsObject);
  });
}

size_t Store::Count() const {
  std::shared_lock lock(mu_);
  return peers_.size();
}

std::optional<Info> Store::Get(const std::string& nodeID) const {
  std::shared_lock lock(mu_);
  auto it = peers_.find(nodeID);
  if (it == peers_.end()) return std::nullopt;
  return it->second;
}

std::vector<Info> Store::All() const {
  std::shared_lock lock(mu_);
  std::vector<Info> out;
  out.reserve(peers_.size());
  for (const auto& [id, info] : peers_) out.push_back(info);
  return out;
}

void Store::Put(Info info) {
  std::unique_lock lock(mu_);
  const std::string id = info.node_id;
  const bool is_new = !peers_.contains(id);
  // Only a new ID can evict, and a MaxPeers of zero or less means no cap. With MaxPeers 2 and two
  // entries, a third ID first drops the entry with the earliest last_seen, leaving two.
  if (is_new && cfg_.MaxPeers > 0 && peers_.size() >= static_cast<size_t>(cfg_.MaxPeers)) evictOldestLocked();
  peers_.insert_or_assign(id, std::move(info));
}

void Store::evictOldestLocked() {
  auto oldest = std::ranges::min_element(
      peers_, [](const auto& a, const auto& b) { return a.second.last_seen.Before(b.second.last_seen); });
  if (oldest != peers_.end()) peers_.erase(oldest);
}

void Store::Remove(const std::string& nodeID) {
  std::unique_lock lock(mu_);
  peers_.erase(nodeID);
}

Status Store::RecordFailure(const std::string& nodeID) {
  std::unique_lock lock(mu_);
  auto it = peers_.find(nodeID);
  if (it == peers_.end()) return Fail(ErrPeerNotFound);
  ++it->second.failure_count;
  return {};
}

Status Store::ResetFailures(const std::string& nodeID) {
  const Time now = clock_.Now();
  std::unique_lock lock(mu_);
  auto it = peers_.find(nodeID);
  if (it == peers_.end()) return Fail(ErrPeerNotFound);
  it->second.failure_count = 0;
  it->second.last_seen = now;
  return {};
}

}  // namespace vlm::peer
