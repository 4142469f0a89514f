// arithmetic.cpp: the recursive-descent evaluator of the calculator.
#include "engine/reason/arithmetic.h"

#include <cmath>
#include <cstdlib>

namespace kelvo::reason {
namespace {

// Computes the value and unit of an expression in one left-to-right pass, with pos, ok and depth
// shared between the methods. Each precedence level calls the next tighter one, and a parenthesis
// leads from unary() back to sum(). Failures clear ok while a Quantity still comes back, so a
// result counts only once ok and the final pos have been checked.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Leaves one nesting level when the scope ends.
struct DepthGuard {
  int& depth;
  ~DepthGuard() { --depth; }
};

}  // namespace

void Arithmetic::skip_spaces() {
  while (at(' ')) ++pos;
}

// Raises depth even when it refuses, so a caller creates its DepthGuard only after a true result.
// Level 256 passes, level 257 clears ok.
bool Arithmetic::enter() {
  if (++depth > kMaxDepth) ok = false;
  return depth <= kMaxDepth;
}

Quantity Arithmetic::sum() {
  Quantity left = product();
  for (;;) {
    skip_spaces();
    if (!at('+') && !at('-')) return left;
    const bool plus = at('+');
    ++pos;
    ++operators;
    const Quantity right = product();
    left.value = plus ? left.value + right.value : left.value - right.value;
    if (right.unit != left.unit) ok = false;
  }
}

Quantity Arithmetic::product() {
  Quantity left = power();
  for (;;) {
    skip_spaces();
    if (!at('*') && !at('/')) return left;
    const bool times = at('*');
    ++pos;
    ++operators;
    const Quantity right = power();
    if (times) {
      left.value *= right.value;
      if (!right.unit.empty()) left.unit = left.unit.empty() ? right.unit : left.unit + "*" + right.unit;
      continue;
    }
    // A zero divisor ends the loop with the dividend kept: 7 / 0 returns 7 with ok cleared.
    if (right.value == 0) {
      ok = false;
      return left;
    }
    left.value /= right.value;
    if (right.unit.empty()) continue;
    // Equal units cancel, so 6 m / 2 m is a bare 3, while 4 m / 2 s gives m/s.
    left.unit = right.unit == left.unit ? "" : left.unit + "/" + right.unit;
  }
}

Quantity Arithmetic::power() {
  Quantity base = unary();
  skip_spaces();
  if (!at('^')) return base;
  ++pos;
  ++operators;
  if (!enter()) return base;
  DepthGuard guard{depth};
  // Recursing on the right makes 2^3^2 read as 2^(3^2) = 512.
  const Quantity exponent = power();
  base.value = std::pow(base.value, exponent.value);
  return base;
}

Quantity Arithmetic::unary() {
  skip_spaces();
  if (at('-')) {
    ++pos;
    if (!enter()) return {};
    DepthGuard guard{depth};
    Quantity q = unary();
    q.value = -q.value;
    return q;
  }
  Quantity result;
  if (at('(')) {
    ++pos;
    if (!enter()) return {};
    DepthGuard guard{depth};
    result = sum();
    skip_spaces();
    if (at(')'))
      ++pos;
    else
      ok = false;
  } else {
    result.value = number();
  }
  read_markers(result);
  return result;
}

void Arithmetic::read_markers(Quantity& q) {
  if (units == nullptr) return;
  for (;;) {
    skip_spaces();
    if (!at('#')) return;
    ++pos;
    uint64_t k = 0;
    // A large k saturates at UINT64_MAX / 10, which is itself above the threshold, so further
    // digits cannot wrap it round to a valid index.
    for (; pos < text->size() && is_digit((*text)[pos]); ++pos)
      k = k > UINT64_MAX / 100 ? UINT64_MAX / 10 : k * 10 + static_cast<uint64_t>((*text)[pos] - '0');
    if (k >= units->size()) {
      ok = false;
      return;
    }
    const std::string& entry = (*units)[k];
    q.unit = q.unit.empty() ? entry : q.unit + " " + entry;
  }
}

double Arithmetic::number() {
  const std::string& t = *text;
  const size_t n = t.size(), start = pos;
  while (pos < n && is_digit(t[pos])) ++pos;
  if (pos == start) {
    ok = false;
    return 0;
  }
  std::string digits = t.substr(start, pos - start);
  if (digits.size() <= 3) {
    // A group needs exactly three digits: in 1,2345 the fourth digit stops the loop, and the comma
    // left over clears ok below.
    while (n - pos >= 4 && t[pos] == ',' && is_digit(t[pos + 1]) && is_digit(t[pos + 2]) &&
           is_digit(t[pos + 3]) && (pos + 4 == n || !is_digit(t[pos + 4]))) {
      digits.append(t, pos + 1, 3);
      pos += 4;
    }
  }
  if (at(',')) {
    ok = false;
    return 0;
  }
  if (n - pos >= 2 && t[pos] == '.' && is_digit(t[pos + 1])) {
    const size_t from = pos++;
    while (pos < n && is_digit(t[pos])) ++pos;
    digits.append(t, from, pos - from);
  }
  if (at('.')) {
    ok = false;
    return 0;
  }
  return std::strtod(digits.c_str(), nullptr);
}

}  // namespace kelvo::reason
