// Tests of the run receipt and the budget report.
#include "engine/runtime/services/receipt.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/runtime/deliberator_testing.h"
#include "engine/runtime/run_state.h"

namespace kelvo::runtime {
namespace {

// Builds receipts through a fake deliberator and compares them with literal JSON, so member order
// and number formatting are checked along with the values. Tests fill the fixture's run state
// first and then ask for a receipt, because the receipt is computed from that state and from the
// options at the moment of the call. The budget report and the reader of the answer ceiling are
// also called directly, the latter on a receipt's own settings to close the loop. The key lister
// keeps the stored order, so comparing its result with a vector fails on a moved key as well as on
// a missing one.
std::vector<std::string> keys(const json::Value& v) {
  std::vector<std::string> out;
  for (const json::Member& m : v.members()) out.push_back(m.first);
  return out;
}

class ReceiptTest : public FakeDeliberatorTest {
 protected:
  // The fingerprint fills all sixteen hex digits and exceeds the signed 64-bit range, while the
  // seed of 1 needs fifteen leading zeros, so the two cover both ends of the hex formatting.
  ReceiptTest() {
    fake_.info.weight_bytes = 123456789;
    fake_.info.max_sequences = 8;
    run_.seed = 1;
    run_.prompt_count = 3;
    run_.prompt_fingerprint = 0xcbf29ce484222325ull;
    run_.rates_json = Rates().to_json();
  }
  // Calls make() anew each time, so a loop can try different options. run_ is not reset between
  // calls: whatever an earlier case stored in it is still there.
  json::Value receipt(Options o = {}) {
    make(std::move(o));
    return delib_->receipt(run_);
  }
  Deliberator::RunState run_;
};

TEST_F(ReceiptTest, TopLevelKeysValuesAndOrder) {
  run_.request_json = json::Value::object();
  run_.request_json.set("run", "r1");
  const json::Value r = receipt();
  EXPECT_EQ(keys(r), (std::vector<std::string>{"v", "seed", "engine", "device", "model", "prompt",
                                               "sampling", "settings", "rates", "budget",
                                               "request"}));
  EXPECT_EQ(r["v"].dump(), "1");
  EXPECT_EQ(r["seed"].as_string(), "0000000000000001");
  EXPECT_EQ(r["engine"].dump(),
            R"({"name":"kelvo-engine","version":"0.3.1","engine_version":"0.1.0"})");
  EXPECT_EQ(r["device"].as_string(), "fake");
  EXPECT_EQ(r["model"].dump(),
            R"({"id":"fake","arch":"fake","weight_bytes":123456789,"context_max":4096,)"
            R"("max_sequences":8})");
  EXPECT_EQ(r["prompt"].dump(), R"({"tokens":3,"fnv1a64":"cbf29ce484222325"})");
  EXPECT_EQ(r["sampling"].dump(), "[]");
  // Compared with the run's own record instead of a literal, so other default rates need no change
  // here.
  EXPECT_EQ(r["rates"].dump(), run_.rates_json.dump());
  EXPECT_EQ(r["request"].dump(), R"({"run":"r1"})");
}

TEST_F(ReceiptTest, NoRequestRecordNoRequestKey) {
  EXPECT_EQ(receipt().find("request"), nullptr);
}

TEST_F(ReceiptTest, SamplingListsEachDistinctSettingAsFloats) {
  // 0.7f widened to a double is about 0.69999999, so the expected 0.7 appears only if the values
  // are printed with float precision.
  run_.sampling_seen = {{0.7f, 20, 0.8f, 0, 0.5f}, {0.3f, 20, 0.8f, 0, 0}};
  EXPECT_EQ(receipt()["sampling"].dump(),
            R"([{"temperature":0.7,"top_k":20,"top_p":0.8,"min_p":0,"presence_penalty":0.5},)"
            R"({"temperature":0.3,"top_k":20,"top_p":0.8,"min_p":0,"presence_penalty":0}])");
}

TEST_F(ReceiptTest, SettingsKeysFollowFanoutAndClarify) {
  // The keys present in every case. The list ends with "fanout" because the optional fanout keys
  // follow it directly.
  const std::vector<std::string> head = {
      "effort", "decider", "budget_s", "rounds_planned", "round_tokens", "round_tokens_fixed",
      "answer_reserve", "answer_ceiling", "line_speculation", "spec_sizing", "budget_scale",
      "lookup", "early_stop", "prune_ratio", "lambda_h", "blend_ratio", "reject_floor",
      "reject_gap", "weight_power", "fact_checks", "board_peers", "support_tokens",
      "playbook_min", "playbook_boost", "playbook_cue_weight", "playbook_menu",
      "script_restricted", "fanout"};
  const std::vector<std::string> fanout_keys = {
      "fanout_max_parts", "fanout_lanes", "fanout_floor_tokens", "fanout_longform_min",
      "fanout_slack", "fanout_code_slack", "fanout_max_total", "fanout_seam_floor",
      "fanout_max_repairs"};
  struct Case {
    const char* fanout;
    const char* clarify;
    bool with_fanout_keys;
    bool with_clarify_keys;
  } cases[] = {
      {"off", "off", false, false},
      {"on", "off", true, false},
      {"auto", "auto", true, true},
      {"off", "auto", false, true},
      {"Off", "OFF", true, true},  // exact comparison: only "off" leaves them out
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.fanout) + "/" + c.clarify);
    run_.request.fanout = c.fanout;
    run_.request.clarify = c.clarify;
    // Stays true even where clarify is "off", which shows that the two extra keys depend on the
    // request's text and not on the framing.
    run_.framing.clarify = true;
    // Built in receipt order: "on"/"off" gives 28 + 9 + 1 = 38 keys, "auto"/"auto" gives 28 + 9 +
    // 3 = 40.
    std::vector<std::string> want = head;
    if (c.with_fanout_keys) want.insert(want.end(), fanout_keys.begin(), fanout_keys.end());
    want.push_back("clarify");
    if (c.with_clarify_keys) {
      want.push_back("clarify_in_force");
      want.push_back("clarify_tokens");
    }
    const json::Value s = receipt()["settings"];
    EXPECT_EQ(keys(s), want);
    EXPECT_EQ(s["fanout"].as_string(), c.fanout);
    if (c.with_clarify_keys) {
      EXPECT_TRUE(s["clarify_in_force"].as_bool(false));
    }
  }
}

