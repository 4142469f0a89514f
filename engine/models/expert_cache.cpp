// expert_cache.cpp: the expert streaming cache (expert_cache.h).
#include "engine/models/expert_cache.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace kelvo {
namespace {

using u64 = std::uint64_t;
using i64 = std::int64_t;

// Keeps a fixed number of expert slots in memory and fills them from the model files with a pool
// of reader threads. ensure() takes the experts a layer needs, finds or frees a slot for each,
// queues the reads and waits until they end, and it may also queue forecasts for later layers.
// Workers take urgent jobs before forecasts, and read_one() copies the bytes without holding the
// mutex. The slot maps, the queues and the pending counts are shared under mu; work_cv announces
// jobs and done_cv announces finished ones.
constexpr u64 kMaxRead = 1073741824;  // bytes per pread
constexpr int kParts = 9;
constexpr int kWindow = 4;  // layers ahead that forecasts may name

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

}  // namespace

u64 ExpertCache::expert_bytes(const std::vector<Part>& parts) {
  u64 total = 0;
  for (const Part& p : parts) total += p.bytes;
  return total;
}

ExpertCache::ExpertCache(metal::MetalCtx& ctx, const std::vector<std::string>& files,
                         std::vector<std::vector<Part>> parts, int experts, int slot_count, int threads)
    : experts_per_layer(experts), slots(slot_count), layers(std::move(parts)) {
  // 1-2. A layer whose parts differ in size from the first layer's would
  // overrun its slot blocks.
  if (layers.empty() || experts < 1 || slot_count < experts) {
    fail("The expert cache must hold at least one layer's experts.");
  }
  for (const auto& layer : layers) {
    if (layer.size() != kParts) fail("Unsupported mixture-of-experts layout");
    for (int k = 0; k < kParts; ++k) {
      if (layer[static_cast<std::size_t>(k)].bytes != layers[0][static_cast<std::size_t>(k)].bytes) {
        fail("Unsupported mixture-of-experts layout");
      }
    }
  }
  // 3-4.
  bytes_per_expert = expert_bytes(layers[0]);
  try {
    for (const std::string& path : files) {
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) fail("Cannot open the model file " + path);
      fds.push_back(fd);
    }
    // 5.
    const u64 S = static_cast<u64>(slot_count);
    for (int k = 0; k < kParts; ++k) {
      // One buffer per part holds that part for all slots, with slot s starting at s times the
      // part's size.
      part_bufs[static_cast<std::size_t>(k)] = ctx.alloc(S * layers[0][static_cast<std::size_t>(k)].bytes, "experts");
    }
    slot_table = ctx.alloc(layers.size() * static_cast<u64>(experts) * 4, "expert slots");
    std::memset(slot_table.ptr(), 0, layers.size() * static_cast<u64>(experts) * 4);
  } catch (...) {
    // The destructor does not run when a constructor throws, so the descriptors opened so far are
    // closed here.
    for (int fd : fds) ::close(fd);
    throw;
  }
  // 6.
  slot_key.assign(static_cast<std::size_t>(slot_count), -1);
  slot_of.assign(layers.size() * static_cast<std::size_t>(experts), -1);
  last_use.assign(static_cast<std::size_t>(slot_count), 0);
  prefetched.assign(static_cast<std::size_t>(slot_count), 0);
  pending.assign(static_cast<std::size_t>(slot_count), 0);
  failed.assign(static_cast<std::size_t>(slot_count), 0);
  for (int s = 0; s < slot_count; ++s) lru_at.push_back(lru.insert(lru.end(), s));
  // 7.
  for (int i = 0; i < std::max(1, threads); ++i) readers.emplace_back([this] { worker(); });
}

// The flag is set under the mutex so that a worker about to sleep cannot miss it. Jobs still
// queued are dropped, but a read in progress finishes, so the descriptors are closed only after
// the joins.
ExpertCache::~ExpertCache() {
  {
    std::lock_guard<std::mutex> lock(mu);
    stopping = true;
  }
  work_cv.notify_all();
  for (auto& t : readers) t.join();
  for (int fd : fds) ::close(fd);
}

// Counts jobs, queued or in progress, not bytes or experts.
std::int64_t ExpertCache::reading() {
  std::lock_guard<std::mutex> lock(mu);
  i64 total = 0;
  for (std::int32_t p : pending) total += p;
  return total;
}

