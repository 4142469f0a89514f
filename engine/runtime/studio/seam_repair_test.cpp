// Tests of the seam checks and repairs between parts written side by side.
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "engine/runtime/studio/fanout.h"
#include "engine/runtime/studio/fanout_testing.h"
#include "engine/runtime/prompts/outline.h"
#include "engine/runtime/prompts/part_prompts.h"

namespace kelvo::runtime {
namespace {

// A CJK text of n characters (three bytes each), no spaces, no full stops.
std::string cjk(std::size_t n) {
  // An array of string literals, not of char: each character takes three bytes, so whole strings
  // are appended. Character k of the result starts at byte 3k, which is what the expected offsets
  // in the tests below are computed from.
  static const char* const chars[] = {"茶", "道", "日", "本", "水", "火"};
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += chars[i % 6];
  return out;
}

// The two numbers closing each row are byte offsets: where the tail excerpt starts and where the
// head excerpt ends. In "sentence in the tail" the text is 27 bytes, so the tail scan starts at 27
// - 20 = 7, misses the stop at 4, finds the one at 16 and skips the space to reach 18. The head
// scan walks back from 20 and ends just after that same stop, at 17.
TEST(SeamWindows, ExcerptsStartAndEndAtBoundaries) {
  const std::string a100(100, 'a');
  const struct {
    const char* name;
    std::string text;
    std::size_t window;
    std::size_t tail, head;
  } cases[] = {
      {"fits", "Short part.  \n", 20, 0, 14},
      {"sentence in the tail", "aaaa. bbbbbbbbbb. ccccccccc", 20, 18, 17},
      {"line break in the tail", "aaaaaaaaaa\nbbbbbbbbbbbbbbbbbbb", 20, 11, 11},
      {"space fallback", std::string(30, 'b') + " " + std::string(10, 'c'), 20, 31, 20},
      {"space only before the window", "aaaaaaaaaa " + std::string(33, 'b'), 20, 24, 10},
      {"no boundary at all", a100, 20, 80, 20},
      // 200 characters then one byte: the window's start falls inside a
      // character and moves forward to the next one.
      {"cjk tail", cjk(200) + "x", 360, 243, 360},
      // One byte then 200 characters: the window's end falls inside a
      // character and moves back to its first byte.
      {"cjk head", "x" + cjk(200), 360, 241, 358},
  };
  // Both functions run on every text, so a row named for one side also pins the other. In "cjk
  // tail" the window starts at 601 - 360 = 241, the second byte of a character, and moves on to
  // 243, while the head end 360 is already a multiple of three and stays.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t tail = seam_tail_start(c.text, c.window);
    const std::size_t head = seam_head_end(c.text, c.window);
    EXPECT_EQ(tail, c.tail);
    EXPECT_EQ(head, c.head);
    // Checks the property apart from the offsets: a cut inside a character would leave stray
    // continuation bytes at the start of the tail or an incomplete character at the end of the
    // head.
    EXPECT_TRUE(valid_utf8(std::string_view(c.text).substr(tail)));
    EXPECT_TRUE(valid_utf8(std::string_view(c.text).substr(0, head)));
  }
}

// In the worked example seam 0 is taken first, seam 1 is passed over as its neighbour, and seam 2
// fills the second place. The result is then sorted by descending index, giving {2, 0}. A seam
// that is not repairable does not block its neighbour, which is why {1} is expected in the third
// row.
TEST(SeamPicks, LowestFirstNeverNeighboursAppliedLastFirst) {
  const struct {
    const char* name;
    std::vector<SeamCandidate> seams;
    std::int32_t max;
    std::vector<std::size_t> want;
  } cases[] = {
      {"worked example", {{0.1, true}, {0.2, true}, {0.25, true}}, 2, {2, 0}},
      {"one allowed", {{0.1, true}, {0.2, true}, {0.25, true}}, 1, {0}},
      {"not repairable skipped", {{0.05, false}, {0.2, true}, {0.25, true}}, 2, {1}},
      {"ties keep answer order", {{0.2, true}, {0.1, true}, {0.2, true}, {0.2, true}}, 3, {3, 1}},
      {"none allowed", {{0.1, true}}, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pick_repairs(c.seams, c.max), c.want);
  }
  // The limits are inclusive. For 300 excerpt bytes, 120 * 5 = 600 just reaches 300 * 2, while 119
  // * 5 = 595 does not; at the top 600 passes and 601 fails. An empty rewrite needs its own check,
  // since 0 against 0 would satisfy both ratios.
  const struct {
    std::size_t rewrite, excerpts;
    bool fits;
  } sizes[] = {{100, 300, false}, {119, 300, false}, {120, 300, true},
               {600, 300, true},  {601, 300, false}, {0, 0, false}};
  for (const auto& s : sizes) {
    SCOPED_TRACE(s.rewrite);
    EXPECT_EQ(rewrite_fits(s.rewrite, s.excerpts), s.fits);
  }
}

class SeamTest : public FanoutFixture {
 protected:
  // The Yes logit that reads as P(Yes) = p against a No logit of 0.
  static float logit_for(double p) { return static_cast<float>(std::log(p / (1 - p))); }

