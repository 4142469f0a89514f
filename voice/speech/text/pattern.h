// pattern.h: compiled regular expressions (PCRE2, UTF-8, Unicode classes) and
// replacement of every match by a function.
//
// Pattern syntax is Perl's with these class meanings, which differ from
// PCRE2's own and are rewritten before compiling:
//   \b  a boundary between a word character (letter, mark, decimal digit,
//       connector punctuation) and a non-word character or the text's edge;
//       PCRE2 counts all numbers as word characters and marks and connector
//       punctuation other than "_" as non-word.
//   \s  a White_Space character; PCRE2 also takes U+180E.
// \d is a decimal digit, \p{L} a letter, \p{N} a number, as in PCRE2 with
// UCP. The rewriting applies outside character classes only.
//
// A Pattern is immutable after compiling and shared by any number of
// threads: each search makes its own match data.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "voice/speech/result.h"

namespace kelvo::phonemes {

// One match: group 0 is the whole match; a group that took no part is empty.
class Match {
 public:
  Match(std::string_view subject, const std::size_t* ovector, std::size_t groups)
      : subject_(subject), ovector_(ovector), groups_(groups) {}
  std::optional<std::string_view> group(std::size_t i) const;
  // The group's text, "" when it took no part.
  std::string_view text(std::size_t i) const { return group(i).value_or(std::string_view()); }

 private:
  std::string_view subject_;
  const std::size_t* ovector_;
  std::size_t groups_;
};

using Replacer = std::function<std::string(const Match&)>;

class Pattern {
 public:
  // The compiled pattern, or the compiler's error text with its offset.
  static speech::Result<Pattern> compile(std::string_view pattern);

  // `text` with its non-overlapping matches, found from left to right,
  // replaced by `replace`'s result; the text between them is copied. An
  // empty match is replaced too and the search goes on one character later.
  // Invalid UTF-8 must have been repaired by the caller (`valid_utf8`).
  std::string replace_all(std::string_view text, const Replacer& replace) const;
  // Every match replaced by `replacement`, unchanged.
  std::string replace_all(std::string_view text, std::string_view replacement) const;

 private:
  struct Code;
  explicit Pattern(std::shared_ptr<const Code> code) : code_(std::move(code)) {}
  std::shared_ptr<const Code> code_;
};

// The PCRE2 form of `pattern` (the class rewriting above).
std::string to_pcre2(std::string_view pattern);

// `pattern` escaped so that it matches its own text literally.
std::string escape_literal(std::string_view literal);

// `text` with each invalid UTF-8 stretch replaced by U+FFFD.
std::string valid_utf8(std::string_view text);

}  // namespace kelvo::phonemes
