// serial_queue.cpp: the worker thread of a serial queue.
#include "platform/dispatch/serial_queue.h"

#include <pthread.h>

#include <chrono>
#include <utility>

namespace kelvo::platform {

// One worker thread takes tasks from a deque under mu_ and runs them unlocked, while two counters,
// queued_ and finished_, let drain tell when its share is done. sync is built on async plus a
// local condition variable. The destructor sets ending_ and joins, and the worker leaves only once
// the deque is empty too.
SerialQueue::SerialQueue(std::string label) : label_(std::move(label)) {
  worker_ = std::thread([this] { work(); });
  ::pthread_setname_np(worker_.native_handle(), label_.substr(0, 15).c_str());
}

SerialQueue::~SerialQueue() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    ending_ = true;
  }
  wake_.notify_one();
  worker_.join();
}

void SerialQueue::async(Task task) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    tasks_.push_back(std::move(task));
    // Counted under the same lock as the push, so a ticket read by drain matches the tasks in the
    // deque.
    ++queued_;
  }
  wake_.notify_one();
}

void SerialQueue::sync(Task task) {
  if (std::this_thread::get_id() == worker_.get_id()) {
    task();
    return;
  }
  std::mutex mu;
  std::condition_variable ran;
  bool done = false;
  // Capturing locals by reference works because sync does not return before done is set.
  async([&] {
    task();
    std::lock_guard<std::mutex> lock(mu);
    done = true;
    // Notifying with mu held keeps ran alive: the waiter cannot return and destroy it until this
    // lock is released.
    ran.notify_one();
  });
  std::unique_lock<std::mutex> lock(mu);
  ran.wait(lock, [&] { return done; });
}

void SerialQueue::drain() {
  if (std::this_thread::get_id() == worker_.get_id()) return;
  std::unique_lock<std::mutex> lock(mu_);
  // With 5 queued and 3 finished the ticket is 5, so tasks added later do not prolong the wait.
  const std::uint64_t ticket = queued_;
  done_.wait(lock, [&] { return finished_ >= ticket; });
}

// Runs tasks until the queue is empty and ending; the destructor's join thus
// waits for everything queued before it.
void SerialQueue::work() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    wake_.wait(lock, [&] { return !tasks_.empty() || ending_; });
    if (tasks_.empty()) return;
    Task task = std::move(tasks_.front());
    tasks_.pop_front();
    // Unlocked while the task runs, so it can call async on its own queue without deadlocking on
    // mu_.
    lock.unlock();
    task();
    task = nullptr;  // what the task holds goes before it counts as finished
    lock.lock();
    ++finished_;
    done_.notify_all();
  }
}

void Semaphore::signal() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++value_;
  }
  changed_.notify_one();
}

bool Semaphore::wait(long long timeout_ms) {
  std::unique_lock<std::mutex> lock(mu_);
  auto ready = [&] { return value_ > 0; };
  if (timeout_ms < 0) {
    changed_.wait(lock, ready);
  } else if (!changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), ready)) {
    return false;
  }
  --value_;
  return true;
}

}  // namespace kelvo::platform
