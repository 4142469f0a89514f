// word_map.h: the lexicon's map from word to phoneme text, in one block.
//
// The lexicon holds about a quarter of a million words and is loaded when the
// voice starts. A node map would allocate two or three blocks per word and
// reach three scattered places per insert. Here words, each followed by its
// text, lie back to back in large blocks, appended in file order; `seal` then
// builds, in one pass, an open-addressing table (a power of two in size, at
// most half full, linear probing) whose slots hold an entry number and the
// upper half of the word's hash, so a probe reads the string only when the
// halves agree.
//
//   WordMap map;
//   map.add("hello", "həlˈO");
//   map.seal();
//   map.find("hello");   // "həlˈO"; find("nope") gives nullopt
//
// A word added again replaces its earlier text: the last one added wins, as a
// repeated word in the lexicon file does.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo::phonemes {

class WordMap {
 public:
  // False (and nothing added) when the map would pass 2^32 entries or
  // blocks.
  bool add(std::string_view word, std::string_view text);
  // Makes the words added so far findable; call after the last `add`.
  void seal();
  // The text of `word` (empty when the entry is empty), or nullopt. Nothing
  // is found before `seal`.
  std::optional<std::string_view> find(std::string_view word) const;
  std::size_t size() const { return words_; }  // distinct words, once sealed

 private:
  // Words and texts fill blocks of kBlock bytes (a longer entry gets a block
  // of its own), entries blocks of kEntries: nothing is copied as the map
  // grows, and no memory is touched before it is written.
  static constexpr std::size_t kBlock = 1 << 20;
  static constexpr std::size_t kEntries = 1 << 14;

  struct Entry {
    std::uint32_t block;   // index in blocks_
    std::uint32_t offset;  // of the word in its block; its text follows it
    std::uint32_t word_len;
    std::uint32_t text_len;
  };

  const Entry& entry(std::size_t n) const { return entries_[n / kEntries][n % kEntries]; }
  std::string_view word_of(const Entry& e) const { return {blocks_[e.block].get() + e.offset, e.word_len}; }

  std::vector<std::unique_ptr<char[]>> blocks_;
  std::size_t used_ = kBlock;  // bytes used in the shared block (none yet: full)
  std::size_t last_ = 0;       // index of the shared block, the last of kBlock bytes
  std::vector<std::unique_ptr<Entry[]>> entries_;
  std::vector<std::uint64_t> hashes_;  // of each entry's word, taken while it is at hand
  std::size_t count_ = 0;              // entries added
  std::vector<std::uint64_t> slots_;  // hash half << 32 | (entry number + 1); 0 is empty
  std::size_t words_ = 0;
};

}  // namespace kelvo::phonemes
