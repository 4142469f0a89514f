// pretokenize.h: the byte-level tokenizer's split step, carried out by hand.
//
// A tokenizer.json names its split rule as a regular expression. We accept
// three of them, compared as text, and cut text into the same pieces the
// expression would, over precomputed code-point classes (no regex engine):
//
//   CodePoints cps;
//   decode_code_points("Hello world", cps);
//   for (std::size_t i = 0; i < cps.size;) {
//     std::size_t end = split_next(SplitPattern::kLetters, cps, i);  // "Hello", " world"
//     ... bytes cps.offset[i] .. cps.offset[end] ...
//     i = end;
//   }
//
// Pieces are consecutive and cover the text: each starts where the previous
// one ended. Character classes come from text::char_flags.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace kelvo {

enum class SplitPattern : std::uint8_t {
  kLetters = 1,       // the 110-character pattern: runs of \p{L}
  kLettersMarks = 2,  // the 122-character pattern: runs of [\p{L}\p{M}]
  kO200k = 3,         // the 274-character pattern: cased words, 1-3 digit numbers
};

// The accepted pattern texts, as they read in the file after JSON unescaping.
extern const std::string_view kSplitRegexLetters;       // 110 characters
extern const std::string_view kSplitRegexLettersMarks;  // 122 characters
extern const std::string_view kSplitRegexO200k;         // 274 characters

// The pattern whose text is exactly `regex`, if any.
std::optional<SplitPattern> split_pattern_for(std::string_view regex);

// A text decoded for splitting. The vectors only grow, so one instance can be
// reused for many texts; the first `size` entries are meaningful, and
// `offset` has `size + 1` of them (the last is the text's length).
struct CodePoints {
  std::size_t size = 0;
  std::vector<char32_t> cp;
  std::vector<std::uint32_t> offset;  // byte offset of each code point
  std::vector<std::uint8_t> flags;    // text::char_flags of each code point
};

// Decodes `text` (valid UTF-8 expected; an invalid stretch reads as one
// U+FFFD spanning its bytes, so offsets always cover the text).
void decode_code_points(std::string_view text, CodePoints& out);

// End (code-point index, greater than `start`) of the piece that begins at
// `start`. REQUIRES: start < cps.size.
std::size_t split_next(SplitPattern pattern, const CodePoints& cps, std::size_t start);

}  // namespace kelvo
