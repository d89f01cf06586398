// One client connection of the local web server: reads requests under the
// limits and deadlines, hands each to the dispatcher and writes the answers.
// Used only inside src/web (it brings in Asio and Beast).
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "web/request.h"
#include "web/response.h"

namespace vlm::web {

// After an error answer or before closing, the connection keeps reading (and
// dropping) what the client still sends for this long, so the kernel does not
// reset the connection before the client has read the answer.
inline constexpr std::chrono::milliseconds kLingerTime{500};
inline constexpr size_t kMaxLingerBytes = 256 * 1024;
// Bytes asked for by one read while waiting for the next request.
inline constexpr size_t kReadChunk = 4096;

inline constexpr std::string_view kBadRequestText = "400 Bad Request";
inline constexpr std::string_view kMissingHostText = "400 Bad Request: missing required Host header";
inline constexpr std::string_view kHeaderTooLargeText = "431 Request Header Fields Too Large";
inline constexpr std::string_view kBodyTooLargeText = "413 Request Entity Too Large";

struct ConnectionLimits {
  std::chrono::milliseconds request_timeout;
  std::chrono::milliseconds idle_timeout;
  std::chrono::milliseconds write_timeout;
  size_t max_header_bytes;
  size_t max_body_bytes;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  using Dispatch = std::function<boost::asio::awaitable<Response>(Request)>;

  // `remote`: the client's address is not a loopback address.
  Connection(boost::asio::ip::tcp::socket socket, bool remote, const ConnectionLimits& limits, Dispatch dispatch);

  // Serves requests until the client leaves, a deadline passes, an error
  // answer was sent or Close() was called. Runs on the socket's strand.
  boost::asio::awaitable<void> Run();
  // Safe from any thread.
  void Close();
  boost::asio::any_io_executor executor() { return stream_.get_executor(); }

 private:
  boost::asio::awaitable<bool> WaitForRequest();
  boost::asio::awaitable<bool> ServeOne();
  boost::asio::awaitable<bool> Write(Response res, unsigned version, bool head, bool keep_alive);
  boost::asio::awaitable<void> CloseGracefully();

  // Everything below is used only on the connection's strand.
  boost::beast::tcp_stream stream_;
  boost::beast::flat_buffer buffer_;
  const bool remote_;
  const ConnectionLimits limits_;
  const Dispatch dispatch_;
  std::atomic<bool> closing_{false};  // set by Close() from any thread
};

}  // namespace vlm::web
