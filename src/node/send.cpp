// Building, signing and sending envelopes to one destination.
#include "base/json_value.h"
#include "node/node.h"
#include "node/transport.h"
#include "security/nonce_tracker.h"

namespace vlm::node {

P2PMessage Node::NewEnvelope(uint8_t msgType, std::string payload, int64_t ttl, std::string msgID) const {
  P2PMessage msg;
  msg.type = msgType;
  msg.ttl = ttl;
  msg.msg_id = std::move(msgID);
  msg.payload.text = std::move(payload);
  SignEnvelope(msg, identity_.NodeID(), identity_.PublicKey(), identity_.Signer(), clock_->Now().UnixNanos(),
               security::GenerateNonce());
  return msg;
}

Status Node::SendEnvelope(const UdpEndpoint& to, const P2PMessage& msg) {
  if (!transport_) return Fail("node not started");
  return transport_->SendTo(to, EncodeEnvelope(msg));
}

namespace {

// Payloads are embedded as they stand, so what callers outside the node hand
// in is checked once at the entry point; the node's own payloads come from
// the JSON writer or from datagrams that were parsed on arrival.
Status CheckPayload(std::string_view payload) {
  if (!payload.empty() && !json::Document::Parse(payload)) return Fail("payload is not valid JSON");
  return {};
}

}  // namespace

Status Node::SendDirectTo(const UdpEndpoint& to, uint8_t msgType, std::string payload) {
  return SendEnvelope(to, NewEnvelope(msgType, std::move(payload), 0, ""));
}

Status Node::SendDirect(const std::string& to, uint8_t msgType, std::string payload) {
  if (auto st = CheckPayload(payload); !st) return st;
  auto ep = ResolveUdpAddress(to);
  if (!ep) return Fail(ep.error());
  return SendDirectTo(*ep, msgType, std::move(payload));
}

Status Node::SendAnonymous(const std::string& destID, uint8_t msgType, std::string payload) {
  static const Error kNoRoute = Error::New("peer not found and no relay available");
  // Without onion relays or relay requests the only route is a direct datagram
  // to a connected destination.
  if (auto st = CheckPayload(payload); !st) return st;
  auto conn = Connection(destID);
  if (!conn) return Fail(kNoRoute);
  auto to = ParseUdpAddress(conn->Address);
  if (!to) return Fail(to.error());
  return SendDirectTo(*to, msgType, std::move(payload));
}

Status Node::SendE2EEncryptedDM(const std::string& recipientID, const chat::Message& message) {
  static const Error kUnavailable = Error::New("end-to-end delivery is not available");
  (void)recipientID;
  (void)message;
  // Direct messages are only ever sent sealed; until sealing exists nothing is
  // sent and the caller learns it was not delivered.
  return Fail(kUnavailable);
}

}  // namespace vlm::node
