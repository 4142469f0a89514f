// run_command_test.cpp: the run command's arguments, load request and
// request, without a deliberation.
#include "engine/mock/tools/run_command.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/mock/tools/tools_testing.h"

namespace kelvo {
namespace {

using testing::args_text;

// Checks the steps that turn the arguments of `run` into data: arguments into RunArgs, RunArgs
// into the load request, and RunArgs with a catalogue and facts into the deliberation request. The
// later tests also start from read_run_args instead of filling RunArgs by hand, so a change in
// argument reading can show up in them too. Catalogue and facts are passed as parsed JSON, so
// names such as a.json need no file on disk.
TEST(RunArgs, Reading) {
  struct Row {
    std::vector<std::string> args;
    std::string question, model, effort, clarify;
    std::uint64_t seed;
    bool json, usage;
  };
  // An empty argument counts as a word, so {"", "x", ""} joins to " x " with both spaces kept.
  // After --model, "--json" is taken as the folder and json stays false. A trailing --seed reads
  // empty text and is a usage error, while a trailing --effort just leaves the effort empty.
  const std::vector<Row> rows = {
      {{"what", "is", "life"}, "what is life", "", "balanced", "off", 0, false, false},
      {{"", "x", ""}, " x ", "", "balanced", "off", 0, false, false},
      {{"--seed", "0x1f", "q"}, "q", "", "balanced", "off", 31, false, false},
      {{"--seed", "0x0", "q"}, "q", "", "balanced", "off", 0, false, true},
      {{"--seed", "xyz", "q"}, "q", "", "balanced", "off", 0, false, true},
      {{"q", "--seed"}, "q", "", "balanced", "off", 0, false, true},
      {{"--clarify", "q"}, "q", "", "auto", "auto", 0, false, false},
      {{"--effort", "deep", "--clarify", "q"}, "q", "", "deep", "auto", 0, false, false},
      {{"--clarify", "--effort", "deep", "q"}, "q", "", "deep", "auto", 0, false, false},
      {{"--model", "--json", "q"}, "q", "--json", "balanced", "off", 0, false, false},
      {{"--model", "/a", "--model", "/b", "--json", "q"}, "q", "/b", "balanced", "off", 0, true,
       false},
      {{"q", "-"}, "q", "", "balanced", "off", 0, false, true},
      {{"q", "--bogus"}, "q", "", "balanced", "off", 0, false, true},
      {{"--effort"}, "", "", "", "off", 0, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(args_text(row.args));
    const RunArgs a = read_run_args(row.args);
    EXPECT_EQ(a.question, row.question);
    EXPECT_EQ(a.model, row.model);
    // --clarify alone turns the effort from balanced to auto, but an explicit --effort deep must
    // survive whether it comes before or after.
    EXPECT_EQ(a.effort, row.effort);
    EXPECT_EQ(a.clarify, row.clarify);
    EXPECT_EQ(a.seed, row.seed);
    EXPECT_EQ(a.json, row.json);
    EXPECT_EQ(a.usage, row.usage);
  }
}

TEST(RunArgs, NumbersAndFlags) {
  const RunArgs a = read_run_args({"--max-lines", "6", "--context", "abc", "--sequences", "3",
                                   "--latency", "2.5", "--no-exchange", "--selftest", "--judge",
                                   "--decider", "both", "--answer-from", "blend", "--fanout", "on",
                                   "--no-auto-playbooks", "--learn", "--fact-checks", "report",
                                   "q"});
  EXPECT_EQ(a.max_lines, 6);
  // atoi gives 0 for "abc", which replaces the default of 8192; unlike a bad seed, this is no
  // usage error.
  EXPECT_EQ(a.context, 0);
  EXPECT_EQ(a.sequences, 3);
  EXPECT_DOUBLE_EQ(a.latency_ms, 2.5);
  EXPECT_FALSE(a.exchange);
  EXPECT_TRUE(a.selftest && a.judge && a.learn);
  EXPECT_FALSE(a.auto_playbooks);
  EXPECT_EQ(a.decider, "both");
  EXPECT_EQ(a.answer_from, "blend");
  EXPECT_EQ(a.fanout, "on");
  EXPECT_EQ(a.fact_checks, "report");
  EXPECT_FALSE(a.usage);
}

TEST(RunLoad, Request) {
  struct Row {
    std::vector<std::string> args;
    std::string load;
  };
  const std::vector<Row> rows = {
      {{"q"}, R"({"model_dir":"","model_id":"mock","context":8192})"},
      {{"--model", "/m/qwen", "q"}, R"({"model_dir":"/m/qwen","model_id":"qwen","context":8192})"},
      {{"--model", "C:\\m\\q3", "q"}, R"({"model_dir":"C:\\m\\q3","model_id":"q3","context":8192})"},
      {{"--model", "/m/", "q"}, R"({"model_dir":"/m/","model_id":"","context":8192})"},
      {{"--model", "plain", "q"}, R"({"model_dir":"plain","model_id":"plain","context":8192})"},
      {{"--expert-cache-mb", "-5", "q"},
       R"({"model_dir":"","model_id":"mock","context":8192,"expert_cache_bytes":-1})"},
      {{"--expert-cache-mb", "3", "q"},
       R"({"model_dir":"","model_id":"mock","context":8192,"expert_cache_bytes":3145728})"},
      {{"--expert-cache-mb", "0", "q"}, R"({"model_dir":"","model_id":"mock","context":8192})"},
      {{"--expert-cache-mb", "99999999999999999", "q"},
       R"({"model_dir":"","model_id":"mock","context":8192,"expert_cache_bytes":9223372036854775807})"},
      {{"--sequences", "4", "--min-context", "1024", "--min-sequences", "2", "--context", "-1", "q"},
       R"({"model_dir":"","model_id":"mock","context":-1,"max_sequences":4,"min_context":1024,"min_sequences":2})"},
      {{"--sequences", "0", "--min-context", "-3", "q"},
       R"({"model_dir":"","model_id":"mock","context":8192})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(args_text(row.args));
    // Comparing the dumped text pins the order of the members as well as their values.
    EXPECT_EQ(run_load_request(read_run_args(row.args)).dump(), row.load);
  }
  EXPECT_EQ(latency_mock_options(6), "{\"latency_ms\":6.000000}");
  EXPECT_EQ(latency_mock_options(20), "{\"latency_ms\":20.000000}");
}

TEST(RunRequest, FromSettings) {
  // Starts as true so that the check below proves run_request clears it.
  bool missing = true;
  const runtime::Request r = run_request(
      read_run_args({"--effort", "deep", "--max-lines", "3", "--no-exchange", "--decider",
                     "compare", "--answer-from", "blend", "--judge", "--seed", "ff", "--fanout",
                     "auto", "--clarify", "--learn", "what", "is", "life"}),
      json::Value(), json::Value(), missing);
  EXPECT_FALSE(missing);
  EXPECT_EQ(r.run, "cli");
  EXPECT_EQ(r.message, "what is life");
  EXPECT_EQ(r.effort, "deep");
  EXPECT_EQ(r.max_lines, 3);
  EXPECT_FALSE(r.exchange);
  EXPECT_EQ(r.decider, "compare");
  EXPECT_EQ(r.answer_from, "blend");
  EXPECT_TRUE(r.baseline);
  // The seed is read as hexadecimal even without a 0x prefix: ff is 255.
  EXPECT_EQ(r.seed, 255u);
  EXPECT_EQ(r.fanout, "auto");
  EXPECT_EQ(r.clarify, "auto");
  EXPECT_TRUE(r.learn);
  EXPECT_TRUE(r.advisor.id.empty()) << "no catalogue and no memory: no advisor";
  EXPECT_TRUE(r.playbooks.empty());
}

TEST(RunRequest, CatalogueAndFacts) {
  // Holds two advisors with the id coach, an id list with a number in it, a playbook that is no
  // object and one without an id. The suggested keys of p1 and p3 are false here, yet both are
  // expected as suggested for coach, whose entries list them.
  const json::Value catalog = json::parse_or_null(R"({
    "advisors": [
      {"id": "coach", "name": "Old", "brief": "old brief", "playbooks": ["p1"]},
      {"id": "other", "name": "Other", "playbooks": ["p2"]},
      {"id": "coach", "name": "Coach", "brief": "Be brief.", "playbooks": ["p3", 5],
       "memory": [{"id": "c1", "text": "from the catalogue"}],
       "seeds": [{"name": "plain-view", "idea": "keep it plain"}]}
    ],
    "playbooks": [
      {"id": "p1", "name": "One", "suggested": false},
      "not an object",
      {"id": "p2", "name": "Two"},
      {"id": "p3", "name": "Three", "suggested": false},
      {"name": "No id"}
    ]})");
  // Missing ids are numbered by position in the array: the keyed fact takes place 3 without using
  // m3, so the last entry, which has no text, becomes m4.
  const json::Value facts =
      json::parse_or_null(R"(["bare fact", {"text": "only text"}, {"id": "k", "text": "keyed"}, 3])");
  struct Row {
    const char* name;
    std::vector<std::string> args;
    const json::Value* catalog;
    const json::Value* facts;
    bool missing;
    std::string advisor_id, advisor_name, brief;
    std::vector<std::string> memory;  // "id=text"
    std::vector<std::string> playbooks;  // "id:suggested"
  };
  const json::Value null_value;
  const json::Value not_array = json::parse_or_null(R"({"text":"x"})");
  // For coach the name, brief and memory come from the last matching entry, while the playbook ids
  // of both entries count: p1 from the first, p3 from the second. Without --catalog in the
  // arguments the advisor option is ignored, even though a catalogue value is passed in. With
  // --catalog and a null value the advisor is missing.
  const std::vector<Row> rows = {
      {"advisor from the catalogue, last match wins, ids of all",
       {"--catalog", "a.json", "--advisor", "coach", "q"}, &catalog, &null_value, false, "coach",
       "Coach", "Be brief.", {"c1=from the catalogue"},
       {"p1:1", "p2:0", "p3:1", ":1"}},
      {"no playbooks offered", {"--catalog", "a.json", "--advisor", "other", "--no-auto-playbooks", "q"},
       &catalog, &null_value, false, "other", "Other", "", {}, {}},
      {"no such advisor", {"--catalog", "a.json", "--advisor", "nobody", "q"}, &catalog,
       &null_value, true, "", "", "", {}, {"p1:0", "p2:0", "p3:0", ":0"}},
      {"missing catalogue file", {"--catalog", "/nowhere.json", "--advisor", "x", "q"}, &null_value,
       &null_value, true, "", "", "", {}, {}},
      {"advisor without a catalogue has no effect", {"--advisor", "coach", "q"}, &catalog,
       &null_value, false, "", "", "", {}, {}},
      {"facts after the catalogue's, numbered from 1",
       {"--catalog", "a.json", "--advisor", "coach", "--memory", "f.json", "q"}, &catalog, &facts,
       false, "coach", "Coach", "Be brief.",
       {"c1=from the catalogue", "m1=bare fact", "m2=only text", "k=keyed", "m4="},
       {"p1:1", "p2:0", "p3:1", ":1"}},
      {"facts alone make the advisor cli", {"--memory", "f.json", "q"}, &null_value, &facts, false,
       "cli", "", "", {"m1=bare fact", "m2=only text", "k=keyed", "m4="}, {}},
      {"a facts file that is no array still sets the id", {"--memory", "f.json", "q"},
       &null_value, &not_array, false, "cli", "", "", {}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    bool missing = false;
    const runtime::Request r =
        run_request(read_run_args(row.args), *row.catalog, *row.facts, missing);
    EXPECT_EQ(missing, row.missing);
    // A missing advisor ends the row here, so the remaining columns of those rows are not
    // compared.
    if (row.missing) continue;
    EXPECT_EQ(r.advisor.id, row.advisor_id);
    EXPECT_EQ(r.advisor.name, row.advisor_name);
    EXPECT_EQ(r.advisor.brief, row.brief);
    std::vector<std::string> memory;
    for (const auto& f : r.advisor.memory) memory.push_back(f.id + "=" + f.text);
    EXPECT_EQ(memory, row.memory);
    std::vector<std::string> playbooks;
    // Folding id and flag into one string lets a single vector comparison check count, order and
    // both values.
    for (const auto& p : r.playbooks) playbooks.push_back(p.id + (p.suggested ? ":1" : ":0"));
    EXPECT_EQ(playbooks, row.playbooks);
  }
  // The catalogue advisor's seeds come through request decoding.
  bool missing = false;
  const runtime::Request r =
      run_request(read_run_args({"--catalog", "a.json", "--advisor", "coach", "q"}), catalog,
                  json::Value(), missing);
  // Must stop the test on failure, because the next line indexes the first seed.
  ASSERT_EQ(r.advisor.seeds.size(), 1u);
  EXPECT_EQ(r.advisor.seeds[0].name, "plain-view");
}

}  // namespace
}  // namespace kelvo
