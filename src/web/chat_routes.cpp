// The chat API: thin handlers that read their fields, call the chat manager
// and, for sends, hand the result to the node for delivery. Every answer
// object below lists its keys in ascending byte order; the full records
// (Message, User, MediaAttachment) keep their own stored form.
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_record.h"
#include "base/log.h"
#include "chat/chat_manager.h"
#include "chat/message.h"
#include "chat/records.h"
#include "node/message.h"
#include "web/routes.h"

namespace vlm::web {
namespace {

// The room read by GET /api/chat when the query names none.
constexpr std::string_view kDefaultRoom = "general";
// Messages answered by one read of a room or a conversation.
constexpr int kHistoryLimit = 100;
// Flag fields count as set only for this exact lowercase text; "1", "True" or "on" all read as
// false.
constexpr std::string_view kTrue = "true";
// The type value of the TypingNotice that HandleDMTyping floods.
constexpr std::string_view kDMTypingType = "dm_typing";
// Log lines name a message by this many leading characters of its ID.
constexpr size_t kLogIDChars = 8;

constexpr std::string_view kUserNotFoundText = "User not found";
constexpr std::string_view kUserRequiredText = "user required";
constexpr std::string_view kUserAndQueryRequiredText = "user and q required";

// ---- answer objects ----

struct RoomMessageEntry {
  // Fields are declared in key order because aggregate initialisation in RoomMessageOf follows
  // this order.
  std::string content;
  std::string id;
  std::optional<chat::MediaAttachment> media;
  std::string nick;
  // Written even when empty; the stored form decides whether that becomes null.
  chat::Reactions reactions;  // null when nobody reacted
  std::string room;
  std::string sender_id;
  std::string timestamp;
  chat::MessageType type = chat::MsgTypeText;
  // media is left out when absent; every other key is always written.
  static constexpr auto JsonFields() {
    using E = RoomMessageEntry;
    return json::Fields(
        json::F("content", &E::content), json::F("id", &E::id), json::F("media", &E::media, json::kOmitEmpty),
        json::F("nick", &E::nick), json::F("reactions", &E::reactions), json::F("room", &E::room),
        json::F("sender_id", &E::sender_id), json::F("timestamp", &E::timestamp), json::F("type", &E::type));
  }
};

struct DirectMessageEntry {
  std::string content;
  std::string id;
  std::optional<chat::MediaAttachment> media;
  std::string nick;
  std::string receiver_id;
  std::string sender_id;
  std::string timestamp;
  // Only a default: DirectMessageOf overwrites it with the stored message's type.
  chat::MessageType type = chat::MsgTypeDM;
  static constexpr auto JsonFields() {
    using E = DirectMessageEntry;
    return json::Fields(json::F("content", &E::content), json::F("id", &E::id),
                        json::F("media", &E::media, json::kOmitEmpty), json::F("nick", &E::nick),
                        json::F("receiver_id", &E::receiver_id), json::F("sender_id", &E::sender_id),
                        json::F("timestamp", &E::timestamp), json::F("type", &E::type));
  }
};

struct RoomEntry {
  std::string description;
  // The size of the room's member list, not a count of online users.
  uint64_t members = 0;
  std::string name;
  // Serialised under "private", which keeps the keys in byte order after "name".
  bool is_private = false;
  static constexpr auto JsonFields() {
    using E = RoomEntry;
    return json::Fields(json::F("description", &E::description), json::F("members", &E::members),
                        json::F("name", &E::name), json::F("private", &E::is_private));
  }
};

struct ConversationEntry {
  std::string id;
  std::string last_message;
  std::vector<std::string> participants;
  int64_t unread = 0;
  static constexpr auto JsonFields() {
    using E = ConversationEntry;
    return json::Fields(json::F("id", &E::id), json::F("last_message", &E::last_message),
                        json::F("participants", &E::participants), json::F("unread", &E::unread));
  }
};

struct ArchivedEntry {
  std::string id;
  std::string last_message;
  // user is filled by OtherParticipant, so the entry names the peer, not the whole participant
  // list.
  int64_t unread = 0;
  std::string user;
  static constexpr auto JsonFields() {
    using E = ArchivedEntry;
    return json::Fields(json::F("id", &E::id), json::F("last_message", &E::last_message), json::F("unread", &E::unread),
                        json::F("user", &E::user));
  }
};

struct FoundMessageEntry {
  // Search hits carry no media, reactions or type.
  std::string content;
  std::string id;
  std::string nick;
  std::string sender_id;
  std::string timestamp;
  static constexpr auto JsonFields() {
    using E = FoundMessageEntry;
    return json::Fields(json::F("content", &E::content), json::F("id", &E::id), json::F("nick", &E::nick),
                        json::F("sender_id", &E::sender_id), json::F("timestamp", &E::timestamp));
  }
};

struct UserEntry {
  std::string id;
  std::string last_seen;
  int64_t messages_sent = 0;
  std::string nick;
  std::string status;
  std::string status_msg;
  static constexpr auto JsonFields() {
    using E = UserEntry;
    return json::Fields(json::F("id", &E::id), json::F("last_seen", &E::last_seen),
                        json::F("messages_sent", &E::messages_sent), json::F("nick", &E::nick),
                        json::F("status", &E::status), json::F("status_msg", &E::status_msg));
  }
};

// The trimmed record answered by /api/chat/search; /api/chat/search-users answers the full User
// instead.
struct UserMatchEntry {
  std::string id;
  std::string nick;
  std::string status;
  static constexpr auto JsonFields() {
    using E = UserMatchEntry;
    return json::Fields(json::F("id", &E::id), json::F("nick", &E::nick), json::F("status", &E::status));
  }
};

struct TypingAnswer {
  std::vector<std::string> typing;
  static constexpr auto JsonFields() { return json::Fields(json::F("typing", &TypingAnswer::typing)); }
};

struct DraftAnswer {
  std::string draft;
  static constexpr auto JsonFields() { return json::Fields(json::F("draft", &DraftAnswer::draft)); }
};

struct NicknameAnswer {
  std::string nickname;
  static constexpr auto JsonFields() { return json::Fields(json::F("nickname", &NicknameAnswer::nickname)); }
};

struct UnreadAnswer {
  int64_t unread = 0;
  static constexpr auto JsonFields() { return json::Fields(json::F("unread", &UnreadAnswer::unread)); }
};

// Flooded when the local user starts typing in a conversation. Not a signed
// Message: receivers drop it, so it carries nothing they rely on.
struct TypingNotice {
  // This node's ID; to is the peer the local user is typing to.
  std::string from;
  std::string to;
  std::string type;
  bool typing = true;
  static constexpr auto JsonFields() {
    return json::Fields(json::F("from", &TypingNotice::from), json::F("to", &TypingNotice::to),
                        json::F("type", &TypingNotice::type), json::F("typing", &TypingNotice::typing));
  }
};

// ---- conversions (the manager hands out copies, so fields are moved) ----

RoomMessageEntry RoomMessageOf(chat::Message&& m) {
  // Positional: each value must stay in the same order as the entry's fields. The timestamp is
  // formatted in whole seconds, and reading it after the other moves is fine because it is not
  // moved.
  return {std::move(m.content),
          std::move(m.id),
          std::move(m.media),
          std::move(m.nick),
          std::move(m.reactions),
          std::move(m.room),
          std::move(m.sender_id),
          m.timestamp.FormatSeconds(),
          m.type};
}

DirectMessageEntry DirectMessageOf(chat::Message&& m) {
  return {std::move(m.content),     std::move(m.id),        std::move(m.media),          std::move(m.nick),
          std::move(m.receiver_id), std::move(m.sender_id), m.timestamp.FormatSeconds(), m.type};
}

FoundMessageEntry FoundMessageOf(chat::Message&& m) {
  return {std::move(m.content), std::move(m.id), std::move(m.nick), std::move(m.sender_id),
          m.timestamp.FormatSeconds()};
}

UserEntry UserEntryOf(chat::User&& u) {
  return {std::move(u.id),   u.last_seen.FormatSeconds(), u.messages_sent,
          std::move(u.nick), std::move(u.status),         std::move(u.status_msg)};
}

// Each item is moved into convert, so the input vector is left with moved-from items and must not
// be read afterwards.
template <class Entry, class Item, class Convert>
std::vector<Entry> ConvertAll(std::vector<Item>&& items, Convert convert) {
  std::vector<Entry> out;
  out.reserve(items.size());
  for (Item& item : items) out.push_back(convert(std::move(item)));
  return out;
}

// The participant of an archived conversation that is not this node.
std::string OtherParticipant(const std::vector<std::string>& participants, const std::string& localID) {
  // Worked cases with localID "me": ["me","peer"] gives "peer", ["peer","me"] gives "peer", ["me"]
  // gives "me", and an empty list gives "".
  if (participants.empty()) return "";
  if (participants[0] == localID && participants.size() > 1) return participants[1];
  return participants[0];
}

// ---- field helpers ----

bool IsPost(const Request& req) { return req.method == "POST"; }
bool IsTrue(std::string_view value) { return value == kTrue; }

// Some routes take `user` from the query first, then from the form.
std::string QueryThenForm(const Request& req, std::string_view key) {
  // With "?user=a" and form user=b the result is "a". The form is read only when the query value
  // is empty.
  std::string value = req.QueryValue(key);
  return value.empty() ? req.FormValue(key) : value;
}

// An attachment exactly as the client sent it; the node never decodes the data.
std::optional<chat::MediaAttachment> AttachmentOf(const Request& req) {
  std::string data = req.FormValue("media_data");
  // Without media_data there is no attachment, even if media_type or media_name were sent.
  if (data.empty()) return std::nullopt;
  return chat::MediaAttachment{
      .type = req.FormValue("media_type"), .name = req.FormValue("media_name"), .data = std::move(data)};
}

// A JSON content type with no body: the typing POST answers this way.
Response EmptyJsonAnswer() {
  Response r;
  r.content_type = kJsonType;
  return r;
}

template <class Entry>
Response EmptyList() {
  // Entry only fixes the element type; the body is an empty JSON list.
  return JsonOf(std::vector<Entry>{});
}

// ---- rooms, users and messages (work without a node, doing nothing) ----

Response SendRoomMessage(NodeApi* node, const Request& req) {
  const std::string room = req.FormValue("room");
  const std::string text = req.FormValue("message");
  std::optional<chat::MediaAttachment> media = AttachmentOf(req);
  // Every outcome answers the same empty response, so a client cannot tell a missing field or
  // missing node from a successful send.
  if (node == nullptr || room.empty() || (text.empty() && !media)) return EmptyAnswer();
  auto sent = node->Chat().SendMessageWithMedia(room, text, std::move(media));
  // The only refusal is a private room this node is not a member of: nothing
  // was stored, so nothing is flooded.
  if (!sent) return EmptyAnswer();
  // Flooded only after the manager stored the message, using the stored record it returned.
  node->BroadcastGossip(node::MsgTypeChat, chat::Marshal(*sent));
  return EmptyAnswer();
}

// The chat page polls a room's history every two seconds, and the history
// changes far less often: the last answer per room is kept with the history
// version it was built from and served again while that version stands.
class RoomAnswerCache {
 public:
  Response Answer(NodeApi& node, const std::string& room) {
    // With no version from the manager, the answer is an empty list and nothing is cached.
    const std::optional<uint64_t> version = node.Chat().RoomHistoryVersion(room);
    if (!version) return JsonOf(std::vector<RoomMessageEntry>());
    {
      std::lock_guard lock(mu_);
      // A hit requires the exact version; any other version falls through and rebuilds.
      if (auto it = answers_.find(room); it != answers_.end() && it->second.version == *version) {
        return JsonLineAnswer(it->second.line);
      }
    }
    // Built after reading the version, so it is at least that new; a change in
    // between only costs one more rebuild on the next request.
    std::string line =
        json::Marshal(ConvertAll<RoomMessageEntry>(node.Chat().GetMessages(room, kHistoryLimit), RoomMessageOf));
    line += '\n';
    std::lock_guard lock(mu_);
    // At 256 rooms the whole cache is emptied rather than evicting one entry; later reads rebuild.
    if (answers_.size() >= kMaxCachedRooms) answers_.clear();  // rooms are cheap to make: stay bounded
    // Replaces an entry built from an older version.
    answers_.insert_or_assign(room, Entry{*version, line});
    return JsonLineAnswer(std::move(line));
  }

