/*
 * Separates the engine's own echoed line from the user's words by looking for neighbouring words
 * that also stand together in the spoken line. Text is split at Unicode white space, each piece is
 * reduced to a comparison form, and forms are matched with some tolerance for recognition errors
 * in longer words. Classification works on the forms alone, while stripping keeps the original
 * pieces beside their forms, so what is left keeps its case and punctuation. No state is held
 * between calls.
 */
#include "voice/engine/heard_words.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <numeric>

namespace kelvo::voice {
namespace {

// Scalar values of UTF-8 text; a malformed sequence counts as U+FFFD.
std::vector<UChar32> scalars(std::string_view text) {
  std::vector<UChar32> out;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto n = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < n;) {
    UChar32 c;
    // U8_NEXT moves i forward even over malformed bytes, so the loop ends on any input.
    U8_NEXT(s, i, n, c);
    out.push_back(c < 0 ? 0xFFFD : c);
  }
  return out;
}

void append_utf8(std::string& out, UChar32 c) {
  char buf[U8_MAX_LENGTH];
  int32_t len = 0;
  UBool error = false;
  U8_APPEND(reinterpret_cast<uint8_t*>(buf), len, U8_MAX_LENGTH, c, error);
  if (!error) out.append(buf, static_cast<std::size_t>(len));
}

bool alphanumeric(UChar32 c) {
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// The full lower case of one character (root locale), as UTF-8.
void append_lower(std::string& out, UChar32 c) {
  UChar src[2];
  int32_t src_len = 0;
  UBool error = false;
  U16_APPEND(src, src_len, 2, c, error);
  if (error) {  // not a scalar value: kept as it is
    append_utf8(out, c);
    return;
  }
  UChar dst[8];
  UErrorCode status = U_ZERO_ERROR;
  const int32_t len = u_strToLower(dst, 8, src, src_len, "", &status);
  // A lower case that does not fit in dst is reported as a failure, and the character is then kept
  // unchanged.
  if (U_FAILURE(status) || len > 8) {
    append_utf8(out, c);
    return;
  }
  for (int32_t i = 0; i < len;) {
    UChar32 d;
    U16_NEXT(dst, i, len, d);
    append_utf8(out, d);
  }
}

}  // namespace

std::vector<std::string> white_space_words(std::string_view text) {
  std::vector<std::string> out;
  std::string current;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto n = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < n;) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, n, c);
    if (c >= 0 && u_isUWhiteSpace(c)) {
      if (!current.empty()) out.push_back(std::move(current));
      // A moved-from string has an unspecified value; clearing it makes the next word start empty.
      current.clear();
    } else {
      // Malformed bytes stay in the word as they came. The comparison form drops them later,
      // because U+FFFD is neither alphabetic nor a number.
      current.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

namespace {

// The comparison form of one piece: its alphanumerics in lower case.
std::string form(std::string_view piece) {
  std::string out;
  for (UChar32 c : scalars(piece))
    if (alphanumeric(c)) append_lower(out, c);
  return out;
}

std::string join(const std::vector<std::string>& words, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < words.size(); ++i) {
    if (i > from) out += ' ';
    out += words[i];
  }
  return out;
}

// The first k (0-based, k + 1 < said.size()) where a, b match said[k], said[k + 1].
bool pair_in(const std::string& a, const std::string& b, const std::vector<std::string>& said) {
  for (std::size_t k = 0; k + 1 < said.size(); ++k)
    if (same_word(a, said[k]) && same_word(b, said[k + 1])) return true;
  return false;
}

std::string_view trim(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto n = static_cast<int32_t>(text.size());
  // Text of white space alone leaves first at n and last at 0, which gives the empty result below.
  // For " a " they end as 1 and 2.
  int32_t first = n, last = 0;
  for (int32_t i = 0; i < n;) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, n, c);
    if (c < 0 || !u_isUWhiteSpace(c)) {
      first = std::min(first, start);
      last = i;
    }
  }
  if (first >= last) return {};
  return text.substr(static_cast<std::size_t>(first), static_cast<std::size_t>(last - first));
}

}  // namespace

std::vector<std::string> comparison_words(std::string_view text) {
  std::vector<std::string> out;
  for (const auto& piece : white_space_words(text)) {
    auto f = form(piece);
    // Dropping empty forms makes the words around them neighbours: "let -- me" gives the pair let,
    // me.
    if (!f.empty()) out.push_back(std::move(f));
  }
  return out;
}

bool same_word(std::string_view a, std::string_view b) {
  if (a == b) return true;
  const auto x = scalars(a), y = scalars(b);
  const std::size_t n = std::min(x.size(), y.size());
  if (n < 5) return false;
  const std::size_t allowed = n <= 7 ? 1 : 2;
  // Edit distance with one row of costs.
  std::vector<std::size_t> row(y.size() + 1);
  std::iota(row.begin(), row.end(), std::size_t{0});
  for (std::size_t i = 1; i <= x.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= y.size(); ++j) {
      // The row is updated in place: entries before j already belong to this i, those from j on
      // still to i - 1. diagonal saves the old row[j - 1] that was just overwritten.
      const std::size_t above = row[j];
      row[j] = std::min({above + 1, row[j - 1] + 1, diagonal + (x[i - 1] == y[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[y.size()] <= allowed;
}

int classify_heard(std::string_view heard, std::string_view said, bool suspicious) {
  const auto s = comparison_words(said);
  const auto h = comparison_words(heard);
  const std::size_t i = h.size();
  if (i == 0) return 0;
  std::vector<bool> marked(i, false);
  if (i >= 2 && s.size() >= 2) {
    for (std::size_t j = 1; j < i; ++j)
      if (pair_in(h[j - 1], h[j], s)) marked[j - 1] = marked[j] = true;
  }
  const auto g = static_cast<std::size_t>(std::count(marked.begin(), marked.end(), true));
  // Unmarked words must outnumber the marked ones to count as the user talking. With two marked,
  // three unmarked give 2, but two unmarked give 1.
  if (g > 0) return i - g > g ? 2 : 1;
  if (i == 1) {
    if (std::any_of(s.begin(), s.end(), [&](const std::string& w) { return same_word(h[0], w); })) return 0;
    if (suspicious) return 0;
  }
  return 2;
}

std::string strip_echo(std::string_view heard, std::string_view said) {
  const auto w = white_space_words(heard);
  const std::size_t d = w.size();
  const auto s = comparison_words(said);
  if (d >= 2 && s.size() >= 2) {
    std::vector<std::string> forms;
    forms.reserve(d);
    // Unlike comparison_words, this keeps empty forms so that indexes match w. An empty form
    // matches nothing in s, so a lone "--" ends the leading echo.
    for (const auto& piece : w) forms.push_back(form(piece));
    // e is where the echo ends; 1 means that no pair matched, since a single word is not cut. "let
    // me check that" against "let me" matches one pair, stops at e = 2 and leaves "check that".
    std::size_t e = 1;
    while (pair_in(forms[e - 1], forms[e], s)) {
      ++e;
      if (e == d) return std::string(trim(heard));
    }
    if (e == 1) return join(w, 0);
    return join(w, e);
  }
  return join(w, 0);
}

}  // namespace kelvo::voice
