// word_map.cpp: WordMap's table (see word_map.h).
#include "voice/speech/text/word_map.h"

#include <cstring>
#include <functional>
#include <limits>

namespace kelvo::phonemes {

namespace {

// Copies words and texts into blocks, then indexes them by hash. `add` stores the bytes, an entry
// and the word's hash; `seal` turns those hashes into the slot table; `find` probes it and returns
// a view into the blocks. `seal` and `find` must step through the slots alike, from the hash's low
// bits upward with wrap-around, or stored words would be missed.
constexpr std::uint64_t kNumber = 0xFFFFFFFFu;

std::uint64_t hash_of(std::string_view word) { return std::hash<std::string_view>{}(word); }

}  // namespace

bool WordMap::add(std::string_view word, std::string_view text) {
  constexpr std::size_t kLimit = std::numeric_limits<std::uint32_t>::max();
  const std::size_t bytes = word.size() + text.size();
  // Checked before anything changes. The bounds keep block indexes, lengths and entry number + 1
  // within 32 bits.
  if (count_ + 1 >= kLimit / 4 || blocks_.size() + 1 >= kLimit || bytes >= kLimit) return false;
  std::size_t block = 0;
  std::size_t offset = 0;
  if (bytes > kBlock / 4) {  // a block of its own; the shared one goes on
    block = blocks_.size();
    blocks_.push_back(std::unique_ptr<char[]>(new char[bytes]));  // not cleared: written next
  } else {
    if (bytes > kBlock - used_) {
      // Read before the push, so it is the new block's index; blocks for long entries may follow
      // it later.
      last_ = blocks_.size();
      used_ = 0;
      blocks_.push_back(std::unique_ptr<char[]>(new char[kBlock]));
    }
    block = last_;
    offset = used_;
    used_ += bytes;
  }
  char* at = blocks_[block].get() + offset;
  if (!word.empty()) std::memcpy(at, word.data(), word.size());
  if (!text.empty()) std::memcpy(at + word.size(), text.data(), text.size());
  if (count_ % kEntries == 0) entries_.push_back(std::unique_ptr<Entry[]>(new Entry[kEntries]));
  entries_[count_ / kEntries][count_ % kEntries] =
      Entry{static_cast<std::uint32_t>(block), static_cast<std::uint32_t>(offset),
            static_cast<std::uint32_t>(word.size()), static_cast<std::uint32_t>(text.size())};
  hashes_.push_back(hash_of(word));
  ++count_;
  return true;
}

void WordMap::seal() {
  // At least twice the entries, so an empty slot always remains to end a probe: 40 entries need
  // 80, giving 128.
  std::size_t size = 64;
  while (size < count_ * 2) size *= 2;
  slots_.assign(size, 0);
  words_ = 0;
  const std::size_t mask = size - 1;
  // The slots are reached in random order: each is fetched kAhead entries
  // early, so that the misses overlap.
  constexpr std::size_t kAhead = 16;
  for (std::size_t n = 0; n < count_ && n < kAhead; ++n) __builtin_prefetch(&slots_[hashes_[n] & mask], 1);
  // In the order added, so a repeated word's later entry takes over the slot.
  for (std::size_t n = 0; n < count_; ++n) {
    const std::uint64_t hash = hashes_[n];
    if (n + kAhead < count_) __builtin_prefetch(&slots_[hashes_[n + kAhead] & mask], 1);
    const std::string_view word = word_of(entry(n));
    const std::uint64_t half = hash >> 32;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      const std::uint64_t slot = slots_[i];
      if (slot == 0) {
        ++words_;
      } else if (slot >> 32 != half || word_of(entry((slot & kNumber) - 1)) != word) {
        continue;
      }
      // The + 1 keeps entry 0 with a zero hash half distinct from an empty slot.
      slots_[i] = half << 32 | (n + 1);  // new, or a later entry of the same word
      break;
    }
  }
  std::vector<std::uint64_t>().swap(hashes_);
}

std::optional<std::string_view> WordMap::find(std::string_view word) const {
  // Without slots the mask would wrap to the largest size_t.
  if (slots_.empty()) return std::nullopt;
  const std::size_t mask = slots_.size() - 1;
  const std::uint64_t hash = hash_of(word);
  const std::uint64_t half = hash >> 32;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    const std::uint64_t slot = slots_[i];
    // Slots are never emptied singly, so a gap proves the word absent.
    if (slot == 0) return std::nullopt;
    if (slot >> 32 != half) continue;
    const Entry& e = entry((slot & kNumber) - 1);
    if (word_of(e) == word) return std::string_view(blocks_[e.block].get() + e.offset + e.word_len, e.text_len);
  }
}

}  // namespace kelvo::phonemes
