// json_text_test.cpp: jsonString and parseJSON, fragments included.
#include "app/services/json_text.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kelvo::app {
namespace {

// Members are set in the order listed, which the row expecting "z" before "a" depends on.
json::Value object(std::initializer_list<std::pair<const char*, json::Value>> members) {
  json::Value v = json::Value::object();
  for (const auto& [k, m] : members) v.set(k, m);
  return v;
}

json::Value array(std::initializer_list<json::Value> elements) {
  json::Value v = json::Value::array();
  for (const json::Value& e : elements) v.push(e);
  return v;
}

TEST(JsonString, WritesFragmentsAndWholes) {
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    const char* name;
    json::Value value;
    const char* text;
  } rows[] = {
      {"lone text is quoted", "hello", R"("hello")"},
      {"slash kept unescaped", "a/b</c>", R"("a/b</c>")"},
      {"quote, backslash and control escaped", "\"\\\n", R"("\"\\\n")"},
      {"non-ASCII written as UTF-8", "caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"integer", 42, "42"},
      {"fraction", 1.5, "1.5"},
      {"null", json::Value(), "null"},
      {"boolean", true, "true"},
      {"object keeps its order, no spaces", object({{"z", 1}, {"a", array({"x/y", nullptr})}}),
       R"({"z":1,"a":["x/y",null]})"},
      {"empty object", json::Value::object(), "{}"},
      {"NaN alone", nan, "null"},
      {"infinity deep inside: nothing written", object({{"ok", 1}, {"bad", array({1, -inf})}}),
       "null"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(jsonString(row.value), row.text);
  }
}

TEST(ParseJSON, AnyOneValueOrAbsent) {
  // The innermost pair is an empty array, so 512 brackets make exactly 512 levels. One more pair
  // around it makes 513, and the two rows together pin both sides of the depth limit.
  const std::string deepest = std::string(512, '[') + std::string(512, ']');
  // A row holding this expects parsing to fail. That differs from the row whose expected text is
  // "null", where a value must be present.
  const std::optional<std::string> absent;
  const struct {
    const char* name;
    std::string text;
    std::optional<std::string> dumped;
  } rows[] = {
      {"lone number", "42", "42"},
      {"lone text", R"("a\/b")", R"("a/b")"},
      {"lone literal with white space", " \n true \t", "true"},
      {"null is a value", "null", "null"},
      {"object", R"({"a":[1,2.5,{"b":null}]})", R"({"a":[1,2.5,{"b":null}]})"},
      {"nested 512 deep", deepest, deepest},
      {"nested 513 deep", "[" + deepest + "]", absent},
      {"empty text", "", absent},
      {"white space only", "  ", absent},
      {"unterminated", R"({"a":1)", absent},
      {"two values", "1 2", absent},
      {"trailing comma", "[1,]", absent},
      {"invalid UTF-8 in a text", "\"\xC3\x28\"", absent},
      {"invalid UTF-8 outside", "\xFF", absent},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::optional<json::Value> v = parseJSON(row.text);
    // Checks that both sides agree on presence before either is read: once this holds, a present
    // `v` implies that `row.dumped` can be dereferenced. A mismatch ends the test, so later rows
    // do not run.
    ASSERT_EQ(v.has_value(), row.dumped.has_value());
    if (v) {
      // The comparison is on rewritten text, so it shows the writer's form, not the input's:
      // "a\/b" comes back as "a/b", and the white space around true is gone.
      EXPECT_EQ(v->dump(), *row.dumped);
    }
  }
  // Numbers read as integers, doubles or booleans at the caller's choice.
  const std::optional<json::Value> n = parseJSON("42");
  // Fatal on purpose: the next lines dereference `n`, which is undefined for an empty optional.
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(n->as_int(0), 42);
  EXPECT_EQ(n->as_number(0), 42.0);
}

TEST(ParseJSON, BytesReadAsText) {
  // These seven bytes have no terminating zero, so the parser has to take its length from the
  // span.
  const std::vector<std::uint8_t> good = {'{', '"', 'k', '"', ':', '7', '}'};
  const std::optional<json::Value> v = parseJSON(std::span<const std::uint8_t>(good));
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ((*v)["k"].as_int(0), 7);
  // The three bytes carry the bits of 0xD800, which UTF-8 does not allow. The quotes around them
  // are well formed, so only the encoding can cause the rejection.
  const std::vector<std::uint8_t> bad = {'"', 0xED, 0xA0, 0x80, '"'};  // a UTF-8 surrogate
  EXPECT_FALSE(parseJSON(std::span<const std::uint8_t>(bad)).has_value());
  // A default span has size 0 and becomes an empty view, so it ends up absent just as "" does.
  EXPECT_FALSE(parseJSON(std::span<const std::uint8_t>()).has_value());
}

}  // namespace
}  // namespace kelvo::app
