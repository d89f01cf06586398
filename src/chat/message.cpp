/*
 * Converts chat messages to and from JSON, rebuilds the fixed record each signature covers, and
 * derives message and conversation IDs. Decoding refuses oversized text before parsing.
 * Verification first ties sender_id to sender_key and then checks the Ed25519 signature over
 * SigningRecord, so signer and verifier must produce identical bytes.
 */
#include "chat/message.h"

#include "base/crypto.h"
#include "base/json_writer.h"
#include "base/random.h"

namespace vlm::chat {

namespace {
const Error ErrMessageTooLarge = Error::New("chat message too large");
}  // namespace

std::string Marshal(const Message& msg) { return json::Marshal(msg); }

Result<Message> UnmarshalMessage(std::string_view text) {
  if (text.size() > kMaxMessageJsonSize) return Fail(ErrMessageTooLarge);
  Message msg;
  if (auto st = json::Unmarshal(text, msg); !st) return Fail("invalid chat message", st.error());
  return msg;
}

// Nick, type, media, reactions and the edit fields are left out, so they can change without
// breaking verification.
std::string SigningRecord(const Message& msg) {
  json::Writer w;
  w.BeginObject();
  w.Key("id");
  w.String(msg.id);
  w.Key("room");
  w.String(msg.room);
  w.Key("sender_id");
  w.String(msg.sender_id);
  w.Key("receiver_id");
  w.String(msg.receiver_id);
  w.Key("content");
  w.String(msg.content);
  w.Key("time");
  w.Time(msg.timestamp);
  w.EndObject();
  return w.Take();
}

bool VerifyMessage(const Message& msg) {
  if (msg.sender_key.size() != crypto::kEd25519PublicKeySize) return false;
  if (!IsLowerHexOf(msg.sender_id, msg.sender_key)) return false;
  return crypto::Ed25519Verify(msg.sender_key, AsBytes(SigningRecord(msg)), msg.signature);
}

std::string GenerateMsgID() { return RandomID(); }

// Example: ("b2", "a7") and ("a7", "b2") both give "a7:b2".
std::string GetConversationID(std::string_view a, std::string_view b) {
  // string_view compares as unsigned bytes, which is the order both peers use.
  const bool aFirst = a.compare(b) < 0;
  std::string id;
  id.reserve(a.size() + b.size() + 1);
  id.append(aFirst ? a : b);
  id += ':';
  id.append(aFirst ? b : a);
  return id;
}

}  // namespace vlm::chat
