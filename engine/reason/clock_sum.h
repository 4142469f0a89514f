// clock_sum.h: a time of day plus or minus durations (internal to the
// calculator; declared here for its tests).
//
//   clock_sum("9:30 + 45 min")                 -> "10:15"
//   clock_sum("9:15 + 2 hours and 30 minutes") -> "11:45"
//   clock_sum("9:30 + 45")                     -> ""     (no unit word)
//
// A start is a time of day H:MM or HH:MM (hours 0..23, minutes 0..59) not
// glued to a digit, ':' or '.' before it; then one or more terms, each '+'
// or '-' and either a time H:MM (minutes 0..59) or a duration (an arithmetic
// term without units) followed by a time-unit word; after an hour word an
// "and 30 minutes" or "30 min" may follow. The first start whose chain reaches
// the end of the text gives the answer, rounded to whole minutes and wrapped
// into one day as "%02ld:%02ld". A total of 1e15 minutes or more in magnitude
// gives nothing. Pure functions.
#pragma once

#include <cstddef>
#include <string>

namespace kelvo::reason {

std::string clock_sum(const std::string& text);

// Reads a time-unit word at `pos` (ASCII case ignored, not followed by a
// letter): its minutes (60 or 1), `pos` moved past it; 0 and `pos` unchanged
// when none stands there.
int time_unit_at(const std::string& text, size_t end, size_t& pos);

}  // namespace kelvo::reason
