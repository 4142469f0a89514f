// result_event_test.cpp: `emit_result` over the FakeEngine: every member of
// `result` in order against a golden stream, the forms of a direct answer, a
// clarification, a run whose lines all failed and a rebuild, the record text
// and its cuts, the unknown flag, and learning right away, deferred, stopped
// and failed (a finished answer always ends with its `result`).
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/runtime/deliberator_testing.h"
#include "engine/runtime/result_event.h"
#include "engine/runtime/run_state.h"

namespace kelvo::runtime {
namespace {

using Line = Deliberator::Line;

Line make_line(std::int32_t id, const char* status, std::vector<std::string> notes = {}) {
  Line l;
  l.seed = {id, "way-" + std::to_string(id), "idea " + std::to_string(id), "model"};
  l.text = "text " + std::to_string(id);
  l.notes = std::move(notes);
  l.status = status;
  l.tokens = 10 * id;
  return l;
}

class ResultEventTest : public FakeDeliberatorTest {
 protected:
  // The table tests call this again for each case, so it has to rebuild the whole state, not just
  // add to what the last case left.
  void SetUp() override {
    make();
    // Assigned in place: `ctx` holds the address of `rs`, so the object has to stay where it is
    // while its contents are replaced.
    rs = Deliberator::RunState();
    rs.request.run = "r1";
    rs.request.message = "Which way?";
    rs.start = std::chrono::steady_clock::now();
    // A deliberation of four lines: 1 won, 2 is drawn on, 3 was rejected, 4
    // failed.
    Line won = make_line(1, "ok", {"first note", "last note"});
    won.p = 0.61234;
    won.p_pre_exchange = 0.5;
    won.score = 0.55555;
    // Two entropies, with a mean of 0.375, give this line an `entropy_mean`; the other three lines
    // have none and report null.
    won.entropies = {0.5f, 0.25f};
    won.logprobs = {-0.1f, -0.2f};
    won.has_quality = true;
    won.quality = 0.75;
    won.answers = 0.9;
    won.sound = 0.8;
    won.specific = 0.7;
    Line drawn = make_line(2, "ok");
    drawn.p = 0.3;
    Line rejected = make_line(3, "ok", {"why not"});
    // The status stays "ok": being rejected by the checks is a separate mark from having failed.
    rejected.rejected = true;
    rejected.reason = "vague";
    Line failed = make_line(4, "failed");
    failed.error = "context full";
    rs.lines = {won, drawn, rejected, failed};
    // Index 2 is the line with id 3. The vector is indexed from 0, while `basis`, `winner` and
    // `drawn_on` below hold line ids, which start at 1.
    rs.lines[2].seed.origin = "playbook";
    rs.basis = rs.winner = 1;
    rs.drawn_on = {2};
    rs.clarity = "moderate";
    rs.final_method = "checks (fake)";
    rs.rounds_done = 2;
    rs.decider = "both";
    rs.answer = "Go left.\nFinal answer: unknown";
    rs.answer_tokens = 7;
    // Both flags stand for members that are written only when their condition holds, so the golden
    // stream needs them on.
    rs.answer_cut = rs.answer_concluded = true;
    rs.understand_s = 0.12345;
    rs.explore_s = 1.5;
    rs.compare_s = 0.25;
    rs.converge_s = 0.0004;
    rs.prompt_count = 40;
    rs.understand_tokens = 12;
    rs.note_tokens = 8;
    rs.board_tokens = 30;
    rs.compare_read = 50;
    // This flag alone does not make `baseline` true: the direct and all-failed cases below leave
    // it set and still expect false.
    rs.baseline_ok = true;
    // An advisor brings two conditional members into the result, `advisor` and `memory_used`.
    rs.request.advisor.id = "adv";
    rs.request.advisor.name = "Ann";
    rs.memory_used = {"f1"};
    rs.playbook_id = "pb";
    rs.playbook_name = "Plan";
    rs.playbook_auto = true;
    rs.fanout_report = json::Value::object();
    rs.fanout_report.set("mode", "auto");
    rs.fanout_report.set("used", false);
  }

