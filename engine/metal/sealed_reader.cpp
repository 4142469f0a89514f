// sealed_reader.cpp: the reader of sealed containers.
#include "engine/metal/sealed_reader.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "engine/metal/raw_io.h"
#include "engine/metal/sealed_crypto.h"

namespace kelvo::sealed {
namespace {

// The tag table is read in pieces of this size into memory that grows with
// what was read, so a header that claims a huge payload over a sparse file
// costs no more than the reads that succeed, and an allocation that fails is
// a refusal like any other.
constexpr uint64_t kTagPiece = uint64_t{16} << 20;

// Takes the highest byte first, for up to 8 bytes: 00 00 04 00 goes through 0, 4, 0x400 and ends
// as 0x40000, which is 262144.
uint64_t get_le(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

Reader::~Reader() {
  // Queued jobs hold this pointer and use the members, so they must end before any member is
  // destroyed.
  if (group_) group_->wait();
}

bool Reader::open(int fd, const Keys* keys) {
  // Jobs of the previous container still read the fields that are replaced below. If the new file
  // is refused, size_ ends as 0, and later keyed reads of one byte or more fail in in_range.
  if (group_) group_->wait();
  failed_ = false;
  fd_ = fd;
  keys_ = keys;
  size_ = 0;
  cached_ = -1;
  tags_.clear();
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  if (keys_ == nullptr) {
    size_ = static_cast<uint64_t>(st.st_size);
    return true;
  }
  uint8_t header[kHeaderBytes];
  if (!rawio::pread_all(fd, header, kHeaderBytes, 0)) return false;
  const uint64_t payload = get_le(header + 24, 8);
  // The payload limit is checked before keyed_file_bytes is computed, which keeps that sum far
  // from overflowing 64 bits.
  if (std::memcmp(header, kMagic, 4) != 0 || get_le(header + 4, 4) != kVersion ||
      get_le(header + 32, 4) != kChunkBytes || payload < 1 || payload > kMaxPayload)
    return false;
  uint8_t expected[32];
  if (!header_tag(*keys_, header, expected)) return false;
  const bool tag_ok = equal_ct(expected, header + kHeaderTagOffset, 32);
  wipe(expected, sizeof expected);
  // The length must match exactly: a payload of 262145 bytes has two chunks, so the file is 4096 +
  // 262145 + 32 = 266273 bytes.
  if (!tag_ok || static_cast<uint64_t>(st.st_size) != keyed_file_bytes(payload)) return false;
  std::memcpy(nonce_, header + 8, kNonceBytes);
  size_ = payload;  // read_tags needs it for the table's offset
  if (!read_tags(chunk_count(payload))) {
    size_ = 0;
    tags_.clear();
    return false;
  }
  return true;
}

// A full piece holds 1048576 tags, enough for 256 GiB of payload. The tags are stored as read; a
// changed one is noticed when chunk() compares it.
bool Reader::read_tags(uint64_t count) {
  const uint64_t total = count * kTagBytes;
  try {
    for (uint64_t done = 0; done < total;) {
      const uint64_t piece = std::min(kTagPiece, total - done);
      tags_.resize(done + piece);
      if (!rawio::pread_all(fd_, tags_.data() + done, piece, kDataOffset + size_ + done))
        return false;
      done += piece;
    }
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
  return true;
}

// The index must be below chunk_count(size_), or the subtraction wraps. With size_ 262145, chunk 0
// has 262144 bytes and chunk 1 has 1.
uint64_t Reader::chunk_length(uint64_t index) const {
  return std::min(kChunkBytes, size_ - index * kChunkBytes);
}

bool Reader::in_range(size_t length, uint64_t offset) const {
  // Subtracting instead of adding keeps a huge offset or length from wrapping past the check.
  return offset <= size_ && length <= size_ - offset;
}

// The buffer must hold chunk_length(index) bytes. The tag is checked over the ciphertext before
// anything is decrypted. Only fields set by open() are read, so several jobs can run this at once.
bool Reader::chunk(uint64_t index, uint8_t* buffer) {
  if (keys_ == nullptr || index >= chunk_count(size_)) return false;
  const uint64_t n = chunk_length(index);
  uint8_t tag[kTagBytes];
  if (!rawio::pread_all(fd_, buffer, n, kDataOffset + index * kChunkBytes) ||
      !chunk_tag(*keys_, nonce_, index, buffer, n, tag) ||
      !equal_ct(tag, tags_.data() + index * kTagBytes, kTagBytes))
    return false;
  return ctr_chunk(*keys_, nonce_, index, buffer, n);
}

bool Reader::read(void* destination, size_t length, uint64_t offset) {
  if (keys_ == nullptr) return rawio::pread_all(fd_, destination, length, offset);
  if (length == 0) return true;
  if (!in_range(length, offset)) return false;
  const uint64_t first = offset / kChunkBytes;
  // Compares the chunks of the first and last byte: offset 262140 with length 4 stays in chunk 0,
  // length 5 reaches chunk 1. The wait covers the whole group, so an earlier failed deferred read
  // also makes this return false.
  if (first != (offset + length - 1) / kChunkBytes)
    return read_later(destination, length, offset) && wait();
  if (cached_ != static_cast<int64_t>(first)) {
    // chunk() overwrites the cache even when it fails, so the old index must be dropped first.
    cached_ = -1;
    try {
      cache_.resize(chunk_length(first));
    } catch (const std::bad_alloc&) {
      return false;
    }
    if (!chunk(first, cache_.data())) return false;
    cached_ = static_cast<int64_t>(first);
  }
  std::memcpy(destination, cache_.data() + (offset - first * kChunkBytes), length);
  return true;
}

// For keyed files true means only that the jobs are queued. The destination must stay valid until
// wait(), which gives the result.
bool Reader::read_later(void* destination, size_t length, uint64_t offset) {
  if (keys_ == nullptr) return rawio::pread_all(fd_, destination, length, offset);
  if (length == 0) return true;
  if (!in_range(length, offset)) return false;
  if (!group_) group_ = std::make_unique<JobGroup>();
  auto* out = static_cast<uint8_t*>(destination);
  for (uint64_t at = offset, end = offset + length; at < end;) {
    const uint64_t index = at / kChunkBytes;
    const uint64_t begin = at - index * kChunkBytes;
    // Offset 262000 with length 1000 gives bytes 262000 to 262144 of chunk 0 and 0 to 856 of chunk
    // 1.
    const uint64_t stop = std::min(end - index * kChunkBytes, chunk_length(index));
    uint8_t* part = out + (at - offset);
    group_->run([this, index, part, begin, stop] { read_part(index, part, begin, stop); });
    at += stop - begin;
  }
  return true;
}

void Reader::read_part(uint64_t index, uint8_t* destination, uint64_t begin, uint64_t end) {
  const uint64_t n = chunk_length(index);
  if (begin == 0 && end == n) {  // the whole chunk: decrypt straight into place
    if (!chunk(index, destination)) failed_ = true;
    return;
  }
  // The tag covers the whole chunk, so a partial range is decrypted aside and only the wanted
  // bytes are copied. An allocation failure is recorded here because an exception leaving a pool
  // thread would end the process.
  try {
    std::vector<uint8_t> bounce(n);
    if (!chunk(index, bounce.data())) {
      failed_ = true;
      return;
    }
    std::memcpy(destination, bounce.data() + begin, end - begin);
    wipe(bounce.data(), bounce.size());
  } catch (const std::bad_alloc&) {
    failed_ = true;
  }
}

bool Reader::wait() {
  if (group_) group_->wait();
  // Read after the jobs have ended. A failure stays set until the next open().
  return !failed_.load();
}

}  // namespace kelvo::sealed
