// text_rules.cpp: horizontal space and white space classes, UTF-16 length
// and the grapheme cut (ICU's character break iterator over UTF-8).
#include "app/coordinator/attachments/text_rules.h"

#include <unicode/ubrk.h>
#include <unicode/utext.h>

#include "engine/protocol/json/unicode.h"

namespace kelvo::app::AttachedFiles {
namespace {

// General category Zs, and the tab.
bool horizontalSpace(char32_t c) {
  return c == 0x20 || c == 0x09 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::string_view trimHorizontal(std::string_view s) {
  std::size_t begin = 0;
  std::size_t end = 0;  // one past the last character that is not horizontal space
  bool leading = true;
  for (std::size_t at = 0; at < s.size();) {
    char32_t c;
    int error;
    const std::size_t n = text::utf8_next(s, at, c, error);
    if (!horizontalSpace(c)) {
      if (leading) begin = at;
      leading = false;
      end = at + n;
    }
    at += n;
  }
  return leading ? std::string_view() : s.substr(begin, end - begin);
}

bool isBlank(std::string_view s) {
  for (std::size_t at = 0; at < s.size();) {
    char32_t c;
    int error;
    at += text::utf8_next(s, at, c, error);
    if (!(text::char_flags(c) & text::kFlagWhiteSpace)) return false;
  }
  return true;
}

std::size_t utf16Length(std::string_view s) {
  std::size_t units = 0;
  for (std::size_t at = 0; at < s.size();) {
    char32_t c;
    int error;
    at += text::utf8_next(s, at, c, error);
    units += c > 0xFFFF ? 2 : 1;
  }
  return units;
}

std::string firstCharacters(std::string_view s, std::size_t count) {
  // Every character takes at least one byte.
  if (s.size() <= count) return std::string(s);
  // ICU reads invalid UTF-8 as U+FFFD too, but the byte offsets it gives
  // must fall on our own character starts: repair first.
  std::string valid;
  text::utf8_lossy(s, valid, true);
  UErrorCode status = U_ZERO_ERROR;
  UText* ut = utext_openUTF8(nullptr, valid.data(), static_cast<int64_t>(valid.size()), &status);
  UBreakIterator* it = ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status);
  std::string out;
  if (U_SUCCESS(status)) {
    ubrk_setUText(it, ut, &status);
    std::int32_t at = ubrk_first(it);
    for (std::size_t i = 0; i < count && at != UBRK_DONE; ++i) at = ubrk_next(it);
    out = at == UBRK_DONE ? valid : valid.substr(0, static_cast<std::size_t>(at));
  } else {
    out = valid;
  }
  ubrk_close(it);
  utext_close(ut);
  return out;
}

}  // namespace kelvo::app::AttachedFiles