  // Clears earlier events first, so that the last one belongs to this call and a test may emit
  // twice. The checks are EXPECT ones because gtest's fatal ASSERT macros cannot be used in a
  // function that returns a value.
  json::Value emit() {
    events.clear();
    delib_->emit_result(ctx);
    EXPECT_FALSE(events.empty());
    EXPECT_EQ(events.back()["type"].as_string(), "result");
    return events.back();
  }
  std::vector<std::string> types() const {
    std::vector<std::string> out;
    for (const json::Value& e : events) out.push_back(e["type"].as_string());
    return out;
  }

  Deliberator::RunState rs;
  std::vector<json::Value> events;
  Deliberator::Sink sink = [this](const json::Value& e) { events.push_back(e); };
  // Keeps pointers to `rs` and `sink`, so a test can edit `rs` between two calls of `emit` and the
  // next result sees the change.
  Deliberator::Ctx ctx{&rs, &sink};
};

// Every member in order, byte for byte. Masked: the clock (`t`, `total_s`)
// and the members whose contents belong to their own writers (cost model,
// budget report, receipt), which are checked only for their place and kind.
TEST_F(ResultEventTest, MembersMatchTheGoldenStream) {
  json::Value r = emit();
  // Without a learning request the result is the only event sent.
  ASSERT_EQ(events.size(), 1u);
  r.set("t", 0);
  for (const char* key : {"rates", "budget", "receipt"}) {
    // The kind is checked before masking, since the placeholder text written next would hide a
    // member of the wrong type.
    ASSERT_TRUE(r[key].is_object()) << key;
    r.set(key, std::string("(") + key + ")");
  }
  // Only the total depends on the clock. The four stage times come from the fixture, so they stay
  // in the comparison.
  json::Value timings = r["timings"];
  timings.set("total_s", 0);
  r.set("timings", timings);
  std::ifstream in(std::string(KELVO_SOURCE_DIR) + "/result_event_test.golden");
  ASSERT_TRUE(in) << "golden file missing";
  std::stringstream golden;
  golden << in.rdbuf();
  // `dump` gives one line without an end, so the golden file has to hold exactly that line and one
  // line feed.
  EXPECT_EQ(r.dump() + "\n", golden.str());
}

// Each case starts from the full deliberation and changes a few fields. Leftovers such as
// `drawn_on` and `clarity` stay set, so an expected `[]` or null shows that the result suppresses
// them, not that they were empty.
TEST_F(ResultEventTest, FormsOfTheRun) {
  struct Case {
    const char* name;
    void (*setup)(Deliberator::RunState&);
    // Expected members as compact JSON.
    std::vector<std::pair<const char*, const char*>> members;
  };
  const Case cases[] = {
      {"direct answer",
       [](Deliberator::RunState& s) {
         s.mode = "direct";
         s.lines.clear();
         s.basis = -1;
         s.answer = "Left.";
       },
       {{"winner_branch", "null"},
        {"blended", "[]"},
        {"clarity", "null"},
        {"fork_source", "null"},
        {"branches", "[]"},
        {"scorer_used", "\"none (answered directly)\""},
        {"baseline", "false"},
        {"record",
         "\"The previous question (\\\"Which way?\\\") was answered directly, without a "
         "deliberation.\""}}},
      {"clarifying questions",
       [](Deliberator::RunState& s) {
         s.mode = "clarify";
         s.lines.clear();
         s.basis = -1;
         s.answer = "Where to?";
       },
       {{"fork_source", "null"},
        {"scorer_used", "\"none (asked for clarification)\""},
        {"record",
         "\"Asked for clarification on the previous question (\\\"Which way?\\\") instead of "
         "answering: Where to?\""}}},
      {"all lines failed",
       [](Deliberator::RunState& s) {
         // The lines stay in the state here, unlike in the two cases above, so `fork_source` is
         // still written while the record falls back to the text of a direct answer.
         s.all_lines_failed = true;
         s.basis = -1;
       },
       {{"all_lines_failed", "true"},
        {"winner_branch", "null"},
        {"blended", "[]"},
        {"clarity", "null"},
        {"fork_source", "\"model\""},
        {"baseline", "false"},
        {"record",
         "\"The previous question (\\\"Which way?\\\") was answered directly, without a "
         "deliberation.\""}}},
      {"rebuilt from another line",
       [](Deliberator::RunState& s) { s.basis = 3; },
       {{"winner_branch", "3"}, {"blended", "[]"}, {"clarity", "\"moderate\""}}},
      {"baseline still holding its sequence",
       [](Deliberator::RunState& s) {
         // With the flag off, the held sequence number is what makes `baseline` true, so either
         // one can offer it.
         s.baseline_ok = false;
         s.baseline_seq = 9;
       },
       {{"baseline", "true"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The setups clear lines and overwrite fields, so each case needs the fixture built afresh.
    SetUp();
    c.setup(rs);
    const json::Value r = emit();
    for (const auto& [key, want] : c.members) {
      SCOPED_TRACE(key);
      // Presence is checked apart from the value, because null is itself an expected value and
      // must not be confused with a missing member.
      ASSERT_NE(r.find(key), nullptr);
      EXPECT_EQ(r[key].dump(), want);
    }
    // Sequence 9 was written in by hand and never came from the engine, so it is taken out of the
    // state again.
    rs.baseline_seq = -1;
  }
}

TEST(ResultRecordTest, CutsAtCharacterBoundaries) {
  // One character of three bytes, which lets the cases put the limit inside it or right at its
  // end.
  const std::string euro = "\xE2\x82\xAC";
  struct Case {
    const char* name;
    std::string text;
    std::size_t limit;
    std::string want;
  };
  // After 158 letters the euro sign fills bytes 159 to 161, so a cut at 160 would split it and
  // moves back to 158. After 157 letters it ends at byte 160 and stays whole. The ellipsis comes
  // on top of the limit, so that result has 163 bytes.
  const Case cases[] = {
      {"short enough", "abc", 3, "abc"},
      {"200 ASCII bytes", std::string(200, 'q'), 160, std::string(160, 'q') + "\xE2\x80\xA6"},
      {"160th byte inside a character", std::string(158, 'q') + euro + "z", 160,
       std::string(158, 'q') + "\xE2\x80\xA6"},
      {"character ends at the limit", std::string(157, 'q') + euro + "z", 160,
       std::string(157, 'q') + euro + "\xE2\x80\xA6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cut_bytes(c.text, c.limit), c.want);
  }
}

TEST_F(ResultEventTest, RecordNamesEveryLineWithItsLabel) {
  // The four fixture lines cover four labels; this one is neither chosen, drawn on, failed nor
  // rejected and gets the plain "set aside". Its note of 150 bytes is cut to 140.
  rs.lines.push_back(make_line(5, "ok", {std::string(150, 'n')}));
  EXPECT_EQ(result_record(rs),
            "For the previous question (\"Which way?\") I considered 5 approaches:"
            "\n- way-1 (chosen): last note"
            "\n- way-2 (drawn on): idea 2"
            "\n- way-3 (set aside by the checks): why not"
            "\n- way-4 (failed): idea 4"
            "\n- way-5 (set aside): " +
                std::string(140, 'n') + "\xE2\x80\xA6");
}

// With a marker the answer decides, so an earlier true is dropped when the result is 42 or absent.
// With an empty marker the earlier value stands, whatever the answer says.
TEST_F(ResultEventTest, UnknownFlag) {
  struct Case {
    const char* marker;
    const char* answer;
    bool before;
    bool written;
  };
  const Case cases[] = {
      {"Final answer:", "Go.\nFinal answer: unknown", false, true},
      {"Final answer:", "Go.\nFinal answer: 42", true, false},
      {"Final answer:", "Go.", true, false},
      {"", "Go.\nFinal answer: unknown", false, false},  // no marker: the flag stays
      {"", "Go.", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.marker) + " / " + c.answer);
    rs.request.result_marker = c.marker;
    rs.answer = c.answer;
    rs.unknown = c.before;
    const json::Value r = emit();
    // A false flag leaves the member out altogether; it is not written as false.
    EXPECT_EQ(r.find("unknown") != nullptr, c.written);
    if (c.written) {
      EXPECT_TRUE(r["unknown"].as_bool(false));
    }
  }
}

TEST_F(ResultEventTest, DeferredLearningIsKeptForALaterCommand) {
  // Both flags are needed for deferral; with `learn` alone the learning happens before the result,
  // as tested further down.
  rs.request.learn = rs.request.learn_after = true;
  // A recognisable value outside the request, to show that the kept state carries the framing too.
  rs.framing.advisor_name = "Ann";
  json::Value r = emit();
  EXPECT_EQ(types(), (std::vector<std::string>{"result"}));
  EXPECT_TRUE(r["learn"].as_bool(false));
  EXPECT_EQ(r.find("memory_suggestions"), nullptr);
  ASSERT_TRUE(delib_->learn_run);
  const Deliberator::RunState* kept = delib_->learn_run.get();
  EXPECT_EQ(kept->request.run, "r1");
  EXPECT_EQ(kept->framing.advisor_name, "Ann");
  EXPECT_EQ(kept->start, rs.start);
  EXPECT_TRUE(rs.learned);

  r = emit();  // a rebuild of the same run defers nothing again
  // The same address means that the second result neither replaced the kept state nor made a new
  // copy of it.
  EXPECT_EQ(delib_->learn_run.get(), kept);
  EXPECT_TRUE(r["learn"].as_bool(false));
}

TEST_F(ResultEventTest, LearningClarificationsNever) {
  rs.request.learn = true;
  rs.mode = "clarify";
  const json::Value r = emit();
  EXPECT_EQ(types(), (std::vector<std::string>{"result"}));
  // The mark stays off because nothing was learned or deferred, and both learning members are
  // absent from the result.
  EXPECT_FALSE(rs.learned);
  EXPECT_EQ(r.find("memory_suggestions"), nullptr);
  EXPECT_EQ(r.find("learn"), nullptr);
}

// Learning right away comes before the result; when it is stopped or fails
// the run still ends with its result, learning reporting `skipped`.
TEST_F(ResultEventTest, LearningRightAwayNeverCostsTheResult) {
  struct Case {
    const char* name;
    bool stop;
    bool fail;
    const char* skipped;  // null: not skipped
  };
  const Case cases[] = {
      {"learned", false, false, nullptr},
      {"stopped", true, false, "stopped"},
      {"failed", false, true, "failed: boom"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    rs.request.learn = true;
    // `deliberate` normally fills this in. These tests call `emit_result` directly, so it is set
    // here for the receipt to have a request to show.
    rs.request_json = json::Value::object();
    // The faults below are keyed by call number, so the count restarts to make call 1 the first
    // engine call of learning. The old hook goes too, or the stop of one case would reach the
    // next.
    fake_.calls = 0;
    fake_.faults.clear();
    fake_.on_call = nullptr;
    if (c.fail) fake_.faults[1] = {FakeEngine::Fault::kThrow, "boom", 0};
    if (c.stop) {
      // The stop flag is raised during the call and the fault makes that same call end
      // interrupted, as when a stop arrives while the engine is working.
      fake_.on_call = [this](int call) {
        if (call == 1) delib_->stop.store(true);
      };
      fake_.faults[1] = {FakeEngine::Fault::kInterrupt, "", 0};
    }
    json::Value r = emit();
    ASSERT_EQ(types(), (std::vector<std::string>{"memory.suggest", "result"}));
    const json::Value& suggest = events[0];
    EXPECT_EQ(suggest.find("skipped") != nullptr, c.skipped != nullptr);
    if (c.skipped) {
      EXPECT_EQ(suggest["skipped"].as_string(), c.skipped);
      EXPECT_EQ(r["memory_suggestions"].dump(), "[]");
    }
    EXPECT_TRUE(r["memory_suggestions"].is_array());
    // A stop spent on learning must not linger, or it would hit whatever the engine is asked to do
    // next.
    EXPECT_FALSE(delib_->stop.load());
    EXPECT_FALSE(fake_.interrupted());
    EXPECT_NE(r["receipt"].find("request"), nullptr);

    // A later result of the same run learns nothing again, repeats the
    // suggestions and has a receipt without the request.
    const std::string suggestions = r["memory_suggestions"].dump();
    r = emit();
    EXPECT_EQ(types(), (std::vector<std::string>{"result"}));
    EXPECT_EQ(r["memory_suggestions"].dump(), suggestions);
    EXPECT_EQ(r["receipt"].find("request"), nullptr);
  }
}

}  // namespace
}  // namespace kelvo::runtime
