/*
 * Checks message signing, verification, JSON encoding and the ID helpers, partly against stored
 * golden vectors. GoldenMessage fills a Message from a vector's fields and the golden public key,
 * without a signature. Each test signs with the local identity, and Ed25519 signatures are
 * deterministic, so the base64 text can be compared with the vector. Other tests change one field
 * of a signed message and expect verification to fail. Others pin the exact JSON form, feed
 * malformed or oversized JSON to the decoder, and check generated IDs and conversation IDs.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cctype>
#include <functional>
#include <set>

#include "base/crypto.h"
#include "chat/chat_fixture.h"
#include "chat/message.h"
#include "testing/golden.h"

namespace vlm::chat {
namespace {

using testing::Identity;
using vlm::testing::GoldenHex;
using vlm::testing::GoldenString;

// The signature is left empty; callers sign the message themselves.
Message GoldenMessage(std::string_view vector) {
  Message msg;
  msg.id = GoldenString({vector, "fields", "id"});
  msg.room = GoldenString({vector, "fields", "room"});
  msg.sender_id = GoldenString({vector, "fields", "sender_id"});
  msg.receiver_id = GoldenString({vector, "fields", "receiver_id"});
  msg.content = GoldenString({vector, "fields", "content"});
  msg.timestamp = Time::Parse(GoldenString({vector, "fields", "timestamp"})).value();
  msg.sender_key = vlm::testing::GoldenPublicKey();
  return msg;
}

struct GoldenCase {
  std::string name;
  Message msg;
  std::string vector;
};

std::vector<GoldenCase> GoldenCases() {
  // Same fields as chat_message, but the content is the raw bytes from another vector, so the
  // signing record of non-UTF-8 text is checked too.
  Message invalidUtf8 = GoldenMessage("chat_message");
  const Bytes raw = GoldenHex({"chat_invalid_utf8", "content_hex"});
  invalidUtf8.content = std::string(AsText(raw));
  return {
      {"escapes", GoldenMessage("chat_message"), "chat_message"},
      {"direct message with offset", GoldenMessage("chat_dm"), "chat_dm"},
      {"invalid utf8", invalidUtf8, "chat_invalid_utf8"},
  };
}

TEST(MessageTest, SigningRecordAndSignatureMatchGoldenVectors) {
  const Identity local = testing::LocalIdentity();
  for (auto& c : GoldenCases()) {
    SCOPED_TRACE(c.name);
    // The text that gets signed must match the vector byte for byte before the signature is
    // compared.
    EXPECT_EQ(SigningRecord(c.msg), GoldenString({c.vector, "signing_text"}));
    c.msg.signature = local.Signer()(AsBytes(SigningRecord(c.msg)));
    EXPECT_EQ(Base64Encode(c.msg.signature), GoldenString({c.vector, "signature_b64"}));
    EXPECT_TRUE(VerifyMessage(c.msg));
  }
}

TEST(MessageTest, SignedGoldenMessageSurvivesJsonRoundTrip) {
  const Identity local = testing::LocalIdentity();
  Message msg = GoldenMessage("chat_dm");
  msg.signature = local.Signer()(AsBytes(SigningRecord(msg)));
  auto back = UnmarshalMessage(Marshal(msg));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, msg);
  // The timestamp keeps its original UTC offset through encoding and decoding.
  EXPECT_EQ(back->timestamp.Format(), "2026-12-16T06:07:55+02:00");
  EXPECT_TRUE(VerifyMessage(*back));
}

TEST(MessageTest, VerificationRefusesAnyMismatch) {
  const Identity local = testing::LocalIdentity();
  const Identity other = testing::PeerIdentity(7);
  const Message good = testing::SignedMessage(local, "general", "hello <b>", testing::StartTime());
  ASSERT_TRUE(VerifyMessage(good));

  struct Case {
    std::string name;
    std::function<void(Message&)> change;
  };
  // Each case changes one thing on a copy of the good message. A sender ID that differs only in
  // letter case fails. The same instant written with another offset also fails, so the signing
  // record depends on the offset and not only on the instant. A matching key and ID of another
  // node fail because the signature was made with the local key.
  const std::vector<Case> cases = {
      {"31-byte key", [](Message& m) { m.sender_key.pop_back(); }},
      {"33-byte key", [](Message& m) { m.sender_key.push_back(0); }},
      {"no key", [](Message& m) { m.sender_key.clear(); }},
      {"sender id of another key", [&](Message& m) { m.sender_id = other.id; }},
      {"sender id in upper case", [](Message& m) {
         for (auto& ch : m.sender_id) ch = static_cast<char>(std::toupper(ch));
       }},
      {"key of another node", [&](Message& m) {
         m.sender_key = other.public_key;
         m.sender_id = other.id;
       }},
      {"no signature", [](Message& m) { m.signature.clear(); }},
      {"short signature", [](Message& m) { m.signature.resize(63); }},
      {"content changed", [](Message& m) { m.content += "!"; }},
      {"receiver added", [&](Message& m) { m.receiver_id = other.id; }},
      {"room changed", [](Message& m) { m.room = "random"; }},
      {"same instant in another zone", [](Message& m) { m.timestamp = m.timestamp.In(3600); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Message msg = good;
    c.change(msg);
    EXPECT_FALSE(VerifyMessage(msg));
  }
}

TEST(MessageTest, RoomAndDirectSigningRecordsDiffer) {
  Message room = GoldenMessage("chat_message");
  Message direct = room;
  direct.receiver_id = GoldenString({"chat_dm", "fields", "receiver_id"});
  // Setting receiver_id alone changes the signing record.
  EXPECT_NE(SigningRecord(room), SigningRecord(direct));
  // The room message's signing record still has an empty receiver_id key, while its JSON form
  // leaves the key out.
  EXPECT_NE(SigningRecord(room).find(R"("receiver_id":"")"), std::string::npos);
  EXPECT_EQ(Marshal(room).find("receiver_id"), std::string::npos);
}

TEST(MessageTest, JsonFormLeavesOutEmptyOptionalKeys) {
  Message msg;
  msg.id = "m1";
  msg.room = "general";
  msg.sender_id = "s";
  msg.nick = "n";
  msg.content = "a<b";
  EXPECT_EQ(Marshal(msg),
            R"({"id":"m1","type":0,"room":"general","sender_id":"s","sender_key":null,"nick":"n",)"
            R"("content":"a\u003cb","timestamp":"0001-01-01T00:00:00Z","signature":null})");

  msg.reply_to = "m0";
  msg.edited = true;
  msg.edited_at = 1700000000;
  msg.receiver_id = "r";
  msg.media = MediaAttachment{"image/png", "a.png", 0, "AAAA", "", ""};
  msg.reactions["+1"] = {"x", "y"};
  const std::string full = Marshal(msg);
  // Once set, the optional keys follow signature in this fixed order.
  EXPECT_NE(full.find(R"("reply_to":"m0","edited":true,"edited_at":1700000000,"receiver_id":"r",)"
                      R"("media":{"type":"image/png","name":"a.png","size":0,"data":"AAAA","checksum":"",)"
                      R"("preview":""},"reactions":{"+1":["x","y"]}})"),
            std::string::npos)
      << full;
  // Decoding the full form gives back an equal message.
  EXPECT_EQ(UnmarshalMessage(full).value(), msg);
}

TEST(MessageTest, DecodingRefusesWrongShapes) {
  // 4294967296 is one above the largest 32-bit unsigned value. The last case pads content to
  // kMaxMessageJsonSize characters, so the whole text goes past that limit.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"not json", "hello"},
      {"truncated", R"({"id":"x","content":"abc)"},
      {"array", "[1,2]"},
      {"type as text", R"({"type":"6"})"},
      {"type out of range", R"({"type":4294967296})"},
      {"key not base64", R"({"sender_key":"***"})"},
      {"timestamp not a time", R"({"timestamp":"yesterday"})"},
      {"reactions as list", R"({"reactions":["a"]})"},
      {"reaction entry not a list", R"({"reactions":{"a":"b"}})"},
      {"media as text", R"({"media":"x"})"},
      {"larger than a datagram", R"({"content":")" + std::string(kMaxMessageJsonSize, 'a') + R"("})"},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(UnmarshalMessage(text));
  }
  // Unknown keys are ignored; null leaves values empty.
  auto msg = UnmarshalMessage(R"({"id":"a","future":{"x":[1]},"reactions":null,"media":null})");
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->id, "a");
  EXPECT_FALSE(msg->media);
}

TEST(MessageTest, LargeReactionTablesDecodeWhole) {
  std::string text = R"({"id":"m","reactions":{)";
  for (int i = 0; i < 2000; ++i) text += (i ? "," : "") + fmt::format(R"("r{}":["a","b"])", i);
  text += R"(,"many":[)";
  for (int i = 0; i < 3000; ++i) text += (i ? ",\"" : "\"") + std::to_string(i) + "\"";
  text += "]}}";
  // The text stays under the size limit, so only the table sizes are being tested.
  ASSERT_LT(text.size(), kMaxMessageJsonSize);
  auto msg = UnmarshalMessage(text);
  ASSERT_TRUE(msg);
  // 2000 generated keys plus "many".
  EXPECT_EQ(msg->reactions.size(), 2001u);
  EXPECT_EQ(msg->reactions.at("many").size(), 3000u);
}

TEST(MessageTest, GeneratedIDsAreLowerHex) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = GenerateMsgID();
    ASSERT_EQ(id.size(), 32u);
    // Each ID is 32 lower-case hex characters.
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    seen.insert(id);
  }
  // No repeats in 200 draws.
  EXPECT_EQ(seen.size(), 200u);
}

TEST(MessageTest, ConversationIDPutsSmallerByteOrderFirst) {
  const struct {
    std::string a, b, want;
  } cases[] = {
      {"bb", "aa", "aa:bb"},
      {"aa", "bb", "aa:bb"},
      {"a", "ab", "a:ab"},
      {"B", "a", "B:a"},          // upper case sorts before lower case
      {"\xc3\xa9", "z", "z:\xc3\xa9"},  // bytes above 0x7f sort last
      {"same", "same", "same:same"},
  };
  for (const auto& c : cases) {
    // Order is byte-wise, so swapping the arguments gives the same ID, and two equal IDs are
    // simply joined with a colon.
    EXPECT_EQ(GetConversationID(c.a, c.b), c.want);
    EXPECT_EQ(GetConversationID(c.b, c.a), c.want);
  }
}

}  // namespace
}  // namespace vlm::chat
