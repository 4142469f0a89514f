// sealed_reader.h: reads a sealed container (format: sealed_format.h).
//
//   sealed::Reader r;
//   if (!r.open(fd, keys.get())) ...;        // checks header, tag and size
//   r.read(dst, n, offset);                  // at once, through a one-chunk cache
//   r.read_later(gpu_dst, n, offset); r.wait();  // chunks decrypted in parallel
//
// With keys, every chunk a read touches is verified against its tag before it
// is decrypted; a chunk that fails is never released as plaintext. Without
// keys (null) the file is the plain payload and nothing is checked. Every
// operation answers false on failure and writes no message. One thread at a
// time; the queued jobs of `read_later` write only their own part of the
// destination.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/metal/sealed_jobs.h"
#include "engine/metal/sealed_keys.h"

namespace kelvo::sealed {

class Reader {
 public:
  Reader() = default;
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Binds a file opened for reading; `keys` is borrowed and may be null. A
  // second open first waits for the queued reads and clears the failed flag.
  bool open(int fd, const Keys* keys);
  uint64_t size() const { return size_; }
  bool read(void* destination, size_t length, uint64_t offset);
  // Queues the read; the bytes are in place when `wait` returns.
  bool read_later(void* destination, size_t length, uint64_t offset);
  // Waits for the queued reads; false if any read failed since `open`.
  bool wait();
  // Reads, verifies and decrypts chunk `index` into `buffer` (its length:
  // the chunk's, at most 262144 bytes).
  bool chunk(uint64_t index, uint8_t* buffer);

 private:
  uint64_t chunk_length(uint64_t index) const;
  bool in_range(size_t length, uint64_t offset) const;
  bool read_tags(uint64_t count);
  void read_part(uint64_t index, uint8_t* destination, uint64_t begin, uint64_t end);

  int fd_ = -1;
  const Keys* keys_ = nullptr;
  uint64_t size_ = 0;
  uint8_t nonce_[kNonceBytes] = {};
  std::vector<uint8_t> tags_;  // 16 bytes per chunk
  int64_t cached_ = -1;        // index of the chunk in cache_, -1 for none
  std::vector<uint8_t> cache_;
  std::unique_ptr<JobGroup> group_;  // made by the first deferred read
  std::atomic<bool> failed_{false};
};

}  // namespace kelvo::sealed
