// The wire envelope: one signed JSON object per UDP datagram.
//
// Datagram layout (keys in this order, every key always written):
//   type     integer 0..255          message type (MsgType* below)
//   from     string                  author's node ID (lower-case hex of from_key)
//   from_key base64                  author's 32-byte Ed25519 public key
//   ts       integer                 author's send time, Unix nanoseconds
//   nonce    integer                 random unsigned 64-bit number (read exactly)
//   ttl      integer                 remaining hops: 0 direct, 5 for new gossip
//   msg_id   string                  gossip ID (32 hex chars) or ""
//   payload  any JSON                embedded as it stands, kept byte for byte
//   sig      base64                  Ed25519 signature over the signed bytes
//
// Signed bytes: the compact object {"type":T,"from":F,"ts":TS,"payload":P}
// where P is the base64 of the payload's exact JSON bytes, or null when the
// envelope has no payload. from_key, nonce, ttl, msg_id and sig are not signed,
// so a forwarding node may lower ttl without breaking the signature.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/crypto.h"
#include "base/error.h"
#include "base/json_record.h"

namespace vlm::node {

constexpr uint8_t MsgTypePing = 1;
constexpr uint8_t MsgTypePong = 2;
constexpr uint8_t MsgTypeFindNode = 3;
constexpr uint8_t MsgTypeNodes = 4;
constexpr uint8_t MsgTypeChat = 8;
constexpr uint8_t MsgTypeListing = 16;
constexpr uint8_t MsgTypeOnion = 32;
constexpr uint8_t MsgTypeNameReg = 48;
constexpr uint8_t MsgTypeNameLookup = 49;
constexpr uint8_t MsgTypeNameReply = 50;
constexpr uint8_t MsgTypePoWChallenge = 64;
constexpr uint8_t MsgTypePoWResponse = 65;
constexpr uint8_t MsgTypePoWVerified = 66;
constexpr uint8_t MsgTypeRelay = 80;

// Types 8, 16 and 48 are flooded: they may carry a msg_id, are de-duplicated
// and forwarded while hops remain. All other types are point to point.
bool IsGossipType(int type);

constexpr int kGossipTTL = 5;
constexpr size_t kMaxDatagramSize = 65536;  // receive buffer size

struct P2PMessage {
  uint8_t type = 0;
  std::string from;
  Bytes from_key;
  int64_t ts = 0;
  uint64_t nonce = 0;
  int64_t ttl = 0;
  std::string msg_id;
  json::RawJson payload;  // exact JSON bytes as received or signed; empty = none
  Bytes sig;

  static constexpr auto JsonFields() {
    using json::F;
    return json::Fields(F("type", &P2PMessage::type), F("from", &P2PMessage::from),
                        F("from_key", &P2PMessage::from_key), F("ts", &P2PMessage::ts),
                        F("nonce", &P2PMessage::nonce), F("ttl", &P2PMessage::ttl),
                        F("msg_id", &P2PMessage::msg_id), F("payload", &P2PMessage::payload, json::kNotRead),
                        F("sig", &P2PMessage::sig));
  }
};

// The bytes the author signs (see the layout above).
std::string SignedBytes(const P2PMessage& msg);
// Fills from/from_key/ts/nonce and signs; the caller has set type, ttl, msg_id, payload.
void SignEnvelope(P2PMessage& msg, const std::string& nodeID, const Bytes& publicKey, const SignFunc& sign,
                  int64_t nowUnixNanos, uint64_t nonce);
std::string EncodeEnvelope(const P2PMessage& msg);
// Decodes one datagram. The payload keeps the exact bytes the datagram carried.
Result<P2PMessage> DecodeEnvelope(std::string_view datagram);
// Key and signature sizes, from = lower-case hex of from_key, Ed25519 over SignedBytes.
bool VerifySignature(const P2PMessage& msg);

// ---- payload records defined with the envelope ----

struct NodeInfoRecord {  // one element of a MsgTypeNodes payload
  std::string id;
  std::string addr;
  Bytes key;
  static constexpr auto JsonFields() {
    using json::F;
    return json::Fields(F("id", &NodeInfoRecord::id), F("addr", &NodeInfoRecord::addr),
                        F("key", &NodeInfoRecord::key));
  }
};

struct RelayRecord {  // MsgTypeRelay payload
  std::string dest;
  int64_t type = 0;
  Bytes payload;
  static constexpr auto JsonFields() {
    using json::F;
    return json::Fields(F("dest", &RelayRecord::dest), F("type", &RelayRecord::type),
                        F("payload", &RelayRecord::payload));
  }
};

struct VerifiedAck {  // MsgTypePoWVerified payload
  std::string node_id;
  bool verified = false;
  static constexpr auto JsonFields() {
    using json::F;
    return json::Fields(F("node_id", &VerifiedAck::node_id), F("verified", &VerifiedAck::verified));
  }
};

struct LegacyChatRecord {  // older room-message payload, accepted on receipt only
  std::string room;
  std::string message;
  std::string nick;
  static constexpr auto JsonFields() {
    using json::F;
    return json::Fields(F("room", &LegacyChatRecord::room), F("message", &LegacyChatRecord::message),
                        F("nick", &LegacyChatRecord::nick));
  }
};

}  // namespace vlm::node
