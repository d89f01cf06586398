/*
 * Tests the server's access rules in two layers. The pure predicates IsLocalHost and RemoteMayCall
 * are checked against tables of inputs. A running server from ServerFixture is then probed with
 * crafted Host, Origin and Sec-Fetch-Site headers and with raw requests. Each server test calls
 * StartServer before Check, because Check reads port() to build the server's own address.
 */
#include "web/access.h"

#include <gtest/gtest.h>

#include "web/server_fixture.h"

namespace vlm::web::testing {
namespace {

// Local means loopback IPv4 with or without a port, bracketed IPv6 loopback (including the mapped
// form), localhost in any case, and the listed .vlm names. Other .vlm names, suffix tricks such as
// localhost.evil.com, shorthand 127.1, unbracketed ::1, junk after a port or bracket, and a
// missing host are not local. A trailing colon with no port is still accepted.
TEST(AccessTest, LocalHostNames) {
  struct Case {
    std::string host;
    bool local;
  } cases[] = {
      {"127.0.0.1:8080", true},
      {"127.0.0.1", true},
      {"127.200.3.4:1", true},
      {"localhost", true},
      {"LocalHost:8080", true},
      {"[::1]:8080", true},
      {"[::1]", true},
      {"[::ffff:127.0.0.1]", true},
      {"home.vlm", true},
      {"velmoran.vlm:80", true},
      {"CHAT.vlm", true},
      {"market.vlm", true},
      {"marketplace.vlm", true},
      {"domains.vlm", true},
      {"network.vlm:8118", true},
      {"", false},
      {"shop.vlm", false},
      {"evil.com", false},
      {"localhost.evil.com", false},
      {"127.0.0.1.nip.io", false},
      {"10.0.0.1:8080", false},
      {"0.0.0.0:8080", false},
      {"[::2]:80", false},
      {"::1", false},
      {"127.0.0.1:80x", false},
      {"[::1]x", false},
      {"127.0.0.1:", true},
      {"[::1", false},
      {":8080", false},
      {"127.1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsLocalHost(c.host), c.local) << c.host;
}

// Pages, assets, read-only API paths and the listed escrow actions are open to remote callers.
// Changing only the method (POST or HEAD on a read endpoint) is enough to refuse. The update, DM,
// profile, listing-creation and domain-registration paths, escrow pay and unknown paths are
// refused.
TEST(AccessTest, RemoteCallerRule) {
  struct Case {
    std::string path, method;
    bool allowed;
  } cases[] = {
      {"/", "GET", true},
      {"/", "POST", true},
      {"/index.html", "GET", true},
      {"/marketplace", "GET", true},
      {"/chat", "GET", true},
      {"/domains", "GET", true},
      {"/network", "GET", true},
      {"/assets/logo.png", "GET", true},
      {"/api/stats", "GET", true},
      {"/api/stats", "POST", false},
      {"/api/version", "GET", true},
      {"/api/peers", "GET", true},
      {"/api/listings", "GET", true},
      {"/api/domains", "GET", true},
      {"/api/chat/rooms", "GET", true},
      {"/api/chat", "GET", true},
      {"/api/chat", "POST", false},
      {"/api/chat", "HEAD", false},
      {"/api/escrow/create", "POST", true},
      {"/api/escrow/status", "GET", true},
      {"/api/escrow/manual-confirm", "POST", true},
      {"/api/escrow/ship", "POST", true},
      {"/api/escrow/release", "POST", true},
      {"/api/escrow/dispute", "POST", true},
      {"/api/escrow/my", "GET", true},
      {"/api/escrow/all", "GET", true},
      {"/api/escrow/pay", "POST", false},
      {"/api/update", "GET", false},
      {"/api/update/apply", "POST", false},
      {"/api/chat/dm", "GET", false},
      {"/api/chat/profile", "GET", false},
      {"/api/create-listing", "POST", false},
      {"/api/domains/register", "POST", false},
      {"/api/my-listings", "GET", false},
      {"/nowhere", "GET", false},
  };
  for (const auto& c : cases) EXPECT_EQ(RemoteMayCall(c.path, c.method), c.allowed) << c.method << " " << c.path;
}

struct HeaderCase {
  std::string name;
  std::string method, target;
  Headers headers;  // {"Host", "@"} stands for the server's own address
  int status;
};

class AccessServerTest : public ServerFixture {
 protected:
  void Check(const std::vector<HeaderCase>& cases) {
    const std::string self = "127.0.0.1:" + std::to_string(port());
    for (const auto& c : cases) {
      Headers headers = c.headers;
      for (auto& [k, v] : headers) {
        if (v.find('@') != std::string::npos) v.replace(v.find('@'), 1, self);
      }
      auto reply = Fetch(port(), c.method, c.target, headers);
      // ASSERT_TRUE returns from Check, so a failed fetch skips all remaining cases.
      ASSERT_TRUE(reply) << c.name;
      EXPECT_EQ(reply->status, c.status) << c.name << ": " << reply->body;
      // Refusals must be plain-text Forbidden answers, not just the status code.
      if (c.status == 403) {
        EXPECT_EQ(reply->Header("Content-Type"), "text/plain; charset=utf-8") << c.name;
        EXPECT_TRUE(reply->body.starts_with("Forbidden")) << c.name;
      }
    }
  }
};

TEST_F(AccessServerTest, HostOriginAndFetchSiteChecks) {
  StartServer();
  node_.updater = &updater_;
  // An absolute request target is judged by its own host. An Origin must match scheme, host and
  // port exactly, and "null" is refused. The last two cases show that a page navigation and the
  // logo stay reachable despite a foreign Origin or a cross-site Sec-Fetch-Site.
  Check({
      {"own address", "GET", "/api/version", {}, 200},
      {"localhost", "GET", "/api/version", {{"Host", "localhost:8080"}}, 200},
      {"proxy name", "GET", "/api/version", {{"Host", "chat.vlm"}}, 200},
      {"IPv6 loopback", "GET", "/api/version", {{"Host", "[::1]:8080"}}, 200},
      {"rebound name", "GET", "/api/version", {{"Host", "evil.example:8080"}}, 403},
      {"rebound name on a page", "GET", "/", {{"Host", "evil.example"}}, 403},
      {"empty host", "GET", "/api/version", {{"Host", ""}}, 403},
      {"absolute target names the host", "GET", "http://evil.example/api/version", {}, 403},
      {"absolute target with own host", "GET", "http://localhost/api/version", {}, 200},
      {"same origin", "POST", "/api/version", {{"Origin", "http://@"}}, 200},
      {"origin through the proxy", "POST", "/api/version", {{"Origin", "http://chat.vlm"}}, 200},
      {"foreign origin", "POST", "/api/version", {{"Origin", "http://evil.example"}}, 403},
      {"other local port", "POST", "/api/version", {{"Origin", "http://127.0.0.1:9"}}, 403},
      {"other loopback name", "POST", "/api/version", {{"Origin", "http://localhost:1"}}, 403},
      {"https is another origin", "POST", "/api/version", {{"Origin", "https://@"}}, 403},
      {"opaque origin", "POST", "/api/version", {{"Origin", "null"}}, 403},
      {"remote .vlm site", "POST", "/api/version", {{"Origin", "http://shop.vlm"}}, 403},
      {"cross-site fetch", "GET", "/api/version", {{"Sec-Fetch-Site", "cross-site"}}, 403},
      {"same-origin fetch", "GET", "/api/version", {{"Sec-Fetch-Site", "same-origin"}}, 200},
      {"typed into the address bar", "GET", "/api/version", {{"Sec-Fetch-Site", "none"}}, 200},
      {"page navigation from another site",
       "GET",
       "/chat",
       {{"Origin", "http://evil.example"}, {"Sec-Fetch-Site", "cross-site"}},
       200},
      {"logo embedded by another site", "GET", "/assets/logo.png", {{"Sec-Fetch-Site", "cross-site"}}, 200},
  });
}

TEST_F(AccessServerTest, RefusedRequestDoesNothing) {
  StartServer();
  node_.updater = &updater_;
  Check({
      {"cross-site apply", "POST", "/api/update/apply", {{"Origin", "http://evil.example"}}, 403},
      {"rebound apply", "POST", "/api/update/apply", {{"Host", "evil.example"}}, 403},
      {"cross-site check", "GET", "/api/update", {{"Sec-Fetch-Site", "cross-site"}}, 403},
  });
  // The fake updater's counters show that the refusal happens before the update handlers run:
  // neither an apply nor a check was made.
  EXPECT_EQ(updater_.applies, 0);
  EXPECT_EQ(updater_.checks, 0);
}

// With publicAPI on, any host name or address is accepted, but a foreign Origin still gets 403.
TEST_F(AccessServerTest, PublicApiAcceptsAnyHostButStillRefusesCrossSite) {
  HomepageOptions opts;
  opts.publicAPI = true;
  StartServer(opts);
  Check({
      {"node address", "GET", "/api/version", {{"Host", "203.0.113.7:8080"}}, 200},
      {"domain name", "GET", "/api/stats", {{"Host", "bootstrap.example.org"}}, 200},
      {"cross-site",
       "POST",
       "/api/version",
       {{"Host", "bootstrap.example.org"}, {"Origin", "http://evil.example"}},
       403},
  });
}

TEST_F(AccessServerTest, MissingOrRepeatedHost) {
  StartServer();
  const std::string v11 = "GET /api/version HTTP/1.1\r\nConnection: close\r\n\r\n";
  const std::string v10 = "GET /api/version HTTP/1.0\r\n\r\n";
  const std::string twice = "GET /api/version HTTP/1.1\r\nHost: localhost\r\nHost: evil.example\r\n\r\n";
  struct Case {
    std::string raw;
    int status;
  } cases[] = {{v11, 400}, {v10, 200}, {twice, 400}};
  for (const auto& c : cases) {
    // A fresh connection per case: the HTTP/1.1 request asks for Connection: close, and HTTP/1.0
    // closes by default.
    RawConnection conn(port());
    ASSERT_TRUE(conn.Send(c.raw));
    auto reply = conn.ReadReply();
    ASSERT_TRUE(reply) << c.raw;
    EXPECT_EQ(reply->status, c.status) << c.raw;
  }
}

}  // namespace
}  // namespace vlm::web::testing
