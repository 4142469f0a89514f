// glib_loop_test.cpp: the GLib loop keeps the main-loop contract in real time.
//
// Every wait here is bounded by a quit timer, so a fault ends the test
// instead of hanging it; the delays are a few milliseconds.
#include "app/services/glib_loop.h"

#include <pthread.h>
#include <signal.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace kelvo::app {
namespace {

// Posts from several threads run on the loop's thread, each thread's in order.
TEST(GLibLoop, PostsFromOtherThreadsRunInOrderOnTheLoop) {
  GLibLoop loop;
  constexpr int kThreads = 4, kEach = 500;
  std::vector<std::vector<int>> got(kThreads);
  int total = 0;
  bool onLoopThread = true;
  const std::thread::id self = std::this_thread::get_id();
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        loop.post([&, t, i] {
          got[t].push_back(i);
          onLoopThread = onLoopThread && std::this_thread::get_id() == self;
          if (++total == kThreads * kEach) loop.quit();
        });
      }
    });
  }
  loop.after(30, [&] { loop.quit(); });
  loop.run();
  for (std::thread& p : posters) p.join();
  EXPECT_TRUE(onLoopThread);
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(got[t].size(), static_cast<std::size_t>(kEach));
    for (int i = 0; i < kEach; ++i) ASSERT_EQ(got[t][i], i);
  }
}

// Timers run in the order of their times and never before them; a
// cancelled one never runs; a repeating one ticks until it cancels itself.
TEST(GLibLoop, TimersOrderCancelAndRepeat) {
  GLibLoop loop;
  std::vector<std::string> order;
  std::vector<double> early;  // how much too early each timer ran (<= 0 is right)
  const double start = loop.clock();
  auto timer = [&](double at, std::string name) {
    return loop.after(at, [&, at, name] {
      order.push_back(name);
      early.push_back(start + at - loop.clock());
    });
  };
  timer(0.03, "30 ms");
  timer(0.01, "10 ms");
  const MainLoop::TimerId dropped = timer(0.015, "cancelled");
  timer(0.02, "20 ms");
  loop.cancel(dropped);
  int ticks = 0;
  MainLoop::TimerId beat = 0;
  beat = loop.every(0.005, [&] {
    if (++ticks == 3) loop.cancel(beat);
  });
  loop.after(0.06, [&] { loop.quit(); });
  loop.run();
  EXPECT_EQ(order, (std::vector<std::string>{"10 ms", "20 ms", "30 ms"}));
  for (double e : early) EXPECT_LE(e, 1e-6);
  EXPECT_EQ(ticks, 3);
  EXPECT_THROW(loop.every(0, [] {}), std::invalid_argument);
}

// quit() from another thread ends run(); a quit before run() is kept.
TEST(GLibLoop, QuitFromAnotherThreadAndBeforeRun) {
  {
    GLibLoop loop;
    std::thread quitter([&] { loop.quit(); });
    loop.run();
    quitter.join();
  }
  {
    GLibLoop loop;
    bool ran = false;
    loop.post([&] { ran = true; });
    loop.quit();
    loop.run();
    EXPECT_FALSE(ran) << "run returned at once";
  }  // the pending post is dropped with the loop
}

// A signal runs its task on the loop; one that arrived while blocked is
// handled once the task is installed (onSignal unblocks it).
TEST(GLibLoop, SignalsRunTheirTaskOnTheLoop) {
  GLibLoop loop;
  sigset_t usr2;
  sigemptyset(&usr2);
  sigaddset(&usr2, SIGUSR2);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &usr2, nullptr), 0);
  ASSERT_EQ(::raise(SIGUSR2), 0);  // pending until unblocked
  std::vector<std::string> got;
  loop.onSignal(SIGUSR2, [&] { got.push_back("usr2"); });
  loop.onSignal(SIGUSR1, [&] {
    got.push_back("usr1");
    loop.quit();
  });
  loop.post([] { ::raise(SIGUSR1); });
  loop.after(30, [&] { loop.quit(); });
  loop.run();
  EXPECT_EQ(got, (std::vector<std::string>{"usr2", "usr1"}));
  EXPECT_THROW(loop.onSignal(SIGSEGV, [] {}), std::invalid_argument);
}

}  // namespace
}  // namespace kelvo::app