 private:
  static constexpr size_t kMaxCachedRooms = 256;
  struct Entry {
    uint64_t version;
    std::string line;  // the JSON text and its newline
  };
  // Guards answers_ only; the manager's own state is not covered.
  std::mutex mu_;
  std::map<std::string, Entry, std::less<>> answers_;  // guarded by mu_
};

Response HandleChat(NodeApi* node, RoomAnswerCache& cache, const Request& req) {
  // POST sends even without a node, which SendRoomMessage answers with an empty response.
  if (IsPost(req)) return SendRoomMessage(node, req);
  if (node == nullptr) return EmptyList<RoomMessageEntry>();
  std::string room = req.QueryValue("room");
  if (room.empty()) room = kDefaultRoom;
  return cache.Answer(*node, room);
}

Response HandleRooms(NodeApi* node, const Request&) {
  if (node == nullptr) return EmptyList<RoomEntry>();
  return JsonOf(ConvertAll<RoomEntry>(node->Chat().ListRooms(), [](chat::Room&& r) {
    return RoomEntry{std::move(r.description), r.members.size(), std::move(r.name), r.is_private};
  }));
}

Response HandleConversations(NodeApi* node, const Request&) {
  if (node == nullptr) return EmptyList<ConversationEntry>();
  return JsonOf(ConvertAll<ConversationEntry>(node->Chat().GetConversations(), [](chat::DirectConversation&& c) {
    return ConversationEntry{std::move(c.id), c.last_message.FormatSeconds(), std::move(c.participants), c.unread};
  }));
}

// Without a room every known user is listed; with one, only that room's online users.
Response HandleUsers(NodeApi* node, const Request& req) {
  if (node == nullptr) return EmptyList<UserEntry>();
  const std::string room = req.QueryValue("room");
  chat::ChatManager& chat = node->Chat();
  return JsonOf(ConvertAll<UserEntry>(room.empty() ? chat.GetUsers() : chat.GetOnlineUsers(room), UserEntryOf));
}

Response HandleUser(NodeApi* node, const Request& req) {
  const std::string id = req.QueryValue("id");
  // A missing id answers the same 404 as an unknown user.
  if (node == nullptr || id.empty()) return ErrorAnswer(404, kUserNotFoundText);
  auto user = node->Chat().GetUser(id);
  if (!user) return ErrorAnswer(404, kUserNotFoundText);
  return JsonOf(*user);
}

Response HandleSearch(NodeApi* node, const Request& req) {
  const std::string q = req.QueryValue("q");
  if (node == nullptr || q.empty()) return EmptyList<UserMatchEntry>();
  return JsonOf(ConvertAll<UserMatchEntry>(node->Chat().SearchUsers(q), [](chat::User&& u) {
    return UserMatchEntry{std::move(u.id), std::move(u.nick), std::move(u.status)};
  }));
}

Response HandleReaction(NodeApi* node, const Request& req) {
  // Non-POST methods get 405, missing fields an empty answer, and a manager refusal a 400 carrying
  // its error text.
  if (!IsPost(req)) return MethodNotAllowed();
  const std::string room = req.FormValue("room");
  const std::string messageID = req.FormValue("message_id");
  const std::string emoji = req.FormValue("emoji");
  if (node == nullptr || room.empty() || messageID.empty() || emoji.empty()) return EmptyAnswer();
  if (auto added = node->Chat().AddReaction(room, messageID, emoji); !added) {
    return ErrorAnswer(400, added.error().text());
  }
  return EmptyAnswer();
}

Response HandleBlock(NodeApi* node, const Request& req) {
  if (!IsPost(req)) return MethodNotAllowed();
  const std::string user = req.FormValue("user");
  // Block requests are not checked or reported: the answer is empty whether or not anything was
  // blocked.
  if (node != nullptr && !user.empty()) node->Chat().BlockUser(user);
  return EmptyAnswer();
}

Response HandleTyping(NodeApi* node, const Request& req) {
  if (IsPost(req)) {
    const std::string room = req.FormValue("room");
    // The typer recorded is always this node, whatever the client sends.
    if (node != nullptr && !room.empty()) node->Chat().SetTyping(room, node->NodeID());
    return EmptyJsonAnswer();
  }
  const std::string room = req.QueryValue("room");
  // Without a room the list is empty rather than absent.
  if (room.empty()) return JsonAnswer(R"({"typing":[]})");
  if (node == nullptr) return JsonOf(TypingAnswer{});
  return JsonOf(TypingAnswer{node->Chat().GetTyping(room)});
}

// Edits and deletions apply only to this node's own messages.
Response HandleEdit(NodeApi* node, const Request& req) {
  if (!IsPost(req)) return MethodNotAllowed();
  const std::string messageID = req.FormValue("message_id");
  if (node == nullptr || messageID.empty()) return EmptyAnswer();
  // Passing this node's ID lets the manager refuse edits to other senders' messages, which come
  // back as 400.
  if (auto edited = node->Chat().EditMessage(messageID, req.FormValue("content"), node->NodeID()); !edited) {
    return ErrorAnswer(400, edited.error().text());
  }
  return EmptyAnswer();
}

Response HandleDelete(NodeApi* node, const Request& req) {
  if (!IsPost(req)) return MethodNotAllowed();
  const std::string messageID = req.FormValue("message_id");
  if (node == nullptr || messageID.empty()) return EmptyAnswer();
  if (auto deleted = node->Chat().DeleteMessage(messageID, node->NodeID()); !deleted) {
    return ErrorAnswer(400, deleted.error().text());
  }
  return EmptyAnswer();
}

Response HandlePin(NodeApi* node, const Request& req) {
  if (!IsPost(req)) return MethodNotAllowed();
  const std::string room = req.FormValue("room");
  const std::string messageID = req.FormValue("message_id");
  // The pin result is not checked; the answer is empty either way.
  if (node != nullptr && !room.empty() && !messageID.empty()) node->Chat().PinMessage(room, messageID);
  return EmptyAnswer();
}

Response HandlePinned(NodeApi* node, const Request& req) {
  const std::string room = req.QueryValue("room");
  // Answers full stored Message records, not the trimmed entries.
  if (node == nullptr || room.empty()) return EmptyList<chat::Message>();
  return JsonOf(node->Chat().GetPinnedMessages(room));
}

Response HandleSearchUsers(NodeApi* node, const Request& req) {
  const std::string q = req.QueryValue("q");
  if (node == nullptr || q.empty()) return EmptyList<chat::User>();
  return JsonOf(node->Chat().SearchUsers(q));
}

// ---- the local user and direct conversations (need a node) ----

Response HandleProfile(NodeApi& node, const Request& req) {
  // Any method other than POST reads the profile. A POST overwrites all five fields, so a field
  // left out of the form is sent as an empty value.
  if (!IsPost(req)) return JsonOf(node.Chat().GetLocalUser());
  node.Chat().UpdateProfile(req.FormValue("nick"), req.FormValue("status"), req.FormValue("status_msg"),
                            req.FormValue("bio"), req.FormValue("avatar"));
  return EmptyAnswer();
}

Response SendDirectMessage(NodeApi& node, const Request& req) {
  const std::string user = req.FormValue("user");
  const std::string text = req.FormValue("message");
  std::optional<chat::MediaAttachment> media = AttachmentOf(req);
  // Missing user or both text and media answer an empty response without touching the manager.
  if (user.empty() || (text.empty() && !media)) return EmptyAnswer();
  auto sent = node.Chat().SendDM(user, text, std::move(media));
  // A refusal by the manager stops here, before any delivery attempt.
  if (!sent) return ErrorAnswer(400, sent.error().text());
  // The message stays in the conversation either way; the answer never says
  // it was delivered, and a failed hand-over is left for the operator to see.
  if (auto delivered = node.SendE2EEncryptedDM(user, *sent); !delivered) {
    // Only the first eight characters of the message ID are logged.
    log::Printf("[CHAT] Direct message {} not delivered: {}", Shorten(sent->id, kLogIDChars), delivered.error().text());
  }
  return EmptyAnswer();
}

Response HandleDM(NodeApi& node, const Request& req) {
  if (IsPost(req)) return SendDirectMessage(node, req);
  const std::string user = req.QueryValue("user");
  // A GET without a user answers an empty list instead of an error.
  if (user.empty()) return EmptyList<DirectMessageEntry>();
  return JsonOf(ConvertAll<DirectMessageEntry>(node.Chat().GetDMMessages(user, kHistoryLimit), DirectMessageOf));
}

Response HandleDMRead(NodeApi& node, const Request& req) {
  const std::string user = QueryThenForm(req, "user");
  // Any method marks the conversation read; an empty user does nothing.
  if (!user.empty()) node.Chat().MarkDMAsRead(user);
  return EmptyAnswer();
}

Response HandleDMTyping(NodeApi& node, const Request& req) {
  const std::string user = QueryThenForm(req, "user");
  // Non-POST reads the typing users, even for an empty user.
  if (!IsPost(req)) return JsonOf(TypingAnswer{node.Chat().GetDMTypingUsers(user)});
  const bool typing = IsTrue(req.FormValue("typing"));
  node.Chat().SetDMTyping(user, typing);
  // Only the start of typing is flooded; stopping is recorded locally but not announced.
  if (typing) {
    const TypingNotice notice{node.NodeID(), user, std::string(kDMTypingType), true};
    node.BroadcastGossip(node::MsgTypeChat, json::Marshal(notice));
  }
  return EmptyAnswer();
}

Response HandleDMPin(NodeApi& node, const Request& req) {
  const std::string user = req.FormValue("user");
  // Any value other than "true", including a missing one, unpins. The same rule applies to mute
  // and archive.
  if (!user.empty()) node.Chat().PinConversation(user, IsTrue(req.FormValue("pinned")));
  return EmptyAnswer();
}

Response HandleDMMute(NodeApi& node, const Request& req) {
  const std::string user = req.FormValue("user");
  if (!user.empty()) node.Chat().MuteConversation(user, IsTrue(req.FormValue("muted")));
  return EmptyAnswer();
}

Response HandleDMArchive(NodeApi& node, const Request& req) {
  // Only an exact "GET" lists archived conversations; every other method, POST included, sets the
  // archive flag.
  if (req.method == "GET") {
    const std::string localID = node.NodeID();
    return JsonOf(ConvertAll<ArchivedEntry>(node.Chat().GetArchivedConversations(), [&](chat::DirectConversation&& c) {
      return ArchivedEntry{std::move(c.id), c.last_message.FormatSeconds(), c.unread,
                           OtherParticipant(c.participants, localID)};
    }));
  }
  const std::string user = req.FormValue("user");
  if (!user.empty()) node.Chat().ArchiveConversation(user, IsTrue(req.FormValue("archived")));
  return EmptyAnswer();
}

Response HandleDMDelete(NodeApi& node, const Request& req) {
  const std::string user = req.FormValue("user");
  // This is the one DM route that refuses a missing user with 400.
  if (user.empty()) return ErrorAnswer(400, kUserRequiredText);
  // all=true removes the whole conversation and ignores message_id.
  if (IsTrue(req.FormValue("all"))) {
    node.Chat().DeleteConversation(user);
    return EmptyAnswer();
  }
  const std::string messageID = req.FormValue("message_id");
  // Without a message_id and without all=true, nothing is deleted and the answer is empty.
  if (messageID.empty()) return EmptyAnswer();
  if (auto deleted = node.Chat().DeleteDMMessage(user, messageID); !deleted) {
    return ErrorAnswer(400, deleted.error().text());
  }
  return EmptyAnswer();
}

Response HandleDMSearch(NodeApi& node, const Request& req) {
  const std::string user = req.QueryValue("user");
  const std::string q = req.QueryValue("q");
  // Both user and q are required; either one missing gives 400.
  if (user.empty() || q.empty()) return ErrorAnswer(400, kUserAndQueryRequiredText);
  return JsonOf(ConvertAll<FoundMessageEntry>(node.Chat().SearchDMMessages(user, q), FoundMessageOf));
}

Response HandleDMDraft(NodeApi& node, const Request& req) {
  const std::string user = QueryThenForm(req, "user");
  // Any non-POST reads the draft and any POST replaces it; an absent draft field stores an empty
  // draft.
  if (!IsPost(req)) return JsonOf(DraftAnswer{node.Chat().GetDMDraft(user)});
  node.Chat().SetDMDraft(user, req.FormValue("draft"));
  return EmptyAnswer();
}

Response HandleDMNickname(NodeApi& node, const Request& req) {
  const std::string user = QueryThenForm(req, "user");
  if (!IsPost(req)) return JsonOf(NicknameAnswer{node.Chat().GetDMNickname(user)});
  node.Chat().SetDMNickname(user, req.FormValue("nickname"));
  return EmptyAnswer();
}

Response HandleDMClear(NodeApi& node, const Request& req) {
  const std::string user = req.FormValue("user");
  if (!user.empty()) node.Chat().ClearDMHistory(user);
  return EmptyAnswer();
}

// The total across every conversation; no user is needed.
Response HandleDMUnread(NodeApi& node, const Request&) { return JsonOf(UnreadAnswer{node.Chat().GetTotalUnreadDMs()}); }

// ---- the table ----

using AnyNodeHandler = Response (*)(NodeApi*, const Request&);
using NodeHandler = Response (*)(NodeApi&, const Request&);

// Handlers for these routes take a nullable node and decide for themselves what to answer without
// one.
struct OpenRoute {
  std::string_view path;
  AnyNodeHandler handle;
};

struct NodeRoute {
  std::string_view path;
  NodeHandler handle;
  // Inline handlers run on the I/O threads; only routes marked kBlocking are moved off them.
  Execution execution = Execution::kInline;
};

// The element count must match the entries: std::array fills any missing elements with an empty
// path and a null handler.
constexpr std::array<OpenRoute, 13> kOpenRoutes = {{
    {"/api/chat/rooms", HandleRooms},
    {"/api/chat/conversations", HandleConversations},
    {"/api/chat/users", HandleUsers},
    {"/api/chat/user", HandleUser},
    {"/api/chat/search", HandleSearch},
    {"/api/chat/reaction", HandleReaction},
    {"/api/chat/block", HandleBlock},
    {"/api/chat/typing", HandleTyping},
    {"/api/chat/edit", HandleEdit},
    {"/api/chat/delete", HandleDelete},
    {"/api/chat/pin", HandlePin},
    {"/api/chat/pinned", HandlePinned},
    {"/api/chat/search-users", HandleSearchUsers},
}};

constexpr std::array<NodeRoute, 13> kNodeRoutes = {{
    {"/api/chat/profile", HandleProfile},
    // Delivery may resolve relay addresses, so sends leave the I/O threads.
    {"/api/chat/dm", HandleDM, Execution::kBlocking},
    {"/api/chat/dm/read", HandleDMRead},
    {"/api/chat/dm/typing", HandleDMTyping},
    {"/api/chat/dm/pin", HandleDMPin},
    {"/api/chat/dm/mute", HandleDMMute},
    {"/api/chat/dm/archive", HandleDMArchive},
    {"/api/chat/dm/delete", HandleDMDelete},
    {"/api/chat/dm/search", HandleDMSearch},
    {"/api/chat/dm/draft", HandleDMDraft},
    {"/api/chat/dm/nickname", HandleDMNickname},
    {"/api/chat/dm/clear", HandleDMClear},
    {"/api/chat/dm/unread", HandleDMUnread},
}};

}  // namespace

// Registers three groups. /api/chat is added on its own because it needs a room cache; the
// shared_ptr keeps that single cache alive across copies of the lambda. Open routes get the node
// pointer as given. Node routes answer NodeNotAvailable when the node is null, so their handlers
// can take a reference.
void RegisterChatRoutes(Router& router, NodeApi* node) {
  router.Add("/api/chat", [node, cache = std::make_shared<RoomAnswerCache>()](const Request& req) {
    return HandleChat(node, *cache, req);
  });
  for (const OpenRoute& route : kOpenRoutes) {
    router.Add(std::string(route.path),
               [node, handle = route.handle](const Request& req) { return handle(node, req); });
  }
  for (const NodeRoute& route : kNodeRoutes) {
    router.Add(
        std::string(route.path),
        [node, handle = route.handle](const Request& req) {
          // The null check runs on every request, not at registration, because the node pointer is
          // captured as passed in.
          return node != nullptr ? handle(*node, req) : NodeNotAvailable();
        },
        route.execution);
  }
}

}  // namespace vlm::web
