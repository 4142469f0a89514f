// test_loop_test.cpp: timer order and exact times on the fake clock, and
// tasks posted from other threads.
#include "app/services/test_loop.h"

#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace kelvo::app {
namespace {

// What ran, with the clock when it ran.
struct Trace {
  std::vector<std::pair<std::string, double>> seen;
  MainLoop::Task note(TestLoop& loop, std::string name) {
    return [this, &loop, name = std::move(name)] { seen.emplace_back(name, loop.clock()); };
  }
};

using Seen = std::vector<std::pair<std::string, double>>;

// Timers run at their own times in time order; equal times in the order they
// were set, a repeating timer counting as set again each time it ran.
TEST(TestLoop, TimersRunInTimeOrderAtTheirTimes) {
  TestLoop loop;
  Trace t;
  loop.after(3, t.note(loop, "after 3"));
  loop.every(2, t.note(loop, "every 2"));      // set before "after 2"
  loop.after(2, t.note(loop, "after 2"));
  loop.after(1, t.note(loop, "after 1"));
  loop.after(4, t.note(loop, "after 4"));      // set before the tick at 4 re-armed
  loop.advance(4.5);
  const Seen want = {{"after 1", 1}, {"every 2", 2}, {"after 2", 2}, {"after 3", 3},
                     {"after 4", 4}, {"every 2", 4}};
  EXPECT_EQ(t.seen, want);
  EXPECT_EQ(loop.clock(), 4.5);
  EXPECT_EQ(loop.pendingTimers(), 1u);  // the repeating one
}

// The intervals later code depends on land exactly, without sleeping.
TEST(TestLoop, ExactTimesOfTheTimerRules) {
  {
    SCOPED_TRACE("13 s of silence");
    TestLoop loop;
    Trace t;
    loop.after(13.0, t.note(loop, "silence"));
    loop.advance(12.999);
    EXPECT_TRUE(t.seen.empty());
    loop.advance(0.001);
    EXPECT_EQ(t.seen, (Seen{{"silence", 13.0}}));
  }
  {
    SCOPED_TRACE("a 5 s heartbeat over 300 s");
    TestLoop loop(1000);
    int beats = 0;
    loop.every(5.0, [&] { ++beats; });
    loop.advance(299.999);
    EXPECT_EQ(beats, 59);
    loop.advance(0.001);
    EXPECT_EQ(beats, 60);
    EXPECT_EQ(loop.clock(), 1300.0);
  }
  {
    SCOPED_TRACE("1/30 s flushes");
    TestLoop loop;
    int flushes = 0;
    loop.every(1.0 / 30, [&] { ++flushes; });
    for (int frame = 1; frame <= 30; ++frame) {
      loop.advance(1.0 / 30);
      ASSERT_EQ(flushes, frame);
    }
  }
}

// A task may cancel its own or another timer due at the same moment, and set
// new timers for now; what a timer posts runs before the next timer.
TEST(TestLoop, TasksChangeTimersAsTheyRun) {
  TestLoop loop;
  Trace t;
  MainLoop::TimerId beat = 0, other = 0;
  int beats = 0;
  beat = loop.every(1, [&] {
    if (++beats == 3) loop.cancel(beat);
  });
  loop.after(2, [&] {
    t.seen.emplace_back("cancels the other", loop.clock());
    loop.cancel(other);
    loop.post(t.note(loop, "posted"));
    loop.after(0, t.note(loop, "set for now"));
  });
  other = loop.after(2, t.note(loop, "cancelled"));
  loop.after(2, t.note(loop, "later at 2"));
  loop.advance(10);
  const Seen want = {{"cancels the other", 2}, {"posted", 2}, {"later at 2", 2},
                     {"set for now", 2}};
  EXPECT_EQ(t.seen, want);
  EXPECT_EQ(beats, 3);
  EXPECT_EQ(loop.pendingTimers(), 0u);
  loop.cancel(beat);  // already cancelled: ignored
  loop.cancel(0);
}

TEST(TestLoop, PostsDelaysAndBadIntervals) {
  TestLoop loop;
  Trace t;
  loop.post(t.note(loop, "one"));
  loop.post(t.note(loop, "two"));
  loop.after(-5, t.note(loop, "negative delay: now"));
  EXPECT_TRUE(t.seen.empty()) << "nothing runs outside runPending and advance";
  EXPECT_EQ(loop.runPending(), 3u);
  EXPECT_EQ(t.seen, (Seen{{"one", 0}, {"two", 0}, {"negative delay: now", 0}}));
  EXPECT_THROW(loop.every(0, [] {}), std::invalid_argument);
  EXPECT_THROW(loop.every(-1, [] {}), std::invalid_argument);
  loop.advance(-3);
  EXPECT_EQ(loop.clock(), 0);
}

// Pipe readers post from their own threads; runUntil runs those tasks on the
// test's thread, in order, and gives up after its real-time limit.
TEST(TestLoop, RunUntilTakesPostsFromOtherThreads) {
  TestLoop loop;
  std::vector<int> got;
  const std::thread::id self = std::this_thread::get_id();
  bool onTestThread = true;
  std::thread reader([&] {
    for (int i = 0; i < 100; ++i) {
      loop.post([&, i] {
        got.push_back(i);
        onTestThread = onTestThread && std::this_thread::get_id() == self;
      });
    }
  });
  EXPECT_TRUE(loop.runUntil([&] { return got.size() == 100; }, 30));
  reader.join();
  EXPECT_TRUE(onTestThread);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(got[i], i);
  EXPECT_FALSE(loop.runUntil([] { return false; }, 0.01));
  EXPECT_EQ(loop.clock(), 0);
}

}  // namespace
}  // namespace kelvo::app