TEST_F(ReceiptTest, SettingsValuesComeFromRunAndOptions) {
  run_.effort = "deep";
  run_.decider = "both";
  run_.budget_s = 40;
  run_.rounds = 3;
  run_.round_tokens = 300;
  run_.answer_reserve = 900;
  run_.script_restricted = true;
  Options o;
  // Differs from the run's 300 on purpose: round_tokens must report the run's figure, and this
  // option shows up only as the round_tokens_fixed flag.
  o.fixed_round_tokens = 128;
  o.answer_ceiling = 700;
  o.budget_scale = 0.5;
  o.board_peers = 2;
  const json::Value s = receipt(o)["settings"];
  EXPECT_EQ(s["effort"].as_string(), "deep");
  EXPECT_EQ(s["decider"].as_string(), "both");
  // The fallbacks passed to the readers here and below differ from the expected values, so a
  // missing key cannot pass as a match.
  EXPECT_EQ(s["budget_s"].as_number(0), 40);
  EXPECT_EQ(s["rounds_planned"].as_int(0), 3);
  EXPECT_EQ(s["round_tokens"].as_int(0), 300);
  EXPECT_TRUE(s["round_tokens_fixed"].as_bool(false));
  EXPECT_EQ(s["answer_reserve"].as_int(0), 900);
  EXPECT_EQ(s["answer_ceiling"].as_int(0), 700);
  EXPECT_EQ(s["budget_scale"].as_number(0), 0.5);
  EXPECT_EQ(s["board_peers"].as_int(0), 2);
  EXPECT_TRUE(s["script_restricted"].as_bool(false));
}

