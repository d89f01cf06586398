// The Node: owns every component of one participant for the life of the
// process, its UDP socket, its connection table and its background work.
//
// Construction follows a fixed order (data directory, identity, overlay state,
// abuse resistance, managers, persistence); Start binds the socket and starts
// the receive loop, maintenance, the seen-message cleaner and the bootstrap
// routine; Stop ends the work and saves every store.
//
// Locks: `mu_` guards connections_ and localPoW_; `seenMu_` guards
// seenMessages_. The two are never held together. When `mu_` is held while
// calling another component, `mu_` comes first.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/executor.h"
#include "config/config.h"
#include "identity/identity.h"
#include "node/address.h"
#include "node/data_dir_lock.h"
#include "node/message.h"
#include "security/pow.h"

namespace boost::asio { class io_context; }
namespace vlm::peer { class Store; }
namespace vlm::dht { class DHT; }
namespace vlm::pubsub { class PubSub; }
namespace vlm::cap { class Store; }
namespace vlm::chat { class ChatManager; struct Message; }
namespace vlm::security {
class RateLimiter;
class BanList;
class PeerScorer;
class NonceTracker;
class MessageValidator;
class HardwareKeyManager;
}  // namespace vlm::security

namespace vlm::node {

class Runtime;
class UdpTransport;

// Threads for proof-of-work solving, and so the number of solves at a time.
inline constexpr size_t kComputeThreads = 2;

// A live peer as this node sees it.
struct PeerConn {
  std::string NodeID;     // as carried in its messages
  Bytes PublicKey;        // from its last accepted message
  std::string Address;    // UDP source address text
  Time LastSeen;          // last accepted message or pong
};

struct NodeOptions {
  const Clock* clock = &SystemClock::Instance();
  size_t io_threads = 0;        // 0: one per core
  size_t blocking_threads = 2;  // saves, name lookups
  // Where console text goes (received chat lines, lookup replies); standard output by default.
  std::function<void(std::string_view)> console;
};

class Node {
 public:
  // Builds the node; on failure nothing is started and no store is written.
  static Result<std::unique_ptr<Node>> NewNode(config::Config cfg, std::string name, NodeOptions options = {});
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  Status Start(const std::string& listenAddr);
  void Stop();

  // ---- identity and state ----
  std::string NodeID() const { return identity_.NodeID(); }
  const identity::Identity& Identity() const { return identity_; }
  const std::string& Name() const { return name_; }
  const config::Config& Config() const { return config_; }
  // The bound UDP address ("127.0.0.1:40001"), empty before Start.
  std::string LocalAddress() const;
  std::vector<PeerConn> Connections() const;
  // Counters since start: datagrams read from the socket, and envelopes that
  // passed every intake check.
  struct IntakeStats {
    uint64_t received = 0;
    uint64_t accepted = 0;
  };
  IntakeStats Stats() const { return {received_.load(), accepted_.load()}; }
  std::optional<PeerConn> Connection(const std::string& nodeID) const;
  bool HasSeen(const std::string& msgID) const;

  chat::ChatManager& ChatMgr() { return *chatMgr_; }
  dht::DHT& DHT() { return *dht_; }
  peer::Store& PeerStore() { return *peerStore_; }
  pubsub::PubSub& PubSub() { return *pubsub_; }
  cap::Store& CapStore() { return *capStore_; }
  security::BanList& BanList() { return *banList_; }
  security::PeerScorer& PeerScorer() { return *peerScorer_; }
  security::PoWManager& PoW() { return *powManager_; }
  const Clock& clock() const { return *clock_; }
  // The node's I/O context and blocking pool, shared with the front ends
  // (the local web server) so the process runs one set of threads.
  boost::asio::io_context& IoContext();
  Executor& BlockingExecutor();

