// The chat message: one record for room messages and direct messages, its
// JSON form (the payload of chat wire messages and the entries of the chat
// file), and the signing record every node must reproduce byte for byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/json_record.h"
#include "base/time.h"

namespace vlm::chat {

// The `type` code of a message.
using MessageType = int32_t;
inline constexpr MessageType MsgTypeText = 0;
inline constexpr MessageType MsgTypeImage = 1;
inline constexpr MessageType MsgTypeFile = 2;
inline constexpr MessageType MsgTypeEmoji = 3;  // never produced here; accepted
inline constexpr MessageType MsgTypeSystem = 4;
inline constexpr MessageType MsgTypePresence = 5;  // never produced here; accepted
inline constexpr MessageType MsgTypeDM = 6;

// A message arrives in one datagram, so a larger text cannot be a chat
// message from a peer; refusing it early keeps decoding bounded.
inline constexpr size_t kMaxMessageJsonSize = 64 * 1024;

// An attachment as the client gave it; the node neither decodes nor checks
// `data`, and carries `checksum` and `preview` without setting them.
struct MediaAttachment {
  std::string type;
  std::string name;
  int64_t size = 0;
  std::string data;
  std::string checksum;
  std::string preview;

  static constexpr auto JsonFields() {
    using M = MediaAttachment;
    return json::Fields(json::F("type", &M::type), json::F("name", &M::name), json::F("size", &M::size),
                        json::F("data", &M::data), json::F("checksum", &M::checksum),
                        json::F("preview", &M::preview));
  }
  friend bool operator==(const MediaAttachment&, const MediaAttachment&) = default;
};

// Reaction text -> Node IDs of those who reacted with it.
using Reactions = std::map<std::string, std::vector<std::string>, std::less<>>;

struct Message {
  std::string id;
  MessageType type = MsgTypeText;
  std::string room;  // empty for a direct message
  std::string sender_id;
  Bytes sender_key;
  std::string nick;
  std::string content;
  Time timestamp;
  Bytes signature;
  std::string reply_to;
  bool edited = false;
  int64_t edited_at = 0;  // Unix seconds
  std::string receiver_id;
  std::optional<MediaAttachment> media;
  Reactions reactions;

  static constexpr auto JsonFields() {
    using M = Message;
    using json::kOmitEmpty;
    return json::Fields(json::F("id", &M::id), json::F("type", &M::type), json::F("room", &M::room),
                        json::F("sender_id", &M::sender_id), json::F("sender_key", &M::sender_key),
                        json::F("nick", &M::nick), json::F("content", &M::content),
                        json::F("timestamp", &M::timestamp), json::F("signature", &M::signature),
                        json::F("reply_to", &M::reply_to, kOmitEmpty), json::F("edited", &M::edited, kOmitEmpty),
                        json::F("edited_at", &M::edited_at, kOmitEmpty),
                        json::F("receiver_id", &M::receiver_id, kOmitEmpty),
                        json::F("media", &M::media, kOmitEmpty), json::F("reactions", &M::reactions, kOmitEmpty));
  }
  friend bool operator==(const Message&, const Message&) = default;
};

// The compact JSON form of the message record.
std::string Marshal(const Message& msg);
// Reads a message record; unknown keys are ignored, wrong types and texts
// larger than kMaxMessageJsonSize are refused.
Result<Message> UnmarshalMessage(std::string_view json);

// The signed bytes: {"id","room","sender_id","receiver_id","content","time"}
// in that order, compact, every key present.
std::string SigningRecord(const Message& msg);
// True only for a 32-byte key whose hex form is `sender_id` and a signature
// by that key over the signing record rebuilt from the fields.
bool VerifyMessage(const Message& msg);

// 16 random bytes as 32 lower-case hex characters.
std::string GenerateMsgID();

// Both sides of a conversation derive the same ID: the Node ID that sorts
// first in byte order, ":", then the other.
std::string GetConversationID(std::string_view a, std::string_view b);

}  // namespace vlm::chat
