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

std::vector<Extents> application_windows(std::int64_t pid) {
  return Worker::instance().run([pid] {
    std::vector<Extents> out;
    AtspiAccessible* desktop = atspi_get_desktop(0);
    if (desktop == nullptr) return out;
    GError* error = nullptr;
    const gint apps = atspi_accessible_get_child_count(desktop, &error);
    g_clear_error(&error);
    for (gint i = 0; i < apps; ++i) {
      AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, &error);
      g_clear_error(&error);
      if (app == nullptr) continue;
      const guint app_pid = atspi_accessible_get_process_id(app, &error);
      const bool ours = error == nullptr && static_cast<std::int64_t>(app_pid) == pid;
      g_clear_error(&error);
      const gint windows = ours ? atspi_accessible_get_child_count(app, &error) : 0;
      g_clear_error(&error);
      for (gint j = 0; j < windows; ++j) {
        AtspiAccessible* window = atspi_accessible_get_child_at_index(app, j, &error);
        g_clear_error(&error);
        if (window == nullptr) continue;
        const AtspiRole role = atspi_accessible_get_role(window, &error);
        g_clear_error(&error);
        AtspiComponent* component = nullptr;
        if (role == ATSPI_ROLE_FRAME || role == ATSPI_ROLE_DIALOG || role == ATSPI_ROLE_WINDOW) {
          component = atspi_accessible_get_component_iface(window);
        }
        if (component != nullptr) {
          AtspiRect* rect = atspi_component_get_extents(component, ATSPI_COORD_TYPE_SCREEN, &error);
          if (rect != nullptr && error == nullptr) {
            out.push_back({double(rect->x), double(rect->y), double(rect->width), double(rect->height)});
          }
          g_clear_error(&error);
          if (rect != nullptr) g_free(rect);
          g_object_unref(component);
        }
        g_object_unref(window);
      }
      g_object_unref(app);
    }
    g_object_unref(desktop);
    return out;
  });
}

}  // namespace kelvo::platform::atspi
