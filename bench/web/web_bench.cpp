// Requests per second of the local web server, measured with wrk over
// loopback, next to a minimal Beast server that answers a fixed body of the
// same size on the same number of threads in the same run. The ratio shows
// what routing, access checks and answer building cost on top of raw HTTP.
//
// To measure another route, add a row to kTargets (with a setup hook that
// fills the fake node or registers the route group).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_node.h"
#include "chat/chat_manager.h"
#include "chat/message.h"
#include "web/homepage.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// One server thread each, so the comparison is per core; wrk gets the other.
constexpr size_t kServerThreads = 1;
constexpr int kWrkThreads = 1;
constexpr int kWrkConnections = 32;
constexpr auto kWrkDuration = 3s;
constexpr int kRounds = 3;

// Messages in the room read by the chat row, as many as one read answers.
constexpr int kChatMessages = 100;

using vlm::bench::BenchNode;

struct Target {
  std::string name;
  std::string path;
  std::function<void(BenchNode&, vlm::web::HomepageOptions&)> setup;
};

const Target kTargets[] = {
    {"stats", "/api/stats",
     [](BenchNode& node, vlm::web::HomepageOptions&) {
       for (int i = 0; i < 8; ++i) node.peers.push_back({std::string(64, static_cast<char>('a' + i)), vlm::Time()});
     }},
    {"chat", "/api/chat?room=general",
     [](BenchNode& node, vlm::web::HomepageOptions&) {
       for (int i = 0; i < kChatMessages; ++i) {
         (void)node.Chat().SendMessage("general", fmt::format("message {} of the benchmark room, a line of chat", i));
       }
     }},
};

// An io_context with its threads, stopped and joined on destruction.
class Loop {
 public:
  Loop() : work_(ioc.get_executor()) {
    for (size_t i = 0; i < kServerThreads; ++i) threads_.emplace_back([this] { ioc.run(); });
  }
  ~Loop() {
    work_.reset();
    ioc.stop();
    for (auto& t : threads_) t.join();
  }
  asio::io_context ioc;

 private:
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

// The smallest keep-alive Beast server: every request gets `body`.
class FixedServer {
 public:
  FixedServer(asio::io_context& ioc, std::string body) : acceptor_(ioc, {asio::ip::make_address("127.0.0.1"), 0}) {
    auto shared = std::make_shared<const std::string>(std::move(body));
    asio::co_spawn(acceptor_.get_executor(), Accept(acceptor_, shared), asio::detached);
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  static asio::awaitable<void> Serve(tcp::socket socket, std::shared_ptr<const std::string> body) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> req;
      auto [ec, n] = co_await http::async_read(stream, buffer, req, asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      http::response<http::string_body> res{http::status::ok, req.version()};
      res.set(http::field::content_type, "application/json");
      res.body() = *body;
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      auto [wec, wn] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
      if (wec || !req.keep_alive()) break;
    }
  }
  static asio::awaitable<void> Accept(tcp::acceptor& acceptor, std::shared_ptr<const std::string> body) {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      asio::co_spawn(acceptor.get_executor(), Serve(std::move(socket), body), asio::detached);
    }
  }
  tcp::acceptor acceptor_;
};

std::string FetchBody(uint16_t port, const std::string& path) {
  asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  http::request<http::empty_body> req{http::verb::get, path, 11};
  req.set(http::field::host, "127.0.0.1");
  http::write(stream, req);
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(stream, buffer, res);
  return res.body();
}

// Runs wrk against the URL and returns its requests per second (0 on failure).
double RunWrk(uint16_t port, const std::string& path) {
  const std::string command =
      fmt::format("wrk -t{} -c{} -d{}s --latency http://127.0.0.1:{}{} 2>&1", kWrkThreads, kWrkConnections,
                  std::chrono::duration_cast<std::chrono::seconds>(kWrkDuration).count(), port, path);
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return 0;
  std::array<char, 512> line;
  double rps = 0;
  while (std::fgets(line.data(), line.size(), pipe) != nullptr) {
    std::sscanf(line.data(), " Requests/sec: %lf", &rps);
  }
  ::pclose(pipe);
  return rps;
}

struct Figures {
  double homepage = 0;
  double baseline = 0;
};

std::map<std::string, Figures>& Results() {
  static std::map<std::string, Figures> results;
  return results;
}

// Both servers run side by side and are measured in alternating rounds, the
// best round of each counting, so load from elsewhere on the machine hits
// both alike.
void BenchTarget(benchmark::State& state, const Target& target) {
  Loop homepage_loop;
  BenchNode node;
  vlm::web::HomepageOptions opts;
  target.setup(node, opts);
  vlm::web::Homepage homepage(opts, &node, homepage_loop.ioc);
  (void)homepage.Start(0);
  // The body the real server answers, so both sides move the same bytes.
  const std::string body = FetchBody(homepage.BoundPort(), target.path);
  Loop baseline_loop;
  FixedServer baseline(baseline_loop.ioc, body);

  Figures best;
  for (auto _ : state) {
    const auto began = std::chrono::steady_clock::now();
    for (int round = 0; round < kRounds; ++round) {
      best.baseline = std::max(best.baseline, RunWrk(baseline.port(), target.path));
      best.homepage = std::max(best.homepage, RunWrk(homepage.BoundPort(), target.path));
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
  }
  homepage.Stop();
  state.counters["body_bytes"] = static_cast<double>(body.size());
  state.counters["homepage_req_per_s"] = best.homepage;
  state.counters["baseline_req_per_s"] = best.baseline;
  state.counters["ratio_pct"] = best.baseline > 0 ? 100.0 * best.homepage / best.baseline : 0.0;
  Results()[target.name] = best;
}

}  // namespace

int main(int argc, char** argv) {
  if (std::system("command -v wrk >/dev/null 2>&1") != 0) {
    std::puts("web_bench: wrk is not installed; nothing measured");
    return 0;
  }
  for (const Target& target : kTargets) {
    benchmark::RegisterBenchmark(("BM_Web/" + target.name).c_str(), BenchTarget, target)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kSecond);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (const Target& target : kTargets) {
    const double base = Results()[target.name].baseline;
    const double ours = Results()[target.name].homepage;
    std::printf("GET %-24s homepage %10.0f req/s   bare Beast %10.0f req/s   ratio %5.1f%%\n", target.path.c_str(),
                ours, base, base > 0 ? 100.0 * ours / base : 0.0);
  }
  return 0;
}
