// worker.h: the one thread that owns libatspi (internal to platform/atspi).
//
// libatspi is not thread-safe: every call of this folder runs as a job on
// one worker thread, started with the first job and never joined (static
// destructors must not wait for a call that hangs). `run` queues a job and
// waits for its result; `post` queues one and returns at once (releases of
// element references).
//
// The library's method timeout is one value per process (atspi_set_timeout).
// Each job names the timeout its calls ask for, and the worker sets it before
// the job when it differs from the one in force, so callers with different
// timeouts never see each other's.
//
// libatspi answers some reads (role, name, description, states) from a cache
// that it keeps up to date from the applications' events, which it handles
// while it waits for the answer of a call: values are current as of the
// answer to the first call of a job. The cache must stay on (and must not be
// dropped): its event handlers read cached states, and with nothing cached an
// event arriving during a call makes a nested call that deadlocks in libdbus.
#pragma once

#include <cstdint>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

typedef struct _AtspiAccessible AtspiAccessible;

namespace kelvo::platform::atspi::internal {

// On the worker thread only: the first registered application whose process
// is `pid`, as a new reference, or null.
AtspiAccessible* registered_application(std::int64_t pid);

class Worker {
 public:
  static Worker& instance();

  template <typename F>
  auto run(int timeout_ms, F job) -> decltype(job()) {
    using R = decltype(job());
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(job));
    std::future<R> result = task->get_future();
    enqueue(timeout_ms, [task] { (*task)(); });
    return result.get();
  }

  void post(std::function<void()> job) { enqueue(-1, std::move(job)); }

 private:
  struct Job {
    int timeout_ms;  // -1: whatever is in force
    std::function<void()> body;
  };

  Worker();
  void enqueue(int timeout_ms, std::function<void()> body);
  void loop();

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Job> jobs_;  // guarded by mutex_
};

}  // namespace kelvo::platform::atspi::internal
