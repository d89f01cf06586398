// UDP addresses and their text form ("192.0.2.7:4242", "[2001:db8::1]:4242").
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vlm::node {

struct UdpEndpoint {
  sockaddr_storage storage{};
  socklen_t length = 0;

  const sockaddr* addr() const { return reinterpret_cast<const sockaddr*>(&storage); }
  uint16_t port() const;
  // Host and port as peers and logs see them; IPv4-mapped IPv6 shows as IPv4.
  std::string ToString() const;
};

// Numeric addresses only (no name lookup): what peers hand us must never make
// this node query DNS on their behalf.
Result<UdpEndpoint> ParseUdpAddress(std::string_view address);
// Numeric addresses, or names looked up with the system resolver (blocking):
// for addresses the operator gives (listen address, bootstrap list).
Result<UdpEndpoint> ResolveUdpAddress(std::string_view address);

}  // namespace vlm::node