TEST_F(ReceiptTest, ExtrasExtendObjectsAndReplaceOtherValues) {
  // When both sides are objects their members are merged: a known member keeps its place and takes
  // the new value, a new one goes to the end. A plain value replaces the whole object.
  struct Case {
    const char* name;
    const char* extras;  // the receipt_extras object, as JSON
    const char* engine;  // the receipt's `engine` afterwards
    const char* model_tail;  // how the receipt's `model` ends
    const char* last_key;    // the receipt's last key (no request record)
  } cases[] = {
      {"backend added to engine", R"({"engine":{"backend":"mock"}})",
       R"({"name":"kelvo-engine","version":"0.3.1","engine_version":"0.1.0","backend":"mock"})",
       R"("max_sequences":8})", "budget"},
      {"same member replaced in place", R"({"engine":{"name":"other","metal_compiler":"x"}})",
       R"({"name":"other","version":"0.3.1","engine_version":"0.1.0","metal_compiler":"x"})",
       R"("max_sequences":8})", "budget"},
      {"model fingerprint appended", R"({"model":{"folder":"m","safetensors_bytes":5}})",
       R"({"name":"kelvo-engine","version":"0.3.1","engine_version":"0.1.0"})",
       R"("max_sequences":8,"folder":"m","safetensors_bytes":5})", "budget"},
      {"string replaces the object", R"({"engine":"plain"})", R"("plain")",
       R"("max_sequences":8})", "budget"},
      {"new key appended", R"({"host":{"cpu":"x"}})",
       R"({"name":"kelvo-engine","version":"0.3.1","engine_version":"0.1.0"})",
       R"("max_sequences":8})", "host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options o;
    o.receipt_extras = json::parse_or_null(c.extras);
    const json::Value r = receipt(o);
    EXPECT_EQ(r["engine"].dump(), c.engine);
    const std::string model = r["model"].dump();
    // Compares only the end of the text. If the model were shorter than the tail, the unsigned
    // subtraction would wrap and substr would throw, which also fails the test.
    EXPECT_EQ(model.substr(model.size() - std::string(c.model_tail).size()), c.model_tail);
    EXPECT_EQ(keys(r).back(), c.last_key);
    EXPECT_EQ(keys(r)[2], "engine");  // replaced in place, never moved
  }
}

TEST_F(ReceiptTest, BudgetReportWithAndWithoutPlan) {
  run_.round_budgets = {256, 192};
  run_.rounds_cut = true;
  run_.steps = 4;
  run_.plain = 3;
  run_.without_baseline = 2;
  run_.probes = 1;
  // Has no opening brace, so the same text can follow either "{" or the plan member.
  const char* tail =
      R"("round_budgets":[256,192],"rounds_cut":true,)"
      R"("speculation":{"steps":4,"plain":3,"without_baseline":2,"probes":1}})";
  EXPECT_EQ(budget_json(run_, false).dump(), std::string("{") + tail);
  // With no plans recorded, asking for them gives an empty array, not a missing key.
  EXPECT_EQ(budget_json(run_, true).dump(), std::string(R"({"plan":[],)") + tail);
  json::Value plan = json::Value::object();
  plan.set("done", 0);
  // Stays in run_, so the receipt check at the end has a plan to leave out.
  run_.plans.push(plan);
  EXPECT_EQ(budget_json(run_, true)["plan"].dump(), R"([{"done":0}])");
  // The receipt's copy never carries the plan.
  EXPECT_EQ(receipt()["budget"].dump(), std::string("{") + tail);
}

// The current key wins when both are present, and a number written as a string is not converted:
// "700" gives the fallback.
TEST(AnswerCeilingSetting, ReadsTheCurrentKeyThenTheOlderOne) {
  struct Case {
    const char* settings;
    std::int32_t want;
  } cases[] = {
      {R"({"answer_ceiling":700})", 700},
      {R"({"direct_answer_tokens":600})", 600},
      {R"({"answer_ceiling":700,"direct_answer_tokens":600})", 700},
      {R"({"answer_ceiling":"700"})", -1},
      {R"({})", -1},
      {"null", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    // The fallback of -1 matches no configured value in the table, so falling back cannot be
    // mistaken for reading a key.
    EXPECT_EQ(answer_ceiling_setting(json::parse_or_null(c.settings), -1), c.want);
  }
}

// Ties the writer to the reader: renaming the key on one side alone would return the fallback 0
// instead of 640.
TEST_F(ReceiptTest, AnswerCeilingSurvivesTheRoundTrip) {
  Options o;
  o.answer_ceiling = 640;
  EXPECT_EQ(answer_ceiling_setting(receipt(o)["settings"], 0), 640);
}

}  // namespace
}  // namespace kelvo::runtime
