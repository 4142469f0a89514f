// glib_loop_test.cpp: the GLib loop keeps the main-loop contract in real time.
//
// Every wait here is bounded by a quit timer, so a fault ends the test
// instead of hanging it; the delays are a few milliseconds.
#include "app/services/glib_loop.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <map>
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

// Timers run in the order of their times and never before them, also when
// the loop comes to them late (all due at once); a cancelled one never runs;
// a repeating one ticks until it cancels itself. A timer's time is the clock
// when it is set plus its delay; on a loaded machine the calls below may be
// milliseconds apart, so each time is known as a range (the clock just before
// and just after the call) and order is checked where ranges do not overlap,
// and between equal delays set one after the other.
TEST(GLibLoop, TimersOrderCancelAndRepeat) {
  for (int stallMs : {0, 40}) {
    SCOPED_TRACE("loop starts " + std::to_string(stallMs) + " ms late");
    GLibLoop loop;
    struct Fired {
      std::string name;
      double earliest, latest, ran;  // the range of its time; when it ran
    };
    std::vector<Fired> fired;
    int ticks = 0;
    auto maybeQuit = [&] {
      if (fired.size() == 4 && ticks == 3) loop.quit();
    };
    std::map<std::string, double> latest;
    auto timer = [&](double delay, std::string name) {
      const double earliest = loop.clock() + delay;
      const MainLoop::TimerId id = loop.after(delay, [&, earliest, name] {
        fired.push_back({name, earliest, latest[name], loop.clock()});
        maybeQuit();
      });
      latest[name] = loop.clock() + delay;
      return id;
    };
    timer(0.03, "30 ms");
    timer(0.01, "10 ms");
    const MainLoop::TimerId dropped = timer(0.015, "cancelled");
    timer(0.02, "20 ms");
    timer(0.02, "20 ms, set later");
    loop.cancel(dropped);
    MainLoop::TimerId beat = 0;
    beat = loop.every(0.005, [&] {
      if (++ticks == 3) loop.cancel(beat);
      maybeQuit();
    });
    loop.after(30, [&] { loop.quit(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(stallMs));
    loop.run();
    ASSERT_EQ(fired.size(), 4u);
    EXPECT_EQ(ticks, 3);
    std::vector<std::string> names;
    for (std::size_t i = 0; i < fired.size(); ++i) {
      SCOPED_TRACE(fired[i].name);
      names.push_back(fired[i].name);
      EXPECT_GE(fired[i].ran, fired[i].earliest - 1e-6) << "ran early";
      for (std::size_t j = i + 1; j < fired.size(); ++j) {
        EXPECT_LE(fired[i].earliest, fired[j].latest) << "ran before " << fired[j].name;
      }
    }
    const auto at = [&](const char* name) {
      return std::find(names.begin(), names.end(), name) - names.begin();
    };
    EXPECT_LT(at("20 ms"), at("20 ms, set later"));
    EXPECT_EQ(at("cancelled"), 4);
  }
  GLibLoop loop;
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
