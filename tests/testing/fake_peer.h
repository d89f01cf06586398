// A scripted peer for tests: its own identity and UDP socket on 127.0.0.1,
// building signed envelopes (or deliberately broken ones) and reading what the
// node under test sends back.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "base/crypto.h"
#include "node/message.h"

namespace vlm::testing {

class FakePeer {
 public:
  FakePeer();
  ~FakePeer();
  FakePeer(const FakePeer&) = delete;
  FakePeer& operator=(const FakePeer&) = delete;

  const std::string& NodeID() const { return node_id_; }
  const Bytes& PublicKey() const { return keys_.public_key; }
  const Bytes& PrivateKey() const { return keys_.private_key; }
  SignFunc Signer() const;
  // "127.0.0.1:<port>" of this peer's socket.
  std::string Address() const;

  // A signed envelope stamped now with a fresh random nonce.
  node::P2PMessage Make(uint8_t type, std::string payload, int64_t ttl = 0, std::string msgID = "") const;
  void Send(const std::string& to, const node::P2PMessage& msg) const;
  void SendRaw(const std::string& to, std::string_view datagram) const;
  // The next envelope received, if one arrives in time.
  std::optional<node::P2PMessage> Receive(std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  // Skips envelopes of other types.
  std::optional<node::P2PMessage> ReceiveType(uint8_t type,
                                              std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

 private:
  crypto::Ed25519KeyPair keys_;
  std::string node_id_;
  int fd_ = -1;
};

}  // namespace vlm::testing
