// names_test.cpp: approach-name normalisers and Latin case folding.
#include "engine/runtime/prompts/names.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "engine/protocol/json/unicode.h"

namespace kelvo::runtime::grammar {
namespace {

// Turns one code point into UTF-8, so the case table below can be written in code points for both
// inputs and expected results.
std::string utf8(char32_t cp) {
  std::string s;
  text::append_utf8(s, cp);
  return s;
}

// Sixteen bytes are enough: "U+", at most eight hex digits for a 32-bit value, and the terminating
// zero make eleven.
std::string hex(char32_t cp) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(cp));
  return buf;
}

// The edges of every range of the Latin lower-casing.
TEST(LatinLowerCase, EachRangeEdge) {
  // `upper` is simply the input: rows such as {0xE0, 0xE0} feed a letter that is already
  // lower-case and must come back unchanged.
  struct Case {
    char32_t upper;
    char32_t lower;  // 0: not a letter
  };
  // The rows sit on both sides of each place where the rule changes. The pairing flips there:
  // 0x136 (even) maps to 0x137, but 0x139 (odd) maps to 0x13A, and 0x14A is even again. 0x178 is
  // the one capital whose partner, 0xFF, lies below it.
  const Case cases[] = {
      {0xC0, 0xE0},   {0xC9, 0xE9},   {0xD6, 0xF6},   {0xD7, 0},      {0xD8, 0xF8},
      {0xDE, 0xFE},   {0xDF, 0xDF},   {0xE0, 0xE0},   {0xF6, 0xF6},   {0xF7, 0},
      {0xFF, 0xFF},   {0x100, 0x101}, {0x101, 0x101}, {0x12E, 0x12F}, {0x12F, 0x12F},
      {0x130, 0x130}, {0x131, 0x131}, {0x132, 0x133}, {0x133, 0x133}, {0x136, 0x137},
      {0x137, 0x137}, {0x138, 0x138}, {0x139, 0x13A}, {0x13A, 0x13A}, {0x147, 0x148},
      {0x148, 0x148}, {0x149, 0x149}, {0x14A, 0x14B}, {0x14B, 0x14B}, {0x176, 0x177},
      {0x177, 0x177}, {0x178, 0xFF},  {0x179, 0x17A}, {0x17A, 0x17A}, {0x17D, 0x17E},
      {0x17E, 0x17E}, {0x17F, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(hex(c.upper));
    const std::string in = utf8(c.upper);
    // fold_case keeps a non-letter; the name helpers drop it.
    EXPECT_EQ(fold_case(in), c.lower ? utf8(c.lower) : in);
    EXPECT_EQ(sanitize_name(in), c.lower ? utf8(c.lower) : "");
    // The leading "a" shows whether the character joins a word: a letter extends it, while a
    // non-letter ends it and leaves "a". That "a" is itself a filler word, but it survives because
    // fillers are dropped only while more than two words remain.
    EXPECT_EQ(tidy_name(std::string("a").append(in)), c.lower ? std::string("a").append(utf8(c.lower)) : "a");
  }
}

TEST(FoldCase, KeepsTheByteLength) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The literals "\xC3" "A" are split because a hex escape would otherwise swallow the "A" as
  // another digit. The characters @ [ ` { are the ASCII neighbours of the two letter ranges and
  // catch an off-by-one in the bounds.
  const Case cases[] = {
      {"ÀÉÎÕÜ Ÿ Ĳ ß × İ", "àéîõü ÿ ĳ ß × İ"},
      {"AZaz@[`{09", "azaz@[`{09"},
      {"\xC3" "A", "\xC3" "a"},          // a lead byte without its continuation
      {"x\xC3", "x\xC3"},                // cut off at the end
      {"\xC6\x81 \xE2\x82\xAC", "\xC6\x81 \xE2\x82\xAC"},  // other scripts unchanged
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    const std::string got = fold_case(c.in);
    EXPECT_EQ(got, c.want);
    // Fails even if a row's `want` was itself written with a different length from its input.
    EXPECT_EQ(got.size(), c.in.size());
  }
}

TEST(SanitizeName, StoredFormOfNames) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The last two rows both build 65 bytes. With "é" the cut at 64 lands on its second byte, so it
  // backs up to 63; with " b" the cut leaves a hyphen as byte 64, which is then stripped.
  const Case cases[] = {
      {"  Risk & Failure_modes!  ", "risk-failure-modes"},
      {"Zürich ÉTUDE", "zürich-étude"},
      {"a b c d e f", "a-b-c-d"},
      {"Bad Name 3!!", "bad-name-3"},
      {"cost-first", "cost-first"},
      {"don't", "dont"},
      {"a\tb\nc", "abc"},
      {"--a__b  -c--", "a-b-c"},
      {"a×b", "ab"},
      {"× ÷ ſ", ""},
      {"", ""},
      {"?!. ,;", ""},
      {std::string(70, 'x'), std::string(64, 'x')},
      {std::string(63, 'x') + "é", std::string(63, 'x')},
      {std::string(63, 'x') + " b", std::string(63, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(sanitize_name(c.in), c.want);
  }
}

TEST(TidyName, InventedNames) {
  struct Case {
    std::string in;
    std::string want;
  };
  // "cost of the" loses only "the", since two words must remain. The "in" of "Trade offs in
  // practice" stays because only trailing fillers go, and that trimming runs after the cut to four
  // words. In the row of 40 and 40 letters, 40 + 1 + 23 makes the 64-byte limit.
  const Case cases[] = {
      {"The View Of The", "the-view"},
      {"Trade offs in practice at scale", "trade-offs-in-practice"},
      {"In the", "in-the"},
      {"don't", "don-t"},
      {"cost of the", "cost-of"},
      {"price per seat or", "price-per-seat"},
      {"one two three four five", "one-two-three-four"},
      {"Zürich ÉTUDE", "zürich-étude"},
      {"a×b", "a-b"},
      {"ceny dla", "ceny-dla"},
      {"", ""},
      {"--", ""},
      {std::string(40, 'a') + " " + std::string(40, 'b'),
       std::string(40, 'a') + "-" + std::string(23, 'b')},
      {std::string(63, 'a') + " " + std::string(5, 'b'), std::string(63, 'a')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(tidy_name(c.in), c.want);
  }
}

}  // namespace
}  // namespace kelvo::runtime::grammar
