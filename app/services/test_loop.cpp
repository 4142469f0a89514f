// test_loop.cpp: the fake-clock loop (order rules in the header).
#include "app/services/test_loop.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

namespace kelvo::app {
namespace {

// Keeps posted tasks and timers under one mutex and runs them on the caller's thread, against a
// clock that moves only in advance. A step runs the oldest task if there is one, else a due timer,
// so tasks go before timers. In runUntil real time limits the wait for posted tasks, while the
// fake clock stands still.
constexpr double kLongestDelay = 1e9;  // seconds; keeps nanoseconds in 64 bits

// Seconds as whole nanoseconds, from 0 to kLongestDelay (NaN gives 0).
std::int64_t nanoseconds(double seconds) {
  if (!(seconds > 0)) return 0;
  if (seconds > kLongestDelay) seconds = kLongestDelay;
  return std::llround(seconds * 1e9);
}

}  // namespace

TestLoop::TestLoop(double start) : now_(nanoseconds(start)) {}

void TestLoop::post(Task task) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    tasks_.push_back(std::move(task));
  }
  posted_.notify_all();
}

MainLoop::TimerId TestLoop::after(double seconds, Task task) {
  return add(seconds, 0, std::move(task));
}

MainLoop::TimerId TestLoop::every(double interval, Task task) {
  if (!(interval > 0)) throw std::invalid_argument("a repeating timer needs an interval above 0");
  const std::int64_t ns = nanoseconds(interval);
  // An interval below half a nanosecond rounds to 0, which add would take as a one-shot timer, so
  // it becomes 1.
  return add(interval, ns > 0 ? ns : 1, std::move(task));
}

MainLoop::TimerId TestLoop::add(double seconds, std::int64_t interval, Task task) {
  std::lock_guard<std::mutex> lock(mu_);
  return timers_.add(now_ + (interval > 0 ? interval : nanoseconds(seconds)), interval,
                     std::move(task));
}

void TestLoop::cancel(TimerId id) {
  std::lock_guard<std::mutex> lock(mu_);
  timers_.cancel(id);
}

double TestLoop::clock() const { return static_cast<double>(now_.load()) / 1e9; }

std::size_t TestLoop::pendingTimers() const {
  std::lock_guard<std::mutex> lock(mu_);
  return timers_.size();
}

bool TestLoop::runOne() {
  std::unique_lock<std::mutex> lock(mu_);
  if (!tasks_.empty()) {
    Task task = std::move(tasks_.front());
    tasks_.pop_front();
    // Released before the task runs, since the task may call post, after or cancel, which take the
    // same mutex.
    lock.unlock();
    task();
    return true;
  }
  // Holding the shared pointer keeps the callable alive while it runs, even if it cancels its own
  // timer.
  const std::shared_ptr<Task> timer = timers_.takeDue(now_);
  lock.unlock();
  if (timer == nullptr) return false;
  (*timer)();
  return true;
}

std::size_t TestLoop::runPending() {
  std::size_t ran = 0;
  while (runOne()) ++ran;
  return ran;
}

void TestLoop::advance(double seconds) {
  const std::int64_t end = now_ + nanoseconds(seconds);
  // The clock stops at each due time, so callbacks see their own moment: from 0, advance(5) with a
  // 2 s timer visits 2, 4 and then 5.
  for (;;) {
    runPending();
    std::lock_guard<std::mutex> lock(mu_);
    const std::optional<std::int64_t> due = timers_.nextDue();
    if (!due || *due > end) break;
    // runPending left nothing due, so this moves forward.
    now_ = *due;
  }
  now_ = end;
  runPending();
}

bool TestLoop::runUntil(const std::function<bool()>& done, double realSeconds) {
  using Clock = std::chrono::steady_clock;
  const double wait = realSeconds > 0 ? std::min(realSeconds, 1e6) : 0.0;  // NaN: 0
  const Clock::time_point deadline =
      Clock::now() +
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(wait));
  for (;;) {
    runPending();
    if (done()) return true;
    std::unique_lock<std::mutex> lock(mu_);
    // Ends the loop when the deadline passes with no task waiting; the last run and check below
    // still count.
    if (!posted_.wait_until(lock, deadline, [&] { return !tasks_.empty(); })) break;
  }
  runPending();
  return done();
}

}  // namespace kelvo::app
