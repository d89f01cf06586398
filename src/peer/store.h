// The node's persistent table of known peers (peers.json).
//
// The running node reads the table at start and writes it back on every
// maintenance tick and at shutdown; nothing it does changes the entries, so
// the file is carried from run to run. A file that exists but cannot be
// read or decoded is moved aside once, so no save can destroy what it held.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/files.h"
#include "base/json_record.h"
#include "base/store_file.h"
#include "base/time.h"

namespace vlm::peer {

// A peers.json larger than this is not one the node wrote (1000 peers take
// well under a megabyte); it is treated like an undecodable file.
inline constexpr size_t kMaxStoreFileSize = 16 << 20;

inline const Error ErrPeerNotFound = Error::New("peer not found");

struct StoreConfig {
  std::string Path;    // empty: nothing is loaded or saved
  int MaxPeers = 1000; // Put evicts the least recently seen entry beyond this
};

struct Info {
  std::string node_id;
  Bytes public_key;
  std::vector<std::string> addresses;
  Time last_seen;
  double reputation = 0;
  int64_t failure_count = 0;

  static constexpr auto JsonFields() {
    return json::Fields(json::F("node_id", &Info::node_id), json::F("public_key", &Info::public_key),
                        json::F("addresses", &Info::addresses), json::F("last_seen", &Info::last_seen),
                        json::F("reputation", &Info::reputation),
                        json::F("failure_count", &Info::failure_count));
  }
  friend bool operator==(const Info&, const Info&) = default;
};

class Store {
 public:
  // Loads the file when a path is set. Never fails: a missing file gives an
  // empty table; an unusable one is kept aside (and logged) and the table
  // starts empty.
  explicit Store(StoreConfig cfg, const Clock& clock = SystemClock::Instance());

  // Writes the whole table (two-space JSON, mode 0600; directory 0700).
  // Refuses to write while an unusable file could not be moved aside.
  Status Save();

  size_t Count() const;
  std::optional<Info> Get(const std::string& nodeID) const;
  std::vector<Info> All() const;  // ascending node ID
  // Inserts or replaces; a new entry beyond MaxPeers evicts the entry seen longest ago.
  void Put(Info info);
  void Remove(const std::string& nodeID);
  Status RecordFailure(const std::string& nodeID);
  // A successful contact: failures forgotten and last_seen set to now.
  Status ResetFailures(const std::string& nodeID);

 private:
  void load();
  void evictOldestLocked();

  const StoreConfig cfg_;
  const Clock& clock_;

  // One save at a time, snapshot and write together; its lock comes before mu_.
  StoreFile file_{"[WARN]", kMaxStoreFileSize};
  mutable std::shared_mutex mu_;
  std::map<std::string, Info> peers_;  // guarded by mu_
};

}  // namespace vlm::peer
