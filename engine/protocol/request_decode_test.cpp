/*
 * Checks what request_from makes of a JSON request and how parse_hex64 reads hexadecimal text. For
 * a table row, the JSON is parsed and decoded, while a fresh default Request is edited to hold
 * just what that row should change. Both records then go through describe, which flattens them to
 * JSON text with the help of seeds_json and playbook_json, and the two texts are compared. Because
 * the expected record starts from the type's own defaults, the table cannot notice a changed
 * default; a separate test pins those as literals.
 */
#include "engine/protocol/request_decode.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace kelvo::worker {
namespace {

using runtime::Request;

// Writes id and origin as well as the two texts, so a decoded seed with the wrong id or origin
// fails the comparison even though no row supplies those keys. An empty list gives an empty array.
json::Value seeds_json(const std::vector<runtime::Seed>& seeds) {
  json::Value out = json::Value::array();
  for (const runtime::Seed& s : seeds) {
    json::Value o = json::Value::object();
    o.set("id", s.id);
    o.set("name", s.name);
    o.set("idea", s.idea);
    o.set("origin", s.origin);
    out.push(o);
  }
  return out;
}

// Serves both the single playbook and the elements of the playbooks list, so a field added here is
// compared in both places.
json::Value playbook_json(const Request::Playbook& p) {
  json::Value o = json::Value::object();
  o.set("id", p.id);
  o.set("name", p.name);
  o.set("answer_shape", p.answer_shape);
  o.set("seeds", seeds_json(p.seeds));
  o.set("summary", p.summary);
  o.set("suggested", p.suggested);
  json::Value cues = json::Value::array();
  for (const std::string& c : p.cues) cues.push(c);
  o.set("cues", cues);
  o.set("learned_weight", p.learned_weight);
  return o;
}

// Every field of the record, in declaration order, so that a failing row shows
// the whole difference.
std::string describe(const Request& r) {
  // Equality of two records means equality of this text: a field of Request that is not written
  // here is not compared by the table, so a new field needs a line here too.
  json::Value o = json::Value::object();
  o.set("run", r.run);
  json::Value history = json::Value::array();
  for (const auto& t : r.history) {
    json::Value turn = json::Value::object();
    turn.set("role", t.role);
    turn.set("content", t.content);
    history.push(turn);
  }
  o.set("history", history);
  o.set("context_record", r.context_record);
  o.set("message", r.message);
  o.set("effort", r.effort);
  o.set("max_lines", r.max_lines);
  o.set("exchange", r.exchange);
  o.set("answer_from", r.answer_from);
  o.set("language", r.language);
  json::Value advisor = json::Value::object();
  advisor.set("id", r.advisor.id);
  advisor.set("name", r.advisor.name);
  advisor.set("brief", r.advisor.brief);
  json::Value memory = json::Value::array();
  for (const auto& f : r.advisor.memory) {
    json::Value fact = json::Value::object();
    fact.set("id", f.id);
    fact.set("text", f.text);
    memory.push(fact);
  }
  advisor.set("memory", memory);
  advisor.set("seeds", seeds_json(r.advisor.seeds));
  o.set("advisor", advisor);
  o.set("playbook", playbook_json(r.playbook));
  json::Value playbooks = json::Value::array();
  for (const auto& p : r.playbooks) playbooks.push(playbook_json(p));
  o.set("playbooks", playbooks);
  o.set("learn", r.learn);
  o.set("learn_after", r.learn_after);
  o.set("decider", r.decider);
  o.set("baseline", r.baseline);
  o.set("seed", std::to_string(r.seed));  // exact, whatever the size
  o.set("retain_prefix", r.retain_prefix);
  o.set("fanout", r.fanout);
  o.set("clarify", r.clarify);
  o.set("conclude", r.conclude);
  o.set("conclude_tokens", r.conclude_tokens);
  o.set("unknown_allowed", r.unknown_allowed);
  o.set("result_marker", r.result_marker);
  return o.dump();
}

// The initializer is positional, in the order id, name, idea, origin. It builds what a decoded
// advisor or playbook seed should look like: id 0 and origin "model", with only the name and idea
// coming from the request.
runtime::Seed model_seed(std::string name, std::string idea) {
  return {0, std::move(name), std::move(idea), "model"};
}

// The documented defaults, written out rather than taken from the record.
TEST(RequestFromTest, EmptyObjectGivesTheDefaults) {
  const Request r = request_from(json::parse_or_null("{}"));
  EXPECT_EQ(r.run, "run");
  EXPECT_TRUE(r.history.empty());
  EXPECT_EQ(r.context_record, "");
  EXPECT_EQ(r.message, "");
  EXPECT_EQ(r.effort, "auto");
  EXPECT_EQ(r.max_lines, 4);
  EXPECT_TRUE(r.exchange);
  EXPECT_EQ(r.answer_from, "best");
  EXPECT_EQ(r.language, "en");
  // The joined string is empty only when all the parts are, so one check covers them.
  EXPECT_EQ(r.advisor.id + r.advisor.name + r.advisor.brief, "");
  EXPECT_TRUE(r.advisor.memory.empty());
  EXPECT_TRUE(r.advisor.seeds.empty());
  EXPECT_EQ(r.playbook.id + r.playbook.name + r.playbook.answer_shape + r.playbook.summary, "");
  EXPECT_FALSE(r.playbook.suggested);
  EXPECT_TRUE(r.playbook.cues.empty());
  EXPECT_TRUE(r.playbook.seeds.empty());
  EXPECT_EQ(r.playbook.learned_weight, 1.0);
  EXPECT_TRUE(r.playbooks.empty());
  EXPECT_FALSE(r.learn);
  EXPECT_FALSE(r.learn_after);
  EXPECT_EQ(r.decider, "checks");
  EXPECT_FALSE(r.baseline);
  EXPECT_EQ(r.seed, 0u);
  EXPECT_TRUE(r.retain_prefix);
  EXPECT_EQ(r.fanout, "off");
  EXPECT_EQ(r.clarify, "off");
  EXPECT_TRUE(r.conclude);
  EXPECT_EQ(r.conclude_tokens, 32);
  EXPECT_FALSE(r.unknown_allowed);
  EXPECT_EQ(r.result_marker, "Final answer:");
}

// Covers kinds that must not convert, saturation, repeated keys (the last one counts, so 5 then 7
// gives 7, and 5 then null gives the default 4) and list elements of the wrong kind. A row with an
// empty lambda expects the plain default record.
TEST(RequestFromTest, Table) {
  // These are the saturation ends. The row with 4294967298, which is 2^32 + 2, expects 2147483647
  // here; keeping only the low 32 bits would give 2.
  constexpr std::int32_t kI32Max = std::numeric_limits<std::int32_t>::max();
  constexpr std::int32_t kI32Min = std::numeric_limits<std::int32_t>::min();
  // Held unsigned because the seed is: numeric seeds stop at 2^63 - 1, while a hexadecimal string
  // can reach 2^64 - 1.
  constexpr std::uint64_t kI64Max = std::numeric_limits<std::int64_t>::max();
  // Builds a JSON array of 33 cues, "C0" to "C32", and the expected list, "c0" to "c31". The row
  // that uses them shows both that cues are lowercased and that those after the 32nd are dropped.
  std::string cues33 = "[";
  std::vector<std::string> cues32;
  for (int i = 0; i < 33; ++i) {
    // The comma goes before every cue but the first, which keeps the array valid JSON. The
    // parentheses are needed, as + binds tighter than the conditional operator.
    cues33 += (i ? ",\"C" : "\"C") + std::to_string(i) + "\"";
    if (i < 32) cues32.push_back(std::string("c").append(std::to_string(i)));
  }
  cues33 += "]";

  struct Case {
    std::string json;
    std::function<void(Request&)> expect;  // applied to the default record
  };
  // The lambda of the 33-cue row captures cues32 by reference, so that vector must outlive the
  // loop that calls the lambdas.
  const std::vector<Case> cases = {
      {"{}", [](Request&) {}},
      {"[]", [](Request&) {}},
      {"null", [](Request&) {}},
      {R"("run")", [](Request&) {}},
      // Every field given with its own kind.
      {R"({"run":"r1","history":[{"role":"assistant","content":"hi"}],"context_record":"ctx",
          "message":" m ","effort":"deep","max_lines":6,"exchange":false,"answer_from":"all",
          "language":"fr","learn":true,"learn_after":true,"decider":"both","baseline":true,
          "seed":"0x10","retain_prefix":false,"fanout":"on","clarify":"auto","conclude":false,
          "conclude_tokens":200,"unknown_allowed":true,"result_marker":"Answer:","extra":1})",
       [](Request& r) {
         // Every value in this row differs from its field's default, so a key that is not read
         // shows up as a difference. The unknown key "extra" must have no effect.
         r.run = "r1";
         r.history = {{"assistant", "hi"}};
         r.context_record = "ctx";
         // The surrounding spaces stay: text is not trimmed.
         r.message = " m ";
         r.effort = "deep";
         r.max_lines = 6;
         r.exchange = false;
         r.answer_from = "all";
         r.language = "fr";
         r.learn = r.learn_after = r.baseline = true;
         r.decider = "both";
         // The string is read as hexadecimal, so "0x10" is 1 * 16 + 0 = 16.
         r.seed = 16;
         r.retain_prefix = false;
         r.fanout = "on";
         r.clarify = "auto";
         r.conclude = false;
         r.conclude_tokens = 200;
         r.unknown_allowed = true;
         r.result_marker = "Answer:";
       }},
      // Other kinds never convert.
      {R"({"exchange":0,"retain_prefix":"false","conclude":null,"learn":1,"baseline":"true",
          "effort":5,"run":7,"language":null,"result_marker":[]})",
       [](Request&) {}},
      {R"({"max_lines":3.9,"conclude_tokens":-7.9})",
       [](Request& r) { r.max_lines = 3; r.conclude_tokens = -7; }},
      {R"({"max_lines":"5","conclude_tokens":true})", [](Request&) {}},
      // Out of the 32-bit range: saturated, never wrapped to the low bits.
      {R"({"max_lines":4294967298,"conclude_tokens":-4294967298})",
       [=](Request& r) { r.max_lines = kI32Max; r.conclude_tokens = kI32Min; }},
      {R"({"max_lines":1e300,"conclude_tokens":-1e300})",
       [=](Request& r) { r.max_lines = kI32Max; r.conclude_tokens = kI32Min; }},
      {R"({"max_lines":5,"max_lines":7})", [](Request& r) { r.max_lines = 7; }},
      {R"({"max_lines":5,"max_lines":null})", [](Request&) {}},
      // History elements.
      {R"({"history":[{"content":"c"},"x",{"role":"system","content":1},{"role":"","content":"d"}]})",
       [](Request& r) { r.history = {{"user", "c"}, {"user", ""}, {"system", ""}, {"", "d"}}; }},
      {R"({"history":{"role":"user","content":"c"}})", [](Request&) {}},
      // Seeds.
      {R"({"seed":"0x00ff"})", [](Request& r) { r.seed = 255; }},
      {R"({"seed":"FF"})", [](Request& r) { r.seed = 255; }},
      {R"({"seed":"0X1"})", [](Request& r) { r.seed = 1; }},
      {R"({"seed":"ffffffffffffffff"})", [](Request& r) { r.seed = ~std::uint64_t{0}; }},
      {R"({"seed":"0x"})", [](Request&) {}},
      {R"({"seed":"xyz"})", [](Request&) {}},
      {R"({"seed":"0123456789abcdef0"})", [](Request&) {}},
      {R"({"seed":""})", [](Request&) {}},
      {R"({"seed":42.9})", [](Request& r) { r.seed = 42; }},
      {R"({"seed":-5})", [](Request&) {}},
      {R"({"seed":-0.5})", [](Request&) {}},
      {R"({"seed":1e300})", [=](Request& r) { r.seed = kI64Max; }},
      {R"({"seed":18446744073709551615})", [=](Request& r) { r.seed = kI64Max; }},
      {R"({"seed":9223372036854775807})", [=](Request& r) { r.seed = kI64Max; }},
      {R"({"seed":true})", [](Request&) {}},
      // Advisor.
      {R"({"advisor":{"id":"a","name":"Ann","brief":"b","memory":[{"id":"f1","text":"t1"},{"text":"t2"},"x",{"id":3,"text":4}],
          "seeds":[{"name":"n","idea":"i"},{"name":"only"},7]}})",
       [](Request& r) {
         r.advisor.id = "a";
         r.advisor.name = "Ann";
         r.advisor.brief = "b";
         // Wrong elements keep their place: the string "x" and the object with numeric fields both
         // become a fact with empty id and text, so four elements in give four facts out.
         r.advisor.memory = {{"f1", "t1"}, {"", "t2"}, {"", ""}, {"", ""}};
         // As with memory, the number 7 is not dropped but becomes a seed with empty name and
         // idea.
         r.advisor.seeds = {model_seed("n", "i"), model_seed("only", ""), model_seed("", "")};
       }},
      {R"({"advisor":[{"id":"a"}]})", [](Request&) {}},
      {R"({"advisor":{"seeds":{"name":"n","idea":"i"},"memory":"m"}})", [](Request&) {}},
      // Playbooks.
      {R"({"playbook":{"id":"p","name":"P","answer_shape":"list","summary":"s","suggested":true,
          "cues":["Tax","tax","",5,"\u00c0B"],"learned_weight":1.5,"seeds":[{"name":"n","idea":"i"}]}})",
       [](Request& r) {
         r.playbook.id = "p";
         r.playbook.name = "P";
         r.playbook.answer_shape = "list";
         r.playbook.summary = "s";
         r.playbook.suggested = true;
         // Of the five cues given, the empty string and the number 5 are dropped, while the
         // duplicate "tax" stays. Lowercasing touches ASCII letters only: B becomes b, but the two
         // UTF-8 bytes of U+00C0 are unchanged. The literal is split because b is a hexadecimal
         // digit and would otherwise be read as part of the \x80 escape.
         r.playbook.cues = {"tax", "tax", "\xC3\x80" "b"};
         r.playbook.learned_weight = 1.5;
         r.playbook.seeds = {model_seed("n", "i")};
       }},
      {R"({"playbook":{"learned_weight":7,"suggested":1}})",
       [](Request& r) { r.playbook.learned_weight = 7; }},  // no clamping here
      {R"({"playbook":{"cues":)" + cues33 + "}}",
       [&](Request& r) { r.playbook.cues = cues32; }},
      {R"({"playbook":[{"id":"p"}]})", [](Request&) {}},
      {R"({"playbooks":["x",{"id":"p2"},null,{"id":"p3","cues":["A"]}]})",
       [](Request& r) {
         // Unlike memory and seeds, this list skips elements that are not objects: "x" and null
         // vanish, so four elements give two playbooks and "p3" lands at index 1.
         r.playbooks.resize(2);
         r.playbooks[0].id = "p2";
         r.playbooks[1].id = "p3";
         r.playbooks[1].cues = {"a"};
       }},
      {R"({"playbooks":{"id":"p"}})", [](Request&) {}},
  };
  for (const Case& c : cases) {
    // Names the row by its JSON in a failure message; without it, all rows would report the same
    // source line.
    SCOPED_TRACE(c.json);
    json::Value v;
    // Uses parse with a checked result so that a mistyped row fails here, rather than reading as
    // null and passing as a row that expects defaults. A failed assertion ends the whole test, so
    // later rows do not run.
    ASSERT_TRUE(json::parse(c.json, v));
    Request expected;
    c.expect(expected);
    EXPECT_EQ(describe(request_from(v)), describe(expected));
  }
}

