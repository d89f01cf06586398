/*
 * Checks the signed P2P envelope and the parsing of UDP addresses. A golden ping, signed with a
 * fixed key, timestamp and nonce, is compared against stored signed text, signature and datagram,
 * then decoded and re-encoded byte for byte. A table shows which fields the signature covers.
 * Further cases cover absent versus null payloads and malformed datagrams.
 */
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "node/address.h"
#include "node/message.h"
#include "testing/golden.h"

namespace vlm::node {
namespace {

using testing::GoldenString;

// Ed25519 signatures are deterministic, so a fixed private key makes the signature reproducible
// against golden data.
SignFunc GoldenSigner() {
  const Bytes key = testing::GoldenPrivateKey();
  return [key](ByteView m) { return crypto::Ed25519Sign(key, m); };
}

P2PMessage GoldenPing() {
  P2PMessage msg;
  msg.type = MsgTypePing;
  msg.payload.text = "\"ping\"";
  // The nonce is the largest uint64, which a double cannot hold exactly, so decoding must keep it
  // as an integer.
  SignEnvelope(msg, GoldenString({"identity", "node_id"}), testing::GoldenPublicKey(), GoldenSigner(),
               1765861675123456789, 18446744073709551615ULL);
  return msg;
}

TEST(EnvelopeTest, GoldenPingDatagram) {
  const P2PMessage msg = GoldenPing();
  EXPECT_EQ(SignedBytes(msg), GoldenString({"envelope_ping", "signed_text"}));
  EXPECT_EQ(Base64Encode(msg.sig), GoldenString({"envelope_ping", "signature_b64"}));
  EXPECT_EQ(EncodeEnvelope(msg), GoldenString({"envelope_ping", "datagram"}));
  EXPECT_TRUE(VerifySignature(msg));
}

TEST(EnvelopeTest, DecodeKeepsPayloadBytesAndExactNonce) {
  const std::string datagram = GoldenString({"envelope_ping", "datagram"});
  auto msg = DecodeEnvelope(datagram);
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->nonce, 18446744073709551615ULL);
  EXPECT_EQ(msg->payload.text, "\"ping\"");
  EXPECT_TRUE(VerifySignature(*msg));
  // Re-encoding the decoded message must reproduce the datagram exactly.
  EXPECT_EQ(EncodeEnvelope(*msg), datagram);

  // An object payload with white space is kept as sent, so it still verifies.
  P2PMessage spaced;
  spaced.type = MsgTypeChat;
  spaced.payload.text = R"({ "room" : "general" })";
  SignEnvelope(spaced, GoldenString({"identity", "node_id"}), testing::GoldenPublicKey(), GoldenSigner(), 1, 2);
  // The payload is kept as raw text, not re-serialized, so its spacing survives and the signature
  // still matches.
  auto back = DecodeEnvelope(EncodeEnvelope(spaced));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->payload.text, spaced.payload.text);
  EXPECT_TRUE(VerifySignature(*back));
}

// ttl, msg_id and nonce may change without breaking the signature. A change to type, ts, payload
// bytes or spacing, or the case of from breaks it, and so does a truncated key or signature.
TEST(EnvelopeTest, WhichFieldsTheSignatureCovers) {
  struct Case {
    const char* name;
    void (*change)(P2PMessage&);
    bool still_valid;
  } cases[] = {
      {"ttl", [](P2PMessage& m) { m.ttl = 4; }, true},
      {"msg_id", [](P2PMessage& m) { m.msg_id = "abc"; }, true},
      {"nonce", [](P2PMessage& m) { m.nonce = 7; }, true},
      {"type", [](P2PMessage& m) { m.type = MsgTypePong; }, false},
      {"ts", [](P2PMessage& m) { m.ts += 1; }, false},
      {"payload byte", [](P2PMessage& m) { m.payload.text = "\"pinG\""; }, false},
      {"payload spacing", [](P2PMessage& m) { m.payload.text = " \"ping\""; }, false},
      {"upper-case from", [](P2PMessage& m) {
         for (char& c : m.from) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       }, false},
      {"31-byte key", [](P2PMessage& m) { m.from_key.pop_back(); }, false},
      {"63-byte sig", [](P2PMessage& m) { m.sig.pop_back(); }, false},
  };
  for (const auto& c : cases) {
    P2PMessage msg = GoldenPing();
    c.change(msg);
    EXPECT_EQ(VerifySignature(msg), c.still_valid) << c.name;
  }
}

TEST(EnvelopeTest, AbsentAndNullPayloadsSignDifferently) {
  P2PMessage msg;
  msg.from = "ab";
  // An absent payload is signed as JSON null, while the text null is signed as base64 of its
  // bytes, so the two cannot be confused.
  EXPECT_EQ(SignedBytes(msg), R"({"type":0,"from":"ab","ts":0,"payload":null})");
  msg.payload.text = "null";
  EXPECT_EQ(SignedBytes(msg), R"({"type":0,"from":"ab","ts":0,"payload":"bnVsbA=="})");
}

TEST(EnvelopeTest, MalformedDatagramsAreRefused) {
  // Refused: empty text, non-objects, a type outside 0..255, a negative type or nonce, bad base64,
  // a string ttl, truncated JSON and an overflowing ts.
  for (const char* bad : {"", "null", "[]", "\"ping\"", "{\"type\":256}", "{\"type\":-1}", "{\"nonce\":-1}",
                          "{\"from_key\":\"***\"}", "{\"ttl\":\"5\"}", "{\"type\":1", "{\"ts\":1e999}"}) {
    EXPECT_FALSE(DecodeEnvelope(bad)) << bad;
  }
  EXPECT_TRUE(DecodeEnvelope("{}"));  // well-formed but empty: validation refuses it later
}

TEST(AddressTest, SplitAndParse) {
  struct Case {
    const char* text;
    bool ok;
    const char* back;
  } cases[] = {
      {"127.0.0.1:4242", true, "127.0.0.1:4242"},
      {"[::1]:80", true, "[::1]:80"},
      {"::1", false, ""},
      {"127.0.0.1", false, ""},
      {"127.0.0.1:99999", false, ""},
      {"localhost:4242", false, ""},  // names are never looked up for peers
      {":4242", true, "0.0.0.0:4242"},
  };
  for (const auto& c : cases) {
    auto ep = ParseUdpAddress(c.text);
    EXPECT_EQ(static_cast<bool>(ep), c.ok) << c.text;
    if (ep) EXPECT_EQ(ep->ToString(), c.back);
  }
  // Unlike ParseUdpAddress, ResolveUdpAddress looks host names up.
  EXPECT_EQ(ResolveUdpAddress("localhost:4242")->port(), 4242);
}

}  // namespace
}  // namespace vlm::node
