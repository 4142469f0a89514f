// sealed_writer.cpp: the streaming writer of sealed containers.
#include "engine/metal/sealed_writer.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "engine/metal/raw_io.h"
#include "engine/metal/sealed_crypto.h"

namespace kelvo::sealed {
namespace {

// Cuts a payload stream into fixed-size chunks and, with keys, has a pool job encrypt, tag and
// write each one. Bytes gather in one buffer; a full chunk stays in memory if it starts inside the
// patch window and otherwise goes to a job. Jobs share the tag table, the spare buffers and the
// failure flag with the calling thread, so finish waits for them before it writes the tag table
// and then the header. Without keys the bytes go straight to the file.
void put_le(uint8_t* out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

struct Writer::Chunk {
  uint64_t index;
  std::vector<uint8_t> bytes;
};

// A constructor cannot return false, so a failed nonce or buffer allocation is kept in ok_ and
// makes the first write fail.
Writer::Writer(int fd, const Keys* keys, uint64_t window)
    : fd_(fd), keys_(keys), window_(window) {
  if (keys_ == nullptr) return;
  if (!random_bytes(nonce_, kNonceBytes)) {
    ok_ = false;
    return;
  }
  try {
    filling_.reserve(kChunkBytes);
  } catch (const std::bad_alloc&) {
    ok_ = false;
  }
}

Writer::~Writer() { group_.wait(); }

void Writer::wait() { group_.wait(); }

bool Writer::write(const void* data, size_t length) {
  if (!ok_) return false;
  const auto* bytes = static_cast<const uint8_t*>(data);
  if (keys_ != nullptr) return write_keyed(bytes, length);
  if (!rawio::write_all(fd_, bytes, length)) return ok_ = false;
  written_ += length;
  return true;
}

bool Writer::write_keyed(const uint8_t* data, size_t length) {
  try {
    while (length > 0) {
      const size_t take = std::min<size_t>(length, kChunkBytes - filling_.size());
      filling_.insert(filling_.end(), data, data + take);
      written_ += take;
      data += take;
      length -= take;
      if (filling_.size() == kChunkBytes) {
        std::vector<uint8_t> full = std::exchange(filling_, fresh_chunk());
        // written_ already counts the full chunk, hence the minus one: after the first 262144
        // bytes the index is 262144 / 262144 - 1 = 0.
        hold_or_seal(written_ / kChunkBytes - 1, std::move(full));
      }
    }
  } catch (const std::bad_alloc&) {
    return ok_ = false;
  }
  return !failed_.load();
}

std::vector<uint8_t> Writer::fresh_chunk() {
  {
    std::lock_guard lock(spare_mutex_);
    if (!spare_.empty()) {
      std::vector<uint8_t> bytes = std::move(spare_.back());
      spare_.pop_back();
      bytes.clear();  // keeps its capacity
      return bytes;
    }
  }
  std::vector<uint8_t> bytes;
  bytes.reserve(kChunkBytes);
  return bytes;
}

void Writer::hold_or_seal(uint64_t index, std::vector<uint8_t> bytes) {
  // The test is on the chunk's first byte: with a window of 8 bytes chunk 0 is held and chunk 1 is
  // sealed, and with a window of 0 nothing is held.
  if (index * kChunkBytes < window_)
    held_[index] = std::move(bytes);
  else
    seal(index, std::move(bytes));
}

bool Writer::patch(const void* data, size_t length, uint64_t offset) {
  // Subtracting from the limit instead of adding to the offset cannot wrap: with 100 bytes
  // written, a patch of 20 at 90 fails because 20 > 10. A refused patch also ends the writer, as
  // ok_ stays false.
  if (!ok_ || offset > written_ || length > written_ - offset || offset > window_ ||
      length > window_ - offset)
    return ok_ = false;
  const auto* bytes = static_cast<const uint8_t*>(data);
  if (keys_ == nullptr) return ok_ = rawio::pwrite_all(fd_, bytes, length, offset);
  return patch_keyed(bytes, length, offset);
}

bool Writer::patch_keyed(const uint8_t* data, size_t length, uint64_t offset) {
  while (length > 0) {
    const uint64_t index = offset / kChunkBytes;
    const uint64_t within = offset % kChunkBytes;
    const size_t piece = std::min<uint64_t>(length, kChunkBytes - within);
    uint8_t* target = nullptr;
    // The chunk still being filled is not in held_; its index comes from the bytes before it. With
    // 300000 written and 37856 in filling_, that is 262144 / 262144 = 1.
    if (auto held = held_.find(index); held != held_.end())
      target = held->second.data();
    else if (!filling_.empty() && index == (written_ - filling_.size()) / kChunkBytes)
      target = filling_.data();
    if (target == nullptr) return ok_ = false;  // already sealed
    std::memcpy(target + within, data, piece);
    data += piece;
    offset += piece;
    length -= piece;
  }
  return true;
}

void Writer::seal(uint64_t index, std::vector<uint8_t> bytes) {
  slots_.acquire();
  const int now = ++in_flight_;
  for (int peak = peak_.load(); now > peak && !peak_.compare_exchange_weak(peak, now);) {
  }
  auto chunk = std::make_shared<Chunk>(Chunk{index, std::move(bytes)});
  group_.run([this, chunk] { run_sealing(*chunk); });
}

void Writer::run_sealing(Chunk& chunk) {
  std::array<uint8_t, kTagBytes> tag{};
  const size_t n = chunk.bytes.size();
  // The bytes are encrypted in place, so the tag below covers the ciphertext.
  bool ok = ctr_chunk(*keys_, nonce_, chunk.index, chunk.bytes.data(), n);
  ok = chunk_tag(*keys_, nonce_, chunk.index, chunk.bytes.data(), n, tag.data()) && ok;
  ok = ok && n > 0 &&
       rawio::pwrite_all(fd_, chunk.bytes.data(), n, kDataOffset + chunk.index * kChunkBytes);
  {
    std::lock_guard lock(tags_mutex_);
    // Jobs can end out of order, so the table grows to the highest index seen and each job fills
    // its own entry.
    if (tags_.size() < chunk.index + 1) tags_.resize(chunk.index + 1);
    tags_[chunk.index] = tag;
  }
  if (!ok) failed_ = true;
  {
    // The buffer holds ciphertext now: nothing secret is kept for reuse.
    std::lock_guard lock(spare_mutex_);
    if (spare_.size() < kMaxSealingJobs && chunk.bytes.capacity() >= kChunkBytes)
      spare_.push_back(std::move(chunk.bytes));
  }
  std::vector<uint8_t>().swap(chunk.bytes);
  // The count drops before the slot is free, so a caller woken by the release never counts above
  // kMaxSealingJobs.
  --in_flight_;
  slots_.release();
}

bool Writer::finish() {
  if (keys_ == nullptr) return ok_;
  if (!ok_ || written_ == 0) {
    group_.wait();
    return ok_ = false;
  }
  if (!filling_.empty()) {
    const uint64_t last = (written_ - filling_.size()) / kChunkBytes;
    hold_or_seal(last, std::move(filling_));
    filling_ = {};
  }
  for (auto& [index, bytes] : held_) seal(index, std::move(bytes));
  held_.clear();
  group_.wait();
  if (failed_.load() || tags_.size() != chunk_count(written_)) return ok_ = false;

  std::vector<uint8_t> block(kDataOffset, 0);
  std::memcpy(block.data(), kMagic, 4);
  put_le(block.data() + 4, kVersion, 4);
  std::memcpy(block.data() + 8, nonce_, kNonceBytes);
  put_le(block.data() + 24, written_, 8);
  put_le(block.data() + 32, kChunkBytes, 4);
  if (!header_tag(*keys_, block.data(), block.data() + kHeaderTagOffset)) return ok_ = false;

  // The tags follow the last payload byte, not a full chunk: 300000 bytes in two chunks put the
  // table at kDataOffset + 300000.
  std::vector<uint8_t> table(tags_.size() * kTagBytes);
  for (size_t i = 0; i < tags_.size(); ++i)
    std::memcpy(table.data() + i * kTagBytes, tags_[i].data(), kTagBytes);
  // The header goes last: a file whose writing stopped early has none.
  ok_ = rawio::pwrite_all(fd_, table.data(), table.size(), kDataOffset + written_) &&
        rawio::pwrite_all(fd_, block.data(), block.size(), 0);
  return ok_;
}

}  // namespace kelvo::sealed
