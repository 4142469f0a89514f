// arithmetic.h: the evaluator behind the calculator (internal to calculator.cpp
// and clock_sum.cpp; declared here for their tests).
//
//   Arithmetic a{&text, &units};   // units may be null: no markers read
//   Quantity q = a.sum();
//   a.skip_spaces();
//   bool whole = a.ok && a.pos == text.size();   // calculator: and a.operators >= 1
//
// Grammar, lowest precedence first (only the space counts as blank):
//   sum     := product (('+' | '-') product)*       units must agree
//   product := power (('*' | '/') power)*           units join with '*' and '/'
//   power   := unary ('^' power)?                   right-associative
//   unary   := '-' unary | ('(' sum ')' | number) ('#' k)*
//   number  := digits (',' ddd)* ('.' digits)?      thousands groups only after
//                                                   at most three digits
// A minus binds tighter than '^' (-2^2 is 4); there is no unary plus, no
// exponent notation and no implicit multiplication. Marker "#k" names entry k
// of the unit table. Nothing is ever thrown: every failure clears `ok` (and
// nothing sets it back) and the parse goes on where the grammar allows.
// Parentheses, minus signs and exponents together nest at most kMaxDepth
// deep; deeper input clears `ok` without reading on, so model text full of
// "(" or "-" cannot exhaust the stack.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kelvo::reason {

struct Quantity {
  double value = 0;
  std::string unit;  // "" without a unit; "m*m", "km/h", "m s" ...
};

struct Arithmetic {
  static constexpr int kMaxDepth = 256;

  const std::string* text = nullptr;               // not owned
  const std::vector<std::string>* units = nullptr;  // not owned; null: no markers
  uint64_t pos = 0;
  int32_t operators = 0;  // infix operators read
  bool ok = true;
  int depth = 0;  // current nesting of unary minus, parentheses and exponents

  Quantity sum();
  Quantity product();
  Quantity power();
  Quantity unary();
  void skip_spaces();

 private:
  double number();
  void read_markers(Quantity& q);
  bool at(char c) const { return pos < text->size() && (*text)[pos] == c; }
  bool enter();  // false (and ok cleared) past kMaxDepth
};

}  // namespace kelvo::reason
