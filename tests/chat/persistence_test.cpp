/*
 * Tests how ChatManager keeps its state in dataDir/chat/chat.json. SetDataDir creates the chat
 * directory with mode 0700 and loads the file if one exists; Save writes indented JSON and leaves
 * no .tmp file behind. The tests restart from saved files with fresh managers on the same clock,
 * and check how file contents merge with the built-in rooms and the local user. They show that
 * undecodable files are kept under chat.json.corrupt-* names while defaults stay, and that saves
 * queued on a worker pool reach disk. Each test gets its own temporary data directory and a fixed
 * peer.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <dirent.h>
#include <fmt/format.h>

#include "base/files.h"
#include "base/json_record.h"
#include "chat/chat_fixture.h"
#include "chat/chat_manager.h"
#include "testing/temp_dir.h"

namespace vlm::chat {
namespace {

using testing::Identity;
using testing::SignedMessage;

class PersistenceTest : public ::testing::Test, protected testing::ManagerFixture {
 protected:
  std::string ChatFile() const { return JoinPath(dir.path(), "chat/chat.json"); }
  std::string ReadChatFile() const { return ReadFile(ChatFile()).value(); }
  // A decode failure is recorded but the partly filled data is still returned, so the test can go
  // on.
  ChatData Decode(const std::string& text) {
    ChatData data;
    auto st = json::Unmarshal(text, data);
    EXPECT_TRUE(st) << st.error().text();
    return data;
  }
  // Files in the chat directory other than chat.json.
  std::vector<std::string> OtherFiles() const {
    std::vector<std::string> names;
    DIR* d = opendir(JoinPath(dir.path(), "chat").c_str());
    // A chat directory that was never created counts as holding no other files.
    if (!d) return names;
    while (dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != ".." && name != "chat.json") names.push_back(name);
    }
    closedir(d);
    return names;
  }

  vlm::testing::TempDir dir;
  const Identity peer = testing::PeerIdentity(1);
};

TEST_F(PersistenceTest, EmptyDataDirectoryKeepsDefaultsAndSavesTheExactForm) {
  ASSERT_TRUE(manager->SetDataDir(dir.path()));
  struct stat st {};
  ASSERT_EQ(stat(JoinPath(dir.path(), "chat").c_str(), &st), 0);
  // Only the permission bits are compared: read, write and search for the owner, nothing for
  // anyone else.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(PathExists(ChatFile()));  // loading a missing file writes nothing
  // The six built-in rooms stay when there is no file to load.
  EXPECT_EQ(manager->ListRooms().size(), 6u);

  ASSERT_TRUE(manager->Save());
  const std::string text = ReadChatFile();
  // No .tmp file is left after Save.
  EXPECT_FALSE(PathExists(ChatFile() + ".tmp"));
  ASSERT_FALSE(text.empty());
  // The text ends with a newline and uses two-space indentation, with rooms first and general as
  // the first room.
  EXPECT_EQ(text.back(), '\n');
  EXPECT_TRUE(text.starts_with("{\n  \"rooms\": {\n    \"general\": {\n      \"name\": \"general\",\n")) << text;
  const std::string t = clock.Now().Format();
  // The users table holds only the local user, with both times set to the manual clock's now. With
  // no DMs, conversations is null, and local_nick comes last.
  EXPECT_NE(text.find(fmt::format(R"(    "{}": {{
      "id": "{}",
      "public_key": "{}",
      "nick": "alice",
      "status": "online",
      "status_msg": "",
      "avatar": "",
      "bio": "",
      "joined_at": "{}",
      "last_seen": "{}",
      "messages_sent": 0,
      "allow_dms": true
    }}
  }},
  "conversations": null,
  "local_nick": "alice"
}}
)",
                                  local.id, local.id, Base64Encode(local.public_key), t, t)),
            std::string::npos)
      << text;
  // The built-in room's members list holds only the local ID.
  EXPECT_NE(text.find(R"(      "members": [
        ")" + local.id + R"("
      ],)"),
            std::string::npos);
  EXPECT_EQ(text.find("\"messages\""), std::string::npos);  // empty histories are left out
}

TEST_F(PersistenceTest, WithoutDataDirectorySaveDoesNothing) {
  // Without a data directory, Save reports success and writes nothing.
  EXPECT_TRUE(manager->Save());
  ASSERT_TRUE(manager->SendMessage("general", "x"));
  // The chat directory is never created, so OtherFiles finds nothing.
  EXPECT_TRUE(OtherFiles().empty());
}

TEST_F(PersistenceTest, RestartReadsBackEverythingItWrote) {
  // The first run starts from a file whose "general" replaced the default one.
  testing::WriteChatFile(dir.path(), R"({"rooms":{"general":{"name":"general","description":"ours",)"
                                     R"("created_at":"2020-01-02T03:04:05.5+01:00","members":["m1"],)"
                                     R"("messages":[{"id":"old","content":"kept",)"
                                     R"("timestamp":"2020-01-02T03:04:06Z"}]}}})");
  // Loading puts the file's general, with its one stored message, in place of the built-in general
  // before any of the changes below.
  ASSERT_TRUE(manager->SetDataDir(dir.path()));

  // The changes below touch every part of the saved state: media, a peer message with a -5 h
  // offset, a reaction, a pin, an edit, a new room, an import, the profile, the block list, DMs
  // both ways and conversation settings.
  auto mine =
      manager->SendMessageWithMedia("tech", "with <media>", MediaAttachment{"image/gif", "g", 3, "R0lG", "c", "p"});
  ASSERT_TRUE(mine);
  Message theirs = SignedMessage(peer, "general", "from a peer", clock.Now().In(-5 * 3600));
  ASSERT_TRUE(manager->ReceiveMessage(theirs));
  ASSERT_TRUE(manager->AddReaction("general", theirs.id, "🎉"));
  manager->PinMessage("general", theirs.id);
  auto edited = manager->SendMessage("random", "typo");
  ASSERT_TRUE(manager->EditMessage(edited->id, "fixed", local.id));
  manager->CreateRoom("club", "private club", true);
  manager->ImportMessage("imp", "synced", "u", "n", "imported", clock.Now());
  manager->UpdateProfile("alice2", "busy", "msg", "bio", "av");
  manager->BlockUser("pest");
  ASSERT_TRUE(manager->SendDM(peer.id, "dm out", std::nullopt));
  ASSERT_TRUE(manager->ReceiveMessage(SignedMessage(peer, "", "dm in", clock.Now(), local.id)));
  manager->SetDMNickname(peer.id, "Bob");
  manager->PinConversation(peer.id, true);
  manager->SetDMTyping(peer.id, true);
  // A draft for an ID that has no conversation starts one.
  manager->SetDMDraft("someone-else", "draft only");
  manager->MarkDMAsRead(peer.id);
  ASSERT_TRUE(manager->Save());
  const std::string first = ReadChatFile();

  // Advancing the clock shows that loading and saving again stamp no new times, since the file
  // written below matches byte for byte.
  clock.Advance(std::chrono::hours(1));
  auto second = Make();
  ASSERT_TRUE(second->SetDataDir(dir.path()));
  // A fresh manager with the same identity reads back rooms, histories, users, the local user and
  // conversations equal to those in memory.
  EXPECT_EQ(second->ListRooms(), manager->ListRooms());
  for (const auto& room : manager->ListRooms()) {
    EXPECT_EQ(second->GetMessages(room.name, 0), manager->GetMessages(room.name, 0)) << room.name;
  }
  EXPECT_EQ(second->GetUsers(), manager->GetUsers());
  EXPECT_EQ(second->GetLocalUser(), manager->GetLocalUser());
  EXPECT_EQ(second->GetConversations(), manager->GetConversations());
  EXPECT_EQ(second->GetDMMessages(peer.id, 0), manager->GetDMMessages(peer.id, 0));

  auto general = second->GetMessages("general", 0);
  ASSERT_EQ(general.size(), 2u);
  EXPECT_EQ(general[0].content, "kept");
  // The peer's signature still verifies after its -5 h timestamp and its content are read back.
  EXPECT_TRUE(VerifyMessage(general[1]));  // offsets and escapes survive

  // Written again by another manager, the file is the same byte for byte.
  auto third = Make();
  ASSERT_TRUE(third->SetDataDir(dir.path()));
  ASSERT_TRUE(third->Save());
  EXPECT_EQ(ReadChatFile(), first);
  // The new manager is made with the fixture's nick, yet it sends under the saved local_nick.
  EXPECT_EQ(third->SendMessage("general", "x")->nick, "alice2");  // local_nick is restored
}

TEST_F(PersistenceTest, FileRoomReplacesDefaultWholesaleAndOthersStay) {
  testing::WriteChatFile(dir.path(), R"({"rooms":{"general":{"name":"general","description":"elsewhere",)"
                                     R"("members":["m1","m2"]},"extra":{"name":"extra"}},"local_nick":"stored"})");
  // The file's general replaces the built-in one as a whole, the other built-in rooms stay, and
  // extra is added: 6 + 1 = 7.
  ASSERT_TRUE(manager->SetDataDir(dir.path()));
  const auto rooms = manager->ListRooms();
  ASSERT_EQ(rooms.size(), 7u);
  auto general = std::find_if(rooms.begin(), rooms.end(), [](const Room& r) { return r.name == "general"; });
  EXPECT_EQ(general->description, "elsewhere");
  EXPECT_EQ(general->members, (std::vector<std::string>{"m1", "m2"}));
  // Fields absent from the file stay empty and are not taken from the built-in room.
  EXPECT_TRUE(general->creator_id.empty());
  EXPECT_TRUE(manager->GetMessages("general", 0).empty());
  auto help = std::find_if(rooms.begin(), rooms.end(), [](const Room& r) { return r.name == "help"; });
  // Untouched built-in rooms keep the local node as creator.
  EXPECT_EQ(help->creator_id, local.id);
  // No users table in the file: the local user stays as made.
  EXPECT_EQ(manager->GetUsers().size(), 1u);
  // local_nick from the file is used for sends.
  EXPECT_EQ(manager->SendMessage("general", "x")->nick, "stored");
}

TEST_F(PersistenceTest, PrivateRoomWithoutMembershipIsHiddenAndClosedUntilJoined) {
  testing::WriteChatFile(dir.path(), R"({"rooms":{"club":{"name":"club","private":true,"members":["someone"]}}})");
  ASSERT_TRUE(manager->SetDataDir(dir.path()));
  auto names = [&] {
    std::vector<std::string> out;
    for (const auto& r : manager->ListRooms()) out.push_back(r.name);
    return out;
  };
  const auto beforeJoin = names();
  // A private room whose members do not include the local ID is not listed.
  EXPECT_EQ(std::count(beforeJoin.begin(), beforeJoin.end(), "club"), 0);
  auto refused = manager->SendMessage("club", "let me in");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrNotMember));
  EXPECT_TRUE(manager->GetMessages("club", 0).empty());
  // Messages from the network are accepted whatever the privacy.
  ASSERT_TRUE(manager->ReceiveMessage(SignedMessage(peer, "club", "inside", clock.Now())));

  // After joining, the room is listed, sends pass, and both the received and the sent message are
  // returned.
  manager->JoinRoom("club");
  const auto afterJoin = names();
  EXPECT_EQ(std::count(afterJoin.begin(), afterJoin.end(), "club"), 1);
  EXPECT_TRUE(manager->SendMessage("club", "joined"));
  EXPECT_EQ(manager->GetMessages("club", 0).size(), 2u);
}

TEST_F(PersistenceTest, LoadedLocalUserIsTheOneChangedListedAndSaved) {
  const Identity stale = testing::PeerIdentity(3);
  // The stored local record has another node's key, a send count of 7 and one blocked ID; the
  // peer's record has only an id and a nick.
  testing::WriteChatFile(dir.path(),
                         fmt::format(R"({{"users":{{"{}":{{"id":"{}","public_key":"{}","nick":"old","messages_sent":7,)"
                                     R"("allow_dms":true,"blocked_ids":["x"]}},"{}":{{"id":"{}","nick":"bob"}}}}}})",
                                     local.id, local.id, Base64Encode(stale.public_key), peer.id, peer.id));
  ASSERT_TRUE(manager->SetDataDir(dir.path()));
  // The loaded record becomes the local user in place of the one the manager was made with.
  User me = manager->GetLocalUser();
  EXPECT_EQ(me.nick, "old");
  EXPECT_EQ(me.messages_sent, 7);
  EXPECT_EQ(me.public_key, local.public_key);  // refreshed
  EXPECT_EQ(me.blocked_ids, std::vector<std::string>{"x"});

  manager->UpdateProfile("new", "", "", "", "");
  manager->BlockUser("y");
  ASSERT_TRUE(manager->SendMessage("general", "counted"));
  // Profile, block and send changes all land on that single record: the table holds one local
  // entry, the count goes 7 + 1 = 8, and the blocked list grows in order.
  const auto users = manager->GetUsers();
  ASSERT_EQ(users.size(), 2u);
  const auto locals = std::count_if(users.begin(), users.end(), [&](const User& u) { return u.id == local.id; });
  EXPECT_EQ(locals, 1);
  me = manager->GetLocalUser();
  EXPECT_EQ(manager->GetUser(local.id), me);
  EXPECT_EQ(me.nick, "new");
  EXPECT_EQ(me.messages_sent, 8);
  EXPECT_EQ(me.blocked_ids, (std::vector<std::string>{"x", "y"}));

  ASSERT_TRUE(manager->Save());
  const ChatData saved = Decode(ReadChatFile());
  // The saved record equals the one in memory, and local_nick follows the new nick.
  EXPECT_EQ(saved.users.at(local.id), me);
  EXPECT_EQ(saved.local_nick, "new");
}

TEST_F(PersistenceTest, UsersTableWithoutTheLocalUserGetsTheFreshOne) {
  testing::WriteChatFile(dir.path(),
                         fmt::format(R"({{"users":{{"{}":{{"id":"{}","nick":"bob"}}}}}})", peer.id, peer.id));
  // Taken before loading, so the local user can be compared afterwards.
  const User fresh = manager->GetLocalUser();
  ASSERT_TRUE(manager->SetDataDir(dir.path()));
  EXPECT_EQ(manager->GetLocalUser(), fresh);
  // The local user plus the peer from the file.
  EXPECT_EQ(manager->GetUsers().size(), 2u);
}

TEST_F(PersistenceTest, UndecodableFileIsKeptAsideAndDefaultsStay) {
  // A valid file made in another directory; it is cut in half below to make the truncated case.
  const std::string valid = [&] {
    vlm::testing::TempDir other;
    auto m = Make();
    EXPECT_TRUE(m->SetDataDir(other.path()));
    EXPECT_TRUE(m->SendMessage("general", "some history"));
    EXPECT_TRUE(m->Save());
    return ReadFile(JoinPath(other.path(), "chat/chat.json")).value();
  }();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"not json", "this is not json"},
      {"empty", ""},
      {"truncated", valid.substr(0, valid.size() / 2)},
      {"rooms of the wrong type", R"({"rooms":5})"},
      {"count as text", R"({"users":{"x":{"messages_sent":"many"}}})"},
      {"bad time", R"({"conversations":{"c":{"created_at":"soon"}}})"},
      {"bad base64", R"({"users":{"x":{"public_key":"!!"}}})"},
  };
  for (const auto& [name, content] : cases) {
    SCOPED_TRACE(name);
    vlm::testing::TempDir data;
    testing::WriteChatFile(data.path(), content);
    auto m = Make();
    // A file that won't decode is not an error for SetDataDir, and the defaults remain: six rooms,
    // only the local user, no history.
    ASSERT_TRUE(m->SetDataDir(data.path()));  // not an error
    EXPECT_EQ(m->ListRooms().size(), 6u);
    EXPECT_EQ(m->GetUsers().size(), 1u);
    EXPECT_TRUE(m->GetMessages("general", 0).empty());

    ASSERT_TRUE(m->Save());
    // The old content is still there under another name.
    DIR* d = opendir(JoinPath(data.path(), "chat").c_str());
    ASSERT_NE(d, nullptr);
    std::vector<std::string> kept;
    while (dirent* e = readdir(d)) {
      const std::string n = e->d_name;
      // Collects files whose names start with chat.json.corrupt-.
      if (n.rfind("chat.json.corrupt-", 0) == 0) kept.push_back(n);
    }
    closedir(d);
    // Exactly one such file exists and it holds the bad content unchanged, while the newly saved
    // chat.json decodes.
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(ReadFile(JoinPath(data.path(), "chat/" + kept[0])).value(), content);
    ChatData saved;
    EXPECT_TRUE(json::Unmarshal(ReadFile(JoinPath(data.path(), "chat/chat.json")).value(), saved));
  }
}

TEST_F(PersistenceTest, NullEntriesAndNullTablesAreSkipped) {
  testing::WriteChatFile(dir.path(), R"({"rooms":{"x":null,"y":{"name":"y","messages":null}},)"
                                     R"("users":{"z":null},"conversations":{"c":null}})");
  // Null entries are skipped: room x, user z and conversation c are absent, while room y, whose
  // messages are null, loads with no messages.
  ASSERT_TRUE(manager->SetDataDir(dir.path()));
  std::vector<std::string> names;
  for (const auto& r : manager->ListRooms()) names.push_back(r.name);
  EXPECT_EQ(std::count(names.begin(), names.end(), "x"), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), "y"), 1);
  EXPECT_EQ(manager->GetUsers().size(), 1u);
  EXPECT_TRUE(manager->GetConversations().empty());
  EXPECT_TRUE(OtherFiles().empty());  // a valid file is not moved
  EXPECT_TRUE(manager->Save());
}

TEST_F(PersistenceTest, DirectoryThatCannotBeCreatedFailsAndSavesFail) {
  AtomicFile blocker;
  // A regular file stands where the data directory should be, so the chat directory beneath it
  // cannot be made.
  ASSERT_TRUE(blocker.Write(dir.File("plain-file"), "x", 0600));
  auto st = manager->SetDataDir(dir.File("plain-file"));
  EXPECT_FALSE(st);
  // Unlike having no data directory at all, a failed SetDataDir leaves Save failing.
  EXPECT_FALSE(manager->Save());
  // The built-in rooms are left as they were.
  EXPECT_EQ(manager->ListRooms().size(), 6u);
}

TEST_F(PersistenceTest, BackgroundSavesBringEveryChangeToDisk) {
  std::unique_ptr<ChatManager> m;
  WorkerPool pool(2);  // destroyed first: its queued saves still see the manager
  // Saves from this manager go to the pool instead of running inline.
  m = Make(pool);
  ASSERT_TRUE(m->SetDataDir(dir.path()));
  // Each send and each receipt changes state that the saved file must end up holding.
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(m->SendMessage("general", std::to_string(i)));
    ASSERT_TRUE(m->ReceiveMessage(SignedMessage(peer, "", std::to_string(i), clock.Now(), local.id)));
  }
  m->SetDMDraft(peer.id, "last change");
  // Waits for every queued save, so the file read next is current.
  pool.Drain();
  const ChatData saved = Decode(ReadChatFile());
  EXPECT_EQ(saved.rooms.at("general").messages, m->GetMessages("general", 0));
  const auto& conversation = saved.conversations.at(GetConversationID(local.id, peer.id));
  EXPECT_EQ(conversation.messages.size(), 50u);
  // Nothing read the DMs, so all 50 are unread.
  EXPECT_EQ(conversation.unread, 50);
  EXPECT_EQ(conversation.draft, "last change");
  // Operations that start no save reach disk with the next one.
  m->BlockUser("quiet");
  // Until an explicit Save, the file still shows an empty block list.
  EXPECT_EQ(Decode(ReadChatFile()).users.at(local.id).blocked_ids.size(), 0u);
  ASSERT_TRUE(m->Save());
  EXPECT_EQ(Decode(ReadChatFile()).users.at(local.id).blocked_ids, std::vector<std::string>{"quiet"});
}

}  // namespace
}  // namespace vlm::chat