  // Needs `make()` first, for the Deliberator and the sink. Call it once per `make()`: each call
  // creates a new plan sequence that is not released here, so after a second call the check for a
  // single live sequence would fail. That check is what shows every fork was released.
  json::Value run_seams(std::vector<std::string>& parts, bool code = false) {
    grammar::Outline outline;
    outline.form = code ? "code" : "prose";
    plan_ = answer_seq();
    json::Value report = json::Value::object();
    delib_->fanout_seams(ctx_, plan_, outline, parts, report);
    EXPECT_EQ(fake().live(), (std::set<std::int32_t>{plan_}));
    return report;
  }

  std::int32_t plan_ = -1;
};

TEST_F(SeamTest, WorkedExampleRepairsJoinsOneAndThreeLastFirst) {
  make();
  // Keys are the number of the right part, while the report's `after_part` is the number of the
  // left one: key 2 sets the seam reported after part 1.
  model_.seam_yes = {{2, logit_for(0.1)}, {3, logit_for(0.2)}, {4, logit_for(0.25)}};
  model_.rewrite = "One passage that joins both sides well.";  // 39 bytes
  std::vector<std::string> parts = {"Tea came from China.", "It came from China too.",
                                    "Brew it hot.", "Brewing it hot is key."};
  const json::Value r = run_seams(parts);
  // The two durations vary from run to run, so only their presence and the order of the keys are
  // compared.
  EXPECT_EQ(keys(r), (std::vector<std::string>{"seams", "seam_checks", "seam_failures",
                                               "seam_repairs", "repair_tokens", "seam_s",
                                               "seam_check_s"}));
  EXPECT_EQ(r["seams"].dump(),
            R"([{"after_part":1,"p":0.1,"failed":true,"repaired":true},)"
            R"({"after_part":2,"p":0.2,"failed":true,"repaired":false},)"
            R"({"after_part":3,"p":0.25,"failed":true,"repaired":true}])");
  EXPECT_EQ(r["seam_checks"].as_int(0), 3);
  EXPECT_EQ(r["seam_failures"].as_int(0), 3);
  EXPECT_EQ(r["seam_repairs"].as_int(0), 2);
  EXPECT_EQ(r["repair_tokens"].as_int(0), 2 * std::int32_t(model_.rewrite.size()));
  // Seam 2 fails too but lies next to seam 1, which has the lower p, so it is never asked for a
  // rewrite.
  EXPECT_EQ(model_.repaired_after, (std::vector<int>{3, 1}));
  // These parts are shorter than the prose window, so the excerpts cover them whole and nothing of
  // the old text is left around the rewrite. The right parts become empty strings but stay in the
  // vector, keeping part numbers stable.
  EXPECT_EQ(parts, (std::vector<std::string>{model_.rewrite, "", model_.rewrite, ""}));
}

TEST_F(SeamTest, ChecksAndRepairsByCase) {
  struct Case {
    const char* name;
    std::vector<std::string> parts;
    // A seam without an entry reads the model's default Yes logit of 3, so p = 1 / (1 + e^-3) =
    // 0.9526 and it passes. An entry of -3 gives 0.0474 and fails.
    std::map<int, float> seam_yes;
    bool code = false;
    bool labels = true;
    std::int32_t spare = 16;  // sequences free besides the plan's
    bool feed_fails = false;
    std::string rewrite = "A rewrite of a fitting size.";
    // Expected:
    std::string seams;
    std::int32_t checks = 0, repairs = 0;
    std::vector<std::string> after;  // empty: parts unchanged
  };
  const std::string rw = "A rewrite of a fitting size.";
  // The size cases sit outside the accepted ratio: "Short." has 6 bytes against 16 + 17 = 33, and
  // 6 * 5 = 30 is below 66; 27 bytes against 6 + 7 = 13 exceed the upper limit of 26 by one.
  const Case cases[] = {
      {"one part with text", {"", "Only this.", "  "}, {}, false, true, 16, false, rw, "[]", 0, 0, {}},
      {"empty part skipped", {"First part.", " \n", "Third part."}, {{2, -3}}, false, true, 16,
       false, rw, R"([{"after_part":1,"p":0.0474,"failed":true,"repaired":true}])", 1, 1,
       {rw, " \n", ""}},
      {"heading is a fine join", {"First part.", "# Second\nText."}, {{2, -3}}, false, true, 16,
       false, rw, R"([{"after_part":1,"p":0.0474,"failed":true,"repaired":false}])", 1, 0, {}},
      {"code is never repaired", {"int a;", "int b;"}, {{2, -3}}, true, true, 16, false, rw,
       R"([{"after_part":1,"p":0.0474,"failed":true,"repaired":false}])", 1, 0, {}},
      {"no labels", {"First part.", "Second part."}, {{2, -3}}, false, false, 16, false, rw,
       R"([{"after_part":1,"p":null,"failed":false,"repaired":false}])", 0, 0, {}},
      {"one sequence at a time", {"One.", "Two.", "Three.", "Four."}, {}, false, true, 1, false, rw,
       R"([{"after_part":1,"p":0.9526,"failed":false,"repaired":false},)"
       R"({"after_part":2,"p":0.9526,"failed":false,"repaired":false},)"
       R"({"after_part":3,"p":0.9526,"failed":false,"repaired":false}])",
       3, 0, {}},
      {"engine error ends the checks", {"First part.", "Second part."}, {{2, -3}}, false, true, 16,
       true, rw, R"([{"after_part":1,"p":null,"failed":false,"repaired":false}])", 0, 0, {}},
      {"rewrite too short", {"First part here.", "Second part here."}, {{2, -3}}, false, true, 16,
       false, "Short.", R"([{"after_part":1,"p":0.0474,"failed":true,"repaired":false}])", 1, 0, {}},
      {"rewrite too long", {"First.", "Second."}, {{2, -3}}, false, true, 16, false,
       std::string(27, 'x'), R"([{"after_part":1,"p":0.0474,"failed":true,"repaired":false}])", 1,
       0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make({}, c.labels);
    model_.seam_yes = c.seam_yes;
    model_.rewrite = c.rewrite;
    std::vector<std::string> parts = c.parts;
    grammar::Outline outline;
    outline.form = c.code ? "code" : "prose";
    plan_ = answer_seq();
    // Set once the plan's sequence is live, so that `spare` counts only what is left for forks.
    // With a spare of 1 each batch holds a single seam, and the three seams are read in three
    // rounds, each needing the fork of the one before to be released.
    fake().max_sequences = std::int32_t(fake().live().size()) + c.spare;
    // Armed after `answer_seq`, whose own feed would otherwise be the call that throws. `make`
    // clears the faults, so the next case starts without one.
    if (c.feed_fails) fake().faults[fake().calls + 1] = {FakeEngine::Fault::kThrow, "boom", 0};
    json::Value r = json::Value::object();
    delib_->fanout_seams(ctx_, plan_, outline, parts, r);
    EXPECT_EQ(fake().live(), (std::set<std::int32_t>{plan_}));
    EXPECT_EQ(r["seams"].dump(), c.seams);
    EXPECT_EQ(r["seam_checks"].as_int(-1), c.checks);
    EXPECT_EQ(r["seam_repairs"].as_int(-1), c.repairs);
    EXPECT_EQ(parts, c.after.empty() ? c.parts : c.after);
    // Tokens are counted before the size of a rewrite is judged, so a rejected rewrite still costs
    // tokens though `repairs` stays 0. The expectation hangs on the case name: a new case whose
    // name begins with "rewrite" is expected to spend tokens.
    const bool rewrote = std::string(c.name).rfind("rewrite", 0) == 0;
    EXPECT_EQ(r["repair_tokens"].as_int(-1) > 0, rewrote || c.repairs > 0);
  }
}

TEST_F(SeamTest, AtTheFloorASeamDoesNotFail) {
  // The probability the engine reads for a Yes logit of -0.8473 (about 0.3),
  // made the floor.
  make();
  const float yes = -0.8473f;
  const std::int32_t probe = answer_seq();
  // Part index 0 on the left makes the right part number 2, the key set in `seam_yes`. The probe
  // and the later check therefore read the same logits.
  engine().feed(probe, tok_.encode(grammar::seam_turn(0, "a", "b"), true));
  model_.seam_yes = {{2, yes}};
  // Computed with the same steps as in `fanout_seams`, a float log-probability widened to double
  // and then exponentiated, so the floor equals the p read later exactly. The seam fails only when
  // p is strictly below the floor.
  const double p = std::exp(double(engine().label_logprobs(probe, {delib_->yes_token, delib_->no_token})[0]));
  engine().release(probe);
  Options o;
  o.fanout_seam_floor = p;
  make(o);
  // `make` replaced the model with a fresh one, so the logit has to be set again.
  model_.seam_yes = {{2, yes}};
  model_.rewrite = "A rewrite of a fitting size.";
  std::vector<std::string> parts = {"First part.", "Second part."};
  const json::Value r = run_seams(parts);
  EXPECT_FALSE(r["seams"][0]["failed"].as_bool(true));
  EXPECT_EQ(r["seam_failures"].as_int(-1), 0);
}

TEST_F(SeamTest, CjkPartsRepairWithoutSplittingACharacter) {
  make();
  model_.seam_yes = {{2, -3}};
  model_.rewrite = cjk(150);  // 450 bytes for excerpts of about 720
  // The excerpts are the last 358 bytes of the left part and the first 358 of the right, 716
  // together, so the 450 bytes of the rewrite fit between 0.4 and 2 times that size. The remaining
  // 243 bytes of the right part do not start with a space, so the join adds one.
  const std::string left = cjk(200) + "x", right = "x" + cjk(200);
  std::vector<std::string> parts = {left, right};
  const json::Value r = run_seams(parts);
  EXPECT_EQ(r["seam_repairs"].as_int(0), 1);
  ASSERT_EQ(model_.repair_turns.size(), 1u);
  EXPECT_TRUE(valid_utf8(model_.repair_turns[0]));
  EXPECT_TRUE(valid_utf8(parts[0]));
  EXPECT_EQ(parts[1], "");
  // Kept: the left part before its excerpt and the right part after its
  // excerpt, each cut between characters.
  EXPECT_EQ(parts[0], left.substr(0, 243) + model_.rewrite + " " + right.substr(358));
}

}  // namespace
}  // namespace kelvo::runtime
