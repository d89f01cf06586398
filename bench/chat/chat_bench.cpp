// Chat manager figures:
//  - ReceiveMessage into one room per second, beside raw Ed25519
//    verifications per second of the same signing texts (the physical limit);
//  - Save of six rooms of 500 messages and 100 conversations;
//  - ReceiveMessage latency while large saves run back to back, against the
//    same without saves: the manager's lock is held only for the snapshot,
//    never while encoding or writing.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "base/crypto.h"
#include "base/executor.h"
#include "chat/chat_manager.h"

namespace vlm::chat {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Background saves are dropped so that each figure measures one thing.
class DropExecutor final : public Executor {
 public:
  void Post(Task) override {}
};

struct Identity {
  std::string id;
  crypto::Ed25519KeyPair keys;
  static Identity FromSeed(uint8_t a, uint8_t b = 0) {
    Bytes seed(crypto::kEd25519SeedSize, a);
    seed[1] = b;
    Identity identity{"", crypto::Ed25519FromSeed(seed).value()};
    identity.id = HexEncode(identity.keys.public_key);
    return identity;
  }
  SignFunc Signer() const {
    return [key = keys.private_key](ByteView data) { return crypto::Ed25519Sign(key, data); };
  }
};

Message Signed(const Identity& from, const std::string& room, size_t contentSize, const std::string& receiver = "") {
  Message msg;
  msg.id = GenerateMsgID();
  msg.type = receiver.empty() ? MsgTypeText : MsgTypeDM;
  msg.room = room;
  msg.sender_id = from.id;
  msg.sender_key = from.keys.public_key;
  msg.nick = "peer";
  msg.content = std::string(contentSize, 'x');
  msg.timestamp = SystemClock::Instance().Now();
  msg.receiver_id = receiver;
  msg.signature = crypto::Ed25519Sign(from.keys.private_key, AsBytes(SigningRecord(msg)));
  return msg;
}

class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/vlm-chat-bench-XXXXXX";
    path_ = mkdtemp(pattern);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

const Identity& Local() {
  static const Identity local = Identity::FromSeed(1);
  return local;
}

std::unique_ptr<ChatManager> NewManager(Executor& background) {
  return std::make_unique<ChatManager>(Local().id, Local().keys.public_key, "bench", Local().Signer(), background);
}

double VerificationsPerSecond(const std::vector<Message>& msgs) {
  std::vector<std::string> texts;
  for (const auto& m : msgs) texts.push_back(SigningRecord(m));
  const auto start = SteadyClock::now();
  size_t ok = 0;
  for (size_t i = 0; i < msgs.size(); ++i) {
    ok += crypto::Ed25519Verify(msgs[i].sender_key, AsBytes(texts[i]), msgs[i].signature);
  }
  benchmark::DoNotOptimize(ok);
  const double seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
  return static_cast<double>(msgs.size()) / seconds;
}

constexpr size_t kPreSigned = 8192;

// Receive rate into one room, the signature check included. Raw Ed25519
// verifications of the same texts are timed right before and after in the
// same run; "receive_per_verify" is the receive rate over their mean rate.
void BM_ReceiveMessage(benchmark::State& state) {
  const size_t contentSize = static_cast<size_t>(state.range(0));
  const Identity peer = Identity::FromSeed(2);
  std::vector<Message> msgs;
  for (size_t i = 0; i < kPreSigned; ++i) msgs.push_back(Signed(peer, "general", contentSize));
  const double verifyBefore = VerificationsPerSecond(msgs);

  DropExecutor drop;
  auto manager = NewManager(drop);
  size_t next = 0;
  SteadyClock::duration paused{};
  const auto start = SteadyClock::now();
  for (auto _ : state) {
    if (next == msgs.size()) {
      state.PauseTiming();
      const auto pauseStart = SteadyClock::now();
      manager = NewManager(drop);  // keep every message new
      next = 0;
      paused += SteadyClock::now() - pauseStart;
      state.ResumeTiming();
    }
    auto r = manager->ReceiveMessage(msgs[next++]);
    benchmark::DoNotOptimize(r);
  }
  const double seconds = std::chrono::duration<double>(SteadyClock::now() - start - paused).count();
  const double verifyRate = (verifyBefore + VerificationsPerSecond(msgs)) / 2;
  const double receiveRate = static_cast<double>(state.iterations()) / seconds;
  state.SetItemsProcessed(state.iterations());
  state.counters["verify_per_s"] = verifyRate;
  state.counters["receive_per_s"] = receiveRate;
  state.counters["receive_per_verify"] = receiveRate / verifyRate;
}
BENCHMARK(BM_ReceiveMessage)->Arg(100)->Arg(4000)->Unit(benchmark::kMicrosecond);

// Raw Ed25519 verifications of the same signing texts, for reference.
void BM_Ed25519Verify(benchmark::State& state) {
  const size_t contentSize = static_cast<size_t>(state.range(0));
  const Message msg = Signed(Identity::FromSeed(2), "general", contentSize);
  const std::string text = SigningRecord(msg);
  for (auto _ : state) {
    bool ok = crypto::Ed25519Verify(msg.sender_key, AsBytes(text), msg.signature);
    benchmark::DoNotOptimize(ok);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Ed25519Verify)->Arg(100)->Arg(4000)->Unit(benchmark::kMicrosecond);

// Six rooms of 500 messages and 100 conversations of 50 messages each.
std::unique_ptr<ChatManager> LargeManager(Executor& background, const std::string& dataDir) {
  auto manager = NewManager(background);
  if (auto st = manager->SetDataDir(dataDir); !st) std::abort();
  const Identity peer = Identity::FromSeed(2);
  for (const char* room : {"general", "market", "help", "random", "tech", "privacy"}) {
    for (int i = 0; i < 500; ++i) {
      if (!manager->ReceiveMessage(Signed(peer, room, 200))) std::abort();
    }
  }
  for (uint8_t p = 0; p < 100; ++p) {
    const Identity other = Identity::FromSeed(3, p);
    for (int i = 0; i < 50; ++i) {
      if (!manager->ReceiveMessage(Signed(other, "", 200, Local().id))) std::abort();
    }
  }
  return manager;
}

void BM_Save(benchmark::State& state) {
  TempDir dir;
  DropExecutor drop;
  auto manager = LargeManager(drop, dir.path());
  for (auto _ : state) {
    if (auto st = manager->Save(); !st) state.SkipWithError(st.error().text().c_str());
  }
  state.counters["file_bytes"] = static_cast<double>(std::filesystem::file_size(dir.path() + "/chat/chat.json"));
}
BENCHMARK(BM_Save)->Unit(benchmark::kMillisecond);

// One pass of 2000 receives (into a seventh room) timed one by one, with or
// without a thread saving the large state back to back meanwhile. Beside each
// receive, BlockUser (the manager's write lock and nothing else) shows how
// long a writer waits for the lock: at most the snapshot, never the save.
void BM_ReceiveLatencyDuringSaves(benchmark::State& state) {
  const bool saving = state.range(0) != 0;
  TempDir dir;
  DropExecutor drop;
  auto manager = LargeManager(drop, dir.path());
  const Identity prober = Identity::FromSeed(4);
  std::vector<Message> probes;
  for (int i = 0; i < 2000; ++i) probes.push_back(Signed(prober, "probe", 200));

  std::vector<double> latenciesUs;
  std::vector<double> lockWaitsUs;
  std::vector<double> savesMs;
  for (auto _ : state) {
    std::atomic<bool> stop = false;
    std::thread saver([&] {
      while (saving && !stop) {
        const auto t0 = SteadyClock::now();
        if (!manager->Save()) std::abort();
        savesMs.push_back(std::chrono::duration<double, std::milli>(SteadyClock::now() - t0).count());
      }
    });
    for (const auto& msg : probes) {
      const auto t0 = SteadyClock::now();
      auto r = manager->ReceiveMessage(msg);
      latenciesUs.push_back(std::chrono::duration<double, std::micro>(SteadyClock::now() - t0).count());
      benchmark::DoNotOptimize(r);
      const auto t1 = SteadyClock::now();
      manager->BlockUser("nobody");
      lockWaitsUs.push_back(std::chrono::duration<double, std::micro>(SteadyClock::now() - t1).count());
    }
    stop = true;
    saver.join();
  }
  auto quantile = [](std::vector<double>& v, double q) {
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1))];
  };
  state.counters["recv_p50_us"] = quantile(latenciesUs, 0.5);
  state.counters["recv_p99_us"] = quantile(latenciesUs, 0.99);
  state.counters["recv_max_us"] = latenciesUs.back();
  state.counters["lock_p99_us"] = quantile(lockWaitsUs, 0.99);
  state.counters["lock_max_us"] = lockWaitsUs.back();
  state.counters["saves"] = static_cast<double>(savesMs.size());
  state.counters["save_mean_ms"] =
      savesMs.empty() ? 0.0 : std::accumulate(savesMs.begin(), savesMs.end(), 0.0) / savesMs.size();
}
BENCHMARK(BM_ReceiveLatencyDuringSaves)->ArgName("saving")->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vlm::chat

BENCHMARK_MAIN();
