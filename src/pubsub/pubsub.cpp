/*
 * Implements topic-based publish and subscribe with signed messages. PubSub's lock guards the
 * topic map, the handlers and the closed flag. Each Topic has its own lock over its subscribers,
 * rate windows and buffer. Topics are looked up under the first lock and locked only after it is
 * released, so no method here holds both. Publish signs and buffers local messages; Deliver
 * verifies a remote message, checks its sender against the subscribers, scores it and buffers it.
 * Handlers are copied out and run with no lock held.
 */
#include "pubsub/pubsub.h"

#include <mutex>

#include "base/random.h"

namespace vlm::pubsub {
namespace {

// Every field of a message except its signature, in wire order.
struct SigningRecord {
  std::string id;
  std::string topic;
  std::string from;
  Bytes from_key;
  Bytes data;
  Time timestamp;

  // Signing and verifying both marshal through SigningText, so renaming, adding or reordering
  // these fields makes signatures fail between nodes that marshal different layouts.
  static constexpr auto JsonFields() {
    return json::Fields(json::F("id", &SigningRecord::id), json::F("topic", &SigningRecord::topic),
                        json::F("from", &SigningRecord::from), json::F("from_key", &SigningRecord::from_key),
                        json::F("data", &SigningRecord::data), json::F("timestamp", &SigningRecord::timestamp));
  }
};

// Replaces each zero or negative setting with its default, so the size_t casts and window
// comparisons below never see a negative limit.
Config WithDefaults(Config cfg) {
  if (cfg.MaxTopics <= 0) cfg.MaxTopics = kDefaultMaxTopics;
  if (cfg.MaxPeersPerTopic <= 0) cfg.MaxPeersPerTopic = kDefaultMaxPeersPerTopic;
  if (cfg.MessageBufferSize <= 0) cfg.MessageBufferSize = kDefaultMessageBufferSize;
  if (cfg.ScoreDecayInterval <= Duration::zero()) cfg.ScoreDecayInterval = kDefaultScoreDecayInterval;
  if (cfg.RateLimitWindow <= Duration::zero()) cfg.RateLimitWindow = kDefaultRateLimitWindow;
  if (cfg.RateLimitMessages <= 0) cfg.RateLimitMessages = kDefaultRateLimitMessages;
  return cfg;
}

Status CheckTopicName(const std::string& name) {
  if (name.empty() || name.size() > kMaxTopicNameSize) return Fail(ErrInvalidTopic);
  return {};
}

}  // namespace

// Held by shared_ptr, so a caller that looked a topic up keeps a live object even after
// Unsubscribe erases it; closed, set by Close, makes later calls on it fail with ErrClosed.
struct PubSub::Topic {
  explicit Topic(std::string n) : name(std::move(n)) {}

