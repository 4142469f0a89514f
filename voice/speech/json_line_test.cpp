// The voice process's compact writer: key order at every level, number
// forms, duplicates and strings.
#include "voice/speech/json_line.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace kelvo::speech {
namespace {

// Checks the compact writer by comparing whole output lines with exact expected text. This test
// parses JSON text first, so sorting, duplicate keys and string escapes are checked on values as
// the parser builds them. The number test mostly builds its values directly, which lets it cover
// floats, NaN and infinity.
TEST(CompactLine, KeysAreSortedBytewiseAtEveryLevelAndTheLastDuplicateIsKept) {
  struct Case {
    const char* text;
    const char* line;
  };
  // Bytewise order puts "B" (0x42) before "_" (0x5F) and "a" (0x61), a prefix before the longer
  // key, and "é" last, as its UTF-8 form starts above the ASCII range.
  const Case cases[] = {
      {R"({"b":1,"a":[{"d":true,"c":null}],"c":{"z":{"y":"x","b":[]},"a":{}}})",
       R"({"a":[{"c":null,"d":true}],"b":1,"c":{"a":{},"z":{"b":[],"y":"x"}}})"},
      {R"({"a":"_","é":1,"_":2,"B":3,"aa":4})", R"({"B":3,"_":2,"a":"_","aa":4,"é":1})"},
      {R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})"},
      {R"( [ 1 , "\u0001\n\"" ] )", R"([1,"\u0001\n\""])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    json::Value v;
    ASSERT_TRUE(json::parse(c.text, v));
    EXPECT_EQ(compact_line(v), c.line);
  }
}

// The form depends on how the number was made as well as on its size: parsed "10" stays an
// integer, while parsed "1e2" is written "100.0".
TEST(CompactLine, IntegersStayIntegersAndOtherNumbersAreShortestWithWholeOnesAsPointZero) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    json::Value value;
    const char* text;
  };
  // 1e15 and 1e16 sit on either side of the switch to exponent form, and 0.1 + 0.2 needs all 17
  // digits to round-trip.
  const Case cases[] = {
      {json::Value(7), "7"},
      {json::Value(-3), "-3"},
      {json::parse_or_null("10"), "10"},
      {json::Value(2.0), "2.0"},
      {json::parse_or_null("1e2"), "100.0"},
      {json::parse_or_null("2.50"), "2.5"},
      {json::Value(0.25), "0.25"},
      {json::Value(0.1 + 0.2), "0.30000000000000004"},
      {json::Value(-0.0), "-0.0"},
      {json::Value(1e300), "1e300"},
      {json::Value(1e16), "1e16"},
      {json::Value(1e15), "1000000000000000.0"},
      {json::Value(123456789012345680000.0), "1.2345678901234568e20"},
      {json::Value(0.00001), "0.00001"},
      {json::Value(-1.5e-7), "-1.5e-7"},
      {json::Value(1.1f), "1.1"},
      {json::Value(1.0f), "1.0"},
      {json::Value(nan), "null"},
      {json::Value(-inf), "null"},
      {json::Value(true), "true"},
      {json::Value("é\xff"), "\"é\xEF\xBF\xBD\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(compact_line(c.value), c.text);
  }
}

}  // namespace
}  // namespace kelvo::speech
