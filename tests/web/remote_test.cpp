// Callers that are not on loopback: the test puts a client in a network
// namespace of its own, joined to the host by a veth pair, and talks to a
// server in the host namespace.
#include <gtest/gtest.h>

#include "testing/netns.h"
#include "web/server_fixture.h"

namespace vlm::web::testing {
namespace {

using namespace std::chrono_literals;

// A namespace joined to the host by a veth pair: its clients are not on loopback.
struct LinkedNamespace : vlm::testing::NetNamespace {
  LinkedNamespace() { LinkToHost(); }
  RawConnection Connect(uint16_t port) const { return RawConnection::Adopt(NetNamespace::Connect(host_ip(), port)); }
};

class RemoteCallerTest : public ServerFixture {
 protected:
  std::optional<HttpReply> Remote(const LinkedNamespace& ns, const std::string& method, const std::string& target) {
    RawConnection conn = ns.Connect(port());
    if (!conn.ok()) return std::nullopt;
    const std::string host = ns.host_ip() + ":" + std::to_string(port());
    if (!conn.Send(BuildRequest(port(), method, target, {{"Host", host}}))) return std::nullopt;
    return conn.ReadReply(5s, method == "HEAD");
  }
};

TEST_F(RemoteCallerTest, PublicApiServesOnlyTheRemoteList) {
  LinkedNamespace ns;
  if (!ns.error().empty()) GTEST_SKIP() << "network namespaces unavailable: " << ns.error();
  HomepageOptions opts;
  opts.publicAPI = true;
  StartServer(opts);
  node_.updater = &updater_;
  struct Case {
    std::string method, target;
    int status;
  } cases[] = {
      {"GET", "/", 200},
      {"POST", "/chat", 200},
      {"GET", "/assets/logo.png", 200},
      {"GET", "/api/stats", 200},
      {"GET", "/api/version", 200},
      {"GET", "/api/peers", 200},
      {"GET", "/api/listings", 404},  // allowed; the marketplace routes have not landed
      {"POST", "/api/escrow/create", 404},
      {"POST", "/api/stats", 403},
      {"HEAD", "/api/version", 403},
      {"POST", "/api/update/apply", 403},
      {"GET", "/api/update", 403},
      {"GET", "/api/chat/dm", 403},
      {"POST", "/api/escrow/pay", 403},
      {"GET", "/nowhere", 403},
  };
  for (const auto& c : cases) {
    auto reply = Remote(ns, c.method, c.target);
    ASSERT_TRUE(reply) << c.method << " " << c.target;
    EXPECT_EQ(reply->status, c.status) << c.method << " " << c.target;
  }
  EXPECT_EQ(updater_.applies, 0);
  EXPECT_EQ(updater_.checks, 0);
  // The same routes stay open to the local user.
  EXPECT_EQ(Post("/api/update/apply")->status, 200);
}

TEST_F(RemoteCallerTest, PrivateServerIsNotReachableFromOtherHosts) {
  LinkedNamespace ns;
  if (!ns.error().empty()) GTEST_SKIP() << "network namespaces unavailable: " << ns.error();
  StartServer();
  EXPECT_FALSE(ns.Connect(port()).ok());
  EXPECT_EQ(Get("/api/version")->status, 200);
}

}  // namespace
}  // namespace vlm::web::testing
