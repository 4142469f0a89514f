// Tests of `Deliberator::fanout`: the writer lanes, their events, the report
// and every way the answer is left to be written in one piece.
#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/runtime/deliberator_testing.h"
#include "engine/runtime/studio/fanout.h"
#include "engine/runtime/studio/fanout_testing.h"
#include "engine/runtime/run_signals.h"

namespace kelvo::runtime {
namespace {

// Runs `fanout` against a scripted model and a fake engine, then compares the joined answer, the
// report on the run, the event stream and the sequences still live. A fixture test calls `make`
// first, scripts the outline and the writers' texts in `model_`, and passes `fanout` the sequence
// from `answer_seq`. The outcomes differ in what they leave: success fills answer, token count and
// report; a decline leaves a report with a reason; a stop or a failed start throws and leaves the
// report null. The last test needs no plan and checks the token lookup by bytes on its own small
// vocabulary.
class FanoutTest : public FanoutFixture {
 protected:
  // A three-part prose plan whose writers write `w1`..`w3`.
  void plan3(const std::string& w1, const std::string& w2, const std::string& w3,
             std::vector<std::string> lengths = {"300", "300", "300"}) {
    // The closing quote belongs to the scripted outline text and ends the title; the outline event
    // shows the title without it.
    model_.titles = {"Origins\"", "Brewing\"", "Serving\""};
    model_.lengths = std::move(lengths);
    model_.coverages = {"Where tea comes from.", "How to brew it well.", "How to serve a pot."};
    // The part count follows `lengths`, so a test that passes a shorter list plans fewer parts
    // although three titles and writers are set.
    model_.parts = model_.lengths.size();
    model_.writers = {w1, w2, w3};
  }

  // Concatenated `reflect.delta` texts of one part.
  std::string deltas_of(int part) const {
    std::string out;
    for (const json::Value& e : of_type("reflect.delta")) {
      // Parts are numbered from 1, so an event without a part reads as 0 and matches none of them.
      if (e["part"].as_int(0) == part) out += e["text"].as_string();
    }
    return out;
  }
  // Position among all events of the first and last delta of a part.
  std::pair<int, int> delta_span(int part) const {
    // A part without any delta gives {-1, -1}, which can satisfy a "less than" check by accident;
    // pair such a check with one that proves the part wrote something.
    int first = -1, last = -1;
    for (std::size_t i = 0; i < events_.size(); ++i) {
      const json::Value& e = events_[i];
      if (e["type"].as_string() == "reflect.delta" && e["part"].as_int(0) == part) {
        // Positions index the whole event list, not just the deltas, so the spans of different
        // parts can be compared with each other.
        if (first < 0) first = int(i);
        last = int(i);
      }
    }
    return {first, last};
  }

