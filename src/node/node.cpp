/*
 * Builds, starts, stops and tears down a Node. NewNode creates and locks the data directory and
 * loads or creates the identity, then the private constructor sizes the thread runtime and
 * Construct builds each component in a fixed order and starts the cleanup timers. Start binds the
 * UDP socket, routes datagrams to HandleDatagram, and schedules maintenance, the seen-message
 * cleaner and, when bootstrap nodes are configured, the bootstrap routine. Stop cancels work,
 * closes the socket and pub/sub and saves the stores; the destructor calls Stop when needed, then
 * shuts down threads before releasing the socket.
 */
#include "node/node.h"

#include <unistd.h>

#include <algorithm>
#include <thread>

#include "base/files.h"
#include "base/log.h"
#include "base/strings.h"
#include "cap/capability.h"
#include "chat/chat_manager.h"
#include "dht/dht.h"
#include "node/runtime.h"
#include "node/transport.h"
#include "peer/store.h"
#include "pubsub/pubsub.h"
#include "security/ban_list.h"
#include "security/hwkey.h"
#include "security/nonce_tracker.h"
#include "security/peer_scorer.h"
#include "security/rate_limiter.h"
#include "security/validator.h"

namespace vlm::node {

namespace {

// Construction parameters of the components.
constexpr int kMaxStoredPeers = 1000;
constexpr int64_t kMaxBucketSize = 1000;
constexpr int kPubSubMaxTopics = 100;
constexpr int kPubSubMaxPeersPerTopic = 50;
constexpr int kPubSubBufferSize = 1000;
constexpr auto kPubSubDecayInterval = std::chrono::seconds(60);
constexpr auto kPubSubRateWindow = std::chrono::seconds(1);
constexpr int kPubSubRateMessages = 10;
constexpr size_t kMaxBans = 10000;
constexpr double kRateLimitPerSecond = 10;
constexpr int kRateLimitBurst = 50;
constexpr auto kNonceWindow = std::chrono::minutes(5);
constexpr size_t kMaxNonces = 100000;
constexpr size_t kMaxMessageSize = kMaxDatagramSize;  // the validator's configured limit
constexpr int kPoWDifficulty = 20;
constexpr const char* kHardwareKeyPath = "m/44'/607'/0'/0'/0'";

// Periods of the background work.
constexpr auto kMaintenancePeriod = std::chrono::seconds(30);
constexpr auto kSeenCleanerPeriod = std::chrono::seconds(60);
constexpr auto kRateLimiterCleanupPeriod = std::chrono::minutes(5);
constexpr auto kBanCleanupPeriod = std::chrono::seconds(60);
constexpr auto kScoreDecayPeriod = std::chrono::hours(1);
// Nonces are swept twice per replay window: with the 5-minute window, every 2.5 minutes.
constexpr auto kNonceCleanupPeriod = kNonceWindow / 2;
constexpr auto kPoWCleanupPeriod = std::chrono::seconds(60);

// Default console sink: loops because write may accept fewer bytes than asked; an error or a
// zero-byte write ends it silently and drops the rest.
void WriteStdout(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

Node::Node(config::Config cfg, identity::Identity identity, NodeOptions options)
    : config_(std::move(cfg)),
      identity_(std::move(identity)),
      clock_(options.clock),
      console_(options.console ? std::move(options.console) : WriteStdout) {
  // io_threads 0 means one per hardware thread; hardware_concurrency may report 0, so at least one
  // I/O thread is used.
  const size_t io = options.io_threads != 0 ? options.io_threads : std::max(1u, std::thread::hardware_concurrency());
  runtime_ = std::make_unique<Runtime>(io, options.blocking_threads, kComputeThreads);
}

Result<std::unique_ptr<Node>> Node::NewNode(config::Config cfg, std::string name, NodeOptions options) {
  // A null clock is replaced with the system clock, since identity loading and Construct
  // dereference it.
  if (options.clock == nullptr) options.clock = &SystemClock::Instance();
  const std::string dataDir = cfg.node.data_dir;
  if (auto st = MakeDirs(dataDir, 0700); !st) return Fail("failed to create data dir", st.error());
  // Two processes on one directory would overwrite each other's saves.
  auto lock = DataDirLock::Acquire(dataDir);
  if (!lock) return Fail("failed to lock data dir", lock.error());
  // Directory and identity come before the node exists, so a failure here leaves no component
  // built.
  auto identity = identity::Identity::LoadOrCreate(cfg.node.identity_file, *options.clock);
  if (!identity) return Fail("failed to load identity", identity.error());

  std::unique_ptr<Node> node(new Node(std::move(cfg), std::move(*identity), std::move(options)));
  // The lock moves into the node so the directory stays locked for the node's lifetime; if
  // Construct fails, the node and its lock are released on return.
  node->dataDirLock_ = std::move(*lock);
  if (auto st = node->Construct(std::move(name)); !st) return Fail(st.error());
  return node;
}

Status Node::Construct(std::string name) {
  const Clock& clock = *clock_;
  const std::string dataDir = config_.node.data_dir;
  const Bytes& publicKey = identity_.PublicKey();
  const SignFunc signer = identity_.Signer();

  peerStore_ = std::make_unique<peer::Store>(
      peer::StoreConfig{.Path = JoinPath(dataDir, "peers.json"), .MaxPeers = kMaxStoredPeers}, clock);
  capStore_ = std::make_unique<cap::Store>(clock);

  dht::Config dhtConfig;
  // The DHT's local ID is the first kIDSize bytes of the public key, the same slice Intake passes
  // to the DHT for senders.
  dhtConfig.LocalID = Bytes(publicKey.begin(), publicKey.begin() + dht::kIDSize);
  dhtConfig.LocalPubKey = publicKey;
  dhtConfig.Signer = signer;
  // Values from the file are int64; out-of-range ones must not wrap.
  dhtConfig.K = static_cast<int>(std::clamp<int64_t>(config_.dht.k, 0, kMaxBucketSize));
  // Same clamp for Alpha: a configured -3 becomes 0 and 5000 becomes kMaxBucketSize, 1000.
  dhtConfig.Alpha = static_cast<int>(std::clamp<int64_t>(config_.dht.alpha, 0, kMaxBucketSize));
  dhtConfig.RecordTTL = config_.dht.record_ttl;
  dhtConfig.RefreshInterval = config_.dht.refresh_interval;
  dhtConfig.BootstrapNodes = config_.dht.bootstrap_nodes;
  dht_ = std::make_unique<dht::DHT>(std::move(dhtConfig), peerStore_.get(), clock);

  pubsub::Config psConfig;
  psConfig.LocalID = identity_.NodeID();
  psConfig.LocalPubKey = publicKey;
  psConfig.Signer = signer;
  psConfig.MaxTopics = kPubSubMaxTopics;
  psConfig.MaxPeersPerTopic = kPubSubMaxPeersPerTopic;
  psConfig.MessageBufferSize = kPubSubBufferSize;
  psConfig.ScoreDecayInterval = kPubSubDecayInterval;
  psConfig.RateLimitWindow = kPubSubRateWindow;
  psConfig.RateLimitMessages = kPubSubRateMessages;
  pubsub_ = std::make_unique<pubsub::PubSub>(std::move(psConfig), clock);

  banList_ = std::make_unique<security::BanList>(kMaxBans, clock);
  rateLimiter_ = std::make_unique<security::RateLimiter>(kRateLimitPerSecond, kRateLimitBurst, clock);
  // The scorer holds a reference to the ban list, so banList_ is built before it and, by member
  // order, destroyed after it.
  peerScorer_ = std::make_unique<security::PeerScorer>(*banList_, clock);
  nonceTracker_ = std::make_unique<security::NonceTracker>(kNonceWindow, kMaxNonces, clock);
  validator_ = std::make_unique<security::MessageValidator>(kMaxMessageSize);
  powManager_ = std::make_unique<security::PoWManager>(kPoWDifficulty, clock);

  hwKeyMgr_ = std::make_unique<security::HardwareKeyManager>();
  hwKeyMgr_->SetKeyPath(kHardwareKeyPath);
  if (auto keys = hwKeyMgr_->DetectHardwareKeys(); !keys.empty()) {
    log::Printf("[SECURITY] Hardware key detected: {}", keys.front().Name);
    // The device only announces itself: envelopes stay signed by the node's own key.
    if (hwKeyMgr_->Initialize(keys.front())) log::Line("[SECURITY] Using hardware key for signing");
  }

  // An empty name becomes "anon-" followed by the node ID shortened to 8.
  name_ = name.empty() ? "anon-" + std::string(Shorten(identity_.NodeID(), 8)) : std::move(name);

  chatMgr_ = std::make_unique<chat::ChatManager>(identity_.NodeID(), publicKey, name_, signer,
                                                 runtime_->Blocking(), clock);
  chatMgr_->OnMessage([this](const chat::Message& msg) {
    // Every field comes from another node: it must not drive the terminal.
    PrintConsole(fmt::format("\n[CHAT] [{}] {}: {}\n> ", TerminalSafe(msg.room), TerminalSafe(msg.nick),
                             TerminalSafe(msg.content)));
  });

  // A failed chat directory only loses chat persistence and the node still builds; ban list and
  // scorer directory errors are ignored outright.
  if (auto st = chatMgr_->SetDataDir(dataDir); !st) {
    log::Printf("[CHAT] Warning: Could not enable persistence: {}", st.error().text());
  } else {
    log::Printf("[CHAT] Persistence enabled in {}/chat", dataDir);
  }
  (void)banList_->SetDataDir(dataDir);
  (void)peerScorer_->SetDataDir(dataDir);

  StartTimers();
  return {};
}

// These timers start at construction, before Start; maintenance and the seen-message cleaner are
// added only by Start. Ban and score saves are posted to the blocking pool so the timer's thread
// does not wait on disk.
void Node::StartTimers() {
  Runtime& rt = *runtime_;
  rt.Every(kRateLimiterCleanupPeriod, [this] { rateLimiter_->CleanUp(); });
  rt.Every(kBanCleanupPeriod, [this] {
    banList_->CleanUp();
    runtime_->Blocking().Post([this] { (void)banList_->Save(); });
  });
  rt.Every(kScoreDecayPeriod, [this] {
    peerScorer_->Decay();
    runtime_->Blocking().Post([this] { (void)peerScorer_->Save(); });
  });
  rt.Every(kNonceCleanupPeriod, [this] { nonceTracker_->CleanUp(); });
  rt.Every(kPoWCleanupPeriod, [this] { powManager_->CleanUp(); });
  rt.Every(kPubSubDecayInterval, [this] { pubsub_->DecayScores(); });
}

Node::~Node() {
  // Stop runs only if Start succeeded and Stop was not already called, so a node that never
  // started is torn down without a final save.
  if (started_ && !stopped_) Stop();
  // Threads first: their tasks use every component. Then the socket, while
  // the I/O context it belongs to still exists.
  runtime_->Shutdown();
  transport_.reset();
  runtime_.reset();
}

// Resolve or bind errors return before any state changes; started_ is set only once the socket
// exists, just before receiving begins.
Status Node::Start(const std::string& listenAddr) {
  auto local = ResolveUdpAddress(listenAddr);
  if (!local) return Fail("invalid address", local.error());
  auto transport = UdpTransport::Listen(*runtime_, *local);
  if (!transport) return Fail("failed to listen", transport.error());
  transport_ = std::move(*transport);
  started_ = true;
  transport_->StartReceiving([this](std::string_view datagram, const UdpEndpoint& from) {
    HandleDatagram(datagram, from);
  });
  // The timer only posts maintenance to the blocking pool, since each tick pings peers and saves
  // every store to disk.
  runtime_->Every(kMaintenancePeriod, [this] { runtime_->Blocking().Post([this] { MaintenanceTick(); }); });
  runtime_->Every(kSeenCleanerPeriod, [this] { CleanSeenMessages(); });
  if (!config_.dht.bootstrap_nodes.empty()) {
    runtime_->Blocking().Post([this] { RunBootstrap(); });
  }
  return {};
}

void Node::Stop() {
  // exchange makes the body run once, whether Stop is called repeatedly or again from the
  // destructor.
  if (stopped_.exchange(true)) return;
  log::Line("[NODE] Shutting down and saving state...");
  runtime_->Cancel();
  if (transport_) transport_->Close();
  pubsub_->Close();
  SaveAll();
  log::Line("[NODE] State saved successfully");
}

void Node::SaveAll() {
  // Save errors are not fatal: the next tick tries again.
  (void)peerStore_->Save();
  (void)chatMgr_->Save();
  (void)banList_->Save();
  (void)peerScorer_->Save();
}

// Empty before Start, because transport_ stays null until a socket is bound.
std::string Node::LocalAddress() const {
  if (!transport_) return "";
  return transport_->LocalEndpoint().ToString();
}

// Returns copies taken under a shared lock, so callers can iterate without holding mu_.
std::vector<PeerConn> Node::Connections() const {
  std::shared_lock lock(mu_);
  std::vector<PeerConn> out;
  out.reserve(connections_.size());
  for (const auto& [id, conn] : connections_) out.push_back(conn);
  return out;
}

std::optional<PeerConn> Node::Connection(const std::string& nodeID) const {
  std::shared_lock lock(mu_);
  auto it = connections_.find(nodeID);
  if (it == connections_.end()) return std::nullopt;
  return it->second;
}

bool Node::HasSeen(const std::string& msgID) const {
  std::shared_lock lock(seenMu_);
  return seenMessages_.contains(msgID);
}

boost::asio::io_context& Node::IoContext() { return runtime_->io(); }

Executor& Node::BlockingExecutor() { return runtime_->Blocking(); }

void Node::PrintConsole(std::string_view text) { console_(text); }

}  // namespace vlm::node
