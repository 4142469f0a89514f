// pretokenize.cpp: the three split patterns, by hand.
//
// Each function below gives the piece that the pattern's regular expression
// (leftmost alternative first, greedy quantifiers, backtracking) would match
// at a position. The rules, with C = code point at the start:
//
// Short patterns (LETTER = \p{L} for kLetters, [\p{L}\p{M}] for kLettersMarks):
//   1. ' + contraction letter(s)          's 't 'm 'd 're 've 'll, any case
//   2. [^\r\n\p{L}\p{N}]? LETTER+         the prefix only when a LETTER follows
//   3. \p{N}                              one number
//   4. " "? PUNCT+ [\r\n]*                PUNCT = not white space, LETTER, number
//   5. white space                        see split_space
//
// kO200k (UPPER = Lu Lt Lm Lo M, LOWER = Ll Lm Lo M; the classes overlap):
//   1. prefix? UPPER* LOWER+ contraction?  prefix = [^\r\n\p{L}\p{N}], tried
//   2. prefix? UPPER+ LOWER* contraction?  first with it, then without
//   3. \p{N}{1,3}
//   4. " "? PUNCT+ [\r\n/]*               PUNCT = not white space, letter, number
//   5. white space
#include "engine/base/pretokenize.h"

#include <array>

#include "engine/protocol/json/unicode.h"

