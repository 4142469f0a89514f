// word_map.cpp: WordMap's table (see word_map.h).
#include "voice/speech/text/word_map.h"

#include <functional>
#include <limits>

namespace kelvo::phonemes {

std::size_t WordMap::slot_of(std::string_view word) const {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = std::hash<std::string_view>{}(word) & mask;; i = (i + 1) & mask) {
    const std::uint32_t n = slots_[i];
    if (n == 0 || word_of(entries_[n - 1]) == word) return i;
  }
}

void WordMap::grow() {
  std::vector<std::uint32_t> old;
  old.swap(slots_);
  slots_.assign(old.empty() ? 64 : old.size() * 2, 0);
  for (const std::uint32_t n : old) {
    if (n != 0) slots_[slot_of(word_of(entries_[n - 1]))] = n;
  }
}

bool WordMap::set(std::string_view word, std::string_view text) {
  constexpr std::size_t kLimit = std::numeric_limits<std::uint32_t>::max();
  if (bytes_.size() + word.size() + text.size() > kLimit || entries_.size() + 1 >= kLimit / 2) {
    return false;
  }
  if ((entries_.size() + 1) * 2 > slots_.size()) grow();
  const std::size_t slot = slot_of(word);
  if (slots_[slot] != 0) {
    Entry& e = entries_[slots_[slot] - 1];
    e.text = static_cast<std::uint32_t>(bytes_.size());
    e.text_len = static_cast<std::uint32_t>(text.size());
    bytes_.append(text);
    return true;
  }
  Entry e;
  e.word = static_cast<std::uint32_t>(bytes_.size());
  e.word_len = static_cast<std::uint32_t>(word.size());
  bytes_.append(word);
  e.text = static_cast<std::uint32_t>(bytes_.size());
  e.text_len = static_cast<std::uint32_t>(text.size());
  bytes_.append(text);
  entries_.push_back(e);
  slots_[slot] = static_cast<std::uint32_t>(entries_.size());
  return true;
}

std::optional<std::string_view> WordMap::find(std::string_view word) const {
  if (slots_.empty()) return std::nullopt;
  const std::uint32_t n = slots_[slot_of(word)];
  if (n == 0) return std::nullopt;
  const Entry& e = entries_[n - 1];
  return std::string_view(bytes_.data() + e.text, e.text_len);
}

}  // namespace kelvo::phonemes
