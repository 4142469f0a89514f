// expert_cache.h: the expert streaming cache.
//
// A mixture-of-experts model whose routed experts do not all stay in GPU
// memory keeps S expert slots. Before the GPU computes a layer's experts, the
// encoder calls `ensure` with the experts the router chose: missing ones are
// read straight from the weight files by the cache's own reader threads into
// their slots, the layer's row of "expert slots" names the slot of each, and
// experts forecast for the next layers are prefetched meanwhile.
//
//   ExpertCache cache(ctx, paths, parts_per_layer, experts, slots, 16);
//   cache.ensure(layer, ids, n, guesses, m);   // throws a sentence on failure
//
// Layouts read by the expert kernels:
//   "experts" buffer k (k = 0 .. 8: gate, up, down codes/scales/biases): S
//     blocks of the first layer's part-k bytes per expert; block s holds part
//     k of the expert in slot s, byte for byte as stored in the file.
//   "expert slots": int32 [layer][expert], zero-filled at construction;
//     ensure(L, ...) writes the entries of the requested experts of L only.
//
// Slots: empty (key -1) -> reserved with reads pending (needed or guessed)
// -> resident -> used by a call or expired forecast -> reused, or failed ->
// forgotten (empty, at the front of the LRU list). A slot with reads pending
// is never given new content.
//
// Linux stand-ins: the file cache cannot be switched off per descriptor, so
// every range read is dropped from it afterwards (POSIX_FADV_DONTNEED) and
// expert reads do not stay in the page cache; the readers keep the default
// thread priority (no quality-of-service classes here).
//
// Threads: `ensure` is called by one thread at a time (the pass thread or the
// expert gate's); one mutex guards the bookkeeping; readers hold it only to
// take and account for a job, never during a file read. The counters are
// atomics that the engine reads without the lock.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/metal/metal_ctx.h"

namespace kelvo {

class ExpertCache {
 public:
  // One stacked expert tensor of a streamed layer: expert e occupies the
  // bytes [offset + e x bytes, offset + (e + 1) x bytes) of weight file
  // `file` (an index into the model's file list, which is the cache's).
  struct Part {
    std::int32_t file = 0;
    std::uint64_t offset = 0;
    std::uint64_t bytes = 0;  // per expert
  };
  // One read of at most 64 MiB of one part of one expert into its slot.
  struct Job {
    std::int32_t layer = 0, expert = 0, slot = 0, part = 0;
    std::uint64_t offset = 0;  // from the start of that expert's bytes of that part
    std::uint64_t length = 0;
  };
  // One forecast expert: `depth` layers ahead of the routed layer, `rank`
  // its choice's place in its row (at most 15). The cache reads layer and
  // expert only.
  struct Guess {
    std::int32_t layer = 0;
    std::int32_t expert = 0;
    std::uint8_t depth = 0;
    std::uint8_t rank = 0;
  };

  static constexpr std::uint64_t kJobBytes = 67108864;  // 64 MiB

  // Throws std::runtime_error "The expert cache must hold at least one
  // layer's experts." (no layers, E < 1, S < E), "Unsupported
  // mixture-of-experts layout" (a layer without nine parts, or with parts of
  // other sizes than the first layer's), "Cannot open the model file " +
  // path, or the context's out-of-memory error. threads < 1 counts as 1.
  ExpertCache(metal::MetalCtx& ctx, const std::vector<std::string>& files, std::vector<std::vector<Part>> layers,
              int experts, int slots, int threads);
  // An empty record (no slots, no readers, no files), for engine tests that
  // need a model that answers a cache; `ensure` is not for it.
  ExpertCache() = default;
  // Stops the readers (each finishes its current job; queued jobs are
  // abandoned), closes the files.
  ~ExpertCache();
  ExpertCache(const ExpertCache&) = delete;
  ExpertCache& operator=(const ExpertCache&) = delete;

  // Sum of the parts' bytes per expert (0 for none).
  static std::uint64_t expert_bytes(const std::vector<Part>& parts);

  // Makes experts ids[0 .. n - 1] of `layer` resident, writes their slots
  // into row `layer` of "expert slots" and queues the m guesses for
  // prefetch. On return the named slots hold those experts and stay
  // untouched until the next call. Throws "bad expert id" (before any change
  // but the tick), "The expert cache is smaller than one layer's experts.",
  // "Reading the model's experts from disk failed." (those slots are emptied
  // first, so a retry reads them again).
  void ensure(int layer, const std::uint32_t* ids, int n, const Guess* guesses, int m);

  // Read jobs queued or running, over all slots.
  std::int64_t reading();

  std::int32_t experts_per_layer = 0;  // E
  std::int32_t slots = 0;              // S
  std::uint64_t bytes_per_expert = 0;  // the first layer's nine parts
  std::array<metal::GBuf, 9> part_bufs;  // "experts"
  metal::GBuf slot_table;                // "expert slots"
  std::atomic<std::uint64_t> hits{0}, misses{0}, bytes_read{0};
  std::atomic<double> wait_seconds{0.0};

  // Test hook: when set, a reader calls it with each job it has taken, just
  // before reading it, without the mutex (a test holds a reader back there
  // to keep later jobs queued). Set it before the first `ensure`.
  std::function<void(const Job&)> before_read;

 private:
  void reserve(int s, std::int64_t key);
  void forget(int s);
  int victim();
  void queue_reads(int layer, int expert, int slot, std::deque<Job>& queue);
  bool read_one(const Job& job);
  void worker();
  void to_back(int s);
  void to_front(int s);
  void unlink(int s);
  void mark_failed(int s);

  std::vector<int> fds;
  std::vector<std::vector<Part>> layers;
  std::vector<std::int64_t> slot_key;  // per slot: layer x E + expert, or -1
  std::vector<std::int32_t> slot_of;   // per key: its slot, or -1
  std::list<int> lru;                  // front: taken first
  std::vector<std::list<int>::iterator> lru_at;
  std::vector<std::uint64_t> last_use;
  std::uint64_t tick = 0;
  std::vector<std::uint8_t> prefetched;
  std::vector<int> prefetched_slots;
  std::mutex mu;
  std::condition_variable work_cv, done_cv;
  std::deque<Job> needed, guessed;
  std::vector<std::int32_t> pending;
  std::vector<std::uint8_t> failed;
  std::vector<int> failed_slots;
  bool stopping = false;
  std::vector<std::thread> readers;
};

}  // namespace kelvo
