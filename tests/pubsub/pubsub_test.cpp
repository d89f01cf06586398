/*
 * Tests PubSub against a manual clock so that rate windows and timestamps are exact. The local and
 * remote identities are fresh Ed25519 key pairs, and Signed builds messages the way a remote node
 * would, for Deliver. The tests cover default settings, publishing with signing, buffering and
 * re-entrant handlers, topic, peer and size limits, and per-topic rate windows. They also cover
 * Deliver's checks with their score changes, score decay, Close and Unsubscribe.
 */
#include <gtest/gtest.h>

#include <functional>

#include "base/random.h"
#include "pubsub/pubsub.h"

namespace vlm::pubsub {
namespace {

// id is the hex form of the public key. AddPeer refuses an id passed with a different key.
struct Keys {
  crypto::Ed25519KeyPair pair = crypto::GenerateEd25519();
  std::string id = HexEncode(pair.public_key);
  SignFunc signer = [priv = pair.private_key](ByteView m) { return crypto::Ed25519Sign(priv, m); };
};

// A message from `from` as its own node would sign it.
Message Signed(const Keys& from, const std::string& topic, std::string_view data, Time ts) {
  Message m{.id = RandomID(), .topic = topic, .from = from.id, .from_key = from.pair.public_key,
            .data = ToBytes(data), .timestamp = ts};
  // The signature is made last, over SigningText of the filled message.
  m.signature = from.signer(AsBytes(SigningText(m)));
  return m;
}

class PubSubTest : public ::testing::Test {
 protected:
  Config MakeConfig() {
    return Config{.LocalID = local_.id, .LocalPubKey = local_.pair.public_key, .Signer = local_.signer};
  }
  // Reads the score in topic t only.
  double ScoreOf(const PubSub& ps, const Keys& peer) { return ps.GetSubscriber("t", peer.id).value().Score; }

  ManualClock clock_{Time::FromUnix(1765861675)};
  Keys local_;
  Keys remote_;
};

TEST_F(PubSubTest, ZeroSettingsTakeDefaults) {
  // Each zero Config field is replaced by the defaults checked below.
  PubSub ps(Config{}, clock_);
  EXPECT_EQ(ps.config().MaxTopics, 100);
  EXPECT_EQ(ps.config().MaxPeersPerTopic, 50);
  EXPECT_EQ(ps.config().MessageBufferSize, 1000);
  EXPECT_EQ(ps.config().ScoreDecayInterval, std::chrono::seconds(60));
  EXPECT_EQ(ps.config().RateLimitWindow, std::chrono::seconds(1));
  EXPECT_EQ(ps.config().RateLimitMessages, 10);
}

TEST_F(PubSubTest, PublishSignsBuffersAndCallsHandlersWithoutLocks) {
  PubSub ps(MakeConfig(), clock_);
  std::vector<Message> got;
  ASSERT_TRUE(ps.Subscribe("news", [&](const Message& m) {
    got.push_back(m);
    // Handlers run with no lock held, so they may call back into the service.
    EXPECT_EQ(ps.Messages("news").size(), got.size());
    EXPECT_TRUE(ps.Subscribe("replies", nullptr));
  }));
  auto msg = ps.Publish("news", AsBytes("hello"));
  ASSERT_TRUE(msg) << msg.error().text();
  EXPECT_EQ(msg->from, local_.id);
  EXPECT_EQ(msg->timestamp, clock_.Now());
  EXPECT_TRUE(VerifyMessage(*msg));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], *msg);
  // The replies topic was created from inside the handler.
  EXPECT_EQ(ps.Topics(), (std::vector<std::string>{"news", "replies"}));

  Message tampered = *msg;
  tampered.data = ToBytes("hellO");
  EXPECT_TRUE(VerifyMessage(tampered).error().Is(ErrInvalidSignature));
}

