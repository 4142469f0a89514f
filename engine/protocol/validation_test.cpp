/*
 * Feeds JSON requests to `check_request` and compares the returned text in full, so wording,
 * backquotes and rule order are all pinned. A table of `Case` rows goes to the fixture's `run`,
 * which puts real temporary paths into the row, parses it and checks the answer, with an empty
 * expectation meaning the request passes. Small text builders supply a request that passes, so
 * that a row need only add the member it wants to break. Rows that break two rules at once fix
 * which message wins. The two closing suites call `is_directory` and `present` directly, without
 * the fixture.
 */
#include "engine/protocol/validation.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace kelvo::worker {
namespace {

// One row of a table. The rows are brace-initialized by position, so the order of the fields is
// part of every table, and a new field belongs at the end with a default.
struct Case {
  std::string cmd;
  // The text is parsed as written, which lets rows hold what a JSON builder could not easily
  // produce, such as duplicate keys, `8.0` against `8`, or a top-level array.
  std::string json;      // the request; "@DIR@" and "@FILE@" name a real folder and file
  // The two markers are replaced here as well, because the message about a missing folder quotes
  // the path.
  std::string expected;  // empty: passes
  // Last and defaulted, so only the `load` and `plan` rows that want the mock rules have to spell
  // it out.
  bool mock = false;
};

// `n` counts copies, not bytes. repeat("\xC3\xA9", 600) is 1200 bytes but 600 characters, which is
// how the length rows tell the two measures apart. Zero or a negative `n` gives an empty string.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// A JSON array of n copies of the JSON text `element`.
std::string array_of(std::string_view element, int n) {
  // With n = 3 and element `{}` the result is `[{},{},{}]`; with n = 0 it is `[]`. The element is
  // pasted in unchecked, so a string element must bring its own quotes, as in R"("c")".
  std::string out = "[";
  // The comma goes before each element but the first, since JSON allows no trailing comma.
  for (int i = 0; i < n; ++i) out.append(i ? "," : "").append(element);
  return out + "]";
}

// Works on its own copy of `s`, so the `Case` rows stay as they are. `from` must not be empty: an
// empty search text is found at every position and, with a non-empty `to`, the loop would not end.
std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a replacement that happens to contain `from`
  // is not replaced again.
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// Gives each test its own temporary folder holding the four things a `model_dir` can point at: a
// file, a folder, a link to a folder and a link to a file. GoogleTest builds a new fixture object
// for each test, so nothing carries over between them.
class CheckRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // `mkdtemp` needs a path ending in six X characters and overwrites them in place, hence a
    // named, writable string and `data()` below instead of a literal.
    std::string tmpl = (std::filesystem::temp_directory_path() / "kelvo-valid-XXXXXX").string();
    // The assertion leaves `SetUp` on failure, before anything is created under an empty `dir_`.
    // GoogleTest then skips the test body.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    // Copied only after `mkdtemp` has filled in the unique name; before that the text still holds
    // the pattern.
    dir_ = tmpl;
    file_ = dir_ + "/model.bin";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the links are made.
    std::ofstream(file_) << "x";
    std::filesystem::create_directory(dir_ + "/sub");
    // The two links differ only in what they lead to. The one to a folder must be accepted and the
    // one to a file refused, which proves that the check looks at the target and not at the link
    // itself.
    std::filesystem::create_directory_symlink(dir_ + "/sub", dir_ + "/link");
    std::filesystem::create_symlink(file_, dir_ + "/file-link");
  }
  // `remove_all` deletes symbolic links themselves and does not follow them, so clearing the
  // folder stays within it.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Checks the rows one after another. A wrong message is recorded with EXPECT and the loop goes
  // on, so one run shows every mismatch; a row that is not valid JSON stops the table, because
  // there is then no request to check.
  void run(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      // Both markers are replaced before parsing, so the paths become ordinary string contents of
      // the request. Rows without a marker come through unchanged.
      const std::string text =
          replace_all(replace_all(c.json, "@DIR@", dir_), "@FILE@", file_);
      // All rows share the same assertion line, so this trace is what identifies the failing one.
      // It shows the text after replacement and lasts until the end of the loop body.
      SCOPED_TRACE(c.cmd + " " + text + (c.mock ? " (mock)" : ""));
      // Declared inside the loop so that each row is parsed into a fresh value.
      json::Value request;
      ASSERT_TRUE(json::parse(text, request));
      // Compares whole strings. Changing a single character of a message in the rule tables
      // therefore needs the same change here.
      EXPECT_EQ(check_request(c.cmd, request, c.mock),
                replace_all(replace_all(c.expected, "@DIR@", dir_), "@FILE@", file_));
    }
  }

  // Set by `SetUp` and read by `run`, which is why tables use the markers: the real paths are not
  // known until the test runs.
  std::string dir_, file_;
};

// A `deliberate` request that passes, with `extra` members added after it.
std::string delib(std::string_view extra = {}) {
  // The closing brace is left off on purpose and added on return. delib(R"("max_lines":9)") gives
  // {"run":"r","message":"m","max_lines":9}.
  std::string s = R"({"run":"r","message":"m")";
  // The comma is written only when something follows it, otherwise the plain request would not
  // parse. Being last, `extra` can also override a base member by repeating its key.
  if (!extra.empty()) s.append(",").append(extra);
  return s + "}";
}

