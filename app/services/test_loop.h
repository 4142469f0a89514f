// test_loop.h: a main loop for tests, on a clock that moves only when told.
//
//   TestLoop loop;                       // clock() == 0
//   Heartbeat beat(loop);                // code under test sets every(5.0, ...)
//   loop.advance(12.999);                // ticks at 5 and 10 have run
//   loop.advance(0.001);                 // now exactly 13: a 13.0 timer runs
//   loop.runPending();                   // what was posted, clock standing still
//
// Time is kept in whole nanoseconds, so sums of decimal steps land exactly
// on the times timers were set for (12.999 + 0.001 is 13, and thirty steps of
// 1/30 s are thirty ticks of a 1/30 s timer). Delays are rounded to the
// nanosecond and limited to 10^9 s.
//
// Order: `runPending` runs the posted tasks first, in posting order, then the
// timers due now; `advance` walks the clock to each timer's time in turn and
// runs it there, followed by everything it posts or sets for that moment.
// Among timers the order is GLibLoop's (timer_table.h): by time, equal times
// in the order they were set. Nothing runs anywhere but in these calls, on
// the test's thread.
//
// Threads: post, after, every, cancel and clock may be called from any
// thread (pipe readers in a test post from theirs); runPending, advance and
// runUntil only from the test's thread. `runUntil` waits, in real time, for
// tasks that other threads post.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

#include "app/services/main_loop.h"
#include "app/services/timer_table.h"

namespace kelvo::app {

class TestLoop final : public MainLoop {
 public:
  explicit TestLoop(double start = 0);

  void post(Task task) override;
  TimerId after(double seconds, Task task) override;
  TimerId every(double interval, Task task) override;
  void cancel(TimerId id) override;
  double clock() const override;

  // Runs posted tasks and timers due now, and what they post and set for
  // now, until none is left; returns how many ran. The clock stands still.
  std::size_t runPending();

  // Moves the clock forward by `seconds` (below 0: not at all), running each
  // timer at its own time on the way (order above), and ends at the old
  // clock plus `seconds`.
  void advance(double seconds);

  // Runs posted tasks as other threads post them (and timers due now) until
  // `done()` is true, checked each time what was posted has run, or
  // `realSeconds` of real time (at most 10^6) have passed; returns done().
  // The clock stands still.
  bool runUntil(const std::function<bool()>& done, double realSeconds);

  // Timers set and not yet fired (one-shot) or cancelled.
  std::size_t pendingTimers() const;

 private:
  TimerId add(double seconds, std::int64_t interval, Task task);
  // Runs the first posted task, else the earliest timer due by now; false
  // when there is none.
  bool runOne();

  mutable std::mutex mu_;
  std::condition_variable posted_;  // signalled by post
  std::deque<Task> tasks_;          // guarded by mu_
  TimerTable timers_;               // nanoseconds; guarded by mu_
  std::atomic<std::int64_t> now_;   // ns; written only by the test's thread
};

}  // namespace kelvo::app
