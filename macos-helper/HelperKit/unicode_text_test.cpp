/*
 * Checks the text helpers with literal UTF-8 inputs: characters are counted and cut by grapheme
 * cluster, code points fall into separate classes, and comparison and trimming follow Unicode
 * rules. Table rows carry a trace or print their code point, so a failure names its input. The
 * threaded test gathers mismatches per thread and asserts after the join.
 */
#include "macos-helper/HelperKit/unicode_text.h"

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace kelvo::helper {
namespace {

TEST(UnicodeText, CharactersAreGraphemeClusters) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t count;
    std::size_t prefix2;  // bytes of the first two characters
  };
  // Counts are in characters, prefixes in bytes: the family emoji is four 4-byte code points and
  // three 3-byte joiners, 25 bytes, so with "!" two characters end at 26. Literals are split after
  // \x81 and \xFF because a following e or b would join the hex escape.
  const Case cases[] = {
      {"empty", "", 0, 0},
      {"ASCII", "abc", 3, 2},
      {"CR LF is one", "\r\nx", 2, 3},
      {"combining mark", "e\xCC\x81" "e\xCC\x81", 2, 6},
      {"family emoji", "\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466!", 2, 26},
      {"flag pair", "\U0001F1EC\U0001F1E7x", 2, 9},
      {"invalid byte counts once", "a\xFF" "b", 3, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(character_count(c.text), c.count);
    EXPECT_EQ(character_prefix(c.text, 2), c.prefix2);
    EXPECT_EQ(character_prefix(c.text, 1000), c.text.size());
  }
}

TEST(UnicodeText, CategoriesAndBreaks) {
  for (char32_t cp : {U'\t', U'\0', char32_t{0x7F}, char32_t{0x85}, char32_t{0x200D}, char32_t{0xFEFF},
                      char32_t{0x200B}, char32_t{0xE0001}}) {
    EXPECT_TRUE(is_control_or_format(cp)) << std::hex << static_cast<std::uint32_t>(cp);
  }
  for (char32_t cp : {U'a', U' ', char32_t{0xA0}, char32_t{0x2028}, char32_t{0x301}, char32_t{0x1F600}}) {
    EXPECT_FALSE(is_control_or_format(cp)) << std::hex << static_cast<std::uint32_t>(cp);
  }
  for (char32_t cp : {U' ', char32_t{0xA0}, char32_t{0x2003}, char32_t{0x3000}, char32_t{0x202F}}) {
    EXPECT_TRUE(is_space_separator(cp)) << std::hex << static_cast<std::uint32_t>(cp);
  }
  // Tab is a control, U+200B a format character and U+2028 a line separator, so looking blank is
  // not enough to be a space separator.
  for (char32_t cp : {U'\t', U'\n', char32_t{0x200B}, char32_t{0x2028}}) {
    EXPECT_FALSE(is_space_separator(cp)) << std::hex << static_cast<std::uint32_t>(cp);
  }
  for (char32_t cp : {U'\n', U'\v', U'\f', U'\r', char32_t{0x85}, char32_t{0x2028}, char32_t{0x2029}}) {
    EXPECT_TRUE(is_line_break(cp)) << std::hex << static_cast<std::uint32_t>(cp);
  }
  // Neighbours of the accepted ranges: 0x09 and 0x0E flank 0x0A to 0x0D, 0x2027 and 0x202A flank
  // 0x2028 and 0x2029.
  for (char32_t cp : {U'\t', char32_t{0x09}, char32_t{0x0E}, char32_t{0x2027}, char32_t{0x202A}}) {
    EXPECT_FALSE(is_line_break(cp)) << std::hex << static_cast<std::uint32_t>(cp);
  }
  EXPECT_TRUE(canonically_equal("Cafe\xCC\x81", "Caf\xC3\xA9"));
  EXPECT_FALSE(canonically_equal("Cafe", "Caf\xC3\xA9"));
  EXPECT_FALSE(canonically_equal("name", "Name"));
}

// Each thread has its own break iterator: counts from several threads at
// once stay right.
TEST(UnicodeText, CountsFromManyThreadsAtOnce) {
  std::vector<std::thread> threads;
  // Sized before the threads start, so no element moves, and each thread increments only its own
  // int without a lock.
  std::vector<int> wrong(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &wrong] {
      std::string text;
      // Gives texts of 1, 11, 21 and 31 characters, so a count taken from another thread's text
      // would differ.
      for (int i = 0; i <= t * 10; ++i) text += "e\xCC\x81";
      for (int k = 0; k < 2000; ++k) {
        if (character_count(text) != static_cast<std::size_t>(t * 10 + 1)) ++wrong[t];
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(wrong[t], 0) << t;
}

}  // namespace
}  // namespace kelvo::helper

namespace kelvo::helper {
namespace {

TEST(UnicodeText, TrimWhiteSpaceAtBothEnds) {
  struct Row {
    const char* in;
    const char* out;
  } rows[] = {
      {"", ""},
      {" \t\n\r\v\f", ""},
      {"  Send  ", "Send"},
      {"\u00a0\u2003Send\u3000", "Send"},             // Zs characters
      {"\u2028Send\u2029\u0085", "Send"},             // line and paragraph separators, NEL
      {"Two  words", "Two  words"},                   // inner space kept
      {"\u200bSend\u200b", "\u200bSend\u200b"},       // a zero-width space is Cf, not white
      {"\xff Send \xff", "\xff Send \xff"},           // invalid bytes stay, and stop the trim
      {" caf\u00e9 ", "caf\u00e9"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.in);
    EXPECT_EQ(trim_white_space(row.in), row.out);
  }
}

}  // namespace
}  // namespace kelvo::helper