// Expected by both the `deliberate` and the `prefill_draft` tables, which must answer with the
// same text.
constexpr const char* kMaxLines = "`max_lines` must be an integer from 2 to 8.";
// Shared by the `deliberate`, `prefill_draft` and `studio` rows. One message covers every broken
// seed, whether the kind, the digits or the size is wrong.
constexpr const char* kSeed = "`seed` must be 1 to 16 hex digits, or a non-negative integer.";

// Absent, null and wrong-kind values of a required key share one message, while an empty `run` has
// its own. `message` may be empty. A request that is an array or a string has no members, so it
// fails on the first required key. The closing rows break two rules each: with `effort` and
// `max_lines` both wrong, `max_lines` is reported, although `effort` is written first.
TEST_F(CheckRequestTest, DeliberateHeadGroup) {
  run({
      {"deliberate", "{}", "`run` is required and must be a string."},
      {"deliberate", R"({"run":5,"message":"m"})", "`run` is required and must be a string."},
      {"deliberate", R"({"run":null,"message":"m"})", "`run` is required and must be a string."},
      {"deliberate", R"({"run":"","message":"m"})", "`run` must not be empty."},
      {"deliberate", R"({"run":" ","message":""})", ""},  // only the length is tested
      {"deliberate", R"({"run":"r"})", "`message` is required and must be a string."},
      {"deliberate", R"({"run":"r","message":null})", "`message` is required and must be a string."},
      {"deliberate", R"({"run":"r","message":"m","message":1})",
       "`message` is required and must be a string."},  // the last duplicate counts
      {"deliberate", delib(R"("context_record":1)"), "`context_record` must be a string."},
      {"deliberate", delib(R"("language":true)"), "`language` must be a string."},
      {"deliberate", delib(R"("answer_from":[])"), "`answer_from` must be a string."},
      {"deliberate", delib(R"("language":"any text at all","answer_from":"x")"), ""},
      {"deliberate", "[1]", "`run` is required and must be a string."},
      {"deliberate", R"("run")", "`run` is required and must be a string."},
      // Group order: the head rows come before every later row.
      {"deliberate", R"({"run":"","max_lines":9})", "`run` must not be empty."},
      {"deliberate", delib(R"("effort":"x","max_lines":9)"), kMaxLines},
      {"deliberate", delib(R"("language":1,"context_record":2)"), "`context_record` must be a string."},
  });
}

// Differs from `deliberate` in what may be empty: `draft` is required but "" passes, and `run` is
// optional and may be "" when given. The last two rows show that the `max_lines` and `seed` rules
// apply to this command too.
TEST_F(CheckRequestTest, PrefillDraftHead) {
  run({
      {"prefill_draft", "{}", "`draft` is required and must be a string."},
      {"prefill_draft", R"({"draft":3})", "`draft` is required and must be a string."},
      {"prefill_draft", R"({"draft":""})", ""},
      {"prefill_draft", R"({"draft":"","run":1})", "`run` must be a string."},
      {"prefill_draft", R"({"draft":"","run":""})", ""},
      {"prefill_draft", R"({"draft":"d","max_lines":1})", kMaxLines},
      {"prefill_draft", R"({"draft":"d","seed":true})", kSeed},
  });
}

// The large numbers guard against narrowing. 4294967300 is 2^32 + 4, so cut down to 32 bits it
// would read as 4 and pass the range 2 to 8; it must fail. With duplicates, 9 then 3 passes and 3
// then 9 fails, and "quick" followed by null counts as no `effort` at all. Words are compared with
// case, so "Deep" is refused, and "on" is valid for `fanout` but not for `clarify`.
TEST_F(CheckRequestTest, DeliberateIntegersAndWords) {
  run({
      {"deliberate", delib(R"("max_lines":8.0)"), ""},
      {"deliberate", delib(R"("max_lines":2)"), ""},
      {"deliberate", delib(R"("max_lines":8.5)"), kMaxLines},
      {"deliberate", delib(R"("max_lines":"8")"), kMaxLines},
      {"deliberate", delib(R"("max_lines":9)"), kMaxLines},
      {"deliberate", delib(R"("max_lines":1)"), kMaxLines},
      {"deliberate", delib(R"("max_lines":1e300)"), kMaxLines},
      {"deliberate", delib(R"("max_lines":4294967300)"), kMaxLines},
      {"deliberate", delib(R"("max_lines":-18446744073709551616)"), kMaxLines},
      {"deliberate", delib(R"("max_lines":9,"max_lines":3)"), ""},
      {"deliberate", delib(R"("max_lines":3,"max_lines":9)"), kMaxLines},
      {"deliberate", delib(R"("effort":null)"), ""},
      {"deliberate", delib(R"("effort":"deep")"), ""},
      {"deliberate", delib(R"("effort":5)"), "`effort` must be one of auto, quick, balanced, deep."},
      {"deliberate", delib(R"("effort":"Deep")"), "`effort` must be one of auto, quick, balanced, deep."},
      {"deliberate", delib(R"("effort":"quick","effort":null)"), ""},
      {"deliberate", delib(R"("exchange":1)"), "`exchange` must be true or false."},
      {"deliberate", delib(R"("learn":"true")"), "`learn` must be true or false."},
      {"deliberate", delib(R"("learn_after":0)"), "`learn_after` must be true or false."},
      {"deliberate", delib(R"("decider":"Checks")"), "`decider` must be one of checks, compare, both."},
      {"deliberate", delib(R"("decider":"both")"), ""},
      {"deliberate", delib(R"("baseline":"no")"), "`baseline` must be true or false."},
      {"deliberate", delib(R"("retain_prefix":0)"), "`retain_prefix` must be true or false."},
      {"deliberate", delib(R"("fanout":"maybe")"), "`fanout` must be one of off, auto, on."},
      {"deliberate", delib(R"("fanout":"on")"), ""},
      {"deliberate", delib(R"("clarify":"on")"), "`clarify` must be one of off, auto."},
      {"deliberate", delib(R"("clarify":"auto")"), ""},
      {"deliberate", delib(R"("conclude":"yes")"), "`conclude` must be true or false."},
      {"deliberate", delib(R"("unknown_allowed":[])"), "`unknown_allowed` must be true or false."},
      {"deliberate", delib(R"("conclude_tokens":0)"), "`conclude_tokens` must be an integer from 1 to 256."},
      {"deliberate", delib(R"("conclude_tokens":257)"), "`conclude_tokens` must be an integer from 1 to 256."},
      {"deliberate", delib(R"("conclude_tokens":256)"), ""},
      {"deliberate", delib(R"("result_marker":1)"), "`result_marker` must be a string."},
      // Rows after the head are checked in table order, whatever the members' order.
      {"deliberate", delib(R"("decider":"x","effort":"x")"), "`effort` must be one of auto, quick, balanced, deep."},
      {"deliberate", delib(R"("conclude_tokens":0,"unknown_allowed":1)"), "`unknown_allowed` must be true or false."},
      {"deliberate", delib(R"("result_marker":1,"conclude_tokens":0)"), "`conclude_tokens` must be an integer from 1 to 256."},
      {"deliberate", delib(R"("clarify":"x","fanout":"x")"), "`fanout` must be one of off, auto, on."},
  });
}

