// glib_loop.h: the program's main loop, on GLib's default main context.
//
//   GLibLoop loop;
//   loop.onSignal(SIGTERM, [&] { loop.quit(); });   // the quit request
//   loop.post([] { ... });
//   loop.run();                                     // until quit()
//
// The default context is the one GTK and GIO run, so the window, the page
// bridge and everything posted here share one thread. Posted tasks go
// through one queue of our own, and timers through one table of our own
// (GLib gives no order among separate sources that are ready together), each
// behind one source at the default priority; times are microseconds on
// GLib's monotonic clock, which `clock()` reads.
//
// Threads: post, after, every, cancel, clock and quit may be called from any
// thread; run and onSignal from the thread that runs the loop. One GLibLoop
// at a time per process.
#pragma once

#include <memory>

#include "app/services/main_loop.h"

namespace kelvo::app {

class GLibLoop final : public MainLoop {
 public:
  GLibLoop();
  // Removes its sources: what is pending never runs.
  ~GLibLoop() override;
  GLibLoop(const GLibLoop&) = delete;
  GLibLoop& operator=(const GLibLoop&) = delete;

  void post(Task task) override;
  TimerId after(double seconds, Task task) override;
  TimerId every(double interval, Task task) override;
  void cancel(TimerId id) override;
  double clock() const override;

  // Runs the context until quit() is called; returns at once when it was
  // called already (quit is not undone).
  void run();
  void quit();

  // Runs `task` on the loop each time `signal` arrives (SIGHUP, SIGINT,
  // SIGTERM, SIGUSR1, SIGUSR2 or SIGWINCH; another throws
  // std::invalid_argument). The signal is then unblocked in the calling
  // thread, so that one sent while it was blocked (a parent may start the
  // program so) is handled now rather than lost.
  void onSignal(int signal, Task task);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelvo::app
