// test_loop.cpp: the fake-clock loop (order rules in the header).
#include "app/services/test_loop.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <utility>

namespace kelvo::app {
namespace {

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
  return add(interval, ns > 0 ? ns : 1, std::move(task));
}

MainLoop::TimerId TestLoop::add(double seconds, std::int64_t interval, Task task) {
  std::lock_guard<std::mutex> lock(mu_);
  const TimerId id = ++lastId_;
  Timer& t = timers_[id];
  t.due = now_ + (interval > 0 ? interval : nanoseconds(seconds));
  t.interval = interval;
  t.order = ++lastOrder_;
  t.task = std::make_shared<Task>(std::move(task));
  return id;
}

void TestLoop::cancel(TimerId id) {
  std::lock_guard<std::mutex> lock(mu_);
  timers_.erase(id);
}

double TestLoop::clock() const { return static_cast<double>(now_.load()) / 1e9; }

std::size_t TestLoop::pendingTimers() const {
  std::lock_guard<std::mutex> lock(mu_);
  return timers_.size();
}

std::map<MainLoop::TimerId, TestLoop::Timer>::iterator TestLoop::earliest() {
  auto best = timers_.end();
  for (auto it = timers_.begin(); it != timers_.end(); ++it) {
    if (best == timers_.end() || it->second.due < best->second.due ||
        (it->second.due == best->second.due && it->second.order < best->second.order)) {
      best = it;
    }
  }
  return best;
}

bool TestLoop::runOne() {
  std::unique_lock<std::mutex> lock(mu_);
  if (!tasks_.empty()) {
    Task task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    return true;
  }
  auto it = earliest();
  if (it == timers_.end() || it->second.due > now_) return false;
  // Re-armed (or dropped) before it runs, so that the task may cancel itself
  // or set new timers for this very moment.
  std::shared_ptr<Task> task = it->second.task;
  if (it->second.interval > 0) {
    it->second.due += it->second.interval;
    it->second.order = ++lastOrder_;
  } else {
    timers_.erase(it);
  }
  lock.unlock();
  (*task)();
  return true;
}

std::size_t TestLoop::runPending() {
  std::size_t ran = 0;
  while (runOne()) ++ran;
  return ran;
}

void TestLoop::advance(double seconds) {
  const std::int64_t end = now_ + nanoseconds(seconds);
  for (;;) {
    runPending();
    std::lock_guard<std::mutex> lock(mu_);
    auto it = earliest();
    if (it == timers_.end() || it->second.due > end) break;
    // runPending left nothing due, so this moves forward.
    now_ = it->second.due;
  }
  now_ = end;
  runPending();
}

bool TestLoop::runUntil(const std::function<bool()>& done, double realSeconds) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(
                         std::chrono::duration<double>(realSeconds > 0 ? std::min(realSeconds, 1e6) : 0.0));
  for (;;) {
    runPending();
    if (done()) return true;
    std::unique_lock<std::mutex> lock(mu_);
    if (!posted_.wait_until(lock, deadline, [&] { return !tasks_.empty(); })) break;
  }
  runPending();
  return done();
}

}  // namespace kelvo::app
