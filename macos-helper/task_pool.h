// task_pool.h: the helper's concurrent executor, one task per request.
//
// A task never waits behind another while the pool has room: when every
// worker is busy, `start` adds a worker (up to `max_workers`; past that,
// tasks queue in arrival order). Idle workers are kept for later tasks.
//
//   TaskPool pool(64);
//   pool.start([] { ... });   // returns at once
//
// Thread-safe. The destructor runs the queued tasks, then joins every worker;
// the helper itself never destroys its pool (it ends with _exit while tasks
// may still run).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kelvo::helper {

class TaskPool {
 public:
  explicit TaskPool(std::size_t max_workers) : max_workers_(max_workers < 1 ? 1 : max_workers) {}
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  void start(std::function<void()> task);

 private:
  void work();

  const std::size_t max_workers_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;  // guarded by mutex_
  std::vector<std::thread> workers_;         // guarded by mutex_
  std::size_t idle_ = 0;                     // workers waiting for a task; guarded by mutex_
  bool stopping_ = false;                    // guarded by mutex_
};

}  // namespace kelvo::helper
