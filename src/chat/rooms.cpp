// Room operations: sending, receiving and importing room messages, history,
// edits, pins, reactions, typing, presence, users and the local profile.
#include <algorithm>
#include <cstdint>

#include "base/log.h"
#include "base/strings.h"
#include "chat/chat_manager.h"
#include "chat/chat_state.h"

namespace vlm::chat {
namespace {

constexpr std::string_view kSyncedRoomDescription = "Synced room";
constexpr std::string_view kDeletedContent = "[deleted]";

// Returns a copy of the room's stored keys taken under the room's shared lock, so the caller holds
// a snapshot that later writes to the room cannot change.
Room Stored(const RoomState& room) {
  std::shared_lock lock(room.mu);
  return room.info;
}

}  // namespace

// Holds the manager lock only for the lookup. The returned shared pointer keeps the room alive
// after that lock is released, so callers then take room->mu on their own. Where both locks are
// held, mu_ is always taken first.
ChatManager::RoomPtr ChatManager::findRoom(const std::string& name) const {
  std::shared_lock lock(mu_);
  auto it = rooms_.find(name);
  return it != rooms_.end() ? it->second : nullptr;
}

// Caller must hold mu_ exclusively. If the name already exists, the existing room comes back
// unchanged and description and isPrivate are ignored. A new room has the local node as its only
// member and moderator.
ChatManager::RoomPtr ChatManager::createRoomLocked(const std::string& name, const std::string& description,
                                                   bool isPrivate) {
  if (auto it = rooms_.find(name); it != rooms_.end()) return it->second;
  auto room = std::make_shared<RoomState>();
  room->info.name = name;
  room->info.description = description;
  room->info.created_at = clock_.Now();
  room->info.creator_id = localID_;
  room->info.is_private = isPrivate;
  room->info.members = {localID_};
  room->info.moderators = {localID_};
  rooms_.emplace(name, room);
  return room;
}

// Used for rooms learned from the network or from an import: no creator, no members and not
// private, so ListRooms shows it to everyone. Caller must hold mu_ exclusively.
ChatManager::RoomPtr ChatManager::createBareRoomLocked(const std::string& name, const std::string& description) {
  if (auto it = rooms_.find(name); it != rooms_.end()) return it->second;
  auto room = std::make_shared<RoomState>();
  room->info.name = name;
  room->info.description = description;
  room->info.created_at = clock_.Now();
  rooms_.emplace(name, room);
  return room;
}

// Caller must hold room.mu, at least shared.
bool ChatManager::isMember(const RoomState& room) const { return Listed(room.info.members, localID_); }

// For a name already in use, this returns the existing room's keys rather than a new room.
Room ChatManager::CreateRoom(const std::string& name, const std::string& description, bool isPrivate) {
  RoomPtr room;
  {
    std::unique_lock lock(mu_);
    room = createRoomLocked(name, description, isPrivate);
  }
  return Stored(*room);
}

// Holds mu_ for the whole walk and takes each room's lock inside it, keeping the mu_-then-room
// lock order. A private room is listed only if the local node is a member.
std::vector<Room> ChatManager::ListRooms() const {
  std::vector<Room> rooms;
  std::shared_lock lock(mu_);
  for (const auto& [name, room] : rooms_) {
    std::shared_lock roomLock(room->mu);
    if (!room->info.is_private || isMember(*room)) rooms.push_back(room->info);
  }
  return rooms;
}

// An unknown room is ignored, not created. AppendOnce keeps the member list free of duplicates,
// and joining also marks the local node online at the current time.
void ChatManager::JoinRoom(const std::string& roomName) {
  RoomPtr room = findRoom(roomName);
  if (!room) return;
  const Time now = clock_.Now();
  std::unique_lock lock(room->mu);
  AppendOnce(room->info.members, localID_);
  room->online.insert_or_assign(localID_, now);
}

Result<Message> ChatManager::SendMessage(const std::string& roomName, const std::string& content) {
  return SendMessageWithMedia(roomName, content, std::nullopt);
}

Result<Message> ChatManager::SendMessageWithMedia(const std::string& roomName, const std::string& content,
                                                  std::optional<MediaAttachment> media) {
  RoomPtr room;
  std::string nick;
  {
    std::shared_lock lock(mu_);
    if (auto it = rooms_.find(roomName); it != rooms_.end()) room = it->second;
    nick = localNick_;
  }
  // Another thread may create the room between the shared and the exclusive lock; createRoomLocked
  // then returns that room instead of making a second one.
  if (!room) {
    std::unique_lock lock(mu_);
    room = createRoomLocked(roomName, "", false);
  }
  {
    std::shared_lock lock(room->mu);
    // A room that was created just above is public, so this check only refuses existing private
    // rooms the local node has not joined.
    if (room->info.is_private && !isMember(*room)) return Fail(ErrNotMember);
  }

  const Time now = clock_.Now();
  Message msg;
  msg.id = GenerateMsgID();
  msg.type = TypeForAttachment(media, MsgTypeText);
  msg.room = roomName;
  msg.sender_id = localID_;
  msg.sender_key = localKey_;
  msg.nick = std::move(nick);
  // The cut may fall inside a multi-byte character; the signing text and the
  // JSON form both write such a tail as U+FFFD.
  msg.content = content.substr(0, MaxMessageLength);
  msg.timestamp = now;
  msg.media = std::move(media);
  // Signed last, once every field in the signing record is set. A room message leaves receiver_id
  // empty, and the signature covers it as an empty string.
  msg.signature = signMessage(msg);

  {
    std::unique_lock lock(room->mu);
    // AppendTrimmed caps the history at MaxMessagesPerRoom.
    AppendTrimmed(room->history, msg, MaxMessagesPerRoom);
    room->online.insert_or_assign(localID_, now);
  }
  {
    std::unique_lock lock(mu_);
    User& me = localUserLocked();
    // Saturates instead of overflowing.
    if (me.messages_sent < INT64_MAX) ++me.messages_sent;
    me.last_seen = now;
  }
  // Requested after both locks are released.
  requestSave();
  return msg;
}

Status ChatManager::ReceiveMessage(const Message& msg) {
  // The signature is checked before anything is stored, so unsigned or forged messages never
  // create rooms or users.
  if (!VerifyMessage(msg)) return Fail(ErrInvalidSignature);
  // Either marker routes the message to the direct-message path.
  if (msg.type == MsgTypeDM || !msg.receiver_id.empty()) return receiveDM(msg);

  RoomPtr room;
  MessageCallback callback;
  {
    std::unique_lock lock(mu_);
    // Rooms first heard of here are created bare, with no creator and no members.
    room = createBareRoomLocked(msg.room, "");
    if (auto it = users_.find(msg.sender_id); it != users_.end()) {
      it->second.nick = msg.nick;
      // The sender's nick and last_seen come from the message itself, so last_seen follows the
      // sender's clock rather than the local one.
      it->second.last_seen = msg.timestamp;
    } else {
      users_.emplace(msg.sender_id, UserFromMessage(msg));
    }
    // The callback is copied under the lock and called after every lock is released, so it may
    // call back into the manager without blocking on mu_.
    callback = onMessage_;
  }
  {
    std::unique_lock lock(room->mu);
    // A message ID already in history is dropped silently with success. The duplicate check
    // happens only here, after the user record has already been refreshed.
    if (room->history.Contains(msg.id)) return {};
    AppendTrimmed(room->history, msg, MaxMessagesPerRoom);
    // Presence uses local time, not the message timestamp.
    room->online.insert_or_assign(msg.sender_id, clock_.Now());
  }
  if (callback) callback(msg);
  requestSave();
  return {};
}

// Adds an unsigned text message (no sender_key, no signature) and reports whether it was kept.
// Both locks are held together, with mu_ first. Returns false for a duplicate ID.
bool ChatManager::ImportMessage(const std::string& id, const std::string& roomName, const std::string& userID,
                                const std::string& username, const std::string& content, Time timestamp) {
  {
    std::unique_lock lock(mu_);
    RoomPtr room = createBareRoomLocked(roomName, std::string(kSyncedRoomDescription));
    std::unique_lock roomLock(room->mu);
    if (room->history.Contains(id)) return false;
    Message msg;
    msg.id = id;
    msg.type = MsgTypeText;
    msg.room = roomName;
    msg.sender_id = userID;
    msg.nick = username;
    msg.content = content;
    msg.timestamp = timestamp;
    room->history.Append(std::move(msg));
    // Sorting by timestamp before trimming makes the trim drop the oldest messages. Example: with
    // MaxMessagesPerRoom messages kept, importing one older than all of them sorts it to the
    // front, it is trimmed away, and the call returns false.
    room->history.SortByTimestamp();
    room->history.TrimTo(MaxMessagesPerRoom);
    // A message older than everything kept is gone again at once; reporting
    // it as added would have it fetched, "imported" and saved on every pass.
    if (!room->history.Contains(id)) return false;
  }
  // Only reached when the message was actually kept.
  requestSave();
  return true;
}

// Returns copies; an unknown room gives an empty list rather than an error.
std::vector<Message> ChatManager::GetMessages(const std::string& roomName, int limit) const {
  RoomPtr room = findRoom(roomName);
  if (!room) return {};
  std::shared_lock lock(room->mu);
  return room->history.Last(limit);
}

// Returns the history's version counter, or nullopt when no room has that name.
std::optional<uint64_t> ChatManager::RoomHistoryVersion(const std::string& roomName) const {
  RoomPtr room = findRoom(roomName);
  if (!room) return std::nullopt;
  std::shared_lock lock(room->mu);
  return room->history.version();
}

// Searches every room under shared mu_, taking each room lock exclusively in turn. The first room
// holding msgID decides: a different sender fails with ErrNotMessageOwner, and other rooms are not
// searched. Touch marks the history changed because the message is edited in place.
Status ChatManager::changeOwnMessage(const std::string& msgID, const std::string& userID,
                                     const std::function<void(Message&)>& change) {
  std::shared_lock lock(mu_);
  for (const auto& [name, room] : rooms_) {
    std::unique_lock roomLock(room->mu);
    Message* msg = room->history.Find(msgID);
    if (!msg) continue;
    if (msg->sender_id != userID) return Fail(ErrNotMessageOwner);
    change(*msg);
    room->history.Touch();
    return {};
  }
  return Fail(ErrMessageNotFound);
}

Status ChatManager::EditMessage(const std::string& msgID, const std::string& content, const std::string& userID) {
  // The edit time is read once, before any lock is taken, and stored as Unix seconds.
  const int64_t now = clock_.Now().Unix();
  return changeOwnMessage(msgID, userID, [&](Message& msg) {
    msg.content = content;
    msg.edited = true;
    msg.edited_at = now;
  });
}

// The message stays in history as a system-type entry with placeholder content, so its ID, pins
// and reactions still resolve.
Status ChatManager::DeleteMessage(const std::string& msgID, const std::string& userID) {
  return changeOwnMessage(msgID, userID, [](Message& msg) {
    msg.content = std::string(kDeletedContent);
    msg.type = MsgTypeSystem;
  });
}

// Any ID is accepted and kept once. Unknown rooms are ignored.
void ChatManager::PinMessage(const std::string& roomName, const std::string& msgID) {
  RoomPtr room = findRoom(roomName);
  if (!room) return;
  std::unique_lock lock(room->mu);
  AppendOnce(room->info.pinned, msgID);
}

// Follows pinning order and skips pinned IDs no longer in history, for example ones trimmed away.
std::vector<Message> ChatManager::GetPinnedMessages(const std::string& roomName) const {
  RoomPtr room = findRoom(roomName);
  if (!room) return {};
  std::vector<Message> pinned;
  std::shared_lock lock(room->mu);
  for (const auto& id : room->info.pinned) {
    if (const Message* msg = room->history.Find(id)) pinned.push_back(*msg);
  }
  return pinned;
}

Status ChatManager::AddReaction(const std::string& roomName, const std::string& messageID, const std::string& emoji) {
  RoomPtr room = findRoom(roomName);
  if (!room) return Fail(ErrRoomNotFound);
  std::unique_lock lock(room->mu);
  Message* msg = room->history.Find(messageID);
  if (!msg) return Fail(ErrMessageNotFound);
  // try_emplace creates an empty list the first time an emoji is used. AppendOnce then adds the
  // local node at most once per emoji.
  auto [it, inserted] = msg->reactions.try_emplace(emoji);
  AppendOnce(it->second, localID_);
  room->history.Touch();
  return {};
}

// Only records the time; GetTyping decides whether it is still recent. Unknown rooms are ignored.
void ChatManager::SetTyping(const std::string& roomName, const std::string& userID) {
  RoomPtr room = findRoom(roomName);
  if (!room) return;
  const Time now = clock_.Now();
  std::unique_lock lock(room->mu);
  room->typing.insert_or_assign(userID, now);
}

// Returns display names, not IDs. The local node is excluded, and only entries newer than
// TypingWindow count. An ID without a user record is shown shortened to kShortIDLength characters.
std::vector<std::string> ChatManager::GetTyping(const std::string& roomName) const {
  RoomPtr room = findRoom(roomName);
  if (!room) return {};
  const Time now = clock_.Now();
  std::vector<std::string> typing;
  {
    std::shared_lock lock(room->mu);
    for (const auto& [id, at] : room->typing) {
      if (id != localID_ && now.Sub(at) < TypingWindow) typing.push_back(id);
    }
  }
  // The room lock is released before the user table is read (lock order).
  std::shared_lock lock(mu_);
  for (auto& name : typing) {
    auto it = users_.find(name);
    name = it != users_.end() ? it->second.nick : std::string(Shorten(name, kShortIDLength));
  }
  return typing;
}

// Presence entries newer than UserPresenceTTL whose ID has no user record are left out of the
// result.
std::vector<User> ChatManager::GetOnlineUsers(const std::string& roomName) const {
  RoomPtr room = findRoom(roomName);
  if (!room) return {};
  const Time now = clock_.Now();
  std::vector<std::string> online;
  {
    std::shared_lock lock(room->mu);
    for (const auto& [id, at] : room->online) {
      if (now.Sub(at) < UserPresenceTTL) online.push_back(id);
    }
  }
  std::vector<User> users;
  std::shared_lock lock(mu_);
  for (const auto& id : online) {
    if (auto it = users_.find(id); it != users_.end()) users.push_back(it->second);
  }
  return users;
}

std::vector<User> ChatManager::GetUsers() const {
  std::vector<User> users;
  std::shared_lock lock(mu_);
  users.reserve(users_.size());
  for (const auto& [id, user] : users_) users.push_back(user);
  return users;
}

std::optional<User> ChatManager::GetUser(const std::string& userID) const {
  std::shared_lock lock(mu_);
  auto it = users_.find(userID);
  if (it == users_.end()) return std::nullopt;
  return it->second;
}

// Case-insensitive substring match on the nick or the Node ID; each user appears at most once.
std::vector<User> ChatManager::SearchUsers(const std::string& query) const {
  const std::string needle = ToLowerUnicode(query);
  std::vector<User> found;
  std::shared_lock lock(mu_);
  for (const auto& [id, user] : users_) {
    if (Contains(ToLowerUnicode(user.nick), needle) || Contains(ToLowerUnicode(user.id), needle)) {
      found.push_back(user);
    }
  }
  return found;
}

// The ID is added to the local user's list once; repeated calls change nothing.
void ChatManager::BlockUser(const std::string& userID) {
  std::unique_lock lock(mu_);
  AppendOnce(localUserLocked().blocked_ids, userID);
}

// An empty nick, status or avatar keeps the old value. statusMsg and bio are always replaced, so
// passing empty strings clears them. A new nick also becomes the nick for messages sent later.
void ChatManager::UpdateProfile(const std::string& nick, const std::string& status, const std::string& statusMsg,
                                const std::string& bio, const std::string& avatar) {
  const Time now = clock_.Now();
  std::unique_lock lock(mu_);
  User& me = localUserLocked();
  if (!nick.empty()) {
    localNick_ = nick;
    me.nick = nick;
  }
  if (!status.empty()) me.status = status;
  me.status_msg = statusMsg;
  me.bio = bio;
  if (!avatar.empty()) me.avatar = avatar;
  me.last_seen = now;
}

}  // namespace vlm::chat
