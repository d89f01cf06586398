// The chat records as they are stored in the chat file and handed to callers:
// users, rooms, direct conversations and the file's top-level record.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/json_record.h"
#include "base/time.h"
#include "chat/message.h"

namespace vlm::chat {

// What this node knows of one participant, itself included.
struct User {
  std::string id;
  Bytes public_key;
  std::string nick;
  std::string status;
  std::string status_msg;
  std::string avatar;
  std::string bio;
  Time joined_at;   // zero for users learned from a received message
  Time last_seen;
  int64_t messages_sent = 0;  // counted for the local user only
  bool allow_dms = false;
  std::vector<std::string> blocked_ids;  // filled for the local user only

  static constexpr auto JsonFields() {
    using U = User;
    return json::Fields(json::F("id", &U::id), json::F("public_key", &U::public_key), json::F("nick", &U::nick),
                        json::F("status", &U::status), json::F("status_msg", &U::status_msg),
                        json::F("avatar", &U::avatar), json::F("bio", &U::bio), json::F("joined_at", &U::joined_at),
                        json::F("last_seen", &U::last_seen), json::F("messages_sent", &U::messages_sent),
                        json::F("allow_dms", &U::allow_dms),
                        json::F("blocked_ids", &U::blocked_ids, json::kOmitEmpty));
  }
  friend bool operator==(const User&, const User&) = default;
};

// A room's stored keys. `messages` carries the history only in the chat file;
// rooms handed out by listings leave it empty (GetMessages reads history).
struct Room {
  std::string name;
  std::string description;
  std::string topic;
  Time created_at;
  std::string creator_id;  // empty for rooms learned from the network
  bool is_private = false;
  std::vector<std::string> members;
  std::vector<std::string> moderators;
  std::vector<std::string> pinned;  // message IDs in pinning order
  std::string icon;
  std::vector<Message> messages;

  static constexpr auto JsonFields() {
    using R = Room;
    return json::Fields(json::F("name", &R::name), json::F("description", &R::description),
                        json::F("topic", &R::topic), json::F("created_at", &R::created_at),
                        json::F("creator_id", &R::creator_id), json::F("private", &R::is_private),
                        json::F("members", &R::members), json::F("moderators", &R::moderators),
                        json::F("pinned", &R::pinned), json::F("icon", &R::icon),
                        json::F("messages", &R::messages, json::kOmitEmpty));
  }
  friend bool operator==(const Room&, const Room&) = default;
};

// The conversation between this node and one other node. Listings hand it out
// without `messages`; GetDMMessages reads the history.
struct DirectConversation {
  std::string id;
  std::vector<std::string> participants;  // this node first, as at creation
  Time created_at;
  Time last_message;  // local time of the last append
  std::vector<Message> messages;
  int64_t unread = 0;
  bool pinned = false;
  bool muted = false;
  bool archived = false;
  std::map<std::string, std::string, std::less<>> last_read;  // Node ID -> message ID
  std::map<std::string, int64_t, std::less<>> typing_users;   // Node ID -> Unix seconds
  std::string draft;
  std::map<std::string, std::string, std::less<>> nickname;  // Node ID -> local nickname

  static constexpr auto JsonFields() {
    using C = DirectConversation;
    return json::Fields(json::F("id", &C::id), json::F("participants", &C::participants),
                        json::F("created_at", &C::created_at), json::F("last_message", &C::last_message),
                        json::F("messages", &C::messages), json::F("unread", &C::unread),
                        json::F("pinned", &C::pinned), json::F("muted", &C::muted),
                        json::F("archived", &C::archived), json::F("last_read", &C::last_read),
                        json::F("typing_users", &C::typing_users), json::F("draft", &C::draft),
                        json::F("nickname", &C::nickname));
  }
  friend bool operator==(const DirectConversation&, const DirectConversation&) = default;
};

// The content of the chat file.
struct ChatData {
  std::map<std::string, Room, std::less<>> rooms;
  std::map<std::string, User, std::less<>> users;
  std::map<std::string, DirectConversation, std::less<>> conversations;
  std::string local_nick;

  static constexpr auto JsonFields() {
    using D = ChatData;
    return json::Fields(json::F("rooms", &D::rooms), json::F("users", &D::users),
                        json::F("conversations", &D::conversations), json::F("local_nick", &D::local_nick));
  }
};

}  // namespace vlm::chat
