// worker.cpp: the libatspi thread.
#include "platform/atspi/worker.h"

#include <atspi/atspi.h>

#include "platform/atspi/registry.h"

namespace kelvo::platform::atspi::internal {

Worker& Worker::instance() {
  static Worker* worker = new Worker();  // leaked on purpose, see worker.h
  return *worker;
}

Worker::Worker() { std::thread([this] { loop(); }).detach(); }

void Worker::enqueue(int timeout_ms, std::function<void()> body) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    jobs_.push_back(Job{timeout_ms, std::move(body)});
  }
  ready_.notify_one();
}

void Worker::loop() {
  bool initialised = false;
  int in_force = -1;
  for (;;) {
    Job job;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      ready_.wait(lock, [this] { return !jobs_.empty(); });
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    if (!initialised) {
      // atspi_init answers 1 when already initialised; either way the
      // library is usable from this thread from now on.
      atspi_init();
      atspi_set_timeout(kMethodTimeoutMs, kMethodTimeoutMs);
      in_force = kMethodTimeoutMs;
      initialised = true;
    }
    if (job.timeout_ms > 0 && job.timeout_ms != in_force) {
      atspi_set_timeout(job.timeout_ms, kMethodTimeoutMs);
      in_force = job.timeout_ms;
    }
    job.body();
  }
}

}  // namespace kelvo::platform::atspi::internal
