// word_map.h: the lexicon's map from word to phoneme text, in one block.
//
// The lexicon holds about a quarter of a million words and is loaded when the
// voice starts. A node map would allocate two or three blocks per word; here
// words and texts lie back to back in one string, an entry holds their
// offsets, and an open-addressing table of entry numbers (a power of two in
// size, at most half full, linear probing) finds a word.
//
//   WordMap map;
//   map.set("hello", "həlˈO");
//   map.find("hello");   // "həlˈO"; find("nope") gives nullopt
//
// Setting a word again points its entry at the new text (the old bytes stay,
// unused): the last value set wins, as a repeated word in the file does.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo::phonemes {

class WordMap {
 public:
  // False (and nothing changed) when the map would pass 4 GiB of text.
  bool set(std::string_view word, std::string_view text);
  std::optional<std::string_view> find(std::string_view word) const;
  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    std::uint32_t word;  // offset of the word in bytes_
    std::uint32_t word_len;
    std::uint32_t text;  // offset of the text in bytes_
    std::uint32_t text_len;
  };

  std::string_view word_of(const Entry& e) const { return {bytes_.data() + e.word, e.word_len}; }
  // The slot holding `word`, or the empty slot where it would go.
  std::size_t slot_of(std::string_view word) const;
  void grow();

  std::string bytes_;
  std::vector<Entry> entries_;
  std::vector<std::uint32_t> slots_;  // entry number + 1; 0 is empty
};

}  // namespace kelvo::phonemes
