// The node's threads: one asio::io_context run by a few I/O threads for
// sockets, timers and short handlers, and a separate blocking pool for work
// that burns CPU or waits (proof-of-work solving, file saves, name lookups).
//
// Periodic work is a timer loop calling a plain method, so tests can call the
// method directly instead of waiting.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include "base/executor.h"
#include "base/time.h"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace vlm::node {

class Runtime {
 public:
  Runtime(size_t ioThreads, size_t blockingThreads, size_t computeThreads = 1);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Short work on the I/O threads.
  void Post(Task task);
  // Work that waits: file saves, name lookups.
  Executor& Blocking();
  // Work that burns CPU for long (proof-of-work solving), kept apart so it
  // never delays saves.
  Executor& Compute();
  // Runs `fn` every `period` (first run after one period) until Cancel().
  void Every(Duration period, std::function<void()> fn);

  // Stops the timers; tasks already running finish.
  void Cancel();
  bool Cancelled() const { return cancelled_.load(); }
  // Long computations poll this to give up when the node stops.
  const std::atomic<bool>* CancelFlag() const { return &cancelled_; }
  // Cancels, then waits for the threads to finish their work and end.
  void Shutdown();

  boost::asio::io_context& io();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::atomic<bool> cancelled_{false};
};

}  // namespace vlm::node