// --- Bookkeeping (mutex held) ----------------------------------------------------

void ExpertCache::to_back(int s) { lru.splice(lru.end(), lru, lru_at[static_cast<std::size_t>(s)]); }
void ExpertCache::to_front(int s) { lru.splice(lru.begin(), lru, lru_at[static_cast<std::size_t>(s)]); }

void ExpertCache::unlink(int s) {
  const i64 key = slot_key[static_cast<std::size_t>(s)];
  if (key >= 0) slot_of[static_cast<std::size_t>(key)] = -1;
  slot_key[static_cast<std::size_t>(s)] = -1;
}

// The flag keeps a slot from entering failed_slots twice when several of its jobs fail, so erasing
// one entry is enough elsewhere.
void ExpertCache::mark_failed(int s) {
  if (!failed[static_cast<std::size_t>(s)]) {
    failed[static_cast<std::size_t>(s)] = 1;
    failed_slots.push_back(s);
  }
}

// Gives the slot to a new key and drops the old one. victim() can return a failed slot whose reads
// have ended, so its failure is cleared first. The caller still has to set last_use or prefetched,
// and to queue the reads.
void ExpertCache::reserve(int s, i64 key) {
  const auto us = static_cast<std::size_t>(s);
  if (failed[us]) {
    failed[us] = 0;
    failed_slots.erase(std::find(failed_slots.begin(), failed_slots.end(), s));
  }
  unlink(s);
  slot_key[us] = key;
  slot_of[static_cast<std::size_t>(key)] = s;
  prefetched[us] = 0;
  to_back(s);
}

// Empties a slot whose contents are unusable and makes it the first to be reused. The caller
// removes it from failed_slots.
void ExpertCache::forget(int s) {
  unlink(s);
  prefetched[static_cast<std::size_t>(s)] = 0;
  failed[static_cast<std::size_t>(s)] = 0;
  to_front(s);
}

int ExpertCache::victim() {
  for (int s : lru) {
    // A slot used by the current call must stay, and one with pending reads is still being written
    // to.
    if (last_use[static_cast<std::size_t>(s)] != tick && pending[static_cast<std::size_t>(s)] == 0) return s;
  }
  return -1;
}

void ExpertCache::queue_reads(int layer, int expert, int slot, std::deque<Job>& queue) {
  const auto& parts = layers[static_cast<std::size_t>(layer)];
  for (int k = 0; k < kParts; ++k) {
    const u64 bytes = parts[static_cast<std::size_t>(k)].bytes;
    // A part of two and a half times kJobBytes becomes three jobs, the last one half size. Each
    // raises the slot's pending count, which must return to 0 before the slot is usable.
    for (u64 off = 0; off < bytes; off += kJobBytes) {
      queue.push_back({layer, expert, slot, k, off, std::min(kJobBytes, bytes - off)});
      ++pending[static_cast<std::size_t>(slot)];
    }
  }
}

// --- Reading ----------------------------------------------------------------------

