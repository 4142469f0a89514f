// kernel_pool.h: the threads that run kernel parts.
//
// A pool of `size` threads: the caller of run() is thread 0, size - 1 helper
// threads are its own. run(n, task) hands out task indexes 0 .. n - 1 from an
// atomic counter to every thread and returns once all have finished: one
// parallel region. Between regions the helpers spin for a short while
// (kSpinNanos), so back-to-back regions cost about one barrier, then sleep
// on a futex until the next region.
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
  void helper_loop();
  void work();

  unsigned size_;
  std::mutex run_mu_;  // one region at a time
  std::vector<std::thread> helpers_;
  // The current region; written by run() before `generation_` moves.
  Task task_ = nullptr;
  void* context_ = nullptr;
  std::uint64_t count_ = 0;
  alignas(64) std::atomic<std::uint64_t> next_{0};       // next task index
  alignas(64) std::atomic<std::uint32_t> generation_{0}; // moves once per region
  alignas(64) std::atomic<unsigned> busy_{0};            // helpers still in the region
  alignas(64) std::atomic<unsigned> sleepers_{0};        // helpers sleeping on generation_
  std::atomic<bool> stop_{false};
};

}  // namespace kelvo::gpu
