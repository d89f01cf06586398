// Internal to the chat module: the in-memory form of a room and of a
// conversation, each with its own lock. Not part of the public interface.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/strings.h"
#include "base/time.h"
#include "chat/message.h"
#include "chat/records.h"

namespace vlm::chat {

// Displays of an unknown user show this many leading characters of its ID.
inline constexpr size_t kShortIDLength = 8;

inline bool Listed(const std::vector<std::string>& ids, std::string_view id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

inline void AppendOnce(std::vector<std::string>& ids, const std::string& id) {
  if (!Listed(ids, id)) ids.push_back(id);
}

// The record made for a sender first heard from through one of its messages.
inline User UserFromMessage(const Message& msg) {
  User user;
  user.id = msg.sender_id;
  user.public_key = msg.sender_key;
  user.nick = msg.nick;
  user.status = "online";
  user.last_seen = msg.timestamp;
  user.allow_dms = true;
  return user;
}

// Attachments of an "image/..." type make image messages, others file messages.
inline MessageType TypeForAttachment(const std::optional<MediaAttachment>& media, MessageType plain) {
  if (!media) return plain;
  return StartsWith(media->type, "image/") ? MsgTypeImage : MsgTypeFile;
}

// An ordered message history, oldest first, with an index of its IDs so that
// the duplicate check on every received message costs O(log n) even for
// conversation histories that received messages let grow without a cap. The
// index is an ordered map: peers choose the IDs, so no hash they could aim at.
class History {
 public:
  History() = default;
  explicit History(std::vector<Message> messages);

  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  const std::deque<Message>& items() const { return items_; }

  bool Contains(std::string_view id) const { return ids_.find(id) != ids_.end(); }
  // Changes with every change of the history, to a value never used before
  // in this process (so answers built from it can be cached by version).
  uint64_t version() const { return version_; }
  // Records a change made in place through Find/FindFrom.
  void Touch();
  // The first message with this ID, or nullptr.
  Message* Find(std::string_view id);
  const Message* Find(std::string_view id) const;
  // The first message with this ID sent by `senderID`, or nullptr.
  Message* FindFrom(std::string_view id, std::string_view senderID);

  void Append(Message msg);
  // Drops oldest messages until at most `max` remain.
  void TrimTo(size_t max);
  void DropOldest();
  // Oldest first by timestamp; equal timestamps keep their order.
  void SortByTimestamp();
  void Clear();

  // The last `limit` messages; a limit below 1 or above the size gives all.
  std::vector<Message> Last(int limit) const;
  std::vector<Message> ToVector() const { return {items_.begin(), items_.end()}; }

 private:
  void Unindex(const std::string& id);

  std::deque<Message> items_;
  std::map<std::string, uint32_t, std::less<>> ids_;  // ID -> messages carrying it
  uint64_t version_ = 0;
};

// Appends and, when that makes the history longer than `max`, drops the
// single oldest message.
inline void AppendTrimmed(History& history, Message msg, size_t max) {
  history.Append(std::move(msg));
  if (history.size() > max) history.DropOldest();
}

// Lock order: the manager's lock before a room's; never the manager's lock
// while a room's is held.
struct RoomState {
  mutable std::shared_mutex mu;
  Room info;        // guarded by mu; `info.messages` stays empty
  History history;  // guarded by mu
  std::map<std::string, Time, std::less<>> online;  // guarded by mu: Node ID -> last activity here
  std::map<std::string, Time, std::less<>> typing;  // guarded by mu: Node ID -> last typing notice
};

// Lock order as for rooms.
struct ConversationState {
  mutable std::shared_mutex mu;
  DirectConversation info;  // guarded by mu; `info.messages` stays empty
  History history;          // guarded by mu
};

}  // namespace vlm::chat
