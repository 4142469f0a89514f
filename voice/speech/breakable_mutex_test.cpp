// A holder that leaves by an exception breaks the lock for good; holders that
// return normally, however many, do not.
#include "voice/speech/breakable_mutex.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

namespace kelvo::speech {
namespace {

TEST(BreakableMutex, BreaksOnlyWhenAHolderFails) {
  BreakableMutex m;
  int guarded = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        auto held = m.lock();
        ++guarded;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(guarded, 4000);
  EXPECT_FALSE(m.broken());

  // An exception already in flight when the lock is taken is not the
  // holder's failure.
  try {
    struct Unwinding {
      BreakableMutex& m;
      ~Unwinding() {
        auto held = m.lock();
      }
    } unwinding{m};
    throw std::runtime_error("elsewhere");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(m.broken());

  EXPECT_THROW(
      {
        auto held = m.lock();
        throw std::bad_alloc();
      },
      std::bad_alloc);
  EXPECT_TRUE(m.broken());
  auto again = m.lock();  // still lockable, and says so
  EXPECT_TRUE(again.broken());
}

}  // namespace
}  // namespace kelvo::speech
