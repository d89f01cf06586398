/*
 * Checks how the server copes with slow, idle, malformed, oversized and surplus connections. Each
 * test starts a server with tightened HomepageOptions through ServerFixture, then drives it with
 * RawConnection, which can send partial or broken bytes and measure when the server answers or
 * closes. Trickler feeds one byte per period to a shared vector of connections from a background
 * thread, and its destructor stops and joins that thread. Waits take deadlines, so a stuck server
 * fails the test instead of hanging it.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include "testing/temp_dir.h"
#include "web/server_fixture.h"

namespace vlm::web::testing {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

class LimitsTest : public ServerFixture {};

// Sends one more byte to every connection every `period` until stopped, as a
// slow-loris client does.
class Trickler {
 public:
  // The lambda holds `conns` by reference, so the vector must outlive the Trickler and must not
  // grow while it runs. Byte i is prefix[i] until the prefix runs out, then 'a' forever; an empty
  // prefix sends only 'a'.
  Trickler(std::vector<RawConnection>& conns, std::string prefix, std::chrono::milliseconds period)
      : thread_([&conns, prefix = std::move(prefix), period, this] {
          for (size_t i = 0; !stop_; ++i) {
            const char byte = i < prefix.size() ? prefix[i] : 'a';
            for (auto& c : conns) c.Send(std::string_view(&byte, 1));
            std::this_thread::sleep_for(period);
          }
        }) {}
  // The thread may finish one more send and one more sleep of `period` before it sees the flag, so
  // destruction can take up to one period.
  ~Trickler() {
    stop_ = true;
    thread_.join();
  }

 private:
  // Declared before thread_, so the flag is initialised before the thread starts reading it.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// 200 clients each hold a half-sent header. The server must still answer a normal request within
// 1s, must not close the slow clients before request_timeout, and must close all of them within 6s
// of the start.
TEST_F(LimitsTest, SlowHeaderClientsNeitherBlockOthersNorStayForever) {
  constexpr size_t kSlowClients = 200;
  HomepageOptions opts;
  opts.request_timeout = 2s;
  StartServer(opts);

  std::vector<RawConnection> slow;
  for (size_t i = 0; i < kSlowClients; ++i) {
    slow.emplace_back(port());
    ASSERT_TRUE(slow.back().ok()) << i;
  }
  const auto started = SteadyClock::now();
  Trickler trickler(slow, "GET /api/version HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ", 20ms);
  // At 20ms per byte, each slow connection has sent about ten header bytes by now, so the server
  // is holding all of them mid-request.
  std::this_thread::sleep_for(200ms);

  const auto asked = SteadyClock::now();
  auto reply = Get("/api/stats");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_LT(SteadyClock::now() - asked, 1s);

  for (size_t i = 0; i < slow.size(); ++i) {
    // All clients share one 6s budget measured from `started`. If the first close takes 2.1s, the
    // rest share the remaining 3.9s. The value is clamped at 0ms once the budget is spent.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(started + 6s - SteadyClock::now());
    ASSERT_TRUE(slow[i].WaitClosed(std::max(left, 0ms))) << "slow client " << i << " still open";
  }
  // With a 2s timeout the floor is 1.9s. The 100ms slack absorbs timer jitter, while still showing
  // the closes came from the deadline and not earlier.
  EXPECT_GE(SteadyClock::now() - started, opts.request_timeout - 100ms);
}

TEST_F(LimitsTest, SlowBodyIsCutAtTheRequestDeadline) {
  HomepageOptions opts;
  opts.request_timeout = 1s;
  StartServer(opts);
  std::vector<RawConnection> slow;
  slow.emplace_back(port());
  // The header is complete and declares 100000 body bytes. At one byte per 20ms (about 50 bytes
  // per second), the body never completes, so only the 1s deadline can end the request.
  ASSERT_TRUE(slow[0].Send("POST /api/version HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000\r\n\r\n"));
  const auto started = SteadyClock::now();
  Trickler trickler(slow, "", 20ms);
  EXPECT_TRUE(slow[0].WaitClosed(5s));
  EXPECT_GE(SteadyClock::now() - started, 900ms);
}

// One connection goes idle after a keep-alive reply (no Connection: close is sent), and the other
// never sends anything. Both must be closed by the 300ms idle timeout.
TEST_F(LimitsTest, IdleKeepAliveConnectionsAreClosed) {
  HomepageOptions opts;
  opts.idle_timeout = 300ms;
  StartServer(opts);
  RawConnection after_request(port());
  ASSERT_TRUE(after_request.Send("GET /api/version HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  ASSERT_TRUE(after_request.ReadReply());
  RawConnection silent(port());
  EXPECT_TRUE(after_request.WaitClosed(3s));
  EXPECT_TRUE(silent.WaitClosed(3s));
}

// The "chunked body over the limit" case uses chunk size 800 hex, which is 2048 bytes, double
// max_body_bytes. A status of 0 means the client half-closes and only a close is expected.
TEST_F(LimitsTest, BadInputGetsAnAnswerOrACloseNeverAHang) {
  HomepageOptions opts;
  opts.max_body_bytes = 1024;
  StartServer(opts);
  const std::string host = "Host: 127.0.0.1\r\n";
  const std::string big(2048, 'b');
  struct Case {
    std::string name, raw;
    int status;  // 0: closed without an answer is acceptable
  } cases[] = {
      {"garbage request line", "GARBAGE\r\n\r\n", 400},
      {"missing target", "GET\r\n\r\n", 400},
      {"unknown version", "GET / HTTP/9.9\r\n" + host + "\r\n", 400},
      {"control byte in target", "GET /a\x01 HTTP/1.1\r\n" + host + "\r\n", 400},
      {"bad path escape", "GET /api/%zz HTTP/1.1\r\n" + host + "\r\n", 400},
      {"authority target", "GET example.com:80 HTTP/1.1\r\n" + host + "\r\n", 400},
      {"header line without colon", "GET / HTTP/1.1\r\n" + host + "bogus\r\n\r\n", 400},
      {"NUL in a header", "GET / HTTP/1.1\r\n" + host + std::string("X: a\0b\r\n\r\n", 10), 400},
      {"bad Content-Length", "POST / HTTP/1.1\r\n" + host + "Content-Length: 12x\r\n\r\n", 400},
      {"9 KiB of headers", "GET / HTTP/1.1\r\n" + host + "X-Big: " + std::string(9 * 1024, 'h') + "\r\n\r\n", 431},
      {"declared body over the limit", "POST /api/version HTTP/1.1\r\n" + host + "Content-Length: 2048\r\n\r\n" + big,
       413},
      {"chunked body over the limit",
       "POST /api/version HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n800\r\n" + big + "\r\n0\r\n\r\n",
       413},
      {"bad chunk size", "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
      {"cut short", "GET /api/version HTTP/1.1\r\nHo", 0},
  };
  for (const auto& c : cases) {
    RawConnection conn(port());
    ASSERT_TRUE(conn.ok());
    conn.Send(c.raw);
    // Half-closing tells the server no more bytes will come, so the truncated request can end in a
    // close instead of waiting for a timeout.
    if (c.status == 0) ::shutdown(conn.fd(), SHUT_WR);
    auto reply = conn.ReadReply(3s);
    if (c.status != 0) {
      ASSERT_TRUE(reply) << c.name;
      EXPECT_EQ(reply->status, c.status) << c.name;
      EXPECT_EQ(reply->Header("Content-Type"), "text/plain; charset=utf-8") << c.name;
    }
    EXPECT_TRUE(conn.WaitClosed(3s)) << c.name;
  }
  // A normal request after all the bad ones shows the server is still serving.
  auto after = Get("/api/version");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
}

// A body of exactly max_body_bytes (1024) is accepted, so the limit is inclusive.
TEST_F(LimitsTest, BodyAtTheLimitIsAccepted) {
  HomepageOptions opts;
  opts.max_body_bytes = 1024;
  StartServer(opts);
  auto reply = Post("/api/version", std::string(1024, 'x'));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
}

TEST_F(LimitsTest, ExpectContinueGetsTheGoAhead) {
  StartServer();
  RawConnection conn(port());
  ASSERT_TRUE(
      conn.Send("POST /api/version HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3\r\n"
                "Expect: 100-continue\r\n\r\n"));
  // The interim line is read with raw poll and recv because ReadReply skips 100 Continue. One recv
  // of up to 64 bytes is enough to hold the status line.
  char buf[64];
  pollfd p{conn.fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 3000), 1);
  const ssize_t n = ::recv(conn.fd(), buf, sizeof buf, 0);
  ASSERT_GT(n, 0);
  EXPECT_TRUE(std::string_view(buf, static_cast<size_t>(n)).starts_with("HTTP/1.1 100 Continue\r\n"));
  // The three body bytes match Content-Length: 3 and are sent only after the go-ahead.
  ASSERT_TRUE(conn.Send("abc"));
  auto reply = conn.ReadReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
}

TEST_F(LimitsTest, ConnectionsBeyondTheCapAreClosed) {
  HomepageOptions opts;
  opts.max_connections = 4;
  StartServer(opts);
  std::vector<RawConnection> held;
  for (int i = 0; i < 4; ++i) {
    held.emplace_back(port());
    // One byte per connection makes the server see traffic on every held slot.
    ASSERT_TRUE(held.back().Send("G"));
  }
  RawConnection extra(port());
  EXPECT_TRUE(extra.WaitClosed(3s));
  held.pop_back();  // a slot frees once the server sees the client leave
  // The slot frees asynchronously, so the request is retried until it succeeds.
  EXPECT_TRUE(vlm::testing::WaitFor([&] {
    auto r = Get("/api/version");
    return r && r->status == 200;
  }));
}

}  // namespace
}  // namespace vlm::web::testing