bool ExpertCache::read_one(const Job& job) {
  if (job.length == 0) return true;
  const Part& part = layers[static_cast<std::size_t>(job.layer)][static_cast<std::size_t>(job.part)];
  const metal::GBuf& buf = part_bufs[static_cast<std::size_t>(job.part)];
  auto* dst = buf.ptr<std::uint8_t>() + static_cast<u64>(job.slot) * layers[0][static_cast<std::size_t>(job.part)].bytes +
              job.offset;
  if (part.file < 0 || static_cast<std::size_t>(part.file) >= fds.size()) return false;
  const int fd = fds[static_cast<std::size_t>(part.file)];
  // Experts lie one after another within a part. With a part at 5000, 1000 bytes per expert and a
  // job offset of 200, expert 3 is read from 8200; for slot 2 it lands at byte 2200 of the part's
  // buffer.
  const u64 start = part.offset + static_cast<u64>(job.expert) * part.bytes + job.offset;
  u64 done = 0;
  bool ok = true;
  while (done < job.length) {
    // pread takes an explicit offset, so readers can share a descriptor. Short reads continue
    // where they stopped, and an end of file before the full length counts as a failure.
    const ssize_t got = ::pread(fd, dst + done, std::min(kMaxRead, job.length - done), static_cast<off_t>(start + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      ok = false;
      break;
    }
    done += static_cast<u64>(got);
  }
  // The file cache cannot be bypassed per descriptor here: drop what was read.
  ::posix_fadvise(fd, static_cast<off_t>(start), static_cast<off_t>(job.length), POSIX_FADV_DONTNEED);
  return ok;
}

void ExpertCache::worker() {
  for (;;) {
    Job job;
    {
      std::unique_lock<std::mutex> lock(mu);
      work_cv.wait(lock, [&] { return stopping || !needed.empty() || !guessed.empty(); });
      if (stopping) return;
      std::deque<Job>& q = needed.empty() ? guessed : needed;
      job = q.front();
      q.pop_front();
    }
    if (before_read) before_read(job);
    const bool ok = read_one(job);
    {
      std::lock_guard<std::mutex> lock(mu);
      // The failure is recorded in the same locked section that lowers the count, so whoever sees
      // 0 pending also sees the failure.
      if (!ok) mark_failed(job.slot);
      --pending[static_cast<std::size_t>(job.slot)];
    }
    done_cv.notify_all();
  }
}

// --- ensure ----------------------------------------------------------------------------

void ExpertCache::ensure(int L, const std::uint32_t* ids, int n, const Guess* guesses, int m) {
  // 1.
  const i64 E = experts_per_layer;
  const int layer_count = static_cast<int>(layers.size());
  std::unique_lock<std::mutex> lock(mu);
  // A new tick marks the slots this call uses; victim() spares every slot whose last_use equals
  // it.
  ++tick;
  for (int i = 0; i < n; ++i) {
    if (ids[i] >= static_cast<std::uint32_t>(E)) fail("bad expert id");
  }
  if (L < 0 || L >= layer_count) fail("bad expert layer");
  auto key_of = [&](i64 layer, i64 expert) { return layer * E + expert; };
  // For L = 5 the window is layers 6 to 9; L itself is outside.
  auto in_window = [&](i64 layer) { return layer > L && layer <= L + kWindow; };
  // 2. Forecast jobs: of this layer and wanted now -> urgent; of the next
  // layers -> kept; any other -> cancelled, its slot marked failed.
  {
    std::deque<Job> kept;
    for (const Job& j : guessed) {
      const bool wanted = j.layer == L && std::find(ids, ids + n, static_cast<std::uint32_t>(j.expert)) != ids + n;
      if (wanted) {
        // The job only changes queues, so its slot's pending count stays as it is.
        needed.push_back(j);
      } else if (in_window(j.layer)) {
        kept.push_back(j);
      } else {
        // A cancelled job will not reach a worker, so its count is taken back here. The slot now
        // lacks some of its bytes, hence the failure mark.
        --pending[static_cast<std::size_t>(j.slot)];
        mark_failed(j.slot);
      }
    }
    guessed.swap(kept);
  }
  // 3. Failed slots whose reads have ended are emptied.
  for (std::size_t i = 0; i < failed_slots.size();) {
    const int s = failed_slots[i];
    if (pending[static_cast<std::size_t>(s)] == 0) {
      failed_slots.erase(failed_slots.begin() + static_cast<std::ptrdiff_t>(i));
      forget(s);
    } else {
      ++i;
    }
  }
  // 4. Hits.
  for (int i = 0; i < n; ++i) {
    const i64 key = key_of(L, ids[i]);
    const int s = slot_of[static_cast<std::size_t>(key)];
    if (s < 0) continue;
    const auto us = static_cast<std::size_t>(s);
    if (failed[us]) {
      // The slot still has reads running and cannot be emptied yet. Cutting both links lets step 6
      // load the expert into another slot, and keeps a later unlink of this one from erasing the
      // new mapping.
      slot_of[static_cast<std::size_t>(key)] = -1;
      slot_key[us] = -1;
      continue;
    }
    // All hits are marked before any miss looks for a victim; otherwise a miss could evict an
    // expert this same call needs. A hit may still be loading, which step 10 waits for.
    last_use[us] = tick;
    to_back(s);
    hits.fetch_add(1, std::memory_order_relaxed);
    prefetched[us] = 0;
  }
  // 5. Forecasts outside the window expire.
  {
    std::vector<int> kept;
    for (int s : prefetched_slots) {
      const auto us = static_cast<std::size_t>(s);
      if (!prefetched[us]) continue;
      if (slot_key[us] >= 0 && in_window(slot_key[us] / E)) {
        kept.push_back(s);
      } else {
        prefetched[us] = 0;
        // A forecast that was not used in time moves to the front and is among the first to be
        // replaced.
        to_front(s);
      }
    }
    prefetched_slots.swap(kept);
  }
  // 6. Misses.
  u64 missed = 0;
  for (int i = 0; i < n; ++i) {
    const i64 key = key_of(L, ids[i]);
    // A repeated id finds the slot its first occurrence reserved and queues nothing more.
    while (slot_of[static_cast<std::size_t>(key)] < 0) {
      const int s = victim();
      if (s >= 0) {
        reserve(s, key);
        last_use[static_cast<std::size_t>(s)] = tick;
        queue_reads(L, static_cast<int>(ids[i]), s, needed);
        misses.fetch_add(1, std::memory_order_relaxed);
        ++missed;
        break;
      }
      bool waitable = false;
      for (int t = 0; t < slots && !waitable; ++t) {
        // Waiting helps only if a slot not used by this call has reads that will end. If there is
        // none, no slot can come free and the call fails.
        waitable = last_use[static_cast<std::size_t>(t)] != tick && pending[static_cast<std::size_t>(t)] > 0;
      }
      if (!waitable) fail("The expert cache is smaller than one layer's experts.");
      work_cv.notify_all();
      done_cv.wait(lock);
    }
  }
  // 7. The slot table row of this layer.
  auto* table = slot_table.ptr<std::int32_t>() + static_cast<i64>(L) * E;
  // The row is written before the bytes arrive, but the call returns normally only after they
  // have. Entries of experts not asked for keep their old values.
  for (int i = 0; i < n; ++i) table[ids[i]] = slot_of[static_cast<std::size_t>(key_of(L, ids[i]))];
  // 8. Prefetch, with room for two layers' experts.
  bool prefetching = false;
  if (guesses != nullptr && m > 0 && slots >= 2 * E) {
    for (int i = 0; i < m; ++i) {
      const Guess& g = guesses[i];
      if (g.expert < 0 || g.expert >= E || !in_window(g.layer) || g.layer >= layer_count) continue;
      const i64 key = key_of(g.layer, g.expert);
      if (slot_of[static_cast<std::size_t>(key)] >= 0) continue;
      const int s = victim();
      // If no slot is free for this forecast, none is for the next, so the loop ends rather than
      // waits. Forecasts never block the call.
      if (s < 0) break;
      reserve(s, key);
      prefetched[static_cast<std::size_t>(s)] = 1;
      queue_reads(g.layer, g.expert, s, guessed);
      prefetching = true;
      prefetched_slots.push_back(s);
      bytes_read.fetch_add(bytes_per_expert, std::memory_order_relaxed);
    }
  }
  // 9. Only when this call queued reads: a reader sleeps only while both
  // queues are empty, so jobs queued earlier were announced when queued, and
  // a call that hits everything (a decode step over resident experts) would
  // otherwise wake every reader just to send it back to sleep, each one
  // taking a processor and this mutex from the stop that waits on the call.
  if (missed > 0 || prefetching) work_cv.notify_all();
  // 10.
  if (n > 0) {
    auto busy = [&] {
      for (int i = 0; i < n; ++i) {
        // Only this layer's experts are waited for; reads for forecast layers go on after the call
        // returns.
        const int s = slot_of[static_cast<std::size_t>(key_of(L, ids[i]))];
        if (s >= 0 && pending[static_cast<std::size_t>(s)] > 0) return true;
      }
      return false;
    };
    if (busy()) {
      const auto start = std::chrono::steady_clock::now();
      done_cv.wait(lock, [&] { return !busy(); });
      const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      wait_seconds.store(wait_seconds.load(std::memory_order_relaxed) + waited, std::memory_order_relaxed);
    }
    bytes_read.fetch_add(missed * bytes_per_expert, std::memory_order_relaxed);
    bool any_failed = false;
    for (int i = 0; i < n; ++i) {
      const int s = slot_of[static_cast<std::size_t>(key_of(L, ids[i]))];
      if (s >= 0 && failed[static_cast<std::size_t>(s)]) {
        failed_slots.erase(std::find(failed_slots.begin(), failed_slots.end(), s));
        // All failed experts are emptied before the throw, so a later call misses them and reads
        // them again. A repeated id is then skipped because its slot is already -1.
        forget(s);
        any_failed = true;
      }
    }
    if (any_failed) fail("Reading the model's experts from disk failed.");
  }
}

}  // namespace kelvo
