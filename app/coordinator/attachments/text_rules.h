// text_rules.h: the character rules the attachment readers share, on UTF-8
// text (invalid bytes count as U+FFFD).
//
//   trimHorizontal(" \t7\u00a0")   // "7": space separators (Zs) and tab
//   isBlank(" \n\r\f")             // true: every character is White_Space
//   utf16Length("a\U0001F600")     // 3
//   firstCharacters(s, 200000)     // s cut after 200,000 grapheme clusters
//
// Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kelvo::app::AttachedFiles {

// `s` without leading and trailing Unicode space separators and tabs.
std::string_view trimHorizontal(std::string_view s);

// True when `s` holds only White_Space characters (spaces, tabs and line
// breaks of every kind) or nothing.
bool isBlank(std::string_view s);

// The number of UTF-16 code units of `s`.
std::size_t utf16Length(std::string_view s);

// The first `count` user-perceived characters (extended grapheme clusters)
// of `s`, or `s` whole when it has no more than that.
std::string firstCharacters(std::string_view s, std::size_t count);

}  // namespace kelvo::app::AttachedFiles
