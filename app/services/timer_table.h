// timer_table.h: the timers of a main loop and the order they run in.
//
// Both loops (GLibLoop and TestLoop) keep their timers here, so the order
// rules of main_loop.h hold for both by construction:
//
//   - the earliest due time runs first; equal times in the order the timers
//     were set, a repeating timer counting as set again each time it runs;
//   - a timer is re-armed (repeating) or dropped (one-shot) before its task
//     runs, so the task may cancel it or set new timers for the same moment;
//   - a repeating timer keeps its phase: its next time is the first tick
//     after the moment it ran, skipping the ticks a late loop missed.
//
// Times are integers in the loop's own unit (TestLoop nanoseconds, GLibLoop
// microseconds). Not thread-safe: each loop guards its table with its mutex
// and runs the tasks with it released.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>

#include "app/services/main_loop.h"

namespace kelvo::app {

class TimerTable {
 public:
  using Task = MainLoop::Task;
  using TimerId = MainLoop::TimerId;

  // A timer due at `due`, repeating every `interval` when that is above 0.
  TimerId add(std::int64_t due, std::int64_t interval, Task task);
  // Removes the timer; false when there was none with that id.
  bool cancel(TimerId id);
  // The earliest due time, if any timer is set.
  std::optional<std::int64_t> nextDue() const;
  // The task of the earliest timer due by `now`, re-armed or dropped (rules
  // above); null when none is due.
  std::shared_ptr<Task> takeDue(std::int64_t now);
  // Timers set and not yet fired (one-shot) or cancelled.
  std::size_t size() const { return timers_.size(); }

 private:
  struct Timer {
    std::int64_t due = 0;
    std::int64_t interval = 0;  // 0 for a one-shot
    std::uint64_t order = 0;    // when it was (re)set, for equal times
    std::shared_ptr<Task> task;
  };
  using Map = std::map<TimerId, Timer>;

  Map::const_iterator earliest() const;

  Map timers_;
  TimerId lastId_ = 0;
  std::uint64_t lastOrder_ = 0;
};

}  // namespace kelvo::app
