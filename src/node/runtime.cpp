/*
 * Runs Runtime on one Boost.Asio io_context, served by the I/O threads that Impl's constructor
 * starts, plus two asio::thread_pools that Blocking() and Compute() wrap as executors. Every()
 * runs a coroutine timer loop on the io_context. Cancel() sets cancelled_ and cancels each
 * registered timer. Shutdown() cancels, then stops the io_context and joins all three thread
 * groups, and does so only once.
 */
#include "node/runtime.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <thread>
#include <vector>

namespace vlm::node {

namespace asio = boost::asio;

namespace {

// Posts each task to the pool it references, so it is declared after that pool in Impl and
// destroyed before it.
class PoolExecutor final : public Executor {
 public:
  explicit PoolExecutor(asio::thread_pool& pool) : pool_(pool) {}
  void Post(Task task) override { asio::post(pool_, std::move(task)); }

 private:
  asio::thread_pool& pool_;
};

}  // namespace

struct Runtime::Impl {
  // Members are built in declaration order, so the work guard comes after io and each executor
  // after its pool; zero thread counts become one.
  Impl(size_t ioThreads, size_t blockingThreads, size_t computeThreads)
      : work(asio::make_work_guard(io)),
        blocking(blockingThreads == 0 ? 1 : blockingThreads),
        blocking_executor(blocking),
        compute(computeThreads == 0 ? 1 : computeThreads),
        compute_executor(compute) {
    if (ioThreads == 0) ioThreads = 1;
    for (size_t i = 0; i < ioThreads; ++i) threads.emplace_back([this] { io.run(); });
  }

  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  asio::thread_pool blocking;
  PoolExecutor blocking_executor;
  asio::thread_pool compute;
  PoolExecutor compute_executor;
  std::vector<std::thread> threads;
  std::mutex mu;
  std::vector<std::shared_ptr<asio::steady_timer>> timers;  // guarded by mu
  bool joined = false;                                      // guarded by mu
};

Runtime::Runtime(size_t ioThreads, size_t blockingThreads, size_t computeThreads)
    : impl_(std::make_unique<Impl>(ioThreads, blockingThreads, computeThreads)) {}

Runtime::~Runtime() { Shutdown(); }

void Runtime::Post(Task task) { asio::post(impl_->io, std::move(task)); }

Executor& Runtime::Blocking() { return impl_->blocking_executor; }

Executor& Runtime::Compute() { return impl_->compute_executor; }

boost::asio::io_context& Runtime::io() { return impl_->io; }

void Runtime::Every(Duration period, std::function<void()> fn) {
  auto timer = std::make_shared<asio::steady_timer>(impl_->io);
  {
    std::lock_guard lock(impl_->mu);
    // Checked under the same lock that Cancel takes, so a timer is either in the list Cancel walks
    // or never created.
    if (cancelled_) return;
    impl_->timers.push_back(timer);
  }
  asio::co_spawn(
      impl_->io,
      [this, timer, period, fn = std::move(fn)]() -> asio::awaitable<void> {
        for (;;) {
          timer->expires_after(period);
          auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
          // cancel() only aborts a wait already in progress, so the flag is checked again in case
          // Cancel arrived while fn was running.
          if (ec || cancelled_) co_return;
          fn();
        }
      },
      asio::detached);
}

void Runtime::Cancel() {
  std::lock_guard lock(impl_->mu);
  cancelled_ = true;
  for (auto& timer : impl_->timers) timer->cancel();
}

void Runtime::Shutdown() {
  Cancel();
  {
    std::lock_guard lock(impl_->mu);
    // Makes the destructor's call after an explicit Shutdown a no-op.
    if (impl_->joined) return;
    impl_->joined = true;
  }
  impl_->work.reset();
  impl_->io.stop();
  for (auto& t : impl_->threads) {
    if (t.joinable()) t.join();
  }
  impl_->blocking.join();
  impl_->compute.join();
}

}  // namespace vlm::node
