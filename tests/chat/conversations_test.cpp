/*
 * Exercises ChatManager's direct-message conversations through its public calls, using one manager
 * for the local identity on a manual clock and two peers with fixed keys. Peer DMs are built
 * signed with the peer's key, with an empty room and the local ID as receiver. The tests cover the
 * shared conversation ID, user records made on first contact, duplicate and foreign messages,
 * history trimming, deletion, drafts, nicknames, muting, archiving, pin ordering, search, typing
 * expiry and refusals. Two of the tests load a written chat file through SetDataDir to set other
 * users' state.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>

#include "chat/chat_fixture.h"
#include "chat/chat_manager.h"
#include "testing/temp_dir.h"

namespace vlm::chat {
namespace {

using testing::Identity;
using testing::SignedMessage;

// Inheriting ManagerFixture makes clock, local and manager plain members of each test.
class ConversationsTest : public ::testing::Test, protected testing::ManagerFixture {
 protected:
  ChatManager& chat() { return *manager; }
  // An empty room with the local ID as receiver makes this a DM. It is stamped with the manual
  // clock's current time.
  Message FromPeer(const std::string& content, std::string id = "") {
    return SignedMessage(peer, "", content, clock.Now(), local.id, std::move(id));
  }
  std::vector<std::string> ListedIDs(const std::vector<DirectConversation>& list) {
    std::vector<std::string> out;
    for (const auto& c : list) out.push_back(c.id);
    return out;
  }
  // The ID comes out the same whichever node ID is passed first, so it matches the key under which
  // the manager files the DM.
  std::string ConversationWith(const Identity& other) { return GetConversationID(local.id, other.id); }

  const Identity peer = testing::PeerIdentity(1);
  const Identity third = testing::PeerIdentity(2);
};

TEST_F(ConversationsTest, BothSidesDeriveTheSameConversation) {
  // A second manager for the peer shares the same manual clock and saves inline.
  ChatManager other(peer.id, peer.public_key, "bob", peer.Signer(), InlineExecutor::Instance(), clock);
  auto sent = chat().SendDM(peer.id, "hello bob", std::nullopt);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->type, MsgTypeDM);
  EXPECT_EQ(sent->room, "");
  EXPECT_EQ(sent->receiver_id, peer.id);
  ASSERT_TRUE(other.ReceiveMessage(*sent));

  const auto mine = chat().GetConversations();
  const auto theirs = other.GetConversations();
  ASSERT_EQ(mine.size(), 1u);
  ASSERT_EQ(theirs.size(), 1u);
  EXPECT_EQ(mine[0].id, theirs[0].id);
  const std::string& first = std::min(local.id, peer.id);
  // The ID begins with the byte-wise smaller node ID, followed by a colon.
  EXPECT_EQ(mine[0].id.substr(0, first.size() + 1), first + ":");
  // Each side lists its own ID first in participants.
  EXPECT_EQ(mine[0].participants, (std::vector<std::string>{local.id, peer.id}));
  EXPECT_EQ(theirs[0].participants, (std::vector<std::string>{peer.id, local.id}));
  EXPECT_EQ(mine[0].unread, 0);
  // Only the receiving side counts the message as unread.
  EXPECT_EQ(theirs[0].unread, 1);
  EXPECT_TRUE(mine[0].messages.empty());  // listings carry no history
  EXPECT_EQ(other.GetDMMessages(local.id, 0), std::vector<Message>{*sent});
  // The receiver takes the sender's nick from the incoming message.
  EXPECT_EQ(other.GetUser(local.id)->nick, "alice");
}

TEST_F(ConversationsTest, FirstSendToAnUnknownNodeMakesAUserRecord) {
  const std::string content(10000, 'd');  // direct messages are never cut
  auto sent = chat().SendDM(third.id, content, std::nullopt);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->content, content);
  EXPECT_TRUE(VerifyMessage(*sent));
  auto user = chat().GetUser(third.id);
  ASSERT_TRUE(user);
  // An unknown node gets a nick made of the first 8 characters of its ID and three dots.
  EXPECT_EQ(user->nick, third.id.substr(0, 8) + "...");
  EXPECT_EQ(user->status, "online");
  EXPECT_TRUE(user->allow_dms);
  EXPECT_EQ(user->joined_at, clock.Now());
  EXPECT_EQ(chat().GetLocalUser().messages_sent, 0);  // only room messages count

  // With a 3-character ID, substr takes the whole ID, which gives abc... as the nick.
  ASSERT_TRUE(chat().SendDM("abc", "short id", std::nullopt));
  EXPECT_EQ(chat().GetUser("abc")->nick, "abc...");

  auto image = chat().SendDM(third.id, "", MediaAttachment{"image/jpeg", "p.jpg", 0, "AA==", "", ""});
  // Even with empty content, the type follows the attachment: image/jpeg gives MsgTypeImage and
  // text/plain gives MsgTypeFile.
  EXPECT_EQ(image->type, MsgTypeImage);
  auto file = chat().SendDM(third.id, "", MediaAttachment{"text/plain", "p.txt", 0, "AA==", "", ""});
  EXPECT_EQ(file->type, MsgTypeFile);
}

TEST_F(ConversationsTest, ReceivedTwiceIsStoredOnceAndCountedOnce) {
  int calls = 0;
  chat().OnDM([&](const Message&) { ++calls; });
  const Message msg = FromPeer("hi");
  ASSERT_TRUE(chat().ReceiveMessage(msg));
  // The second receipt of the same message is accepted but ignored, so there is no second callback
  // and no second unread.
  ASSERT_TRUE(chat().ReceiveMessage(msg));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(chat().GetTotalUnreadDMs(), 1);
  const auto user = chat().GetUser(peer.id);
  ASSERT_TRUE(user);
  // The first receipt creates the sender's user record from the message's key and timestamp.
  EXPECT_EQ(user->public_key, peer.public_key);
  EXPECT_EQ(user->last_seen, msg.timestamp);
  EXPECT_EQ(chat().GetDMMessages(peer.id, 0).size(), 1u);
  EXPECT_EQ(chat().GetTotalUnreadDMs(), 0);  // reading zeroes the count
}

TEST_F(ConversationsTest, MessagesForOtherNodesChangeNothing) {
  // Addressed to a third node, or a DM type without a receiver.
  Message elsewhere = SignedMessage(peer, "", "not for us", clock.Now(), third.id);
  Message noReceiver = SignedMessage(peer, "", "", clock.Now());
  noReceiver.type = MsgTypeDM;
  // Re-signing after the type change keeps the signature matching the message as it now stands.
  noReceiver.signature = crypto::Ed25519Sign(peer.private_key, AsBytes(SigningRecord(noReceiver)));
  for (const auto& msg : {elsewhere, noReceiver}) {
    // Foreign messages are not errors: the call succeeds and stores nothing.
    EXPECT_TRUE(chat().ReceiveMessage(msg));
  }
  EXPECT_TRUE(chat().GetConversations().empty());
  EXPECT_FALSE(chat().GetUser(peer.id));
  EXPECT_TRUE(chat().GetMessages("", 0).empty());  // not taken as a room message either
}

TEST_F(ConversationsTest, ReceivedHistoryIsNotTrimmedButASendDropsOne) {
  // Received DMs are stored without a cap, so all 600 stay.
  for (int i = 0; i < 600; ++i) ASSERT_TRUE(chat().ReceiveMessage(FromPeer(std::to_string(i))));
  EXPECT_EQ(chat().GetDMMessages(peer.id, 0).size(), 600u);
  ASSERT_TRUE(chat().SendDM(peer.id, "mine", std::nullopt));
  auto history = chat().GetDMMessages(peer.id, 0);
  // The send brings the history back to 600 entries by dropping the oldest one, message "0".
  ASSERT_EQ(history.size(), 600u);
  EXPECT_EQ(history.front().content, "1");
  EXPECT_EQ(history.back().content, "mine");
  // A limit of 2 returns the newest two, oldest first, so "599" comes before "mine".
  EXPECT_EQ(chat().GetDMMessages(peer.id, 2).front().content, "599");
  // Duplicates are still found in a long history.
  ASSERT_TRUE(chat().ReceiveMessage(history[300]));
  EXPECT_EQ(chat().GetDMMessages(peer.id, 0).size(), 600u);
  EXPECT_TRUE(chat().GetDMMessages(third.id, 0).empty());
}

TEST_F(ConversationsTest, OnlyOwnMessagesCanBeDeleted) {
  const Message theirs = FromPeer("theirs");
  ASSERT_TRUE(chat().ReceiveMessage(theirs));
  auto mine = chat().SendDM(peer.id, "mine", std::nullopt);

  // A peer with no conversation reports ErrConversationNotFound before any message is looked up.
  EXPECT_TRUE(chat().DeleteDMMessage(third.id, mine->id).error().Is(ErrConversationNotFound));
  auto other = chat().DeleteDMMessage(peer.id, theirs.id);
  // A message the peer sent is reported as not found rather than as forbidden.
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().Is(ErrMessageNotFound));
  EXPECT_TRUE(chat().DeleteDMMessage(peer.id, "nope").error().Is(ErrMessageNotFound));
  ASSERT_TRUE(chat().DeleteDMMessage(peer.id, mine->id));

  auto history = chat().GetDMMessages(peer.id, 0);
  EXPECT_EQ(history[0], theirs);
  // Deleting leaves the entry in place with placeholder content and the edited flag set, and keeps
  // its type and signature.
  EXPECT_EQ(history[1].content, "[Message deleted]");
  EXPECT_TRUE(history[1].edited);
  EXPECT_EQ(history[1].type, MsgTypeDM);
  EXPECT_EQ(history[1].signature, mine->signature);
}

TEST_F(ConversationsTest, DraftsCreateConversationsOnlyWhenNotEmpty) {
  // An empty draft for a peer without a conversation creates nothing.
  chat().SetDMDraft(peer.id, "");
  EXPECT_TRUE(chat().GetConversations().empty());
  chat().SetDMDraft(peer.id, "half a thought");
  const auto list = chat().GetConversations();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].unread, 0);
  EXPECT_TRUE(chat().GetDMMessages(peer.id, 0).empty());
  EXPECT_EQ(chat().GetDMDraft(peer.id), "half a thought");
  chat().SetDMDraft(peer.id, "");
  EXPECT_EQ(chat().GetDMDraft(peer.id), "");
  // Clearing the draft does not remove the conversation the draft created.
  EXPECT_EQ(chat().GetConversations().size(), 1u);
  EXPECT_EQ(chat().GetDMDraft(third.id), "");
}

TEST_F(ConversationsTest, NicknamesAreSetClearedAndNeedAConversation) {
  chat().SetDMNickname(peer.id, "Bobby");
  // Without a conversation the nickname is dropped, not kept for later.
  EXPECT_EQ(chat().GetDMNickname(peer.id), "");  // no conversation yet
  ASSERT_TRUE(chat().SendDM(peer.id, "hi", std::nullopt));
  chat().SetDMNickname(peer.id, "Bobby");
  EXPECT_EQ(chat().GetDMNickname(peer.id), "Bobby");
  // An empty nickname clears the stored one.
  chat().SetDMNickname(peer.id, "");
  EXPECT_EQ(chat().GetDMNickname(peer.id), "");
}

TEST_F(ConversationsTest, MutedAndArchivedConversationsLeaveTheUnreadTotal) {
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(chat().ReceiveMessage(FromPeer("p" + std::to_string(i))));
  ASSERT_TRUE(chat().ReceiveMessage(SignedMessage(third, "", "t", clock.Now(), local.id)));
  // 3 from the peer plus 1 from the third node.
  EXPECT_EQ(chat().GetTotalUnreadDMs(), 4);
  chat().MuteConversation(peer.id, true);
  // Muting leaves out the peer's 3, which leaves the third node's 1.
  EXPECT_EQ(chat().GetTotalUnreadDMs(), 1);
  chat().MuteConversation(peer.id, false);
  EXPECT_EQ(chat().GetTotalUnreadDMs(), 4);
  chat().ArchiveConversation(third.id, true);
  // Archiving leaves out the third node's 1 and moves that conversation from the main list to the
  // archived list.
  EXPECT_EQ(chat().GetTotalUnreadDMs(), 3);
  EXPECT_EQ(ListedIDs(chat().GetConversations()), std::vector<std::string>{ConversationWith(peer)});
  EXPECT_EQ(ListedIDs(chat().GetArchivedConversations()), std::vector<std::string>{ConversationWith(third)});

  chat().MarkDMAsRead(peer.id);
  EXPECT_EQ(chat().GetTotalUnreadDMs(), 0);
  const auto listed = chat().GetConversations();
  // last_read for the local ID holds the ID of the newest message.
  EXPECT_EQ(listed[0].last_read.at(local.id), chat().GetDMMessages(peer.id, 1)[0].id);

  // Settings on a conversation that does not exist create nothing.
  const Identity stranger = testing::PeerIdentity(9);
  chat().MuteConversation(stranger.id, true);
  chat().PinConversation(stranger.id, true);
  chat().ArchiveConversation(stranger.id, true);
  chat().MarkDMAsRead(stranger.id);
  chat().ClearDMHistory(stranger.id);
  // Still only the conversations with the peer and the third node.
  EXPECT_EQ(chat().GetConversations().size() + chat().GetArchivedConversations().size(), 2u);
}

TEST_F(ConversationsTest, PinnedConversationsListFirstThenLatest) {
  ASSERT_TRUE(chat().SendDM(peer.id, "old", std::nullopt));
  // A one-minute gap makes the second conversation the more recent one.
  clock.Advance(std::chrono::minutes(1));
  ASSERT_TRUE(chat().SendDM(third.id, "new", std::nullopt));
  EXPECT_EQ(ListedIDs(chat().GetConversations()),
            (std::vector<std::string>{ConversationWith(third), ConversationWith(peer)}));
  // Pinning lifts the older conversation above the newer one.
  chat().PinConversation(peer.id, true);
  EXPECT_EQ(ListedIDs(chat().GetConversations()),
            (std::vector<std::string>{ConversationWith(peer), ConversationWith(third)}));

  chat().ArchiveConversation(peer.id, true);
  chat().ArchiveConversation(third.id, true);
  // Archived ones ignore pinning: latest first.
  EXPECT_EQ(ListedIDs(chat().GetArchivedConversations()),
            (std::vector<std::string>{ConversationWith(third), ConversationWith(peer)}));
  EXPECT_TRUE(chat().GetConversations().empty());
}

TEST_F(ConversationsTest, SearchClearAndDelete) {
  ASSERT_TRUE(chat().ReceiveMessage(FromPeer("Grüße aus BERLIN")));
  ASSERT_TRUE(chat().SendDM(peer.id, "berlin is far", std::nullopt));
  ASSERT_TRUE(chat().SendDM(peer.id, "elsewhere", std::nullopt));
  auto found = chat().SearchDMMessages(peer.id, "GRÜSSE");
  EXPECT_TRUE(found.empty());  // lower-casing is a mapping, not case folding
  // The upper-case Ü maps to ü and ß stays ß, so this query matches the first message.
  found = chat().SearchDMMessages(peer.id, "GRÜßE AUS berlin");
  ASSERT_EQ(found.size(), 1u);
  found = chat().SearchDMMessages(peer.id, "Berlin");
  // Results come in history order, so the received message is first.
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].content, "Grüße aus BERLIN");
  // An empty query matches every message in the conversation.
  EXPECT_EQ(chat().SearchDMMessages(peer.id, "").size(), 3u);
  EXPECT_TRUE(chat().SearchDMMessages(third.id, "").empty());

  chat().PinConversation(peer.id, true);
  chat().SetDMDraft(peer.id, "draft");
  // Clearing the history removes only the messages; the draft and the pin stay.
  chat().ClearDMHistory(peer.id);
  EXPECT_TRUE(chat().GetDMMessages(peer.id, 0).empty());
  EXPECT_EQ(chat().GetDMDraft(peer.id), "draft");
  EXPECT_TRUE(chat().GetConversations()[0].pinned);

  // Deleting the conversation drops its settings along with its messages.
  chat().DeleteConversation(peer.id);
  EXPECT_TRUE(chat().GetConversations().empty());
  // A later message starts afresh with default settings.
  ASSERT_TRUE(chat().ReceiveMessage(FromPeer("again")));
  const auto fresh = chat().GetConversations();
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_FALSE(fresh[0].pinned);
  EXPECT_EQ(fresh[0].draft, "");
}

TEST_F(ConversationsTest, TypingEntriesCountForFiveSeconds) {
  ASSERT_TRUE(chat().SendDM(peer.id, "hi", std::nullopt));
  chat().SetDMTyping(peer.id, true);
  EXPECT_TRUE(chat().GetDMTypingUsers(peer.id).empty());  // the local entry is never listed
  chat().SetDMTyping(peer.id, false);
  chat().SetDMTyping(third.id, true);  // no conversation: ignored
  EXPECT_TRUE(chat().GetDMTypingUsers(third.id).empty());

  // Other users' entries only ever come from the chat file.
  vlm::testing::TempDir dir;
  // Whole seconds since the epoch, the same form as the numeric stamps written in typing_users.
  const int64_t now = clock.Now().Unix();
  // Doubled braces are literal braces for fmt. The file says the peer was typing 4 s ago, the
  // third node 5 s ago and the local node now.
  testing::WriteChatFile(dir.path(), fmt::format(R"({{"conversations":{{"{}":{{"id":"{}","participants":["{}","{}"],)"
                                                 R"("typing_users":{{"{}":{},"{}":{},"{}":{}}}}}}}}})",
                                                 ConversationWith(peer), ConversationWith(peer), local.id, peer.id,
                                                 peer.id, now - 4, third.id, now - 5, local.id, now));
  ASSERT_TRUE(chat().SetDataDir(dir.path()));
  // Only the peer is listed. The local entry is never listed and the third node's 5-second-old
  // entry has expired, so an entry counts only while its age is under 5 s.
  EXPECT_EQ(chat().GetDMTypingUsers(peer.id), std::vector<std::string>{peer.id});
  clock.Advance(std::chrono::seconds(1));
  // One second later the peer's entry is 5 s old and no longer counts.
  EXPECT_TRUE(chat().GetDMTypingUsers(peer.id).empty());
}

TEST_F(ConversationsTest, RefusalsFromTheUserTableAndTheBlockList) {
  vlm::testing::TempDir dir;
  // The peer has turned DMs off, and the third node lists the local ID in its blocked_ids.
  testing::WriteChatFile(dir.path(), fmt::format(R"({{"users":{{)"
                                                 R"("{}":{{"id":"{}","allow_dms":false}},)"
                                                 R"("{}":{{"id":"{}","allow_dms":true,"blocked_ids":["{}"]}}}}}})",
                                                 peer.id, peer.id, third.id, third.id, local.id));
  ASSERT_TRUE(chat().SetDataDir(dir.path()));

  auto disabled = chat().SendDM(peer.id, "hi", std::nullopt);
  ASSERT_FALSE(disabled);
  EXPECT_TRUE(disabled.error().Is(ErrDMsDisabled));
  // Besides its kind, the error carries a fixed text.
  EXPECT_EQ(disabled.error().text(), "user has disabled direct messages");
  auto blocked = chat().SendDM(third.id, "hi", std::nullopt);
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().Is(ErrBlocked));
  // Refused sends create no conversation.
  EXPECT_TRUE(chat().GetConversations().empty());

  // A sender this node blocked is refused; room messages still pass.
  const Identity pest = testing::PeerIdentity(5);
  chat().BlockUser(pest.id);
  auto refused = chat().ReceiveMessage(SignedMessage(pest, "", "hey", clock.Now(), local.id));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrBlocked));
  EXPECT_TRUE(chat().GetConversations().empty());
  // A refused receipt does not create the sender's user record either.
  EXPECT_FALSE(chat().GetUser(pest.id));
}

}  // namespace
}  // namespace vlm::chat