// Strings are read as hex with an optional 0x or 0X; "0x" alone has no digits and fails, and 17
// digits are one too many. Numbers must be whole and not negative, so 1e3 passes as 1000. The
// upper bound for a number lies at 2^53 = 9007199254740992, which passes, while 9007199254740994,
// the next value a double can hold, fails.
TEST_F(CheckRequestTest, Seed) {
  // Each first member is raw JSON text, so the hex strings carry their own quotes while numbers,
  // `true` and `{}` stand bare.
  const std::vector<std::pair<std::string, bool>> seeds = {
      {R"("0xFF")", true},
      {R"("ff")", true},
      {R"("0123456789abcdef")", true},
      {R"("0X1")", true},
      {"0", true},
      {"9007199254740992", true},
      {"1e3", true},
      {R"("0x")", false},
      {R"("")", false},
      {R"("0123456789abcdef0")", false},
      {R"("0xg")", false},
      {"-1", false},
      {"1.5", false},
      {"9007199254740994", false},
      {"1e300", false},
      {"true", false},
      {"{}", false},
  };
  std::vector<Case> cases;
  // Each seed is tried under two commands, so 17 seeds make 34 rows and the two commands cannot
  // drift apart on what they accept.
  for (const auto& [seed, ok] : seeds) {
    cases.push_back({"deliberate", delib("\"seed\":" + seed), ok ? "" : kSeed});
    // Two drafts with text are the least that `combine` accepts. With them in place no other rule
    // is broken, and the seed alone decides the result.
    cases.push_back({"studio", R"({"run":"r","op":"combine","drafts":[{"text":"a"},{"text":"b"}],"seed":)" + seed + "}",
                     ok ? "" : kSeed});
  }
  run(cases);
}

// Within an entry `content` is tested before `role`: the entry "x" has neither and gets the
// `content` message. Entries are finished one at a time, so a bad role in the first is reported
// ahead of the missing `content` in the second. An empty array and an empty `content` both pass.
TEST_F(CheckRequestTest, History) {
  run({
      {"deliberate", delib(R"("history":[])"), ""},
      {"deliberate", delib(R"("history":[{"role":"user","content":""},{"role":"assistant","content":"a"}])"), ""},
      {"deliberate", delib(R"("history":{})"), "`history` must be an array of {role, content}."},
      {"deliberate", delib(R"("history":"x")"), "`history` must be an array of {role, content}."},
      {"deliberate", delib(R"("history":[{"role":"user"}])"), "Each `history` entry needs a string `content`."},
      {"deliberate", delib(R"("history":["x"])"), "Each `history` entry needs a string `content`."},
      {"deliberate", delib(R"("history":[{"role":"system","content":"x"}])"),
       "Each `history` entry needs `role` \"user\" or \"assistant\"."},
      {"deliberate", delib(R"("history":[{"content":"x"}])"),
       "Each `history` entry needs `role` \"user\" or \"assistant\"."},
      // Each element is checked whole before the next.
      {"deliberate", delib(R"("history":[{"role":"x","content":"c"},{"role":"user"}])"),
       "Each `history` entry needs `role` \"user\" or \"assistant\"."},
  });
}

