/*
 * Runs the local web server through a shared Impl, which the accept loop, every connection task
 * and every blocking job hold alive. Start builds the route table, binds an acceptor on
 * `accept_strand` and spawns AcceptLoop. Each accepted socket gets its own strand and a Connection
 * registered by id, and Serve runs it and unregisters it. Dispatch checks access, finds the route
 * and counts the handler in flight, then runs it inline or on the blocking executor. Stop closes
 * the acceptor on its strand, closes every connection, shuts the handler gate and waits for the
 * in-flight count to reach zero.
 */
#include "web/homepage.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>

#include "base/log.h"
#include "base/version.h"
#include "web/access.h"
#include "web/connection.h"
#include "web/routes.h"

namespace vlm::web {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
// Accept failures (such as running out of descriptors) are retried after a
// pause that doubles up to a second, so the loop neither spins nor gives up.
constexpr std::chrono::milliseconds kFirstAcceptRetry{5};
// The pauses go 5, 10, 20 … 640 ms, then 1280 is capped to 1000 ms.
constexpr std::chrono::milliseconds kMaxAcceptRetry{1000};
constexpr std::string_view kInternalErrorText = "Internal server error";
constexpr std::string_view kStoppingText = "Server stopping";

// The initializer follows the field order of ConnectionLimits: request, idle and write timeouts,
// then the header and body limits.
ConnectionLimits LimitsOf(const HomepageOptions& o) {
  return {o.request_timeout, o.idle_timeout, o.write_timeout, o.max_header_bytes, o.max_body_bytes};
}

bool IsLoopbackEndpoint(const tcp::endpoint& ep) {
  const auto addr = ep.address();
  if (addr.is_loopback()) return true;
  return addr.is_v6() && addr.to_v6().is_v4_mapped() &&
         asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6()).is_loopback();
}

// A handler's exception ends only its own request.
Response Invoke(const Route& route, const Request& req) {
  // Any exception is logged with the route path and turned into a 500. `route` and `req` are only
  // borrowed.
  try {
    return route.handler(req);
  } catch (const std::exception& e) {
    log::Printf("[HOMEPAGE] Handler for {} failed: {}", route.path, e.what());
  } catch (...) {
    log::Printf("[HOMEPAGE] Handler for {} failed", route.path);
  }
  return ErrorAnswer(500, kInternalErrorText);
}

}  // namespace

// Tasks hold it through shared_from_this, so it stays alive until the last connection or blocking
// job lets go.
struct Homepage::Impl : std::enable_shared_from_this<Homepage::Impl> {
  Impl(HomepageOptions o, NodeApi* n, asio::io_context& io, Executor& pool)
      : opts(std::move(o)), node(n), ioc(io), blocking(pool), accept_strand(asio::make_strand(io)) {
    // Defaults are filled in before BuildRouter passes them to the status routes.
    if (opts.version.empty()) opts.version = std::string(kVersion);
    if (opts.logo_path.empty()) opts.logo_path = std::string(kLogoPath);
  }

  std::shared_ptr<const Router> BuildRouter() const;
  void Bind(uint16_t port);
  asio::awaitable<void> AcceptLoop();
  void OnAccepted(tcp::socket socket);
  asio::awaitable<Response> Dispatch(Request req);
  asio::awaitable<Response> RunBlocking(const Route& route, Request req, asio::any_io_executor strand);

  bool EnterHandler();
  void LeaveHandler();
  void Unregister(uint64_t id);

  HomepageOptions opts;  // fixed after construction
  NodeApi* const node;
  asio::io_context& ioc;
  Executor& blocking;
  asio::strand<asio::io_context::executor_type> accept_strand;

  // Lock order: mu before conn_mu before flight_mu; none is held while
  // calling a handler or waiting on the network.
  mutable std::shared_mutex mu;
  bool running = false;                   // guarded by mu
  // Final once set: Start refuses to run again after a Stop.
  bool stopped = false;                   // guarded by mu
  std::shared_ptr<const Router> router;   // set once by Start under mu, read-only afterwards
  std::optional<tcp::acceptor> acceptor;  // created under mu, then used only on accept_strand
  // Atomic, so BoundPort reads it without taking `mu`.
  std::atomic<uint16_t> bound_port{0};

  std::mutex conn_mu;
  // Weak, so the map does not keep a connection alive. Serve's shared_ptr owns it.
  std::unordered_map<uint64_t, std::weak_ptr<Connection>> connections;  // guarded by conn_mu
  uint64_t next_connection = 0;                                         // guarded by conn_mu
  // Once Stop sets it, OnAccepted refuses to register new connections.
  bool closing = false;                                                 // guarded by conn_mu

  std::mutex flight_mu;
  std::condition_variable flight_cv;  // in_flight dropped to zero
  size_t in_flight = 0;               // handlers running or queued; guarded by flight_mu
  bool handlers_closed = false;       // guarded by flight_mu
};

