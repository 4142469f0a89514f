// unicode_text.cpp: grapheme clusters and general categories from ICU.
#include "macos-helper/HelperKit/unicode_text.h"

#include <memory>
#include <stdexcept>

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>

#include "engine/protocol/json/unicode.h"

namespace kelvo::helper {
namespace {

// A character break iterator per thread, cloned from one made once: making
// one from the rules costs far more than a walk's thousands of short labels.
icu::BreakIterator& character_breaks() {
  static const std::unique_ptr<icu::BreakIterator> prototype = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !it) {
      throw std::runtime_error(std::string("ICU character breaks are unavailable: ") + u_errorName(status));
    }
    return it;
  }();
  thread_local const std::unique_ptr<icu::BreakIterator> mine(prototype->clone());
  return *mine;
}

// Walks the character boundaries of `text` until `limit` characters are
// passed; returns how many were passed and, in `end`, the byte offset after
// the last of them.
std::size_t walk(std::string_view text, std::size_t limit, std::size_t& end) {
  end = 0;
  if (text.empty() || limit == 0) return 0;
  UErrorCode status = U_ZERO_ERROR;
  UText* ut = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
  if (U_FAILURE(status)) throw std::runtime_error(std::string("ICU text: ") + u_errorName(status));
  icu::BreakIterator& it = character_breaks();
  it.setText(ut, status);
  std::size_t count = 0;
  if (U_SUCCESS(status)) {
    it.first();
    for (int32_t b = it.next(); b != icu::BreakIterator::DONE && count < limit; b = it.next()) {
      ++count;
      end = static_cast<std::size_t>(b);
    }
  }
  // The iterator keeps a shallow clone of `ut`; the next setText replaces it
  // before it reads again.
  utext_close(ut);
  if (U_FAILURE(status)) throw std::runtime_error(std::string("ICU breaks: ") + u_errorName(status));
  return count;
}

}  // namespace

std::size_t character_count(std::string_view text) {
  std::size_t end = 0;
  return walk(text, text.size(), end);
}

std::size_t character_prefix(std::string_view text, std::size_t n) {
  std::size_t end = 0;
  walk(text, n, end);
  return end;
}

bool canonically_equal(std::string_view a, std::string_view b) {
  return a == b || text::nfc(a) == text::nfc(b);
}

bool is_line_break(char32_t cp) {
  return (cp >= 0x0A && cp <= 0x0D) || cp == 0x85 || cp == 0x2028 || cp == 0x2029;
}

bool is_space_separator(char32_t cp) { return u_charType(static_cast<UChar32>(cp)) == U_SPACE_SEPARATOR; }

bool is_control_or_format(char32_t cp) {
  const int8_t type = u_charType(static_cast<UChar32>(cp));
  return type == U_CONTROL_CHAR || type == U_FORMAT_CHAR;
}

}  // namespace kelvo::helper

namespace kelvo::helper {

std::string trim_white_space(std::string_view text) {
  const auto is_white = [](char32_t cp) {
    return cp == U'\t' || cp == U'\v' || cp == U'\f' || is_line_break(cp) || is_space_separator(cp);
  };
  std::size_t begin = 0;
  while (begin < text.size()) {
    char32_t cp = 0;
    int error = text::kUtf8Ok;
    const std::size_t n = text::utf8_next(text, begin, cp, error);
    if (error != text::kUtf8Ok || !is_white(cp)) break;
    begin += n;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;  // first byte of the last code point
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    char32_t cp = 0;
    int error = text::kUtf8Ok;
    const std::size_t n = text::utf8_next(text, start, cp, error);
    if (error != text::kUtf8Ok || start + n != end || !is_white(cp)) break;
    end = start;
  }
  return std::string(text.substr(begin, end - begin));
}

}  // namespace kelvo::helper