// Each list is tried at its limit and one above it: 64 and 65 memory entries, 8 and 9 seeds. A
// memory entry needs only `text`, which may be empty, and its `id` may be null or left out but not
// of another kind. A seed needs both of its strings. With `brief` and `name` both wrong, `name` is
// reported.
TEST_F(CheckRequestTest, Advisor) {
  // The smallest complete entries, so that in the counting rows only the number of copies can
  // break a rule.
  const std::string fact = R"({"id":"f","text":"t"})";
  const std::string seed = R"({"name":"n","idea":"i"})";
  run({
      {"deliberate", delib(R"("advisor":[])"), "`advisor` must be an object."},
      {"deliberate", delib(R"("advisor":null)"), ""},
      {"deliberate", delib(R"("advisor":{"id":1})"), "`advisor.id` must be a string."},
      {"deliberate", delib(R"("advisor":{"name":1})"), "`advisor.name` must be a string."},
      {"deliberate", delib(R"("advisor":{"brief":1,"name":2})"), "`advisor.name` must be a string."},
      {"deliberate", delib(R"("advisor":{"brief":{}})"), "`advisor.brief` must be a string."},
      {"deliberate", delib(R"("advisor":{"memory":{}})"), "`advisor.memory` must be an array of at most 64 {id, text}."},
      {"deliberate", delib(R"("advisor":{"memory":)" + array_of(fact, 64) + "}"), ""},
      {"deliberate", delib(R"("advisor":{"memory":)" + array_of(fact, 65) + "}"),
       "`advisor.memory` must be an array of at most 64 {id, text}."},
      {"deliberate", delib(R"("advisor":{"memory":[{"id":7,"text":"t"}]})"),
       "Each `advisor.memory` entry needs a string `text` (and a string `id`)."},
      {"deliberate", delib(R"("advisor":{"memory":[{"id":null,"text":"t"},{"text":""}]})"), ""},
      {"deliberate", delib(R"("advisor":{"memory":[{"id":"f"}]})"),
       "Each `advisor.memory` entry needs a string `text` (and a string `id`)."},
      {"deliberate", delib(R"("advisor":{"memory":["t"]})"),
       "Each `advisor.memory` entry needs a string `text` (and a string `id`)."},
      {"deliberate", delib(R"("advisor":{"seeds":)" + array_of(seed, 8) + "}"), ""},
      {"deliberate", delib(R"("advisor":{"seeds":)" + array_of(seed, 9) + "}"),
       "`advisor.seeds` must be an array of at most 8 {name, idea}."},
      {"deliberate", delib(R"("advisor":{"seeds":"x"})"), "`advisor.seeds` must be an array of at most 8 {name, idea}."},
      {"deliberate", delib(R"("advisor":{"seeds":[{"name":"n"}]})"), "Each `advisor.seeds` entry needs string `name` and `idea`."},
      {"deliberate", delib(R"("advisor":{"seeds":[{"name":1,"idea":"i"}]})"), "Each `advisor.seeds` entry needs string `name` and `idea`."},
      {"deliberate", delib(R"("advisor":{"seeds":[null]})"), "Each `advisor.seeds` entry needs string `name` and `idea`."},
      // The advisor comes after the history and before the playbook.
      {"deliberate", delib(R"("advisor":1,"history":1)"), "`history` must be an array of {role, content}."},
      {"deliberate", delib(R"("playbook":1,"advisor":1)"), "`advisor` must be an object."},
  });
}

