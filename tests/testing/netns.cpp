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

bool Run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

}  // namespace

NetNamespace::NetNamespace() {
  std::random_device rd;
  name_ = "vlmt" + std::to_string(::getpid() % 100000) + "x" + std::to_string(rd() % 100000);
  if (::geteuid() != 0) {
    error_ = "not running as root";
    return;
  }
  if (!Run("ip netns add " + name_) || !Run("ip -n " + name_ + " link set lo up")) {
    error_ = "cannot create network namespace " + name_;
  }
}

NetNamespace::~NetNamespace() { Run("ip netns del " + name_); }

std::vector<std::string> NetNamespace::Exec(const std::string& program, const std::vector<std::string>& args) const {
  std::vector<std::string> out = {"netns", "exec", name_, program};
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

int NetNamespace::Socket(int type) const {
  int fd = -1;
  std::thread([&] {
    const int ns = ::open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0) return;
    if (::setns(ns, CLONE_NEWNET) == 0) fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    ::close(ns);
  }).join();
  return fd;
}

std::string HttpExchange(int fd, int port, const std::string& request) {
  std::string reply;
  if (fd < 0) return reply;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buf[4096];
    pollfd pfd{fd, POLLIN, 0};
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
  const int fd = ns.Socket(SOCK_STREAM);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace vlm::testing
