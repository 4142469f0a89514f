// timer_table.cpp: the shared timer order (rules in the header).
#include "app/services/timer_table.h"

#include <utility>

namespace kelvo::app {

TimerTable::TimerId TimerTable::add(std::int64_t due, std::int64_t interval, Task task) {
  const TimerId id = ++lastId_;
  Timer& t = timers_[id];
  t.due = due;
  t.interval = interval > 0 ? interval : 0;
  t.order = ++lastOrder_;
  t.task = std::make_shared<Task>(std::move(task));
  return id;
}

bool TimerTable::cancel(TimerId id) { return timers_.erase(id) != 0; }

TimerTable::Map::const_iterator TimerTable::earliest() const {
  auto best = timers_.end();
  for (auto it = timers_.begin(); it != timers_.end(); ++it) {
    if (best == timers_.end() || it->second.due < best->second.due ||
        (it->second.due == best->second.due && it->second.order < best->second.order)) {
      best = it;
    }
  }
  return best;
}

std::optional<std::int64_t> TimerTable::nextDue() const {
  const auto it = earliest();
  if (it == timers_.end()) return std::nullopt;
  return it->second.due;
}

std::shared_ptr<TimerTable::Task> TimerTable::takeDue(std::int64_t now) {
  const auto found = earliest();
  if (found == timers_.end() || found->second.due > now) return nullptr;
  const auto it = timers_.find(found->first);
  // This copy of the pointer keeps the task alive after the erase below, and when the running task
  // cancels its own timer.
  std::shared_ptr<Task> task = it->second.task;
  Timer& t = it->second;
  if (t.interval > 0) {
    t.due += t.interval;
    // Skips the missed ticks in one step and keeps the phase. With due 10, interval 5 and now 23,
    // due first becomes 15, then 23 + 5 - 8 % 5 = 25. If now falls on a tick, as 20 does, the
    // result is 20 + 5 - 0 = 25, so the new time is later than now.
    if (t.due <= now) t.due = now + t.interval - (now - t.due) % t.interval;
    t.order = ++lastOrder_;
  } else {
    timers_.erase(it);
  }
  return task;
}

}  // namespace kelvo::app
