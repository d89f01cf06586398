// Callers that are not on loopback: the test puts a client in a network
// namespace of its own, joined to the host by a veth pair, and talks to a
// server in the host namespace.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <thread>

#include "web/server_fixture.h"

namespace vlm::web::testing {
namespace {

using namespace std::chrono_literals;

bool Run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// A namespace with one veth link to the host; removed (with the link) on
// destruction, whatever happened in between.
class Namespace {
 public:
  Namespace() {
    std::random_device rd;
    const unsigned tag = rd() % 1000000;
    const std::string suffix = std::to_string(::getpid() % 100000) + "x" + std::to_string(tag % 1000);
    name_ = "vlmweb" + suffix;
    host_link_ = "vwh" + suffix;
    ns_link_ = "vwn" + suffix;
    const std::string subnet = "10.251." + std::to_string(tag % 256) + ".";
    const unsigned block = (tag / 256) % 63 * 4;
    host_ip_ = subnet + std::to_string(block + 1);
    ns_ip_ = subnet + std::to_string(block + 2);
    if (::geteuid() != 0) {
      error_ = "not running as root";
      return;
    }
    const std::string in_ns = "ip netns exec " + name_ + " ";
    const std::string steps[] = {
        "ip netns add " + name_,
        "ip link add " + host_link_ + " type veth peer name " + ns_link_,
        "ip link set " + ns_link_ + " netns " + name_,
        "ip addr add " + host_ip_ + "/30 dev " + host_link_,
        "ip link set " + host_link_ + " up",
        in_ns + "ip addr add " + ns_ip_ + "/30 dev " + ns_link_,
        in_ns + "ip link set " + ns_link_ + " up",
        in_ns + "ip link set lo up",
    };
    for (const auto& step : steps) {
      if (!Run(step)) {
        error_ = "failed: " + step;
        return;
      }
    }
  }
  ~Namespace() {
    Run("ip link del " + host_link_);
    Run("ip netns del " + name_);
  }

  const std::string& error() const { return error_; }
  const std::string& host_ip() const { return host_ip_; }

  // A TCP socket that lives in the namespace: made on a thread that has
  // entered it, usable from any thread afterwards.
  int Socket() const {
    int fd = -1;
    std::thread([&] {
      const int ns = ::open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
      if (ns < 0) return;
      if (::setns(ns, CLONE_NEWNET) == 0) fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ::close(ns);
    }).join();
    return fd;
  }

  // Connects from the namespace to host_ip:port; an invalid connection when refused.
  RawConnection Connect(uint16_t port) const {
    const int fd = Socket();
    if (fd < 0) return RawConnection::Adopt(-1);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    inet_pton(AF_INET, host_ip_.c_str(), &addr.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return RawConnection::Adopt(-1);
    }
    return RawConnection::Adopt(fd);
  }

 private:
  std::string name_, host_link_, ns_link_, host_ip_, ns_ip_, error_;
};

class RemoteCallerTest : public ServerFixture {
 protected:
  std::optional<HttpReply> Remote(const Namespace& ns, const std::string& method, const std::string& target) {
    RawConnection conn = ns.Connect(port());
    if (!conn.ok()) return std::nullopt;
    const std::string host = ns.host_ip() + ":" + std::to_string(port());
    if (!conn.Send(BuildRequest(port(), method, target, {{"Host", host}}))) return std::nullopt;
    return conn.ReadReply(5s, method == "HEAD");
  }
};

TEST_F(RemoteCallerTest, PublicApiServesOnlyTheRemoteList) {
  Namespace ns;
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
  Namespace ns;
  if (!ns.error().empty()) GTEST_SKIP() << "network namespaces unavailable: " << ns.error();
  StartServer();
  EXPECT_FALSE(ns.Connect(port()).ok());
  EXPECT_EQ(Get("/api/version")->status, 200);
}

}  // namespace
}  // namespace vlm::web::testing
