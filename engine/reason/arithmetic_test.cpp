// The calculator's evaluator: precedence, numbers, units and its failures.
#include "engine/reason/arithmetic.h"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kelvo::reason {
namespace {

// Runs the evaluator over tables of expressions and compares value, unit, operator count and the
// two success flags. evaluate() follows the calling order Arithmetic needs: sum(), then
// skip_spaces(), then the check that pos reached the end. One test covers the grammar and its
// failures, the other the nesting limit, where only ok is compared.
struct Evaluation {
  Quantity q;
  bool ok, whole;
  int operators;
};

Evaluation evaluate(const std::string& text, const std::vector<std::string>* units) {
  Arithmetic a{&text, units};
  Quantity q = a.sum();
  a.skip_spaces();
  // whole is stricter than ok: 1e5 evaluates to 1 with ok set, but pos stops at the 'e', so whole
  // is false.
  return {q, a.ok, a.ok && a.pos == text.size(), a.operators};
}

TEST(Arithmetic, EvaluatesTheTableOfCases) {
  const std::vector<std::string> m = {"m"}, ms = {"m", "s"};
  struct Case {
    const char* text;
    // Null turns markers off, so "2 #0" then stops at the '#' with ok still set and whole false.
    const std::vector<std::string>* units;
    bool ok, whole;
    double value;
    int operators;
    const char* unit;
  } cases[] = {
      {"2 + 3 * 4", nullptr, true, true, 14, 2, ""},
      {"(2 + 3) * 4", nullptr, true, true, 20, 2, ""},
      {"2^3^2", nullptr, true, true, 512, 2, ""},
      {"2 - - 3", nullptr, true, true, 5, 1, ""},
      {"-2^2", nullptr, true, true, 4, 1, ""},
      {"42", nullptr, true, true, 42, 0, ""},
      {"(5)", nullptr, true, true, 5, 0, ""},
      {"1,234.5", nullptr, true, true, 1234.5, 0, ""},
      {"12,345,678", nullptr, true, true, 12345678, 0, ""},
      {"1,5", nullptr, false, false, 0, 0, ""},
      {"1234,567", nullptr, false, false, 0, 0, ""},
      {"1,2345", nullptr, false, false, 0, 0, ""},
      {"3.", nullptr, false, false, 0, 0, ""},
      {"1.2.3", nullptr, false, false, 0, 0, ""},
      {".5", nullptr, false, false, 0, 0, ""},
      {"+5", nullptr, false, false, 5, 1, ""},  // no unary plus: 0 + 5, the 0 unread
      {"7 / 0", nullptr, false, false, 7, 1, ""},
      {"0 / 7", nullptr, true, true, 0, 1, ""},
      {"(2 + 3", nullptr, false, false, 5, 1, ""},
      {"1e5", nullptr, true, false, 1, 0, ""},
      {"2(3)", nullptr, true, false, 2, 0, ""},
      {"16.8 #0 * 2.4 #0", &m, true, true, 40.32, 1, "m*m"},
      {"6 #0 / 2 #0", &m, true, true, 3, 1, ""},
      {"6 #0 / 2", &m, true, true, 3, 1, "m"},
      {"1 #0 + 2", &m, false, false, 3, 1, "m"},
      {"2 #0 #1", &ms, true, true, 2, 0, "m s"},
      {"4 #0 / 2 #1", &ms, true, true, 2, 1, "m/s"},
      {"2 #2", &ms, false, false, 2, 0, ""},
      {"2 #", &m, true, true, 2, 0, "m"},  // a marker without digits names entry 0
      {"2 #0", nullptr, true, false, 2, 0, ""},
      {"2 #99999999999999999999999", &m, false, false, 2, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto e = evaluate(c.text, c.units);
    EXPECT_EQ(e.ok, c.ok);
    EXPECT_EQ(e.whole, c.whole);
    EXPECT_EQ(e.operators, c.operators);
    // In a failing row an expected value of 0 means the value is not compared; a nonzero one, such
    // as 7 for 7 / 0, still is.
    if (c.ok || c.value != 0) {
      EXPECT_NEAR(e.q.value, c.value, 1e-12 * std::fabs(c.value) + 1e-15);
    }
    // The unit is compared only on success, so the unit column of a failing row has no effect.
    if (c.ok) {
      EXPECT_EQ(e.q.unit, c.unit);
    }
  }
}

// The rows sit on both sides of kMaxDepth: 256 levels pass and 257 fail. The very long inputs
// would recurse once per character or exponent if enter() did not refuse.
TEST(Arithmetic, DeepNestingClearsOkInsteadOfExhaustingTheStack) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  } cases[] = {
      {"256 parentheses", std::string(256, '(') + "1" + std::string(256, ')'), true},
      {"257 parentheses", std::string(257, '(') + "1" + std::string(257, ')'), false},
      {"a million parentheses", std::string(1000000, '('), false},
      {"a million minus signs", std::string(1000000, '-') + "1", false},
      {"256 minus signs", std::string(256, '-') + "1", true},
      {"a long tower of exponents", [] {
         // Each "^1" opens a level while the one before is still open, because power() recurses
         // for its exponent.
         std::string s = "1";
         for (int i = 0; i < 100000; ++i) s += "^1";
         return s;
       }(), false},
      {"minus signs and parentheses together", [] {
         std::string s;
         // Each pair opens two levels, 400 in all. Neither kind alone would pass 256, so this
         // shows that they share one count.
         for (int i = 0; i < 200; ++i) s += "-(";
         return s + "1" + std::string(200, ')');
       }(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(evaluate(c.text, nullptr).ok, c.ok);
  }
}

}  // namespace
}  // namespace kelvo::reason