// The 16-digit limit does not count the prefix: "0x" with 16 digits passes, while 17 digits fail
// with or without it. Only one prefix is taken, and spaces or a sign are refused.
TEST(ParseHex64Test, Table) {
  struct Case {
    const char* text;
    bool ok;
    std::uint64_t value;
  } cases[] = {
      {"0X1", true, 1},
      {"1", true, 1},
      {"0x00ff", true, 255},
      {"FF", true, 255},
      {"aBcD", true, 0xabcd},
      {"0", true, 0},
      {"00", true, 0},
      {"ffffffffffffffff", true, ~std::uint64_t{0}},
      {"0x0123456789ABCDEF", true, 0x0123456789abcdefULL},
      {"0x", false, 0},
      {"", false, 0},
      {"x1", false, 0},
      {"0xg", false, 0},
      {" 1", false, 0},
      {"1 ", false, 0},
      {"-1", false, 0},
      {"0x0x1", false, 0},
      {"0123456789abcdef0", false, 0},
      {"0x0123456789abcdef0", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const hash::Hex64 h = hash::parse_hex64(c.text);
    // Checked apart from the value because "0" and "" both give 0, and only ok tells a valid zero
    // from a refusal.
    EXPECT_EQ(h.ok, c.ok);
    // Also checked for refused text, so a partly read number must not be left behind:
    // "0123456789abcdef0" has to give 0.
    EXPECT_EQ(h.value, c.value);
  }
}

}  // namespace
}  // namespace kelvo::worker
