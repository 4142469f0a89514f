// sealed_jobs.h: the container's own job pool and job groups.
//
// Sealing and deferred-read jobs run here: a pool of one thread per core,
// started on first use, never the compute device's kernel pool (a kernel
// worker must not wait on file I/O, and these jobs never wait on each other,
// so they cannot deadlock the pool). A JobGroup counts the jobs of one writer
// or reader so that its owner can wait for them.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>

namespace kelvo::sealed {

class JobGroup {
 public:
  JobGroup() = default;
  JobGroup(const JobGroup&) = delete;
  JobGroup& operator=(const JobGroup&) = delete;
  ~JobGroup() { wait(); }

  // Runs `job` on the pool inside this group. Thread-safe.
  void run(std::function<void()> job);
  // Blocks until every job run in this group so far has ended.
  void wait();

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  size_t pending_ = 0;  // guarded by mutex_
};

// The pool's thread count (one per processor this process may run on).
size_t job_threads();

}  // namespace kelvo::sealed
