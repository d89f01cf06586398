// Intake: every datagram passes the same checks in the same order before its
// handler runs. Until the signature is verified the only thing known about a
// sender is its source address, so everything charged before that point is
// charged to the address, never to the node ID the datagram claims.
#include <array>

#include "base/log.h"
#include "dht/dht.h"
#include "node/node.h"
#include "node/runtime.h"
#include "security/ban_list.h"
#include "security/nonce_tracker.h"
#include "security/peer_scorer.h"
#include "security/rate_limiter.h"
#include "security/validator.h"

namespace vlm::node {

void Node::HandleDatagram(std::string_view datagram, const UdpEndpoint& from) {
  received_.fetch_add(1, std::memory_order_relaxed);
  auto msg = DecodeEnvelope(datagram);
  if (!msg) return;  // not an envelope: dropped without a trace
  runtime_->Post([this, in = Inbound{from.ToString(), from, std::move(*msg)}]() mutable { Intake(std::move(in)); });
}

void Node::Intake(Inbound in) {
  const P2PMessage& msg = in.msg;
  const std::string& addr = in.srcAddr;

  // 1. Bans, on the claimed ID as well as the address.
  if (banList_->IsBanned(msg.from) || banList_->IsBanned(addr)) return;

  // 2. Rate limit on the source address: a forged `from` must not be able to
  // drain the bucket of the peer it names.
  if (!rateLimiter_->Allow(addr)) {
    peerScorer_->RecordRateLimitHit(addr, addr);
    return;
  }

  // 3. Shape of the identity fields and the payload size.
  if (!validator_->Validate(msg.type, msg.from, msg.from_key, AsBytes(msg.payload.text), msg.sig)) {
    peerScorer_->RecordBad(addr, addr, "invalid");
    return;
  }

  // 4. Signature.
  if (!VerifySignature(msg)) {
    peerScorer_->RecordInvalidSignature(addr, addr);
    return;
  }

  // Now that `from` is proven, the node ID gets its own budget too.
  if (!rateLimiter_->Allow(msg.from)) {
    peerScorer_->RecordRateLimitHit(msg.from, addr);
    return;
  }

  // 5. Replay window and nonce.
  if (!nonceTracker_->Check(msg.nonce, msg.ts)) return;

  // 6. Reputation.
  peerScorer_->RecordGood(msg.from);
  accepted_.fetch_add(1, std::memory_order_relaxed);

  // 7. Connection table.
  {
    std::unique_lock lock(mu_);
    connections_.insert_or_assign(msg.from, PeerConn{msg.from, msg.from_key, addr, clock_->Now()});
  }

  // 8. Overlay registration.
  dht_->AddNode(ByteView(msg.from_key).first(dht::kIDSize), msg.from_key);

  // 9. Gossip de-duplication and forwarding.
  if (IsGossipType(msg.type) && !msg.msg_id.empty()) {
    if (!RecordSeen(msg.msg_id)) return;
    if (msg.ttl >= 1) {
      runtime_->Post([this, copy = msg, from = addr] { ForwardMessage(copy, from); });
    }
  }

  // 10. Dispatch.
  if (const Handler handler = Handlers()[msg.type]; handler != nullptr) (this->*handler)(in);
}

bool Node::RecordSeen(const std::string& msgID) {
  std::unique_lock lock(seenMu_);
  return seenMessages_.try_emplace(msgID, clock_->Now()).second;
}

const std::array<Node::Handler, 256>& Node::Handlers() {
  static const std::array<Handler, 256> table = [] {
    std::array<Handler, 256> t{};
    t[MsgTypePing] = &Node::HandlePing;
    t[MsgTypePong] = &Node::HandlePong;
    t[MsgTypeFindNode] = &Node::HandleFindNode;
    t[MsgTypeNodes] = &Node::HandleNodes;
    t[MsgTypeChat] = &Node::HandleChat;
    t[MsgTypePoWChallenge] = &Node::HandlePoWChallenge;
    t[MsgTypePoWResponse] = &Node::HandlePoWResponse;
    t[MsgTypePoWVerified] = &Node::HandlePoWVerified;
    return t;
  }();
  return table;
}

}  // namespace vlm::node
