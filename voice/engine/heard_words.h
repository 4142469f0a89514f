// heard_words.h: deciding whether words heard while the engine speaks are
// its own line coming back as an echo or the user talking over it, and
// cutting the echoed start from what the user said. Pure functions.
//
// Comparison words of a text: the pieces between Unicode white space, each
// reduced to its alphabetic and numeric characters in full lower case (one
// character may lower-case to several); empty pieces are dropped.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kelvo::voice {

// Equal bytes; else, when the shorter has at least 5 characters (scalar
// values), an edit distance of at most 1 (5 to 7 characters) or 2 (8 or
// more).
bool same_word(std::string_view a, std::string_view b);

// 0 nothing to do (no words, or a lone echoed word, or any lone word when
// `suspicious`); 1 partly an echo; 2 the user is talking. A heard word
// counts as an echo only in a neighbouring pair that also stands together in
// `said`.
int classify_heard(std::string_view heard, std::string_view said, bool suspicious);

// `heard` without its leading echo, words joined with single spaces; when
// every word is an echo, `heard` trimmed of white space.
std::string strip_echo(std::string_view heard, std::string_view said);

// The pieces of `text` between runs of Unicode white space (the White_Space
// property), never empty; leading and trailing white space gives none.
std::vector<std::string> white_space_words(std::string_view text);

// The comparison words of `text` (exposed for the tests).
std::vector<std::string> comparison_words(std::string_view text);

}  // namespace kelvo::voice
