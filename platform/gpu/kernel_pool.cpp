// kernel_pool.cpp: spin-then-sleep helpers, tasks claimed one at a time, one
// region at a time.
//
// Region protocol (run_region() on the caller, helper_loop() on each helper):
//   caller:  seq_ = odd; write task_, context_, count_; done_ = 0;
//            claim_ = (tag, 0); seq_ = even (the region's number x 2); wake
//            sleepers; work(); spin until done_ == count
//   helper:  wait until seq_ is even and moved; read the region; re-read seq_
//            (a sequence lock: a region read while the caller rewrote it is
//            dropped and read again); work(); back to waiting
//   work():  claim index i by moving claim_ from (tag, i) to (tag, i + 1),
//            only while i < count; run the task; done_ += 1 (release)
// A helper that reads a region late can never run a task of another one:
// its claims carry its region's tag, and once every task of a region is
// claimed, its index stays at count until the next region replaces the tag.
// The caller returns when done_ reaches count (acquire: every task's writes
// are published to it), whether or not every helper has looked at the
// region; after that no task of it can start, so its context may go.
// Sleepers: a helper counts itself in sleepers_ before it waits on seq_; the
// caller moves seq_ before it reads sleepers_. Both are sequentially
// consistent, so either the caller sees the sleeper and notifies, or the
// sleeper sees the new value and does not sleep.
// Tags are the region number modulo 2^24: a helper would have to stall
// between reading a region and claiming from it across 2^24 regions to
// mistake one for another.
#include "platform/gpu/kernel_pool.h"

#include <sched.h>

#include <algorithm>
#include <chrono>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define KELVO_PAUSE() _mm_pause()
#else
#define KELVO_PAUSE() std::this_thread::yield()
#endif

namespace kelvo::gpu {
namespace {

constexpr unsigned kIndexBits = 40;
constexpr std::uint64_t kMaxTasks = (std::uint64_t{1} << kIndexBits) - 1;
constexpr std::uint64_t kTagMask = (std::uint64_t{1} << 24) - 1;

std::int64_t now_nanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The tasks first .. first + count - 1 of a longer run.
struct Slice {
  KernelPool::Task task;
  void* context;
  std::uint64_t first;
  static void call(void* c, std::uint64_t i) {
    const Slice* s = static_cast<const Slice*>(c);
    s->task(s->context, s->first + i);
  }
};

}  // namespace

KernelPool::KernelPool(unsigned size) : size_(size ? size : 1) {
  helpers_.reserve(size_ - 1);
  for (unsigned i = 1; i < size_; ++i) helpers_.emplace_back([this] { helper_loop(); });
}

KernelPool::~KernelPool() {
  {
    std::lock_guard<std::mutex> lock(run_mu_);
    stop_.store(true);
    seq_.store(seq_.load(std::memory_order_relaxed) + 2);
    seq_.notify_all();
  }
  for (auto& t : helpers_) t.join();
}

void KernelPool::work(const Region& r) {
  std::uint64_t c = claim_.load(std::memory_order_acquire);
  for (;;) {
    if ((c >> kIndexBits) != r.tag) return;
    const std::uint64_t i = c & kMaxTasks;
    if (i >= r.count) return;
    if (!claim_.compare_exchange_weak(c, c + 1, std::memory_order_acq_rel, std::memory_order_acquire)) continue;
    r.task(r.context, i);
    done_.fetch_add(1, std::memory_order_release);
    c = claim_.load(std::memory_order_acquire);
  }
}

void KernelPool::helper_loop() {
  // The sequence value the pool was made with: a region may start before
  // this thread first looks, and must not be taken for the one already seen.
  std::uint32_t seen = 0;
  for (;;) {
    // Spin a little: back-to-back regions then cost no system call. After
    // kPoliteNanos each look yields the processor (kernel_pool.h).
    const std::int64_t start = now_nanos(), polite = start + kPoliteNanos, until = start + kSpinNanos;
    bool yielding = false;
    std::uint32_t s;
    for (unsigned spins = 0; (s = seq_.load(std::memory_order_acquire)) == seen || (s & 1) != 0; ++spins) {
      if (yielding) {
        sched_yield();
      } else {
        KELVO_PAUSE();
      }
      if (!yielding && (spins & 255) != 255) continue;
      const std::int64_t t = now_nanos();
      yielding = t > polite;
      if (t > until) {
        sleepers_.fetch_add(1);
        seq_.wait(s);
        sleepers_.fetch_sub(1);
      }
    }
    const Region r{task_.load(std::memory_order_relaxed), context_.load(std::memory_order_relaxed),
                   count_.load(std::memory_order_relaxed), (s >> 1) & kTagMask};
    std::atomic_thread_fence(std::memory_order_acquire);
    if (seq_.load(std::memory_order_relaxed) != s) continue;  // rewritten while read
    seen = s;
    if (stop_.load()) return;
    work(r);
  }
}

void KernelPool::run_region(std::uint64_t n, Task task, void* context) {
  ++regions_;
  const std::uint32_t s = static_cast<std::uint32_t>(regions_ << 1);
  const std::uint64_t tag = regions_ & kTagMask;
  seq_.store(s - 1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  task_.store(task, std::memory_order_relaxed);
  context_.store(context, std::memory_order_relaxed);
  count_.store(n, std::memory_order_relaxed);
  done_.store(0, std::memory_order_relaxed);
  claim_.store(tag << kIndexBits, std::memory_order_relaxed);
  seq_.store(s);  // seq_cst: release of the region, and before the sleepers_ read below
  if (sleepers_.load() > 0) seq_.notify_all();
  work(Region{task, context, n, tag});
  for (unsigned spins = 0; done_.load(std::memory_order_acquire) != n; ++spins) {
    if (spins < 4096) {
      KELVO_PAUSE();
    } else {
      std::this_thread::yield();  // a helper lost its processor inside a task: let it finish
    }
  }
}

void KernelPool::run(std::uint64_t n, Task task, void* context) {
  if (n == 0) return;
  std::lock_guard<std::mutex> lock(run_mu_);
  if (size_ == 1 || n == 1) {
    for (std::uint64_t i = 0; i < n; ++i) task(context, i);
    return;
  }
  for (std::uint64_t first = 0; first < n; first += kMaxTasks) {
    Slice slice{task, context, first};
    const std::uint64_t count = std::min(kMaxTasks, n - first);
    if (first == 0 && count == n) {
      run_region(n, task, context);
    } else {
      run_region(count, &Slice::call, &slice);
    }
  }
}

}  // namespace kelvo::gpu
