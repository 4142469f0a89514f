// kernel_pool.cpp: spin-then-sleep helpers, tasks claimed one at a time, one
// region at a time.
//
// Region protocol (run_region() on the caller, helper_loop() on each helper):
//   caller:  write the region (task, context, number r) in now_;
//            counter_ = (count, 0) (release); now_.seq = r; wake sleepers;
//            work(); spin until the finished words of r and its own count
//            add up to count
//   helper:  wait until now_.seq moves; work(); back to waiting
//   work():  c = counter_.fetch_add(1); an index (c's low bits) below the
//            count (c's high bits) is claimed; read the region from now_,
//            run the task, finished[self] = (r, tasks this thread finished
//            in r) (release); else stop
// A claimed index holds its region open: the caller rewrites now_ and
// counter_ only after every task of the region has finished, so the region
// a claimer reads after its claim is the claim's own (the counter's release
// orders the region's writes before it), and a helper that comes late can
// only ever claim from the region that is current. Past the count a claim
// moves the index on uselessly, once per thread and region: 40 bits hold it.
// The caller returns when the counts reach count (acquire: every task's
// writes are published to it), whether or not every helper has looked at
// the region; after that no task of it can start, so its context may go.
// A finished word of an older region counts nothing.
// Sleepers: a helper counts itself in sleepers_, reads bell_ and then looks
// at seq once more before it waits on bell_; the caller moves seq before it
// reads sleepers_, and rings (moves bell_, then wakes one sleeper) when there
// are any. All of it is sequentially consistent, so either the caller sees
// the sleeper and rings after the sleeper's bell read (its wait returns), or
// the sleeper sees the new seq and does not sleep.
// Waking: a wake is a system call on the thread that makes it, some
// microseconds per helper woken: a notify_all of 14 helpers took 55-90 us of
// the caller here (a loaded virtual machine), ahead of its region's first
// task. So a ring wakes one helper, and each woken helper rings twice more
// before it looks for work: a tree whose calls the woken helpers share. A
// woken helper spins afresh (kSpinNanos) whether a region came or a wake()
// rang.
// Region numbers take 44 bits of the finished words: 2^44 regions is
// centuries of decoding.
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

// counter_: (count << kIndexBits) | next index; the index may run past the
// count by one failed claim a thread.
constexpr unsigned kIndexBits = 40;
constexpr std::uint64_t kIndexMask = (std::uint64_t{1} << kIndexBits) - 1;
// Finished words: (region number << kCountBits) | tasks. Longer runs go as
// several regions.
constexpr unsigned kCountBits = 20;
constexpr std::uint64_t kMaxTasks = (std::uint64_t{1} << kCountBits) - 1;  // of one region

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

KernelPool::KernelPool(unsigned size) : size_(size ? size : 1), finished_(new Finished[size_]) {
  helpers_.reserve(size_ - 1);
  for (unsigned i = 1; i < size_; ++i) helpers_.emplace_back([this, i] { helper_loop(i); });
}

KernelPool::~KernelPool() {
  {
    std::lock_guard<std::mutex> lock(run_mu_);
    stop_.store(true);
    now_.seq.store(now_.seq.load(std::memory_order_relaxed) + 1);
    bell_.fetch_add(1);
    bell_.notify_all();
  }
  for (auto& t : helpers_) t.join();
}

void KernelPool::work(Tally& tally) {
  for (;;) {
    const std::uint64_t c = counter_.fetch_add(1, std::memory_order_acq_rel);
    if ((c & kIndexMask) >= (c >> kIndexBits)) return;
    // A claimed index holds its region open: the published region is this
    // one until the task has finished, whatever this thread read before.
    const Task task = now_.task.load(std::memory_order_relaxed);
    void* const context = now_.context.load(std::memory_order_relaxed);
    const std::uint64_t number = now_.number.load(std::memory_order_relaxed);
    if (number != tally.region) {
      tally.region = number;
      tally.finished = 0;
    }
    task(context, c & kIndexMask);
    tally.out->word.store((number << kCountBits) | ++tally.finished, std::memory_order_release);
  }
}

bool KernelPool::region_done(std::uint64_t number, std::uint64_t count, std::uint64_t own) const {
  std::uint64_t sum = own;
  for (unsigned t = 1; t < size_; ++t) {
    const std::uint64_t w = finished_[t].word.load(std::memory_order_acquire);
    if ((w >> kCountBits) == number) sum += w & kMaxTasks;
  }
  return sum == count;
}

void KernelPool::helper_loop(unsigned self) {
  // The sequence value the pool was made with: a region may start before
  // this thread first looks, and must not be taken for the one already seen.
  std::uint32_t seen = 0;
  Tally tally{&finished_[self]};
  for (;;) {
    // Spin a little: back-to-back regions then cost no system call. After
    // kPoliteNanos each look yields the processor (kernel_pool.h).
    std::int64_t start = now_nanos();
    bool yielding = false;
    std::uint32_t s;
    for (unsigned spins = 0; (s = now_.seq.load(std::memory_order_acquire)) == seen; ++spins) {
      if (yielding) {
        sched_yield();
      } else {
        KELVO_PAUSE();
      }
      if (!yielding && (spins & 255) != 255) continue;
      const std::int64_t t = now_nanos();
      yielding = t > start + kPoliteNanos;
      if (t > start + kSpinNanos) {
        sleepers_.fetch_add(1);
        const std::uint32_t rung = bell_.load();
        if (now_.seq.load() == seen) bell_.wait(rung);
        sleepers_.fetch_sub(1);
        ring();
        ring();
        start = now_nanos();
        yielding = false;
      }
    }
    seen = s;
    if (stop_.load()) return;
    work(tally);
  }
}

void KernelPool::ring() {
  if (sleepers_.load() == 0) return;
  bell_.fetch_add(1);
  bell_.notify_one();
}

void KernelPool::wake() { ring(); }

void KernelPool::run_region(std::uint64_t n, Task task, void* context) {
  const std::uint64_t number = ++regions_;
  now_.task.store(task, std::memory_order_relaxed);
  now_.context.store(context, std::memory_order_relaxed);
  now_.number.store(number, std::memory_order_relaxed);
  counter_.store(n << kIndexBits, std::memory_order_release);
  now_.seq.store(static_cast<std::uint32_t>(number));  // seq_cst: before ring()'s sleepers_ read
  ring();
  Tally tally{&finished_[0]};
  work(tally);
  for (unsigned spins = 0; !region_done(number, n, tally.finished); ++spins) {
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
