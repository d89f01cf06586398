/*
 * Tests a running homepage server over real TCP sockets, using the client helpers (Fetch, Get,
 * Post and RawConnection) to send requests and compare replies byte for byte. The route-table test
 * builds a Router directly. Every other test starts the server through ServerFixture, sometimes
 * without the fake node or with options such as a logo path or extra routes. It then changes the
 * fake node's counters, peers and updater to steer the answers. Expected JSON bodies list their
 * keys in alphabetical order and end with one newline, so any change to the encoder's key order,
 * spacing or escaping shows up here.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "embedded/pages.h"
#include "testing/temp_dir.h"
#include "web/routes.h"
#include "web/server_fixture.h"

namespace vlm::web::testing {
namespace {

// The whole route table, so a misspelt path in any group shows up here.
TEST(RouteTableTest, EveryPathIsRegistered) {
  // Builds the table without starting a server, registering the pending groups from their four
  // path lists so their paths are listed even though the running server answers most of them with
  // 404.
  Router router;
  RegisterPageRoutes(router);
  RegisterStatusRoutes(router, {});
  for (auto paths : {kMarketplacePaths, kEscrowPaths, kDomainPaths, kChatPaths}) RegisterPendingRoutes(router, paths);
  // Whole vectors are compared, so Paths() must return exactly these entries in this byte-sorted
  // order; a new route has to be added here at its sorted place.
  const std::vector<std::string> want = {
      "/",
      "/api/chat",
      "/api/chat/block",
      "/api/chat/conversations",
      "/api/chat/delete",
      "/api/chat/dm",
      "/api/chat/dm/archive",
      "/api/chat/dm/clear",
      "/api/chat/dm/delete",
      "/api/chat/dm/draft",
      "/api/chat/dm/mute",
      "/api/chat/dm/nickname",
      "/api/chat/dm/pin",
      "/api/chat/dm/read",
      "/api/chat/dm/search",
      "/api/chat/dm/typing",
      "/api/chat/dm/unread",
      "/api/chat/edit",
      "/api/chat/pin",
      "/api/chat/pinned",
      "/api/chat/profile",
      "/api/chat/reaction",
      "/api/chat/rooms",
      "/api/chat/search",
      "/api/chat/search-users",
      "/api/chat/typing",
      "/api/chat/user",
      "/api/chat/users",
      "/api/create-listing",
      "/api/domains",
      "/api/domains/my",
      "/api/domains/register",
      "/api/domains/renew",
      "/api/domains/resolve",
      "/api/domains/update",
      "/api/escrow/all",
      "/api/escrow/create",
      "/api/escrow/dispute",
      "/api/escrow/manual-confirm",
      "/api/escrow/my",
      "/api/escrow/pay",
      "/api/escrow/release",
      "/api/escrow/ship",
      "/api/escrow/status",
      "/api/listings",
      "/api/my-listings",
      "/api/peers",
      "/api/reviews",
      "/api/search",
      "/api/seller",
      "/api/stats",
      "/api/sync-listing",
      "/api/update",
      "/api/update/apply",
      "/api/version",
      "/assets/logo.png",
      "/chat",
      "/domains",
      "/index.html",
      "/marketplace",
      "/network",
  };
  EXPECT_EQ(router.Paths(), want);
}

class HomepageTest : public ServerFixture {};

TEST_F(HomepageTest, RouteTableMatchesExactPathsOnly) {
  StartServer();
  // The cases show that a page answers any method, that the query string is ignored when matching,
  // that a trailing slash or different letter case gives 404, and that percent-escapes are decoded
  // before matching.
  struct Case {
    std::string method, target;
    int status;
    std::string_view body;  // empty: not checked
  } cases[] = {
      {"GET", "/", 200, pages::kHome},
      {"GET", "/index.html", 200, pages::kHome},
      {"POST", "/marketplace", 200, pages::kMarketplace},
      {"DELETE", "/chat", 200, pages::kChat},
      {"GET", "/domains?tab=my", 200, pages::kDomains},
      {"PUT", "/network", 200, pages::kNetwork},
      {"GET", "/index.htm", 404, "404 page not found\n"},
      {"GET", "/api/chat/", 404, "404 page not found\n"},
      {"GET", "/api/peers/x", 404, "404 page not found\n"},
      {"GET", "/API/stats", 404, "404 page not found\n"},
      {"GET", "/chat/", 404, "404 page not found\n"},
      {"GET", "/api/version?x=/y", 200, "{\"version\":\"v0.1.26\"}\n"},
      {"GET", "/api/%76ersion", 200, "{\"version\":\"v0.1.26\"}\n"},  // matched after decoding
      // Groups that have not landed answer like an unknown path.
      {"GET", "/api/listings", 404, "404 page not found\n"},
      {"POST", "/api/escrow/create", 404, "404 page not found\n"},
      {"GET", "/api/domains/resolve", 404, "404 page not found\n"},
      {"GET", "/api/chat/rooms", 200, ""},  // the chat group is served
  };
  // Each case opens its own connection through Fetch, and every failure message names the method
  // and target so the failing case can be identified.
  for (const auto& c : cases) {
    auto reply = Fetch(port(), c.method, c.target);
    ASSERT_TRUE(reply) << c.method << " " << c.target;
    EXPECT_EQ(reply->status, c.status) << c.method << " " << c.target;
    if (!c.body.empty()) {
      EXPECT_EQ(reply->body, c.body) << c.method << " " << c.target;
    }
  }
}

TEST_F(HomepageTest, AnswerConventions) {
  StartServer();
  auto json = Get("/api/stats");
  ASSERT_TRUE(json);
  EXPECT_EQ(json->Header("Content-Type"), "application/json");
  // This must be an ASSERT, because calling back() on an empty body would be undefined behaviour.
  ASSERT_FALSE(json->body.empty());
  EXPECT_EQ(json->body.back(), '\n');
  EXPECT_EQ(json->body.find('\n'), json->body.size() - 1);  // one compact value

  auto error = Get("/nope");
  ASSERT_TRUE(error);
  EXPECT_EQ(error->Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(error->Header("X-Content-Type-Options"), "nosniff");

  auto page = Get("/network");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page->Header("Content-Security-Policy"), kPageContentSecurityPolicy);

  // Checks the headers of all three kinds of reply (JSON, error and page) for cross-origin,
  // cookie, caching and authentication-challenge headers, comparing names in lower case because
  // header names are case-insensitive.
  for (const auto* reply : {&*json, &*error, &*page}) {
    for (const auto& [name, value] : reply->headers) {
      std::string lower = name;
      // The cast to unsigned char is needed because passing a negative char to std::tolower is
      // undefined.
      for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      EXPECT_FALSE(lower.starts_with("access-control-")) << name;
      EXPECT_NE(lower, "set-cookie");
      EXPECT_NE(lower, "cache-control");
      EXPECT_NE(lower, "www-authenticate");
    }
  }
}

// BuildRequest adds Connection: close, so the server is expected to close the connection after the
// reply. The HEAD reply still carries the full page's Content-Length, and ReadReply is told not to
// wait for a body.
TEST_F(HomepageTest, HeadAnswersHeadersWithoutBody) {
  StartServer();
  RawConnection conn(port());
  ASSERT_TRUE(conn.Send(BuildRequest(port(), "HEAD", "/chat")));
  auto reply = conn.ReadReply(std::chrono::seconds(5), true);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->Header("Content-Length"), std::to_string(pages::kChat.size()));
  EXPECT_TRUE(conn.WaitClosed(std::chrono::seconds(5)));
}

// This request has no Connection: close, so the connection stays open. Both replies come out of
// one read buffer because ReadReply keeps any bytes past the first reply. The third request proves
// the connection is still usable.
TEST_F(HomepageTest, KeepAliveAndPipelinedRequests) {
  StartServer();
  RawConnection conn(port());
  const std::string one = "GET /api/version HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_TRUE(conn.Send(one + one));  // two requests in one write
  for (int i = 0; i < 2; ++i) {
    auto reply = conn.ReadReply();
    ASSERT_TRUE(reply) << i;
    EXPECT_EQ(reply->body, "{\"version\":\"v0.1.26\"}\n");
  }
  ASSERT_TRUE(conn.Send(one));
  auto third = conn.ReadReply();
  ASSERT_TRUE(third);
  EXPECT_EQ(third->status, 200);
}

// The two cases show the anonymity threshold: with relay_count 2, anonymous is false, and with 3
// it is true. peers counts the two SetPeers entries, messages is 0 because the chat is empty, and
// GET and POST must give the same body.
TEST_F(HomepageTest, StatsWithNodeCountsRelaysForAnonymity) {
  StartServer();
  node_.SetPeers({{"p1", Time()}, {"p2", Time()}});
  node_.listings = 7;
  node_.active_listings = 5;
  node_.active_categories = 2;
  node_.domains = 4;
  struct Case {
    size_t relays;
    std::string body;
  } cases[] = {
      {2, R"({"anonymous":false,"domains":4,"listings":7,"marketplace_categories":2,"marketplace_listings":5,)"
          R"("messages":0,"peers":2,"relay_count":2,"version":"v0.1.26"})"
          "\n"},
      {3, R"({"anonymous":true,"domains":4,"listings":7,"marketplace_categories":2,"marketplace_listings":5,)"
          R"("messages":0,"peers":2,"relay_count":3,"version":"v0.1.26"})"
          "\n"},
  };
  for (const auto& c : cases) {
    node_.relays = c.relays;
    for (const char* method : {"GET", "POST"}) {
      auto reply = Fetch(port(), method, "/api/stats");
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->body, c.body) << c.relays << " " << method;
    }
  }
}

// Without a node, the stats object drops the two marketplace_ keys and the peers answer is null.
// The update check reports the current version as the latest with no error. Every answer is still
// 200.
TEST_F(HomepageTest, WithoutNodeStatsAreZeroAndNodeRoutesAnswerEmpty) {
  StartServer({}, /*with_node=*/false);
  struct Case {
    std::string method, target, body;
  } cases[] = {
      {"GET", "/api/stats",
       R"({"anonymous":false,"domains":0,"listings":0,"messages":0,"peers":0,"relay_count":0,"version":"v0.1.26"})"
       "\n"},
      {"GET", "/api/peers", "null\n"},
      {"GET", "/api/update",
       R"({"current_version":"v0.1.26","error":"","latest_version":"v0.1.26","update_available":false})"
       "\n"},
      {"POST", "/api/update/apply",
       R"({"error":"Updater not initialized","success":false})"
       "\n"},
  };
  for (const auto& c : cases) {
    auto reply = Fetch(port(), c.method, c.target);
    ASSERT_TRUE(reply) << c.target;
    EXPECT_EQ(reply->status, 200) << c.target;
    EXPECT_EQ(reply->body, c.body) << c.target;
  }
}

