/*
 * Keeps one score record per peer, created on first mention, counting good messages, bad messages,
 * invalid signatures and rate-limit hits. Each misbehaviour count maps onto a three-rung ban
 * ladder. Each Record call updates the record under mu_ held for writing and calls BanList while
 * still holding it. Decay scales every score. Persistence matches the ban list's, except that
 * loading replaces the whole table instead of merging into it.
 */
#include "security/peer_scorer.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <mutex>
#include <span>

#include "base/files.h"

namespace vlm::security {

using namespace std::chrono_literals;

namespace {

// One rung of a ban ladder: from `threshold` events on, ban for `duration`.
// An empty reason means the caller's.
struct Escalation {
  int64_t threshold;
  Duration duration;
  std::string_view reason;
};

constexpr auto kDay = std::chrono::hours(24);

// A rung applies once its threshold is reached, not only when it is matched. The 5th bad message
// bans for an hour, and each of the 6th to 9th bans again for an hour from that moment, until the
// 10th moves the ban to a day.
constexpr std::array<Escalation, 3> kBadMessageBans{{
    {5, 1h, ""},
    {10, kDay, ""},
    {20, 7 * kDay, ""},
}};
constexpr std::array<Escalation, 3> kInvalidSignatureBans{{
    {1, 1h, "invalid signature"},
    {2, kDay, "repeated invalid signatures"},
    {3, 30 * kDay, "persistent signature attacks"},
}};
constexpr std::array<Escalation, 3> kRateLimitBans{{
    {10, 5min, "rate limit exceeded"},
    {30, 1h, "flooding"},
    {100, kDay, "DoS attempt"},
}};

struct ScoresFile {
  std::map<std::string, PeerScore> scores;
  static constexpr auto JsonFields() {
    return json::Fields(json::F("scores", &ScoresFile::scores, json::kEmptyAsObject));
  }
};

// Bans for the highest rung reached: issuing every rung in order would leave
// the same, longest ban, at the cost of one ban-list update per rung.
// Called with the scorer's lock held (scorer -> ban list).
void Escalate(BanList& bans, int64_t count, std::span<const Escalation> ladder, std::string_view peerID,
              std::string_view ip, std::string_view callerReason) {
  // Walks from the top rung down and bans at the first rung whose threshold the count has reached.
  // For example, 25 rate-limit hits skip the rung at 100 and ban for an hour as flooding. Below
  // the lowest rung, nothing is banned.
  for (auto step = ladder.rbegin(); step != ladder.rend(); ++step) {
    if (count < step->threshold) continue;
    // Only the bad-message ladder leaves its reasons empty, so only RecordBad's caller reason ever
    // reaches a ban.
    bans.Ban(peerID, ip, step->reason.empty() ? callerReason : step->reason, step->duration);
    return;
  }
}

}  // namespace

PeerScorer::PeerScorer(BanList& bans, const Clock& clock) : bans_(bans), clock_(clock) {}

// Needs mu_ held for writing. A new record starts with LastUpdate set to now.
PeerScore& PeerScorer::Record(std::string_view peerID, Time now) {
  auto it = scores_.find(peerID);
  if (it == scores_.end()) {
    PeerScore fresh;
    fresh.PeerID = std::string(peerID);
    fresh.LastUpdate = now;
    it = scores_.emplace(std::string(peerID), std::move(fresh)).first;
  }
  return it->second;
}

void PeerScorer::RecordGood(std::string_view peerID) {
  const Time now = clock_.Now();
  std::unique_lock lock(mu_);
  PeerScore& s = Record(peerID, now);
  s.GoodMessages++;
  // Only good messages are capped; penalties have no floor here.
  s.Score = std::min(s.Score + kGoodMessageScore, kMaxScore);
  s.LastUpdate = now;
}

void PeerScorer::RecordBad(std::string_view peerID, std::string_view ip, std::string_view reason) {
  const Time now = clock_.Now();
  std::unique_lock lock(mu_);
  PeerScore& s = Record(peerID, now);
  s.BadMessages++;
  s.Score += kBadMessageScore;
  s.LastUpdate = now;
  Escalate(bans_, s.BadMessages, kBadMessageBans, peerID, ip, reason);
}

void PeerScorer::RecordInvalidSignature(std::string_view peerID, std::string_view ip) {
  const Time now = clock_.Now();
  std::unique_lock lock(mu_);
  PeerScore& s = Record(peerID, now);
  s.InvalidSigs++;
  s.Score += kInvalidSignatureScore;
  Escalate(bans_, s.InvalidSigs, kInvalidSignatureBans, peerID, ip, "");
}

void PeerScorer::RecordRateLimitHit(std::string_view peerID, std::string_view ip) {
  const Time now = clock_.Now();
  std::unique_lock lock(mu_);
  PeerScore& s = Record(peerID, now);
  s.RateLimitHits++;
  s.Score += kRateLimitHitScore;
  Escalate(bans_, s.RateLimitHits, kRateLimitBans, peerID, ip, "");
}

std::optional<PeerScore> PeerScorer::Get(std::string_view peerID) const {
  std::shared_lock lock(mu_);
  auto it = scores_.find(peerID);
  if (it == scores_.end()) return std::nullopt;
  return it->second;
}

size_t PeerScorer::Size() const {
  std::shared_lock lock(mu_);
  return scores_.size();
}

void PeerScorer::Decay() {
  std::unique_lock lock(mu_);
  // Only Score shrinks. The counters that pick a ladder rung are never lowered by decay.
  for (auto& [key, s] : scores_) s.Score *= kScoreDecayFactor;
}

Status PeerScorer::SetDataDir(const std::string& dir) {
  if (auto st = MakeDirs(dir, kStoreDirMode); !st) return st;
  {
    std::unique_lock lock(mu_);
    dataDir_ = dir;
  }
  return store_.Load(JoinPath(dir, std::string(kScoresFileName)),
                     [this](std::string_view text) { return LoadFrom(text); });
}

// Decoding into a local table first leaves the live table untouched when the file is bad, and
// keeps mu_ free during parsing. Records made before loading are discarded.
Status PeerScorer::LoadFrom(std::string_view text) {
  ScoresFile file;
  if (auto st = json::Unmarshal(text, file); !st) return st;
  Table table;
  for (auto& [key, s] : file.scores) table.emplace(key, std::move(s));
  std::unique_lock lock(mu_);
  scores_ = std::move(table);
  return {};
}

Status PeerScorer::Save() {
  std::string dir;
  {
    std::shared_lock lock(mu_);
    dir = dataDir_;
  }
  if (dir.empty()) return {};
  return store_.Save(JoinPath(dir, std::string(kScoresFileName)), [this] {
    ScoresFile file;
    {
      std::shared_lock lock(mu_);
      // Copies a snapshot under the shared lock. The ordered map writes peers sorted by ID.
      file.scores.insert(scores_.begin(), scores_.end());
    }
    return json::MarshalIndent(file);
  });
}

}  // namespace vlm::security
