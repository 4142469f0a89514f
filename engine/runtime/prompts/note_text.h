// note_text.h: from a line's generated note to the one-line note its peers read.
//
// A note is generated in two parts after the forced start "[NOTE] Found:"
// (line_prompts.h): the found part, then, after the reader feeds "\nOpen:", the
// open part. Each part is tidied by `clean_note_part` and the two are joined by
// `note_text`:
//
//   clean_note_part("2) - Found: we found that the cache is cold")  -> "The cache is cold"
//   note_text("A.", "B.")                                           -> "A. Open problem: B."
//
// Both are pure and may run on any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kelvo::runtime::grammar {

// Length of a list number ("12." or "3)") at the start of `s` that white space
// or the end of the text follows, so "3.5 million" and "1.5 FTE" are not list
// numbers; 0 when there is none. Shared by every reader of generated lists.
std::size_t list_number_length(std::string_view s);

// Tidies one generated note part:
//  1. trims it;
//  2. peels, in any order and number, list numbers (digits and "." or ")"
//     followed by white space or the end, so "3.5 million" is kept), one
//     leading '"', '*' or '-' at a time, and the labels "found:", "open:",
//     "established:", "open problem:", "finding:", "note:" (any case);
//  3. drops at most one lead-in phrase ("we have found that ", "so far, ",
//     "the main open problem is " ...), longest first, and only one that
//     leaves at least four bytes;
//  4. raises a leading ASCII lower-case letter.
std::string clean_note_part(std::string_view part);

// Joins the cleaned parts: "found", "found Open problem: open" or
// "Open problem: open"; empty when both are empty.
std::string note_text(std::string_view found, std::string_view open);

}  // namespace kelvo::runtime::grammar
