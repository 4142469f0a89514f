// Tests of the long-answer decision (yes_probability, fanout_wanted) and of
// the plan built by logit choices (fanout_outline).
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "engine/runtime/studio/fanout.h"
#include "engine/runtime/studio/fanout_testing.h"
#include "engine/runtime/prompts/outline.h"
#include "engine/runtime/prompts/part_prompts.h"
#include "engine/runtime/run_events.h"
#include "engine/runtime/text_limits.h"

namespace kelvo::runtime {
namespace {

using FanoutDecisionTest = FanoutFixture;

// Checks the two steps that come before an answer is written in parts: deciding whether the answer
// is long enough, and building its plan. A scripted model supplies the label logits, the choices
// and the text of the sampled streams, and make() sets up the deliberator before the script is
// filled in. The decision reads a probability on a fork, so the answer's sequence must come back
// unchanged. The plan is instead written onto that sequence, so those tests compare both the
// parsed outline and the text the sequence holds.
TEST_F(FanoutDecisionTest, YesProbabilityReadsTheLabelsOnAForkAndLeavesTheSequence) {
  make();
  // The two logits stand for weights 3 and 1, and 3 / (3 + 1) gives 0.75, so the labels are
  // weighed against each other alone.
  model_.longform_yes = std::log(3.0f);  // P(Yes) = 3 / 4
  model_.longform_no = 0;
  const std::int32_t s = answer_seq();
  const std::int32_t before = engine().length(s);
  EXPECT_NEAR(delib_->yes_probability(s, grammar::longform_turn()), 0.75, 1e-6);
  // The question is fed to the fork, so the answer's sequence keeps its length, and the fork must
  // be gone afterwards.
  EXPECT_EQ(engine().length(s), before);
  EXPECT_EQ(fake().live(), (std::set<std::int32_t>{s}));

  // When new_seq returns a negative id, yes_probability gives -1 before feeding anything.
  fake().full = true;  // no fork to be had
  EXPECT_EQ(delib_->yes_probability(s, grammar::longform_turn()), -1);
}

TEST_F(FanoutDecisionTest, DecisionByModeEffortAndProbability) {
  // The probability the long-form question reads with these logits, so that
  // the minimum can sit exactly on it.
  make();
  model_.longform_yes = 0.4f;
  // The same logit is set again after each make() below, so this reading stays valid as a minimum
  // for the cases.
  const double p = delib_->yes_probability(answer_seq(), grammar::longform_turn());
  ASSERT_GT(p, 0.5);

  struct Case {
    const char* name;
    const char* fanout;
    const char* task;
    const char* effort;
    bool labels;
    double min;
    bool want;
    std::vector<std::string> keys;
    const char* reason;  // "" none
    bool asked;          // the question was fed on a fork
  };
  // The setting "on" returns before anything is reported. Deep effort skips the question only in
  // deliberation mode, so a deep direct answer is still asked. The comparison is p < minimum: a
  // minimum equal to p passes, and one 0.0001 higher gives "short".
  const Case cases[] = {
      {"on", "on", "deliberation", "balanced", true, 0.99, true, {}, "", false},
      {"deep deliberation", "auto", "deliberation", "deep", true, 0.99, true, {"longform"}, "", false},
      {"deep direct answer is probed", "auto", "direct", "deep", true, p, true, {"longform_p"}, "", true},
      {"at the minimum", "auto", "deliberation", "balanced", true, p, true, {"longform_p"}, "", true},
      {"just below", "auto", "deliberation", "balanced", true, p + 0.0001, false,
       {"longform_p", "reason"}, "short", true},
      {"no labels", "auto", "deliberation", "balanced", false, 0.5, false, {"longform_p", "reason"},
       "no_label", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options o;
    o.fanout_longform_min = c.min;
    make(o, c.labels);
    model_.longform_yes = 0.4f;
    run_->request.fanout = c.fanout;
    run_->mode = c.task;
    run_->effort = c.effort;
    const std::int32_t s = answer_seq();
    // Taken after answer_seq(), so that only forks made by the decision count.
    const int forks = fake().forks;
    json::Value report = json::Value::object();
    EXPECT_EQ(delib_->fanout_wanted(ctx_, s, report), c.want);
    // The vectors are compared in order, so longform_p has to come before reason.
    EXPECT_EQ(keys(report), c.keys);
    EXPECT_EQ(report["reason"].as_string(), c.reason);
    EXPECT_EQ(fake().forks > forks, c.asked);
    if (report.find("longform")) {
      EXPECT_EQ(report["longform"].as_string(), "deep");
    }
    if (c.asked) {
      // The report carries the rounded value, while the decision compares the unrounded one.
      EXPECT_EQ(report["longform_p"].as_number(-1), round4(p));
    }
    if (!c.labels) {
      // A failed reading is reported as null, so -1 never appears as a probability.
      EXPECT_TRUE(report["longform_p"].is_null());
    }
    EXPECT_EQ(fake().live(), (std::set<std::int32_t>{s}));
  }
}

// One scripted plan and what must come of it. Titles and coverages are what the model writes,
// including the quote or line break that ends a stream; lengths are its picks among the fixed part
// budgets.
struct OutlineCase {
  const char* name;
  std::int32_t max_parts;
  bool code;
  std::vector<std::string> titles;
  std::vector<std::string> lengths;
  std::vector<std::string> coverages;
  std::size_t parts;  // where the model would end the plan
  // Expected:
  bool ok;
  std::string error;
  std::vector<std::string> want_titles;
  std::vector<std::int32_t> want_tokens;
  // Left empty when the case does not check the coverage sentences.
  std::vector<std::string> want_contracts;
  std::vector<std::string> held;  // pieces the planning sequence must hold
};

TEST_F(FanoutDecisionTest, OutlineByChoicesAndShortStreams) {
  const std::string e(kEllipsis);
  const std::vector<std::string> cov3 = {"Where tea comes from.", "How to brew it well.",
                                         "How to serve a pot."};
  // The part limit is clamped to 2 through 8, so a setting of 1 still gives two parts, and the
  // second is opened without asking. A title ended by a line break or by its 20 tokens has no
  // closing quote, so the quote is fed with the length. "2." cannot end a coverage stream, being
  // under 15 bytes, whereas "- How to serve." has exactly 15 and does. Titles that differ only in
  // case count as the same.
  const OutlineCase cases[] = {
      {"three prose parts", 8, false, {"Origins\"", "Brewing\"", "Serving\""}, {"300", "500", "150"},
       cov3, 3, true, "", {"Origins", "Brewing", "Serving"}, {300, 500, 150},
       {"Where tea comes from.", "How to brew it well.", "How to serve a pot."},
       {"title=\"Origins\" tokens=300] Where tea comes from. [/PART]\n[PART id=2 title=\"",
        "How to serve a pot. [/PART]\n[/OUTLINE]<|im_end|>\n"}},
      {"two allowed: no continue choice", 2, false, {"Origins\"", "Brewing\"", "Serving\""},
       {"300", "500", "150"}, cov3, 3, true, "", {"Origins", "Brewing"}, {300, 500},
       {"Where tea comes from.", "How to brew it well."}, {}},
      {"one allowed still means two", 1, false, {"Origins\"", "Brewing\""}, {"800", "800"}, cov3, 1,
       true, "", {"Origins", "Brewing"}, {800, 800},
       {"Where tea comes from.", "How to brew it well."}, {}},
      {"title ended by a line break", 8, false, {"Origins\n", "Brewing\""}, {"150", "300"}, cov3, 2,
       true, "", {"Origins", "Brewing"}, {150, 300}, {}, {"title=\"Origins\n\" tokens=150] "}},
      {"title cut by its limit", 8, false,
       {"abcdefghijklmnopqrstuvwxyz", "Brewing\""}, {"150", "300"}, cov3, 2, true, "",
       {"abcdefghijklmnopqrst", "Brewing"}, {150, 300}, {}, {"qrst\" tokens=150] "}},
      {"list numbers and bullets cleaned", 8, false, {"Origins\"", "Brewing\"", "Serving\""},
       {"300", "300", "300"}, {"2. Where tea grows\n", "3) How to brew it well.", "- How to serve."},
       3, true, "", {"Origins", "Brewing", "Serving"}, {300, 300, 300},
       {"Where tea grows" + e, "How to brew it well.", "How to serve."},
       {"Where tea grows\n[/PART]\n"}},
      {"same title twice", 8, false, {"Origins\"", "origins\""}, {"300", "300"}, cov3, 2, false,
       "two parts have the same title", {}, {}, {}, {}},
      {"empty title", 8, false, {"\"", "Brewing\""}, {"300", "300"}, cov3, 2, false,
       "part 1 has no title", {}, {}, {}, {}},
      {"code in javascript", 8, true, {"Markup\"", "Logic\""}, {"500", "800"},
       {"Defines the page and #app.", "Defines render() using #app."}, 2, true, "",
       {"Markup", "Logic"}, {500, 800}, {}, {"[OUTLINE form=\"code\" lang=\"javascript\"]\n"}},
  };
  for (const OutlineCase& c : cases) {
    SCOPED_TRACE(c.name);
    Options o;
    o.fanout_max_parts = c.max_parts;
    make(o);
    model_.code = c.code;
    model_.lang = "javascript";
    model_.titles = c.titles;
    model_.lengths = c.lengths;
    model_.coverages = c.coverages;
    model_.parts = c.parts;
    const std::int32_t s = answer_seq();
    grammar::Outline outline;
    // Starts at -1 to show that the count is written even when the plan is rejected.
    std::int32_t tokens = -1;
    EXPECT_EQ(delib_->fanout_outline(ctx_, s, outline, tokens), c.ok);
    EXPECT_EQ(outline.ok, c.ok);
    EXPECT_EQ(outline.error, c.error);
    EXPECT_GT(tokens, 0);
    // The sequence keeps the raw stream, whereas the outline is parsed from cleaned text. A
    // title's line break therefore shows here but not in want_titles.
    const std::string held = engine().held_text(s);
    for (const std::string& piece : c.held) EXPECT_NE(held.find(piece), std::string::npos) << piece;
    // A rejected plan is checked for its error and token count, not for its parts.
    if (!c.ok) continue;
    EXPECT_EQ(outline.form, c.code ? "code" : "prose");
    EXPECT_EQ(outline.lang, c.code ? "javascript" : "");
    ASSERT_EQ(outline.parts.size(), c.want_titles.size());
    std::int32_t generated = 0;
    for (std::size_t i = 0; i < outline.parts.size(); ++i) {
      EXPECT_EQ(outline.parts[i].id, std::int32_t(i) + 1);
      EXPECT_EQ(outline.parts[i].title, c.want_titles[i]);
      EXPECT_EQ(outline.parts[i].tokens, c.want_tokens[i]);
      if (!c.want_contracts.empty()) {
        EXPECT_EQ(outline.parts[i].contract, c.want_contracts[i]);
      }
      // Every byte of the titles and sentences is one sampled token here
      // (none of them spells a word of the vocabulary); nothing fed counts.
      const std::string title = c.titles[i].substr(0, 20);
      // For the first case the titles give 8 + 8 + 8 tokens, closing quotes included, and the
      // sentences 21 + 20 + 19, so 84 in all.
      generated += std::int32_t(tok_.encode(title, false).size());
      generated += std::int32_t(tok_.encode(c.coverages[i], false).size());
    }
    EXPECT_EQ(tokens, generated);
    // Only the plan's own sequence was used.
    EXPECT_EQ(fake().live(), (std::set<std::int32_t>{s}));
  }
}

// A number is dropped only when "." or ")" follows its digits: "12." goes, while "2020 was" stays
// because a space follows. The ellipsis marks text without a clean sentence end, but empty input
// stays empty.
TEST_F(FanoutDecisionTest, CoverageCleaning) {
  const std::string e(kEllipsis);
  const struct {
    const char* in;
    std::string out;
  } cases[] = {
      {"  Covers the basics.  ", "Covers the basics."},
      {"12. Covers the basics.", "Covers the basics."},
      {"4) Covers the basics", "Covers the basics" + e},
      {"* Covers the basics!", "Covers the basics!"},
      {"- Covers the basics", "Covers the basics" + e},
      {"2020 was the year.", "2020 was the year."},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(clean_coverage(c.in), c.out);
  }
}

}  // namespace
}  // namespace kelvo::runtime