  // ---- sending ----
  // One envelope to one address (ttl 0, no msg_id). The payload must be compact JSON.
  Status SendDirect(const std::string& to, uint8_t msgType, std::string payload);
  // Floods a new gossip envelope to every connection; returns the number of writes that succeeded.
  int BroadcastGossip(uint8_t msgType, std::string payload);
  // Sends the payload to every connection by anonymous delivery; returns the number of successes.
  int Broadcast(uint8_t msgType, std::string payload);
  // Point-to-point delivery to a node ID.
  Status SendAnonymous(const std::string& destID, uint8_t msgType, std::string payload);
  // Seals a direct chat message end to end and delivers it.
  Status SendE2EEncryptedDM(const std::string& recipientID, const chat::Message& message);

  // ---- periodic work (timers call these; tests may call them directly) ----
  void MaintenanceTick();
  void CleanSeenMessages();

  // Intake entry point for one received datagram (the receive loop's callback).
  void HandleDatagram(std::string_view datagram, const UdpEndpoint& from);

 private:
  struct Inbound {
    std::string srcAddr;  // text form of the source address
    UdpEndpoint src;
    P2PMessage msg;
  };
  using Handler = void (Node::*)(const Inbound&);

  Node(config::Config cfg, identity::Identity identity, NodeOptions options);
  Status Construct(std::string name);
  void StartTimers();

  // intake.cpp
  void Intake(Inbound in);
  bool RecordSeen(const std::string& msgID);
  static const std::array<Handler, 256>& Handlers();

  // gossip.cpp
  void ForwardMessage(const P2PMessage& msg, const std::string& senderAddr);

  // discovery.cpp
  void HandlePing(const Inbound& in);
  void HandlePong(const Inbound& in);
  void HandleFindNode(const Inbound& in);
  void HandleNodes(const Inbound& in);
  void RunBootstrap();
  Status SendPing(const UdpEndpoint& to);

  // pow_handshake.cpp
  void IssueChallenge(const Inbound& in);
  void HandlePoWChallenge(const Inbound& in);
  void HandlePoWResponse(const Inbound& in);
  void HandlePoWVerified(const Inbound& in);

  // chat_handler.cpp
  void HandleChat(const Inbound& in);

  // sending helpers
  P2PMessage NewEnvelope(uint8_t msgType, std::string payload, int64_t ttl, std::string msgID) const;
  Status SendEnvelope(const UdpEndpoint& to, const P2PMessage& msg);
  Status SendDirectTo(const UdpEndpoint& to, uint8_t msgType, std::string payload);
  void PrintConsole(std::string_view text);
  void SaveAll();

  config::Config config_;
  identity::Identity identity_;
  std::string name_;
  const Clock* clock_;
  std::function<void(std::string_view)> console_;
  std::optional<DataDirLock> dataDirLock_;

  // Components, in construction order (released in reverse).
  std::unique_ptr<peer::Store> peerStore_;
  std::unique_ptr<cap::Store> capStore_;
  std::unique_ptr<dht::DHT> dht_;
  std::unique_ptr<pubsub::PubSub> pubsub_;
  std::unique_ptr<security::BanList> banList_;
  std::unique_ptr<security::RateLimiter> rateLimiter_;
  std::unique_ptr<security::PeerScorer> peerScorer_;
  std::unique_ptr<security::NonceTracker> nonceTracker_;
  std::unique_ptr<security::MessageValidator> validator_;
  std::unique_ptr<security::PoWManager> powManager_;
  std::unique_ptr<security::HardwareKeyManager> hwKeyMgr_;
  std::unique_ptr<chat::ChatManager> chatMgr_;

  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, PeerConn> connections_;  // guarded by mu_
  std::optional<security::ProofOfWork> localPoW_;          // guarded by mu_

  mutable std::shared_mutex seenMu_;
  std::unordered_map<std::string, Time> seenMessages_;  // guarded by seenMu_

  std::atomic<bool> started_{false};
  std::atomic<bool> stopped_{false};
  std::atomic<int> activeSolves_{0};
  std::atomic<uint64_t> received_{0};
  std::atomic<uint64_t> accepted_{0};

  // Declared last so it is destroyed first: its threads run tasks that use
  // every member above.
  std::unique_ptr<UdpTransport> transport_;
  std::unique_ptr<Runtime> runtime_;
};

}  // namespace vlm::node