namespace {

// Holds `impl` and `conn` for the whole run. It catches everything, so the entry is always
// unregistered.
asio::awaitable<void> Serve(std::shared_ptr<Homepage::Impl> impl, std::shared_ptr<Connection> conn, uint64_t id) {
  try {
    co_await conn->Run();
  } catch (...) {
    // Only this connection ends; its socket closes with `conn`.
  }
  impl->Unregister(id);
}

}  // namespace

// Page and status routes come first and the pending placeholder groups next. Chat routes and then
// any extra routes are added last.
std::shared_ptr<const Router> Homepage::Impl::BuildRouter() const {
  auto router = std::make_shared<Router>();
  RegisterPageRoutes(*router);
  RegisterStatusRoutes(*router, {node, opts.version, opts.logo_path});
  RegisterPendingRoutes(*router, kMarketplacePaths);
  RegisterPendingRoutes(*router, kEscrowPaths);
  RegisterPendingRoutes(*router, kDomainPaths);
  RegisterChatRoutes(*router, node);
  if (opts.extra_routes) opts.extra_routes(*router);
  return router;
}

void Homepage::Impl::Bind(uint16_t p) {
  // With publicAPI the server listens on every IPv4 interface, otherwise only on loopback.
  const std::string host = opts.publicAPI ? "0.0.0.0" : "127.0.0.1";
  const tcp::endpoint endpoint(asio::ip::make_address(host), p);
  boost::system::error_code ec;
  // The acceptor belongs to `accept_strand`, so AcceptLoop and Stop's posted close never run at
  // the same time.
  acceptor.emplace(accept_strand);
  // `op` names the failing step for the log: an open failure is reported as "listen", a bind
  // failure as "bind" and a listen failure as "listen".
  std::string_view op = "listen";
  if (acceptor->open(endpoint.protocol(), ec); !ec) {
    acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    op = "bind";
    if (acceptor->bind(endpoint, ec); !ec) {
      op = "listen";
      acceptor->listen(asio::socket_base::max_listen_connections, ec);
    }
  }
  if (ec) {
    log::Printf("[HOMEPAGE] Server error: listen tcp {}:{}: {}: {}", host, p, op, ec.message());
    // No accept loop starts, and Start still returns success.
    acceptor.reset();
    return;
  }
  // Reports the port the system picked when `p` is 0.
  bound_port = acceptor->local_endpoint(ec).port();
  asio::co_spawn(
      accept_strand, [self = shared_from_this()] { return self->AcceptLoop(); }, asio::detached);
}

asio::awaitable<void> Homepage::Impl::AcceptLoop() {
  auto retry = kFirstAcceptRetry;
  asio::steady_timer pause(accept_strand);
  while (acceptor && acceptor->is_open()) {
    // Each connection gets a strand of its own, so connections run in parallel across the I/O
    // threads while each one's steps stay in order.
    auto [ec, socket] = co_await acceptor->async_accept(asio::make_strand(ioc), kNoThrow);
    // Stop's close aborts the pending accept, and that ends the loop.
    if (ec == asio::error::operation_aborted || !acceptor->is_open()) break;
    if (ec) {
      pause.expires_after(retry);
      co_await pause.async_wait(kNoThrow);
      retry = std::min(retry * 2, kMaxAcceptRetry);
      continue;
    }
    retry = kFirstAcceptRetry;
    OnAccepted(std::move(socket));
  }
}

void Homepage::Impl::OnAccepted(tcp::socket socket) {
  boost::system::error_code ec;
  const auto peer = socket.remote_endpoint(ec);
  // The peer is already gone, so the socket is dropped.
  if (ec) return;
  const bool remote = !IsLoopbackEndpoint(peer);
  auto self = shared_from_this();
  auto conn = std::make_shared<Connection>(std::move(socket), remote, LimitsOf(opts),
                                           [self](Request req) { return self->Dispatch(std::move(req)); });
  uint64_t id;
  {
    std::lock_guard lock(conn_mu);
    // With the default 512, the 513th open connection is closed at once.
    if (closing || connections.size() >= opts.max_connections) return;  // the socket closes with `conn`
    id = next_connection++;
    connections.emplace(id, conn);
  }
  auto executor = conn->executor();
  asio::co_spawn(executor, Serve(std::move(self), std::move(conn), id), asio::detached);
}

