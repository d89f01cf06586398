// A private network namespace for tests that need their own addresses or
// fixed ports (the web server's 8080): created with loopback up, removed on
// destruction. Programs run inside it through `ip netns exec`, and sockets
// for the test itself are made inside it by a thread that enters it.
#pragma once

#include <string>
#include <vector>

namespace vlm::testing {

class NetNamespace {
 public:
  NetNamespace();
  ~NetNamespace();
  NetNamespace(const NetNamespace&) = delete;
  NetNamespace& operator=(const NetNamespace&) = delete;

  // Empty when the namespace is usable; otherwise why not (tests skip then).
  const std::string& error() const { return error_; }
  const std::string& name() const { return name_; }
  // argv prefix that runs a program inside the namespace.
  std::vector<std::string> Exec(const std::string& program, const std::vector<std::string>& args) const;
  // A socket (SOCK_STREAM or SOCK_DGRAM) that lives in the namespace.
  int Socket(int type) const;
  // A TCP connection made from inside the namespace to ip:port; -1 when refused.
  int Connect(const std::string& ip, int port) const;

  // Joins the namespace to the host by a veth pair on a /30 of its own, so a
  // client inside reaches the host at host_ip() from a non-loopback address.
  // On failure error() says why.
  bool LinkToHost();
  const std::string& host_ip() const { return host_ip_; }
  const std::string& ns_ip() const { return ns_ip_; }

 private:
  unsigned tag_ = 0;  // random, makes names and addresses unique per run
  std::string name_;
  std::string error_;
  std::string host_link_;  // set once linked
  std::string host_ip_, ns_ip_;
};

// Sends `request` over a TCP connection from inside the namespace to
// 127.0.0.1:port and returns everything the server sent until it closed
// (empty on failure).
std::string HttpExchange(const NetNamespace& ns, int port, const std::string& request);
// True when something accepts TCP connections on 127.0.0.1:port in the namespace.
bool TcpListening(const NetNamespace& ns, int port);

}  // namespace vlm::testing