// The same field rules are expected for the single `playbook` and for each element of `playbooks`,
// with only the path in the message changing. Every field is optional, as the row of 32 empty
// objects shows. The weight bounds are inclusive: 0.5 and 2 pass, 0.49 and 2.01 fail. For `cues` a
// wrong kind, a 33rd entry and an entry that is not a string all give one message.
TEST_F(CheckRequestTest, Playbooks) {
  const std::string seed = R"({"name":"n","idea":"i"})";
  run({
      {"deliberate", delib(R"("playbook":"x")"), "`playbook` must be an object."},
      {"deliberate", delib(R"("playbook":{"id":1})"), "`playbook.id` must be a string."},
      {"deliberate", delib(R"("playbook":{"name":1})"), "`playbook.name` must be a string."},
      {"deliberate", delib(R"("playbook":{"answer_shape":1})"), "`playbook.answer_shape` must be a string."},
      {"deliberate", delib(R"("playbook":{"summary":1})"), "`playbook.summary` must be a string."},
      {"deliberate", delib(R"("playbook":{"suggested":"yes"})"), "`playbook.suggested` must be true or false."},
      {"deliberate", delib(R"("playbook":{"learned_weight":0.49})"), "`playbook.learned_weight` must be a number from 0.5 to 2."},
      {"deliberate", delib(R"("playbook":{"learned_weight":2.01})"), "`playbook.learned_weight` must be a number from 0.5 to 2."},
      {"deliberate", delib(R"("playbook":{"learned_weight":"1"})"), "`playbook.learned_weight` must be a number from 0.5 to 2."},
      {"deliberate", delib(R"("playbook":{"learned_weight":0.5})"), ""},
      {"deliberate", delib(R"("playbook":{"learned_weight":2})"), ""},
      {"deliberate", delib(R"("playbook":{"cues":)" + array_of(R"("c")", 32) + "}"), ""},
      {"deliberate", delib(R"("playbook":{"cues":)" + array_of(R"("c")", 33) + "}"),
       "`playbook.cues` must be an array of at most 32 strings."},
      {"deliberate", delib(R"("playbook":{"cues":["a",1]})"), "`playbook.cues` must be an array of at most 32 strings."},
      {"deliberate", delib(R"("playbook":{"cues":"a"})"), "`playbook.cues` must be an array of at most 32 strings."},
      {"deliberate", delib(R"("playbook":{"seeds":)" + array_of(seed, 9) + "}"),
       "`playbook.seeds` must be an array of at most 8 {name, idea}."},
      {"deliberate", delib(R"("playbook":{"seeds":[{"idea":"i"}]})"), "Each `playbook.seeds` entry needs string `name` and `idea`."},
      // The steps run in order: strings, suggested, weight, cues, seeds.
      {"deliberate", delib(R"("playbook":{"cues":1,"id":1})"), "`playbook.id` must be a string."},
      {"deliberate", delib(R"("playbook":{"summary":1,"answer_shape":1})"), "`playbook.answer_shape` must be a string."},
      {"deliberate", delib(R"("playbook":{"seeds":1,"cues":1,"learned_weight":0})"),
       "`playbook.learned_weight` must be a number from 0.5 to 2."},
      {"deliberate", delib(R"("playbook":{"seeds":1,"cues":1})"), "`playbook.cues` must be an array of at most 32 strings."},
      {"deliberate", delib(R"("playbooks":)" + array_of("{}", 32)), ""},
      {"deliberate", delib(R"("playbooks":)" + array_of("{}", 33)), "`playbooks` must be an array of at most 32 playbooks."},
      {"deliberate", delib(R"("playbooks":{})"), "`playbooks` must be an array of at most 32 playbooks."},
      {"deliberate", delib(R"("playbooks":[{},"x"])"), "`playbooks[]` must be an object."},
      {"deliberate", delib(R"("playbooks":[{"id":1}])"), "`playbooks[].id` must be a string."},
      {"deliberate", delib(R"("playbooks":[{"learned_weight":3}])"), "`playbooks[].learned_weight` must be a number from 0.5 to 2."},
      {"deliberate", delib(R"("playbooks":[{"cues":[1]}])"), "`playbooks[].cues` must be an array of at most 32 strings."},
      {"deliberate", delib(R"("playbooks":[{"seeds":[{"name":"a"}]}])"), "Each `playbooks[].seeds` entry needs string `name` and `idea`."},
      {"deliberate", delib(R"("playbooks":[{"seeds":)" + array_of(seed, 9) + "}]"),
       "`playbooks[].seeds` must be an array of at most 8 {name, idea}."},
      // The single playbook before the list, the list before the decider.
      {"deliberate", delib(R"("playbooks":1,"playbook":1)"), "`playbook` must be an object."},
      {"deliberate", delib(R"("decider":1,"playbooks":1)"), "`playbooks` must be an array of at most 32 playbooks."},
  });
}

// A compose request that passes, with `extra` members added.
std::string compose(std::string_view extra = {}) {
  // Holds the two things `compose` cannot do without, a `brief` with text and one named voice. As
  // `extra` comes later, compose(R"("brief":1)") yields two `brief` members and the number is the
  // one judged.
  std::string s = R"({"run":"r","op":"compose","brief":"b","voices":[{"name":"v"}])";
  if (!extra.empty()) s.append(",").append(extra);
  return s + "}";
}

// The plain fields are checked before the word in `op`, so the unknown op "bogus" together with
// `max_edits` 9 is reported as a `max_edits` error. After the word come `length`, then `check`,
// then `seed`. Zero is allowed for `max_tokens` but not for `max_edits`. The `instruction` limit
// counts characters: 600 two-byte letters pass at 1200 bytes, while 601 one-byte letters fail.
TEST_F(CheckRequestTest, StudioFields) {
  run({
      {"studio", "{}", "`run` is required and must be a string."},
      {"studio", R"({"run":""})", "`run` must not be empty."},
      {"studio", R"({"run":"r"})", "`op` is required and must be a string."},
      {"studio", R"({"run":"r","op":""})", "`op` must not be empty."},
      {"studio", compose(), ""},
      {"studio", compose(R"("brief":1)"), "`brief` must be a string."},
      {"studio", compose(R"("document":1)"), "`document` must be a string."},
      {"studio", compose(R"("before":1)"), "`before` must be a string."},
      {"studio", compose(R"("after":1)"), "`after` must be a string."},
      {"studio", compose(R"("target":1)"), "`target` must be a string."},
      {"studio", compose(R"("instruction":1)"), "`instruction` must be a string."},
      {"studio", compose(R"("language":1)"), "`language` must be a string."},
      {"studio", compose(R"("language":1,"document":1)"), "`document` must be a string."},
      {"studio", compose(R"("max_tokens":0)"), ""},
      {"studio", compose(R"("max_tokens":8192)"), ""},
      {"studio", compose(R"("max_tokens":8193)"), "`max_tokens` must be an integer from 0 to 8192."},
      {"studio", compose(R"("max_tokens":-1)"), "`max_tokens` must be an integer from 0 to 8192."},
      {"studio", compose(R"("max_edits":0)"), "`max_edits` must be an integer from 1 to 5."},
      {"studio", compose(R"("max_edits":6)"), "`max_edits` must be an integer from 1 to 5."},
      {"studio", compose(R"("max_edits":5.0)"), ""},
      // Rows 1 to 11 come before the `op` word and everything after it.
      {"studio", R"({"run":"r","op":"bogus","max_edits":9})", "`max_edits` must be an integer from 1 to 5."},
      {"studio", R"({"run":"r","op":"bogus"})", "`op` must be one of compose, continue, critique, combine, rewrite, react."},
      {"studio", R"({"run":"r","op":"Compose"})", "`op` must be one of compose, continue, critique, combine, rewrite, react."},
      {"studio", compose(R"("length":"long")"), "`length` must be one of sentence, paragraph, section."},
      {"studio", compose(R"("length":1)"), "`length` must be one of sentence, paragraph, section."},
      {"studio", compose(R"("length":"section")"), ""},
      {"studio", compose(R"("check":"no")"), "`check` must be true or false."},
      {"studio", compose("\"instruction\":\"" + repeat("a", 600) + "\""), ""},
      {"studio", compose("\"instruction\":\"" + repeat("\xC3\xA9", 600) + "\""), ""},
      {"studio", compose("\"instruction\":\"" + repeat("a", 601) + "\""), "`instruction` is at most 600 characters."},
      {"studio", compose(R"("check":1,"length":1)"), "`length` must be one of sentence, paragraph, section."},
      {"studio", compose(R"("seed":true,"check":1)"), "`check` must be true or false."},
  });
}

