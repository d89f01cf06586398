// Proof-of-work solver throughput against the physical limit of one core: the
// rate of raw SHA-256 block compressions through the same OpenSSL routine.
// Every solver attempt costs one compression (the 104-byte preimage's first
// block is hashed once per challenge), so the ratio shows the loop's overhead.
#define OPENSSL_SUPPRESS_DEPRECATED

#include <benchmark/benchmark.h>
#include <openssl/sha.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/crypto.h"
#include "security/pow.h"

namespace {

using vlm::security::Challenge;
using vlm::security::SolveChallenge;

// Difficulty set on every benchmark challenge and echoed in the summary.
constexpr int kBenchDifficulty = 20;
// Number of solver iterations, and the challenge count stated in the summary.
constexpr int kSolves = 200;
constexpr size_t kSha256Block = 64;

// Filled in by SummaryReporter from the run counters, then read by main once all benchmarks
// finish; a zero means the figure was never reported.
double g_compressionsPerSecond = 0;
double g_chainedPerSecond = 0;
double g_hashesPerSecond = 0;
double g_medianSolveMs = 0;
double g_medianSolveCpuMs = 0;

// CPU time of the calling thread in milliseconds, so time while the solver thread is descheduled
// is excluded.
double ThreadCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Takes a copy, so sorting leaves the caller's vector as it was; for an even count it returns the
// upper middle, so 200 values give index 100.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Independent compressions from one fixed state, as the solver's attempts
// are: the out-of-order core may overlap consecutive blocks.
void BM_Sha256Compress(benchmark::State& state) {
  // Copying start's chaining value back into ctx before each transform makes every compression
  // begin from the same state, so the blocks do not depend on each other.
  SHA256_CTX start, ctx;
  SHA256_Init(&start);
  ctx = start;
  unsigned char block[kSha256Block] = {1, 2, 3};
  for (auto _ : state) {
    std::memcpy(ctx.h, start.h, sizeof ctx.h);
    SHA256_Transform(&ctx, block);
    benchmark::DoNotOptimize(ctx.h[0]);
  }
  // kIsRate divides the iteration count by elapsed time, which gives compressions per second.
  state.counters["compressions_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Sha256Compress)->MinTime(2.0);

// Each block chained on the previous result (as hashing one long message):
// bound by the compression's latency rather than its throughput.
void BM_Sha256CompressChained(benchmark::State& state) {
  // ctx keeps each result, so every transform must wait for the one before it.
  SHA256_CTX ctx;
  SHA256_Init(&ctx);
  unsigned char block[kSha256Block] = {1, 2, 3};
  for (auto _ : state) {
    SHA256_Transform(&ctx, block);
    benchmark::DoNotOptimize(ctx.h);
  }
  state.counters["chained_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Sha256CompressChained)->MinTime(2.0);

// Deterministic challenge for index i: the data is SHA-256 of a seed string, and the id is the hex
// of its first 16 bytes; expiry is one hour ahead, so no challenge expires during the run.
Challenge BenchChallenge(int i) {
  const std::string seed = "bench-challenge-" + std::to_string(i);
  const auto data = vlm::crypto::Sha256(vlm::AsBytes(seed));
  Challenge c;
  c.data.assign(data.begin(), data.end());
  c.id = vlm::HexEncode(vlm::ByteView(data.data(), 16));
  c.difficulty = kBenchDifficulty;
  c.expires_at = vlm::SystemClock::Instance().Now().Add(std::chrono::hours(1));
  return c;
}

void BM_SolveDifficulty20(benchmark::State& state) {
  // A fixed node id means the work for each solve depends only on the challenge.
  const std::string nodeID = vlm::HexEncode(vlm::crypto::Sha256(vlm::AsBytes("bench-node")));
  std::vector<double> solveMs, solveCpuMs;
  double hashes = 0;
  int i = 0;
  for (auto _ : state) {
    // A new challenge each iteration, so no two solves repeat the same search.
    const Challenge c = BenchChallenge(i++);
    const auto start = std::chrono::steady_clock::now();
    const double cpuStart = ThreadCpuMs();
    auto proof = SolveChallenge(c, nodeID);
    solveCpuMs.push_back(ThreadCpuMs() - cpuStart);
    solveMs.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    // Times are recorded before this check; after SkipWithError, the return ends the benchmark.
    if (!proof) {
      state.SkipWithError(proof.error().text().c_str());
      return;
    }
    // Counts nonce + 1 attempts per solve, so a proof found at nonce 0 counts as one hash.
    hashes += static_cast<double>(proof->nonce + 1);
  }
  // The rate divides total attempts by the timed loop's duration, which also includes challenge
  // building and clock reads.
  state.counters["hashes_per_second"] = benchmark::Counter(hashes, benchmark::Counter::kIsRate);
  state.counters["median_solve_ms"] = Median(solveMs);
  state.counters["median_solve_cpu_ms"] = Median(solveCpuMs);
}
BENCHMARK(BM_SolveDifficulty20)->Iterations(kSolves)->Unit(benchmark::kMillisecond);

// Keeps the figures the summary needs while printing the usual table.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  // Looks up each counter by name in every run and copies any it finds; a run without a counter
  // leaves that global unchanged. The table is then printed as usual.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (auto it = run.counters.find("compressions_per_second"); it != run.counters.end()) {
        g_compressionsPerSecond = it->second.value;
      }
      if (auto it = run.counters.find("chained_per_second"); it != run.counters.end()) {
        g_chainedPerSecond = it->second.value;
      }
      if (auto it = run.counters.find("hashes_per_second"); it != run.counters.end()) g_hashesPerSecond = it->second.value;
      if (auto it = run.counters.find("median_solve_ms"); it != run.counters.end()) g_medianSolveMs = it->second.value;
      if (auto it = run.counters.find("median_solve_cpu_ms"); it != run.counters.end()) {
        g_medianSolveCpuMs = it->second.value;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // The summary is printed only when both rates were captured, so a filter that skips either
  // benchmark prints the table alone.
  if (g_compressionsPerSecond > 0 && g_hashesPerSecond > 0) {
    std::printf("\nSHA-256 compressions per second (one core): %.3g independent, %.3g chained\n",
                g_compressionsPerSecond, g_chainedPerSecond);
    std::printf("solver hashes per second (difficulty %d):    %.3g\n", kBenchDifficulty, g_hashesPerSecond);
    // For example, 9.0e6 solver hashes/s against 1.2e7 compressions/s prints 75.0%.
    std::printf("solver / independent compression ratio:     %.1f%%\n", 100 * g_hashesPerSecond / g_compressionsPerSecond);
    std::printf("median solve time at difficulty %d:         %.1f ms wall, %.1f ms CPU over %d challenges\n",
                kBenchDifficulty, g_medianSolveMs, g_medianSolveCpuMs, kSolves);
  }
  return 0;
}
