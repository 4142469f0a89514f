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
// region or a wake(). Past kPoliteNanos without a region they spin yielding the
// processor at every look: the caller is then doing something else than
// kernels (waiting at an event, or idle between command buffers), and a
// thread woken meanwhile (the expert gate at a stop, the queue's worker at
// a commit, the encoding thread) finds every processor taken by a spinning
// helper; a plain spin would keep it waiting up to a scheduler time slice.
//
// A cache line takes about a quarter of a microsecond to move between two
// cores of the machines this runs on, and a region of eight one-part tasks
// is the common case, so a region touches few lines: the whole region is
// published in the line the helpers watch, a claim is one fetch-and-add
// that never has to be retried, and each thread counts the tasks it
// finished in a line of its own that only the caller reads.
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
#include <memory>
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

  // Brings sleeping helpers back to spinning for a while (kSpinNanos), ahead
  // of regions the caller is about to run: waking takes them tens of
  // microseconds on a loaded machine, which the caller's first region would
  // otherwise wait out. Costs the caller one system call at most; any thread.
  void wake();

  // task(context, index) for every index below n, spread over the pool.
  using Task = void (*)(void* context, std::uint64_t index);
  void run(std::uint64_t n, Task task, void* context);

  template <typename F>
  void run(std::uint64_t n, F& f) {
    run(n, [](void* c, std::uint64_t i) { (*static_cast<F*>(c))(i); }, &f);
  }

 private:
  // What one thread has finished of a region, in a line only it writes:
  // (region number << 20) | tasks it finished in that region.
  struct alignas(64) Finished {
    std::atomic<std::uint64_t> word{0};
  };
  // Tasks one thread has finished of the region it last claimed from, and
  // its published word.
  struct Tally {
    Finished* out;
    std::uint64_t region = 0, finished = 0;
  };
  void helper_loop(unsigned self);
  // Claims and runs tasks until the current region has none left.
  void work(Tally& tally);
  // Whether the finished words of region `number` and the caller's own
  // count add up to `count`.
  bool region_done(std::uint64_t number, std::uint64_t count, std::uint64_t own) const;
  void run_region(std::uint64_t n, Task task, void* context);
  // With any helper asleep: moves bell_ and wakes one of them.
  void ring();

  unsigned size_;
  std::mutex run_mu_;  // one region at a time
  std::vector<std::thread> helpers_;
  std::uint64_t regions_ = 0;  // regions started; the caller's own count (under run_mu_)
  // The current region (numbered from 1), in the line the helpers watch, so
  // that its move brings them the region too. The caller rewrites it only
  // between regions (a claim holds a region open, so claimers read it whole);
  // seq, the region's number modulo 2^32, moving starts a region.
  struct alignas(64) Published {
    std::atomic<std::uint32_t> seq{0};
    std::atomic<Task> task{nullptr};
    std::atomic<void*> context{nullptr};
    std::atomic<std::uint64_t> number{0};
  } now_;
  // (task count << 40) | next task index, set anew for each region: a claim
  // is an index below the count.
  alignas(64) std::atomic<std::uint64_t> counter_{0};
  std::unique_ptr<Finished[]> finished_;  // [size]; the caller's is [0]
  alignas(64) std::atomic<unsigned> sleepers_{0};  // helpers asleep (or about to be) on bell_
  std::atomic<std::uint32_t> bell_{0};              // the futex they sleep on; each ring moves it
  std::atomic<bool> stop_{false};
};

}  // namespace kelvo::gpu
