// Discovery, proof-of-work admission, gossip and maintenance between real
// nodes (and scripted peers) on loopback.
#include <gtest/gtest.h>

#include <atomic>

#include "base/json_record.h"
#include "base/log.h"
#include "chat/chat_manager.h"
#include "dht/dht.h"
#include "node_fixture.h"
#include "security/peer_scorer.h"
#include "security/pow.h"
#include "testing/fake_peer.h"

namespace vlm::node {
namespace {

using testing::FakePeer;
using testing::StartTestNode;
using testing::TestNode;
using testing::TestNodeOptions;
using testing::WaitFor;
using namespace std::chrono_literals;

// Collects log lines for checks on the documented log output.
class LogCapture {
 public:
  // The sink may be called from node threads while the test thread reads lines_, so both sides
  // take mu_.
  LogCapture() {
    log::SetSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  // Resetting to an empty sink stops later log lines from reaching this destroyed object.
  ~LogCapture() { log::SetSink({}); }
  bool Has(const std::string& text) const {
    std::lock_guard lock(mu_);
    for (const auto& l : lines_) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
  // Counts matching lines, not occurrences: a line that holds text twice adds one.
  int Count(const std::string& text) const {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& l : lines_) n += l.find(text) != std::string::npos;
    return n;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// True when a has a connection to b and a's DHT, asked for the single closest entry to the first
// 20 bytes of b's public key, returns b's own key. If some other entry is closer, this stays
// false.
bool Knows(TestNode& a, TestNode& b) {
  if (!a->Connection(b->NodeID())) return false;
  const Bytes& key = b->Identity().PublicKey();
  for (const auto& e : a->DHT().FindClosestNodes(Bytes(key.begin(), key.begin() + 20), 1)) {
    if (e.PubKey == key) return true;
  }
  return false;
}

// Only a is given as bootstrap, so b and c must learn of each other through a. All six directed
// pairs are checked.
TEST(DiscoveryTest, NodesBootstrappingFromOneNodeFindEachOther) {
  TestNode a = StartTestNode();
  TestNode b = StartTestNode({.bootstrap = {a.address}});
  TestNode c = StartTestNode({.bootstrap = {a.address}});
  EXPECT_TRUE(WaitFor([&] {
    return Knows(a, b) && Knows(a, c) && Knows(b, a) && Knows(c, a) && Knows(b, c) && Knows(c, b);
  }, 20s));
}

TEST(DiscoveryTest, NodesRepliesAreScreened) {
  TestNode n = StartTestNode();
  FakePeer asker;
  FakePeer listed;
  FakePeer liar;
  // The reply names the node itself, a peer with a key that does not match
  // its ID, an address without a port, and one honest peer.
  std::vector<NodeInfoRecord> records = {
      {n->NodeID(), n.address, n->Identity().PublicKey()},
      {liar.NodeID(), listed.Address(), asker.PublicKey()},
      {listed.NodeID(), "127.0.0.1", listed.PublicKey()},
      {listed.NodeID(), listed.Address(), listed.PublicKey()},
  };
  // The asker sends a Nodes reply that was never asked for. Only records that pass screening
  // should lead the node to ping the listed address.
  asker.Send(n.address, asker.Make(MsgTypeNodes, json::Marshal(records)));
  auto ping = listed.ReceiveType(MsgTypePing);
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->from, n->NodeID());
  // The liar's record also points at listed's address, so a second ping arriving there is what
  // would expose it.
  EXPECT_FALSE(listed.ReceiveType(MsgTypePing, 300ms));  // exactly one ping: the liar's record is ignored

  // A find-node to a node without connections other than the asker answers null.
  FakePeer lonely_asker;
  TestNode empty = StartTestNode();
  // The target is 20 bytes, each 1, the same length as the lookup keys used in Knows.
  lonely_asker.Send(empty.address, lonely_asker.Make(MsgTypeFindNode, json::Marshal(Bytes(20, 1))));
  auto reply = lonely_asker.ReceiveType(MsgTypeNodes);
  ASSERT_TRUE(reply);
  // The expected reply holds exactly one record: the asker itself, with its ID, address and base64
  // key.
  EXPECT_EQ(reply->payload.text, "[{\"id\":\"" + lonely_asker.NodeID() + "\",\"addr\":\"" + lonely_asker.Address() +
                                      "\",\"key\":\"" + Base64Encode(lonely_asker.PublicKey()) + "\"}]");
}

TEST(PoWHandshakeTest, TwoNodesThatPingEachOtherEndVerifiedAtEachOther) {
  LogCapture logs;
  TestNode a = StartTestNode();
  TestNode b = StartTestNode();
  // Each node pings the other, so each should challenge and then verify the other.
  ASSERT_TRUE(a->SendDirect(b.address, MsgTypePing, "\"ping\""));
  ASSERT_TRUE(b->SendDirect(a.address, MsgTypePing, "\"ping\""));
  EXPECT_TRUE(WaitFor([&] { return a->PoW().IsVerified(b->NodeID()) && b->PoW().IsVerified(a->NodeID()); }, 60s));
  // The verified-by log names the verifier by the first 16 characters of its node ID.
  EXPECT_TRUE(WaitFor([&] { return logs.Has("[POW] Our proof verified by " + a->NodeID().substr(0, 16)); }));
  EXPECT_TRUE(logs.Has("[POW] Received challenge from network (difficulty 20)"));
}

TEST(PoWHandshakeTest, VerifiedPeerGetsPongOnlyAndForeignProofIsCharged) {
  LogCapture logs;
  TestNode n = StartTestNode();
  FakePeer peer;
  peer.Send(n.address, peer.Make(MsgTypePing, "\"ping\""));
  // An unverified peer's ping gets a pong and then a challenge bound to that peer's node ID.
  ASSERT_TRUE(peer.ReceiveType(MsgTypePong));
  auto challengeMsg = peer.ReceiveType(MsgTypePoWChallenge);
  ASSERT_TRUE(challengeMsg);
  security::Challenge challenge;
  ASSERT_TRUE(json::Unmarshal(challengeMsg->payload.text, challenge));
  EXPECT_EQ(challenge.difficulty, 20);
  EXPECT_EQ(challenge.for_node_id, peer.NodeID());

  // A correct proof naming another node is refused and charged.
  FakePeer other;
  // Solving for other's ID gives a proof that is valid work but names a different node. It must
  // fail for peer and raise peer's bad-message count to exactly 1.
  auto foreign = security::SolveChallenge(challenge, other.NodeID());
  ASSERT_TRUE(foreign);
  peer.Send(n.address, peer.Make(MsgTypePoWResponse, json::Marshal(*foreign)));
  ASSERT_TRUE(WaitFor([&] {
    return logs.Has("[POW] Invalid proof from " + peer.NodeID() + ": invalid proof of work");
  }));
  EXPECT_EQ(n->PeerScorer().Get(peer.NodeID())->BadMessages, 1);

  // Its own proof is accepted and acknowledged.
  auto proof = security::SolveChallenge(challenge, peer.NodeID());
  ASSERT_TRUE(proof);
  peer.Send(n.address, peer.Make(MsgTypePoWResponse, json::Marshal(*proof)));
  auto ack = peer.ReceiveType(MsgTypePoWVerified);
  ASSERT_TRUE(ack);
  // The acknowledgement payload is compared byte for byte, field order included.
  EXPECT_EQ(ack->payload.text, R"({"node_id":")" + peer.NodeID() + R"(","verified":true})");

  // From now on a ping is answered with a pong only.
  peer.Send(n.address, peer.Make(MsgTypePing, "\"ping\""));
  std::vector<uint8_t> types;
  while (auto m = peer.Receive(500ms)) types.push_back(m->type);
  EXPECT_EQ(types, std::vector<uint8_t>{MsgTypePong});
}

TEST(PoWHandshakeTest, AbsurdChallengeIsNotSolved) {
  LogCapture logs;
  TestNode n = StartTestNode();
  FakePeer peer;
  security::Challenge challenge;
  challenge.id = "00";
  challenge.data = Bytes(32, 1);
  // Difficulty 200 with an expiry far in the future, so expiry cannot be the reason for failure.
  // The node must give up instead of solving, and it sends no response.
  challenge.difficulty = 200;
  challenge.expires_at = Time::FromUnix(4000000000);
  peer.Send(n.address, peer.Make(MsgTypePoWChallenge, json::Marshal(challenge)));
  EXPECT_TRUE(WaitFor([&] { return logs.Has("[POW] Failed to solve challenge: "); }));
  EXPECT_FALSE(peer.ReceiveType(MsgTypePoWResponse, 300ms));
}

// Builds a chat message for room general by the fake peer. It is signed over chat::SigningRecord
// with the peer's own signer and stamped with the system clock.
chat::Message SignedRoomMessage(const FakePeer& author, const std::string& content) {
  chat::Message m;
  m.id = chat::GenerateMsgID();
  m.room = "general";
  m.sender_id = author.NodeID();
  m.sender_key = author.PublicKey();
  m.nick = "author";
  m.content = content;
  m.timestamp = SystemClock::Instance().Now();
  m.signature = author.Signer()(AsBytes(chat::SigningRecord(m)));
  return m;
}

TEST(GossipTest, DeduplicationAndHopBudget) {
  std::atomic<int> shown{0};
  TestNode x = StartTestNode({.console = [&](std::string_view) { ++shown; }});
  FakePeer p, q;
  // Both become connections of x.
  p.Send(x.address, p.Make(200, "{}"));
  q.Send(x.address, q.Make(200, "{}"));
  ASSERT_TRUE(WaitFor([&] { return x->Connections().size() == 2; }));

  const std::string payload = chat::Marshal(SignedRoomMessage(p, "hello"));
  // With TTL 3 and msg_id m1, x should show the message once and forward it to q with TTL 2.
  const P2PMessage first = p.Make(MsgTypeChat, payload, 3, "m1");
  p.Send(x.address, first);
  auto forwarded = q.ReceiveType(MsgTypeChat);
  ASSERT_TRUE(forwarded);
  EXPECT_EQ(forwarded->ttl, 2);
  // x lowers the TTL without re-signing. The envelope still verifies because ttl lies outside the
  // signed bytes.
  EXPECT_TRUE(VerifySignature(*forwarded));  // ttl is not signed
  EXPECT_FALSE(p.ReceiveType(MsgTypeChat, 200ms));  // never back to the sender
  // shown counts calls to x's console callback.
  ASSERT_TRUE(WaitFor([&] { return shown == 1; }));

  // A second copy (same msg_id, fresh nonce): neither dispatched nor forwarded.
  p.Send(x.address, p.Make(MsgTypeChat, payload, 3, "m1"));
  EXPECT_FALSE(q.ReceiveType(MsgTypeChat, 300ms));
  EXPECT_EQ(shown, 1);

  // TTL 0 and an empty msg_id: dispatched, not forwarded.
  p.Send(x.address, p.Make(MsgTypeChat, chat::Marshal(SignedRoomMessage(p, "ttl0")), 0, "m2"));
  p.Send(x.address, p.Make(MsgTypeChat, chat::Marshal(SignedRoomMessage(p, "no id")), 5, ""));
  EXPECT_TRUE(WaitFor([&] { return shown == 3; }));
  EXPECT_FALSE(q.ReceiveType(MsgTypeChat, 300ms));
}

TEST(GossipTest, ReachesSixHopsAlongALineAndNotTheEighthNode) {
  std::vector<std::unique_ptr<std::atomic<int>>> shown;
  std::vector<TestNode> line;
  for (int i = 0; i < 8; ++i) {
    shown.push_back(std::make_unique<std::atomic<int>>(0));
    auto* counter = shown.back().get();
    line.push_back(StartTestNode({.console = [counter](std::string_view) { ++*counter; }}));
  }
  // Pinging only the next node builds a chain. The check below confirms that the ends have one
  // connection and the inner nodes two, so gossip has a single path.
  for (int i = 0; i + 1 < 8; ++i) ASSERT_TRUE(line[i]->SendDirect(line[i + 1].address, MsgTypePing, "\"ping\""));
  ASSERT_TRUE(WaitFor([&] {
    for (int i = 0; i + 1 < 8; ++i) {
      if (!line[i]->Connection(line[i + 1]->NodeID()) || !line[i + 1]->Connection(line[i]->NodeID())) return false;
    }
    return true;
  }, 20s));
  for (int i = 0; i < 8; ++i) ASSERT_EQ(line[i]->Connections().size(), (i == 0 || i == 7) ? 1u : 2u);

  auto sent = line[0]->ChatMgr().SendMessage("general", "across the line");
  ASSERT_TRUE(sent);
  // line[0] has one connection, and the call is expected to return 1.
  EXPECT_EQ(line[0]->BroadcastGossip(MsgTypeChat, chat::Marshal(*sent)), 1);
  // Waits for node 6, six hops from the author. Then it checks that nodes 1 to 6 each showed the
  // message exactly once and stored it as their latest general message.
  ASSERT_TRUE(WaitFor([&] { return *shown[6] == 1; }, 10s));
  for (int i = 1; i <= 6; ++i) {
    EXPECT_EQ(*shown[i], 1) << "node " << i;
    EXPECT_EQ(line[i]->ChatMgr().GetMessages("general", 0).back().id, sent->id);
  }
  // Gives any late copy time to reach node 7, which lies beyond the hop budget.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(*shown[7], 0);
  EXPECT_EQ(*shown[0], 0);  // the author's copy came back and was dropped
}

TEST(MaintenanceTest, QuietPeersArePingedAndSilentOnesDropped) {
  // A manual clock lets the test age connections without waiting.
  ManualClock clock(SystemClock::Instance().Now());
  TestNode n = StartTestNode({.clock = &clock});
  FakePeer quiet, silent;
  // silent connects at the clock's starting time and is never heard from again.
  silent.Send(n.address, silent.Make(200, "{}"));
  ASSERT_TRUE(WaitFor([&] { return n->Connection(silent.NodeID()).has_value(); }));
  clock.Advance(240s);
  // Timestamps are checked against the node's clock: stamp the quiet peer's
  // message in the node's time.
  P2PMessage msg = quiet.Make(200, "{}");
  // ts is part of the signed bytes, so the envelope is signed again after restamping.
  msg.ts = clock.Now().UnixNanos();
  SignEnvelope(msg, quiet.NodeID(), quiet.PublicKey(), quiet.Signer(), msg.ts, msg.nonce);
  quiet.Send(n.address, msg);
  ASSERT_TRUE(WaitFor([&] { return n->Connection(quiet.NodeID()).has_value(); }));

  clock.Advance(61s);  // quiet: 61 s; silent: 301 s
  // One tick is expected to ping quiet, idle for 61 s, and drop silent, idle for 301 s.
  n->MaintenanceTick();
  EXPECT_TRUE(quiet.ReceiveType(MsgTypePing));
  EXPECT_TRUE(n->Connection(quiet.NodeID()).has_value());
  EXPECT_FALSE(n->Connection(silent.NodeID()).has_value());
}

}  // namespace
}  // namespace vlm::node
