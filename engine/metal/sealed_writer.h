// sealed_writer.h: writes one sealed container (format: sealed_format.h).
//
//   sealed::Writer w(fd, keys.get(), window);   // fd opened for writing
//   w.write(data, n);  w.patch(bytes, 8, 0);  w.finish();
//
// With keys, full chunks outside the patch window (the leading payload bytes
// that stay patchable until `finish`) are encrypted, tagged and written at
// once by jobs on the container's pool, at most kMaxSealingJobs queued or
// running (the calling thread blocks beyond that); chunks that start inside
// the window are held in memory until `finish`. Without keys (null) the file
// is the plain payload, written at the descriptor's position.
//
// Every operation answers false on failure and writes no message. Once a call
// failed (or a sealing job failed), every later write, patch and finish fails.
// A keyed file is valid only after `finish` returned true: the destructor
// waits for the queued jobs but never finishes. One thread at a time.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <semaphore>
#include <vector>

#include "engine/metal/sealed_jobs.h"
#include "engine/metal/sealed_keys.h"

namespace kelvo::sealed {

class Writer {
 public:
  // `keys` is borrowed and may be null; `window` is the patchable prefix.
  Writer(int fd, const Keys* keys, uint64_t window);
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  bool write(const void* data, size_t length);
  // Overwrites payload bytes already written, within the patch window.
  bool patch(const void* data, size_t length, uint64_t offset);
  bool finish();
  void wait();
  uint64_t written() const { return written_; }

  // The most sealing jobs queued or running at one time so far.
  int sealing_peak() const { return peak_.load(); }

 private:
  struct Chunk;  // one sealing job: the chunk's index and its bytes
  void seal(uint64_t index, std::vector<uint8_t> bytes);
  void run_sealing(Chunk& chunk);
  bool write_keyed(const uint8_t* data, size_t length);
  bool patch_keyed(const uint8_t* data, size_t length, uint64_t offset);
  void hold_or_seal(uint64_t index, std::vector<uint8_t> bytes);
  std::vector<uint8_t> fresh_chunk();

  int fd_;
  const Keys* keys_;
  uint64_t window_;
  uint64_t written_ = 0;
  bool ok_ = true;
  uint8_t nonce_[kNonceBytes] = {};

  std::vector<uint8_t> filling_;                      // the chunk being filled
  std::map<uint64_t, std::vector<uint8_t>> held_;     // full chunks inside the window
  std::vector<std::array<uint8_t, kTagBytes>> tags_;  // guarded by tags_mutex_
  std::mutex tags_mutex_;
  std::atomic<bool> failed_{false};  // set by a failed sealing job
  // Chunk buffers given back by finished sealing jobs, reused for the next
  // chunk: a fresh 256 KiB buffer per chunk costs the writing thread its page
  // faults. At most kMaxSealingJobs are kept. Declared before group_, so that
  // it outlives the jobs.
  std::vector<std::vector<uint8_t>> spare_;  // guarded by spare_mutex_
  std::mutex spare_mutex_;

  JobGroup group_;
  std::counting_semaphore<kMaxSealingJobs> slots_{kMaxSealingJobs};
  std::atomic<int> in_flight_{0}, peak_{0};
};

}  // namespace kelvo::sealed
