/*
 * Turns host:port text into a UdpEndpoint backed by sockaddr_storage, and turns it back into text.
 * Both parsers split the host from the port, check that the port is a decimal number from 0 to
 * 65535, then try numeric IPv4 and then IPv6 with an optional %zone. Only ResolveUdpAddress falls
 * back to getaddrinfo, taking the first IPv4 result or, failing that, the first IPv6 one. ToString
 * reverses the mapping and brackets IPv6 hosts.
 */
#include "node/address.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>

#include <charconv>
#include <cstring>

#include "base/strings.h"

namespace vlm::node {
namespace {

Result<uint16_t> ParsePort(std::string_view text) {
  unsigned value = 0;
  const auto res = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars accepts no sign or leading space, and the ptr check rejects trailing text, so "42x"
  // and " 42" fail while "0" and "65535" pass; "65536" fails the range check.
  if (text.empty() || res.ec != std::errc() || res.ptr != text.data() + text.size() || value > 65535) {
    return Fail("invalid port \"" + std::string(text) + "\"");
  }
  return static_cast<uint16_t>(value);
}

bool ParseNumericHost(const std::string& host, uint16_t port, UdpEndpoint& out) {
  // The endpoint is zeroed first, so unused address bytes and the IPv6 flow and scope fields stay
  // zero.
  out = UdpEndpoint{};
  if (host.empty()) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&out.storage);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port);
    // An empty host gives the IPv4 wildcard address with the given port.
    sin->sin_addr.s_addr = htonl(INADDR_ANY);
    out.length = sizeof(sockaddr_in);
    return true;
  }
  auto* sin = reinterpret_cast<sockaddr_in*>(&out.storage);
  if (inet_pton(AF_INET, host.c_str(), &sin->sin_addr) == 1) {
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port);
    out.length = sizeof(sockaddr_in);
    return true;
  }
  std::string addr = host;
  std::string zone;
  // Text after the first % is an interface name, as in "fe80::1%eth0"; it becomes a scope index,
  // and an unknown name rejects the whole address.
  if (const size_t pct = host.find('%'); pct != std::string::npos) {
    addr = host.substr(0, pct);
    zone = host.substr(pct + 1);
  }
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
  if (inet_pton(AF_INET6, addr.c_str(), &sin6->sin6_addr) == 1) {
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(port);
    if (!zone.empty()) {
      sin6->sin6_scope_id = if_nametoindex(zone.c_str());
      if (sin6->sin6_scope_id == 0) return false;
    }
    out.length = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

}  // namespace

uint16_t UdpEndpoint::port() const {
  if (storage.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
  if (storage.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
  return 0;
}

std::string UdpEndpoint::ToString() const {
  // Room for the longest IPv6 text plus a % and an interface name.
  char buf[INET6_ADDRSTRLEN + IF_NAMESIZE + 2] = {};
  if (storage.ss_family == AF_INET) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(&storage);
    inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(ntohs(sin->sin_port));
  }
  if (storage.ss_family == AF_INET6) {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&storage);
    if (IN6_IS_ADDR_V4MAPPED(&sin6->sin6_addr)) {
      in_addr v4;
      std::memcpy(&v4, sin6->sin6_addr.s6_addr + 12, 4);
      inet_ntop(AF_INET, &v4, buf, sizeof buf);
      return std::string(buf) + ":" + std::to_string(ntohs(sin6->sin6_port));
    }
    inet_ntop(AF_INET6, &sin6->sin6_addr, buf, sizeof buf);
    std::string host(buf);
    char zone[IF_NAMESIZE] = {};
    if (sin6->sin6_scope_id != 0 && if_indextoname(sin6->sin6_scope_id, zone) != nullptr) {
      host += "%";
      host += zone;
    }
    return "[" + host + "]:" + std::to_string(ntohs(sin6->sin6_port));
  }
  // Any other family, including a default-constructed endpoint, gives an empty string.
  return "";
}

Result<UdpEndpoint> ParseUdpAddress(std::string_view address) {
  auto hp = SplitHostPort(address);
  if (!hp) return Fail(hp.error());
  auto port = ParsePort(hp->port);
  if (!port) return Fail(port.error());
  UdpEndpoint ep;
  if (!ParseNumericHost(hp->host, *port, ep)) return Fail("not a numeric address: " + hp->host);
  return ep;
}

Result<UdpEndpoint> ResolveUdpAddress(std::string_view address) {
  auto hp = SplitHostPort(address);
  if (!hp) return Fail(hp.error());
  auto port = ParsePort(hp->port);
  if (!port) return Fail(port.error());
  UdpEndpoint ep;
  // A numeric host never reaches the resolver.
  if (ParseNumericHost(hp->host, *port, ep)) return ep;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* list = nullptr;
  if (const int rc = getaddrinfo(hp->host.c_str(), nullptr, &hints, &list); rc != 0) {
    return Fail("lookup " + hp->host + ": " + gai_strerror(rc));
  }
  // Prefer IPv4, as most nodes listen on IPv4 addresses.
  const addrinfo* chosen = nullptr;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      chosen = ai;
      break;
    }
    if (chosen == nullptr && ai->ai_family == AF_INET6) chosen = ai;
  }
  if (chosen == nullptr) {
    freeaddrinfo(list);
    return Fail("lookup " + hp->host + ": no address");
  }
  // The chosen entry points into the list, so it is copied before freeaddrinfo releases that list.
  std::memcpy(&ep.storage, chosen->ai_addr, chosen->ai_addrlen);
  ep.length = chosen->ai_addrlen;
  freeaddrinfo(list);
  // getaddrinfo was called without a service, so the port is written into the copied address here.
  if (ep.storage.ss_family == AF_INET) {
    reinterpret_cast<sockaddr_in*>(&ep.storage)->sin_port = htons(*port);
  } else {
    reinterpret_cast<sockaddr_in6*>(&ep.storage)->sin6_port = htons(*port);
  }
  return ep;
}

}  // namespace vlm::node
