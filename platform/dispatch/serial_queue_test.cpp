// serial_queue_test.cpp: order, draining and the end of a serial queue.
#include "platform/dispatch/serial_queue.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace kelvo::platform {
namespace {

// Tasks queued from several threads run one at a time, each thread's in its
// own order; drain sees every one of them finished.
TEST(SerialQueue, OneAtATimeInQueuedOrder) {
  SerialQueue q("test.order");
  constexpr int kThreads = 4, kTasks = 2000;
  std::vector<std::vector<int>> seen(kThreads);  // touched only by the queue
  std::atomic<int> running{0};
  bool overlapped = false;  // touched only by the queue
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&, t] {
      for (int i = 0; i < kTasks; ++i) {
        q.async([&, t, i] {
          if (running.fetch_add(1) != 0) overlapped = true;
          seen[t].push_back(i);
          running.fetch_sub(1);
        });
      }
    });
  }
  for (std::thread& p : producers) p.join();
  q.drain();
  EXPECT_FALSE(overlapped);
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), static_cast<std::size_t>(kTasks));
    for (int i = 0; i < kTasks; ++i) ASSERT_EQ(seen[t][i], i) << "thread " << t;
  }
}

// drain waits for a task that is still running when it is called.
TEST(SerialQueue, DrainWaitsForTheRunningTask) {
  SerialQueue q("test.drain");
  std::atomic<bool> started{false}, release{false};
  bool finished = false;
  q.async([&] {
    started = true;
    while (!release) std::this_thread::yield();
    finished = true;
  });
  while (!started) std::this_thread::yield();
  std::thread releaser([&] { release = true; });
  q.drain();
  EXPECT_TRUE(finished);
  releaser.join();
}

// A task may drain its own queue without waiting for itself, and the
// destructor runs what is still queued, in order.
TEST(SerialQueue, DrainFromATaskAndTheEnd) {
  std::vector<std::string> steps;
  {
    SerialQueue q("kelvo.log.with.a.long.label");
    q.async([&] {
      char name[16] = {};
      ::pthread_getname_np(::pthread_self(), name, sizeof name);
      steps.push_back(name);
      q.drain();
      steps.push_back("drained inside");
    });
    for (int i = 0; i < 3; ++i) q.async([&, i] { steps.push_back(std::to_string(i)); });
  }
  const std::vector<std::string> want = {"kelvo.log.with.", "drained inside", "0", "1", "2"};
  EXPECT_EQ(steps, want);
}

// What a task holds is released before drain returns.
TEST(SerialQueue, CapturesReleasedBeforeDrainReturns) {
  SerialQueue q("test.release");
  auto held = std::make_shared<int>(7);
  std::weak_ptr<int> watch = held;
  q.async([held = std::move(held)] { (void)*held; });
  q.drain();
  EXPECT_TRUE(watch.expired());
}

// sync runs behind what was queued before it and returns after its task;
// from inside a task of the queue it runs at once instead of deadlocking.
TEST(SerialQueue, SyncIsAFence) {
  SerialQueue q("test.sync");
  std::vector<std::string> steps;  // touched only by the queue, then after sync
  Semaphore gate;
  q.async([&] {
    gate.wait();
    steps.push_back("first");
  });
  std::thread opener([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    gate.signal();
  });
  q.sync([&] {
    steps.push_back("second");
    q.sync([&] { steps.push_back("nested"); });
  });
  steps.push_back("after");
  opener.join();
  EXPECT_EQ(steps, (std::vector<std::string>{"first", "second", "nested", "after"}));
}

TEST(Semaphore, CountsAndTimesOut) {
  Semaphore s(1);
  EXPECT_TRUE(s.wait(0));
  EXPECT_FALSE(s.wait(0));
  EXPECT_FALSE(s.wait(10));
  s.signal();
  s.signal();
  EXPECT_TRUE(s.wait(0));
  EXPECT_TRUE(s.wait());
  std::thread t([&] { s.signal(); });
  EXPECT_TRUE(s.wait(5000));
  t.join();
}

}  // namespace
}  // namespace kelvo::platform