// Formats the time in the process's local zone, so the expected strings follow the time zone the
// test runs in. Nine bytes ("HH:MM:SS" plus NUL) fit in buf.
std::string LocalClockOf(int64_t unix_seconds) {
  const time_t t = unix_seconds;
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  return buf;
}

// An empty peer list is encoded as null rather than [].
TEST_F(HomepageTest, PeersListShortNamesAndLocalClockTimes) {
  StartServer();
  EXPECT_EQ(Get("/api/peers")->body, "null\n");

  const std::string id(64, 'f');
  const int64_t seen = 1700000000 + 3 * 3600 + 5 * 60 + 9;
  // Whatever zone the time was made in, the clock shows local wall-clock time.
  node_.SetPeers({{id, Time::FromUnix(seen, 0, 5 * 3600)}, {"<&>", Time::FromUnix(seen)}});
  auto reply = Get("/api/peers");
  ASSERT_TRUE(reply);
  const std::string clock = LocalClockOf(seen);
  EXPECT_EQ(reply->body, "[{\"id\":\"" + id + "\",\"last_seen\":\"" + clock + "\",\"name\":\"" + std::string(16, 'f') +
                             "...\"},"
                             "{\"id\":\"\\u003c\\u0026\\u003e\",\"last_seen\":\"" +
                             clock + "\",\"name\":\"\\u003c\\u0026\\u003e...\"}]\n");
}

