#include "chat/chat_manager.h"

#include <array>
#include <utility>

#include "base/json_record.h"
#include "base/log.h"
#include "chat/chat_state.h"

namespace vlm::chat {
namespace {

constexpr std::string_view kChatDirName = "chat";
constexpr std::string_view kChatFileName = "chat.json";
constexpr mode_t kChatDirMode = 0700;

struct DefaultRoom {
  std::string_view name;
  std::string_view description;
};
constexpr std::array<DefaultRoom, 6> kDefaultRooms = {{
    {"general", "General discussion - welcome to Velmoran!"},
    {"market", "Marketplace discussion and deals"},
    {"help", "Help and support for Velmoran"},
    {"random", "Random chat and off-topic"},
    {"tech", "Technology and development"},
    {"privacy", "Privacy and security discussion"},
}};

// The chat file as read. Unlike ChatData it tells an absent table from an
// empty one, and a null entry (skipped) from a record.
struct StoredChat {
  std::optional<std::map<std::string, std::optional<Room>, std::less<>>> rooms;
  std::optional<std::map<std::string, std::optional<User>, std::less<>>> users;
  std::optional<std::map<std::string, std::optional<DirectConversation>, std::less<>>> conversations;
  std::string local_nick;

  static constexpr auto JsonFields() {
    using S = StoredChat;
    return json::Fields(json::F("rooms", &S::rooms), json::F("users", &S::users),
                        json::F("conversations", &S::conversations), json::F("local_nick", &S::local_nick));
  }
};

}  // namespace

ChatManager::ChatManager(std::string localID, Bytes pubKey, std::string nick, SignFunc sign, Executor& background,
                         const Clock& clock)
    : clock_(clock),
      localID_(std::move(localID)),
      localKey_(std::move(pubKey)),
      signFunc_(std::move(sign)),
      localNick_(std::move(nick)),
      saveTrigger_(background, [this] { saveInBackground(); }) {
  {
    std::unique_lock lock(mu_);
    users_.emplace(localID_, newLocalUserLocked(clock_.Now()));
  }
  for (const auto& room : kDefaultRooms) {
    CreateRoom(std::string(room.name), std::string(room.description), false);
  }
}

ChatManager::~ChatManager() = default;

User ChatManager::newLocalUserLocked(Time now) const {
  User user;
  user.id = localID_;
  user.public_key = localKey_;
  user.nick = localNick_;
  user.status = "online";
  user.joined_at = now;
  user.last_seen = now;
  user.allow_dms = true;
  return user;
}

User& ChatManager::localUserLocked() {
  auto it = users_.find(localID_);
  // The constructor and loadData keep the local user in the table; this only
  // restores that should it ever be missing.
  if (it == users_.end()) it = users_.emplace(localID_, newLocalUserLocked(clock_.Now())).first;
  return it->second;
}

User ChatManager::GetLocalUser() const {
  std::shared_lock lock(mu_);
  auto it = users_.find(localID_);
  return it != users_.end() ? it->second : newLocalUserLocked(clock_.Now());
}

Bytes ChatManager::signMessage(const Message& msg) const {
  if (!signFunc_) return {};
  return signFunc_(AsBytes(SigningRecord(msg)));
}

void ChatManager::OnMessage(MessageCallback callback) {
  std::unique_lock lock(mu_);
  onMessage_ = std::move(callback);
}

void ChatManager::OnDM(MessageCallback callback) {
  std::unique_lock lock(mu_);
  onDM_ = std::move(callback);
}

// ---- persistence -----------------------------------------------------------

Status ChatManager::SetDataDir(const std::string& dataDir) {
  const std::string chatDir = JoinPath(dataDir, std::string(kChatDirName));
  {
    std::unique_lock lock(mu_);
    dataDir_ = chatDir;
  }
  if (auto made = MakeDirs(chatDir, kChatDirMode); !made) return made;
  // A missing file keeps the defaults; an unusable one is moved aside by the
  // store file, and the defaults stay too.
  (void)store_.Load(JoinPath(chatDir, std::string(kChatFileName)),
                    [this](std::string_view text) { return loadData(text); });
  return {};
}

Status ChatManager::loadData(std::string_view text) {
  StoredChat stored;
  if (auto decoded = json::Unmarshal(text, stored); !decoded) return decoded;

  std::unique_lock lock(mu_);
  if (stored.rooms) {
    for (auto& [name, room] : *stored.rooms) {
      if (!room) continue;
      auto state = std::make_shared<RoomState>();
      state->history = History(std::exchange(room->messages, {}));
      state->info = std::move(*room);
      rooms_.insert_or_assign(name, std::move(state));
    }
  }
  if (stored.users) {
    User current = localUserLocked();
    users_.clear();
    for (auto& [id, user] : *stored.users) {
      if (user) users_.insert_or_assign(id, std::move(*user));
    }
    // Keep exactly one local user: the stored record when there is one (its
    // key refreshed), otherwise the record made at start.
    auto [it, inserted] = users_.try_emplace(localID_, std::move(current));
    if (!inserted) {
      it->second.id = localID_;
      it->second.public_key = localKey_;
    }
  }
  if (stored.conversations) {
    conversations_.clear();
    for (auto& [id, conversation] : *stored.conversations) {
      if (!conversation) continue;
      auto state = std::make_shared<ConversationState>();
      state->history = History(std::exchange(conversation->messages, {}));
      state->info = std::move(*conversation);
      conversations_.insert_or_assign(id, std::move(state));
    }
  }
  if (!stored.local_nick.empty()) localNick_ = stored.local_nick;
  return {};
}


ChatData ChatManager::snapshotLocked() const {
  ChatData data;
  for (const auto& [name, room] : rooms_) {
    std::shared_lock roomLock(room->mu);
    Room copy = room->info;
    copy.messages = room->history.ToVector();
    data.rooms.emplace(name, std::move(copy));
  }
  data.users = users_;
  for (const auto& [id, conversation] : conversations_) {
    std::shared_lock conversationLock(conversation->mu);
    DirectConversation copy = conversation->info;
    copy.messages = conversation->history.ToVector();
    data.conversations.emplace(id, std::move(copy));
  }
  data.local_nick = localNick_;
  return data;
}

Status ChatManager::Save() {
  std::string chatDir;
  {
    std::shared_lock lock(mu_);
    if (dataDir_.empty()) return {};
    chatDir = dataDir_;
  }
  return store_.Save(JoinPath(chatDir, std::string(kChatFileName)), [this] {
    ChatData data;
    {
      std::shared_lock lock(mu_);
      data = snapshotLocked();
    }
    // Encoding happens with only the store file's lock held, so senders and
    // receivers are not stalled by it or by the disk.
    return json::MarshalIndent(data);
  });
}

void ChatManager::requestSave() { saveTrigger_.Request(); }

void ChatManager::saveInBackground() {
  auto saved = Save();
  if (!saved) {
    // Once per run of failures: a full disk must not fill the log too.
    if (!backgroundSaveFailing_.exchange(true)) log::Printf("[CHAT] Save failed: {}", saved.error().text());
  } else if (backgroundSaveFailing_.exchange(false)) {
    log::Printf("[CHAT] Save succeeded again");
  }
}

}  // namespace vlm::chat
