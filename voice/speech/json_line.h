// json_line.h: the voice process's compact JSON writer. Every JSON text the
// voice process writes (its protocol lines, helper requests, fault records)
// goes through it, so equal values always give equal bytes:
//
//   - no white space; object keys in ascending bytewise order at every
//     level (of duplicate keys only the last is written, the one lookups
//     find);
//   - numbers made from integers as integers ("7", "-3");
//   - every other number as its shortest round-trip text, a whole one with
//     ".0" ("2.0", "0.25", "1e+300"); a number made from a 32-bit float as
//     the float's shortest text ("1.1", "1.0"); NaN and infinity as null;
//   - strings as json::write_string writes them (invalid UTF-8 becomes
//     U+FFFD).
//
//   compact_line(v)   // {"a":1,"b":{"c":2.0}} for {"b":{"c":2.0},"a":1}
//
// Pure functions, safe from any thread.
#pragma once

#include <string>

#include "engine/protocol/json/json.h"

namespace kelvo::speech {

// Appends the compact text of `value` to `out`.
void write_compact(std::string& out, const json::Value& value);

// The compact text of `value`, without a line break.
std::string compact_line(const json::Value& value);

}  // namespace kelvo::speech
