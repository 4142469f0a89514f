// bpe_tables.h: the two hash tables behind the byte-level tokenizer's merges:
// the ranked merge pairs, and one generation of the piece cache. Internal to
// tokenizer.cpp; both are open-addressing tables laid out flat for speed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

namespace kelvo {

// Pair key of two token ids: left id in the high 32 bits, right id in the low.
inline std::uint64_t bpe_pair_key(std::int32_t left, std::int32_t right) {
  return (std::uint64_t{static_cast<std::uint32_t>(left)} << 32) | static_cast<std::uint32_t>(right);
}

// The ranked merges: pair key -> (rank, merged id). Linear probing, at most
// half full; the probe starts at the top bits of PairHash of the key (its 48
// meaningful bits; the low ones depend on the right id alone). The key
// 0xFFFFFFFFFFFFFFFF (two negative ids) marks an empty slot, so negative ids
// must never be inserted.
class MergeTable {
 public:
  struct Merge {
    std::int32_t rank;
    std::int32_t id;  // the merged token
  };
  struct PairHash {
    std::size_t operator()(std::uint64_t key) const {
      return static_cast<std::size_t>((key * 0x9e3779b97f4a7c15ull) >> 16);
    }
  };

  void reserve(std::size_t count);
  // Adds the merge unless the key is present: the first rank of a pair wins.
  void insert(std::uint64_t key, Merge merge);
  const Merge* find(std::uint64_t key) const {
    if (slots_.empty()) return nullptr;
    const Slot& slot = slots_[probe(key)];
    return slot.key == kEmpty ? nullptr : &slot.merge;
  }

 private:
  static constexpr std::uint64_t kEmpty = ~std::uint64_t{0};
  struct Slot {
    std::uint64_t key;
    Merge merge;
  };
  // The slot holding `key`, or the empty slot where it would go.
  std::size_t probe(std::uint64_t key) const {
    std::size_t i = (PairHash{}(key) >> shift_) & mask_;
    while (slots_[i].key != key && slots_[i].key != kEmpty) i = (i + 1) & mask_;
    return i;
  }

  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  int shift_ = 0;
  std::size_t size_ = 0;
};

// One generation of the piece cache: piece bytes -> token ids, at most
// `kCapacity / 2` entries (further inserts are dropped; the tokenizer flushes
// long before). Entries live
// in an arena (piece bytes, then ids), slots hold the hash and where the entry
// is; so a hit touches two places in memory, and `clear` frees nothing. A
// removed entry leaves a tombstone that probes pass over.
//
// Not thread-safe: the tokenizer's mutex guards both generations.
class PieceCache {
 public:
  static constexpr std::size_t kCapacity = std::size_t{1} << 17;

  static std::size_t hash(std::string_view piece) { return std::hash<std::string_view>{}(piece); }

  std::size_t size() const { return size_; }
  // Appends the ids cached for `piece` to `out`; false when there are none.
  bool find(std::string_view piece, std::size_t hash, std::vector<std::int32_t>& out) const;
  // Adds the entry unless `piece` is present (an existing entry is kept).
  void insert(std::string_view piece, std::size_t hash, const std::int32_t* ids, std::size_t count);
  void erase(std::string_view piece, std::size_t hash);
  void clear();
  void swap(PieceCache& other) noexcept;

 private:
  static constexpr std::uint32_t kFree = 0xFFFFFFFF;  // `count` of an empty slot
  static constexpr std::uint32_t kGone = 0xFFFFFFFE;  // `count` of a tombstone
  struct Slot {
    std::uint64_t hash;
    std::size_t offset;  // into arena_: `bytes` piece bytes, then `count` ids
    std::uint32_t bytes;
    std::uint32_t count;
  };
  // The slot holding `piece`, or kNone with `*free_slot` the first reusable one.
  static constexpr std::size_t kNone = ~std::size_t{0};
  std::size_t locate(std::string_view piece, std::size_t hash, std::size_t* free_slot) const;

  std::vector<Slot> slots_;  // kCapacity slots once anything was inserted
  std::vector<char> arena_;
  std::size_t size_ = 0;  // live entries
  std::size_t used_ = 0;  // live entries and tombstones
};

}  // namespace kelvo
