/*
 * Checks that decoding a studio request gives the expected record for complete, partial and
 * wrongly typed JSON. One test spells the defaults out as literals. The table test parses each
 * JSON text, decodes it, applies the case's edit to a default record and compares the two through
 * describe, which turns a record into one JSON text. A field that a case leaves alone is therefore
 * expected to keep its default, and a field left out of describe would go uncompared.
 */
#include "engine/protocol/studio_decode.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace kelvo::worker {
namespace {

using runtime::StudioRequest;

// Every field of the record, in declaration order.
std::string describe(const StudioRequest& s) {
  // Comparing dumped text lets a failed expectation print both records in full.
  json::Value o = json::Value::object();
  for (const auto& [key, text] : std::vector<std::pair<const char*, const std::string*>>{
           {"run", &s.run}, {"op", &s.op}, {"brief", &s.brief}, {"document", &s.document},
           {"before", &s.before}, {"after", &s.after}, {"target", &s.target}}) {
    o.set(key, *text);
  }
  json::Value voices = json::Value::array();
  for (const auto& v : s.voices) {
    json::Value e = json::Value::object();
    e.set("id", v.id);
    e.set("name", v.name);
    e.set("instruction", v.instruction);
    voices.push(e);
  }
  o.set("voices", voices);
  json::Value drafts = json::Value::array();
  for (const auto& d : s.drafts) {
    json::Value e = json::Value::object();
    e.set("name", d.name);
    e.set("text", d.text);
    drafts.push(e);
  }
  o.set("drafts", drafts);
  o.set("instruction", s.instruction);
  o.set("length", s.length);
  o.set("max_tokens", s.max_tokens);
  o.set("max_edits", s.max_edits);
  o.set("check", s.check);
  o.set("language", s.language);
  // The seed is written as decimal text, so two 64-bit seeds that differ in a low bit stay
  // different even where a double would round them together.
  o.set("seed", std::to_string(s.seed));
  return o.dump();
}

TEST(StudioFromTest, EmptyObjectGivesTheDefaults) {
  const StudioRequest s = studio_from(json::parse_or_null("{}"));
  // The joined text is empty exactly when all eight strings are.
  EXPECT_EQ(s.run + s.op + s.brief + s.document + s.before + s.after + s.target + s.instruction, "");
  EXPECT_TRUE(s.voices.empty());
  EXPECT_TRUE(s.drafts.empty());
  // These literals pin the defaults; the table takes its defaults from StudioRequest itself and
  // would not notice a change to them.
  EXPECT_EQ(s.length, "paragraph");
  EXPECT_EQ(s.max_tokens, 0);
  EXPECT_EQ(s.max_edits, 3);
  EXPECT_TRUE(s.check);
  EXPECT_EQ(s.language, "en");
  EXPECT_EQ(s.seed, 0u);
}

// g++ 12 at -O3 warns falsely (-Wrestrict) on the assignments of short
// literals in the expectations below, inlined from std::string::_M_replace;
// the warning is off for this table only.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
TEST(StudioFromTest, Table) {
  // Numbers above this limit saturate instead of wrapping: 8589934593 is 2^33 + 1, whose low 32
  // bits alone would read as 1.
  constexpr std::int32_t kI32Max = std::numeric_limits<std::int32_t>::max();
  struct Case {
    std::string json;
    std::function<void(StudioRequest&)> expect;  // applied to the default record
  };
  // A wrong kind leaves the default, so `max_edits` given as the string "4" stays 3, while a
  // fraction is cut: 2.7 becomes 2.
  const std::vector<Case> cases = {
      {"{}", [](StudioRequest&) {}},
      {"[1,2]", [](StudioRequest&) {}},
      {R"({"run":"r","op":"rewrite","brief":"b","document":"d","before":"x ","after":" y",
          "target":"t","instruction":"i","length":"section","max_tokens":500,"max_edits":5,
          "check":false,"language":"de","seed":"0x2a","other":true})",
       [](StudioRequest& s) {
         s.run = "r";
         s.op = "rewrite";
         s.brief = "b";
         s.document = "d";
         s.before = "x ";
         s.after = " y";
         s.target = "t";
         s.instruction = "i";
         s.length = "section";
         s.max_tokens = 500;
         s.max_edits = 5;
         s.check = false;
         s.language = "de";
         // Hex digits after 0x: 2 * 16 + 10.
         s.seed = 42;
       }},
      {R"({"check":0,"length":5,"op":1,"language":null})", [](StudioRequest&) {}},
      {R"({"voices":["x",{"id":"a","name":"N","instruction":"I","extra":1},{"name":2}]})",
       [](StudioRequest& s) { s.voices = {{"", "", ""}, {"a", "N", "I"}, {"", "", ""}}; }},
      {R"({"voices":{"name":"N"},"drafts":"d"})", [](StudioRequest&) {}},
      // Both lists are decoded whatever the operation.
      {R"({"op":"combine","voices":[{"name":"v"}],"drafts":[{"name":"a","text":"A"},7]})",
       [](StudioRequest& s) {
         s.op = "combine";
         s.voices = {{"", "v", ""}};
         s.drafts = {{"a", "A"}, {"", ""}};
       }},
      {R"({"op":"compose","drafts":[{"text":"A"}]})",
       [](StudioRequest& s) {
         s.op = "compose";
         s.drafts = {{"", "A"}};
       }},
      {R"({"seed":"FF"})", [](StudioRequest& s) { s.seed = 255; }},
      {R"({"seed":255})", [](StudioRequest& s) { s.seed = 255; }},
      {R"({"seed":"xyz"})", [](StudioRequest&) {}},
      {R"({"seed":-1})", [](StudioRequest&) {}},
      {R"({"max_tokens":2.7,"max_edits":"4"})", [](StudioRequest& s) { s.max_tokens = 2; }},
      {R"({"max_tokens":1e12,"max_edits":8589934593})",
       [=](StudioRequest& s) { s.max_tokens = kI32Max; s.max_edits = kI32Max; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    json::Value v;
    // Ends the test on text that does not parse, so a typo in the table cannot pass as a request
    // that decodes to defaults.
    ASSERT_TRUE(json::parse(c.json, v));
    StudioRequest expected;
    c.expect(expected);
    EXPECT_EQ(describe(studio_from(v)), describe(expected));
  }
}
#pragma GCC diagnostic pop

}  // namespace
}  // namespace kelvo::worker