// The tags are compared bytewise against "v0.1.26". In "v0.1.100" the byte after "v0.1." is '1',
// which is less than '2', so no update is offered. In "v0.1.9" it is '9', so an update is offered.
// On a failed check, latest_version falls back to the current version and the error text is passed
// through.
TEST_F(HomepageTest, UpdateCheckComparesTagsAsByteStrings) {
  StartServer();
  node_.updater = &updater_;
  struct Case {
    Result<std::string> latest;
    std::string body;
  } cases[] = {
      {std::string("v0.1.100"),
       R"({"current_version":"v0.1.26","error":"","latest_version":"v0.1.100","update_available":false})"},
      {std::string("v0.1.9"),
       R"({"current_version":"v0.1.26","error":"","latest_version":"v0.1.9","update_available":true})"},
      {std::string("v0.1.26"),
       R"({"current_version":"v0.1.26","error":"","latest_version":"v0.1.26","update_available":false})"},
      {std::string("0.2.0"),  // no "v": "0" sorts before "v"
       R"({"current_version":"v0.1.26","error":"","latest_version":"0.2.0","update_available":false})"},
      {Fail("GitHub API returned 403"),
       R"({"current_version":"v0.1.26","error":"GitHub API returned 403","latest_version":"v0.1.26",)"
       R"("update_available":false})"},
  };
  // The counter must rise on every request, so the server asks the updater afresh each time
  // instead of caching an earlier answer.
  int checks = 0;
  for (const auto& c : cases) {
    updater_.SetLatest(c.latest);
    auto reply = Get("/api/update");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, c.body + "\n");
    EXPECT_EQ(updater_.checks, ++checks);  // asked afresh every time
  }
}

