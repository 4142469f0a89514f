// kernel_pool.cpp: spin-then-sleep helpers and one region at a time.
//
// Region protocol (run() on the caller, helper_loop() on each helper):
//   caller:  task_, context_, count_ = region; next_ = 0; busy_ = size - 1;
//            generation_ += 1 (release); wake sleepers; work(); spin until busy_ == 0
//   helper:  wait until generation_ moves (spin kSpinNanos, then futex wait);
//            work(); busy_ -= 1 (release)
// The region's fields are written before generation_ moves and read after it
// is seen to move, so the release/acquire pair on generation_ publishes them;
// busy_ reaching 0 (acquire) publishes every task's writes to the caller.
// Sleepers: a helper counts itself in sleepers_ before it checks generation_
// in wait(); the caller moves generation_ before it reads sleepers_. Both are
// sequentially consistent, so either the caller sees the sleeper and notifies,
// or the sleeper sees the new generation and does not sleep.
#include "platform/gpu/kernel_pool.h"

#include <chrono>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define KELVO_PAUSE() _mm_pause()
#else
#define KELVO_PAUSE() std::this_thread::yield()
#endif

namespace kelvo::gpu {
namespace {

std::int64_t now_nanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

KernelPool::KernelPool(unsigned size) : size_(size ? size : 1) {
  helpers_.reserve(size_ - 1);
  for (unsigned i = 1; i < size_; ++i) helpers_.emplace_back([this] { helper_loop(); });
}

KernelPool::~KernelPool() {
  stop_.store(true);
  generation_.fetch_add(1);
  generation_.notify_all();
  for (auto& t : helpers_) t.join();
}

void KernelPool::work() {
  for (std::uint64_t i; (i = next_.fetch_add(1, std::memory_order_relaxed)) < count_;) {
    task_(context_, i);
  }
}

void KernelPool::helper_loop() {
  // The generation the pool was made with: a region may start before this
  // thread first looks, and must not be taken for the one already seen.
  std::uint32_t seen = 0;
  for (;;) {
    // Spin a little: back-to-back regions then cost no system call.
    const std::int64_t until = now_nanos() + kSpinNanos;
    std::uint32_t g;
    for (unsigned spins = 0; (g = generation_.load(std::memory_order_acquire)) == seen; ++spins) {
      KELVO_PAUSE();
      if ((spins & 255) == 255 && now_nanos() > until) {
        sleepers_.fetch_add(1);
        generation_.wait(seen);
        sleepers_.fetch_sub(1);
      }
    }
    seen = g;
    if (stop_.load()) return;
    work();
    busy_.fetch_sub(1, std::memory_order_release);
  }
}

void KernelPool::run(std::uint64_t n, Task task, void* context) {
  if (n == 0) return;
  std::lock_guard<std::mutex> lock(run_mu_);
  if (size_ == 1 || n == 1) {
    for (std::uint64_t i = 0; i < n; ++i) task(context, i);
    return;
  }
  task_ = task;
  context_ = context;
  count_ = n;
  next_.store(0, std::memory_order_relaxed);
  busy_.store(size_ - 1, std::memory_order_relaxed);
  generation_.fetch_add(1);  // seq_cst: before the sleepers_ read below
  if (sleepers_.load() > 0) generation_.notify_all();
  work();
  for (unsigned spins = 0; busy_.load(std::memory_order_acquire) != 0; ++spins) {
    if (spins < 4096) {
      KELVO_PAUSE();
    } else {
      std::this_thread::yield();  // a helper lost its processor: let it finish
    }
  }
}

}  // namespace kelvo::gpu
