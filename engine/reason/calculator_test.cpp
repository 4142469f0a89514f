// The calculator: the value after the equals sign that ends a line of working.
#include "engine/reason/calculator.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace kelvo::reason {
namespace {

// A row with an empty `want` pins a refusal, so loosening the reader shows up here as much as a
// wrong value does. Some rows differ by little: "2 * -3 =" gives -6 but "-3 + 5 =" gives nothing,
// and spaces after the equals sign are accepted while a line feed is not. In the nested fraction
// the inner 1/2 is 0.5, and 0.5 / 4 gives 0.125.
TEST(Calculator, FillsInTheTableOfLines) {
  struct Case {
    const char *text, *want;
  } cases[] = {
      {"3 \xC3\x97 4 =", "12"},
      {"2 x 3 =", "6"},
      {"16 m x 2.4 m =", "38.4"},
      {"wall area = 16.8 m * 2.4 m =", "40.32"},
      {"10 / 4 =", "2.5"},
      {"1 / 3 =", "0.333333"},
      {"1 / 3000 =", "0.000333333"},
      {"0.1 + 0.2 =", "0.3"},
      {"2^10 =", "1024"},
      {"2 * -3 =", "-6"},
      {"1,200 * 3 =", "3600"},
      {"The total is 3 boxes * 4 =", "12"},
      {"3 apples + 4 apples =", "7"},
      {"100 km/h * 2 h =", "200"},
      {"\\frac{3}{4} \\times 8 =", "6"},
      {"departure 9:30 + 45 min =", "10:15"},
      {"3 * 4 = 12; 12 * 2 =", "24"},
      {"42 =", ""},
      {"3 plus 4 =", ""},
      {"-3 + 5 =", ""},
      {"5 km + 3 m =", ""},
      {"10 apples - 3 =", ""},
      {"7 / 0 =", ""},
      {"x2 + 3 =", ""},
      {"12:30 + 5 =", ""},
      {"1,5 * 2 =", ""},
      {"1e3 * 2 =", ""},
      {"50% of 20 =", ""},
      {"3 * 4 = 12, 12 * 2 =", ""},
      {"a >=", ""},
      {"3 * 4 =\n", ""},
      {"1000000 * 1000000000 =", ""},
      // Beyond the table: trailing spaces, comparisons, other signs and forms.
      {"3 * 4 =   ", "12"},
      {"x != ", ""},
      {"a == ", ""},
      {"2 <=", ""},
      {"=", ""},
      {"", ""},
      {"6 \xC3\xB7 4 =", "1.5"},
      {"5 \xE2\x88\x92 2 =", "3"},
      {"3 ** 2 =", "9"},
      {"width x 4 =", ""},
      {"area: 2 m^2 * 3 =", "6"},
      {"speed = 120 km / 2 h =", "60"},
      {"$3 \\cdot 4$ =", "12"},
      {"\\text{cost} = 4 \\text{ apples} \\times 3 =", "12"},
      {"\\frac{\\frac{1}{2}}{4} =", "0.125"},  // nested: the inner one first
      {"\\dfrac{6}{3} + \\tfrac{1}{2} =", "2.5"},
      {"CO2 * 5 =", ""},
      {"price: 2 \xE2\x82\xAC * 3 =", "6"},
      {"0.5 - 0.5 =", "0"},
      {"-(1) * 0 =", ""},
      {"(1 - 2) * 0.0000001 =", "-1e-07"},
  };
  for (const auto& c : cases) {
    // The expectation sits on one source line for the whole table, so the trace is what tells
    // which row failed.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(pending_arithmetic(c.text), c.want);
  }
}

TEST(Calculator, ALabelOnItsOwnLineRecallsTheLineBefore) {
  // This line ends without an equals sign, so its value, 16.8 * 2.4 = 40.32, is not yet stated and
  // can be recalled. The closing line feed puts each `next` on a line of its own.
  const std::string first = "wall area = 16.8 m * 2.4 m\n";
  struct Case {
    const char *name, *next, *want;
  } cases[] = {
      {"the same label", "wall area =", "40.32"},
      {"other capitals", "Wall Area =", "40.32"},
      {"in bold", "**Wall area** =", "40.32"},
      {"after blank lines", "\n  \n\nwall_area =", "40.32"},
      {"another label", "area =", ""},
      {"a line with another equals sign", "wall area = x =", ""},
      {"a label of spaces only", "   =", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pending_arithmetic(first + c.next), c.want);
  }
  // A previous line that already states its value recalls nothing; nor does a
  // previous line without an equals sign, or none at all.
  EXPECT_EQ(pending_arithmetic("wall area = 40.32\nwall area ="), "");
  EXPECT_EQ(pending_arithmetic("wall area is big\nwall area ="), "");
  // Only blank lines come before the label here, so looking back finds no line to recall from.
  EXPECT_EQ(pending_arithmetic("\n\nwall area ="), "");
}

TEST(Calculator, LabelKeys) {
  EXPECT_EQ(label_of("Wall Area"), "wallarea");
  EXPECT_EQ(label_of("wall_area"), "wallarea");
  EXPECT_EQ(label_of("**Wall area**"), "wallarea");
  // Only ASCII capitals are folded: the first letter keeps its bytes C3 89 and does not become C3
  // A9, so the two spellings of such a word give different keys.
  EXPECT_EQ(label_of("`\xC3\x89t\xC3\xA9`"), "\xC3\x89t\xC3\xA9");  // other bytes stay
}

TEST(Calculator, TheNoteIsExact) {
  // The length is in bytes without the terminator. Rewording the note means updating this number
  // and, if its opening changes, the 40-byte prefix below.
  EXPECT_EQ(std::strlen(kArithmeticNote), 250u);
  EXPECT_EQ(std::string(kArithmeticNote).substr(0, 40), "Where you write a calculation as an expr");
}

// Each input is valid in form but extreme in depth or size. A reader that recursed once per
// bracket or sign with no limit could exhaust the stack, so the expected outcome is a refusal and
// not the value 2.
TEST(Calculator, DeepNestingInsideAndOutsideAClockTermGivesNothing) {
  const std::string open(100000, '('), close(100000, ')');
  EXPECT_EQ(pending_arithmetic(open + "1" + close + " * 2 ="), "");
  EXPECT_EQ(pending_arithmetic("9:00 + " + open + "1" + close + " min ="), "");
  EXPECT_EQ(pending_arithmetic(std::string(100000, '-') + "1 * 2 ="), "");
  // Twenty nines are about 1e20, beyond the range of a 64-bit integer, so the minutes cannot
  // simply be converted and added to the clock time.
  EXPECT_EQ(pending_arithmetic("t = 9:00 + 99999999999999999999 min ="), "");
}

}  // namespace
}  // namespace kelvo::reason