// `op` chooses which list is required: `combine` needs 2 to 8 drafts, the other operations tried
// here need 1 to 8 voices. The list an operation does not use may hold anything, even a string. A
// voice is accepted when either its `name` or its `instruction` has visible text, so {"id":"a"}
// fails, and so does one with "" and two spaces. A draft must have `text` that is not blank.
TEST_F(CheckRequestTest, StudioVoicesAndDrafts) {
  // Open-ended like `combine` below: each row appends the list and then closes the object itself,
  // which leaves room for further members after the list.
  const std::string head = R"({"run":"r","op":"compose","brief":"b","voices":)";
  const std::string combine = R"({"run":"r","op":"combine","drafts":)";
  const std::string voice = R"({"name":"v"})";
  const std::string draft = R"({"text":"t"})";
  run({
      {"studio", R"({"run":"r","op":"compose","brief":"b"})", "`voices` must be an array of 1 to 8 {id, name, instruction}."},
      {"studio", R"({"run":"r","op":"critique","document":"d"})", "`voices` must be an array of 1 to 8 {id, name, instruction}."},
      {"studio", R"({"run":"r","op":"react","brief":"b","instruction":"i"})", "`voices` must be an array of 1 to 8 {id, name, instruction}."},
      {"studio", head + "[]}", "`voices` must be an array of 1 to 8 {id, name, instruction}."},
      {"studio", head + array_of(voice, 8) + "}", ""},
      {"studio", head + array_of(voice, 9) + "}", "`voices` must be an array of 1 to 8 {id, name, instruction}."},
      {"studio", head + R"({"name":"v"}})", "`voices` must be an array of 1 to 8 {id, name, instruction}."},
      {"studio", head + R"(["x"]})", "Each `voices` entry must be an object."},
      {"studio", head + R"([{"id":1,"name":"v"}]})", "`voices[].id` must be a string."},
      {"studio", head + R"([{"name":1}]})", "`voices[].name` must be a string."},
      {"studio", head + R"([{"name":"v","instruction":1}]})", "`voices[].instruction` must be a string."},
      {"studio", head + R"([{"id":null,"name":null,"instruction":"i"}]})", ""},
      {"studio", head + "[{\"name\":\"" + repeat("a", 120) + "\"}]}", ""},
      {"studio", head + "[{\"name\":\"" + repeat("\xC3\xA9", 120) + "\"}]}", ""},
      {"studio", head + "[{\"name\":\"" + repeat("a", 121) + "\"}]}",
       "A voice's `name` is at most 120 characters and its `instruction` at most 600."},
      {"studio", head + "[{\"instruction\":\"" + repeat("a", 601) + "\"}]}",
       "A voice's `name` is at most 120 characters and its `instruction` at most 600."},
      {"studio", head + R"([{"name":"","instruction":"  "}]})", "Each voice needs a `name` or an `instruction`."},
      {"studio", head + R"([{"id":"a"}]})", "Each voice needs a `name` or an `instruction`."},
      {"studio", head + R"([{"name":"v"},{"id":"a"}]})", "Each voice needs a `name` or an `instruction`."},
      // Combine reads drafts and never voices; the others never drafts.
      {"studio", combine + "[" + draft + "]}", "`drafts` must be an array of 2 to 8 {name, text}."},
      {"studio", R"({"run":"r","op":"combine","voices":[{"name":"v"}]})", "`drafts` must be an array of 2 to 8 {name, text}."},
      {"studio", combine + array_of(draft, 2) + R"(,"voices":"junk"})", ""},
      {"studio", combine + array_of(draft, 8) + "}", ""},
      {"studio", combine + array_of(draft, 9) + "}", "`drafts` must be an array of 2 to 8 {name, text}."},
      {"studio", combine + R"(["x","y"]})", "Each `drafts` entry needs a string `text`."},
      {"studio", combine + R"([{"text":"a"},{"name":"n"}]})", "Each `drafts` entry needs a string `text`."},
      {"studio", combine + R"([{"text":1},{"text":"b"}]})", "Each `drafts` entry needs a string `text`."},
      {"studio", combine + R"([{"text":"a","name":1},{"text":"b"}]})", "`drafts[].name` must be a string."},
      {"studio", combine + R"([{"text":"a","name":null},{"text":"b"}]})", ""},
      {"studio", combine + "[{\"text\":\"a\",\"name\":\"" + repeat("\xC3\xA9", 120) + "\"},{\"text\":\"b\"}]}", ""},
      {"studio", combine + "[{\"text\":\"a\",\"name\":\"" + repeat("a", 121) + "\"},{\"text\":\"b\"}]}",
       "A draft's `name` is at most 120 characters."},
      {"studio", combine + R"([{"text":"a"},{"text":" \n"}]})", "Each draft in `drafts` must not be empty."},
      {"studio", R"({"run":"r","op":"compose","brief":"b","voices":[{"name":"v"}],"drafts":"junk"})", ""},
      // Voices before the seed, the seed before the per-operation texts.
      {"studio", R"({"run":"r","op":"compose","seed":-1})", "`voices` must be an array of 1 to 8 {id, name, instruction}."},
      {"studio", head + R"([{"name":"v"}],"brief":"","seed":-1})", kSeed},
  });
}

