// The node's local web server: the five pages, the logo and the JSON API.
//
// One accept task and one coroutine per connection on the caller's
// io_context. Every connection has deadlines (whole request, idle keep-alive,
// write) and every request size limits, so slow or endless clients cannot tie
// the server up. Handlers that wait for long run on a blocking executor, never
// on the I/O threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/executor.h"
#include "web/node_api.h"
#include "web/router.h"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace vlm::web {

// A whole request (headers and body) must arrive within this time once its
// first byte has; a keep-alive connection with no request for this long is
// closed.
inline constexpr std::chrono::milliseconds kRequestReadTimeout = std::chrono::seconds(30);
inline constexpr std::chrono::milliseconds kIdleTimeout = std::chrono::seconds(30);
inline constexpr std::chrono::milliseconds kWriteTimeout = std::chrono::seconds(30);
inline constexpr size_t kMaxHeaderBytes = 8 * 1024;
inline constexpr size_t kMaxBodyBytes = 16 * 1024 * 1024;
// Beyond this many open connections new ones are closed at once, so a flood
// cannot use up the descriptors the rest of the node needs (the usual soft
// limit is 1024 per process).
inline constexpr size_t kMaxConnections = 512;
// Threads of the pool the server makes when it is given no blocking executor.
inline constexpr size_t kOwnBlockingThreads = 2;

struct HomepageOptions {
  bool publicAPI = false;  // listen on every interface and let other nodes in
  std::string version;     // the daemon's version text ("" = the build's version)
  std::chrono::milliseconds request_timeout = kRequestReadTimeout;
  std::chrono::milliseconds idle_timeout = kIdleTimeout;
  std::chrono::milliseconds write_timeout = kWriteTimeout;
  size_t max_header_bytes = kMaxHeaderBytes;
  size_t max_body_bytes = kMaxBodyBytes;
  size_t max_connections = kMaxConnections;
  std::string logo_path;  // "" = the default logo path
  // Registers further routes after the built-in groups (later groups, tests).
  std::function<void(Router&)> extra_routes;
};

class Homepage {
 public:
  // `node` may be null (routes answer "Node not available" or zeros).
  // `blocking` runs the long handlers; null makes the server use a small pool
  // of its own. `ioc`, `node` and `blocking` must outlive the Homepage.
  Homepage(HomepageOptions opts, NodeApi* node, boost::asio::io_context& ioc, Executor* blocking = nullptr);
  ~Homepage();
  Homepage(const Homepage&) = delete;
  Homepage& operator=(const Homepage&) = delete;

  // Builds the route table and starts serving on 127.0.0.1:port (every
  // interface with publicAPI) on a task of its own. A second call does
  // nothing. A bind failure is logged as "[HOMEPAGE] Server error: ..." and
  // is not returned: the rest of the node runs on without the server.
  Status Start(uint16_t port);
  bool IsRunning() const;
  // The port actually bound (useful with port 0), or 0 before binding.
  uint16_t BoundPort() const;
  // Stops accepting, closes every connection and waits until no handler is
  // running; afterwards no handler runs again. For tests and shutdown; the
  // server cannot be started again. Never call it from a route handler.
  void Stop();

  struct Impl;

 private:
  std::unique_ptr<WorkerPool> own_pool_;  // declared first: outlives impl_'s use of it
  std::shared_ptr<Impl> impl_;            // shared with every connection task
};

}  // namespace vlm::web
