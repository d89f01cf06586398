// Direct conversations: sending and receiving direct messages, and the
// per-conversation settings kept only on this node.
#include <algorithm>
#include <cstdint>

#include "base/log.h"
#include "base/strings.h"
#include "chat/chat_manager.h"
#include "chat/chat_state.h"

namespace vlm::chat {
namespace {

// Text that replaces the content of a direct message deleted by this node; the message stays in
// the history, marked as edited.
constexpr std::string_view kDeletedDMContent = "[Message deleted]";

}  // namespace

// Builds the conversation ID before taking mu_ and holds only a shared lock. The returned shared
// pointer keeps the state alive even if DeleteConversation later removes it from the table, so
// callers can lock the state's own mu after mu_ is released.
ChatManager::ConversationPtr ChatManager::findConversation(const std::string& userID) const {
  const std::string id = GetConversationID(localID_, userID);
  std::shared_lock lock(mu_);
  auto it = conversations_.find(id);
  return it != conversations_.end() ? it->second : nullptr;
}

// The caller holds mu_ exclusively because this may insert. An existing conversation is returned
// unchanged, so created_at keeps its first value. A new one lists the local user first and the
// other user second, and starts with no history.
ChatManager::ConversationPtr ChatManager::findOrCreateConversationLocked(const std::string& userID, Time now) {
  const std::string id = GetConversationID(localID_, userID);
  if (auto it = conversations_.find(id); it != conversations_.end()) return it->second;
  auto conversation = std::make_shared<ConversationState>();
  conversation->info.id = id;
  conversation->info.participants = {localID_, userID};
  conversation->info.created_at = now;
  conversations_.emplace(id, conversation);
  return conversation;
}

// Releases mu_ before taking the conversation's write lock, which keeps the lock order. A missing
// conversation is never created here; the false result lets setters skip their save.
bool ChatManager::updateConversation(const std::string& userID,
                                     const std::function<void(ConversationState&)>& change) {
  ConversationPtr conversation = findConversation(userID);
  if (!conversation) return false;
  std::unique_lock lock(conversation->mu);
  change(*conversation);
  return true;
}

// Runs in three lock scopes: check the receiver under mu_, build and sign the message with no lock
// held, then append to the conversation. An unknown receiver gets a placeholder record whose nick
// is the leading kShortIDLength characters of its ID followed by "...".
Result<Message> ChatManager::SendDM(const std::string& receiverID, const std::string& content,
                                    std::optional<MediaAttachment> media) {
  const Time now = clock_.Now();
  std::string nick;
  {
    std::unique_lock lock(mu_);
    nick = localNick_;
    auto it = users_.find(receiverID);
    if (it == users_.end()) {
      User user;
      user.id = receiverID;
      user.nick = std::string(Shorten(receiverID, kShortIDLength)) + "...";
      user.status = "online";
      user.allow_dms = true;
      user.joined_at = now;
      it = users_.emplace(receiverID, std::move(user)).first;
    }
    // A placeholder record passes both checks, since it allows DMs and blocks no one.
    if (!it->second.allow_dms) return Fail(ErrDMsDisabled);
    if (Listed(it->second.blocked_ids, localID_)) return Fail(ErrBlocked);
  }

  Message msg;
  msg.id = GenerateMsgID();
  msg.type = TypeForAttachment(media, MsgTypeDM);
  msg.sender_id = localID_;
  msg.sender_key = localKey_;
  msg.nick = std::move(nick);
  msg.receiver_id = receiverID;
  msg.content = content;  // direct messages are not cut
  msg.timestamp = now;
  msg.media = std::move(media);
  // Signed last, after every field of the message is filled in.
  msg.signature = signMessage(msg);

  ConversationPtr conversation;
  {
    // The conversation is created only after the checks pass, so a refused send leaves no empty
    // conversation behind.
    std::unique_lock lock(mu_);
    conversation = findOrCreateConversationLocked(receiverID, now);
  }
  {
    std::unique_lock lock(conversation->mu);
    // Sent messages are capped. With 500 messages held, this append makes 501 and drops the
    // oldest. A copy is stored because msg is also returned to the caller.
    AppendTrimmed(conversation->history, msg, MaxMessagesPerRoom);
    conversation->info.last_message = now;
  }
  // Called with every lock released, as requestSave requires.
  requestSave();
  return msg;
}

Status ChatManager::receiveDM(const Message& msg) {
  if (msg.receiver_id != localID_) return {};  // flooded past us to someone else
  const Time now = clock_.Now();
  ConversationPtr conversation;
  MessageCallback callback;
  {
    std::unique_lock lock(mu_);
    // The block check runs before anything is created, so a blocked sender gets neither a
    // conversation nor a user record.
    if (Listed(localUserLocked().blocked_ids, msg.sender_id)) return Fail(ErrBlocked);
    conversation = findOrCreateConversationLocked(msg.sender_id, now);
    // Only the first message from a sender makes its record; later messages do not refresh it.
    if (!users_.contains(msg.sender_id)) users_.emplace(msg.sender_id, UserFromMessage(msg));
    // The callback is copied under mu_ and called after all locks are released, so it may call
    // back into the manager.
    callback = onDM_;
  }
  {
    std::unique_lock lock(conversation->mu);
    // A duplicate ID returns success without a callback, an unread increment or a save.
    if (conversation->history.Contains(msg.id)) return {};
    // Received messages are not trimmed; the ID index keeps a long history
    // cheap to check for duplicates.
    conversation->history.Append(msg);
    conversation->info.last_message = now;
    // Saturates: a count already at INT64_MAX stays there instead of overflowing.
    if (conversation->info.unread < INT64_MAX) ++conversation->info.unread;
  }
  if (callback) callback(msg);
  requestSave();
  return {};
}

// Not const because reading zeroes the unread count under the write lock. No save is requested, so
// the zero is written only by a later save.
std::vector<Message> ChatManager::GetDMMessages(const std::string& userID, int limit) {
  ConversationPtr conversation = findConversation(userID);
  if (!conversation) return {};
  std::unique_lock lock(conversation->mu);
  conversation->info.unread = 0;
  return conversation->history.Last(limit);
}

// Listings copy `info`, whose `messages` stays empty: no history is copied.
std::vector<DirectConversation> ChatManager::GetConversations() const {
  std::vector<DirectConversation> list;
  {
    std::shared_lock lock(mu_);
    for (const auto& [id, conversation] : conversations_) {
      std::shared_lock conversationLock(conversation->mu);
      if (!conversation->info.archived) list.push_back(conversation->info);
    }
  }
  // When pin states differ, the comparator returns a.pinned, so pinned conversations sort first.
  // Within each group, a later last_message comes first. Ties keep the table's order by
  // conversation ID.
  std::stable_sort(list.begin(), list.end(), [](const DirectConversation& a, const DirectConversation& b) {
    if (a.pinned != b.pinned) return a.pinned;
    return a.last_message.After(b.last_message);
  });
  return list;
}

std::vector<DirectConversation> ChatManager::GetArchivedConversations() const {
  std::vector<DirectConversation> list;
  {
    std::shared_lock lock(mu_);
    for (const auto& [id, conversation] : conversations_) {
      std::shared_lock conversationLock(conversation->mu);
      if (conversation->info.archived) list.push_back(conversation->info);
    }
  }
  std::stable_sort(list.begin(), list.end(), [](const DirectConversation& a, const DirectConversation& b) {
    return a.last_message.After(b.last_message);
  });
  return list;
}

// last_read stores, under the local ID, the ID of the newest message in the history. An empty
// history only zeroes the count.
void ChatManager::MarkDMAsRead(const std::string& userID) {
  const bool found = updateConversation(userID, [&](ConversationState& c) {
    c.info.unread = 0;
    if (!c.history.empty()) c.info.last_read.insert_or_assign(localID_, c.history.items().back().id);
  });
  if (found) requestSave();
}

// Stores Unix seconds under the local ID. It is never saved, and it does nothing when there is no
// conversation.
void ChatManager::SetDMTyping(const std::string& userID, bool isTyping) {
  const int64_t now = clock_.Now().Unix();
  updateConversation(userID, [&](ConversationState& c) {
    if (isTyping) {
      c.info.typing_users.insert_or_assign(localID_, now);
    } else {
      c.info.typing_users.erase(localID_);
    }
  });
}

std::vector<std::string> ChatManager::GetDMTypingUsers(const std::string& userID) const {
  ConversationPtr conversation = findConversation(userID);
  if (!conversation) return {};
  // Example: at Unix time 1000 with the 5-second window, since is 995. Notices at 996 to 1000
  // count and one at 995 does not. The local user is always left out.
  const int64_t since = clock_.Now().Unix() - std::chrono::seconds(TypingWindow).count();
  std::vector<std::string> typing;
  std::shared_lock lock(conversation->mu);
  for (const auto& [id, at] : conversation->info.typing_users) {
    if (id != localID_ && at > since) typing.push_back(id);
  }
  return typing;
}

void ChatManager::PinConversation(const std::string& userID, bool pinned) {
  if (updateConversation(userID, [&](ConversationState& c) { c.info.pinned = pinned; })) requestSave();
}

void ChatManager::MuteConversation(const std::string& userID, bool muted) {
  if (updateConversation(userID, [&](ConversationState& c) { c.info.muted = muted; })) requestSave();
}

void ChatManager::ArchiveConversation(const std::string& userID, bool archived) {
  if (updateConversation(userID, [&](ConversationState& c) { c.info.archived = archived; })) requestSave();
}

// Only a message sent by this node can be deleted; another sender's ID gives ErrMessageNotFound.
// The change is made in place, so Touch is needed to change the version.
Status ChatManager::DeleteDMMessage(const std::string& userID, const std::string& messageID) {
  ConversationPtr conversation = findConversation(userID);
  if (!conversation) return Fail(ErrConversationNotFound);
  {
    std::unique_lock lock(conversation->mu);
    Message* msg = conversation->history.FindFrom(messageID, localID_);
    if (!msg) return Fail(ErrMessageNotFound);
    msg->content = std::string(kDeletedDMContent);
    msg->edited = true;
    conversation->history.Touch();
  }
  requestSave();
  return {};
}

std::vector<Message> ChatManager::SearchDMMessages(const std::string& userID, const std::string& query) const {
  ConversationPtr conversation = findConversation(userID);
  if (!conversation) return {};
  // Case-insensitive substring match. Every message is lowercased again on each call.
  const std::string needle = ToLowerUnicode(query);
  std::vector<Message> found;
  std::shared_lock lock(conversation->mu);
  for (const auto& msg : conversation->history.items()) {
    if (Contains(ToLowerUnicode(msg.content), needle)) found.push_back(msg);
  }
  return found;
}

// Unlike the other setters, a non-empty draft creates a missing conversation. An empty draft for
// an unknown user returns without creating anything or saving, while an empty draft for an
// existing conversation clears it.
void ChatManager::SetDMDraft(const std::string& userID, const std::string& draft) {
  ConversationPtr conversation;
  {
    std::unique_lock lock(mu_);
    auto it = conversations_.find(GetConversationID(localID_, userID));
    if (it != conversations_.end()) {
      conversation = it->second;
    } else if (!draft.empty()) {
      conversation = findOrCreateConversationLocked(userID, clock_.Now());
    } else {
      return;
    }
  }
  {
    std::unique_lock lock(conversation->mu);
    conversation->info.draft = draft;
  }
  requestSave();
}

std::string ChatManager::GetDMDraft(const std::string& userID) const {
  ConversationPtr conversation = findConversation(userID);
  if (!conversation) return "";
  std::shared_lock lock(conversation->mu);
  return conversation->info.draft;
}

// An empty nickname removes the entry instead of storing an empty string.
void ChatManager::SetDMNickname(const std::string& userID, const std::string& nickname) {
  const bool found = updateConversation(userID, [&](ConversationState& c) {
    if (nickname.empty()) {
      c.info.nickname.erase(userID);
    } else {
      c.info.nickname.insert_or_assign(userID, nickname);
    }
  });
  if (found) requestSave();
}

std::string ChatManager::GetDMNickname(const std::string& userID) const {
  ConversationPtr conversation = findConversation(userID);
  if (!conversation) return "";
  std::shared_lock lock(conversation->mu);
  auto it = conversation->info.nickname.find(userID);
  return it != conversation->info.nickname.end() ? it->second : "";
}

// Muted and archived conversations are skipped. If the sum would overflow, the total is clamped to
// INT64_MAX.
int64_t ChatManager::GetTotalUnreadDMs() const {
  int64_t total = 0;
  std::shared_lock lock(mu_);
  for (const auto& [id, conversation] : conversations_) {
    std::shared_lock conversationLock(conversation->mu);
    if (conversation->info.muted || conversation->info.archived) continue;
    // Counts come from the chat file too; a corrupt one must not overflow.
    if (__builtin_add_overflow(total, conversation->info.unread, &total)) total = INT64_MAX;
  }
  return total;
}

// Clears the messages and the unread count but keeps the conversation and its settings, such as
// pin, mute, draft and nickname.
void ChatManager::ClearDMHistory(const std::string& userID) {
  const bool found = updateConversation(userID, [](ConversationState& c) {
    c.history.Clear();
    c.info.unread = 0;
  });
  if (found) requestSave();
}

// Saves even when nothing was removed. A later send or receive creates a fresh conversation. A
// pointer obtained before this call still works, but changes made through it are no longer part of
// the table or saved.
void ChatManager::DeleteConversation(const std::string& userID) {
  {
    std::unique_lock lock(mu_);
    conversations_.erase(GetConversationID(localID_, userID));
  }
  requestSave();
}

}  // namespace vlm::chat
