// kernel_pool.h: the threads that run kernel parts.
//
// A pool of `size` threads: the caller of run() is thread 0, size - 1 helper
// threads are its own. run(n, task) lets every thread claim task indexes
// 0 .. n - 1 one at a time and returns once all n have finished: one
// parallel region. A region waits only for the tasks, never for a helper
// that has not joined it: a helper that is descheduled (a loaded machine)
// simply claims nothing, and the other threads run its share. Between
// regions the helpers spin for a short while (kSpinNanos), so back-to-back
// regions cost about one barrier, then sleep on a futex until the next
// region. Past kPoliteNanos without a region they spin yielding the
// processor at every look: the caller is then doing something else than
// kernels (waiting at an event, or idle between command buffers), and a
// thread woken meanwhile (the expert gate at a stop, the queue's worker at
// a commit, the encoding thread) finds every processor taken by a spinning
// helper; a plain spin would keep it waiting up to a scheduler time slice.
//
// For kernel work only. A task must never wait for the command queue or for
// anything that waits for it (expert readers, the expert gate, sealed-
// container jobs have threads of their own): with every pool thread waiting,
// nothing would run the work it waits for.
//
// Threads: run() may be called from any thread; concurrent callers take turns
// (one region at a time). run() must not be called from inside a task.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace kelvo::gpu {

class KernelPool {
 public:
  static constexpr std::int64_t kSpinNanos = 200'000;
  static constexpr std::int64_t kPoliteNanos = 20'000;

  explicit KernelPool(unsigned size);  // size 0 counts as 1
  ~KernelPool();
  KernelPool(const KernelPool&) = delete;
  KernelPool& operator=(const KernelPool&) = delete;

  unsigned size() const { return size_; }

  // task(context, index) for every index below n, spread over the pool.
  using Task = void (*)(void* context, std::uint64_t index);
  void run(std::uint64_t n, Task task, void* context);

  template <typename F>
  void run(std::uint64_t n, F& f) {
    run(n, [](void* c, std::uint64_t i) { (*static_cast<F*>(c))(i); }, &f);
  }

 private:
  struct Region {
    Task task;
    void* context;
    std::uint64_t count;
    std::uint64_t tag;
  };
  void helper_loop();
  void work(const Region& r);
  void run_region(std::uint64_t n, Task task, void* context);

  unsigned size_;
  std::mutex run_mu_;  // one region at a time
  std::vector<std::thread> helpers_;
  std::uint64_t regions_ = 0;  // regions started; the caller's own count (under run_mu_)
  // The current region, written by the caller between two moves of seq_
  // (odd while it writes, even once it is whole) and read by helpers as a
  // sequence lock.
  std::atomic<Task> task_{nullptr};
  std::atomic<void*> context_{nullptr};
  std::atomic<std::uint64_t> count_{0};
  alignas(64) std::atomic<std::uint32_t> seq_{0};
  // (region tag << kIndexBits) | next task index: a claim succeeds only while
  // its region is the current one.
  alignas(64) std::atomic<std::uint64_t> claim_{0};
  alignas(64) std::atomic<std::uint64_t> done_{0};    // tasks of the region finished
  alignas(64) std::atomic<unsigned> sleepers_{0};     // helpers sleeping on seq_
  std::atomic<bool> stop_{false};
};

}  // namespace kelvo::gpu
