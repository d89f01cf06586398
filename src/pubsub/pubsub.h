// Topic publish/subscribe among the node and its peers, in process.
//
// Local code subscribes handlers to topics and publishes signed messages;
// messages from remote subscribers come in through Deliver, which checks
// their signature, their sender and a per-sender rate window before handing
// them to the handlers. Subscribers earn score for accepted messages, lose
// it for bad ones, and every score decays by a tenth on each DecayScores
// tick. Nothing here touches the network.
//
// Locks: the service lock `mu_` and the per-topic locks are never held
// together, and handlers are always called with no lock held.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/crypto.h"
#include "base/error.h"
#include "base/json_record.h"
#include "base/time.h"

namespace vlm::pubsub {

inline constexpr int kDefaultMaxTopics = 100;
inline constexpr int kDefaultMaxPeersPerTopic = 50;
inline constexpr int kDefaultMessageBufferSize = 1000;
inline constexpr Duration kDefaultScoreDecayInterval = std::chrono::seconds(60);
inline constexpr Duration kDefaultRateLimitWindow = std::chrono::seconds(1);
inline constexpr int kDefaultRateLimitMessages = 10;

inline constexpr double kScoreDecayFactor = 0.9;
inline constexpr double kScoreAccepted = 1.0;      // per accepted message
inline constexpr double kScoreRateLimited = -1.0;  // per message over the rate window
inline constexpr double kScoreBadMessage = -10.0;  // per message failing its checks
inline constexpr size_t kMaxTopicNameSize = 256;
inline constexpr size_t kMaxDataSize = 64 * 1024;

inline const Error ErrClosed = Error::New("pubsub service closed");
inline const Error ErrInvalidTopic = Error::New("invalid topic name");
inline const Error ErrTooManyTopics = Error::New("too many topics");
inline const Error ErrTopicNotFound = Error::New("topic not found");
inline const Error ErrTooManyPeers = Error::New("too many peers in topic");
inline const Error ErrInvalidPeer = Error::New("peer ID does not match its key");
inline const Error ErrUnknownPeer = Error::New("sender is not subscribed to the topic");
inline const Error ErrRateLimited = Error::New("topic rate limit exceeded");
inline const Error ErrDataTooLarge = Error::New("message data too large");
inline const Error ErrInvalidMessage = Error::New("invalid message");
inline const Error ErrInvalidSignature = Error::New("invalid message signature");
inline const Error ErrDuplicate = Error::New("duplicate message");

// Zero (or negative) values take the defaults above.
struct Config {
  std::string LocalID;  // this node's ID (lower-case hex of LocalPubKey)
  Bytes LocalPubKey;
  SignFunc Signer;
  int MaxTopics = 0;
  int MaxPeersPerTopic = 0;
  int MessageBufferSize = 0;
  Duration ScoreDecayInterval{0};  // the period the node calls DecayScores with
  Duration RateLimitWindow{0};
  int RateLimitMessages = 0;
};

struct Message {
  std::string id;
  std::string topic;
  std::string from;  // sender's node ID
  Bytes from_key;
  Bytes data;
  Time timestamp;
  Bytes signature;

  static constexpr auto JsonFields() {
    return json::Fields(json::F("id", &Message::id), json::F("topic", &Message::topic),
                        json::F("from", &Message::from), json::F("from_key", &Message::from_key),
                        json::F("data", &Message::data), json::F("timestamp", &Message::timestamp),
                        json::F("signature", &Message::signature));
  }
  friend bool operator==(const Message&, const Message&) = default;
};

// The bytes a message's signature covers: the compact JSON of every field
// but the signature, in the order above.
std::string SigningText(const Message& msg);
// Key size, sender ID = hex of the key, and the signature over SigningText.
Status VerifyMessage(const Message& msg);

struct Subscriber {
  std::string NodeID;
  Bytes PubKey;
  double Score = 0;
  Time JoinedAt;
  Time LastSeen;
  int64_t MsgCount = 0;
  Time LastMsgAt;
};

using Handler = std::function<void(const Message&)>;

class PubSub {
 public:
  explicit PubSub(Config cfg, const Clock& clock = SystemClock::Instance());
  ~PubSub();
  PubSub(const PubSub&) = delete;
  PubSub& operator=(const PubSub&) = delete;

  // Registers a local handler, creating the topic if needed.
  Status Subscribe(const std::string& topic, Handler handler);
  // Drops the local handlers and the topic with its subscribers and messages.
  void Unsubscribe(const std::string& topic);

  // A remote node joins a topic (created if needed); re-adding refreshes its key.
  Status AddPeer(const std::string& topic, const std::string& nodeID, ByteView pubKey);
  void RemovePeer(const std::string& topic, const std::string& nodeID);

  // Signs, buffers and hands a message to the topic's handlers.
  Result<Message> Publish(const std::string& topic, ByteView data);
  // A message from a remote subscriber of the topic.
  Status Deliver(const Message& msg);

  // Multiplies every subscriber's score by 0.9; does nothing once closed.
  void DecayScores();
  // Stops all traffic and drops every topic's buffered messages.
  void Close();
  bool IsClosed() const;

  std::vector<std::string> Topics() const;
  std::vector<Subscriber> Subscribers(const std::string& topic) const;
  std::optional<Subscriber> GetSubscriber(const std::string& topic, const std::string& nodeID) const;
  std::vector<Message> Messages(const std::string& topic) const;  // oldest first
  const Config& config() const { return cfg_; }

 private:
  struct Topic;
  struct Window {
    Time start;
    int count = 0;
  };

  Result<std::shared_ptr<Topic>> topicLocked(const std::string& name);  // mu_ held for writing
  Result<std::shared_ptr<Topic>> getOrCreateTopic(const std::string& name);
  std::shared_ptr<Topic> findTopic(const std::string& name) const;
  std::vector<Handler> handlersFor(const std::string& name) const;
  bool allowLocked(Topic& t, const std::string& sender, Time now) const;
  void bufferLocked(Topic& t, const Message& msg) const;
  Status acceptRemote(Topic& t, const Message& msg, const Status& valid, Time now) const;
  void deliver(const std::vector<Handler>& handlers, const Message& msg) const;

  const Config cfg_;
  const Clock& clock_;

  mutable std::shared_mutex mu_;  // the service lock; never held while a topic lock is taken
  std::map<std::string, std::shared_ptr<Topic>> topics_;  // guarded by mu_
  std::map<std::string, std::vector<Handler>> handlers_;  // guarded by mu_
  bool closed_ = false;                                   // guarded by mu_
};

}  // namespace vlm::pubsub
