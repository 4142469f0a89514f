// unicode_text.h: the Unicode facts the look and act rules count and test.
//
// Characters are user-perceived characters: extended grapheme clusters (ICU's
// character break iterator), so "e" + U+0301 is one character and a family
// emoji joined by zero-width joiners is one. Texts are UTF-8; an invalid
// stretch counts as U+FFFD, one character per stretch.
//
// Line breaks, everywhere in the helper: U+000A to U+000D, U+0085, U+2028,
// U+2029.
//
// Safe from any thread (each thread keeps its own break iterator).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kelvo::helper {

// The number of characters of `text`.
std::size_t character_count(std::string_view text);

// The byte length of the first `n` characters of `text` (all of it when it has
// fewer).
std::size_t character_prefix(std::string_view text, std::size_t n);

// Equality as Unicode text: canonically equivalent texts are equal ("é" as one
// code point equals "e" + U+0301); no trimming, no case folding.
bool canonically_equal(std::string_view a, std::string_view b);

bool is_line_break(char32_t cp);

// `text` without white space and line breaks at both ends: tabs, vertical
// tabs, form feeds, Zs characters and line breaks. Invalid UTF-8 is kept as
// it is.
std::string trim_white_space(std::string_view text);

// General category Zs (space, no-break space, the em space ...).
bool is_space_separator(char32_t cp);

// General categories Cc and Cf (tab, the zero-width joiner, the byte-order
// mark ...).
bool is_control_or_format(char32_t cp);

}  // namespace kelvo::helper
