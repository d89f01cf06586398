/*
 * Creates and removes a named network namespace with the ip command, can wire it to the host by a
 * veth pair, and opens sockets inside it for tests. Failures are recorded in error_ rather than
 * thrown, and LinkToHost returns early when error_ is set. HttpExchange and TcpListening are small
 * TCP clients built on Connect.
 */
#include "testing/netns.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <thread>

namespace vlm::testing {
namespace {

// Output is discarded, and only a zero exit status counts as success.
bool Run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

}  // namespace

NetNamespace::NetNamespace() {
  std::random_device rd;
  tag_ = rd();
  // The name combines the process ID and the random tag, each cut to five digits. For example, pid
  // 123456 and tag 4000000007 give "vlmt23456x7".
  name_ = "vlmt" + std::to_string(::getpid() % 100000) + "x" + std::to_string(tag_ % 100000);
  // Creating a namespace needs root. Without it, error_ is set and the destructor's delete simply
  // fails with its output discarded.
  if (::geteuid() != 0) {
    error_ = "not running as root";
    return;
  }
  if (!Run("ip netns add " + name_) || !Run("ip -n " + name_ + " link set lo up")) {
    error_ = "cannot create network namespace " + name_;
  }
}

NetNamespace::~NetNamespace() {
  if (!host_link_.empty()) Run("ip link del " + host_link_);
  Run("ip netns del " + name_);
}

bool NetNamespace::LinkToHost() {
  if (!error_.empty()) return false;
  // Interface names are at most 15 characters.
  const std::string suffix = std::to_string(::getpid() % 100000) + "x" + std::to_string(tag_ % 1000);
  const std::string host_link = "vwh" + suffix;
  const std::string ns_link = "vwn" + suffix;
  const std::string subnet = "10.251." + std::to_string(tag_ % 256) + ".";
  // The block is a multiple of 4 from 0 to 248, which picks one of 63 /30s. For example, tag 1000
  // gives subnet 10.251.232. and block (3 % 63) * 4 = 12, so the host gets .13 and the namespace
  // .14.
  const unsigned block = (tag_ / 256) % 63 * 4;
  host_ip_ = subnet + std::to_string(block + 1);
  ns_ip_ = subnet + std::to_string(block + 2);
  const std::string in_ns = "ip netns exec " + name_ + " ";
  if (!Run("ip link add " + host_link + " type veth peer name " + ns_link)) {
    error_ = "cannot create a veth pair";
    return false;
  }
  // This is recorded as soon as the pair exists, so the destructor deletes it even if a later step
  // fails. Deleting one end of a veth pair removes both.
  host_link_ = host_link;
  const std::string steps[] = {
      "ip link set " + ns_link + " netns " + name_,
      "ip addr add " + host_ip_ + "/30 dev " + host_link,
      "ip link set " + host_link + " up",
      in_ns + "ip addr add " + ns_ip_ + "/30 dev " + ns_link,
      in_ns + "ip link set " + ns_link + " up",
  };
  for (const auto& step : steps) {
    if (!Run(step)) {
      error_ = "failed: " + step;
      return false;
    }
  }
  return true;
}

std::vector<std::string> NetNamespace::Exec(const std::string& program, const std::vector<std::string>& args) const {
  std::vector<std::string> out = {"netns", "exec", name_, program};
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

int NetNamespace::Socket(int type) const {
  int fd = -1;
  // setns changes only the calling thread's namespace, so a short-lived thread enters it. The
  // socket stays in the namespace it was created in and is then used from the caller's thread.
  std::thread([&] {
    const int ns = ::open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0) return;
    if (::setns(ns, CLONE_NEWNET) == 0) fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    ::close(ns);
  }).join();
  return fd;
}

int NetNamespace::Connect(const std::string& ip, int port) const {
  const int fd = Socket(SOCK_STREAM);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, ip.c_str(), &addr.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string HttpExchange(const NetNamespace& ns, int port, const std::string& request) {
  std::string reply;
  const int fd = ns.Connect("127.0.0.1", port);
  if (fd < 0) return reply;
  // MSG_NOSIGNAL makes a closed connection return an error instead of raising SIGPIPE. A short
  // send skips reading entirely.
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buf[4096];
    pollfd pfd{fd, POLLIN, 0};
    // Reads until the server closes the connection, a read fails, or 5 seconds pass with no data.
    while (::poll(&pfd, 1, 5000) > 0) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      reply.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return reply;
}

bool TcpListening(const NetNamespace& ns, int port) {
  // Any failure to connect, including a refusal, comes back from Connect as -1.
  const int fd = ns.Connect("127.0.0.1", port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

}  // namespace vlm::testing
