/*
 * Holds a capped table of bans under a shared mutex and saves it as JSON through a StoreFile. Each
 * Ban stores one entry under the peer ID and another under the address text. Every insert goes
 * through Put, so capacity and eviction rules live in one place, and readers take the lock shared.
 * Save writes nothing until SetDataDir has recorded a directory, and SetDataDir merges the file's
 * unexpired bans into the entries already held.
 */
#include "security/ban_list.h"

#include <map>
#include <mutex>

#include "base/files.h"

namespace vlm::security {
namespace {

struct BansFile {
  std::map<std::string, BanEntry> banned;
  static constexpr auto JsonFields() {
    return json::Fields(json::F("banned", &BansFile::banned, json::kEmptyAsObject));
  }
};

// Strictly after, so at exactly ExpiresAt the ban still holds.
bool Expired(const BanEntry& entry, const Time& now) { return now.After(entry.ExpiresAt); }

}  // namespace

BanList::BanList(size_t maxBans, const Clock& clock) : maxBans_(maxBans), clock_(clock) {}

// Replacing an existing key never evicts anything. Example with maxBans 2 holding A (expires at
// 10) and B (expires at 20): putting C at time 5 finds nothing expired, so A, the soonest to
// expire, is removed and C is added.
void BanList::Put(std::string_view key, const BanEntry& entry, Time now) {
  if (key.empty()) return;
  if (auto it = banned_.find(key); it != banned_.end()) {
    it->second = entry;
    return;
  }
  if (banned_.size() >= maxBans_) {
    std::erase_if(banned_, [&](const auto& e) { return Expired(e.second, now); });
  }
  if (banned_.size() >= maxBans_ && !banned_.empty()) {
    auto soonest = banned_.begin();
    for (auto it = banned_.begin(); it != banned_.end(); ++it) {
      if (it->second.ExpiresAt.Before(soonest->second.ExpiresAt)) soonest = it;
    }
    banned_.erase(soonest);
  }
  // With maxBans 0 nothing is ever stored.
  if (maxBans_ > 0) banned_.emplace(std::string(key), entry);
}

void BanList::Ban(std::string_view peerID, std::string_view ip, std::string_view reason, Duration d) {
  const Time now = clock_.Now();
  // Both keys get the same entry with score kBanScore. The clock is read before the lock is taken.
  const BanEntry entry{std::string(peerID), std::string(ip), std::string(reason), now, now.Add(d), kBanScore};
  std::unique_lock lock(mu_);
  Put(peerID, entry, now);
  Put(ip, entry, now);
}

bool BanList::IsBanned(std::string_view identifier) const {
  const Time now = clock_.Now();
  std::shared_lock lock(mu_);
  auto it = banned_.find(identifier);
  return it != banned_.end() && !Expired(it->second, now);
}

void BanList::Unban(std::string_view identifier) {
  std::unique_lock lock(mu_);
  if (auto it = banned_.find(identifier); it != banned_.end()) banned_.erase(it);
}

// Unlike IsBanned, this returns an expired entry that has not yet been cleaned up.
std::optional<BanEntry> BanList::Get(std::string_view identifier) const {
  std::shared_lock lock(mu_);
  auto it = banned_.find(identifier);
  if (it == banned_.end()) return std::nullopt;
  return it->second;
}

size_t BanList::Size() const {
  std::shared_lock lock(mu_);
  return banned_.size();
}

size_t BanList::CleanUp() {
  const Time now = clock_.Now();
  std::unique_lock lock(mu_);
  return std::erase_if(banned_, [&](const auto& e) { return Expired(e.second, now); });
}

Status BanList::SetDataDir(const std::string& dir) {
  if (auto st = MakeDirs(dir, kStoreDirMode); !st) return st;
  {
    std::unique_lock lock(mu_);
    dataDir_ = dir;
  }
  return store_.Load(JoinPath(dir, std::string(kBansFileName)), [this](std::string_view text) { return LoadFrom(text); });
}

Status BanList::LoadFrom(std::string_view text) {
  BansFile file;
  if (auto st = json::Unmarshal(text, file); !st) return st;
  const Time now = clock_.Now();
  std::unique_lock lock(mu_);
  for (auto& [key, entry] : file.banned) {
    if (now.Before(entry.ExpiresAt)) Put(key, entry, now);
  }
  return {};
}

Status BanList::Save() {
  std::string dir;
  {
    std::shared_lock lock(mu_);
    dir = dataDir_;
  }
  if (dir.empty()) return {};
  return store_.Save(JoinPath(dir, std::string(kBansFileName)), [this] {
    BansFile file;
    {
      std::shared_lock lock(mu_);
      file.banned.insert(banned_.begin(), banned_.end());
    }
    return json::MarshalIndent(file);
  });
}

}  // namespace vlm::security
