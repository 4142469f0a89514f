// main_loop.h: the application's main queue, as the code that uses it sees it.
//
// The application's state lives on one thread, the main loop's. Everything
// else (pipe readers, the log, downloads) hands its results to it with
// `post`; timers run there too:
//
//   loop.post([this, line] { engineLine(line); });          // from any thread
//   MainLoop::TimerId beat = loop.every(5.0, [this] { heartbeat(); });
//   loop.after(1.0, [this, gen] { confirmStop(gen); });
//   loop.cancel(beat);
//   double t = loop.clock();                                 // seconds, monotonic
//
// Two loops implement it: GLibLoop (glib_loop.h), the program's, over the GLib
// main context that GTK also runs; and TestLoop (test_loop.h), for tests,
// whose clock moves only when the test says, so that timer rules (a 1/30 s
// flush, a 5 s heartbeat, a 13 s silence, restart windows) are tested exactly
// and without sleeping.
//
// Contract of both:
//  - Posted tasks run one at a time on the loop's thread, in the order posted.
//  - A timer runs on the loop's thread no earlier than its time on `clock()`.
//    Timers due together run in the order of their times, equal times in the
//    order they were set (a repeating timer counts as set again each tick).
//    `every(s, task)` first runs at clock() + s, then every s seconds; when the
//    loop was too busy to keep up it skips the ticks it missed (TestLoop never
//    falls behind). Delays below 0 count as 0; an interval must be above 0.
//  - `cancel` stops a timer for good: once it returns (on the loop's thread)
//    the task never runs again, also when called from the task itself. An id
//    that is unknown, already fired (one-shot) or 0 is ignored.
//  - Tasks and timers still pending when the loop is destroyed never run.
//  - Every call is thread-safe.
#pragma once

#include <cstdint>
#include <functional>

namespace kelvo::app {

class MainLoop {
 public:
  using Task = std::function<void()>;
  using TimerId = std::uint64_t;  // 0 is never a timer

  virtual ~MainLoop() = default;

  virtual void post(Task task) = 0;
  // A one-shot timer `seconds` from now.
  virtual TimerId after(double seconds, Task task) = 0;
  // A repeating timer; throws std::invalid_argument unless interval > 0.
  virtual TimerId every(double interval, Task task) = 0;
  virtual void cancel(TimerId id) = 0;
  // Seconds on the loop's monotonic clock (its origin means nothing).
  virtual double clock() const = 0;
};

}  // namespace kelvo::app