namespace kelvo {

const std::string_view kSplitRegexLetters =
    R"re((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)re";
const std::string_view kSplitRegexLettersMarks =
    R"re((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?[\p{L}\p{M}]+|\p{N}| ?[^\s\p{L}\p{M}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)re";
const std::string_view kSplitRegexO200k =
    R"re([^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+(?i:'s|'t|'re|'ve|'m|'ll|'d)?|[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*(?i:'s|'t|'re|'ve|'m|'ll|'d)?|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+)re";

std::optional<SplitPattern> split_pattern_for(std::string_view regex) {
  if (regex == kSplitRegexO200k) return SplitPattern::kO200k;
  if (regex == kSplitRegexLettersMarks) return SplitPattern::kLettersMarks;
  if (regex == kSplitRegexLetters) return SplitPattern::kLetters;
  return std::nullopt;
}

namespace {

constexpr std::uint8_t kLetter = text::kFlagLetter;
constexpr std::uint8_t kLetterOrMark = text::kFlagLetterOrMark;
constexpr std::uint8_t kNumber = text::kFlagNumber;
constexpr std::uint8_t kSpace = text::kFlagWhiteSpace;
constexpr std::uint8_t kUpper = text::kFlagUpperClass;
constexpr std::uint8_t kLower = text::kFlagLowerClass;

// Flags of the Basic Multilingual Plane, filled on first use (after static
// initialisation, so text::char_flags's own tables are ready).
const std::array<std::uint8_t, 0x10000>& bmp_flags() {
  static const std::array<std::uint8_t, 0x10000> table = [] {
    std::array<std::uint8_t, 0x10000> t{};
    for (char32_t cp = 0; cp < 0x10000; ++cp) t[cp] = text::char_flags(cp);
    return t;
  }();
  return table;
}

inline bool is_crlf(char32_t c) { return c == U'\r' || c == U'\n'; }

// Case folding as the patterns' (?i:) sees the contraction letters.
inline char32_t fold(char32_t c) {
  if (c >= U'A' && c <= U'Z') return c + 32;
  if (c == 0x017F) return U's';  // LATIN SMALL LETTER LONG S
  return c;
}

// Length in code points of the contraction at `i` ('s 't 'm 'd 're 've 'll), or 0.
std::size_t contraction_at(const CodePoints& t, std::size_t i) {
  if (i + 1 >= t.size || t.cp[i] != U'\'') return 0;
  char32_t a = fold(t.cp[i + 1]);
  if (a == U's' || a == U't' || a == U'm' || a == U'd') return 2;
  if (i + 2 >= t.size) return 0;
  char32_t b = fold(t.cp[i + 2]);
  if ((a == U'r' && b == U'e') || (a == U'v' && b == U'e') || (a == U'l' && b == U'l')) return 3;
  return 0;
}

// Rule 5 of every pattern: \s*[\r\n]+ | \s+(?!\S) | \s+ at a white-space start.
std::size_t split_space(const CodePoints& t, std::size_t start) {
  std::size_t end = start;
  std::size_t after_newline = 0;
  while (end < t.size && (t.flags[end] & kSpace)) {
    if (is_crlf(t.cp[end])) after_newline = end + 1;
    ++end;
  }
  if (after_newline) return after_newline;
  if (end == t.size || end - start == 1) return end;
  return end - 1;  // the last one begins the next piece with what follows
}

// The run of code points with `mask` set from `i`; returns its end.
inline std::size_t run_of(const CodePoints& t, std::size_t i, std::uint8_t mask) {
  while (i < t.size && (t.flags[i] & mask)) ++i;
  return i;
}

// Punctuation run (rule 4): " "? PUNCT+ then any of `tail`. `not_punct` holds
// the classes that end the run. Returns 0 when no punctuation starts here.
template <typename Tail>
std::size_t split_punct(const CodePoints& t, std::size_t start, std::uint8_t not_punct, Tail tail) {
  std::size_t i = start;
  if (t.cp[i] == U' ' && i + 1 < t.size && !(t.flags[i + 1] & not_punct)) ++i;
  if (t.flags[i] & not_punct) return 0;
  while (i < t.size && !(t.flags[i] & not_punct)) ++i;
  while (i < t.size && tail(t.cp[i])) ++i;
  return i;
}

// The prefix [^\r\n\p{L}\p{N}] of the letter rules.
inline bool can_prefix(const CodePoints& t, std::size_t i) {
  return !is_crlf(t.cp[i]) && !(t.flags[i] & (kLetter | kNumber));
}

std::size_t split_short(const CodePoints& t, std::size_t start, std::uint8_t letter) {
  if (std::size_t n = contraction_at(t, start)) return start + n;
  if (t.flags[start] & letter) return run_of(t, start, letter);
  if (can_prefix(t, start) && start + 1 < t.size && (t.flags[start + 1] & letter)) {
    return run_of(t, start + 1, letter);
  }
  if (t.flags[start] & kNumber) return start + 1;
  if (std::size_t end = split_punct(t, start, kSpace | letter | kNumber, is_crlf)) return end;
  return split_space(t, start);
}

// UPPER* LOWER+ contraction? from `s`; 0 when it does not match. The upper
// run gives back code points until a lower one can start the lower run.
std::size_t word_lower(const CodePoints& t, std::size_t s) {
  std::size_t upper_end = run_of(t, s, kUpper);
  std::size_t q = upper_end < t.size ? upper_end : t.size - 1;
  while (!(t.flags[q] & kLower)) {
    if (q == s) return 0;
    --q;
  }
  std::size_t end = run_of(t, q, kLower);
  return end + contraction_at(t, end);
}

// UPPER+ LOWER* contraction? from `s`; 0 when it does not match.
std::size_t word_upper(const CodePoints& t, std::size_t s) {
  if (!(t.flags[s] & kUpper)) return 0;
  std::size_t end = run_of(t, run_of(t, s, kUpper), kLower);
  return end + contraction_at(t, end);
}

std::size_t split_o200k(const CodePoints& t, std::size_t start) {
  const bool prefix = can_prefix(t, start) && start + 1 < t.size;
  for (auto word : {word_lower, word_upper}) {
    if (prefix) {
      if (std::size_t end = word(t, start + 1)) return end;
    }
    if (std::size_t end = word(t, start)) return end;
  }
  if (t.flags[start] & kNumber) {
    std::size_t end = start + 1;
    while (end < t.size && end < start + 3 && (t.flags[end] & kNumber)) ++end;
    return end;
  }
  auto tail = [](char32_t c) { return is_crlf(c) || c == U'/'; };
  if (std::size_t end = split_punct(t, start, kSpace | kLetter | kNumber, tail)) return end;
  return split_space(t, start);
}

}  // namespace

void decode_code_points(std::string_view s, CodePoints& out) {
  if (out.cp.size() < s.size()) {
    out.cp.resize(s.size());
    out.flags.resize(s.size());
  }
  if (out.offset.size() < s.size() + 1) out.offset.resize(s.size() + 1);
  const auto& bmp = bmp_flags();
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < s.size();) {
    auto byte = static_cast<unsigned char>(s[pos]);
    char32_t cp = byte;
    std::size_t len = 1;
    if (byte >= 0x80) {
      int error = 0;
      len = text::utf8_next(s, pos, cp, error);
    }
    out.cp[n] = cp;
    out.flags[n] = cp < 0x10000 ? bmp[cp] : text::char_flags(cp);
    out.offset[n] = static_cast<std::uint32_t>(pos);
    ++n;
    pos += len;
  }
  out.offset[n] = static_cast<std::uint32_t>(s.size());
  out.size = n;
}

std::size_t split_next(SplitPattern pattern, const CodePoints& cps, std::size_t start) {
  switch (pattern) {
    case SplitPattern::kLetters:
      return split_short(cps, start, kLetter);
    case SplitPattern::kLettersMarks:
      return split_short(cps, start, kLetterOrMark);
    case SplitPattern::kO200k:
      return split_o200k(cps, start);
  }
  return start + 1;
}

}  // namespace kelvo
