// calculator.h: the value after an equals sign that ends a line of working.
//
//   reason::pending_arithmetic("wall area = 16.8 m * 2.4 m =")  -> "40.32"
//   reason::pending_arithmetic("departure 9:30 + 45 min =")     -> "10:15"
//   reason::pending_arithmetic("3 plus 4 =")                    -> ""
//
// When a model's text ends (trailing spaces aside) with an expression and
// "=", the writer fills in the exact value and the model writes on. The line
// is read the way models write: LaTeX fragments, Unicode operator signs, a
// spaced x as a times sign, thousands groups, units after numbers (which must
// agree where numbers are added; they are never converted or written), times
// of day with durations, and a label repeated on its own line to recall the
// value of the line before. Every doubt gives "" and the model goes on
// writing. The value is a bare number ("12", "-6", "2.5", "0.000333333") or a
// time of day ("09:50").
//
// Model text is untrusted: no input makes these functions crash, throw (but
// for memory exhaustion) or behave undefinedly. They keep no state, so they
// may run on several threads at once.
#pragma once

#include <string>

namespace kelvo::reason {

// The note a strategy adds to its prompt when the calculator is on.
extern const char* const kArithmeticNote;

// The value to write after the "=" that ends `text`, or "".
std::string pending_arithmetic(const std::string& text);

// The label key of a text: ASCII capitals made small, every space, '*', '_'
// and '`' removed ("**Wall Area**" and "wall_area" both give "wallarea").
std::string label_of(const std::string& text);

// The value of one line of working (the expression after its last "=", or
// the whole line), or "". Exposed for the tests.
std::string line_value(std::string line);

}  // namespace kelvo::reason
