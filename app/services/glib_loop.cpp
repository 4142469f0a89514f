// glib_loop.cpp: posts and timers as two GLib sources on the default context.
//
// Both sources are our own (GSourceFuncs with only `dispatch`) and are driven
// by their ready time alone: -1 never ready, 0 ready now, else the monotonic
// microsecond at which they become ready.
//
//   post source    ready (0) while `posted` is not empty; runs the tasks
//                  posted so far in posting order.
//   timer source   ready at the earliest time of `timers`; runs every timer
//                  due when it starts, in the order of timer_table.h (as
//                  TestLoop does). Timers that come due while it runs wait
//                  for the next dispatch, so a short repeating timer cannot
//                  starve the posts.
//
// Both sources' state is guarded by `mu`; tasks run with it released. The
// ready time is changed under `mu` (it takes the context's lock after ours;
// GLib never calls into us holding its own), so it always matches `timers`.
#include "app/services/glib_loop.h"

#include <glib-unix.h>
#include <glib.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "app/services/timer_table.h"

namespace kelvo::app {
namespace {

// Seconds as whole microseconds, from 0 to 10^9 s (NaN gives 0).
gint64 microseconds(double seconds) {
  if (!(seconds > 0)) return 0;
  return static_cast<gint64>(std::min(seconds, 1e9) * 1e6 + 0.5);
}

}  // namespace

struct GLibLoop::Impl {
  // A GSource with a pointer back to us (GLib allocates the whole struct).
  struct Source {
    GSource base;
    Impl* impl;
  };

  GMainContext* context = g_main_context_default();
  GSource* postSource = nullptr;
  GSource* timerSource = nullptr;
  std::mutex mu;
  std::deque<Task> posted;          // guarded by mu
  TimerTable timers;                // monotonic microseconds; guarded by mu
  std::vector<GSource*> signalSources;  // one reference each; loop thread only
  std::atomic<bool> quitting{false};

  static GSourceFuncs postFuncs;
  static GSourceFuncs timerFuncs;

  GSource* attach(GSourceFuncs* funcs) {
    GSource* source = g_source_new(funcs, sizeof(Source));
    reinterpret_cast<Source*>(source)->impl = this;
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_ready_time(source, -1);
    g_source_attach(source, context);
    return source;
  }

  // REQUIRES: mu held.
  void rearm() { g_source_set_ready_time(timerSource, timers.nextDue().value_or(-1)); }

  static gboolean dispatchPosts(GSource* source, GSourceFunc, gpointer) {
    Impl* impl = reinterpret_cast<Source*>(source)->impl;
    std::deque<Task> batch;
    {
      std::lock_guard<std::mutex> lock(impl->mu);
      batch.swap(impl->posted);
      g_source_set_ready_time(source, -1);
    }
    for (Task& task : batch) task();
    return G_SOURCE_CONTINUE;
  }

  static gboolean dispatchTimers(GSource* source, GSourceFunc, gpointer) {
    Impl* impl = reinterpret_cast<Source*>(source)->impl;
    const gint64 start = g_get_monotonic_time();
    for (;;) {
      std::shared_ptr<Task> task;
      {
        std::lock_guard<std::mutex> lock(impl->mu);
        task = impl->timers.takeDue(start);
        if (task == nullptr) {
          impl->rearm();
          return G_SOURCE_CONTINUE;
        }
      }
      (*task)();
    }
  }

  TimerId add(gint64 delay, gint64 interval, Task task) {
    std::lock_guard<std::mutex> lock(mu);
    const TimerId id = timers.add(g_get_monotonic_time() + delay, interval, std::move(task));
    rearm();
    return id;
  }
};

GSourceFuncs GLibLoop::Impl::postFuncs = {nullptr, nullptr, &GLibLoop::Impl::dispatchPosts,
                                          nullptr, nullptr, nullptr};
GSourceFuncs GLibLoop::Impl::timerFuncs = {nullptr, nullptr, &GLibLoop::Impl::dispatchTimers,
                                           nullptr, nullptr, nullptr};

GLibLoop::GLibLoop() : impl_(std::make_unique<Impl>()) {
  impl_->postSource = impl_->attach(&Impl::postFuncs);
  impl_->timerSource = impl_->attach(&Impl::timerFuncs);
}

GLibLoop::~GLibLoop() {
  for (GSource* source : impl_->signalSources) {
    g_source_destroy(source);
    g_source_unref(source);
  }
  for (GSource* source : {impl_->postSource, impl_->timerSource}) {
    g_source_destroy(source);
    g_source_unref(source);
  }
}

void GLibLoop::post(Task task) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->posted.push_back(std::move(task));
  g_source_set_ready_time(impl_->postSource, 0);  // wakes the context
}

MainLoop::TimerId GLibLoop::after(double seconds, Task task) {
  return impl_->add(microseconds(seconds), 0, std::move(task));
}

MainLoop::TimerId GLibLoop::every(double interval, Task task) {
  if (!(interval > 0)) throw std::invalid_argument("a repeating timer needs an interval above 0");
  const gint64 us = std::max<gint64>(microseconds(interval), 1);
  return impl_->add(us, us, std::move(task));
}

void GLibLoop::cancel(TimerId id) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  if (impl_->timers.cancel(id)) impl_->rearm();
}

double GLibLoop::clock() const { return static_cast<double>(g_get_monotonic_time()) / 1e6; }

void GLibLoop::run() {
  while (!impl_->quitting.load()) g_main_context_iteration(impl_->context, TRUE);
}

void GLibLoop::quit() {
  impl_->quitting.store(true);
  g_main_context_wakeup(impl_->context);  // ends a wait already under way
}

void GLibLoop::onSignal(int signal, Task task) {
  switch (signal) {
    case SIGHUP: case SIGINT: case SIGTERM: case SIGUSR1: case SIGUSR2: case SIGWINCH:
      break;
    default:
      throw std::invalid_argument("GLib cannot watch this signal");
  }
  GSource* source = g_unix_signal_source_new(signal);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        (*static_cast<Task*>(data))();
        return G_SOURCE_CONTINUE;
      },
      new Task(std::move(task)), [](gpointer data) { delete static_cast<Task*>(data); });
  g_source_attach(source, impl_->context);
  impl_->signalSources.push_back(source);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

}  // namespace kelvo::app
