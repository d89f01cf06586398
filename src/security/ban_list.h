// Time-limited bans keyed by node ID or by source address text. Each ban is
// stored under both keys it names, so whichever a datagram shows next, it is
// dropped until the ban expires. Persisted in <data dir>/bans.json.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/clock.h"
#include "base/error.h"
#include "base/json_record.h"
#include "base/store_file.h"
#include "base/strings.h"

namespace vlm::security {

// Far above what 10,000 bans or a long-lived score table take; a larger data
// file is treated as unreadable rather than read into memory.
inline constexpr size_t kMaxStoreFileSize = size_t{256} << 20;

inline constexpr int64_t kBanScore = -100;
inline constexpr std::string_view kBansFileName = "bans.json";

struct BanEntry {
  std::string PeerID;  // the identifier the ban was issued for
  std::string IP;      // the address text issued with it
  std::string Reason;
  Time BannedAt;
  Time ExpiresAt;
  int64_t Score = 0;

  static constexpr auto JsonFields() {
    return json::Fields(json::F("PeerID", &BanEntry::PeerID), json::F("IP", &BanEntry::IP),
                        json::F("Reason", &BanEntry::Reason), json::F("BannedAt", &BanEntry::BannedAt),
                        json::F("ExpiresAt", &BanEntry::ExpiresAt), json::F("Score", &BanEntry::Score));
  }
};

class BanList {
 public:
  // At most `maxBans` identifiers are held; a new one beyond that first drops
  // expired entries, then the entry that would expire soonest.
  explicit BanList(size_t maxBans, const Clock& clock = SystemClock::Instance());

  // Bans `peerID` and `ip` (each its own entry, replacing any earlier ban of
  // that identifier) from now for `d`. An empty identifier is not stored.
  void Ban(std::string_view peerID, std::string_view ip, std::string_view reason, Duration d);
  // True while an unexpired entry exists for the identifier.
  bool IsBanned(std::string_view identifier) const;
  // Removes the entry stored under this identifier only.
  void Unban(std::string_view identifier);
  std::optional<BanEntry> Get(std::string_view identifier) const;
  size_t Size() const;

  // Creates `dir` if needed, then merges the unexpired bans of dir/bans.json.
  // A missing file is no error; an undecodable one is kept aside and its
  // error returned, leaving the table as it was.
  Status SetDataDir(const std::string& dir);
  // Writes the table to dir/bans.json; does nothing before SetDataDir.
  Status Save();

  // Removes expired entries and returns how many went (the caller saves).
  size_t CleanUp();

 private:
  using Table = StringMap<BanEntry>;

  void Put(std::string_view key, const BanEntry& entry, Time now);  // requires mu_ held for writing
  Status LoadFrom(std::string_view text);

  const size_t maxBans_;
  const Clock& clock_;
  StoreFile store_{"[SECURITY]", kMaxStoreFileSize};  // its lock is taken before mu_
  mutable std::shared_mutex mu_;
  Table banned_;         // guarded by mu_
  std::string dataDir_;  // guarded by mu_
};

}  // namespace vlm::security
