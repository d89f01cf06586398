// CPU cost of building the chat page's most frequent answer, the last 100
// messages of a room, without any socket: copy out of the chat manager,
// conversion to answer objects and JSON writing.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench_node.h"
#include "web/routes.h"

namespace {

using namespace vlm;

// Arg 0: the room does not change between requests (the answer is reused);
// arg 1: every request follows a change (the answer is rebuilt).
void BM_RoomHistoryAnswer(benchmark::State& state) {
  const bool changing = state.range(0) == 1;
  bench::BenchNode node;
  for (int i = 0; i < 100; ++i) {
    (void)node.Chat().SendMessage("general", fmt::format("message {} of the benchmark room, a line of chat", i));
  }
  web::Router router;
  web::RegisterChatRoutes(router, &node);
  const web::Route* route = router.Find("/api/chat");
  web::Request req;
  req.method = "GET";
  req.path = "/api/chat";
  req.raw_query = "room=general";
  size_t bytes = 0;
  const std::string some_id = node.Chat().GetMessages("general", 1).front().id;
  for (auto _ : state) {
    if (changing) (void)node.Chat().AddReaction("general", some_id, "+1");
    web::Response r = route->handler(req);
    bytes = r.body.size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["body_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_RoomHistoryAnswer)->Arg(0)->Arg(1);

void BM_GetMessagesCopy(benchmark::State& state) {
  bench::BenchNode node;
  for (int i = 0; i < 100; ++i) {
    (void)node.Chat().SendMessage("general", fmt::format("message {} of the benchmark room, a line of chat", i));
  }
  for (auto _ : state) benchmark::DoNotOptimize(node.Chat().GetMessages("general", 100));
}
BENCHMARK(BM_GetMessagesCopy);

}  // namespace

BENCHMARK_MAIN();
