/*
 * Builds, signs, encodes, decodes and checks wire envelopes. A sender fills the envelope and calls
 * SignEnvelope, which signs the output of SignedBytes. A receiver calls DecodeEnvelope, which
 * keeps the payload's raw bytes, then VerifySignature, which rebuilds SignedBytes from the decoded
 * fields, so both sides must produce identical bytes for the same message.
 */
#include "node/message.h"

#include "base/crypto.h"
#include "base/json_value.h"

namespace vlm::node {

bool IsGossipType(int type) {
  return type == MsgTypeChat || type == MsgTypeListing || type == MsgTypeNameReg;
}

// Key order and the null-versus-base64 choice are part of what is signed: an empty payload text
// writes null and any other is base64, so changing either breaks verification between nodes.
std::string SignedBytes(const P2PMessage& msg) {
  json::Writer w;
  w.BeginObject();
  w.Key("type");
  w.Int(msg.type);
  w.Key("from");
  w.String(msg.from);
  w.Key("ts");
  w.Int(msg.ts);
  w.Key("payload");
  if (msg.payload.text.empty()) {
    w.Null();
  } else {
    w.Base64(AsBytes(msg.payload.text));
  }
  w.EndObject();
  return w.Take();
}

void SignEnvelope(P2PMessage& msg, const std::string& nodeID, const Bytes& publicKey, const SignFunc& sign,
                  int64_t nowUnixNanos, uint64_t nonce) {
  msg.from = nodeID;
  msg.from_key = publicKey;
  msg.ts = nowUnixNanos;
  msg.nonce = nonce;
  // from, from_key, ts and nonce are assigned before SignedBytes runs, because from and ts are
  // among the signed fields.
  msg.sig = sign(AsBytes(SignedBytes(msg)));
}

std::string EncodeEnvelope(const P2PMessage& msg) { return json::Marshal(msg); }

Result<P2PMessage> DecodeEnvelope(std::string_view datagram) {
  static const Error kNotObject = Error::New("envelope is not a JSON object");
  auto doc = json::Document::Parse(datagram);
  if (!doc) return Fail(doc.error());
  if (doc->root().type() != json::Type::kObject) return Fail(kNotObject);
  P2PMessage msg;
  if (auto st = json::ReadValue(doc->root(), msg); !st) return Fail(st.error());
  // The signature covers the payload bytes exactly as the author wrote them.
  if (auto raw = json::RawMember(datagram, "payload")) msg.payload.text = std::string(*raw);
  return msg;
}

bool VerifySignature(const P2PMessage& msg) {
  if (msg.from_key.size() != crypto::kEd25519PublicKeySize || msg.sig.size() != crypto::kEd25519SignatureSize) {
    return false;
  }
  if (!IsLowerHexOf(msg.from, msg.from_key)) return false;
  return crypto::Ed25519Verify(msg.from_key, AsBytes(SignedBytes(msg)), msg.sig);
}

}  // namespace vlm::node
