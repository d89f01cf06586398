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

constexpr int kNodes = 50;
constexpr int kDegree = 4;
constexpr int kLatencyRounds = 20;
// Datagrams in flight toward the hub: small enough that its socket buffer
// never overflows (the kernel charges ~2 KiB per small datagram).
constexpr uint64_t kInFlight = 48;

struct BenchNode {
  std::unique_ptr<testing::TempDir> dir;
  std::unique_ptr<node::Node> node;
  std::string address;
  std::shared_ptr<std::atomic<int>> shown = std::make_shared<std::atomic<int>>(0);
};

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
  opts.console = [counter](std::string_view) { ++*counter; };
  b.node = std::move(node::Node::NewNode(cfg, "bench", opts).value());
  if (!b.node->Start("127.0.0.1:0")) std::abort();
  b.address = b.node->LocalAddress();
  return b;
}

bool WaitUntil(const std::function<bool()>& cond, std::chrono::seconds limit) {
  const auto end = SteadyClock::now() + limit;
  while (SteadyClock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return cond();
}

void LatencyAcrossNetwork() {
  std::vector<BenchNode> nodes;
  for (int i = 0; i < kNodes; ++i) nodes.push_back(MakeNode());
  std::mt19937 rng(42);
  std::set<std::pair<int, int>> edges;
  for (int i = 0; i < kNodes; ++i) {
    while (static_cast<int>(std::count_if(edges.begin(), edges.end(), [&](auto e) {
             return e.first == i || e.second == i;
           })) < kDegree) {
      const int j = static_cast<int>(rng() % kNodes);
      if (j == i) continue;
      edges.insert({std::min(i, j), std::max(i, j)});
    }
  }
  for (auto [i, j] : edges) (void)nodes[i].node->SendDirect(nodes[j].address, node::MsgTypePing, "\"ping\"");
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
    for (auto& n : nodes) before.push_back(n.shown->load());
    auto msg = origin.node->ChatMgr().SendMessage("general", "round " + std::to_string(round));
    const auto start = SteadyClock::now();
    origin.node->BroadcastGossip(node::MsgTypeChat, chat::Marshal(*msg));
    const bool all = WaitUntil([&] {
      for (size_t k = 0; k < nodes.size(); ++k) {
        if (&nodes[k] != &origin && nodes[k].shown->load() == before[k]) return false;
      }
      return true;
    }, std::chrono::seconds(5));
    if (!all) ++incomplete;
    latencies.push_back(std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count());
  }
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

void ForwardingRate() {
  BenchNode hub = MakeNode();
  const auto to = node::ParseUdpAddress(hub.address).value();
  // Four peers that only count what the hub forwards to them.
  std::vector<Sink> sinks;
  for (int i = 0; i < kDegree; ++i) {
    sinks.push_back(MakeSocket());
    const auto kp = crypto::GenerateEd25519();
    const std::string hello = Signed(kp, 200, "{}", 0, "");
    sendto(sinks.back().fd, hello.data(), hello.size(), 0, to.addr(), to.length);
  }
  if (!WaitUntil([&] { return hub.node->Connections().size() == sinks.size(); }, std::chrono::seconds(5))) {
    std::printf("forwarding: the hub did not accept its %zu peers\n", sinks.size());
  }

  constexpr int kSenders = 200, kPerSender = 40;
  std::vector<std::pair<int, std::vector<std::string>>> senders;
  for (int s = 0; s < kSenders; ++s) {
    Sink sock = MakeSocket();
    const auto kp = crypto::GenerateEd25519();
    std::vector<std::string> msgs;
    for (int m = 0; m < kPerSender; ++m) msgs.push_back(Signed(kp, node::MsgTypeListing, "{}", 5, RandomID()));
    senders.emplace_back(sock.fd, std::move(msgs));
  }
  std::atomic<bool> done{false};
  std::atomic<uint64_t> received{0};
  std::thread counter([&] {
    std::vector<pollfd> fds;
    for (auto& s : sinks) fds.push_back(pollfd{s.fd, POLLIN, 0});
    char buf[65536];
    while (!done) {
      if (poll(fds.data(), fds.size(), 50) <= 0) continue;
      for (auto& p : fds) {
        if (p.revents & POLLIN) {
          while (recv(p.fd, buf, sizeof buf, MSG_DONTWAIT) > 0) ++received;
        }
      }
    }
  });
  const uint64_t total = static_cast<uint64_t>(kSenders) * kPerSender;
  const auto start = SteadyClock::now();
  uint64_t sent = hub.node->Stats().accepted;  // the peers' greetings count as accepted too
  for (int m = 0; m < kPerSender; ++m) {
    for (auto& [fd, msgs] : senders) {
      // Datagrams the kernel dropped are never accepted: give up on them
      // after a while instead of waiting forever.
      const auto wait_start = SteadyClock::now();
      while (sent - hub.node->Stats().accepted >= kInFlight && SteadyClock::now() - wait_start < std::chrono::milliseconds(20)) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      sendto(fd, msgs[static_cast<size_t>(m)].data(), msgs[static_cast<size_t>(m)].size(), 0, to.addr(), to.length);
      ++sent;
    }
  }
  WaitUntil([&] { return received.load() >= total * sinks.size(); }, std::chrono::seconds(5));
  const double seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
  done = true;
  counter.join();
  std::printf("forwarding: %llu gossip messages in, %llu copies out to %zu peers in %.3f s\n",
              static_cast<unsigned long long>(hub.node->Stats().accepted - sinks.size()),
              static_cast<unsigned long long>(received.load()), sinks.size(), seconds);
  std::printf("  %.0f messages forwarded per second (each to %zu peers)\n",
              static_cast<double>(received.load()) / static_cast<double>(sinks.size()) / seconds, sinks.size());
  hub.node->Stop();
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (std::getenv("SKIP_LATENCY") == nullptr) LatencyAcrossNetwork();
  ForwardingRate();
  return 0;
}
