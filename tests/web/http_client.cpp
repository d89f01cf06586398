/*
 * Implements a small blocking HTTP/1.1 client over POSIX sockets for the tests. A RawConnection
 * owns one socket and a pending_ buffer. Fill appends whatever one recv returns, and ReadReply
 * takes exactly one reply from the front of the buffer, leaving later bytes for the next call,
 * which is what lets pipelined replies be read one by one. Fetch opens a fresh connection, sends a
 * request built by BuildRequest with Connection: close, and reads one reply within five seconds.
 * Header lookups ignore letter case.
 */
#include "web/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace vlm::web::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Clamps the remaining time to 0 once the deadline has passed, because a negative timeout would
// make poll wait forever.
int MillisLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// The sizes are compared first because strncasecmp looks at only the first n bytes, and
// string_view data is not NUL-terminated.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

// Returns the value of the first matching header, or an empty string when there is none, so a
// missing header and an empty one look the same.
std::string HttpReply::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return {};
}

bool HttpReply::HasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return true;
  }
  return false;
}

RawConnection::RawConnection(uint16_t port, const std::string& ip) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  // On any failure, whether an unparsable address or a refused connect, the socket is closed and
  // fd_ is left at -1.
  if (inet_pton(AF_INET, ip.c_str(), &addr.sin_addr) != 1 ||
      ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

RawConnection::RawConnection(RawConnection&& other) noexcept : fd_(other.fd_), pending_(std::move(other.pending_)) {
  // Setting fd_ to -1 stops the moved-from object's destructor from closing the socket.
  other.fd_ = -1;
}

bool RawConnection::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE. Partial
    // sends loop until every byte is written.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Returns false on timeout, poll error, end of stream or recv error without telling them apart.
// Each call adds at most 16384 bytes.
bool RawConnection::Fill(Clock::time_point deadline) {
  pollfd p{fd_, POLLIN, 0};
  const int ready = ::poll(&p, 1, MillisLeft(deadline));
  if (ready <= 0) return false;
  char buf[16384];
  const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) return false;
  pending_.append(buf, static_cast<size_t>(n));
  return true;
}

std::optional<HttpReply> RawConnection::ReadReply(std::chrono::milliseconds timeout, bool head_request) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    size_t end;
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill(deadline)) return std::nullopt;
    }
    const std::string head = pending_.substr(0, end);
    pending_.erase(0, end + 4);
    HttpReply reply;
    // The status line must start with "HTTP/" and have at least 12 bytes. In "HTTP/1.1 200", the
    // status digits begin at offset 9.
    if (head.size() < 12 || head.compare(0, 5, "HTTP/") != 0) return std::nullopt;
    reply.status = std::atoi(head.c_str() + 9);
    // Line splitting starts at the first CRLF, which skips the status line. Spaces after the colon
    // are stripped, but trailing spaces are not.
    size_t pos = head.find("\r\n");
    while (pos != std::string::npos) {
      const size_t next = head.find("\r\n", pos + 2);
      const std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
      const size_t colon = line.find(':');
      if (colon != std::string::npos) {
        size_t v = colon + 1;
        while (v < line.size() && line[v] == ' ') ++v;
        reply.headers.emplace_back(line.substr(0, colon), line.substr(v));
      }
      pos = next;
    }
    // A 100 reply is interim, so it is dropped and the next head is parsed from the remaining
    // buffer.
    if (reply.status == 100) continue;
    if (head_request) return reply;
    const std::string length = reply.Header("Content-Length");
    // Timeout and close both end this loop, so a body read this way may be cut short by the
    // deadline without any error.
    if (length.empty()) {  // read until the server closes
      while (Fill(deadline)) {
      }
      reply.body = std::move(pending_);
      pending_.clear();
      return reply;
    }
    const size_t want = std::strtoull(length.c_str(), nullptr, 10);
    while (pending_.size() < want) {
      if (!Fill(deadline)) return std::nullopt;
    }
    reply.body = pending_.substr(0, want);
    pending_.erase(0, want);
    return reply;
  }
}

// Reads and discards any incoming data until the peer closes or resets the connection. It returns
// false only if the deadline passes first.
bool RawConnection::WaitClosed(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, MillisLeft(deadline)) <= 0) return false;
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return true;  // end of stream or reset
  }
}

std::string BuildRequest(uint16_t port, std::string_view method, std::string_view target, const Headers& headers,
                         std::string_view body) {
  std::string out;
  out.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
  bool has_host = false;
  for (const auto& [k, v] : headers) has_host = has_host || EqualFold(k, "Host");
  // A Host header is added only when the caller gave none, compared without regard to case.
  if (!has_host) out += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
  if (!body.empty()) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  // Every built request asks the server to close the connection, which the read-until-close path
  // and WaitClosed depend on.
  out += "Connection: close\r\n\r\n";
  out.append(body);
  return out;
}

std::optional<HttpReply> Fetch(uint16_t port, std::string_view method, std::string_view target, const Headers& headers,
                               std::string_view body) {
  RawConnection conn(port);
  if (!conn.ok() || !conn.Send(BuildRequest(port, method, target, headers, body))) return std::nullopt;
  // HEAD is detected by exact uppercase match, so a lowercase "head" would wait for a body.
  return conn.ReadReply(std::chrono::seconds(5), method == "HEAD");
}

}  // namespace vlm::web::testing
