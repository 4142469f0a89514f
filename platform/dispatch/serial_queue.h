// serial_queue.h: a serial dispatch queue, the stand-in for the platform's.
//
//   platform::SerialQueue q("kelvo.log");
//   q.async([] { write_the_line(); });   // returns at once
//   q.drain();                           // every task queued so far has run
//   q.sync([] { read_the_state(); });    // runs behind the queued tasks, then returns
//   q.sync([] {});                       // an empty block: a fence
//
// One worker thread per queue runs its tasks one at a time, in the order they
// were queued; a task never overlaps another of the same queue, so state that
// only the queue's tasks touch needs no lock. The thread carries the label as
// its name (cut to 15 bytes, the kernel's limit), which shows in debuggers.
//
// Thread-safe: `async` and `drain` may be called from any thread. A task must
// not throw (an escaping exception ends the program, as on the platform).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace kelvo::platform {

class SerialQueue {
 public:
  using Task = std::function<void()>;

  explicit SerialQueue(std::string label);
  // Runs every task still queued, then ends the worker thread.
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  // Queues `task` behind every task queued before it; returns at once.
  void async(Task task);

  // Queues `task` and waits until it has run (so every task queued before it
  // has run too). Called from one of the queue's own tasks it runs `task` at
  // once instead: the platform's queue would deadlock there.
  void sync(Task task);

  // Waits until every task queued before this call has finished. Called from
  // one of the queue's own tasks it returns at once: the queue cannot wait
  // for itself.
  void drain();

  const std::string& label() const { return label_; }

 private:
  void work();

  const std::string label_;
  std::mutex mu_;
  std::condition_variable wake_;  // the worker waits for a task or the end
  std::condition_variable done_;  // drain waits for the finished count
  std::deque<Task> tasks_;        // guarded by mu_
  std::uint64_t queued_ = 0;      // tasks ever queued; guarded by mu_
  std::uint64_t finished_ = 0;    // tasks ever finished; guarded by mu_
  bool ending_ = false;           // guarded by mu_
  std::thread worker_;            // started in the constructor body, once every field exists
};

// A counting semaphore, the stand-in for the platform's dispatch semaphore.
// Thread-safe.
class Semaphore {
 public:
  explicit Semaphore(long value = 0) : value_(value) {}
  // Adds one and wakes one waiter.
  void signal();
  // Takes one, waiting up to `timeout_ms` (negative: for ever) for it; false
  // when the time ran out first.
  bool wait(long long timeout_ms = -1);

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  long value_;  // guarded by mu_
};

}  // namespace kelvo::platform