// These checks come last in the table, so each row first satisfies `run`, `op` and `voices`. Blank
// text counts as empty, as " \t" shows. `continue` is content with text on either side, `before`
// or `after`, whereas `react` needs both `brief` and `instruction` and asks for `brief` first.
TEST_F(CheckRequestTest, StudioOperationTexts) {
  // Members without the braces around them; each row adds its own `op` and texts and closes the
  // object.
  const std::string v = R"("run":"r","voices":[{"name":"v"}])";
  run({
      {"studio", "{" + v + R"(,"op":"compose"})", "Say what to write: `brief` is empty."},
      {"studio", "{" + v + R"(,"op":"compose","brief":" \t"})", "Say what to write: `brief` is empty."},
      {"studio", "{" + v + R"(,"op":"critique","brief":"b"})", "There is nothing to review: `document` is empty."},
      {"studio", "{" + v + R"(,"op":"critique","document":"d"})", ""},
      {"studio", "{" + v + R"(,"op":"continue","before":" ","after":"\n"})",
       "There is nothing to continue: `before` and `after` are empty."},
      {"studio", "{" + v + R"(,"op":"continue","before":" ","after":"text"})", ""},
      {"studio", "{" + v + R"(,"op":"continue","before":"text"})", ""},
      {"studio", "{" + v + R"(,"op":"rewrite"})", "Select a passage to rewrite: `target` is empty."},
      {"studio", "{" + v + R"(,"op":"rewrite","target":"t"})", ""},
      {"studio", "{" + v + R"(,"op":"react","instruction":"i"})", "Say what the meeting is: `brief` is empty."},
      {"studio", "{" + v + R"(,"op":"react","brief":"b"})", "Say what the room should do: `instruction` is empty."},
      {"studio", "{" + v + R"(,"op":"react","brief":"b","instruction":"i"})", ""},
  });
}

// `line` has a single message for every fault and accepts 0 to 1000000 inclusive, also written as
// 1000000.0. Only `reconverge` looks at it: `think_deeper` passes with "x" there. `selftest` needs
// no `run`, and `lines` may be left out. The final rows carry members that would fail elsewhere,
// to show that a command without a table does not look at them.
TEST_F(CheckRequestTest, FollowUpsAndSelftest) {
  run({
      {"reconverge", R"({"line":1})", "`run` is required and must be a string."},
      {"reconverge", R"({"run":"","line":1})", "`run` must not be empty."},
      {"reconverge", R"({"run":"r"})", "`line` is required and must be a line id (an integer)."},
      {"reconverge", R"({"run":"r","line":null})", "`line` is required and must be a line id (an integer)."},
      {"reconverge", R"({"run":"r","line":-1})", "`line` is required and must be a line id (an integer)."},
      {"reconverge", R"({"run":"r","line":1000001})", "`line` is required and must be a line id (an integer)."},
      {"reconverge", R"({"run":"r","line":1.5})", "`line` is required and must be a line id (an integer)."},
      {"reconverge", R"({"run":"r","line":"3"})", "`line` is required and must be a line id (an integer)."},
      {"reconverge", R"({"run":"r","line":0})", ""},
      {"reconverge", R"({"run":"r","line":1000000.0})", ""},
      {"think_deeper", R"({"run":""})", "`run` must not be empty."},
      {"think_deeper", R"({"run":"r","line":"x"})", ""},
      {"judge", "{}", "`run` is required and must be a string."},
      {"judge", R"({"run":""})", "`run` must not be empty."},
      {"learn", R"({"run":""})", "`run` must not be empty."},
      {"learn", R"({"run":" "})", ""},
      {"selftest", "{}", ""},
      {"selftest", R"({"lines":8})", ""},
      {"selftest", R"({"lines":0})", "`lines` must be an integer from 1 to 8."},
      {"selftest", R"({"lines":9})", "`lines` must be an integer from 1 to 8."},
      {"hello", R"({"run":5,"max_lines":"x"})", ""},
      {"unload", "[]", ""},
      {"forget", R"({"run":""})", ""},
      {"Deliberate", "{}", ""},  // names are compared exactly; unknown names pass
  });
}

