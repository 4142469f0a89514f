#include "engine/protocol/json/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace kelvo::json {
namespace {

std::string written(const Value& v) { return v.dump(); }

std::string parse_error(std::string_view text) {
  Value v;
  std::string error;
  EXPECT_FALSE(parse(text, v, &error)) << text;
  return error;
}

// Text in, compact text out: whitespace goes, numbers take the writer's form,
// escapes are decoded and re-escaped only where the writer must.
TEST(JsonTest, RoundTrips) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {R"({"a":1,"a":2})", R"({"a":1,"a":2})"},
      {R"([1,2.5,"x",true,false,null])", R"([1,2.5,"x",true,false,null])"},
      {" \t\r\n{ \"k\" : [ ] , \"o\" : { } , \"n\":[ [ ] , { \"z\" : null } ] } \n",
       R"({"k":[],"o":{},"n":[[],{"z":null}]})"},
      {R"("\"\\\/\b\f\n\r\t")", R"("\"\\/\b\f\n\r\t")"},
      {R"("\u0000\u001B\u001f\u0020\u007F")", "\"\\u0000\\u001b\\u001f \x7f\""},
      {R"("\u00e9\u4E2D")", "\"\xC3\xA9\xE4\xB8\xAD\""},
      {"\"\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80\"", "\"\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80\""},
      {"\"\xC3\x28\"", "\"\xEF\xBF\xBD(\""},  // invalid UTF-8 is repaired on output
      {"1.0", "1"},
      {"1e2", "100"},
      {"-2.50", "-2.5"},
      {"0.1", "0.1"},
      {"1E+15", "1e+15"},
      {"1.5e-7", "1.5e-07"},
      {"100000000000000", "100000000000000"},
      {"100000000000000.0", "100000000000000"},
      {"9223372036854775807", "9223372036854775807"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"9223372036854775808", "9223372036854776000"},
      {"12345678901234567890", "12345678901234567000"},
      {"123456789012345678901234567890", "1.2345678901234568e+29"},
      {"-0", "-0"},
      {"-0.0", "-0"},
      {"0", "0"},
      {"4.9e-324", "5e-324"},
      {"1e-400", "0"},
      {"-1e-400", "-0"},
      {"0.0000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "0000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "0000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "0000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "00000000000000000000000000000000000000000000000000001",
       "0"},
      {"0e999999999999999999999", "0"},
      {"[\"abcdefghijklmnopqrstuvwxyz\\n0123456789\\\"abcdefghij\"]",
       "[\"abcdefghijklmnopqrstuvwxyz\\n0123456789\\\"abcdefghij\"]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Value v;
    std::string error;
    ASSERT_TRUE(parse(c.in, v, &error)) << error;
    EXPECT_EQ(written(v), c.out);
    EXPECT_EQ(written(parse_or_null(c.out)), c.out);  // the output is a fixed point
  }
}

