// json_line.h: the voice process's compact JSON writer. Every JSON text the
// voice process writes (its protocol lines, helper requests, fault records)
// goes through it, so equal values always give equal bytes:
//
//   - no white space; object keys in ascending bytewise order at every
//     level (of duplicate keys only the last is written, the one lookups
//     find);
//   - numbers made from integers as integers ("7", "-3");
//   - every other number as its shortest round-trip digits (of the float
//     for a number made from a 32-bit float: "1.1"), in plain notation
//     while the decimal point is at most 16 places after the first digit
//     or 5 before it, a whole number with ".0" ("2.0", "0.25",
//     "1000000000000000.0", "0.00001"), else as "1e16", "1.5e-7";
//     NaN and infinity as null;
//   - strings as json::write_string writes them (invalid UTF-8 becomes
//     U+FFFD).
//
//   compact_line(v)   // {"a":1,"b":{"c":2.0}} for {"b":{"c":2.0},"a":1}
//
// Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "engine/protocol/json/json.h"

namespace kelvo::speech {

// Appends the compact text of `value` to `out`.
void write_compact(std::string& out, const json::Value& value);

// The compact text of `value`, without a line break.
std::string compact_line(const json::Value& value);

// `text` is valid UTF-8 (the lines and values the voice process reads are
// checked with it before they are used).
bool valid_utf8(std::string_view text);

// `text` without Unicode white space (the White_Space property) at either
// end.
std::string_view trim_white_space(std::string_view text);

}  // namespace kelvo::speech