// Without mock the folder must exist; with it `model_dir` may be missing or name a file, but a
// value of the wrong kind is still refused, with a message that no longer says "required". The
// size bounds are tried on both sides, such as 1125899906842624 (2^50) and one more. The last rows
// fix the order: a bad `expert_cache_bytes` is reported before the missing folder, the folder
// before the objects, and `mock_options` before `rates`.
TEST_F(CheckRequestTest, LoadAndPlan) {
  run({
      {"load", "{}", "`model_dir` is required and must be a string."},
      {"load", R"({"model_dir":1})", "`model_dir` is required and must be a string."},
      {"load", R"({"model_dir":""})", "`model_dir` must not be empty."},
      {"load", R"({"model_dir":"@FILE@"})", "The model folder does not exist: @FILE@"},
      {"load", R"({"model_dir":"@DIR@/missing"})", "The model folder does not exist: @DIR@/missing"},
      {"load", R"({"model_dir":"@DIR@"})", ""},
      {"load", R"({"model_dir":"@DIR@/link"})", ""},  // a link to a folder counts
      {"load", R"({"model_dir":"@DIR@/file-link"})", "The model folder does not exist: @DIR@/file-link"},
      {"plan", R"({"model_dir":"@FILE@"})", "The model folder does not exist: @FILE@"},
      {"plan", "{}", "`model_dir` is required and must be a string."},
      {"load", "{}", "", true},
      {"load", R"({"model_dir":"@FILE@"})", "", true},
      {"load", R"({"model_dir":1})", "`model_dir` must be a string.", true},
      {"plan", R"({"model_dir":1})", "`model_dir` must be a string.", true},
      {"load", R"({"model_id":1})", "`model_id` must be a string.", true},
      {"load", R"({"context":255})", "`context` must be an integer from 256 to 1048576.", true},
      {"load", R"({"context":1048576})", "", true},
      {"load", R"({"context":1048577})", "`context` must be an integer from 256 to 1048576.", true},
      {"load", R"({"max_sequences":65})", "`max_sequences` must be an integer from 1 to 64.", true},
      {"load", R"({"draft_sequences":-1})", "`draft_sequences` must be an integer from 0 to 64.", true},
      {"load", R"({"draft_sequences":0})", "", true},
      {"load", R"({"min_context":100})", "`min_context` must be an integer from 256 to 1048576.", true},
      {"load", R"({"min_sequences":0})", "`min_sequences` must be an integer from 1 to 64.", true},
      {"load", R"({"expert_cache_bytes":-1})", "", true},
      {"load", R"({"expert_cache_bytes":1125899906842624})", "", true},
      {"load", R"({"expert_cache_bytes":-2})", "`expert_cache_bytes` must be an integer from -1 to 1125899906842624.", true},
      {"load", R"({"expert_cache_bytes":1125899906842625})", "`expert_cache_bytes` must be an integer from -1 to 1125899906842624.", true},
      {"load", R"({"expert_cache_bytes":1e300})", "`expert_cache_bytes` must be an integer from -1 to 1125899906842624.", true},
      {"load", R"({"min_context":100000,"context":300})", "", true},  // keys are not compared
      {"load", R"({"mock_options":[]})", "`mock_options` must be an object.", true},
      {"load", R"({"mock_options":{}})", "", true},
      {"load", R"({"rates":1})", "`rates` must be an object (selftest.done `rates`).", true},
      // Rows 1 to 7, then the folder, then the two objects.
      {"load", R"({"context":1,"model_id":1})", "`model_id` must be a string.", true},
      {"load", R"({"expert_cache_bytes":-2})", "`expert_cache_bytes` must be an integer from -1 to 1125899906842624."},
      {"load", R"({"rates":1,"mock_options":1})", "`model_dir` is required and must be a string."},
      {"load", R"({"rates":1,"mock_options":1,"model_dir":"@DIR@"})", "`mock_options` must be an object."},
  });
}

// The paths are ones a Linux system provides without any setup, so no fixture is needed.
TEST(IsDirectoryTest, OnlyExistingFolders) {
  EXPECT_FALSE(is_directory(""));
  EXPECT_TRUE(is_directory("/"));
  EXPECT_TRUE(is_directory("."));
  // Something that exists but is a regular file. Together with the missing path below it shows
  // that neither mere existence nor a failing query is taken for a folder.
  EXPECT_FALSE(is_directory("/proc/self/status"));
  EXPECT_FALSE(is_directory("/no/such/folder/anywhere"));
}

// Covers both orders of a duplicate with null in it: `c` is 1 and then null, so it is absent; `d`
// is null and then 0, so it is present. Zero is a value like any other here.
TEST(PresentTest, NullAndDuplicates) {
  const json::Value v = json::parse_or_null(R"({"a":null,"b":1,"c":1,"c":null,"d":null,"d":0})");
  EXPECT_FALSE(present(v, "a"));
  EXPECT_TRUE(present(v, "b"));
  EXPECT_FALSE(present(v, "c"));
  EXPECT_TRUE(present(v, "d"));
  EXPECT_FALSE(present(v, "e"));
  // The value is a string whose text equals the key. It has no members, so the answer is false,
  // not an error; `check_request` meets the same situation when a request is not an object.
  EXPECT_FALSE(present(json::Value("b"), "b"));
}

}  // namespace
}  // namespace kelvo::worker
