/*
 * Lists the API paths of features that are not served yet and exposes each group as a span.
 * RegisterPendingRoutes gives each path in a group a handler that answers NotFound.
 */
#include <array>

#include "web/routes.h"

namespace vlm::web {
namespace {

// The array sizes must equal the number of paths. A larger size would add empty paths, and a
// smaller one fails to compile.
constexpr std::array<std::string_view, 7> kMarketplace = {
    "/api/search",         "/api/listings",     "/api/reviews",     "/api/seller",
    "/api/create-listing", "/api/sync-listing", "/api/my-listings",
};

constexpr std::array<std::string_view, 9> kEscrow = {
    "/api/escrow/create",         "/api/escrow/status", "/api/escrow/pay",
    "/api/escrow/manual-confirm", "/api/escrow/ship",   "/api/escrow/release",
    "/api/escrow/dispute",        "/api/escrow/my",     "/api/escrow/all",
};

constexpr std::array<std::string_view, 6> kDomains = {
    "/api/domains",        "/api/domains/register", "/api/domains/my",
    "/api/domains/update", "/api/domains/renew",    "/api/domains/resolve",
};

// The 27 paths are in seven rows of four, four, four, four, four, four and three.
constexpr std::array<std::string_view, 27> kChat = {
    "/api/chat",          "/api/chat/rooms",       "/api/chat/profile",      "/api/chat/conversations",
    "/api/chat/dm",       "/api/chat/dm/read",     "/api/chat/dm/typing",    "/api/chat/dm/pin",
    "/api/chat/dm/mute",  "/api/chat/dm/archive",  "/api/chat/dm/delete",    "/api/chat/dm/search",
    "/api/chat/dm/draft", "/api/chat/dm/nickname", "/api/chat/dm/clear",     "/api/chat/dm/unread",
    "/api/chat/users",    "/api/chat/user",        "/api/chat/search",       "/api/chat/reaction",
    "/api/chat/block",    "/api/chat/typing",      "/api/chat/edit",         "/api/chat/delete",
    "/api/chat/pin",      "/api/chat/pinned",      "/api/chat/search-users",
};

}  // namespace

// The spans view arrays with static storage, so they stay valid for the whole program.
const std::span<const std::string_view> kMarketplacePaths(kMarketplace);
const std::span<const std::string_view> kEscrowPaths(kEscrow);
const std::span<const std::string_view> kDomainPaths(kDomains);
const std::span<const std::string_view> kChatPaths(kChat);

void RegisterPendingRoutes(Router& router, std::span<const std::string_view> paths) {
  for (const std::string_view path : paths) {
    // Every path gets the same captureless handler. The Request is ignored.
    router.Add(std::string(path), [](const Request&) { return NotFound(); });
  }
}

}  // namespace vlm::web
