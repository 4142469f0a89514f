// page_args.cpp: the trimming and control-character helpers of page_args.h.
#include "app/coordinator/page_args.h"

#include "engine/protocol/json/unicode.h"

namespace kelvo::app::PageArgs {
namespace {

bool isSpace(char32_t c) { return (kelvo::text::char_flags(c) & kelvo::text::kFlagWhiteSpace) != 0; }

bool isControl(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

}  // namespace

// One forward pass: begin is set at the first character that is not a space and end moves past
// each later one, so inner spaces stay. For " a b " begin is 1, end is 4 and the result is "a b".
std::string trimmed(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = 0;  // one past the last character that is not a space
  bool started = false;
  for (std::size_t pos = 0; pos < text.size();) {
    char32_t cp = 0;
    int error = 0;
    const std::size_t n = kelvo::text::utf8_next(text, pos, cp, error);
    if (!isSpace(cp)) {
      if (!started) begin = pos;
      started = true;
      end = pos + n;
    }
    pos += n;
  }
  return started ? std::string(text.substr(begin, end - begin)) : std::string();
}

std::size_t scalars(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size(); ++count) {
    char32_t cp = 0;
    int error = 0;
    pos += kelvo::text::utf8_next(text, pos, cp, error);
  }
  return count;
}

// Control characters are dropped without using up the limit: with a limit of 2, an a, a line
// break, b and c give "ab".
std::string printable(std::string_view text, std::size_t scalars) {
  std::string out;
  std::size_t kept = 0;
  for (std::size_t pos = 0; pos < text.size() && kept < scalars;) {
    char32_t cp = 0;
    int error = 0;
    const std::size_t n = kelvo::text::utf8_next(text, pos, cp, error);
    if (!isControl(cp)) {
      // Copies the bytes as they stand in the text, rather than encoding cp again.
      out.append(text.substr(pos, n));
      ++kept;
    }
    pos += n;
  }
  return out;
}

}  // namespace kelvo::app::PageArgs
