// The chat manager: this node's view of the chat. Public rooms with their
// recent history, the users heard from, and the two-party direct
// conversations, persisted in <data>/chat/chat.json.
//
// The manager never talks to the network: callers broadcast what the send
// operations return, and hand it what arrives (ReceiveMessage) or what the
// bootstrap node serves (ImportMessage).
//
// Locks, in the order they are taken:
//   store_   one save or load at a time; taken before any other lock;
//   mu_      the three tables, the local fields and the callbacks;
//   a room's or a conversation's own lock (RoomState::mu, ConversationState::mu).
// Nothing takes mu_ while holding a room or conversation lock, and callbacks
// and saves run with no lock held. Records handed out are copies.
//
// Background saves are posted to the executor given at construction; it must
// run (or drop) every posted task before the manager is destroyed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/crypto.h"
#include "base/error.h"
#include "base/executor.h"
#include "base/files.h"
#include "base/store_file.h"
#include "chat/errors.h"
#include "chat/message.h"
#include "chat/records.h"

namespace vlm::chat {

// Bytes of content kept when this node sends a room message.
inline constexpr size_t MaxMessageLength = 8000;
// Messages kept in a room history, and in a conversation history on send.
inline constexpr size_t MaxMessagesPerRoom = 500;
// A user counts as online in a room while its last activity there is younger.
inline constexpr std::chrono::minutes UserPresenceTTL{5};
// A typing notice counts while it is younger (rooms and conversations).
inline constexpr std::chrono::seconds TypingWindow{5};
// A chat file larger than this is not loaded (it is kept aside instead): a
// full state of rooms and conversations is a few megabytes.
inline constexpr size_t kMaxChatFileSize = 256u << 20;

struct RoomState;
struct ConversationState;

class ChatManager {
 public:
  using MessageCallback = std::function<void(const Message&)>;

  // Starts with the local user and the six default rooms; persists nothing
  // until SetDataDir.
  ChatManager(std::string localID, Bytes pubKey, std::string nick, SignFunc sign,
              Executor& background = InlineExecutor::Instance(), const Clock& clock = SystemClock::Instance());
  ~ChatManager();
  ChatManager(const ChatManager&) = delete;
  ChatManager& operator=(const ChatManager&) = delete;

  // Persistence under dataDir/chat (created 0700), then loads chat.json. A
  // missing file keeps the defaults; an unreadable or undecodable one is
  // moved aside (and logged) so no later save can destroy it.
  Status SetDataDir(const std::string& dataDir);
  // Writes the whole state; succeeds doing nothing without a data directory.
  Status Save();

  // Called, with no lock held, for each new room message from the network.
  void OnMessage(MessageCallback callback);
  // Called, with no lock held, for each new direct message received.
  void OnDM(MessageCallback callback);

  std::string LocalID() const { return localID_; }

  // ---- rooms ----
  // An existing room is returned unchanged. Returned rooms carry no history.
  Room CreateRoom(const std::string& name, const std::string& description, bool isPrivate);
  // Public rooms and the private rooms this node is a member of.
  std::vector<Room> ListRooms() const;
  void JoinRoom(const std::string& roomName);

  Result<Message> SendMessage(const std::string& roomName, const std::string& content);
  Result<Message> SendMessageWithMedia(const std::string& roomName, const std::string& content,
                                       std::optional<MediaAttachment> media);
  // Verifies the signature; direct messages go to their conversation.
  Status ReceiveMessage(const Message& msg);
  // A message from the bootstrap node (no key, no signature). True when it
  // was added and is still among the newest MaxMessagesPerRoom after sorting.
  bool ImportMessage(const std::string& id, const std::string& roomName, const std::string& userID,
                     const std::string& username, const std::string& content, Time timestamp);
  // The last `limit` messages, oldest first; limit < 1 means all.
  std::vector<Message> GetMessages(const std::string& roomName, int limit) const;
  // A value that changes whenever the room's history changes (never reused),
  // or nullopt when there is no such room: answers built from the history can
  // be kept while it stays the same.
  std::optional<uint64_t> RoomHistoryVersion(const std::string& roomName) const;

  Status EditMessage(const std::string& msgID, const std::string& content, const std::string& userID);
  Status DeleteMessage(const std::string& msgID, const std::string& userID);
  void PinMessage(const std::string& roomName, const std::string& msgID);
  std::vector<Message> GetPinnedMessages(const std::string& roomName) const;
  Status AddReaction(const std::string& roomName, const std::string& messageID, const std::string& emoji);

  void SetTyping(const std::string& roomName, const std::string& userID);
  // Display names of those typing in the room, this node left out.
  std::vector<std::string> GetTyping(const std::string& roomName) const;
  std::vector<User> GetOnlineUsers(const std::string& roomName) const;

