// Gossip figures on loopback, in one process:
//  1. latency for one room message to reach every node of a 50-node network
//     where each node links to 4 random others;
//  2. how many gossip messages per second one node forwards to its 4 peers.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/random.h"
#include "chat/chat_manager.h"
#include "config/config.h"
#include "node/address.h"
#include "node/node.h"
#include "testing/temp_dir.h"

namespace {

using namespace vlm;
using SteadyClock = std::chrono::steady_clock;

// Nodes in the latency network; each one has its own temporary data directory and identity file,
// made by MakeNode.
constexpr int kNodes = 50;
// Minimum links per node in the latency graph, and the number of receive-only peers in the
// forwarding test; a node can end up with more links, because edges that later nodes add to it
// also count.
constexpr int kDegree = 4;
// Origins rotate by round index, so with 20 rounds and 50 nodes, nodes 0 through 19 each send one
// message.
constexpr int kLatencyRounds = 20;
// Datagrams in flight toward the hub: small enough that its socket buffer
// never overflows (the kernel charges ~2 KiB per small datagram).
constexpr uint64_t kInFlight = 48;

// Because node is declared after dir, it is destroyed first. The console callback holds its own
// copy of the shown pointer, so the count stays valid after the struct is moved into a vector.
struct BenchNode {
  std::unique_ptr<testing::TempDir> dir;
  std::unique_ptr<node::Node> node;
  std::string address;
  std::shared_ptr<std::atomic<int>> shown = std::make_shared<std::atomic<int>>(0);
};

// Bootstrap nodes are cleared, and each node gets one I/O thread and one blocking thread; binding
// to port 0 lets the system pick a free port, which LocalAddress reads back. A failed start aborts
// the run.
BenchNode MakeNode() {
  BenchNode b;
  b.dir = std::make_unique<testing::TempDir>();
  config::Config cfg = config::Default();
  cfg.node.data_dir = b.dir->path();
  cfg.node.identity_file = b.dir->File("identity.json");
  cfg.dht.bootstrap_nodes.clear();
  node::NodeOptions opts;
  opts.io_threads = 1;
  opts.blocking_threads = 1;
  auto counter = b.shown;
  // Counts every console line the node prints; the latency test treats a change in this count as
  // proof that the message arrived.
  opts.console = [counter](std::string_view) { ++*counter; };
  b.node = std::move(node::Node::NewNode(cfg, "bench", opts).value());
  if (!b.node->Start("127.0.0.1:0")) std::abort();
  b.address = b.node->LocalAddress();
  return b;
}

// Polled every millisecond: the latency figures are read off these waits.
bool WaitUntil(const std::function<bool()>& cond, std::chrono::seconds limit) {
  return testing::WaitFor(cond, limit, std::chrono::milliseconds(1));
}

void LatencyAcrossNetwork() {
  std::vector<BenchNode> nodes;
  for (int i = 0; i < kNodes; ++i) nodes.push_back(MakeNode());
  // A fixed seed gives the same graph on every run.
  std::mt19937 rng(42);
  std::set<std::pair<int, int>> edges;
  // Random edges are added until node i touches kDegree edges; storing each pair as (min, max)
  // counts a link once in either direction, the set absorbs duplicates, and self-links are
  // skipped.
  for (int i = 0; i < kNodes; ++i) {
    while (static_cast<int>(std::count_if(edges.begin(), edges.end(), [&](auto e) {
             return e.first == i || e.second == i;
           })) < kDegree) {
      const int j = static_cast<int>(rng() % kNodes);
      if (j == i) continue;
      edges.insert({std::min(i, j), std::max(i, j)});
    }
  }
  // A ping across each edge introduces the two nodes; the wait below checks for the connection
  // only from the i side.
  for (auto [i, j] : edges) (void)nodes[i].node->SendDirect(nodes[j].address, node::MsgTypePing, "\"ping\"");
  // Waits up to 60 s; the result is ignored, and the rounds run even if some links never formed.
  WaitUntil([&] {
    for (auto [i, j] : edges) {
      if (!nodes[i].node->Connection(nodes[j].node->NodeID())) return false;
    }
    return true;
  }, std::chrono::seconds(60));

  std::vector<double> latencies;
  int incomplete = 0;
  for (int round = 0; round < kLatencyRounds; ++round) {
    auto& origin = nodes[static_cast<size_t>(round % kNodes)];
    std::vector<int> before;
    // Snapshots every node's console count, so a node counts as reached once its count moves past
    // this value.
    for (auto& n : nodes) before.push_back(n.shown->load());
    auto msg = origin.node->ChatMgr().SendMessage("general", "round " + std::to_string(round));
    const auto start = SteadyClock::now();
    // The message is built by the origin's chat manager before the clock starts, so only the
    // gossip spread is timed.
    origin.node->BroadcastGossip(node::MsgTypeChat, chat::Marshal(*msg));
    const bool all = WaitUntil([&] {
      for (size_t k = 0; k < nodes.size(); ++k) {
        // The origin is skipped, because only the other nodes need to show the message.
        if (&nodes[k] != &origin && nodes[k].shown->load() == before[k]) return false;
      }
      return true;
    }, std::chrono::seconds(5));
    // A round that times out still records its elapsed time of about 5 s, so it shows up in the
    // max.
    if (!all) ++incomplete;
    latencies.push_back(std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count());
  }
  // Sorted so the median is element size/2 (element 10 of 20) and the max is the last element.
  std::sort(latencies.begin(), latencies.end());
  std::printf("gossip latency, %d nodes, %zu links (degree %d), %d rounds:\n", kNodes, edges.size(), kDegree,
              kLatencyRounds);
  std::printf("  median %.2f ms, max %.2f ms to reach every node; rounds that missed a node: %d\n",
              latencies[latencies.size() / 2], latencies.back(), incomplete);
  for (auto& n : nodes) n.node->Stop();
}

struct Sink {
  int fd;
  std::string address;
};

// Binds to an ephemeral loopback port and requests an 8 MiB receive buffer (8 << 20 bytes) so
// bursts from the hub have room; getsockname reads back the port the system chose.
Sink MakeSocket() {
  Sink s;
  s.fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  const int size = 8 << 20;
  setsockopt(s.fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  socklen_t len = sizeof a;
  getsockname(s.fd, reinterpret_cast<sockaddr*>(&a), &len);
  s.address = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  return s;
}

// Encodes an envelope signed by kp with the current wall-clock nanoseconds and a random value; the
// caller supplies the type, ttl and message id.
std::string Signed(const crypto::Ed25519KeyPair& kp, uint8_t type, std::string payload, int64_t ttl, std::string id) {
  node::P2PMessage msg;
  msg.type = type;
  msg.ttl = ttl;
  msg.msg_id = std::move(id);
  msg.payload.text = std::move(payload);
  node::SignEnvelope(
      msg, HexEncode(kp.public_key), kp.public_key, [&](ByteView m) { return crypto::Ed25519Sign(kp.private_key, m); },
      SystemClock::Instance().Now().UnixNanos(), RandomUint64());
  return node::EncodeEnvelope(msg);
}

// Messages come in from kUpstream peers (each within its rate limit) and the
// hub passes each one on to every other connection: the other upstream peers
// and its kDegree downstream peers. Every socket is drained, as real peers'
// would be.
void ForwardingRate() {
  // 16 senders × 40 messages = 640 gossip messages in total.
  constexpr int kUpstream = 16, kPerSender = 40;
  BenchNode hub = MakeNode();
  const auto to = node::ParseUdpAddress(hub.address).value();
  struct Peer {
    Sink sock;
    std::vector<std::string> messages;
  };
  std::vector<Peer> peers;
  // The first kUpstream sockets send messages; the last kDegree only receive the hub's copies.
  for (int i = 0; i < kUpstream + kDegree; ++i) {
    Peer p{MakeSocket(), {}};
    const auto kp = crypto::GenerateEd25519();
    // The first datagram from every socket introduces it to the hub; the wait below expects one
    // hub connection per socket.
    const std::string hello = Signed(kp, 200, "{}", 0, "");
    sendto(p.sock.fd, hello.data(), hello.size(), 0, to.addr(), to.length);
    if (i < kUpstream) {
      for (int m = 0; m < kPerSender; ++m) p.messages.push_back(Signed(kp, node::MsgTypeListing, "{}", 5, RandomID()));
    }
    peers.push_back(std::move(p));
  }
  // A failure is only printed; the run continues with whatever connections exist.
  if (!WaitUntil([&] { return hub.node->Connections().size() == peers.size(); }, std::chrono::seconds(5))) {
    std::printf("forwarding: the hub did not accept its %zu peers\n", peers.size());
  }

  std::atomic<bool> done{false};
  std::atomic<uint64_t> copies{0};
  // Polls every socket with a 5 ms timeout so the done flag is rechecked, then reads each ready
  // socket without blocking until it is empty, counting every datagram as one copy.
  std::thread drain([&] {
    std::vector<pollfd> fds;
    for (auto& p : peers) fds.push_back(pollfd{p.sock.fd, POLLIN, 0});
    char buf[65536];
    while (!done) {
      if (poll(fds.data(), fds.size(), 5) <= 0) continue;
      for (auto& p : fds) {
        if (p.revents & POLLIN) {
          while (recv(p.fd, buf, sizeof buf, MSG_DONTWAIT) > 0) ++copies;
        }
      }
    }
  });
  const uint64_t messages = static_cast<uint64_t>(kUpstream) * kPerSender;
  // With 20 sockets, each message should reach 19 others.
  const uint64_t fanout = peers.size() - 1;  // everyone but the sender
  const auto start = SteadyClock::now();
  // Starts from the current accepted count, so the greetings are not counted as in flight.
  uint64_t sent = hub.node->Stats().accepted;  // the greetings count as accepted too
  // Message index is the outer loop, so the senders take turns and no single sender bursts all 40
  // at once.
  for (int m = 0; m < kPerSender; ++m) {
    for (int u = 0; u < kUpstream; ++u) {
      const auto wait_start = SteadyClock::now();
      // Waits while kInFlight sent datagrams are still unaccepted, but for at most 20 ms per
      // message, so a dropped datagram cannot stall the sender.
      while (sent - hub.node->Stats().accepted >= kInFlight &&
             SteadyClock::now() - wait_start < std::chrono::milliseconds(20)) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
      const std::string& d = peers[static_cast<size_t>(u)].messages[static_cast<size_t>(m)];
      sendto(peers[static_cast<size_t>(u)].sock.fd, d.data(), d.size(), 0, to.addr(), to.length);
      ++sent;
    }
  }
  // Expects 640 × 19 = 12160 copies and waits up to 5 s; the elapsed time includes this wait even
  // if the copies never all arrive.
  WaitUntil([&] { return copies.load() >= messages * fanout; }, std::chrono::seconds(5));
  const double seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
  done = true;
  drain.join();
  std::printf("forwarding: %llu gossip messages from %d peers, %llu copies out (%llu connections each) in %.3f s\n",
              static_cast<unsigned long long>(messages), kUpstream, static_cast<unsigned long long>(copies.load()),
              static_cast<unsigned long long>(fanout), seconds);
  // Dividing the copy count by fanout gives messages forwarded; for example, 12160 copies in 0.5 s
  // gives 1280 messages/s and 24320 datagrams/s.
  std::printf("  %.0f messages forwarded per second, %.0f datagrams sent per second\n",
              static_cast<double>(copies.load()) / static_cast<double>(fanout) / seconds,
              static_cast<double>(copies.load()) / seconds);
  hub.node->Stop();
}

}  // namespace

int main() {
  // Line buffering makes each printed line appear at once, even when output goes to a pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // Setting SKIP_LATENCY in the environment skips the 50-node test and runs only the forwarding
  // test.
  if (std::getenv("SKIP_LATENCY") == nullptr) LatencyAcrossNetwork();
  ForwardingRate();
  return 0;
}
