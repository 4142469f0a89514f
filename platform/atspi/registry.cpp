// registry.cpp: the one thread that owns libatspi.
#include "platform/atspi/registry.h"

#include <atspi/atspi.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

namespace kelvo::platform::atspi {
namespace {

// Runs jobs in order on its own thread, for the life of the process (the
// thread is detached and never joined: static destructors must not wait for
// a registry call that hangs).
class Worker {
 public:
  static Worker& instance() {
    static Worker* worker = new Worker();  // leaked on purpose, see above
    return *worker;
  }

  template <typename F>
  auto run(F job) -> decltype(job()) {
    using R = decltype(job());
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(job));
    std::future<R> result = task->get_future();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      jobs_.push_back([task] { (*task)(); });
    }
    ready_.notify_one();
    return result.get();
  }

 private:
  Worker() { std::thread([this] { loop(); }).detach(); }

  void loop() {
    bool initialised = false;
    for (;;) {
      std::function<void()> job;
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
        initialised = true;
      }
      job();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;  // guarded by mutex_
};

}  // namespace

bool registry_answers() {
  return Worker::instance().run([] {
    AtspiAccessible* desktop = atspi_get_desktop(0);
    if (desktop == nullptr) return false;
    GError* error = nullptr;
    atspi_accessible_get_child_count(desktop, &error);
    g_object_unref(desktop);
    if (error != nullptr) {
      g_error_free(error);
      return false;
    }
    return true;
  });
}

}  // namespace kelvo::platform::atspi
