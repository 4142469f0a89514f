// glib_loop.cpp: posts and timers as GLib sources on the default context.
//
// Sources of our own (GSourceFuncs with only `dispatch` and `finalize`) are
// driven by their ready time alone: -1 never ready, 0 ready now, else the
// monotonic microsecond at which they become ready.
//
//   post source   one for the loop; ready (0) while `posted` is not empty.
//   timer source  one per timer; a one-shot is dropped when it runs, a
//                 repeating one moves its ready time on by its interval.
//
// Ownership: `timers` holds one reference to each live timer source; the
// context holds its own while the source is attached. Whoever removes a
// timer from `timers` (its one-shot run, cancel, the destructor) destroys it
// and drops that reference, under no lock of ours, so a cancel on another
// thread never touches a source already freed.
#include "app/services/glib_loop.h"

#include <glib-unix.h>
#include <glib.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

namespace kelvo::app {
namespace {

// Seconds as whole microseconds, from 0 to 10^9 s (NaN gives 0).
gint64 microseconds(double seconds) {
  if (!(seconds > 0)) return 0;
  return static_cast<gint64>(std::min(seconds, 1e9) * 1e6 + 0.5);
}

}  // namespace

struct GLibLoop::Impl {
  struct Timer {
    GLibLoop::Impl* impl;
    TimerId id;
    gint64 interval;  // microseconds; 0 for a one-shot
    Task task;
  };
  // A GSource with our payload behind it (GLib allocates the whole struct).
  struct TimerSource {
    GSource base;
    Timer* timer;
  };
  struct PostSource {
    GSource base;
    GLibLoop::Impl* impl;
  };

  GMainContext* context = g_main_context_default();
  std::mutex mu;
  std::deque<Task> posted;            // guarded by mu
  std::map<TimerId, GSource*> timers; // guarded by mu
  TimerId lastId = 0;                 // guarded by mu
  GSource* postSource = nullptr;
  std::vector<GSource*> signalSources;  // one reference each; loop thread only
  std::atomic<bool> quitting{false};

  static gboolean dispatchPosts(GSource* source, GSourceFunc, gpointer) {
    Impl* impl = reinterpret_cast<PostSource*>(source)->impl;
    std::deque<Task> batch;
    {
      std::lock_guard<std::mutex> lock(impl->mu);
      batch.swap(impl->posted);
      g_source_set_ready_time(source, -1);
    }
    for (Task& task : batch) task();
    return G_SOURCE_CONTINUE;
  }

  static gboolean dispatchTimer(GSource* source, GSourceFunc, gpointer) {
    Timer* t = reinterpret_cast<TimerSource*>(source)->timer;
    if (t->interval > 0) {
      // Keep the phase; a loop that fell behind skips the ticks it missed.
      const gint64 now = g_get_monotonic_time();
      gint64 next = g_source_get_ready_time(source) + t->interval;
      if (next <= now) next = now + t->interval;
      g_source_set_ready_time(source, next);
      t->task();
      return G_SOURCE_CONTINUE;
    }
    t->impl->take(t->id);  // dropped before it runs: a cancel from the task is a no-op
    t->task();
    return G_SOURCE_REMOVE;
  }

  static void finalizeTimer(GSource* source) { delete reinterpret_cast<TimerSource*>(source)->timer; }

  static GSourceFuncs postFuncs;
  static GSourceFuncs timerFuncs;

  // Removes the timer `id` from `timers`, destroys its source and drops the
  // map's reference; no-op for an unknown id.
  void take(TimerId id) {
    GSource* source = nullptr;
    {
      std::lock_guard<std::mutex> lock(mu);
      auto it = timers.find(id);
      if (it == timers.end()) return;
      source = it->second;
      timers.erase(it);
    }
    g_source_destroy(source);
    g_source_unref(source);
  }

  TimerId add(gint64 delay, gint64 interval, Task task) {
    GSource* source = g_source_new(&timerFuncs, sizeof(TimerSource));
    Timer* timer = new Timer{this, 0, interval, std::move(task)};
    reinterpret_cast<TimerSource*>(source)->timer = timer;
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_ready_time(source, g_get_monotonic_time() + delay);
    {
      std::lock_guard<std::mutex> lock(mu);
      timer->id = ++lastId;
      timers[timer->id] = source;
    }
    // Attached only once it is in `timers`: it may run on the loop's thread
    // as soon as it is attached, and a one-shot then takes itself out.
    g_source_attach(source, context);
    return timer->id;
  }
};

GSourceFuncs GLibLoop::Impl::postFuncs = {nullptr, nullptr, &GLibLoop::Impl::dispatchPosts,
                                          nullptr, nullptr, nullptr};
GSourceFuncs GLibLoop::Impl::timerFuncs = {nullptr, nullptr, &GLibLoop::Impl::dispatchTimer,
                                           &GLibLoop::Impl::finalizeTimer, nullptr, nullptr};

GLibLoop::GLibLoop() : impl_(std::make_unique<Impl>()) {
  GSource* source = g_source_new(&Impl::postFuncs, sizeof(Impl::PostSource));
  reinterpret_cast<Impl::PostSource*>(source)->impl = impl_.get();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_ready_time(source, -1);
  g_source_attach(source, impl_->context);
  impl_->postSource = source;
}

GLibLoop::~GLibLoop() {
  for (GSource* source : impl_->signalSources) {
    g_source_destroy(source);
    g_source_unref(source);
  }
  std::vector<TimerId> ids;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    for (const auto& [id, source] : impl_->timers) ids.push_back(id);
  }
  for (TimerId id : ids) impl_->take(id);
  g_source_destroy(impl_->postSource);
  g_source_unref(impl_->postSource);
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

void GLibLoop::cancel(TimerId id) { impl_->take(id); }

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
  auto* held = new Task(std::move(task));
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        (*static_cast<Task*>(data))();
        return G_SOURCE_CONTINUE;
      },
      held, [](gpointer data) { delete static_cast<Task*>(data); });
  g_source_attach(source, impl_->context);
  impl_->signalSources.push_back(source);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

}  // namespace kelvo::app
