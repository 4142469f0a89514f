// names.h: the normal forms of approach names.
//
//   sanitize_name("  Risk & Failure_modes!  ")        -> "risk-failure-modes"
//   tidy_name("The View Of The")                       -> "the-view"
//   fold_case("ÀÉÎ Ÿ")                                 -> "àéî ÿ"
//
// Character classes are ASCII, plus the Latin letters U+00C0..U+017E written
// as two UTF-8 bytes (lead byte 0xC3, 0xC4 or 0xC5), which all three functions
// lower-case; × (U+00D7), ÷ (U+00F7) and ſ (U+017F) are not letters. Pure
// functions, any thread.
#pragma once

#include <string>
#include <string_view>

namespace kelvo::runtime::grammar {

// The stored form of a seed or approach name from a request, an advisor or the
// model: lower-case letters and digits; a run of spaces, "-" or "_" between
// kept characters becomes one "-"; other bytes are dropped without splitting a
// word ("don't" -> "dont"); at most four words and 64 bytes (cut at a
// character boundary); never a leading, trailing or doubled "-".
std::string sanitize_name(std::string_view name);

// The form of a name the model invents: its first four words (runs of letters
// and digits, lower-cased), trailing filler words ("in", "the", "of" ...)
// dropped while more than two words remain, joined by "-", at most 64 bytes.
std::string tidy_name(std::string_view name);

// ASCII A..Z and the Latin capitals above lower-cased; every other byte kept.
// The result has the same length in bytes.
std::string fold_case(std::string_view text);

}  // namespace kelvo::runtime::grammar
