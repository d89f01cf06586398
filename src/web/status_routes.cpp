/*
 * Serves the node's status endpoints: peers, statistics, version, the update check and apply, and
 * the logo. RegisterStatusRoutes copies the node pointer, version text and logo path into each
 * handler's lambda, so the options struct need not outlive registration, and every handler asks
 * the node afresh on each request. Answers are records written by JsonOf. The update routes run on
 * the blocking pool because they reach the network. A null node gives zero counts, an empty peer
 * list and no updater.
 */
#include <optional>
#include <string>

#include "base/files.h"
#include "base/json_record.h"
#include "base/log.h"
#include "web/routes.h"

namespace vlm::web {
namespace {

// Every answer record lists its keys in ascending byte order.

struct PeerEntry {
  std::string id;
  std::string last_seen;
  std::string name;
  static constexpr auto JsonFields() {
    return json::Fields(json::F("id", &PeerEntry::id), json::F("last_seen", &PeerEntry::last_seen),
                        json::F("name", &PeerEntry::name));
  }
};

// The two marketplace counts are given only when a node is attached.
struct NodeStats {
  bool anonymous = false;
  uint64_t domains = 0;
  uint64_t listings = 0;
  // Set only when a node is attached, in HandleStats.
  std::optional<uint64_t> marketplace_categories;
  std::optional<uint64_t> marketplace_listings;
  uint64_t messages = 0;
  uint64_t peers = 0;
  uint64_t relay_count = 0;
  std::string version;
  static constexpr auto JsonFields() {
    using json::kOmitEmpty;
    return json::Fields(json::F("anonymous", &NodeStats::anonymous), json::F("domains", &NodeStats::domains),
                        json::F("listings", &NodeStats::listings),
                        json::F("marketplace_categories", &NodeStats::marketplace_categories, kOmitEmpty),
                        json::F("marketplace_listings", &NodeStats::marketplace_listings, kOmitEmpty),
                        json::F("messages", &NodeStats::messages), json::F("peers", &NodeStats::peers),
                        json::F("relay_count", &NodeStats::relay_count), json::F("version", &NodeStats::version));
  }
};

struct VersionAnswer {
  std::string version;
  static constexpr auto JsonFields() { return json::Fields(json::F("version", &VersionAnswer::version)); }
};

struct UpdateCheck {
  std::string current_version;
  std::string error;
  std::string latest_version;
  bool update_available = false;
  static constexpr auto JsonFields() {
    return json::Fields(json::F("current_version", &UpdateCheck::current_version),
                        json::F("error", &UpdateCheck::error), json::F("latest_version", &UpdateCheck::latest_version),
                        json::F("update_available", &UpdateCheck::update_available));
  }
};

struct ErrorOnly {
  std::string error;
  static constexpr auto JsonFields() { return json::Fields(json::F("error", &ErrorOnly::error)); }
};

struct ApplyFailed {
  std::string error;
  bool success = false;
  static constexpr auto JsonFields() {
    return json::Fields(json::F("error", &ApplyFailed::error), json::F("success", &ApplyFailed::success));
  }
};

struct ApplySucceeded {
  std::string message;
  bool restart_required = true;
  bool success = true;
  static constexpr auto JsonFields() {
    return json::Fields(json::F("message", &ApplySucceeded::message),
                        json::F("restart_required", &ApplySucceeded::restart_required),
                        json::F("success", &ApplySucceeded::success));
  }
};

// "14:05:09" in the local zone at that instant.
std::string LocalClock(const Time& t) { return t.In(Time::LocalOffsetAt(t.Unix())).FormatClock(); }

Response HandlePeers(NodeApi* node) {
  std::vector<PeerEntry> entries;
  if (node != nullptr) {
    for (const PeerSummary& peer : node->Peers()) {
      // Shows only the time of day of last contact; "..." is appended whatever the ID's length.
      entries.push_back({peer.id, LocalClock(peer.last_seen), std::string(Shorten(peer.id, kPeerNameChars)) + "..."});
    }
  }
  return JsonOf(entries);
}

Response HandleStats(NodeApi* node, const std::string& version) {
  // Without a node every count is zero, anonymous is false and the two marketplace counts stay
  // unset.
  if (node == nullptr) return JsonOf(NodeStats{.version = version});
  NodeStats stats;
  stats.version = version;
  // Peers() is fetched just for its size.
  stats.peers = node->Peers().size();
  stats.listings = node->ListingCount();
  stats.marketplace_listings = node->ActiveListingCount();
  stats.marketplace_categories = node->ActiveCategoryCount();
  stats.domains = node->DomainCount();
  stats.relay_count = node->RelayCount();
  // Two known relays give false and three give true.
  stats.anonymous = stats.relay_count >= kMinRelaysForAnonymity;
  return JsonOf(stats);
}

UpdateService* UpdaterOf(NodeApi* node) { return node == nullptr ? nullptr : node->Updater(); }

// Asks the release listing afresh on every call. Tags are compared as plain
// byte strings, "v" included, so "v0.1.100" is not newer than "v0.1.26".
Response HandleUpdateCheck(NodeApi* node, const std::string& version) {
  // The latest version starts as the current one, so with no updater the answer shows no update
  // and no error.
  UpdateCheck answer{.current_version = version, .latest_version = version};
  if (UpdateService* updater = UpdaterOf(node)) {
    if (auto latest = updater->GetLatestVersion()) {
      answer.latest_version = *latest;
      answer.update_available = answer.latest_version > version;
    } else {
      // On failure latest_version stays the current version and update_available stays false.
      answer.error = latest.error().text();
    }
  }
  return JsonOf(answer);
}

Response HandleUpdateApply(NodeApi* node, const Request& req) {
  // Any method other than exactly "POST" gets 405 with {"error":...} as the text body.
  if (req.method != "POST") return ErrorAnswer(405, json::Marshal(ErrorOnly{std::string(kPostRequired)}));
  UpdateService* updater = UpdaterOf(node);
  // Failures answer with status 200; the outcome is in the body's success field.
  if (updater == nullptr) return JsonOf(ApplyFailed{std::string(kUpdaterNotInitialized)});
  if (auto done = updater->CheckAndUpdate(); !done) return JsonOf(ApplyFailed{done.error().text()});
  return JsonOf(ApplySucceeded{.message = std::string(kUpdateApplied)});
}

Response HandleLogo(const std::string& path) {
  // A missing, unreadable or oversized file falls back to the SVG. The SVG answer carries no
  // Cache-Control, so a logo added later is picked up.
  if (auto png = ReadFile(path, kMaxLogoBytes)) {
    Response r;
    r.content_type = "image/png";
    r.SetHeader("Cache-Control", "max-age=86400");
    r.body = std::move(*png);
    return r;
  }
  Response r;
  r.content_type = "image/svg+xml";
  r.body = std::string(kFallbackLogoSvg);
  return r;
}

}  // namespace

// Three overlapping ellipses crossed by one thick diagonal stroke, over the
// name in bold monospace.
const std::string_view kFallbackLogoSvg =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 200 100">)"
    R"(<ellipse cx="62" cy="42" rx="42" ry="24" fill="#00ff41" fill-opacity="0.5"/>)"
    R"(<ellipse cx="100" cy="42" rx="42" ry="24" fill="#ffb000" fill-opacity="0.5"/>)"
    R"(<ellipse cx="138" cy="42" rx="42" ry="24" fill="#00e5ff" fill-opacity="0.5"/>)"
    R"(<line x1="24" y1="76" x2="176" y2="8" stroke="#ff3b3b" stroke-width="7" stroke-linecap="round"/>)"
    R"(<text x="100" y="94" text-anchor="middle" font-family="monospace" font-weight="bold" font-size="20" )"
    R"(fill="#00ff41">VELMORAN</text></svg>)";

void RegisterStatusRoutes(Router& router, const StatusRouteOptions& opts) {
  NodeApi* node = opts.node;
  const std::string version = opts.version;
  // Each lambda captures by value, so the handlers own their copies.
  router.Add("/api/peers", [node](const Request&) { return HandlePeers(node); });
  router.Add("/api/stats", [node, version](const Request&) { return HandleStats(node, version); });
  router.Add("/api/version", [version](const Request&) { return JsonOf(VersionAnswer{version}); });
  router.Add(
      "/api/update", [node, version](const Request&) { return HandleUpdateCheck(node, version); },
      Execution::kBlocking);
  router.Add(
      "/api/update/apply", [node](const Request& req) { return HandleUpdateApply(node, req); }, Execution::kBlocking);
  router.Add("/assets/logo.png", [path = opts.logo_path](const Request&) { return HandleLogo(path); });
}

}  // namespace vlm::web