TEST_F(HomepageTest, UpdateApplyNeedsPostAndReportsTheOutcome) {
  StartServer();
  // Without an updater nothing can run.
  EXPECT_EQ(Post("/api/update/apply")->body, "{\"error\":\"Updater not initialized\",\"success\":false}\n");

  node_.updater = &updater_;
  // The lowercase "post" also gets 405, so the method check is case-sensitive. The 405 body is
  // JSON text even though Content-Type is text/plain.
  for (const char* method : {"GET", "HEAD", "PUT", "post"}) {
    RawConnection conn(port());
    ASSERT_TRUE(conn.Send(BuildRequest(port(), method, "/api/update/apply")));
    // Only a HEAD request is read without a body, because no body follows its headers.
    auto reply = conn.ReadReply(std::chrono::seconds(5), std::string_view(method) == "HEAD");
    ASSERT_TRUE(reply) << method;
    EXPECT_EQ(reply->status, 405) << method;
    EXPECT_EQ(reply->Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(reply->Header("X-Content-Type-Options"), "nosniff");
    if (std::string_view(method) != "HEAD") {
      EXPECT_EQ(reply->body, "{\"error\":\"POST required\"}\n");
    }
  }
  // applies stays 0, so the method is rejected before the updater is ever called.
  EXPECT_EQ(updater_.applies, 0);

  updater_.SetApplyResult(Fail("failed to download: timeout"));
  EXPECT_EQ(Post("/api/update/apply")->body, "{\"error\":\"failed to download: timeout\",\"success\":false}\n");
  updater_.SetApplyResult({});
  auto ok = Post("/api/update/apply");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Header("Content-Type"), "application/json");
  EXPECT_EQ(ok->body,
            "{\"message\":\"Update applied successfully. Please restart Velmoran.\",\"restart_required\":true,"
            "\"success\":true}\n");
  EXPECT_EQ(updater_.applies, 2);
}

// Hold(true) makes CheckAndUpdate wait on its condition variable. Waiting until applies is 1
// ensures the apply handler is already blocked inside the updater before the stats requests are
// sent.
TEST_F(HomepageTest, LongUpdateDoesNotHoldUpOtherRequests) {
  StartServer();
  node_.updater = &updater_;
  updater_.Hold(true);
  std::optional<HttpReply> apply;
  std::thread applier([&] { apply = Post("/api/update/apply"); });
  ASSERT_TRUE(vlm::testing::WaitFor([&] { return updater_.applies == 1; }));
  // More requests than the server has I/O threads are answered meanwhile.
  for (int i = 0; i < 4; ++i) {
    auto stats = Get("/api/stats");
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->status, 200);
  }
  updater_.Hold(false);
  // The thread is joined before apply is read because apply is written on that thread.
  applier.join();
  ASSERT_TRUE(apply);
  EXPECT_NE(apply->body.find("\"success\":true"), std::string::npos);
}

// When the configured logo file is missing, the built-in SVG is served, and unlike a real file it
// gets no Cache-Control header.
TEST_F(HomepageTest, LogoFallsBackToBuiltInSvg) {
  vlm::testing::TempDir dir;
  HomepageOptions opts;
  opts.logo_path = dir.File("missing.png");
  StartServer(opts);
  auto reply = Get("/assets/logo.png");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->Header("Content-Type"), "image/svg+xml");
  EXPECT_FALSE(reply->HasHeader("Cache-Control"));
  EXPECT_EQ(reply->body, kFallbackLogoSvg);
  EXPECT_TRUE(reply->body.starts_with("<svg "));
  EXPECT_NE(reply->body.find("viewBox=\"0 0 200 100\""), std::string::npos);
  EXPECT_NE(reply->body.find(">VELMORAN</text>"), std::string::npos);
}

