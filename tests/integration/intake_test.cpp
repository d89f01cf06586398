// Intake against a real node on a loopback port, fed datagrams crafted by the
// test from several identities.
#include <gtest/gtest.h>

#include "base/random.h"
#include "dht/dht.h"
#include "node_fixture.h"
#include "security/ban_list.h"
#include "security/peer_scorer.h"
#include "testing/fake_peer.h"

namespace vlm::node {
namespace {

using testing::FakePeer;
using testing::WaitFor;

constexpr uint8_t kUnknownType = 200;

class IntakeTest : public ::testing::Test {
 protected:
  void SetUp() override { node_ = testing::StartTestNode(); }

  // With one I/O thread datagrams are taken in order: once a marker from a
  // fresh peer is in the connection table, everything sent before it was seen.
  void Settle() {
    FakePeer marker;
    marker.Send(node_.address, marker.Make(kUnknownType, "{}"));
    ASSERT_TRUE(WaitFor([&] { return node_->Connection(marker.NodeID()).has_value(); }));
  }

  testing::TestNode node_;
};

TEST_F(IntakeTest, ValidEnvelopeOfUnknownTypeIsAcceptedAndScored) {
  FakePeer peer;
  peer.Send(node_.address, peer.Make(kUnknownType, R"({"x":1})"));
  ASSERT_TRUE(WaitFor([&] { return node_->Connection(peer.NodeID()).has_value(); }));
  const auto conn = *node_->Connection(peer.NodeID());
  EXPECT_EQ(conn.Address, peer.Address());
  EXPECT_EQ(conn.PublicKey, peer.PublicKey());
  EXPECT_EQ(node_->PeerScorer().Get(peer.NodeID())->GoodMessages, 1);
  EXPECT_EQ(node_->DHT().NodeCount(), 1u);
}

TEST_F(IntakeTest, NonJsonChangesNoScore) {
  FakePeer peer;
  peer.SendRaw(node_.address, "not json at all");
  peer.SendRaw(node_.address, "{\"type\":\"ping\"}");  // JSON of the wrong shape
  Settle();
  EXPECT_FALSE(node_->PeerScorer().Get(peer.Address()).has_value());
  EXPECT_FALSE(node_->BanList().IsBanned(peer.Address()));
}

TEST_F(IntakeTest, BadSignatureBansTheSourceAddressNotTheClaimedID) {
  FakePeer victim;    // the identity the forger claims
  FakePeer attacker;  // the address the datagram really comes from
  P2PMessage forged = victim.Make(MsgTypePing, "\"ping\"");
  forged.sig[0] ^= 1;
  attacker.Send(node_.address, forged);
  ASSERT_TRUE(WaitFor([&] { return node_->BanList().IsBanned(attacker.Address()); }));
  EXPECT_FALSE(node_->BanList().IsBanned(victim.NodeID()));
  EXPECT_EQ(node_->PeerScorer().Get(attacker.Address())->InvalidSigs, 1);

  // The next valid message from the banned address is dropped: no pong.
  attacker.Send(node_.address, attacker.Make(MsgTypePing, "\"ping\""));
  Settle();
  EXPECT_FALSE(attacker.ReceiveType(MsgTypePong, std::chrono::milliseconds(300)));
  EXPECT_FALSE(node_->Connection(attacker.NodeID()).has_value());
  // The victim itself is unaffected.
  victim.Send(node_.address, victim.Make(MsgTypePing, "\"ping\""));
  EXPECT_TRUE(victim.ReceiveType(MsgTypePong));
}

TEST_F(IntakeTest, ReplayIsDroppedBeforeDeduplication) {
  FakePeer peer;
  const P2PMessage msg = peer.Make(kUnknownType, "{}");
  peer.Send(node_.address, msg);
  peer.Send(node_.address, msg);
  Settle();
  EXPECT_EQ(node_->PeerScorer().Get(peer.NodeID())->GoodMessages, 1);
}

TEST_F(IntakeTest, SenderAboveTheRateLimitIsRefusedAndCharged) {
  FakePeer peer;
  for (int i = 0; i < 80; ++i) peer.Send(node_.address, peer.Make(kUnknownType, "{}"));
  Settle();
  const auto byAddress = node_->PeerScorer().Get(peer.Address());
  ASSERT_TRUE(byAddress.has_value());
  // The tenth refusal bans the address, which drops the rest unseen.
  EXPECT_EQ(byAddress->RateLimitHits, 10);
  EXPECT_TRUE(node_->BanList().IsBanned(peer.Address()));
  EXPECT_FALSE(node_->BanList().IsBanned(peer.NodeID()));
  EXPECT_LE(node_->PeerScorer().Get(peer.NodeID())->GoodMessages, 60);
}

TEST_F(IntakeTest, HostileDatagramsAreDroppedAsTheyShouldBe) {
  FakePeer base;
  const std::string valid = EncodeEnvelope(base.Make(kUnknownType, R"({"a":"b"})"));
  std::string deep(10000, '[');
  deep += std::string(10000, ']');

  enum Expect { kSilent, kChargedBad, kAccepted };
  struct Case {
    const char* name;
    std::function<std::string(const FakePeer&)> datagram;
    Expect expect;
  } cases[] = {
      {"empty", [](const FakePeer&) { return std::string(); }, kSilent},
      {"65507 bytes", [](const FakePeer&) { return std::string(65507, '{'); }, kSilent},
      {"bad UTF-8", [](const FakePeer& p) {
         return EncodeEnvelope(p.Make(kUnknownType, "\"ok\xff\""));
       }, kSilent},
      {"deep nesting", [&](const FakePeer& p) { return EncodeEnvelope(p.Make(kUnknownType, deep)); }, kSilent},
      {"1e999", [](const FakePeer&) { return std::string(R"({"type":1,"ts":1e999})"); }, kSilent},
      {"wrong types", [](const FakePeer&) { return std::string(R"({"type":"1","from":1})"); }, kSilent},
      {"duplicate keys", [](const FakePeer& p) {
         std::string d = EncodeEnvelope(p.Make(kUnknownType, "{}"));
         return "{\"from\":\"forged\"," + d.substr(1);  // the later `from` wins
       }, kAccepted},
      {"31-byte key", [](const FakePeer& p) {
         P2PMessage m = p.Make(kUnknownType, "{}");
         m.from_key.pop_back();
         return EncodeEnvelope(m);
       }, kChargedBad},
      {"33-byte key", [](const FakePeer& p) {
         P2PMessage m = p.Make(kUnknownType, "{}");
         m.from_key.push_back(0);
         return EncodeEnvelope(m);
       }, kChargedBad},
      {"32768-byte payload", [](const FakePeer& p) {
         return EncodeEnvelope(p.Make(kUnknownType, "\"" + std::string(32766, 'x') + "\""));
       }, kAccepted},
      {"32769-byte payload", [](const FakePeer& p) {
         return EncodeEnvelope(p.Make(kUnknownType, "\"" + std::string(32767, 'x') + "\""));
       }, kChargedBad},
  };
  for (const auto& c : cases) {
    FakePeer peer;
    peer.SendRaw(node_.address, c.datagram(peer));
    Settle();
    const auto byAddress = node_->PeerScorer().Get(peer.Address());
    const auto byID = node_->PeerScorer().Get(peer.NodeID());
    switch (c.expect) {
      case kSilent:
        EXPECT_FALSE(byAddress.has_value()) << c.name;
        EXPECT_FALSE(byID.has_value()) << c.name;
        break;
      case kChargedBad:
        ASSERT_TRUE(byAddress.has_value()) << c.name;
        EXPECT_EQ(byAddress->BadMessages, 1) << c.name;
        break;
      case kAccepted:
        ASSERT_TRUE(byID.has_value()) << c.name;
        EXPECT_EQ(byID->GoodMessages, 1) << c.name;
        break;
    }
  }

  // Every cut of a valid envelope, and random bytes, from one address: none
  // may crash the node, and it still answers afterwards.
  FakePeer noisy;
  for (size_t cut = 0; cut < valid.size(); ++cut) noisy.SendRaw(node_.address, valid.substr(0, cut));
  for (int i = 0; i < 500; ++i) {
    const Bytes junk = RandomBytes(1 + RandomUint64() % 600);
    noisy.SendRaw(node_.address, AsText(junk));
  }
  // The flood may overrun the socket buffer: ask until the node answers.
  FakePeer after;
  EXPECT_TRUE(WaitFor([&] {
    after.Send(node_.address, after.Make(MsgTypePing, "\"ping\""));
    return after.ReceiveType(MsgTypePong, std::chrono::milliseconds(200)).has_value();
  }));
  EXPECT_FALSE(node_->PeerScorer().Get(noisy.Address()).has_value());
}

}  // namespace
}  // namespace vlm::node