// Every error the parser reports, with its exact text and position.
TEST(JsonTest, ErrorsNameTheByte) {
  struct Case {
    std::string in;
    const char* error;
  } cases[] = {
      {"", "unexpected end at byte 0"},
      {"  ", "unexpected end at byte 2"},
      {"[", "unexpected end at byte 1"},
      {"{\"a\":", "unexpected end at byte 5"},
      {"[1 ,", "unexpected end at byte 4"},
      {"[1,]", "invalid value at byte 3"},
      {"{\"a\":1,}", "expected key at byte 7"},
      {"{", "expected key at byte 1"},
      {"{ 1:2}", "expected key at byte 2"},
      {"{\"a\":1, ", "expected key at byte 8"},
      {"{\"a\" 1}", "expected : at byte 5"},
      {"{\"a\"", "expected : at byte 4"},
      {"{\"a\":1 \"b\"", "expected , or } at byte 7"},
      {"{\"a\":1]", "expected , or } at byte 6"},
      {"[1 2]", "expected , or ] at byte 3"},
      {"[1}", "expected , or ] at byte 2"},
      {"[nullx]", "expected , or ] at byte 5"},
      {"{\"a\":1 ", "unterminated object at byte 7"},
      {"[1", "unterminated array at byte 2"},
      {"\"abc", "unterminated string at byte 4"},
      {"\"ab\\", "unterminated escape at byte 4"},
      {"\"a\tb\"", "control character in string at byte 2"},
      {"\"a\nb\"", "control character in string at byte 2"},
      {"{\"k\x01\":1}", "control character in string at byte 3"},
      {"\"\\x\"", "bad escape at byte 3"},
      {"\"\\U0041\"", "bad escape at byte 3"},
      {"\"\\u12G4\"", "bad \\u escape at byte 6"},
      {"\"\\uG", "bad \\u escape at byte 3"},
      {"\"\\u12", "bad \\u escape at byte 3"},
      {"\"\\u123\"", "bad \\u escape at byte 7"},
      {"\"\\uD83D\\u12G4\"", "bad \\u escape at byte 12"},
      {"\"\\uD83D\\u00\"", "bad \\u escape at byte 9"},
      {"tru", "invalid literal at byte 0"},
      {" nul", "invalid literal at byte 1"},
      {"[fals]", "invalid literal at byte 1"},
      {"True", "invalid value at byte 0"},
      {"nullx", "trailing characters at byte 4"},
      {"+1", "invalid value at byte 0"},
      {".5", "invalid value at byte 0"},
      {"-", "invalid value at byte 1"},
      {"-x", "invalid value at byte 1"},
      {"NaN", "invalid value at byte 0"},
      {"Infinity", "invalid value at byte 0"},
      {"'a'", "invalid value at byte 0"},
      {"\xEF\xBB\xBF{}", "invalid value at byte 0"},  // a byte order mark is no whitespace
      {"01", "leading zero at byte 0"},
      {"[-01]", "leading zero at byte 2"},
      {"1.", "invalid number at byte 2"},
      {"1.e5", "invalid number at byte 2"},
      {"1e", "invalid number at byte 2"},
      {"1e+", "invalid number at byte 3"},
      {"1E-x", "invalid number at byte 3"},
      {"1e400", "number out of range at byte 5"},
      {"[-1e400]", "number out of range at byte 7"},
      {std::string("1") + std::string(400, '0'), "number out of range at byte 401"},
      {"true false", "trailing characters at byte 5"},
      {"{} {}", "trailing characters at byte 3"},
      {"1 2", "trailing characters at byte 2"},
      {"0x10", "trailing characters at byte 1"},
      {std::string("\"a\0b\"", 5), "control character in string at byte 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(parse_error(c.in), c.error);
    EXPECT_TRUE(parse_or_null(c.in).is_null());
  }
}

TEST(JsonTest, NestingIsLimitedTo512Containers) {
  const std::string ok = std::string(512, '[') + std::string(512, ']');
  Value v;
  std::string error;
  ASSERT_TRUE(parse(ok, v, &error)) << error;
  EXPECT_EQ(written(v), ok);

  EXPECT_EQ(parse_error(std::string(513, '[') + std::string(513, ']')),
            "nesting too deep at byte 512");
  EXPECT_EQ(parse_error(std::string(512, '[') + "{}" + std::string(512, ']')),
            "nesting too deep at byte 512");

  std::string objects;
  for (int i = 0; i < 512; ++i) objects += "{\"a\":";
  objects += "1" + std::string(512, '}');
  ASSERT_TRUE(parse(objects, v, &error)) << error;
  EXPECT_EQ(v["a"]["a"]["a"].kind(), Kind::kObject);
}

// \u escapes become UTF-8; surrogate escapes pair up or become U+FFFD; raw
// bytes are kept as they are, valid or not.
TEST(JsonTest, StringBytesAfterParsing) {
  struct Case {
    const char* in;
    std::string bytes;
  } cases[] = {
      {R"("\uD83D\uDE00")", "\xF0\x9F\x98\x80"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\uDBFF\uDFFF")", "\xF4\x8F\xBF\xBF"},
      {R"("\uD83Dx")", "\xEF\xBF\xBDx"},
      {R"("\uD83D\u0041")", "\xEF\xBF\xBD" "A"},
      {R"("\uD83D\uD83D\uDE00")", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
      {R"("\uD83D\n")", "\xEF\xBF\xBD\n"},
      {R"("\uD83D")", "\xEF\xBF\xBD"},
      {R"("\uD83D\u004")", ""},  // fewer than six bytes left: U+FFFD, then a bad escape
      {R"("\uDE00")", "\xEF\xBF\xBD"},
      {R"("\uDE00\uD83D")", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {R"("\u0000")", std::string(1, '\0')},
      {R"("\u007f\u0080\u07FF\u0800\uFFFF")", "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF"},
      {"\"\xC3\x28\"", "\xC3\x28"},
      {"\"\xFF\xFE\x80\"", "\xFF\xFE\x80"},
      {"\"\x7F\"", "\x7F"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Value v;
    if (c.bytes.empty()) {
      EXPECT_FALSE(parse(c.in, v));
      continue;
    }
    ASSERT_TRUE(parse(c.in, v));
    EXPECT_EQ(v.as_string(), c.bytes);
  }
}

// write_string: escapes, and one U+FFFD per invalid stretch (the longest valid
// beginning of a sequence, at least one byte). Long inputs put the special
// byte past the first eight-byte word.
TEST(JsonTest, WriteStringEscapesAndRepairs) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"", "\"\""},
      {"plain / text \x7F", "\"plain / text \x7F\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
      {"\x01\x1b\x1f", "\"\\u0001\\u001b\\u001f\""},
      {std::string(1, '\0'), "\"\\u0000\""},
      {"\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF", "\"\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF\""},
      {"\xC3\x28", "\"" + fffd + "(\""},
      {"\xE2\x82", "\"" + fffd + "\""},
      {"\xE2\x28\xA1", "\"" + fffd + "(" + fffd + "\""},
      {"\xED\xA0\x80", "\"" + fffd + fffd + fffd + "\""},
      {"\xF0\x9F\x98\x41", "\"" + fffd + "A\""},
      {"\xF0\x9F\x98", "\"" + fffd + "\""},
      {"\xF4\x90\x80\x80", "\"" + fffd + fffd + fffd + fffd + "\""},
      {"\xC0\x80", "\"" + fffd + fffd + "\""},
      {"\xE0\x80\x80", "\"" + fffd + fffd + fffd + "\""},
      {"\xE4\xB8\x41", "\"" + fffd + "A\""},
      {"\xDF\xBF\xC2", "\"\xDF\xBF" + fffd + "\""},
      {"\xFF\xFE", "\"" + fffd + fffd + "\""},
      {"\xC3\"", "\"" + fffd + "\\\"\""},
      {"abcdefghijklm\xC3(nopqrstuvwxyz", "\"abcdefghijklm" + fffd + "(nopqrstuvwxyz\""},
      {"abcdefghijklmnop\nqrstuvwxyz\x01", "\"abcdefghijklmnop\\nqrstuvwxyz\\u0001\""},
      {"abcdefgh\xC3\xA9ijklmnopq\xE2\x82\xACrstuvwx",
       "\"abcdefgh\xC3\xA9ijklmnopq\xE2\x82\xACrstuvwx\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    std::string out = "x";
    write_string(out, c.in);
    EXPECT_EQ(out, "x" + c.out);  // appends, never clears
  }
}

// Large texts leave the caller's string for buffers of the writer's own and
// come back in one piece: every size around those limits, into a fresh
// string, after existing content, and into a string with room to spare.
TEST(JsonTest, LargeWritesAreWhole) {
  for (std::size_t n : {std::size_t{65530}, std::size_t{70000}, std::size_t{3000000}}) {
    SCOPED_TRACE(n);
    Value doc = Value::array();
    std::string want = "[";
    for (std::size_t i = 0; want.size() < n; ++i) {
      const std::string item(i % 50, static_cast<char>('a' + i % 26));
      if (i) want += ',';
      want += '"';
      want += item;
      want += '"';
      doc.push(item);
    }
    const std::string big(2 * 1024 * 1024 + 3, 'z');  // longer than a buffer of the writer
    doc.push(big);
    want += ",\"";
    want += big;
    want += "\"]";

    EXPECT_EQ(doc.dump(), want);
    std::string after = "prefix";
    doc.write(after);
    EXPECT_EQ(after, "prefix" + want);
    std::string roomy;
    roomy.reserve(want.size() + 100);
    roomy = "p";
    doc.write(roomy);
    EXPECT_EQ(roomy, "p" + want);
  }
}

// Each special byte at every place of strings around the 16- and 8-byte
// steps of the scanners: the parser decodes it (or names its byte), the
// writer escapes or repairs it, and the text reads back the same.
TEST(JsonTest, SpecialBytesAtEveryPlace) {
  struct Special {
    const char* name;
    std::string raw;      // in the parsed text
    std::string decoded;  // the bytes it parses to; empty: a parse error
    std::string written;  // what the writer makes of `decoded`
  } specials[] = {
      {"quote", "\\\"", "\"", "\\\""},
      {"backslash", "\\\\", "\\", "\\\\"},
      {"line feed", "\\n", "\n", "\\n"},
      {"u escape", "\\u00e9\\u001b", "\xC3\xA9\x1B", "\xC3\xA9\\u001b"},
      {"surrogates", "\\uD83D\\uDE00", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"utf-8", "\xE2\x82\xAC", "\xE2\x82\xAC", "\xE2\x82\xAC"},
      {"invalid utf-8", "\xC3(", "\xC3(", "\xEF\xBF\xBD("},
      {"raw tab", "\t", "", ""},
  };
  for (const Special& sp : specials) {
    for (std::size_t len = 0; len <= 40; ++len) {
      for (std::size_t at = 0; at <= len; ++at) {
        SCOPED_TRACE(std::string(sp.name) + " at " + std::to_string(at) + " of " + std::to_string(len));
        std::string text = "\"", want, out = "\"";
        for (std::size_t i = 0; i <= len; ++i) {
          if (i == at) {
            text += sp.raw;
            want += sp.decoded;
            out += sp.written;
          }
          if (i < len) {
            const char c = static_cast<char>('a' + i % 26);
            text += c;
            want += c;
            out += c;
          }
        }
        text += '"';
        out += '"';
        Value v;
        std::string error;
        if (sp.decoded.empty()) {
          EXPECT_FALSE(parse(text, v, &error));
          EXPECT_EQ(error, "control character in string at byte " + std::to_string(1 + at));
          continue;
        }
        ASSERT_TRUE(parse(text, v, &error)) << error;
        EXPECT_EQ(v.as_string(), want);
        EXPECT_EQ(written(v), out);
      }
    }
  }
}

// Containers from 512 members or elements up keep the buffer they were
// gathered in; each is whole and in order, also several at one depth in a
// row, one inside another, and duplicate keys; copies still clone on change.
TEST(JsonTest, LargeContainersAreWhole) {
  for (std::size_t n : {std::size_t{511}, std::size_t{512}, std::size_t{513}, std::size_t{5000}}) {
    SCOPED_TRACE(n);
    std::string object = "{", array = "[";
    for (std::size_t i = 0; i < n; ++i) {
      if (i) {
        object += ',';
        array += ',';
      }
      object += "\"k" + std::to_string(i % (n - 10)) + "\":" + std::to_string(i);  // the last ten repeat keys
      array += "\"s" + std::to_string(i) + "\"";
    }
    object += '}';
    array += ']';
    const std::string text = "[" + object + "," + array + "," + object + ",{\"in\":" + array + "," +
                             "\"x\":[" + array + "," + array + "]}]";
    Value v;
    ASSERT_TRUE(parse(text, v));
    EXPECT_EQ(written(v), text);
    ASSERT_EQ(v.size(), 4u);
    for (const Value* o : {&v[0], &v[2]}) {
      ASSERT_EQ(o->size(), n);
      EXPECT_EQ(o->members()[n - 1].first, "k9");
      EXPECT_EQ((*o)["k9"].as_int(-1), static_cast<std::int64_t>(n - 1));  // the last duplicate
      EXPECT_EQ((*o)["k10"].as_int(-1), 10);
    }
    ASSERT_EQ(v[1].size(), n);
    EXPECT_EQ(v[1][n - 1].as_string(), "s" + std::to_string(n - 1));
    EXPECT_EQ(v[3]["x"][1][n / 2].as_string(), "s" + std::to_string(n / 2));

    Value copy = v[1];
    copy.push(1);
    EXPECT_EQ(v[1].size(), n);
    EXPECT_EQ(copy.size(), n + 1);
  }
}

// parse_members hands over each member of the objects one level inside the
// top-level value, in order, with their holder; everything else is kept.
TEST(JsonTest, ParseMembersHandsTheSecondLevel) {
  struct Case {
    const char* text;
    const char* kept;    // `out` afterwards
    const char* handed;  // holder index, holder key (- in an array), key=value; per member
  } cases[] = {
      {R"({"a": {"x": [1, "s"], "y": "t"}, "b": 5, "c": {"z": {"deep": [1, {"q": 2}]}}, "": {"e": null}})",
       R"({"a":{},"b":5,"c":{},"":{}})",
       R"(0 a x=[1,"s"];0 a y="t";2 c z={"deep":[1,{"q":2}]};3  e=null;)"},
      {R"([{"x": 1}, [{"y": 2}], 3, {}, {"z": {"w": []}, "z": -0}])", R"([{},[{"y":2}],3,{},{}])",
       R"(0 - x=1;4 - z={"w":[]};4 - z=-0;)"},
      {R"({"a": [{"x": 1}], "b": {}})", R"({"a":[{"x":1}],"b":{}})", ""},
      {R"("text")", R"("text")", ""},
      {"{}", "{}", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string handed;
    const MemberTaker take = [&handed](const Holder& h, std::string& key, Value& value) {
      handed += std::to_string(h.index) + " " + (h.key ? *h.key : std::string("-")) + " " + key + "=" +
                written(value) + ";";
      return true;
    };
    Value out;
    std::string error;
    ASSERT_TRUE(parse_members(c.text, out, take, &error)) << error;
    EXPECT_EQ(written(out), c.kept);
    EXPECT_EQ(handed, c.handed);
  }
}

// A handed member's value is read into the previous member's: strings and
// arrays of any length and kind follow one another, and a value the taker
// kept a copy of, or moved away, is never changed by the next member.
TEST(JsonTest, ParseMembersValuesStandAlone) {
  const std::vector<std::string> values = {
      R"(["xx","a string longer than the inline buffer"])", R"(["z"])", R"("str")", "[]",
      R"([[1,2],[3]])", R"([1,{"k":"v"}])", R"(["a string longer than the inline buffer",2,null])",
      R"("another string longer than the inline buffer")", "[true]", "7", "[\"\xC3\xA9\\n\\\"quoted\\\" \"]",
      R"(["","",""])", R"({"o":["p"]})", R"([["nested",["deeper"]],"x"])", "[0.5]"};
  std::string text = R"({"m": {)";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) text += ',';
    text += "\"k" + std::to_string(i) + "\":" + values[i];
  }
  text += "}}";
  for (int mode = 0; mode < 3; ++mode) {  // read only, keep a copy, move away
    SCOPED_TRACE(mode);
    std::vector<std::string> seen;
    std::vector<Value> kept;
    const MemberTaker take = [&](const Holder&, std::string&, Value& value) {
      seen.push_back(written(value));
      if (mode == 1) kept.push_back(value);
      if (mode == 2) kept.push_back(std::move(value));
      return true;
    };
    Value out;
    ASSERT_TRUE(parse_members(text, out, take));
    EXPECT_EQ(seen, values);
    if (mode == 0) continue;
    ASSERT_EQ(kept.size(), values.size());
    for (std::size_t i = 0; i < values.size(); ++i) EXPECT_EQ(written(kept[i]), values[i]);
  }
}

// parse_members fails exactly as parse does, also inside handed members,
// and a taker's refusal names the byte after the refused value.
TEST(JsonTest, ParseMembersErrors) {
  const std::vector<std::string> texts = {
      R"({"a":{"x":[1,}})", R"({"a":{"x":"\u12"}})", R"({"a":{"x" 1}})", R"({"a":{"x":1,}})",
      R"({"a":{"x":1})", R"([{"a":tru}])", R"({"a":{"x":1}} x)", "{\"a\":{\"x\":\"tab\t\"}}",
      R"({"a":{"x":[[[[1e400]]]]}})", "[{\"a\":" + std::string(600, '[') + std::string(600, ']') + "}]",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    Value whole, handed;
    std::string want, got;
    EXPECT_FALSE(parse(text, whole, &want));
    EXPECT_FALSE(parse_members(text, handed, [](const Holder&, std::string&, Value&) { return true; }, &got));
    EXPECT_EQ(got, want);
  }
  std::string error;
  Value out;
  const MemberTaker refuse_y = [](const Holder&, std::string& key, Value&) { return key != "y"; };
  EXPECT_FALSE(parse_members(R"({"a":{"x":1,"y":[2],"z":3}})", out, refuse_y, &error));
  EXPECT_EQ(error, "member refused at byte 19");
}

TEST(JsonTest, NumberFormatting) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    Value v;
    const char* out;
  } cases[] = {
      {Value(3.0), "3"},
      {Value(-3.0), "-3"},
      {Value(100000000000000.0), "100000000000000"},
      {Value(-999999999999999.0), "-999999999999999"},
      {Value(1e15), "1e+15"},
      {Value(1e16), "1e+16"},
      {Value(1.5e-7), "1.5e-07"},
      {Value(1e-5), "1e-05"},
      {Value(0.001), "0.001"},
      {Value(0.1), "0.1"},
      {Value(123.456), "123.456"},
      {Value(123456789012345.6), "123456789012345.6"},
      {Value(1.2345678901234568e+20), "123456789012345680000"},
      {Value(1.7976931348623157e308), "1.7976931348623157e+308"},
      {Value(5e-324), "5e-324"},
      {Value(nan), "null"},
      {Value(inf), "null"},
      {Value(-inf), "null"},
      {Value(-0.0), "-0"},
      {Value(0.0), "0"},
      {Value(0.7f), "0.7"},
      {Value(static_cast<double>(0.7f)), "0.699999988079071"},
      {Value(3.0f), "3"},
      {Value(-0.0f), "-0"},
      {Value(1e20f), "1e+20"},
      {Value(1.1f), "1.1"},
      {Value(std::numeric_limits<float>::infinity()), "null"},
      {Value(0), "0"},
      {Value(-42), "-42"},
      {Value(4000000000u), "4000000000"},
      {Value(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {Value(std::numeric_limits<std::int64_t>::max()), "9223372036854775807"},
      {Value(std::numeric_limits<std::uint64_t>::max()), "18446744073709552000"},
      {Value(true), "true"},
      {Value(false), "false"},
      {Value(), "null"},
      {Value(nullptr), "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(written(c.v), c.out);
  }
}

// The constructors' number flags and the integer reads, saturating.
TEST(JsonTest, NumberFlagsAndIntegerReads) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    const char* name;
    Value v;
    bool integral;
    bool single;
    std::int64_t as_int;
    std::uint64_t as_uint;
  } cases[] = {
      {"int", Value(-7), true, false, -7, 0},
      {"long long max", Value(kMax), true, false, kMax, static_cast<std::uint64_t>(kMax)},
      {"long long min", Value(kMin), true, false, kMin, 0},
      {"unsigned 2^63-1", Value(static_cast<std::uint64_t>(kMax)), true, false, kMax,
       static_cast<std::uint64_t>(kMax)},
      {"unsigned 2^63", Value(static_cast<std::uint64_t>(kMax) + 1), false, false, kMax,
       static_cast<std::uint64_t>(kMax)},
      {"double 2.9", Value(2.9), false, false, 2, 2},
      {"double -2.9", Value(-2.9), false, false, -2, 0},
      {"double 1e300", Value(1e300), false, false, kMax, static_cast<std::uint64_t>(kMax)},
      {"double -1e300", Value(-1e300), false, false, kMin, 0},
      {"double 2^63", Value(9223372036854775808.0), false, false, kMax,
       static_cast<std::uint64_t>(kMax)},
      {"double -2^63", Value(-9223372036854775808.0), false, false, kMin, 0},
      {"NaN", Value(std::nan("")), false, false, 0, 0},
      {"infinity", Value(std::numeric_limits<double>::infinity()), false, false, kMax,
       static_cast<std::uint64_t>(kMax)},
      {"float 2.5", Value(2.5f), false, true, 2, 2},
      {"parsed integer", parse_or_null("255"), true, false, 255, 255},
      {"parsed 1.0", parse_or_null("1.0"), false, false, 1, 1},
      {"parsed -0", parse_or_null("-0"), false, false, 0, 0},
      {"parsed big", parse_or_null("12345678901234567890"), false, false, kMax,
       static_cast<std::uint64_t>(kMax)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(c.v.is_number());
    EXPECT_EQ(c.v.is_integral(), c.integral);
    EXPECT_EQ(c.v.is_single(), c.single);
    EXPECT_EQ(c.v.as_int(99), c.as_int);
    EXPECT_EQ(c.v.as_uint(99), c.as_uint);
  }
  EXPECT_EQ(Value("5").as_int(99), 99);
  EXPECT_EQ(Value(true).as_uint(99), 99u);
  EXPECT_EQ(Value(kMax).as_number(0), 9223372036854775808.0);
  EXPECT_TRUE(std::signbit(parse_or_null("-0").as_number(1)));
}

// Reads never fail: other kinds, missing members and out-of-range indexes give
// the fallback or the shared empty constants.
TEST(JsonTest, ReadsFallBack) {
  const Value arr = parse_or_null("[1,2,3]");
  const Value obj = parse_or_null(R"({"a":true,"s":"text"})");
  const Value str("abc");

  EXPECT_EQ(&arr[5], &kNull);
  EXPECT_EQ(&arr["a"], &kNull);
  EXPECT_EQ(&obj["missing"], &kNull);
  EXPECT_EQ(obj.find("missing"), nullptr);
  EXPECT_EQ(arr.find("a"), nullptr);
  EXPECT_EQ(&obj[0], &kNull);
  EXPECT_EQ(&obj.items(), &kEmptyArray);
  EXPECT_EQ(&arr.members(), &kEmptyMembers);
  EXPECT_EQ(&str.items(), &kEmptyArray);
  EXPECT_EQ(str.size(), 0u);
  EXPECT_EQ(Value(5).size(), 0u);
  EXPECT_EQ(arr.size(), 3u);
  EXPECT_EQ(obj.size(), 2u);

  EXPECT_EQ(&arr.as_string(), &kEmpty);
  EXPECT_EQ(obj["s"].as_string(), "text");
  EXPECT_EQ(obj["s"].as_string("fb"), "text");
  EXPECT_EQ(obj["a"].as_string("fb"), "fb");
  EXPECT_TRUE(obj["a"].as_bool(false));
  EXPECT_FALSE(Value(1).as_bool(false));  // numbers are not booleans
  EXPECT_TRUE(Value("true").as_bool(true) && !Value("true").as_bool(false));
  EXPECT_EQ(obj["s"].as_number(-1), -1);
  EXPECT_EQ(Value(static_cast<const char*>(nullptr)).as_string(), "");
}

TEST(JsonTest, DuplicateKeysLastWins) {
  Value v = parse_or_null(R"({"a":1,"b":0,"a":2})");
  ASSERT_EQ(v.size(), 3u);
  EXPECT_EQ(v["a"].as_int(0), 2);
  EXPECT_EQ(v.find("a"), &v.members()[2].second);
  EXPECT_EQ(written(v), R"({"a":1,"b":0,"a":2})");

  Value& stored = v.set("a", 3);
  EXPECT_EQ(&stored, &v.members()[2].second);
  EXPECT_EQ(written(v), R"({"a":1,"b":0,"a":3})");

  v.set("c", "x");
  v.set("b", Value::array());
  EXPECT_EQ(written(v), R"({"a":1,"b":[],"a":3,"c":"x"})");

  // A key viewing a string inside the object survives the vector's growth.
  Value chain = Value::object();
  chain.set("k0", "k1");
  for (int i = 0; i < 20; ++i) {
    const std::string name = std::string("k").append(std::to_string(i));
    chain.set(chain[name].as_string(), std::string("k").append(std::to_string(i + 2)));
  }
  EXPECT_EQ(chain.size(), 21u);
  EXPECT_EQ(chain.members().back().first, "k20");
  EXPECT_EQ(chain["k20"].as_string(), "k21");
}

// Copies share payloads; set and push clone a shared payload one level deep,
// so neither side sees the other's later changes.
TEST(JsonTest, CopiesAreIsolated) {
  Value a = parse_or_null(R"({"list":[1,2],"inner":{"x":1}})");
  const Value b = a;
  const Value* b_list = &b["list"];

  a.set("y", 2);
  EXPECT_EQ(a.size(), 3u);
  EXPECT_EQ(b.size(), 2u);

  // Changing a nested payload goes through the returned references, each of
  // which clones its own level.
  Value& list = a.set("list", a["list"]);
  list.push(3);
  a.set("inner", a["inner"]).set("x", 9);
  EXPECT_EQ(written(a), R"({"list":[1,2,3],"inner":{"x":9},"y":2})");
  EXPECT_EQ(written(b), R"({"list":[1,2],"inner":{"x":1}})");
  EXPECT_EQ(&b["list"], b_list);

  Value arr = Value::array();
  arr.push(1);
  Value copy = arr;
  arr.push(2);
  EXPECT_EQ(copy.size(), 1u);
  copy.push("c");
  EXPECT_EQ(written(arr), "[1,2]");
  EXPECT_EQ(written(copy), R"([1,"c"])");

  // Moving takes the payload and leaves the source null.
  Value moved = std::move(arr);
  EXPECT_TRUE(arr.is_null());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(written(moved), "[1,2]");
  moved = std::move(moved);
  EXPECT_EQ(written(moved), "[1,2]");
}

// set and push on a value of another kind drop its content first.
TEST(JsonTest, SetAndPushChangeTheKind) {
  struct Case {
    const char* name;
    Value start;
    bool use_set;
    const char* out;
  } cases[] = {
      {"set on a number", Value(5), true, R"({"k":1})"},
      {"set on null", Value(), true, R"({"k":1})"},
      {"set on a string", Value("abc"), true, R"({"k":1})"},
      {"set on an array", parse_or_null("[1,2]"), true, R"({"k":1})"},
      {"push on a string", Value("abc"), false, "[1]"},
      {"push on a boolean", Value(true), false, "[1]"},
      {"push on an object", parse_or_null(R"({"a":1})"), false, "[1]"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Value& stored = c.use_set ? c.start.set("k", 1) : c.start.push(1);
    EXPECT_EQ(stored.as_int(0), 1);
    EXPECT_EQ(written(c.start), c.out);
    EXPECT_EQ(c.start.as_string(), "");
  }

  // The key may view the string that set is about to drop.
  Value s("key");
  s.set(s.as_string(), true);
  EXPECT_EQ(written(s), R"({"key":true})");
}

TEST(JsonTest, ParseIntoTheValueItReads) {
  Value v("[\"a\",{\"b\":null}]");
  ASSERT_TRUE(parse(v.as_string(), v));
  EXPECT_EQ(written(v), R"(["a",{"b":null}])");

  Value w = parse_or_null("[1]");
  EXPECT_FALSE(parse("[1,", w));  // out is then unspecified; parse_or_null gives null
  EXPECT_TRUE(parse_or_null("[1,").is_null());
}

}  // namespace
}  // namespace kelvo::json
