/*
 * Tests ChatManager rooms, messages and users through ManagerFixture, which supplies `manager`,
 * the `local` identity and a `clock` the tests move by hand. Since gtest builds a new fixture
 * object for each TEST_F, every case starts from the default rooms and the lone local user.
 * Messages from the peer are built and signed with SignedMessage and fed in through
 * ReceiveMessage. Results are read back through GetMessages, ListRooms and the user getters, so
 * each assertion checks stored state and not just return values.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "chat/chat_fixture.h"
#include "chat/chat_manager.h"

namespace vlm::chat {
namespace {

using testing::Identity;
using testing::SignedMessage;

// Only the accessors and `peer` are defined here; `manager`, `local` and `clock` come from
// ManagerFixture.
class RoomsTest : public ::testing::Test, protected testing::ManagerFixture {
 protected:
  ChatManager& chat() { return *manager; }
  // Limit 0 returns the whole history, oldest first, as the limit table in the history test shows.
  std::vector<std::string> Contents(const std::string& room) {
    std::vector<std::string> out;
    for (const auto& m : chat().GetMessages(room, 0)) out.push_back(m.content);
    return out;
  }
  // Scans ListRooms and returns a copy of the room, or nullopt, so tests can assert that a room is
  // absent.
  std::optional<Room> Listed(const std::string& name) {
    for (auto& room : chat().ListRooms()) {
      if (room.name == name) return room;
    }
    return std::nullopt;
  }
  // A second identity, PeerIdentity(2), is made only where a foreign sender ID is needed.
  const Identity peer = testing::PeerIdentity(1);
};

// Rooms are compared index by index, so ListRooms must return them in this alphabetical order.
TEST_F(RoomsTest, StartsWithSixDefaultRoomsAndOnlyTheLocalUser) {
  const std::vector<std::string> names = {"general", "help", "market", "privacy", "random", "tech"};
  const auto rooms = chat().ListRooms();
  ASSERT_EQ(rooms.size(), names.size());
  for (size_t i = 0; i < rooms.size(); ++i) {
    EXPECT_EQ(rooms[i].name, names[i]);
    EXPECT_EQ(rooms[i].creator_id, local.id);
    EXPECT_EQ(rooms[i].members, std::vector<std::string>{local.id});
    EXPECT_EQ(rooms[i].moderators, std::vector<std::string>{local.id});
    EXPECT_FALSE(rooms[i].is_private);
  }
  EXPECT_EQ(Listed("general")->description, "General discussion - welcome to Velmoran!");
  EXPECT_EQ(Listed("privacy")->description, "Privacy and security discussion");

  const auto users = chat().GetUsers();
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(users[0].id, local.id);
  EXPECT_EQ(users[0].nick, "alice");
  EXPECT_EQ(users[0].status, "online");
  EXPECT_TRUE(users[0].allow_dms);
  // This only holds because the local user's join time comes from the fixture clock and the clock
  // has not moved yet.
  EXPECT_EQ(users[0].joined_at, clock.Now());
}

// Content is capped at 8000 bytes: 8001 'x' come back as 8000.
TEST_F(RoomsTest, SendBuildsSignedMessageAndCutsContent) {
  const std::string long8001(8001, 'x');
  auto msg = chat().SendMessage("general", long8001);
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->content, std::string(8000, 'x'));
  EXPECT_EQ(msg->id.size(), 32u);
  EXPECT_EQ(msg->type, MsgTypeText);
  EXPECT_EQ(msg->sender_id, local.id);
  EXPECT_EQ(msg->nick, "alice");
  EXPECT_EQ(msg->timestamp, clock.Now());
  EXPECT_TRUE(VerifyMessage(*msg));
  // The stored copy equals the returned message field for field.
  EXPECT_EQ(chat().GetMessages("general", 0), std::vector<Message>{*msg});

  // A multi-byte character cut in half still signs and verifies.
  const std::string accents = std::string(7999, 'a') + "\xc3\xa9";
  // 7999 'a' plus a two-byte character make 8001 bytes. The cut is by bytes, so one byte of that
  // character is dropped and the size is exactly 8000, yet the signature still verifies.
  auto cut = chat().SendMessage("general", accents);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->content.size(), 8000u);
  EXPECT_TRUE(VerifyMessage(*cut));

  const User me = chat().GetLocalUser();
  // Both sends count, including the truncated one.
  EXPECT_EQ(me.messages_sent, 2);
  EXPECT_EQ(me.last_seen, clock.Now());
}

// No media gives text and image/png gives image; any other MIME type, including an empty one,
// gives file.
TEST_F(RoomsTest, AttachmentDecidesMessageType) {
  const struct {
    std::optional<MediaAttachment> media;
    MessageType want;
  } cases[] = {
      {std::nullopt, MsgTypeText},
      {MediaAttachment{"image/png", "a.png", 0, "AAAA", "", ""}, MsgTypeImage},
      {MediaAttachment{"application/pdf", "a.pdf", 0, "AAAA", "", ""}, MsgTypeFile},
      {MediaAttachment{"", "blob", 0, "AAAA", "", ""}, MsgTypeFile},
  };
  for (const auto& c : cases) {
    // Empty content is accepted, even when there is no media.
    auto msg = chat().SendMessageWithMedia("general", "", c.media);
    ASSERT_TRUE(msg);
    EXPECT_EQ(msg->type, c.want);
    EXPECT_EQ(msg->media, c.media);
    EXPECT_TRUE(VerifyMessage(*msg));
  }
}

// The 501st send pushes out "0", so history runs from "1" to "500"; one received message then
// pushes out "1".
TEST_F(RoomsTest, HistoryKeepsTheNewest500OnSendAndReceive) {
  for (int i = 0; i < 500; ++i) ASSERT_TRUE(chat().SendMessage("general", std::to_string(i)));
  ASSERT_TRUE(chat().SendMessage("general", "500"));
  auto contents = Contents("general");
  ASSERT_EQ(contents.size(), 500u);
  EXPECT_EQ(contents.front(), "1");
  EXPECT_EQ(contents.back(), "500");

  ASSERT_TRUE(chat().ReceiveMessage(SignedMessage(peer, "general", "from peer", clock.Now())));
  contents = Contents("general");
  ASSERT_EQ(contents.size(), 500u);
  EXPECT_EQ(contents.front(), "2");
  EXPECT_EQ(contents.back(), "from peer");

  const struct {
    int limit;
    size_t want;
    std::string first;
  } limits[] = {{0, 500, "2"}, {-3, 500, "2"}, {501, 500, "2"}, {500, 500, "2"}, {1, 1, "from peer"}, {3, 3, "499"}};
  for (const auto& c : limits) {
    auto got = chat().GetMessages("general", c.limit);
    ASSERT_EQ(got.size(), c.want) << c.limit;
    EXPECT_EQ(got.front().content, c.first) << c.limit;
  }
  // An unknown room gives an empty list, not an error.
  EXPECT_TRUE(chat().GetMessages("nowhere", 10).empty());
}

// Sending to an unknown room creates it with the local user as creator and only member.
TEST_F(RoomsTest, SendingAndReceivingCreateMissingRooms) {
  ASSERT_TRUE(chat().SendMessage("brand-new", "hi"));
  auto created = Listed("brand-new");
  ASSERT_TRUE(created);
  EXPECT_EQ(created->creator_id, local.id);
  EXPECT_EQ(created->members, std::vector<std::string>{local.id});
  EXPECT_EQ(Contents("brand-new"), std::vector<std::string>{"hi"});

  chat().CreateRoom("secret", "s", true);
  EXPECT_TRUE(Listed("secret"));  // the creator is a member
  // A received message for an unknown room creates a bare room: no creator, no members, no
  // description.
  ASSERT_TRUE(chat().ReceiveMessage(SignedMessage(peer, "hidden", "x", clock.Now())));
  auto bare = Listed("hidden");
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->members.empty());
  EXPECT_TRUE(bare->creator_id.empty());
  EXPECT_EQ(bare->description, "");

  // CreateRoom on an existing name changes nothing.
  Room again = chat().CreateRoom("general", "other", true);
  EXPECT_EQ(again.description, "General discussion - welcome to Velmoran!");
  EXPECT_FALSE(again.is_private);
}

// Four different faults all map to ErrInvalidSignature with the same text.
TEST_F(RoomsTest, ReceiveRefusesUnverifiedMessagesAndStoresNothing) {
  const Identity other = testing::PeerIdentity(2);
  std::vector<std::pair<std::string, Message>> cases;
  Message shortKey = SignedMessage(peer, "general", "a", clock.Now());
  // Drops one byte of the key, leaving 31 bytes.
  shortKey.sender_key.pop_back();
  cases.emplace_back("31-byte key", shortKey);
  Message foreign = SignedMessage(peer, "general", "a", clock.Now());
  // Key and signature stay the peer's, but the ID is swapped for another identity's.
  foreign.sender_id = other.id;
  cases.emplace_back("foreign sender id", foreign);
  Message tampered = SignedMessage(peer, "general", "a", clock.Now());
  tampered.content = "b";
  cases.emplace_back("tampered content", tampered);
  Message unsigned_ = SignedMessage(peer, "general", "a", clock.Now());
  // An empty signature is refused just like a wrong one.
  unsigned_.signature.clear();
  cases.emplace_back("legacy payload without signature", unsigned_);

  for (const auto& [name, msg] : cases) {
    SCOPED_TRACE(name);
    auto r = chat().ReceiveMessage(msg);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrInvalidSignature));
    EXPECT_EQ(r.error().text(), "invalid message signature");
  }
  // Refused messages leave no history and create no user record.
  EXPECT_TRUE(chat().GetMessages("general", 0).empty());
  EXPECT_EQ(chat().GetUsers().size(), 1u);
}

TEST_F(RoomsTest, DuplicateReceiveStoresOnceButUpdatesSender) {
  int calls = 0;
  chat().OnMessage([&](const Message&) { ++calls; });
  Message msg = SignedMessage(peer, "general", "hello", clock.Now());
  ASSERT_TRUE(chat().ReceiveMessage(msg));
  auto user = chat().GetUser(peer.id);
  ASSERT_TRUE(user);
  EXPECT_EQ(user->nick, msg.nick);
  EXPECT_EQ(user->public_key, peer.public_key);
  EXPECT_EQ(user->status, "online");
  // Users learned from received messages get a zero join time, status "online" and allow_dms set.
  EXPECT_TRUE(user->joined_at.IsZero());
  EXPECT_TRUE(user->allow_dms);

  // The same ID again, re-signed with a new nick and later time.
  Message again = msg;
  again.nick = "renamed";
  again.timestamp = msg.timestamp.Add(std::chrono::seconds(9));
  // The message is re-signed over SigningRecord of the changed message so that it still verifies.
  again.signature = crypto::Ed25519Sign(peer.private_key, AsBytes(SigningRecord(again)));
  ASSERT_TRUE(chat().ReceiveMessage(again));
  // The repeated ID stores nothing and does not fire the callback, but the sender record still
  // takes the new nick and the later timestamp as last_seen.
  EXPECT_EQ(calls, 1);
  ASSERT_EQ(chat().GetMessages("general", 0).size(), 1u);
  EXPECT_EQ(chat().GetMessages("general", 0)[0].nick, msg.nick);
  EXPECT_EQ(chat().GetUser(peer.id)->nick, "renamed");
  EXPECT_EQ(chat().GetUser(peer.id)->last_seen, again.timestamp);
}

TEST_F(RoomsTest, ImportSortsTrimsAndRefusesDuplicates) {
  // 600 messages newest first into a room that does not exist yet. The last
  // 100 are older than everything kept: they are cut at once, so not added.
  for (int i = 599; i >= 0; --i) {
    const Time at = clock.Now().Add(std::chrono::seconds(i));
    // At i = 99 the room already holds 500 messages (100 to 599), all newer, so the new one is
    // trimmed at once and the call returns false.
    EXPECT_EQ(chat().ImportMessage("id" + std::to_string(i), "synced", "u", "nick", std::to_string(i), at), i >= 100)
        << i;
  }
  const auto msgs = chat().GetMessages("synced", 0);
  ASSERT_EQ(msgs.size(), 500u);
  EXPECT_EQ(msgs.front().content, "100");
  EXPECT_EQ(msgs.back().content, "599");
  // Messages arrive newest first but are stored in ascending timestamp order.
  EXPECT_TRUE(std::is_sorted(msgs.begin(), msgs.end(),
                             [](const Message& a, const Message& b) { return a.timestamp.Before(b.timestamp); }));
  EXPECT_EQ(msgs.front().type, MsgTypeText);
  // Imported messages are unsigned and typed as text.
  EXPECT_TRUE(msgs.front().signature.empty());
  // A room created by import gets the description "Synced room" and no members.
  EXPECT_EQ(Listed("synced")->description, "Synced room");
  EXPECT_TRUE(Listed("synced")->members.empty());
  EXPECT_FALSE(chat().GetUser("u"));  // imports make no user records

  // The ID is refused as a duplicate even though the content differs.
  EXPECT_FALSE(chat().ImportMessage("id599", "synced", "u", "nick", "again", clock.Now()));
  // Into an existing room the description stays.
  EXPECT_TRUE(chat().ImportMessage("x", "general", "u", "n", "c", clock.Now()));
  EXPECT_EQ(Listed("general")->description, "General discussion - welcome to Velmoran!");
}

TEST_F(RoomsTest, OnlyTheAuthorEditsOrDeletes) {
  auto mine = chat().SendMessage("general", "mine");
  ASSERT_TRUE(mine);
  Message theirs = SignedMessage(peer, "random", "theirs", clock.Now());
  ASSERT_TRUE(chat().ReceiveMessage(theirs));
  // Moving the clock on makes edited_at differ from the send time.
  clock.Advance(std::chrono::seconds(30));

  const struct {
    std::string name;
    std::function<Status()> op;
    std::optional<Error> want;
  } cases[] = {
      {"edit other", [&] { return chat().EditMessage(theirs.id, "x", local.id); }, ErrNotMessageOwner},
      {"delete other", [&] { return chat().DeleteMessage(theirs.id, local.id); }, ErrNotMessageOwner},
      {"edit unknown", [&] { return chat().EditMessage("nope", "x", local.id); }, ErrMessageNotFound},
      {"delete unknown", [&] { return chat().DeleteMessage("nope", local.id); }, ErrMessageNotFound},
      {"edit own", [&] { return chat().EditMessage(mine->id, "", local.id); }, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Status st = c.op();
    if (c.want) {
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().Is(*c.want));
    } else {
      EXPECT_TRUE(st);
    }
  }
  // The failed edit and delete left the peer's message untouched.
  EXPECT_EQ(chat().GetMessages("random", 0)[0], theirs);
  EXPECT_EQ(ErrNotMessageOwner.text(), "not message owner");

  Message edited = chat().GetMessages("general", 0)[0];
  EXPECT_EQ(edited.content, "");
  EXPECT_TRUE(edited.edited);
  // edited_at holds Unix seconds, not a Time value.
  EXPECT_EQ(edited.edited_at, clock.Now().Unix());
  EXPECT_FALSE(VerifyMessage(edited));  // changes stay local

  // Deletion keeps the entry but replaces its content with "[deleted]" and its type with system.
  // The original signature stays on it.
  ASSERT_TRUE(chat().DeleteMessage(mine->id, local.id));
  Message deleted = chat().GetMessages("general", 0)[0];
  EXPECT_EQ(deleted.content, "[deleted]");
  EXPECT_EQ(deleted.type, MsgTypeSystem);
  EXPECT_EQ(deleted.signature, mine->signature);
}

TEST_F(RoomsTest, PinsAreListedOnceAndOnlyWhileInHistory) {
  auto a = chat().SendMessage("general", "a");
  auto b = chat().SendMessage("general", "b");
  // PinMessage adds IDs without checking the history and skips IDs already pinned. It does nothing
  // for an unknown room.
  chat().PinMessage("general", b->id);
  chat().PinMessage("general", "not-there");
  chat().PinMessage("general", a->id);
  chat().PinMessage("general", b->id);
  chat().PinMessage("nowhere", a->id);  // ignored
  EXPECT_EQ(Listed("general")->pinned, (std::vector<std::string>{b->id, "not-there", a->id}));
  // Only pins found in the history come back, in pin order (b, then a); "not-there" is skipped.
  auto pinned = chat().GetPinnedMessages("general");
  ASSERT_EQ(pinned.size(), 2u);
  EXPECT_EQ(pinned[0].content, "b");
  EXPECT_EQ(pinned[1].content, "a");
  EXPECT_TRUE(chat().GetPinnedMessages("nowhere").empty());
}

TEST_F(RoomsTest, ReactionsAddTheLocalNodeOnce) {
  auto msg = chat().SendMessage("general", "react to me");
  // Lookup is per room: a message that exists in general is not found through random.
  EXPECT_TRUE(chat().AddReaction("nowhere", msg->id, "+1").error().Is(ErrRoomNotFound));
  EXPECT_TRUE(chat().AddReaction("random", msg->id, "+1").error().Is(ErrMessageNotFound));
  ASSERT_TRUE(chat().AddReaction("general", msg->id, "+1"));
  // A second "+1" from the local node adds no second entry.
  ASSERT_TRUE(chat().AddReaction("general", msg->id, "+1"));
  ASSERT_TRUE(chat().AddReaction("general", msg->id, "heart"));
  const Reactions want = {{"+1", {local.id}}, {"heart", {local.id}}};
  EXPECT_EQ(chat().GetMessages("general", 0)[0].reactions, want);
}

// Received reaction tables are kept whole: 1000 "r" keys plus "+1" give 1001 keys. The local "+1"
// is appended after the 3000 received IDs, making 3001.
TEST_F(RoomsTest, ReceivedReactionTablesAreKeptWhole) {
  Message msg = SignedMessage(peer, "general", "popular", clock.Now());
  for (int i = 0; i < 3000; ++i) msg.reactions["+1"].push_back("id" + std::to_string(i));
  for (int i = 0; i < 1000; ++i) msg.reactions["r" + std::to_string(i)] = {"x"};
  ASSERT_TRUE(chat().ReceiveMessage(msg));  // reactions are not signed
  ASSERT_TRUE(chat().AddReaction("general", msg.id, "+1"));
  const auto stored = chat().GetMessages("general", 0)[0];
  EXPECT_EQ(stored.reactions.size(), 1001u);
  ASSERT_EQ(stored.reactions.at("+1").size(), 3001u);
  EXPECT_EQ(stored.reactions.at("+1").back(), local.id);
}

TEST_F(RoomsTest, TypingCountsForFiveSecondsAndLeavesOutTheLocalNode) {
  ASSERT_TRUE(chat().ReceiveMessage(SignedMessage(peer, "general", "hi", clock.Now())));
  chat().SetTyping("general", peer.id);
  chat().SetTyping("general", local.id);
  // Unknown IDs are shown as given when short ("abc") and cut to their first 8 characters when
  // long ("01234567"). Known users are shown by nick, and the local node is left out.
  chat().SetTyping("general", "abc");                       // short, unknown
  chat().SetTyping("general", "0123456789abcdef-unknown");  // long, unknown
  chat().SetTyping("nowhere", peer.id);                     // ignored

  auto typing = chat().GetTyping("general");
  // Both lists are sorted because GetTyping's order is not asserted.
  std::sort(typing.begin(), typing.end());
  const std::string peerNick = chat().GetUser(peer.id)->nick;
  std::vector<std::string> want = {"01234567", "abc", peerNick};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(typing, want);

  // At 4999 ms all three still count; at 5000 ms every entry has expired.
  clock.Advance(std::chrono::milliseconds(4999));
  EXPECT_EQ(chat().GetTyping("general").size(), 3u);
  clock.Advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(chat().GetTyping("general").empty());
  EXPECT_TRUE(chat().GetTyping("nowhere").empty());
}

// The peer becomes active in general by sending at time 0, and the local user by joining at 2
// minutes. At 5 minutes the peer's entry is exactly 5 minutes old and is dropped, while the local
// one, 3 minutes old, stays.
TEST_F(RoomsTest, OnlineUsersAreThoseActiveInTheLastFiveMinutes) {
  ASSERT_TRUE(chat().ReceiveMessage(SignedMessage(peer, "general", "hi", clock.Now())));
  clock.Advance(std::chrono::minutes(2));
  chat().JoinRoom("general");
  auto ids = [&] {
    std::vector<std::string> out;
    for (const auto& u : chat().GetOnlineUsers("general")) out.push_back(u.id);
    std::sort(out.begin(), out.end());
    return out;
  };
  std::vector<std::string> both = {local.id, peer.id};
  std::sort(both.begin(), both.end());
  EXPECT_EQ(ids(), both);
  clock.Advance(std::chrono::minutes(3));  // the peer's entry is exactly 5 minutes old
  EXPECT_EQ(ids(), std::vector<std::string>{local.id});
  // random is empty even though the local user is a default member of it.
  EXPECT_TRUE(chat().GetOnlineUsers("random").empty());
  EXPECT_TRUE(chat().GetOnlineUsers("nowhere").empty());
}

// Joining twice records membership once, and joining an unknown room does not create it.
TEST_F(RoomsTest, JoinAddsMembershipOnceAndIgnoresMissingRooms) {
  ASSERT_TRUE(chat().ReceiveMessage(SignedMessage(peer, "lobby", "hi", clock.Now())));
  chat().JoinRoom("lobby");
  chat().JoinRoom("lobby");
  chat().JoinRoom("nowhere");
  EXPECT_EQ(Listed("lobby")->members, std::vector<std::string>{local.id});
  EXPECT_FALSE(Listed("nowhere"));
}

TEST_F(RoomsTest, SearchUsersMatchesNickOrIDInLowerCase) {
  ASSERT_TRUE(chat().ReceiveMessage(SignedMessage(peer, "general", "hi", clock.Now())));
  chat().UpdateProfile("Ärger Alice", "", "", "", "");
  auto ids = [&](const std::string& q) {
    std::vector<std::string> out;
    for (const auto& u : chat().SearchUsers(q)) out.push_back(u.id);
    std::sort(out.begin(), out.end());
    return out;
  };
  // Matching ignores ASCII case: "ÄRGER" finds "Ärger Alice".
  EXPECT_EQ(ids("ÄRGER"), std::vector<std::string>{local.id});
  EXPECT_EQ(ids("PEER-"), std::vector<std::string>{peer.id});
  // An upper-cased slice from the middle of the peer's ID also matches, so search covers IDs as
  // well as nicks.
  std::string idPart = peer.id.substr(10, 6);
  for (auto& ch : idPart) ch = static_cast<char>(std::toupper(ch));
  EXPECT_EQ(ids(idPart), std::vector<std::string>{peer.id});
  // An empty query matches every user.
  EXPECT_EQ(ids("").size(), 2u);
  EXPECT_TRUE(ids("nobody").empty());
}

TEST_F(RoomsTest, ProfileAndBlocksChangeTheOneLocalUser) {
  chat().UpdateProfile("bob", "away", "lunch", "about me", "cat.png");
  clock.Advance(std::chrono::minutes(1));
  // Empty nick, status and avatar leave those fields as they were. status_msg and bio are
  // overwritten, even with empty text, and every call refreshes last_seen.
  chat().UpdateProfile("", "", "", "", "");
  User me = chat().GetLocalUser();
  EXPECT_EQ(me.nick, "bob");
  EXPECT_EQ(me.status, "away");
  EXPECT_EQ(me.status_msg, "");
  EXPECT_EQ(me.bio, "");
  EXPECT_EQ(me.avatar, "cat.png");
  EXPECT_EQ(me.last_seen, clock.Now());
  // New messages take the updated nick.
  EXPECT_EQ(chat().SendMessage("general", "x")->nick, "bob");

  chat().BlockUser(peer.id);
  // Blocking the same ID twice stores it once.
  chat().BlockUser(peer.id);
  EXPECT_EQ(chat().GetLocalUser().blocked_ids, std::vector<std::string>{peer.id});
  // GetUser on the local ID returns the same record as GetLocalUser.
  EXPECT_EQ(chat().GetUser(local.id), chat().GetLocalUser());
  // Blocking affects direct messages only.
  EXPECT_TRUE(chat().ReceiveMessage(SignedMessage(peer, "general", "still here", clock.Now())));
}

}  // namespace
}  // namespace vlm::chat
