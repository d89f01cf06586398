// The route groups of the local web server. Each group registers its exact
// paths on the Router; Homepage::Start builds the table from these.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "web/node_api.h"
#include "web/router.h"

namespace vlm::web {

// Read on every request, relative to the working directory, so an operator
// can drop a logo in without a rebuild.
inline constexpr std::string_view kLogoPath = "assets/logo/velmoran-logo.png";
// A logo file larger than this is not served (the built-in drawing is).
inline constexpr size_t kMaxLogoBytes = 4u << 20;

inline constexpr std::string_view kUpdaterNotInitialized = "Updater not initialized";
inline constexpr std::string_view kUpdateApplied = "Update applied successfully. Please restart Velmoran.";
inline constexpr std::string_view kPostRequired = "POST required";

// Peer names in /api/peers show this many leading characters of the ID.
inline constexpr size_t kPeerNameChars = 16;
// The onion router can build a circuit once it knows this many relays.
inline constexpr size_t kMinRelaysForAnonymity = 3;

// "/", "/index.html" and the four other pages, for every method.
void RegisterPageRoutes(Router& router);

struct StatusRouteOptions {
  NodeApi* node = nullptr;  // may be null: zero statistics, no updater
  std::string version;      // the daemon's version text
  std::string logo_path = std::string(kLogoPath);
};
// /api/peers, /api/stats, /api/version, /api/update, /api/update/apply and
// /assets/logo.png.
void RegisterStatusRoutes(Router& router, const StatusRouteOptions& opts);

// The SVG answered when the logo file cannot be read.
extern const std::string_view kFallbackLogoSvg;

// The chat API under /api/chat. `node` may be null: the routes that act for
// the local user then answer 503 "Node not available", the others answer
// empty lists or do nothing.
void RegisterChatRoutes(Router& router, NodeApi* node);

// Paths of the groups that are not served yet. Until a group lands its paths
// answer 404 "404 page not found", exactly as an unknown path does; they are
// listed so that the route table is complete and each group replaces its
// placeholders when it registers.
extern const std::span<const std::string_view> kMarketplacePaths;
extern const std::span<const std::string_view> kEscrowPaths;
extern const std::span<const std::string_view> kDomainPaths;
extern const std::span<const std::string_view> kChatPaths;
void RegisterPendingRoutes(Router& router, std::span<const std::string_view> paths);

}  // namespace vlm::web