TEST_F(PubSubTest, TopicPeerAndBufferLimits) {
  Config cfg = MakeConfig();
  cfg.MaxTopics = 2;
  cfg.MaxPeersPerTopic = 1;
  cfg.MessageBufferSize = 3;
  cfg.RateLimitMessages = 100;
  PubSub ps(cfg, clock_);
  // Subscribing to a and adding a peer to b create two topics, reaching MaxTopics 2. So c is
  // refused by both Subscribe and Publish.
  ASSERT_TRUE(ps.Subscribe("a", nullptr));
  ASSERT_TRUE(ps.AddPeer("b", remote_.id, remote_.pair.public_key));
  EXPECT_TRUE(ps.Subscribe("c", nullptr).error().Is(ErrTooManyTopics));
  EXPECT_TRUE(ps.Publish("c", {}).error().Is(ErrTooManyTopics));

  Keys third;
  EXPECT_TRUE(ps.AddPeer("b", third.id, third.pair.public_key).error().Is(ErrTooManyPeers));
  EXPECT_TRUE(ps.AddPeer("b", remote_.id, remote_.pair.public_key));  // re-adding is not a new peer
  // Adding third's id with remote_'s key is refused because the id does not match the key.
  EXPECT_TRUE(ps.AddPeer("a", third.id, remote_.pair.public_key).error().Is(ErrInvalidPeer));

  for (const std::string& name : {std::string(), std::string(kMaxTopicNameSize + 1, 'x')}) {
    EXPECT_TRUE(ps.Subscribe(name, nullptr).error().Is(ErrInvalidTopic));
  }
  EXPECT_TRUE(ps.Publish("a", Bytes(kMaxDataSize + 1)).error().Is(ErrDataTooLarge));

  std::vector<std::string> ids;
  // Five publishes into a buffer of 3 keep ids[2] to ids[4]. RateLimitMessages 100 keeps the rate
  // window out of the way.
  for (int i = 0; i < 5; ++i) ids.push_back(ps.Publish("a", AsBytes("m")).value().id);
  const auto kept = ps.Messages("a");
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept.front().id, ids[2]);
  EXPECT_EQ(kept.back().id, ids[4]);
}

TEST_F(PubSubTest, RateWindowPerTopicAndSender) {
  PubSub ps(MakeConfig(), clock_);
  // The default allows 10 messages per 1 s window, so the eleventh is refused. After 999 ms it is
  // still refused, and at exactly 1000 ms it is accepted.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(ps.Publish("t", AsBytes("x"))) << i;
  EXPECT_TRUE(ps.Publish("t", AsBytes("x")).error().Is(ErrRateLimited));
  EXPECT_TRUE(ps.Publish("other", AsBytes("x")));  // each topic has its own window
  clock_.Advance(std::chrono::milliseconds(999));
  EXPECT_FALSE(ps.Publish("t", AsBytes("x")));
  clock_.Advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(ps.Publish("t", AsBytes("x")));
}

