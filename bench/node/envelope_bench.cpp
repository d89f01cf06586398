// Nanoseconds per envelope for the pure-CPU steps of intake other than the
// signature check: decoding a datagram and rebuilding the signed bytes.
#include <benchmark/benchmark.h>

#include "base/crypto.h"
#include "base/random.h"
#include "node/message.h"

namespace {

using namespace vlm;

// Builds one chat envelope whose JSON payload carries payload_size 'x' characters in its content
// field, signs it with a fresh key pair, and returns the encoded datagram; each benchmark decodes
// this text.
std::string SampleDatagram(size_t payload_size) {
  const auto kp = crypto::GenerateEd25519();
  node::P2PMessage msg;
  msg.type = node::MsgTypeChat;
  msg.ttl = 5;
  msg.msg_id = RandomID();
  msg.payload.text = R"({"id":"00112233445566778899aabbccddeeff","room":"general","content":")" +
                     std::string(payload_size, 'x') + "\"}";
  node::SignEnvelope(
      msg, HexEncode(kp.public_key), kp.public_key,
      [&](ByteView m) { return crypto::Ed25519Sign(kp.private_key, m); }, 1765861675123456789, RandomUint64());
  return node::EncodeEnvelope(msg);
}

// The datagram is built once, so only decoding is timed; SetBytesProcessed uses the whole datagram
// length, so the 64, 1024 and 16384 arguments show how decoding cost grows with payload size.
void BM_DecodeEnvelope(benchmark::State& state) {
  const std::string datagram = SampleDatagram(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto msg = node::DecodeEnvelope(datagram);
    benchmark::DoNotOptimize(msg);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * datagram.size()));
}
BENCHMARK(BM_DecodeEnvelope)->Arg(64)->Arg(1024)->Arg(16384);

void BM_SignedBytes(benchmark::State& state) {
  // Decoded once before the loop, so only the rebuild of the signed bytes is timed.
  const auto msg = node::DecodeEnvelope(SampleDatagram(static_cast<size_t>(state.range(0)))).value();
  for (auto _ : state) benchmark::DoNotOptimize(node::SignedBytes(msg));
}
BENCHMARK(BM_SignedBytes)->Arg(64)->Arg(1024)->Arg(16384);

// Reference cost of the signature check over a 64-character payload's signed bytes, the step the
// other two benchmarks leave out.
void BM_Ed25519Verify(benchmark::State& state) {
  const auto msg = node::DecodeEnvelope(SampleDatagram(64)).value();
  const std::string text = node::SignedBytes(msg);
  for (auto _ : state) benchmark::DoNotOptimize(crypto::Ed25519Verify(msg.from_key, AsBytes(text), msg.sig));
}
BENCHMARK(BM_Ed25519Verify);

}  // namespace

BENCHMARK_MAIN();
