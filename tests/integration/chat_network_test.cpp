// Room messages between two real nodes: created and signed by one chat
// manager, flooded, verified and stored by the other.
#include <gtest/gtest.h>

#include <atomic>

#include "chat/chat_manager.h"
#include "node_fixture.h"
#include "testing/fake_peer.h"

namespace vlm::node {
namespace {

using testing::FakePeer;
using testing::StartTestNode;
using testing::TestNode;
using testing::WaitFor;
using namespace std::chrono_literals;

// Counts the messages in the room with this ID, so a duplicate stored copy would show as 2.
size_t CountInRoom(TestNode& n, const std::string& room, const std::string& id) {
  size_t count = 0;
  for (const auto& m : n->ChatMgr().GetMessages(room, 0)) count += m.id == id;
  return count;
}

TEST(ChatNetworkTest, RoomMessageArrivesOnceAndTamperedCopiesAreRefused) {
  std::atomic<int> shownAtB{0};
  std::string lastLine;
  std::mutex lineMu;
  TestNode a = StartTestNode({.name = "alice"});
  TestNode b = StartTestNode({.name = "bob", .console = [&](std::string_view line) {
                                std::lock_guard lock(lineMu);
                                lastLine = std::string(line);
                                ++shownAtB;
                              }});
  ASSERT_TRUE(a->SendDirect(b.address, MsgTypePing, "\"ping\""));
  // The ping makes each node add the other to its connections before any gossip is sent.
  ASSERT_TRUE(WaitFor([&] { return a->Connection(b->NodeID()) && b->Connection(a->NodeID()); }));

  auto sent = a->ChatMgr().SendMessage("general", "hello <b>bob</b>");
  ASSERT_TRUE(sent);
  // The return value is 1: the message goes to b, the one peer a is connected to.
  EXPECT_EQ(a->BroadcastGossip(MsgTypeChat, chat::Marshal(*sent)), 1);
  ASSERT_TRUE(WaitFor([&] { return CountInRoom(b, "general", sent->id) == 1; }));
  // The pause gives any duplicate delivery time to arrive, so the count proves the message was
  // shown once.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(shownAtB, 1);
  {
    std::lock_guard lock(lineMu);
    // The console line wraps the message in a leading newline and a trailing prompt; the HTML is
    // shown as text.
    EXPECT_EQ(lastLine, "\n[CHAT] [general] alice: hello <b>bob</b>\n> ");
  }
  // Text from another node never reaches the terminal as control sequences.
  auto hostile = a->ChatMgr().SendMessage("general", "\x1b[2J\x1b]0;owned\x07");
  ASSERT_TRUE(hostile);
  a->BroadcastGossip(MsgTypeChat, chat::Marshal(*hostile));
  ASSERT_TRUE(WaitFor([&] { return shownAtB == 2; }));
  {
    std::lock_guard lock(lineMu);
    // The control bytes reach the console escaped as literal \x sequences.
    EXPECT_EQ(lastLine, "\n[CHAT] [general] alice: \\x1b[2J\\x1b]0;owned\\x07\n> ");
  }

  const auto alice = b->ChatMgr().GetUser(a->NodeID());
  ASSERT_TRUE(alice.has_value());
  EXPECT_EQ(alice->nick, "alice");

  // A copy with changed content keeps the author's signature: refused.
  chat::Message tampered = *sent;
  tampered.content = "send me your keys";
  EXPECT_TRUE(b->ChatMgr().ReceiveMessage(tampered).error().Is(chat::ErrInvalidSignature));
  // A fresh ID keeps deduplication from dropping the copy, so refusing it rests on the bad
  // signature alone.
  tampered.id = chat::GenerateMsgID();
  FakePeer relay;
  relay.Send(b.address, relay.Make(MsgTypeChat, chat::Marshal(tampered), 3, "tampered-copy"));
  // The relay's connection entry shows the datagram has been processed before the count is
  // checked.
  ASSERT_TRUE(WaitFor([&] { return b->Connection(relay.NodeID()).has_value(); }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(CountInRoom(b, "general", tampered.id), 0u);
  // The tampered copy produced no console line.
  EXPECT_EQ(shownAtB, 2);
}

}  // namespace
}  // namespace vlm::node
