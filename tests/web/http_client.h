// A deliberately simple HTTP/1.1 client on plain sockets for the server
// tests: it sends exactly the bytes a test gives it (malformed ones included)
// and reads answers with deadlines, so a stuck server fails the test instead
// of hanging it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vlm::web::testing {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpReply {
  int status = 0;
  Headers headers;
  std::string body;

  std::string Header(std::string_view name) const;  // first value, name without case; "" if absent
  bool HasHeader(std::string_view name) const;
};

class RawConnection {
 public:
  // Connects to ip:port; an invalid connection (fd() < 0) on failure.
  explicit RawConnection(uint16_t port, const std::string& ip = "127.0.0.1");
  // Takes over an existing socket (made in another network namespace).
  static RawConnection Adopt(int fd) { return RawConnection(fd); }
  ~RawConnection();
  RawConnection(RawConnection&& other) noexcept;
  RawConnection& operator=(RawConnection&&) = delete;

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  bool Send(std::string_view bytes);
  // Reads one answer (skipping 100 Continue); nullopt on timeout, close or garbage.
  std::optional<HttpReply> ReadReply(std::chrono::milliseconds timeout = std::chrono::seconds(5),
                                     bool head_request = false);
  // True when the server closes (or resets) the connection within `timeout`.
  bool WaitClosed(std::chrono::milliseconds timeout);

 private:
  explicit RawConnection(int fd) : fd_(fd) {}
  // Reads more bytes into pending_; false on timeout, close or error.
  bool Fill(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  std::string pending_;
};

// "METHOD target HTTP/1.1" with a Host header for 127.0.0.1:port (unless
// `headers` holds one), the given headers, a Content-Length when there is a
// body, and "Connection: close".
std::string BuildRequest(uint16_t port, std::string_view method, std::string_view target, const Headers& headers = {},
                         std::string_view body = "");

// One request on a fresh connection.
std::optional<HttpReply> Fetch(uint16_t port, std::string_view method, std::string_view target,
                               const Headers& headers = {}, std::string_view body = "");

}  // namespace vlm::web::testing
