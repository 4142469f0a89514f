// answer_keys.h: the result an answer states after its result marker, and the
// answer key under which two answers that say the same thing compare equal.
//
//   std::string r = reason::stated_result(answer, "Final answer:");  // "**Final answer:** 42." -> "42"
//   std::string k = reason::normalise_result(r);                      // "n:42"
//
// Keys:
//   ""              no key: nothing left after cleaning, or neither a time, a
//                   number nor 1 to 8 content words
//   "u:"            the answer says the result cannot be known
//   "t:15:30,..."   clock times, "%02d:%02d" (24-hour), in order
//   "n:42,0.25"     numbers, "%.9g", in order, a repeat of the previous one left out
//   "w:eiffel tower" 1 to 8 content words, lower-cased, in order
//
// Texts are UTF-8 bytes; case folding and character classes are ASCII only
// (white space is the bytes 9..13 and the space). Every function is pure and
// re-entrant; the stop-word set is built once on first use.
#pragma once

#include <string>
#include <string_view>

namespace kelvo::reason {

// The text after the last occurrence of `marker` (case-insensitive, trailing
// colons of the marker ignored) that is followed by ":" or the full-width
// colon, optionally after bold or italic markers and "is"; read to the end of
// its line and cleaned of markup. When that line is empty the next non-empty
// line is read instead. Empty when the text states no result or the marker is
// empty.
std::string stated_result(const std::string& text, const std::string& marker);

// Where that stated result starts: the byte after the colon of the last
// occurrence of `marker` that has one; npos when there is none. The claim
// spans of an answer locate their result span from the same position.
std::size_t result_start(std::string_view text, std::string_view marker);

// `text` without answer markup: the wrappers "\boxed{", "\text{", "\mathrm{"
// and "\mathbf{" with their closing brace (the content stays), fractions
// "\frac{a}{b}" (and "\dfrac", "\tfrac") as "a/b", the marks "**", "__", "`",
// "$", "\(", "\)", "\[", "\]" and "\,", "\%" as "%"; then ASCII white space
// trimmed and trailing full stops and asterisks dropped. Parsers of model
// output rely on markup-free, trimmed text.
std::string clean(std::string text);

// The answer key of a stated result (see above).
std::string normalise_result(const std::string& answer);

// Replaces every occurrence of `search`, scanning on after each inserted
// replacement (which is never searched again). An empty search text changes
// nothing.
void replace_all(std::string& text, std::string_view search, std::string_view replacement);

}  // namespace kelvo::reason
