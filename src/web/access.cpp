/*
 * Decides, before any handler runs, whether a request is refused with 403. CheckAccess applies
 * three checks in a fixed order: the Host name must be local unless the API is public, a remote
 * client may reach only the paths in the rule table, and /api/ calls from another site's page are
 * refused. The helpers HostName and IsPort strip an optional port from Host and Origin values, so
 * the name comparisons are the same for both.
 */
#include "web/access.h"

#include <arpa/inet.h>

#include <algorithm>
#include <string>

#include "base/strings.h"

namespace vlm::web {
namespace {

constexpr std::string_view kApiPrefix = "/api/";
constexpr std::string_view kHttpScheme = "http://";

struct RemoteRule {
  std::string_view path;
  RemoteAccess access;
};

// The pages, the reads other nodes make while synchronising, and the escrow
// service other nodes call on a bootstrap node.
constexpr RemoteRule kRemoteRules[] = {
    {"/", RemoteAccess::kAnyMethod},
    {"/index.html", RemoteAccess::kAnyMethod},
    {"/marketplace", RemoteAccess::kAnyMethod},
    {"/chat", RemoteAccess::kAnyMethod},
    {"/domains", RemoteAccess::kAnyMethod},
    {"/network", RemoteAccess::kAnyMethod},
    {"/assets/logo.png", RemoteAccess::kAnyMethod},
    {"/api/stats", RemoteAccess::kGetOnly},
    {"/api/version", RemoteAccess::kGetOnly},
    {"/api/peers", RemoteAccess::kGetOnly},
    {"/api/listings", RemoteAccess::kGetOnly},
    {"/api/domains", RemoteAccess::kGetOnly},
    {"/api/chat/rooms", RemoteAccess::kGetOnly},
    {"/api/chat", RemoteAccess::kGetOnly},
    {"/api/escrow/create", RemoteAccess::kAnyMethod},
    {"/api/escrow/status", RemoteAccess::kAnyMethod},
    {"/api/escrow/manual-confirm", RemoteAccess::kAnyMethod},
    {"/api/escrow/ship", RemoteAccess::kAnyMethod},
    {"/api/escrow/release", RemoteAccess::kAnyMethod},
    {"/api/escrow/dispute", RemoteAccess::kAnyMethod},
    {"/api/escrow/my", RemoteAccess::kAnyMethod},
    {"/api/escrow/all", RemoteAccess::kAnyMethod},
};

// Any run of at most five digits passes, including the empty string and values above 65535. So
// "host:" yields "host".
bool IsPort(std::string_view s) {
  return s.size() <= 5 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The host name of a Host value without its port ("[::1]:80" -> "::1"), or
// nullopt when the value is not a host with an optional numeric port.
std::optional<std::string_view> HostName(std::string_view host) {
  if (host.empty()) return std::nullopt;
  // A bracketed IPv6 literal: "[::1]:8080" gives "::1", "[::1]" gives "::1", and "[::1]x" is
  // refused.
  if (host.front() == '[') {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && (rest.front() != ':' || !IsPort(rest.substr(1)))) return std::nullopt;
    return host.substr(1, close - 1);
  }
  // Only the first colon splits, so an unbracketed "::1" (colon at 0) or "a:b:c" (port "b:c") is
  // refused.
  const size_t colon = host.find(':');
  if (colon == std::string_view::npos) return host;
  if (colon == 0 || !IsPort(host.substr(colon + 1))) return std::nullopt;
  return host.substr(0, colon);
}

bool IsLocalName(std::string_view name) {
  const std::string lower = AsciiLower(name);
  return std::find(kLocalNames.begin(), kLocalNames.end(), lower) != kLocalNames.end();
}

}  // namespace

// Matching is exact: "/api/chat" is GET-only, but "/api/chat/dm" or "/api/peers/x" match no rule
// and are denied.
RemoteAccess RemoteAccessFor(std::string_view path) {
  for (const auto& rule : kRemoteRules) {
    if (rule.path == path) return rule.access;
  }
  return RemoteAccess::kDenied;
}

bool RemoteMayCall(std::string_view path, std::string_view method) {
  switch (RemoteAccessFor(path)) {
    case RemoteAccess::kAnyMethod:
      return true;
    case RemoteAccess::kGetOnly:
      // The comparison is case-sensitive, so "HEAD" or "get" on a GET-only path is refused.
      return method == "GET";
    case RemoteAccess::kDenied:
      break;
  }
  return false;
}

bool IsLoopbackAddress(std::string_view ip) {
  const std::string text(ip);
  in_addr v4{};
  // Any 127.x.y.z counts, judged by the top byte of the address in host order.
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

bool IsLocalHost(std::string_view host) {
  const auto name = HostName(host);
  // "[]" gives an empty name and is refused.
  if (!name || name->empty()) return false;
  return EqualFoldAscii(*name, "localhost") || IsLocalName(*name) || IsLoopbackAddress(*name);
}

bool IsOwnOrigin(std::string_view origin, std::string_view host) {
  const std::string lower = AsciiLower(origin);
  if (!lower.starts_with(kHttpScheme)) return false;  // "null", https, anything else
  const std::string_view authority = std::string_view(lower).substr(kHttpScheme.size());
  if (!host.empty() && authority == AsciiLower(host)) return true;
  // The pages opened through the browser proxy keep their .vlm origin while
  // the proxy rewrites the Host to this server's address.
  const auto name = HostName(authority);
  return name && IsLocalName(*name);
}

bool IsCrossSite(const Request& req) {
  if (EqualFoldAscii(req.Header("Sec-Fetch-Site"), "cross-site")) return true;
  return req.HasHeader("Origin") && !IsOwnOrigin(req.Header("Origin"), req.host);
}

std::optional<Response> CheckAccess(const Request& req, bool public_api) {
  // Only HTTP/1.0 requests may come without any host; browsers always send one.
  const bool names_host = !req.host.empty() || req.HasHeader("Host");
  // A request with no Host at all skips this check; a present but malformed Host fails it because
  // IsLocalHost returns false.
  if (!public_api && names_host && !IsLocalHost(req.host)) return ErrorAnswer(403, kForeignHostText);
  if (req.remote && !RemoteMayCall(req.path, req.method)) return ErrorAnswer(403, kRemoteDeniedText);
  // Only API paths get the cross-site check, so following a link to a page from another site still
  // works.
  if (req.path.starts_with(kApiPrefix) && IsCrossSite(req)) return ErrorAnswer(403, kCrossSiteText);
  return std::nullopt;
}

}  // namespace vlm::web
