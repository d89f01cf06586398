// The real binary's web server on its fixed port 8080: each daemon runs in a
// network namespace of its own, so the port stays fixed and tests never
// collide with each other or with anything on the machine.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>

#include "testing/netns.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace vlm::testing {
namespace {

// The web server's port is fixed, and each test's own namespace keeps runs from colliding on it.
constexpr int kWebPort = 8080;

std::vector<std::string> DaemonArgs(const TempDir& dir, std::vector<std::string> extra) {
  // The listen address can be fixed as well, because no two daemons share a namespace.
  std::vector<std::string> args = {"-data-dir", dir.path(), "-listen", "127.0.0.1:4242", "-no-update"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

TEST(WebDaemonTest, PublicApiServesStatsOnPort8080) {
  NetNamespace ns;
  // Network namespaces are not always available, so the test is skipped rather than failed.
  if (!ns.error().empty()) GTEST_SKIP() << "network namespaces unavailable: " << ns.error();
  TempDir dir;
  // The daemon runs through the ip tool inside the namespace, so the process launched is "ip".
  Process daemon("ip", ns.Exec(VelmoradPath(), DaemonArgs(dir, {"-public-api"})));
  ASSERT_TRUE(daemon.WaitForOutput("╚════")) << daemon.Stderr();
  EXPECT_NE(daemon.Stdout().find("║  [+] Public API: http://0.0.0.0:8080                     ║\n"), std::string::npos);
  std::string reply;
  // Retries until the reply is non-empty, since the banner alone does not show the web server is
  // accepting connections.
  ASSERT_TRUE(WaitFor([&] {
    reply = HttpExchange(ns, kWebPort,
                         "GET /api/stats HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nConnection: close\r\n\r\n");
    return !reply.empty();
  }));
  // rfind(..., 0) == 0 checks that the reply starts with the status line.
  EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
  EXPECT_NE(reply.find("Content-Type: application/json\r\n"), std::string::npos);
  EXPECT_NE(reply.find(R"("version":"v0.1.26")"), std::string::npos);
  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.Wait(), 0);
}

TEST(WebDaemonTest, NothingListensOn8080WithoutProxyOrPublicApi) {
  NetNamespace ns;
  if (!ns.error().empty()) GTEST_SKIP() << "network namespaces unavailable: " << ns.error();
  TempDir dir;
  Process daemon("ip", ns.Exec(VelmoradPath(), DaemonArgs(dir, {})));
  ASSERT_TRUE(daemon.WaitForOutput("╚════")) << daemon.Stderr();
  // Without -proxy or -public-api, no TCP listener may be open on the web port.
  EXPECT_FALSE(TcpListening(ns, kWebPort));
  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.Wait(), 0);
}

TEST(WebDaemonTest, ProxyFlagServesTheLocalUserOnLoopback) {
  NetNamespace ns;
  if (!ns.error().empty()) GTEST_SKIP() << "network namespaces unavailable: " << ns.error();
  TempDir dir;
  Process daemon("ip", ns.Exec(VelmoradPath(), DaemonArgs(dir, {"-proxy"})));
  ASSERT_TRUE(daemon.WaitForOutput("╚════")) << daemon.Stderr();
  std::string reply;
  ASSERT_TRUE(WaitFor([&] {
    reply = HttpExchange(ns, kWebPort,
                         "GET /chat HTTP/1.1\r\nHost: chat.vlm\r\nConnection: close\r\n\r\n");
    return !reply.empty();
  }));
  EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
  EXPECT_NE(reply.find("Content-Type: text/html; charset=utf-8\r\n"), std::string::npos);
  // -proxy serves the web page but does not announce the public API.
  EXPECT_EQ(daemon.Stdout().find("Public API"), std::string::npos);
  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.Wait(), 0);
}

}  // namespace
}  // namespace vlm::testing