  std::vector<User> GetUsers() const;
  std::optional<User> GetUser(const std::string& userID) const;
  std::vector<User> SearchUsers(const std::string& query) const;
  void BlockUser(const std::string& userID);
  User GetLocalUser() const;
  void UpdateProfile(const std::string& nick, const std::string& status, const std::string& statusMsg,
                     const std::string& bio, const std::string& avatar);

  // ---- direct conversations (userID is always the other participant) ----
  Result<Message> SendDM(const std::string& receiverID, const std::string& content,
                         std::optional<MediaAttachment> media);
  // Also sets the conversation's unread count to 0.
  std::vector<Message> GetDMMessages(const std::string& userID, int limit);
  // Listings carry no history. Not archived: pinned first, then latest first.
  std::vector<DirectConversation> GetConversations() const;
  // Archived only, latest first.
  std::vector<DirectConversation> GetArchivedConversations() const;
  void MarkDMAsRead(const std::string& userID);
  void SetDMTyping(const std::string& userID, bool isTyping);
  std::vector<std::string> GetDMTypingUsers(const std::string& userID) const;
  void PinConversation(const std::string& userID, bool pinned);
  void MuteConversation(const std::string& userID, bool muted);
  void ArchiveConversation(const std::string& userID, bool archived);
  Status DeleteDMMessage(const std::string& userID, const std::string& messageID);
  std::vector<Message> SearchDMMessages(const std::string& userID, const std::string& query) const;
  void SetDMDraft(const std::string& userID, const std::string& draft);
  std::string GetDMDraft(const std::string& userID) const;
  void SetDMNickname(const std::string& userID, const std::string& nickname);
  std::string GetDMNickname(const std::string& userID) const;
  // Unread messages over conversations neither muted nor archived.
  int64_t GetTotalUnreadDMs() const;
  void ClearDMHistory(const std::string& userID);
  void DeleteConversation(const std::string& userID);

 private:
  using RoomPtr = std::shared_ptr<RoomState>;
  using ConversationPtr = std::shared_ptr<ConversationState>;

  // Persistence (chat_manager.cpp).
  Status loadData(std::string_view text);  // the store file's lock held
  ChatData snapshotLocked() const;  // mu_ held (shared)
  void requestSave();  // no lock held
  void saveInBackground();

  Bytes signMessage(const Message& msg) const;
  User newLocalUserLocked(Time now) const;  // mu_ held
  // The one local user record, kept in the user table.
  User& localUserLocked();  // mu_ held (exclusive)

  // Rooms (rooms.cpp).
  RoomPtr findRoom(const std::string& name) const;  // takes mu_ (shared)
  RoomPtr createRoomLocked(const std::string& name, const std::string& description, bool isPrivate);  // mu_ held
  // A room learned from elsewhere: no creator, no members, public.
  RoomPtr createBareRoomLocked(const std::string& name, const std::string& description);  // mu_ held
  bool isMember(const RoomState& room) const;  // room lock held
  Status changeOwnMessage(const std::string& msgID, const std::string& userID,
                          const std::function<void(Message&)>& change);

  // Conversations (conversations.cpp).
  Status receiveDM(const Message& msg);
  ConversationPtr findConversation(const std::string& userID) const;  // takes mu_ (shared)
  ConversationPtr findOrCreateConversationLocked(const std::string& userID, Time now);  // mu_ held
  // Runs `change` under the conversation's write lock; false when there is none.
  bool updateConversation(const std::string& userID, const std::function<void(ConversationState&)>& change);

  const Clock& clock_;
  const std::string localID_;
  const Bytes localKey_;
  const SignFunc signFunc_;

  // One save or load at a time; its lock is taken before mu_. The file is
  // written with mode 0666 before the process mask, in a private directory.
  StoreFile store_{"[CHAT]", kMaxChatFileSize, 0666};
  std::atomic<bool> backgroundSaveFailing_ = false;  // logs a failing background save once

  mutable std::shared_mutex mu_;
  std::map<std::string, RoomPtr, std::less<>> rooms_;                  // guarded by mu_
  std::map<std::string, User, std::less<>> users_;                     // guarded by mu_; always holds localID_
  std::map<std::string, ConversationPtr, std::less<>> conversations_;  // guarded by mu_
  std::string localNick_;     // guarded by mu_
  std::string dataDir_;       // guarded by mu_: the chat directory; empty means no persistence
  MessageCallback onMessage_;  // guarded by mu_
  MessageCallback onDM_;       // guarded by mu_

  SaveTrigger saveTrigger_;
};

}  // namespace vlm::chat
