// Per-peer behaviour counters and the ban escalation built on them. Each kind
// of misbehaviour bans through fixed count thresholds; the score itself is
// informational and never bans. Persisted in <data dir>/peer_scores.json.
//
// Lock order: the scorer calls BanList::Ban while holding its own lock
// (scorer -> ban list); the ban list never calls back.
#pragma once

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
#include "security/ban_list.h"

namespace vlm::security {

inline constexpr double kMaxScore = 100;
inline constexpr double kGoodMessageScore = 1;
inline constexpr double kBadMessageScore = -10;
inline constexpr double kInvalidSignatureScore = -50;
inline constexpr double kRateLimitHitScore = -5;
inline constexpr double kScoreDecayFactor = 0.9;  // applied by Decay(), hourly in the node
inline constexpr std::string_view kScoresFileName = "peer_scores.json";

struct PeerScore {
  std::string PeerID;
  double Score = 0;
  int64_t GoodMessages = 0;
  int64_t BadMessages = 0;
  int64_t InvalidSigs = 0;
  int64_t RateLimitHits = 0;
  Time LastUpdate;

  static constexpr auto JsonFields() {
    return json::Fields(json::F("PeerID", &PeerScore::PeerID), json::F("Score", &PeerScore::Score),
                        json::F("GoodMessages", &PeerScore::GoodMessages),
                        json::F("BadMessages", &PeerScore::BadMessages),
                        json::F("InvalidSigs", &PeerScore::InvalidSigs),
                        json::F("RateLimitHits", &PeerScore::RateLimitHits),
                        json::F("LastUpdate", &PeerScore::LastUpdate));
  }
};

class PeerScorer {
 public:
  explicit PeerScorer(BanList& bans, const Clock& clock = SystemClock::Instance());

  void RecordGood(std::string_view peerID);
  // 5th bad message: 1 hour; 10th: 24 hours; 20th: 7 days, with `reason`.
  void RecordBad(std::string_view peerID, std::string_view ip, std::string_view reason);
  // 1st: 1 hour; 2nd: 24 hours; 3rd: 30 days.
  void RecordInvalidSignature(std::string_view peerID, std::string_view ip);
  // 10th: 5 minutes; 30th: 1 hour; 100th: 24 hours.
  void RecordRateLimitHit(std::string_view peerID, std::string_view ip);

  std::optional<PeerScore> Get(std::string_view peerID) const;
  size_t Size() const;

  // Creates `dir` if needed, then replaces the table with dir/peer_scores.json.
  // A missing file is no error; an undecodable one is kept aside and its
  // error returned, leaving the table as it was.
  Status SetDataDir(const std::string& dir);
  // Writes the table to dir/peer_scores.json; does nothing before SetDataDir.
  Status Save();
  // Multiplies every score by kScoreDecayFactor (the caller saves).
  void Decay();

 private:
  using Table = StringMap<PeerScore>;

  PeerScore& Record(std::string_view peerID, Time now);  // requires mu_ held for writing
  Status LoadFrom(std::string_view text);

  BanList& bans_;
  const Clock& clock_;
  StoreFile store_{"[SECURITY]", kMaxStoreFileSize};  // its lock is taken before mu_
  // Held while banning: scorer mu_ -> BanList's lock.
  mutable std::shared_mutex mu_;
  Table scores_;         // guarded by mu_
  std::string dataDir_;  // guarded by mu_
};

}  // namespace vlm::security
