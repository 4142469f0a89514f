// bpe_tables.cpp: the merge table and the piece cache generation.
#include "engine/base/bpe_tables.h"

#include <cstring>
#include <utility>

namespace kelvo {

// Rebuilds the table at a power of two of at least 16 slots and twice `count`: 10 gives 32 slots
// and 5 bits. A `count` below the entries held is harmless, as the reinserts grow the table again.
void MergeTable::reserve(std::size_t count) {
  std::size_t capacity = 16;
  int bits = 4;
  while (capacity < 2 * count) {
    capacity *= 2;
    ++bits;
  }
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(capacity, Slot{kEmpty, Merge{0, 0}});
  mask_ = capacity - 1;
  // The hash has 48 bits; this shift leaves its top `bits` as the starting slot.
  shift_ = 48 - bits;
  size_ = 0;
  for (const Slot& slot : old) {
    if (slot.key != kEmpty) insert(slot.key, slot.merge);
  }
}

void MergeTable::insert(std::uint64_t key, Merge merge) {
  // Growing before the probe keeps an empty slot in the table, without which a search for an
  // absent key would not end. It also makes the first allocation.
  if (2 * (size_ + 1) > slots_.size()) reserve(2 * (size_ + 1));
  Slot& slot = slots_[probe(key)];
  if (slot.key == kEmpty) {
    slot = Slot{key, merge};
    ++size_;
  }
}

// Needs allocated slots; the scan ends because `used_` stops at half the capacity, leaving free
// slots.
std::size_t PieceCache::locate(std::string_view piece, std::size_t hash, std::size_t* free_slot) const {
  std::size_t mask = kCapacity - 1;
  if (free_slot) *free_slot = kNone;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    const Slot& slot = slots_[i];
    if (slot.count == kFree) {
      if (free_slot && *free_slot == kNone) *free_slot = i;
      return kNone;
    }
    // A tombstone may be reused, but the search goes on: the piece may sit further along.
    if (slot.count == kGone) {
      if (free_slot && *free_slot == kNone) *free_slot = i;
    } else if (slot.hash == hash && slot.bytes == piece.size() &&
               std::memcmp(arena_.data() + slot.offset, piece.data(), piece.size()) == 0) {
      return i;
    }
  }
}

bool PieceCache::find(std::string_view piece, std::size_t hash, std::vector<std::int32_t>& out) const {
  if (size_ == 0) return false;
  std::size_t i = locate(piece, hash, nullptr);
  if (i == kNone) return false;
  const Slot& slot = slots_[i];
  std::size_t first = out.size();
  out.resize(first + slot.count);
  // Copied bytewise because ids follow the piece bytes and may be unaligned.
  std::memcpy(out.data() + first, arena_.data() + slot.offset + slot.bytes, slot.count * sizeof(std::int32_t));
  return true;
}

void PieceCache::insert(std::string_view piece, std::size_t hash, const std::int32_t* ids, std::size_t count) {
  // Tombstones count towards this limit, as they lengthen probes too. Counts from kGone up would
  // read as slot markers.
  if (used_ >= kCapacity / 2 || piece.size() >= kGone || count >= kGone) return;
  if (slots_.empty()) slots_.assign(kCapacity, Slot{0, 0, 0, kFree});
  std::size_t free_slot = kNone;
  if (locate(piece, hash, &free_slot) != kNone) return;
  std::size_t offset = arena_.size();
  arena_.resize(offset + piece.size() + count * sizeof(std::int32_t));
  std::memcpy(arena_.data() + offset, piece.data(), piece.size());
  std::memcpy(arena_.data() + offset + piece.size(), ids, count * sizeof(std::int32_t));
  // A reused tombstone is already counted in `used_`.
  if (slots_[free_slot].count == kFree) ++used_;
  slots_[free_slot] = Slot{hash, offset, static_cast<std::uint32_t>(piece.size()), static_cast<std::uint32_t>(count)};
  ++size_;
}

void PieceCache::erase(std::string_view piece, std::size_t hash) {
  if (size_ == 0) return;
  std::size_t i = locate(piece, hash, nullptr);
  if (i == kNone) return;
  // Marking it free would cut off entries that probed past this slot. Its arena bytes stay until
  // `clear`.
  slots_[i].count = kGone;
  --size_;
}

void PieceCache::clear() {
  if (!slots_.empty()) slots_.assign(kCapacity, Slot{0, 0, 0, kFree});
  arena_.clear();
  size_ = 0;
  used_ = 0;
}

void PieceCache::swap(PieceCache& other) noexcept {
  slots_.swap(other.slots_);
  arena_.swap(other.arena_);
  std::swap(size_, other.size_);
  std::swap(used_, other.used_);
}

}  // namespace kelvo