  std::int32_t count(const std::string& text) const {
    // Special tokens are not recognised here, so text that looks like one is counted as ordinary
    // text.
    return std::int32_t(tok_.encode(text, false).size());
  }
};

TEST_F(FanoutTest, WritesThePartsSideBySideAndReportsInOrder) {
  make();
  const std::string w1 = "Tea began in China as a medicine.", w2 = "Brew green tea at eighty degrees.",
                    w3 = "Serve it in small warm cups.";
  plan3(w1, w2, w3);
  const std::int32_t s = answer_seq();
  // Taken before the call so that the end of the test can show the caller's sequence did not grow.
  const std::int32_t length = engine().length(s);
  std::string answer = "untouched";
  std::int32_t tokens = -1;
  ASSERT_TRUE(delib_->fanout(ctx_, s, answer, tokens));

  EXPECT_EQ(answer, w1 + "\n\n" + w2 + "\n\n" + w3);
  EXPECT_EQ(run_->partial_answer, answer);
  const json::Value& r = run_->fanout_report;
  // The comparison is ordered, so adding, dropping or moving a report key fails here. There is no
  // `longform_p`, which appears in the reports of mode "auto".
  EXPECT_EQ(keys(r), (std::vector<std::string>{
                         "mode", "outline_tokens", "outline_s", "used", "form", "parts", "lanes",
                         "planned_tokens", "part_tokens", "failed_parts", "writer_tokens",
                         "writer_passes", "writer_rows", "writing_s", "writing_tps", "seams",
                         "seam_checks", "seam_failures", "seam_repairs", "repair_tokens", "seam_s",
                         "seam_check_s", "total_s"}));
  EXPECT_EQ(r["mode"].as_string(), "on");
  EXPECT_TRUE(r["used"].as_bool(false));
  EXPECT_EQ(r["form"].as_string(), "prose");
  EXPECT_EQ(r["parts"].as_int(0), 3);
  EXPECT_EQ(r["lanes"].as_int(0), 3);
  // Three parts of 300 tokens each, with no scaling.
  EXPECT_EQ(r["planned_tokens"].as_int(0), 900);
  EXPECT_EQ(r["part_tokens"].dump(), "[" + std::to_string(count(w1)) + "," +
                                         std::to_string(count(w2)) + "," + std::to_string(count(w3)) + "]");
  EXPECT_EQ(r["writer_tokens"].as_int(0), count(w1) + count(w2) + count(w3));
  // The default of -1 makes an absent key fail instead of passing as zero failures.
  EXPECT_EQ(r["failed_parts"].as_int(-1), 0);
  EXPECT_GT(r["writer_passes"].as_int(0), 0);
  // Three parts have two seams, one between each pair of neighbours.
  EXPECT_EQ(r["seam_checks"].as_int(0), 2);
  // The caller's token count covers the outline as well as the writers, not just the text in the
  // answer.
  EXPECT_EQ(tokens, r["outline_tokens"].as_int(0) + r["writer_tokens"].as_int(0));

  // The plan is announced once, before any writer's text.
  const std::vector<json::Value> outline = of_type("outline");
  ASSERT_EQ(outline.size(), 1u);
  EXPECT_EQ(keys(outline[0]),
            (std::vector<std::string>{"type", "run", "t", "form", "parts", "lanes", "tokens"}));
  EXPECT_EQ(outline[0]["lanes"].as_int(0), 3);
  // The two defaults differ, so the check cannot pass when both keys are absent.
  EXPECT_EQ(outline[0]["tokens"].as_int(0), r["outline_tokens"].as_int(-1));
  // Index 1 holds the part with id 2: the array counts from 0, the ids from 1.
  EXPECT_EQ(outline[0]["parts"][1].dump(),
            R"({"id":2,"title":"Brewing","tokens":300,"contract":"How to brew it well."})");
  EXPECT_EQ(events_[0]["type"].as_string(), "outline");

  // Every piece names its part; the writers' pieces interleave.
  for (const json::Value& e : of_type("reflect.delta")) {
    EXPECT_EQ(keys(e), (std::vector<std::string>{"type", "run", "t", "text", "n", "part"}));
  }
  EXPECT_EQ(deltas_of(1), w1);
  EXPECT_EQ(deltas_of(2), w2);
  EXPECT_EQ(deltas_of(3), w3);
  // Part 3 begins before part 1 has finished, which writing one part after another could not
  // produce. The text checks above already rule out the -1 of an empty span.
  EXPECT_LT(delta_span(3).first, delta_span(1).second);

  // Only the caller's sequence is left, unextended; its speculation ended.
  EXPECT_EQ(fake().live(), (std::set<std::int32_t>{s}));
  EXPECT_EQ(engine().length(s), length);
  EXPECT_GE(engine().end_speculations, 1);
}

TEST_F(FanoutTest, AFreedLaneIsRefilledAtOnce) {
  Options o;
  o.fanout_lanes = 2;
  make(o);
  // Part 2 is far longer than the other two together, so its lane stays busy while the other lane
  // writes part 1 and then part 3.
  const std::string w1 = "Short.", w2(120, 'x'), w3 = "Third part.";
  plan3(w1, w2, w3);
  std::string answer;
  std::int32_t tokens = 0;
  ASSERT_TRUE(delib_->fanout(ctx_, answer_seq(), answer, tokens));
  // Part 3 starts when part 1 is done, long before part 2 is.
  EXPECT_GT(delta_span(3).first, delta_span(1).second);
  EXPECT_LT(delta_span(3).second, delta_span(2).second);
  EXPECT_EQ(run_->fanout_report["lanes"].as_int(0), 2);
  EXPECT_EQ(of_type("outline")[0]["lanes"].as_int(0), 2);
  // Part 3 finishes before part 2, yet the answer keeps the order of the plan, not the order of
  // completion.
  EXPECT_EQ(answer, w1 + "\n\n" + w2 + "\n\n" + w3);
}

TEST_F(FanoutTest, DeclinesLeaveAReportAndNothingElse) {
  struct Case {
    const char* name;
    const char* mode;
    // Passed to `make`; without labels, "auto" declines with "no_label".
    bool labels;
    std::int32_t lanes;          // fanout_lanes
    std::int32_t sequences;      // the engine's sequences, the caller's included
    // Gives the second part the first one's title, which makes the outline invalid.
    bool same_titles;
    std::vector<std::string> lengths;
    const char* reason;          // "" accepted
    // Expected report keys in order; left empty for accepted rows, which leave the loop before the
    // comparison.
    std::vector<std::string> keys;
  };
  // Shared by the "on" rows that decline before an outline is written, hence no outline keys.
  const std::vector<std::string> declined_on = {"mode", "used", "reason", "decide_s"};
  // The lane rows follow `writer_lanes`: with 3 sequences, 2 remain beside the caller's and give 1
  // lane, which is declined; with 4, 3 remain and give 2 lanes, which is enough. For the floor,
  // 150 + 300 = 450 planned tokens decline in "auto" and 600 pass, while "on" accepts 450.
  const Case cases[] = {
      {"short", "auto", true, 8, 16, false, {"300", "300"}, "short",
       {"mode", "longform_p", "reason", "used", "decide_s"}},
      {"no labels", "auto", false, 8, 16, false, {"300", "300"}, "no_label",
       {"mode", "longform_p", "reason", "used", "decide_s"}},
      {"no lanes by setting", "on", true, 0, 16, false, {"300", "300"}, "no_lanes", declined_on},
      {"two sequences make one lane", "on", true, 8, 3, false, {"300", "300"}, "no_lanes",
       declined_on},
      {"three sequences make two lanes", "on", true, 8, 4, false, {"300", "300"}, "", {}},
      {"invalid outline", "on", true, 8, 16, true, {"300", "300"}, "outline",
       {"mode", "outline_tokens", "outline_s", "error", "used", "reason", "decide_s"}},
      {"auto below the floor", "auto", true, 8, 16, false, {"150", "300"}, "below_floor",
       {"mode", "longform_p", "outline_tokens", "outline_s", "planned_tokens", "used", "reason",
        "decide_s"}},
      {"auto at the floor", "auto", true, 8, 16, false, {"300", "300"}, "", {}},
      {"on ignores the floor", "on", true, 8, 16, false, {"150", "300"}, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options o;
    o.fanout_lanes = c.lanes;
    // Rebuilt for each row: a declined row expects no outline event, so nothing may carry over
    // from an accepted row before it.
    make(o, c.labels);
    fake().max_sequences = c.sequences;
    // The score depends on the row's name, so renaming "short" would turn it into a long-form row.
    model_.longform_yes = std::string(c.name) == "short" ? -2.0f : 2.0f;
    model_.titles = {"Origins\"", c.same_titles ? "Origins\"" : "Brewing\""};
    model_.lengths = c.lengths;
    model_.coverages = {"Where tea comes from.", "How to brew it well."};
    model_.parts = 2;
    model_.writers = {"One.", "Two."};
    run_->request.fanout = c.mode;
    const std::int32_t s = answer_seq();
    std::string answer = "untouched";
    // An unlikely value, like the answer's, so that a decline writing to either output shows up.
    std::int32_t tokens = -7;
    const bool used = delib_->fanout(ctx_, s, answer, tokens);
    const json::Value& r = run_->fanout_report;
    // Checked ahead of the branch because accepted and declined rows alike must release every
    // sequence but the caller's.
    EXPECT_EQ(fake().live(), (std::set<std::int32_t>{s}));
    if (*c.reason == '\0') {
      EXPECT_TRUE(used);
      EXPECT_TRUE(r["used"].as_bool(false));
      EXPECT_EQ(answer, "One.\n\nTwo.");
      continue;
    }
    EXPECT_FALSE(used);
    EXPECT_EQ(answer, "untouched");
    EXPECT_EQ(tokens, -7);
    EXPECT_EQ(keys(r), c.keys);
    EXPECT_EQ(r["reason"].as_string(), c.reason);
    // Defaults to true so that a report without the key fails.
    EXPECT_FALSE(r["used"].as_bool(true));
    EXPECT_TRUE(of_type("outline").empty());
    const std::vector<json::Value> warnings = of_type("warning");
    // Of the declines, just the unusable outline warns the user; the others are silent.
    if (std::string(c.reason) == "outline") {
      EXPECT_EQ(r["error"].as_string(), "two parts have the same title");
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_EQ(keys(warnings[0]),
                (std::vector<std::string>{"type", "run", "t", "message", "code", "detail"}));
      EXPECT_EQ(warnings[0]["message"].as_string(),
                "The plan for writing the answer in parts was not usable, so I wrote it in one piece.");
      EXPECT_EQ(warnings[0]["code"].as_string(), "fanout_fallback");
      EXPECT_EQ(warnings[0]["detail"].as_string(), "two parts have the same title");
    } else {
      EXPECT_TRUE(warnings.empty());
    }
    if (std::string(c.reason) == "below_floor") {
      EXPECT_EQ(r["planned_tokens"].as_int(0), 450);
    }
  }
}

TEST_F(FanoutTest, ModeOffLeavesNoReport) {
  make();
  run_->request.fanout = "off";
  std::string answer;
  std::int32_t tokens = 0;
  EXPECT_FALSE(delib_->fanout(ctx_, answer_seq(), answer, tokens));
  // Mode "off" differs from a decline: the report stays null instead of saying `used` is false,
  // and no sequence is forked.
  EXPECT_TRUE(run_->fanout_report.is_null());
  EXPECT_TRUE(events_.empty());
  EXPECT_EQ(fake().forks + fake().spec_forks, 0);
}

TEST_F(FanoutTest, WriterStopsAtAMarkerAndCodeIsOneFencedBlock) {
  struct Case {
    const char* name;
    bool code;
    std::string w1, w2;
    std::string answer;
    std::int32_t part1_tokens;  // -1: the whole of w1
  };
  // Text from the marker on is dropped, so " tail" never reaches the answer. In the code row the
  // first writer fences its part and the second does not; the result has one fence around both,
  // joined by a single line feed where prose gets a blank line.
  const Case cases[] = {
      {"prose marker", false, "Tea began in China.[/PART] [PART id=2", "Brew it hot.",
       "Tea began in China.\n\nBrew it hot.", -1},
      {"marker split over tokens", false, "Tea began.[MEASURE] tail", "Brew it hot.",
       "Tea began.\n\nBrew it hot.", -1},
      {"code parts", true, "```python\ndef a():\n    return 1\n```", "def b():\n    return a()",
       "```python\ndef a():\n    return 1\ndef b():\n    return a()\n```", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make();
    model_.code = c.code;
    model_.lang = "python";
    model_.titles = {"One\"", "Two\""};
    model_.lengths = {"300", "300"};
    model_.coverages = {"Defines a() for all.", "Defines b() using a()."};
    model_.parts = 2;
    model_.writers = {c.w1, c.w2};
    std::string answer;
    std::int32_t tokens = 0;
    ASSERT_TRUE(delib_->fanout(ctx_, answer_seq(), answer, tokens));
    EXPECT_EQ(answer, c.answer);
    EXPECT_EQ(run_->fanout_report["form"].as_string(), c.code ? "code" : "prose");
    if (c.code) {
      EXPECT_EQ(of_type("outline")[0]["lang"].as_string(), "python");
    }
  }
}

TEST_F(FanoutTest, WriterLimitsFollowSlackScaleAndRoom) {
  struct Case {
    const char* name;
    bool code;
    // Ceiling on the planned total: 800 + 800 = 1600 against 800 gives the scale 0.5 of the last
    // row.
    std::int32_t max_total;
    std::vector<std::string> lengths;
    std::int32_t limit;
  };
  const Case cases[] = {
      {"prose", false, 4800, {"150", "150"}, 257},  // 1.5 * 150 + 32
      {"code", true, 4800, {"150", "150"}, 407},    // 2.5 * 150 + 32
      {"scaled", false, 800, {"800", "800"}, 632},  // 1.5 * (0.5 * 800) + 32
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options o;
    o.fanout_max_total = c.max_total;
    make(o);
    model_.code = c.code;
    model_.titles = {"One\"", "Two\""};
    model_.lengths = c.lengths;
    model_.coverages = {"Covers the first half.", "Covers the second half."};
    model_.parts = 2;
    // The first text must encode to more tokens than the largest limit, 632, so that the limit
    // ends the writer and `part_tokens` shows it exactly.
    model_.writers = {std::string(900, 'x'), "Done."};
    std::string answer;
    std::int32_t tokens = 0;
    ASSERT_TRUE(delib_->fanout(ctx_, answer_seq(), answer, tokens));
    EXPECT_EQ(run_->fanout_report["part_tokens"][0].as_int(0), c.limit);
  }

  // The budget is planned * scale * slack + 32, capped by the room and never below 16: 500 * 0.8 *
  // 1.5 + 32 = 632, a room of 300 cuts 782 to 300, and a room of -50 gives 16.
  const struct {
    std::int32_t planned;
    double scale, slack;
    std::int32_t room, want;
  } budgets[] = {
      {500, 1.0, 1.5, 100000, 782}, {500, 0.8, 1.5, 100000, 632}, {500, 1.0, 1.5, 300, 300},
      {500, 1.0, 1.5, -50, 16},     {150, 1.0, 2.5, 100000, 407},
  };
  for (const auto& b : budgets) {
    SCOPED_TRACE(b.planned * b.scale);
    EXPECT_EQ(writer_budget(b.planned, b.scale, b.slack, b.room), b.want);
  }
  // The lanes are the smallest of the setting, one less than the available sequences, and 8: a
  // setting of 20 with 30 available gives 8, and 8 with 3 available gives 2.
  const struct {
    std::int32_t setting, available, want;
  } lanes[] = {{20, 30, 8}, {8, 2, 1}, {8, 3, 2}, {2, 30, 2}, {8, 9, 8}};
  for (const auto& l : lanes) {
    SCOPED_TRACE(l.available);
    EXPECT_EQ(writer_lanes(l.setting, l.available), l.want);
  }
}

TEST_F(FanoutTest, StopWhileWritingReleasesEverythingAndKeepsTheTextSoFar) {
  make();
  plan3("Tea began in China as a medicine.", "Brew green tea at eighty degrees.", "Serve it warm.");
  DeliberatorPeer::set_current_run(*delib_, "r1");
  model_.on_writer = [this](int part, const std::string& written) {
    // Needs the written text to equal "Brew green" at some step. Should a changed tokenizer step
    // past it, no stop is requested and the expected throw does not come.
    if (part == 2 && written == "Brew green") delib_->request_stop("r1");
  };
  const std::int32_t s = answer_seq();
  std::string answer = "untouched";
  std::int32_t tokens = 0;
  EXPECT_THROW(delib_->fanout(ctx_, s, answer, tokens), StopRun);
  EXPECT_EQ(answer, "untouched");
  // Unlike a decline, a stop leaves no report; the text so far survives in `partial_answer` alone.
  EXPECT_TRUE(run_->fanout_report.is_null());
  EXPECT_EQ(fake().live(), (std::set<std::int32_t>{s}));
  const std::string& so_far = run_->partial_answer;
  // `rfind` from position 0 is a prefix test. The checks fix only how the parts begin, since how
  // far part 1 got depends on the interleaving.
  EXPECT_EQ(so_far.rfind("Tea began", 0), 0u) << so_far;
  EXPECT_NE(so_far.find("\n\nBrew green"), std::string::npos) << so_far;
  DeliberatorPeer::set_current_run(*delib_, "");
  delib_->stop = false;
  fake().clear_interrupt();
}

TEST_F(FanoutTest, NoSequenceForTheFirstWriterIsAnError) {
  make();
  plan3("One.", "Two.", "Three.");
  // This sink takes the place of the recording one, so it has to store the events itself.
  sink_ = [this](const json::Value& e) {
    events_.push_back(e);
    // The outline event comes after the plan is accepted and before a writer starts, so filling
    // the engine here hits the first writer's sequence. At that point there is no fallback to one
    // piece, but an error.
    if (e["type"].as_string() == "outline") fake().full = true;
  };
  const std::int32_t s = answer_seq();
  std::string answer;
  std::int32_t tokens = 0;
  try {
    delib_->fanout(ctx_, s, answer, tokens);
    // Reached when `fanout` returns normally, which would otherwise pass unnoticed.
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "no free sequence for a writer");
  }
  EXPECT_EQ(fake().live(), (std::set<std::int32_t>{s}));
  EXPECT_TRUE(run_->fanout_report.is_null());
}

TEST(TokensWithBytes, IndexesEveryOrdinaryTokenByItsBytes) {
  // A token's id is its position in this list: "ab" occurs at 2 and 4, the empty token is 5, and 7
  // holds the first two bytes of a three-byte character, so the lookup must work on bytes rather
  // than on valid text.
  FakeTokenizer tok({"<|im_start|>", "<|im_end|>", "ab", "c", "ab", "", "<think>", "\xE6\x97"});
  FakeEngine fake(tok);
  Deliberator d(fake, Options{});
  const std::vector<std::int32_t>* ab = d.tokens_with_bytes("ab");
  ASSERT_NE(ab, nullptr);
  EXPECT_EQ(*ab, (std::vector<std::int32_t>{2, 4}));
  // Compares pointers, not contents: a second lookup must return the same list object.
  EXPECT_EQ(d.tokens_with_bytes("ab"), ab);  // the same list every time
  ASSERT_NE(d.tokens_with_bytes("\xE6\x97"), nullptr);
  EXPECT_EQ(*d.tokens_with_bytes("\xE6\x97"), (std::vector<std::int32_t>{7}));
  // Special tokens and the empty token are in the vocabulary but not indexed. "abc" would take two
  // tokens and "a" is just the start of one; a lookup matches whole tokens and gives null
  // otherwise.
  for (const char* none : {"<|im_end|>", "<think>", "", "abc", "a"}) {
    SCOPED_TRACE(none);
    EXPECT_EQ(d.tokens_with_bytes(none), nullptr);
  }
}

}  // namespace
}  // namespace kelvo::runtime
