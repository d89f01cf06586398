// Where background work runs.
//
// Managers never own threads: work "on a task of its own" (background saves,
// for example) is handed to an Executor. The node passes one backed by its
// blocking pool; tests pass a WorkerPool and Drain() it, or an InlineExecutor.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace vlm {

using Task = std::function<void()>;

class Executor {
 public:
  virtual ~Executor() = default;
  virtual void Post(Task task) = 0;
};

// Runs each task at once on the caller's thread.
class InlineExecutor final : public Executor {
 public:
  void Post(Task task) override { task(); }
  static InlineExecutor& Instance();
};

// A small fixed pool of threads; the destructor finishes queued tasks first.
class WorkerPool final : public Executor {
 public:
  explicit WorkerPool(size_t threads = 2);
  ~WorkerPool() override;
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Post(Task task) override;
  // Blocks until every task posted so far (and what they posted) has run.
  void Drain();

 private:
  void Run();

  std::mutex mu_;
  std::condition_variable work_cv_;  // a task was queued or stopping_ set
  std::condition_variable idle_cv_;  // queue empty and nothing running
  std::deque<Task> queue_;           // guarded by mu_
  size_t running_ = 0;               // guarded by mu_
  bool stopping_ = false;            // guarded by mu_
  std::vector<std::thread> threads_;
};

// Coalesces save requests: while one save is queued and has not started,
// further requests add nothing, because the queued save will snapshot the
// state after they were made. A request made while a save is running queues
// exactly one more. So a burst of changes costs at most two saves, and every
// change is on disk once the last requested save has run.
class SaveTrigger {
 public:
  SaveTrigger(Executor& executor, std::function<void()> save) : executor_(executor), save_(std::move(save)) {}
  void Request();

 private:
  Executor& executor_;
  std::function<void()> save_;
  std::mutex mu_;
  bool queued_ = false;  // guarded by mu_
};

}  // namespace vlm
