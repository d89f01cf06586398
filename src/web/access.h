// Who may call what.
//
// Three checks run before any handler, each refusing with 403 and doing
// nothing else:
//  - DNS rebinding: unless the API is public, the Host must name a loopback
//    address, "localhost" or one of the browser proxy's local page names, so
//    a foreign web site whose name was re-pointed at 127.0.0.1 is refused.
//  - Remote callers: with a public API, a client that is not on loopback
//    reaches only the pages and the reads and escrow-service routes other
//    nodes use.
//  - Cross-site requests to /api/: an Origin that is not the server's own,
//    or Sec-Fetch-Site "cross-site", means a page of another site is making
//    the browser call the API. Clients that send neither header (other
//    programs, other nodes) are unaffected, and pages stay open to navigation.
#pragma once

#include <array>
#include <optional>
#include <string_view>

#include "web/request.h"
#include "web/response.h"

namespace vlm::web {

// The browser proxy's names for this node's own pages.
inline constexpr std::array<std::string_view, 7> kLocalNames = {
    "home.vlm", "velmoran.vlm", "chat.vlm", "market.vlm", "marketplace.vlm", "domains.vlm", "network.vlm",
};

inline constexpr std::string_view kForeignHostText = "Forbidden: unknown host";
inline constexpr std::string_view kRemoteDeniedText = "Forbidden: not available to remote callers";
inline constexpr std::string_view kCrossSiteText = "Forbidden: cross-site request";

enum class RemoteAccess { kDenied, kGetOnly, kAnyMethod };

// What a client that is not on loopback may do with `path` on a public API.
RemoteAccess RemoteAccessFor(std::string_view path);
bool RemoteMayCall(std::string_view path, std::string_view method);

// "127.0.0.1", "127.9.8.7", "::1", "::ffff:127.0.0.1".
bool IsLoopbackAddress(std::string_view ip);
// A Host value ("127.0.0.1:8080", "[::1]", "localhost", "chat.vlm:80", any
// port) that names this machine or a local page name.
bool IsLocalHost(std::string_view host);
// An Origin of a page this server (or the proxy's local names) serves.
bool IsOwnOrigin(std::string_view origin, std::string_view host);
bool IsCrossSite(const Request& req);

// The 403 answer for a request that must not be served, or nullopt.
std::optional<Response> CheckAccess(const Request& req, bool public_api);

}  // namespace vlm::web
