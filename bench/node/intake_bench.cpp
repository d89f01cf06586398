// Intake throughput: a load generator sends valid, pre-signed envelopes from
// many identities and source ports over loopback to one node, keeping a
// bounded number in flight; the node's accepted-envelope rate is printed next
// to libsodium's Ed25519 verification rate on the same number of threads,
// since signature checking should be the only heavy step on the path.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/random.h"
#include "config/config.h"
#include "node/address.h"
#include "node/node.h"
#include "testing/temp_dir.h"

namespace {

using namespace vlm;
using SteadyClock = std::chrono::steady_clock;

constexpr int kSenders = 400;           // identities, each with its own socket
constexpr int kMessagesPerSender = 40;  // within the rate limiter's burst of 50
// Small enough that the node's socket buffer never overflows (the kernel
// charges ~2 KiB per small datagram against it).
constexpr uint64_t kInFlight = 48;
constexpr int kBatch = 16;  // datagrams per sendmmsg

struct Sender {
  int fd;
  std::vector<std::string> datagrams;
};

double ProcessCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// CPU seconds one verification costs, from the last VerificationsPerSecond run.
double g_verify_cpu_per_op = 0;

double VerificationsPerSecond(unsigned threads) {
  const auto kp = crypto::GenerateEd25519();
  const std::string text(140, 'x');
  const Bytes sig = crypto::Ed25519Sign(kp.private_key, AsBytes(text));
  std::atomic<uint64_t> total{0};
  std::vector<std::thread> pool;
  const double cpu_start = ProcessCpuSeconds();
  const auto end = SteadyClock::now() + std::chrono::seconds(2);
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      uint64_t n = 0;
      while (SteadyClock::now() < end) {
        for (int i = 0; i < 64; ++i) n += crypto::Ed25519Verify(kp.public_key, AsBytes(text), sig);
      }
      total += n;
    });
  }
  for (auto& t : pool) t.join();
  g_verify_cpu_per_op = (ProcessCpuSeconds() - cpu_start) / static_cast<double>(total);
  return static_cast<double>(total) / 2.0;
}

}  // namespace

int main() {
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  testing::TempDir dir;
  config::Config cfg = config::Default();
  cfg.node.data_dir = dir.path();
  cfg.node.identity_file = dir.File("identity.json");
  cfg.dht.bootstrap_nodes.clear();
  node::NodeOptions opts;
  opts.io_threads = threads;
  opts.console = [](std::string_view) {};
  auto created = node::Node::NewNode(cfg, "bench", opts);
  if (!created) {
    std::fprintf(stderr, "node: %s\n", created.error().text().c_str());
    return 1;
  }
  auto& n = **created;
  if (!n.Start("127.0.0.1:0")) return 1;
  const auto target = node::ParseUdpAddress(n.LocalAddress()).value();

  std::vector<Sender> senders(kSenders);
  for (auto& s : senders) {
    s.fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    const auto kp = crypto::GenerateEd25519();
    const std::string id = HexEncode(kp.public_key);
    const SignFunc sign = [&](ByteView m) { return crypto::Ed25519Sign(kp.private_key, m); };
    for (int i = 0; i < kMessagesPerSender; ++i) {
      node::P2PMessage msg;
      msg.type = 200;  // accepted through every check, then ignored
      msg.payload.text = R"({"bench":true,"seq":)" + std::to_string(i) + "}";
      node::SignEnvelope(msg, id, kp.public_key, sign, SystemClock::Instance().Now().UnixNanos(), RandomUint64());
      s.datagrams.push_back(node::EncodeEnvelope(msg));
    }
  }
  const uint64_t total = static_cast<uint64_t>(kSenders) * kMessagesPerSender;

  // The limit is measured just before and just after the run, on as many
  // threads as the node has I/O threads, and averaged: the machine's load
  // moves during a run.
  const double before = VerificationsPerSecond(threads);
  const double verify_cpu_before = g_verify_cpu_per_op;
  const double cpu_start = ProcessCpuSeconds();
  const auto start = SteadyClock::now();
  uint64_t sent = 0;
  // Batches from one socket in one system call keep the generator's share of
  // the two cores small; sockets take turns so every source stays within
  // its rate limit.
  for (int first = 0; first < kMessagesPerSender; first += kBatch) {
    for (auto& s : senders) {
      const int count = std::min(kBatch, kMessagesPerSender - first);
      const auto wait_start = SteadyClock::now();
      while (sent + static_cast<uint64_t>(count) - n.Stats().accepted > kInFlight &&
             SteadyClock::now() - wait_start < std::chrono::milliseconds(20)) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
      mmsghdr msgs[kBatch] = {};
      iovec iov[kBatch] = {};
      for (int i = 0; i < count; ++i) {
        std::string& d = s.datagrams[static_cast<size_t>(first + i)];
        iov[i] = {d.data(), d.size()};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_hdr.msg_name = const_cast<sockaddr*>(target.addr());
        msgs[i].msg_hdr.msg_namelen = target.length;
      }
      sendmmsg(s.fd, msgs, static_cast<unsigned>(count), 0);
      sent += static_cast<uint64_t>(count);
    }
  }
  // Wait for the tail (or for what was dropped to stop mattering).
  auto last_change = SteadyClock::now();
  uint64_t last = 0;
  while (n.Stats().accepted < total && SteadyClock::now() - last_change < std::chrono::seconds(1)) {
    if (n.Stats().accepted != last) {
      last = n.Stats().accepted;
      last_change = SteadyClock::now();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const double seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
  const double intake_cpu = ProcessCpuSeconds() - cpu_start;  // node threads and the generator
  const auto stats = n.Stats();
  n.Stop();
  const double intake = static_cast<double>(stats.accepted) / seconds;
  const double verify = (before + VerificationsPerSecond(threads)) / 2;
  const double verify_cpu = (verify_cpu_before + g_verify_cpu_per_op) / 2;
  const double intake_cpu_per_envelope = intake_cpu / static_cast<double>(stats.accepted);
  std::printf("intake: %llu of %llu envelopes accepted in %.3f s (received %llu)\n",
              static_cast<unsigned long long>(stats.accepted), static_cast<unsigned long long>(total), seconds,
              static_cast<unsigned long long>(stats.received));
  std::printf("intake rate:           %10.0f envelopes/s on %u I/O threads\n", intake, threads);
  std::printf("Ed25519 verify limit:  %10.0f verifications/s on %u threads\n", verify, threads);
  std::printf("ratio:                 %10.1f %% (target >= 60 %%)\n", 100.0 * intake / verify);
  // On a shared machine the wall-clock rates move with other load; CPU time
  // per envelope against CPU time per verification does not.
  std::printf("CPU per envelope:      %10.1f us (whole process, load generator included)\n",
              intake_cpu_per_envelope * 1e6);
  std::printf("CPU per verification:  %10.1f us\n", verify_cpu * 1e6);
  std::printf("CPU ratio:             %10.1f %% of intake CPU is the signature check\n",
              100.0 * verify_cpu / intake_cpu_per_envelope);
  for (auto& s : senders) close(s.fd);
  return 0;
}
