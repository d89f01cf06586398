/*
 * A test peer with a fresh Ed25519 identity and a UDP socket on loopback, used to talk to a node
 * under test. Its node ID is the hex of its public key. Make builds a signed envelope stamped with
 * the wall clock and a random nonce. Send encodes an envelope, while SendRaw puts arbitrary bytes
 * on the wire. Receive and ReceiveType wait up to a deadline for a datagram that decodes.
 */
#include "testing/fake_peer.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "base/clock.h"
#include "base/random.h"
#include "node/address.h"

namespace vlm::testing {

FakePeer::FakePeer() : keys_(crypto::GenerateEd25519()), node_id_(HexEncode(keys_.public_key)) {
  fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The zeroed port asks the kernel to choose a free one, which Address later reads back with
  // getsockname.
  bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  const int size = 4 << 20;
  // A 4 MiB receive buffer (4 << 20 bytes) holds bursts from the node until the test reads them.
  setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

FakePeer::~FakePeer() { close(fd_); }

SignFunc FakePeer::Signer() const {
  // The init-capture copies the private key into the closure, so the signer keeps working after
  // the peer is destroyed.
  return [key = keys_.private_key](ByteView m) { return crypto::Ed25519Sign(key, m); };
}

std::string FakePeer::Address() const {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  return "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
}

node::P2PMessage FakePeer::Make(uint8_t type, std::string payload, int64_t ttl, std::string msgID) const {
  node::P2PMessage msg;
  msg.type = type;
  msg.ttl = ttl;
  msg.msg_id = std::move(msgID);
  msg.payload.text = std::move(payload);
  node::SignEnvelope(msg, node_id_, keys_.public_key, Signer(), SystemClock::Instance().Now().UnixNanos(),
                     RandomUint64());
  return msg;
}

void FakePeer::Send(const std::string& to, const node::P2PMessage& msg) const {
  SendRaw(to, node::EncodeEnvelope(msg));
}

void FakePeer::SendRaw(const std::string& to, std::string_view datagram) const {
  // An unparseable address sends nothing, and send errors are ignored, so a test sees either
  // failure only as a missing reply.
  auto ep = node::ParseUdpAddress(to);
  if (!ep) return;
  (void)sendto(fd_, datagram.data(), datagram.size(), 0, ep->addr(), ep->length);
}

std::optional<node::P2PMessage> FakePeer::Receive(std::chrono::milliseconds timeout) const {
  // 64 KiB is enough for the largest UDP datagram, so no envelope is truncated.
  std::vector<char> buf(65536);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The remaining time is recomputed on every pass, so datagrams that fail to decode do not
    // extend the overall deadline.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd pfd{fd_, POLLIN, 0};
    if (poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    const ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
    // Failed or empty reads retry until the deadline, and undecodable datagrams are skipped the
    // same way.
    if (n <= 0) continue;
    if (auto msg = node::DecodeEnvelope(std::string_view(buf.data(), static_cast<size_t>(n)))) return *msg;
  }
}

std::optional<node::P2PMessage> FakePeer::ReceiveType(uint8_t type, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Each call passes the remaining budget to Receive, so envelopes of other types count against
    // the same single timeout.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto msg = Receive(left);
    if (!msg) return std::nullopt;
    if (msg->type == type) return msg;
  }
}

}  // namespace vlm::testing