asio::awaitable<Response> Homepage::Impl::Dispatch(Request req) {
  if (auto denied = CheckAccess(req, opts.publicAPI)) co_return std::move(*denied);
  // Read without `mu`: Start sets it before Bind, so it is set before any request can arrive.
  const Route* route = router->Find(req.path);
  if (route == nullptr) co_return NotFound();
  // Not-found and denied requests never count as in flight. After Stop they get a 503.
  if (!EnterHandler()) co_return ErrorAnswer(503, kStoppingText);
  if (route->execution == Execution::kBlocking) {
    // The connection's strand, on which RunBlocking resumes the coroutine.
    auto strand = co_await asio::this_coro::executor;
    // Kept apart from co_return: g++ 12 mishandles "co_return co_await".
    Response res = co_await RunBlocking(*route, std::move(req), strand);
    co_return res;
  }
  // The inline path calls LeaveHandler here; the blocking path calls it in the pool job.
  Response res = Invoke(*route, req);
  LeaveHandler();
  co_return res;
}

// Runs the handler on the blocking executor and resumes the connection on its
// own strand with the answer. The I/O threads stay free meanwhile, and the
// pending completion keeps the io_context from running out of work. Not a
// coroutine itself: the awaitable comes straight from async_initiate.
asio::awaitable<Response> Homepage::Impl::RunBlocking(const Route& route, Request req, asio::any_io_executor strand) {
  // Shared, so each copy of the lambdas sees the same request. `route` stays valid while `self`
  // holds the router.
  auto request = std::make_shared<const Request>(std::move(req));
  auto initiation = [self = shared_from_this(), &route, request, strand](auto handler) {
    // The completion handler may be move-only. Wrapping it in a shared_ptr lets the lambdas that
    // carry it be copied.
    auto resume = std::make_shared<decltype(handler)>(std::move(handler));
    auto tracked = asio::prefer(strand, asio::execution::outstanding_work.tracked);
    self->blocking.Post([self, &route, request, resume, tracked] {
      Response res = Invoke(route, *request);
      // Resumes the coroutine on its own strand, not on the pool thread.
      asio::post(tracked, [resume, res = std::move(res)]() mutable { std::move (*resume)(std::move(res)); });
      // Called after the answer is posted, so Stop cannot return while a result is still being
      // handed back.
      self->LeaveHandler();
    });
  };
  return asio::async_initiate<decltype(asio::use_awaitable), void(Response)>(std::move(initiation),
                                                                             asio::use_awaitable);
}

bool Homepage::Impl::EnterHandler() {
  std::lock_guard lock(flight_mu);
  if (handlers_closed) return false;
  ++in_flight;
  return true;
}

void Homepage::Impl::LeaveHandler() {
  std::lock_guard lock(flight_mu);
  // Waiters are woken only when the count reaches zero.
  if (--in_flight == 0) flight_cv.notify_all();
}

void Homepage::Impl::Unregister(uint64_t id) {
  std::lock_guard lock(conn_mu);
  connections.erase(id);
}

Homepage::Homepage(HomepageOptions opts, NodeApi* node, asio::io_context& ioc, Executor* blocking) {
  if (blocking == nullptr) {
    // own_pool_ is declared before impl_, so the pool is destroyed after impl_ is released.
    own_pool_ = std::make_unique<WorkerPool>(kOwnBlockingThreads);
    blocking = own_pool_.get();
  }
  impl_ = std::make_shared<Impl>(std::move(opts), node, ioc, *blocking);
}

// Blocks until the handlers that are running have finished.
Homepage::~Homepage() { Stop(); }

Status Homepage::Start(uint16_t port) {
  std::unique_lock lock(impl_->mu);
  // Both a second Start and a Start after Stop return success without doing anything.
  if (impl_->running || impl_->stopped) return {};
  impl_->router = impl_->BuildRouter();
  impl_->running = true;
  impl_->Bind(port);
  return {};
}

bool Homepage::IsRunning() const {
  std::shared_lock lock(impl_->mu);
  return impl_->running;
}

uint16_t Homepage::BoundPort() const { return impl_->bound_port; }

void Homepage::Stop() {
  Impl& s = *impl_;
  {
    std::unique_lock lock(s.mu);
    if (s.stopped) return;
    s.stopped = true;
    s.running = false;
    if (s.acceptor) {
      // The close runs on the acceptor's strand. Copying impl_ keeps Impl alive until it runs.
      asio::post(s.accept_strand, [impl = impl_] {
        boost::system::error_code ignored;
        impl->acceptor->close(ignored);
      });
    }
  }
  // Connections are collected under conn_mu and closed after the lock is released. lock() skips
  // connections that have already ended.
  std::vector<std::shared_ptr<Connection>> open;
  {
    std::lock_guard lock(s.conn_mu);
    s.closing = true;
    for (const auto& [id, weak] : s.connections) {
      if (auto conn = weak.lock()) open.push_back(std::move(conn));
    }
  }
  for (const auto& conn : open) conn->Close();
  std::unique_lock lock(s.flight_mu);
  // The gate is shut before waiting, so no new handler can raise in_flight during the wait.
  s.handlers_closed = true;
  s.flight_cv.wait(lock, [&] { return s.in_flight == 0; });
}

}  // namespace vlm::web
