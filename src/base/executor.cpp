/*
 * Implements the executors. Worker threads share one mutex-guarded queue and a count of running
 * tasks, which lets Drain wait until the pool is idle. SaveTrigger keeps at most one save waiting
 * in its executor at a time.
 */
#include "base/executor.h"

namespace vlm {

InlineExecutor& InlineExecutor::Instance() {
  static InlineExecutor executor;
  return executor;
}

WorkerPool::WorkerPool(size_t threads) {
  // A pool with no threads would never run posted tasks, so at least one thread is always started.
  if (threads == 0) threads = 1;
  threads_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { Run(); });
}

WorkerPool::~WorkerPool() {
  // Draining before stopping_ is set lets queued tasks, and any tasks they post, run before the
  // workers exit.
  Drain();
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  work_cv_.notify_all();
  for (auto& t : threads_) t.join();
}

void WorkerPool::Post(Task task) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(task));
  }
  work_cv_.notify_one();
}

void WorkerPool::Drain() {
  std::unique_lock lock(mu_);
  idle_cv_.wait(lock, [this] { return queue_.empty() && running_ == 0; });
}

void WorkerPool::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    work_cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping and nothing left
    Task task = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    // The lock is released while the task runs, so the task can Post more work without deadlocking
    // on mu_.
    lock.unlock();
    task();
    lock.lock();
    --running_;
    if (queue_.empty() && running_ == 0) idle_cv_.notify_all();
  }
}

void SaveTrigger::Request() {
  {
    std::lock_guard lock(mu_);
    if (queued_) return;
    queued_ = true;
  }
  executor_.Post([this] {
    {
      std::lock_guard lock(mu_);
      queued_ = false;  // later requests must queue another save
    }
    save_();
  });
}

}  // namespace vlm