TEST_F(PubSubTest, DeliverChecksSenderSignatureAndRate) {
  PubSub ps(MakeConfig(), clock_);
  int delivered = 0;
  ASSERT_TRUE(ps.Subscribe("t", [&](const Message&) { ++delivered; }));
  ASSERT_TRUE(ps.AddPeer("t", remote_.id, remote_.pair.public_key));
  Keys stranger;
  const Time now = clock_.Now();
  const Message good = Signed(remote_, "t", "ok", now);

  // The cases run in order on one instance, so replayed relies on valid having been accepted. Each
  // row checks the error, that no handler ran on failure, and the change in remote_'s score.
  struct Case {
    const char* name;
    std::function<Message()> make;
    const Error* want;  // null: accepted
    double score_change;
  } cases[] = {
      {"valid", [&] { return good; }, nullptr, kScoreAccepted},
      {"replayed", [&] { return good; }, &ErrDuplicate, 0},
      {"tampered data", [&] { Message m = Signed(remote_, "t", "a", now); m.data = ToBytes("b"); return m; },
       &ErrInvalidSignature, kScoreBadMessage},
      {"claims another key", [&] { Message m = Signed(stranger, "t", "x", now); m.from = remote_.id; return m; },
       &ErrInvalidMessage, kScoreBadMessage},
      {"not subscribed", [&] { return Signed(stranger, "t", "x", now); }, &ErrUnknownPeer, 0},
      {"unknown topic", [&] { return Signed(remote_, "nope", "x", now); }, &ErrTopicNotFound, 0},
  };
  for (const auto& c : cases) {
    // The score is read for remote_ because the claims another key case names remote_ as sender
    // while stranger signed it, so its penalty lands on remote_.
    const double before = ScoreOf(ps, remote_);
    const int delivered_before = delivered;
    const Status st = ps.Deliver(c.make());
    if (c.want == nullptr) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().text();
      EXPECT_EQ(delivered, delivered_before + 1) << c.name;
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_TRUE(st.error().Is(*c.want)) << c.name << ": " << st.error().text();
      EXPECT_EQ(delivered, delivered_before) << c.name;
    }
    EXPECT_DOUBLE_EQ(ScoreOf(ps, remote_) - before, c.score_change) << c.name;
  }

  // The valid message above used one slot of the window.
  for (int i = 0; i < 9; ++i) ASSERT_TRUE(ps.Deliver(Signed(remote_, "t", "m", now))) << i;
  // valid plus these nine fill the window of 10. The next one is refused and costs
  // kScoreRateLimited. MsgCount stays 10, since only accepted messages count.
  const double before = ScoreOf(ps, remote_);
  EXPECT_TRUE(ps.Deliver(Signed(remote_, "t", "m", now)).error().Is(ErrRateLimited));
  EXPECT_DOUBLE_EQ(ScoreOf(ps, remote_) - before, kScoreRateLimited);
  EXPECT_EQ(ps.GetSubscriber("t", remote_.id)->MsgCount, 10);

  // After RemovePeer, remote_ is unknown in t, like any stranger.
  ps.RemovePeer("t", remote_.id);
  EXPECT_TRUE(ps.Deliver(Signed(remote_, "t", "m", now)).error().Is(ErrUnknownPeer));
}

TEST_F(PubSubTest, DecayScalesScoresUntilClosed) {
  PubSub ps(MakeConfig(), clock_);
  ps.DecayScores();  // no topics: nothing to do, nothing breaks
  ASSERT_TRUE(ps.AddPeer("t", remote_.id, remote_.pair.public_key));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(ps.Deliver(Signed(remote_, "t", "m", clock_.Now())));
  // Five accepted deliveries give 5.0. Each decay multiplies by 0.9: 4.5, then 4.05.
  EXPECT_DOUBLE_EQ(ScoreOf(ps, remote_), 5.0);
  ps.DecayScores();
  EXPECT_DOUBLE_EQ(ScoreOf(ps, remote_), 4.5);
  ps.DecayScores();
  EXPECT_DOUBLE_EQ(ScoreOf(ps, remote_), 4.05);

  // After Close, decay no longer changes scores and buffered messages are gone. Publish, Subscribe
  // and Deliver return ErrClosed.
  ps.Close();
  EXPECT_TRUE(ps.IsClosed());
  ps.DecayScores();
  EXPECT_DOUBLE_EQ(ScoreOf(ps, remote_), 4.05);
  EXPECT_TRUE(ps.Messages("t").empty());
  EXPECT_TRUE(ps.Publish("t", AsBytes("x")).error().Is(ErrClosed));
  EXPECT_TRUE(ps.Subscribe("t", nullptr).error().Is(ErrClosed));
  EXPECT_TRUE(ps.Deliver(Signed(remote_, "t", "m", clock_.Now())).error().Is(ErrClosed));
  ps.Close();  // a second close is harmless
}

TEST_F(PubSubTest, UnsubscribeDropsHandlersAndTopic) {
  PubSub ps(MakeConfig(), clock_);
  int calls = 0;
  ASSERT_TRUE(ps.Subscribe("t", [&](const Message&) { ++calls; }));
  ASSERT_TRUE(ps.Publish("t", AsBytes("1")));
  ps.Unsubscribe("t");
  EXPECT_TRUE(ps.Topics().empty());
  // Publishing to t again succeeds after Unsubscribe, but the dropped handler is not called, so
  // calls stays 1.
  ASSERT_TRUE(ps.Publish("t", AsBytes("2")));
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace vlm::pubsub
