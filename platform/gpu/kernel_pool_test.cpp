// kernel_pool_test.cpp: every task index runs once, whatever the pool size,
// and callers on several threads take turns.
#include "platform/gpu/kernel_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace kelvo::gpu {
namespace {

TEST(KernelPool, RunsEveryTaskOnce) {
  for (unsigned size : {0u, 1u, 3u, 8u}) {
    KernelPool pool(size);
    EXPECT_EQ(pool.size(), size ? size : 1u);
    for (std::uint64_t n : {0ull, 1ull, 2ull, 7ull, 1000ull}) {
      SCOPED_TRACE(testing::Message() << "size " << size << ", tasks " << n);
      std::vector<std::atomic<int>> hits(n);
      auto f = [&](std::uint64_t i) { hits[i].fetch_add(1); };
      for (int round = 0; round < 3; ++round) pool.run(n, f);
      for (std::uint64_t i = 0; i < n; ++i) ASSERT_EQ(hits[i].load(), 3) << i;
    }
  }
}

// A run of more tasks than one region holds (2^20 - 1) goes as several
// regions: every index still runs once.
TEST(KernelPool, RunsARunLongerThanARegion) {
  KernelPool pool(4);
  const std::uint64_t n = (std::uint64_t{1} << 21) + 3;
  std::vector<std::uint8_t> hits(n, 0);  // each index is written by its one task
  auto f = [&](std::uint64_t i) { ++hits[i]; };
  pool.run(n, f);
  std::uint64_t wrong = 0;
  for (std::uint64_t i = 0; i < n; ++i) wrong += hits[i] != 1;
  EXPECT_EQ(wrong, 0u);
}

TEST(KernelPool, WakesAfterSleepingAndTakesTurns) {
  KernelPool pool(4);
  std::atomic<std::uint64_t> sum{0};
  auto f = [&](std::uint64_t i) { sum.fetch_add(i); };
  pool.run(100, f);
  // Past the spin time the helpers sleep; the next region must wake them.
  std::this_thread::sleep_for(std::chrono::nanoseconds(3 * KernelPool::kSpinNanos));
  pool.run(100, f);
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&] {
      for (int r = 0; r < 50; ++r) pool.run(100, f);
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(sum.load(), 4950u * (2 + 4 * 50));
}

// Back-to-back regions of a few tasks each: every task runs once, in its own
// region, and none after its run() returned (a helper that read a region late
// must not claim from the next one with the old task or count).
TEST(KernelPool, LateHelpersNeverRunAnEndedRegion) {
  KernelPool pool(8);
  struct Region {
    std::atomic<bool> ended{false};
    std::atomic<int> hits[9];
    std::atomic<int> stale{0};
  };
  int bad = 0;
  for (int round = 0; round < 20000; ++round) {
    Region r;
    for (auto& h : r.hits) h.store(0);
    const std::uint64_t n = 2 + static_cast<std::uint64_t>(round % 8);
    auto f = [&](std::uint64_t i) {
      if (r.ended.load() || i >= n) r.stale.fetch_add(1);
      r.hits[i % 9].fetch_add(1);
    };
    pool.run(n, f);
    r.ended.store(true);
    for (std::uint64_t i = 0; i < n; ++i) bad += r.hits[i].load() != 1;
    bad += r.stale.load();
  }
  EXPECT_EQ(bad, 0);
}

}  // namespace
}  // namespace kelvo::gpu