// The logo is read relative to the working directory on every request, so
// a file dropped in later is served without a restart.
TEST_F(HomepageTest, LogoFileFromWorkingDirectory) {
  vlm::testing::TempDir dir;
  const auto old_cwd = std::filesystem::current_path();
  // The working directory is changed so that the server's relative logo lookup lands in the
  // temporary directory. The first fetch, before the file exists, still gets the SVG.
  std::filesystem::current_path(dir.path());
  StartServer();
  EXPECT_EQ(Get("/assets/logo.png")->Header("Content-Type"), "image/svg+xml");

  // The explicit length keeps the embedded NUL bytes, which the const char* constructor would stop
  // at.
  const std::string png("\x89PNG\r\n\x1a\n\0\0binary", 17);
  std::filesystem::create_directories("assets/logo");
  // The temporary ofstream is closed at the end of this statement, so the file is complete before
  // the next request.
  std::ofstream("assets/logo/velmoran-logo.png", std::ios::binary) << png;
  auto reply = Get("/assets/logo.png");
  // The old directory is restored before any ASSERT, because a failing ASSERT returns from the
  // test and would leave the process inside a temporary directory that is removed when dir goes
  // out of scope.
  std::filesystem::current_path(old_cwd);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->Header("Content-Type"), "image/png");
  EXPECT_EQ(reply->Header("Cache-Control"), "max-age=86400");
  EXPECT_EQ(reply->body, png);
}

// A second Start call on a running server returns true but does not rebind, so the port stays the
// same.
TEST_F(HomepageTest, SecondStartChangesNothing) {
  StartServer();
  const uint16_t first = port();
  EXPECT_TRUE(homepage_->Start(0));
  EXPECT_EQ(port(), first);
  EXPECT_TRUE(homepage_->IsRunning());
  EXPECT_EQ(Get("/api/version")->status, 200);
}

TEST_F(HomepageTest, BindFailureIsOnlyLogged) {
  StartServer();
  std::mutex mu;
  std::vector<std::string> lines;
  // The sink captures locals by reference, so it is reset before the checks and before those
  // locals go out of scope.
  log::SetSink([&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  });
  // The second server shares the node and I/O context. Its Start returns true and it reports
  // running with BoundPort 0. The bind failure appears only as exactly one log line.
  Homepage second({}, &node_, ioc_);
  EXPECT_TRUE(second.Start(port()));  // the port is taken
  log::SetSink({});
  EXPECT_TRUE(second.IsRunning());
  EXPECT_EQ(second.BoundPort(), 0);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("[HOMEPAGE] Server error: listen tcp 127.0.0.1:" + std::to_string(port())))
      << lines[0];
  EXPECT_EQ(Get("/api/version")->status, 200);  // the first server is untouched
}

TEST_F(HomepageTest, HandlerExceptionEndsOnlyItsRequest) {
  HomepageOptions opts;
  // The extra_routes hook adds a handler that throws. The server answers that request with a
  // plain-text 500 and goes on serving others.
  opts.extra_routes = [](Router& router) {
    router.Add("/test/throw", [](const Request&) -> Response { throw std::runtime_error("boom"); });
  };
  StartServer(opts);
  auto reply = Get("/test/throw");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 500);
  EXPECT_EQ(reply->Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(Get("/api/version")->status, 200);
}

TEST_F(HomepageTest, StopClosesOpenConnections) {
  StartServer();
  // This connection sends no Connection: close, so it stays open and idle after its reply. Stop
  // must close it, and afterwards a new Fetch gets no reply at all.
  RawConnection idle(port());
  ASSERT_TRUE(idle.Send("GET /api/version HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  ASSERT_TRUE(idle.ReadReply());
  homepage_->Stop();
  EXPECT_TRUE(idle.WaitClosed(std::chrono::seconds(5)));
  EXPECT_FALSE(Get("/api/version").has_value());
}

}  // namespace
}  // namespace vlm::web::testing
