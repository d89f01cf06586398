#include "peer/store.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/log.h"

namespace vlm::peer {
namespace {

constexpr mode_t kStoreFileMode = 0600;
constexpr mode_t kStoreDirMode = 0700;

using PeerTable = std::map<std::string, Info>;

// The file's content, nullopt when there is no file, or why it is unusable.
Result<std::optional<std::string>> ReadStoreFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return Fail(fmt::format("stat {}: {}", path, std::strerror(errno)));
  }
  if (!S_ISREG(st.st_mode)) return Fail(fmt::format("{} is not a regular file", path));
  auto text = ReadFile(path, kMaxStoreFileSize);
  if (!text) return Fail(text.error());
  return std::optional<std::string>(std::move(*text));
}

}  // namespace

Store::Store(StoreConfig cfg, const Clock& clock) : cfg_(std::move(cfg)), clock_(clock) {
  if (!cfg_.Path.empty()) load();
}

void Store::load() {
  auto text = ReadStoreFile(cfg_.Path);
  PeerTable table;
  Status decoded;
  if (!text) {
    decoded = Fail(text.error());
  } else if (!text->has_value()) {
    return;
  } else {
    decoded = json::Unmarshal(**text, table);
  }
  if (decoded) {
    std::unique_lock lock(mu_);
    peers_ = std::move(table);
    return;
  }
  auto kept = KeepAside(cfg_.Path);
  if (kept) {
    log::Printf("[WARN] Peer store {} could not be loaded ({}); kept as {}", cfg_.Path, decoded.error().text(), *kept);
    return;
  }
  log::Printf("[WARN] Peer store {} could not be loaded ({}) nor moved aside ({}); it will not be overwritten",
              cfg_.Path, decoded.error().text(), kept.error().text());
  std::unique_lock lock(mu_);
  blocked_ = Error::Wrap("peer store not saved to keep unreadable " + cfg_.Path, kept.error());
}

Status Store::Save() {
  if (cfg_.Path.empty()) return {};
  std::lock_guard save_lock(save_mu_);
  std::string text;
  {
    std::shared_lock lock(mu_);
    if (blocked_) return Fail(*blocked_);
    text = json::MarshalIndent(peers_, json::kEmptyAsObject) + "\n";
  }
  if (auto st = MakeDirs(DirName(cfg_.Path), kStoreDirMode); !st) return st;
  return file_.Write(cfg_.Path, text, kStoreFileMode);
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
