// request_record_test.cpp: the request record against golden objects, and
// the prefix report.
#include "engine/runtime/request_record.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/runtime/run_state.h"

namespace kelvo::runtime {
namespace {

// The members every record has, for a request with run "r" and message "m".
constexpr const char* kHead =
    R"({"run":"r","history":[],"context_record":"","message":"m","effort":"auto",)"
    R"("max_lines":4,"exchange":true,"answer_from":"best","language":"en","decider":"checks",)"
    R"("baseline":false,)";

// Each case edits a fresh request and compares the whole dumped text, so the order of members,
// their presence and the spelling of values are checked at once. Moving a member in request_json,
// or adding one that is written by default, changes the goldens here.
TEST(RequestJson, MatchesGoldenObjects) {
  struct Case {
    const char* name;
    std::function<void(Request&)> edit;
    std::string golden;
  };
  // Made a std::string because the goldens below are joined with +, which two string literals do
  // not allow.
  const std::string head = kHead;
  const std::vector<Case> cases = {
      {"defaults", [](Request&) {}, head + R"("learn":false})"},
      {"as received, not normalised",
       [](Request& r) {
         // 12 lies outside the 2..8 a run is held to, and the two words are not in their lists;
         // all three must come back untouched.
         r.max_lines = 12;
         r.effort = "whatever";
         r.decider = "odd";
       },
       R"({"run":"r","history":[],"context_record":"","message":"m","effort":"whatever",)"
       R"("max_lines":12,"exchange":true,"answer_from":"best","language":"en","decider":"odd",)"
       R"("baseline":false,"learn":false})"},
      {"history in order",
       [](Request& r) {
         // Three turns with different roles, so that a changed order or a dropped role would show.
         r.history = {{"user", "q"}, {"assistant", "a"}, {"tool", "x"}};
         r.context_record = "rec";
       },
       R"({"run":"r","history":[{"role":"user","content":"q"},{"role":"assistant","content":"a"},)"
       R"({"role":"tool","content":"x"}],"context_record":"rec","message":"m","effort":"auto",)"
       R"("max_lines":4,"exchange":true,"answer_from":"best","language":"en","decider":"checks",)"
       R"("baseline":false,"learn":false})"},
      {"every optional member, in order",
       [](Request& r) {
         r.retain_prefix = false;
         r.fanout = "auto";
         r.clarify = "auto";
         r.conclude = false;
         // One above the default of 32, so the member must appear.
         r.conclude_tokens = 33;
         r.unknown_allowed = true;
         r.result_marker = "Answer:";
         r.learn = true;
         r.learn_after = true;
         // Small enough to need padding: 255 is ff, written with 14 leading zeros.
         r.seed = 255;
       },
       head + R"("retain_prefix":false,"fanout":"auto","clarify":"auto","conclude":false,)"
              R"("conclude_tokens":33,"unknown_allowed":true,"result_marker":"Answer:",)"
              R"("learn":true,"learn_after":true,"seed":"00000000000000ff"})"},
      {"defaults of the optional members are left out",
       [](Request& r) {
         // Set explicitly, but to the default values. The record goes by the value and not by
         // whether somebody set it, so the golden is that of an unedited request.
         r.conclude_tokens = 32;
         r.result_marker = "Final answer:";
         r.seed = 0;
       },
       head + R"("learn":false})"},
      {"advisor with only a brief",
       [](Request& r) { r.advisor.brief = std::string("b"); },
       head + R"("learn":false,"advisor":{"id":"","name":"","brief":"b","memory":[],"seeds":[]}})"},
      {"advisor with facts and seeds; seeds carry name and idea only",
       [](Request& r) {
         r.advisor.memory = {{"f1", "likes tea"}};
         // The id is not zero and the origin is not empty, so either one would be visible in the
         // dump if seeds_json began to write it.
         r.advisor.seeds = {{7, "risk-view", "Look at risks.", "model"}};
       },
       head + R"("learn":false,"advisor":{"id":"","name":"","brief":"","memory":)"
              R"([{"id":"f1","text":"likes tea"}],"seeds":[{"name":"risk-view","idea":"Look at risks."}]}})"},
      {"playbook form; weight 1 left out, 0.5 written",
       [](Request& r) {
         r.playbook.id = "p";
         r.playbook.name = "Plan";
         r.playbook.cues = {"plan"};
         r.playbook.suggested = true;
         Request::Playbook other;
         other.name = "Other";
         other.learned_weight = 0.5;
         // The first entry is a copy of the chosen playbook, taken after its edits, so the same
         // form is expected in both places. The second has a name and a weight of 0.5, and shows
         // the empty members still written.
         r.playbooks = {r.playbook, other};
       },
       head + R"("learn":false,"playbook":{"id":"p","name":"Plan","answer_shape":"","seeds":[],)"
              R"("summary":"","suggested":true,"cues":["plan"]},"playbooks":[{"id":"p","name":"Plan",)"
              R"("answer_shape":"","seeds":[],"summary":"","suggested":true,"cues":["plan"]},)"
              R"({"id":"","name":"Other","answer_shape":"","seeds":[],"summary":"","suggested":false,)"
              R"("cues":[],"learned_weight":0.5}]})"},
      {"a playbook with only summary, cues and weight is no playbook",
       [](Request& r) {
         // None of these three counts in has_playbook, so even a weight of 2 is left out with the
         // rest and the golden is the plain default.
         r.playbook.summary = "s";
         r.playbook.cues = {"c"};
         r.playbook.learned_weight = 2;
       },
       head + R"("learn":false})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request r;
    r.run = std::string("r");  // not from const char*: a false -Wrestrict of g++ 12 at -O3
    r.message = std::string("m");
    c.edit(r);
    EXPECT_EQ(request_json(r).dump(), c.golden);
  }
}

// A whole weight must stay a floating-point number in the record. Writing 2.0 as an integer would
// keep the value but change its JSON kind, which is why the kind is checked apart from the value.
TEST(RequestJson, RecordsAWholeWeightAsANonIntegralNumber) {
  Request r;
  Request::Playbook p;
  p.id = "x";
  p.learned_weight = 2.0;
  r.playbooks = {p};
  const json::Value record = request_json(r);
  const json::Value& w = record["playbooks"][0]["learned_weight"];
  // Ends the test when the member is absent or of another kind, since the two checks below would
  // then say little.
  ASSERT_TRUE(w.is_number());
  EXPECT_FALSE(w.is_integral());
  EXPECT_EQ(w.as_number(0), 2.0);
}

TEST(PrefixJson, ReportsReuseAndMisses) {
  struct Case {
    const char* name;
    std::int32_t prompt, reused, drafted;
    const char* miss;
    const char* draft_miss;
    const char* golden;
  };
  // The `read` figures are prompt less reused: 1000 less 950 leaves 50. `drafted` is copied
  // through and does not enter that sum, as the row with a used draft shows.
  const Case cases[] = {
      {"nothing reused, empty status still written", 1000, 0, 0, "", "",
       R"({"hit":false,"reused":0,"read":1000,"drafted":0,"miss":""})"},
      {"no retained prefix", 40, 0, 0, "none", "",
       R"({"hit":false,"reused":0,"read":40,"drafted":0,"miss":"none"})"},
      {"900 of 1000 reused", 1000, 900, 0, "", "",
       R"({"hit":true,"reused":900,"read":100,"drafted":0})"},
      {"draft used", 1000, 950, 50, "", "",
       R"({"hit":true,"reused":950,"read":50,"drafted":50})"},
      {"draft dropped", 1000, 900, 0, "", "changed",
       R"({"hit":true,"reused":900,"read":100,"drafted":0,"draft_miss":"changed"})"},
      {"reuse off", 12, 0, 0, "off", "",
       R"({"hit":false,"reused":0,"read":12,"drafted":0,"miss":"off"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Deliberator::RunState run;
    // prefix_json takes only the length of the prompt, so the token value 1 is arbitrary.
    run.prompt_tokens.assign(std::size_t(c.prompt), 1);
    run.reused = c.reused;
    run.drafted = c.drafted;
    run.prefix_miss = c.miss;
    run.draft_miss = c.draft_miss;
    EXPECT_EQ(prefix_json(run).dump(), c.golden);
  }
}

}  // namespace
}  // namespace kelvo::runtime
