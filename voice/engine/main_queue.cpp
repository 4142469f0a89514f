// main_queue.cpp: see main_queue.h.
#include "voice/engine/main_queue.h"

#include <condition_variable>
#include <deque>
#include <mutex>

namespace kelvo::voice {

namespace {

// Work passes from any number of posting threads to one loop through a single process-wide FIFO.
// async() appends under the lock and wakes the loop; sync() is built on async() and blocks on a
// flag of its own until the loop has run its closure.
struct Queue {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::function<void()>> work;  // guarded by mutex
};

Queue& queue() {
  static Queue* q = new Queue;  // lives until _exit: no destructor under running threads
  return *q;
}

}  // namespace

MainQueue& MainQueue::main() {
  static MainQueue* m = new MainQueue;
  return *m;
}

void MainQueue::async(std::function<void()> work) {
  Queue& q = queue();
  {
    std::lock_guard<std::mutex> lock(q.mutex);
    q.work.push_back(std::move(work));
  }
  q.cv.notify_one();
}

void MainQueue::sync(const std::function<void()>& work) {
  std::mutex m;
  std::condition_variable done_cv;
  bool done = false;
  async([&] {
    work();
    std::lock_guard<std::mutex> lock(m);
    done = true;
    // Notified while m is still held, so the waiter cannot return and destroy m and done_cv before
    // this call has finished with them.
    done_cv.notify_one();
  });
  std::unique_lock<std::mutex> lock(m);
  done_cv.wait(lock, [&] { return done; });
}

void MainQueue::run() {
  Queue& q = queue();
  for (;;) {
    std::function<void()> next;
    {
      std::unique_lock<std::mutex> lock(q.mutex);
      q.cv.wait(lock, [&] { return !q.work.empty(); });
      next = std::move(q.work.front());
      q.work.pop_front();
    }
    // Called with the queue unlocked, so the work may itself call async().
    next();
  }
}

}  // namespace kelvo::voice