  const std::string name;
  mutable std::shared_mutex mu;
  std::map<std::string, Subscriber> subscribers;  // guarded by mu
  std::map<std::string, Window> windows;          // guarded by mu; per sender, the local node included
  std::deque<Message> messages;                   // guarded by mu; oldest first
  std::set<std::string> messageIDs;               // guarded by mu; the IDs in `messages`
  bool closed = false;                            // guarded by mu
};

std::string SigningText(const Message& msg) {
  return json::Marshal(SigningRecord{msg.id, msg.topic, msg.from, msg.from_key, msg.data, msg.timestamp});
}

Status VerifyMessage(const Message& msg) {
  // A message counts as malformed unless it has an ID, a key of Ed25519 size and a from that
  // IsLowerHexOf accepts for that key; only after that is the signature over SigningText checked.
  if (msg.id.empty() || msg.from_key.size() != crypto::kEd25519PublicKeySize) return Fail(ErrInvalidMessage);
  if (!IsLowerHexOf(msg.from, msg.from_key)) return Fail(ErrInvalidMessage);
  if (!crypto::Ed25519Verify(msg.from_key, AsBytes(SigningText(msg)), msg.signature)) {
    return Fail(ErrInvalidSignature);
  }
  return {};
}

PubSub::PubSub(Config cfg, const Clock& clock) : cfg_(WithDefaults(std::move(cfg))), clock_(clock) {}

PubSub::~PubSub() = default;

// The caller holds mu_ exclusively. An existing topic is returned even at the limit: with
// MaxTopics 2 and topics a and b, asking for a succeeds, while asking for c fails with
// ErrTooManyTopics.
Result<std::shared_ptr<PubSub::Topic>> PubSub::topicLocked(const std::string& name) {
  if (closed_) return Fail(ErrClosed);
  if (auto it = topics_.find(name); it != topics_.end()) return it->second;
  if (topics_.size() >= static_cast<size_t>(cfg_.MaxTopics)) return Fail(ErrTooManyTopics);
  auto topic = std::make_shared<Topic>(name);
  topics_.emplace(name, topic);
  return topic;
}

Result<std::shared_ptr<PubSub::Topic>> PubSub::getOrCreateTopic(const std::string& name) {
  if (auto st = CheckTopicName(name); !st) return Fail(st.error());
  std::unique_lock lock(mu_);
  return topicLocked(name);
}

std::shared_ptr<PubSub::Topic> PubSub::findTopic(const std::string& name) const {
  std::shared_lock lock(mu_);
  auto it = topics_.find(name);
  return it == topics_.end() ? nullptr : it->second;
}

std::vector<Handler> PubSub::handlersFor(const std::string& name) const {
  std::shared_lock lock(mu_);
  if (closed_) return {};
  auto it = handlers_.find(name);
  // Returns a copy so the handlers can run after mu_ is released; after Close the copy is empty.
  return it == handlers_.end() ? std::vector<Handler>{} : it->second;
}

Status PubSub::Subscribe(const std::string& topic, Handler handler) {
  if (auto st = CheckTopicName(topic); !st) return st;
  std::unique_lock lock(mu_);
  if (auto t = topicLocked(topic); !t) return Fail(t.error());
  // Several handlers may share a topic and run in the order they were added; subscribing also
  // creates the topic, which counts against MaxTopics.
  handlers_[topic].push_back(std::move(handler));
  return {};
}

void PubSub::Unsubscribe(const std::string& topic) {
  std::unique_lock lock(mu_);
  // Drops all of the topic's handlers and the topic with its subscribers and buffer; Deliver
  // answers ErrTopicNotFound until something creates the topic again.
  handlers_.erase(topic);
  topics_.erase(topic);
}

Status PubSub::AddPeer(const std::string& topic, const std::string& nodeID, ByteView pubKey) {
  if (pubKey.size() != crypto::kEd25519PublicKeySize || !IsLowerHexOf(nodeID, pubKey)) return Fail(ErrInvalidPeer);
  auto t = getOrCreateTopic(topic);
  if (!t) return Fail(t.error());
  const Time now = clock_.Now();
  Topic& tp = **t;
  std::unique_lock lock(tp.mu);
  if (tp.closed) return Fail(ErrClosed);
  // A known peer gets its key replaced and LastSeen refreshed without counting against
  // MaxPeersPerTopic; its score and counters stay.
  if (auto it = tp.subscribers.find(nodeID); it != tp.subscribers.end()) {
    it->second.PubKey.assign(pubKey.begin(), pubKey.end());
    it->second.LastSeen = now;
    return {};
  }
  if (tp.subscribers.size() >= static_cast<size_t>(cfg_.MaxPeersPerTopic)) return Fail(ErrTooManyPeers);
  tp.subscribers.emplace(nodeID, Subscriber{.NodeID = nodeID,
                                            .PubKey = Bytes(pubKey.begin(), pubKey.end()),
                                            .JoinedAt = now,
                                            .LastSeen = now});
  return {};
}

void PubSub::RemovePeer(const std::string& topic, const std::string& nodeID) {
  auto t = findTopic(topic);
  if (!t) return;
  std::unique_lock lock(t->mu);
  t->subscribers.erase(nodeID);
  // Dropping the window as well means a peer that is added again starts with a fresh rate count.
  t->windows.erase(nodeID);
}

bool PubSub::allowLocked(Topic& t, const std::string& sender, Time now) const {
  Window& w = t.windows[sender];
  // A fixed window per sender, restarted when it is unset, has expired or the clock went back.
  // With RateLimitMessages 3 and a one-second window, messages at 0, 0.2 and 0.5 s pass, one at
  // 0.7 s is refused without being counted, and one at 1.0 s restarts the window.
  if (w.start.IsZero() || now.Sub(w.start) >= cfg_.RateLimitWindow || now.Before(w.start)) {
    w.start = now;
    w.count = 0;
  }
  if (w.count >= cfg_.RateLimitMessages) return false;
  ++w.count;
  return true;
}

void PubSub::bufferLocked(Topic& t, const Message& msg) const {
  t.messages.push_back(msg);
  t.messageIDs.insert(msg.id);
  // The oldest messages leave together with their IDs, so the duplicate check covers only what is
  // still buffered.
  while (t.messages.size() > static_cast<size_t>(cfg_.MessageBufferSize)) {
    t.messageIDs.erase(t.messages.front().id);
    t.messages.pop_front();
  }
}

void PubSub::deliver(const std::vector<Handler>& handlers, const Message& msg) const {
  for (const Handler& h : handlers) {
    if (h) h(msg);
  }
}

Result<Message> PubSub::Publish(const std::string& topic, ByteView data) {
  if (data.size() > kMaxDataSize) return Fail(ErrDataTooLarge);
  if (!cfg_.Signer) return Fail("pubsub: no signing function configured");
  // Unlike Deliver, publishing creates the topic when it is missing.
  auto t = getOrCreateTopic(topic);
  if (!t) return Fail(t.error());
  const Time now = clock_.Now();
  Message msg{.id = RandomID(),
              .topic = topic,
              .from = cfg_.LocalID,
              .from_key = cfg_.LocalPubKey,
              .data = Bytes(data.begin(), data.end()),
              .timestamp = now};
  msg.signature = cfg_.Signer(AsBytes(SigningText(msg)));
  {
    Topic& tp = **t;
    std::unique_lock lock(tp.mu);
    if (tp.closed) return Fail(ErrClosed);
    // Local messages are rate-limited under LocalID in the same windows as remote senders, but
    // they are not checked for duplicates.
    if (!allowLocked(tp, cfg_.LocalID, now)) return Fail(ErrRateLimited);
    bufferLocked(tp, msg);
  }
  deliver(handlersFor(topic), msg);
  return msg;
}

Status PubSub::acceptRemote(Topic& t, const Message& msg, const Status& valid, Time now) const {
  std::unique_lock lock(t.mu);
  if (t.closed) return Fail(ErrClosed);
  auto it = t.subscribers.find(msg.from);
  // An unknown sender is refused before any score changes; from here on, LastSeen is updated even
  // for messages that are then rejected.
  if (it == t.subscribers.end()) return Fail(ErrUnknownPeer);
  Subscriber& sub = it->second;
  sub.LastSeen = now;
  // A bad signature, or a key other than the one AddPeer stored, costs kScoreBadMessage. The first
  // case returns VerifyMessage's error unchanged; the second returns ErrInvalidSignature.
  if (!valid || msg.from_key != sub.PubKey) {
    sub.Score += kScoreBadMessage;
    if (!valid) return valid;
    return Fail(ErrInvalidSignature);
  }
  // Duplicates are refused without a score change and without using up the rate window.
  if (t.messageIDs.contains(msg.id)) return Fail(ErrDuplicate);
  if (!allowLocked(t, msg.from, now)) {
    sub.Score += kScoreRateLimited;
    return Fail(ErrRateLimited);
  }
  sub.Score += kScoreAccepted;
  ++sub.MsgCount;
  sub.LastMsgAt = now;
  bufferLocked(t, msg);
  return {};
}

Status PubSub::Deliver(const Message& msg) {
  if (msg.data.size() > kMaxDataSize) return Fail(ErrDataTooLarge);
  if (IsClosed()) return Fail(ErrClosed);
  auto t = findTopic(msg.topic);
  if (!t) return Fail(ErrTopicNotFound);
  // Verified before taking the topic lock: the check is the slow part.
  const Status valid = VerifyMessage(msg);
  // acceptRemote checks closed again under the topic lock, since Close may run after the check
  // above.
  if (auto st = acceptRemote(*t, msg, valid, clock_.Now()); !st) return st;
  deliver(handlersFor(msg.topic), msg);
  return {};
}

void PubSub::DecayScores() {
  std::vector<std::shared_ptr<Topic>> snapshot;
  {
    std::shared_lock lock(mu_);
    if (closed_) return;
    snapshot.reserve(topics_.size());
    for (const auto& [name, topic] : topics_) snapshot.push_back(topic);
  }
  // The topics were copied out first, so mu_ is not held while each topic is locked.
  for (const auto& topic : snapshot) {
    std::unique_lock lock(topic->mu);
    for (auto& [id, sub] : topic->subscribers) sub.Score *= kScoreDecayFactor;
  }
}

void PubSub::Close() {
  std::vector<std::shared_ptr<Topic>> snapshot;
  std::map<std::string, std::vector<Handler>> handlers;
  {
    std::unique_lock lock(mu_);
    closed_ = true;
    for (const auto& [name, topic] : topics_) snapshot.push_back(topic);
    handlers.swap(handlers_);  // released below, outside the lock
  }
  // Topics stay in topics_ and keep their subscribers, so Topics() still lists them; only their
  // closed flag is set and their buffers emptied.
  for (const auto& topic : snapshot) {
    std::unique_lock lock(topic->mu);
    topic->closed = true;
    topic->messages.clear();
    topic->messageIDs.clear();
  }
}

bool PubSub::IsClosed() const {
  std::shared_lock lock(mu_);
  return closed_;
}

std::vector<std::string> PubSub::Topics() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  out.reserve(topics_.size());
  for (const auto& [name, topic] : topics_) out.push_back(name);
  return out;
}

std::vector<Subscriber> PubSub::Subscribers(const std::string& topic) const {
  auto t = findTopic(topic);
  if (!t) return {};
  std::shared_lock lock(t->mu);
  std::vector<Subscriber> out;
  out.reserve(t->subscribers.size());
  for (const auto& [id, sub] : t->subscribers) out.push_back(sub);
  return out;
}

std::optional<Subscriber> PubSub::GetSubscriber(const std::string& topic, const std::string& nodeID) const {
  auto t = findTopic(topic);
  if (!t) return std::nullopt;
  std::shared_lock lock(t->mu);
  auto it = t->subscribers.find(nodeID);
  if (it == t->subscribers.end()) return std::nullopt;
  return it->second;
}

std::vector<Message> PubSub::Messages(const std::string& topic) const {
  auto t = findTopic(topic);
  if (!t) return {};
  std::shared_lock lock(t->mu);
  return std::vector<Message>(t->messages.begin(), t->messages.end());
}

}  // namespace vlm::pubsub
