// characters.cpp: grapheme cuts through ICU's C break iterator.
#include "app/services/characters.h"

#include <unicode/ubrk.h>
#include <unicode/utext.h>

#include <cstdint>
#include <memory>

namespace kelvo::app {
namespace {

struct Closer {
  void operator()(UText* t) const { utext_close(t); }
  void operator()(UBreakIterator* b) const { ubrk_close(b); }
};

// The byte length of the first `n` code points: every byte that is not a
// continuation byte starts one.
std::size_t codePointPrefix(std::string_view text, std::size_t n) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (seen++ == n) return i;
  }
  return text.size();
}

}  // namespace

std::string firstCharacters(std::string_view text, std::size_t n) {
  if (n == 0) return {};
  // Every character is at least one byte: n bytes hold at most n of them.
  if (text.size() <= n) return std::string(text);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UText, Closer> utext(
      utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status));
  // ICU caches the compiled rules: opening an iterator is cheap after the
  // first one, and facts are cut one at a time.
  std::unique_ptr<UBreakIterator, Closer> breaks(
      ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status));
  if (U_SUCCESS(status)) ubrk_setUText(breaks.get(), utext.get(), &status);
  if (U_FAILURE(status)) return std::string(text.substr(0, codePointPrefix(text, n)));
  // Boundaries are byte offsets into `text` (UTF-8 native indexes).
  int32_t end = ubrk_first(breaks.get());
  for (std::size_t passed = 0; passed < n; ++passed) {
    const int32_t next = ubrk_next(breaks.get());
    if (next == UBRK_DONE) break;
    end = next;
  }
  return std::string(text.substr(0, static_cast<std::size_t>(end)));
}

}  // namespace kelvo::app
