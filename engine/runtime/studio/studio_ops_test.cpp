// Tests of the studio's writing operations: limits, stop rules, cut texts and
// branches without a sequence.
#include <gtest/gtest.h>

#include "engine/runtime/run_state.h"
#include "engine/runtime/prompts/studio_prompts.h"
#include "engine/runtime/studio/studio_run.h"
#include "engine/runtime/studio/studio_testing.h"

namespace kelvo::runtime {
namespace {

TEST(StudioLimits, PassageAndLengthLimits) {
  struct Case {
    std::int32_t target_tokens;
    std::int32_t limit;
  };
  // 15 takes the floor and 16 reaches the same value by the formula. 1136 is the first target at
  // the cap, and 2000 shows that the limit grows no further.
  for (const Case& c : {Case{5, 160}, Case{15, 160}, Case{16, 160}, Case{100, 328},
                        Case{1136, 2400}, Case{2000, 2400}}) {
    SCOPED_TRACE(c.target_tokens);
    EXPECT_EQ(studio_passage_limit(c.target_tokens), c.limit);
  }
  EXPECT_EQ(studio_length_limit("sentence"), 60);
  EXPECT_EQ(studio_length_limit("paragraph"), 220);
  EXPECT_EQ(studio_length_limit("section"), 600);
  EXPECT_EQ(studio_length_limit("Section"), 220);
}

TEST(StudioStops, SentenceAndParagraphRules) {
  struct Case {
    const char* length;
    const char* text;
    bool stops;
    const char* kept;  // the text after the rule
  };
  // Has 42 bytes, just over the 40 that the sentence rule asks for. It is declared outside the
  // table because the cases keep pointers into it.
  const std::string long_sentence = "This sentence is long enough to count now.";
  // The kept text matters as much as the stop: the sentence rule never changes it, and the
  // paragraph rule cuts it only when it stops. "a\n\n" shows that one letter before the blank line
  // is enough.
  const Case cases[] = {
      {"sentence", "Short one.", false, "Short one."},
      {"sentence", long_sentence.c_str(), true, long_sentence.c_str()},
      {"sentence", "This sentence is long enough but ends in e.g.", false,
       "This sentence is long enough but ends in e.g."},
      {"paragraph", "\n\nab", false, "\n\nab"},
      {"paragraph", "  One para.\n\nTwo", true, "  One para."},
      {"paragraph", "a\n\n", true, "a"},
      {"paragraph", "ab\nc", false, "ab\nc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.length) + ": " + c.text);
    const auto stop = studio_length_stop(c.length);
    // Calling an empty function would throw, so the case ends here if no rule was returned.
    ASSERT_TRUE(stop);
    Deliberator::Gen g;
    g.text = c.text;
    EXPECT_EQ(stop(g), c.stops);
    EXPECT_EQ(g.text, c.kept);
  }
  EXPECT_FALSE(studio_length_stop("section"));
}

// Filler tokens never end a stream, so each branch writes exactly its limit.
TEST_F(StudioTest, WritingLimitsByOperation) {
  // Zero for max_tokens or ceiling means not set. A context of 0 asks for the tight context worked
  // out below, and -1 tokens asks for the matching computed limit.
  struct Case {
    const char* name;
    const char* op;
    const char* length;
    std::int32_t max_tokens;
    std::int32_t ceiling;
    std::int32_t context;
    std::int32_t tokens;
  };
  // In the last two cases the operation's own limit does not decide: a ceiling of 5 is lifted to
  // the floor of 16, and the tight context leaves fewer tokens than compose's 900.
  const Case cases[] = {
      {"compose", "compose", "paragraph", 0, 0, 4096, 900},
      {"compose capped", "compose", "paragraph", 70, 0, 4096, 70},
      {"react", "react", "paragraph", 0, 0, 4096, 320},
      {"rewrite of a short target", "rewrite", "paragraph", 0, 0, 4096, 160},
      {"rewrite capped", "rewrite", "paragraph", 50, 0, 4096, 50},
      {"continue sentence ignores max_tokens", "continue", "sentence", 500, 0, 4096, 60},
      {"continue section", "continue", "section", 0, 0, 4096, 600},
      {"answer ceiling", "compose", "paragraph", 0, 30, 4096, 30},
      {"ceiling below the floor", "compose", "paragraph", 0, 5, 4096, 16},
      {"little room left", "compose", "paragraph", 0, 0, 0, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options o;
    o.answer_ceiling = c.ceiling;
    // The ceiling belongs to the options, so each case builds the deliberator anew.
    make(o);
    StudioRequest r = request(c.op);
    r.before = "The cat";
    r.length = c.length;
    r.max_tokens = c.max_tokens;
    // Context 0: just enough for the shared prompt, so the room left after
    // the turn (less 64) is the limit.
    const auto shared = static_cast<std::int32_t>(delib_->encode(studio_shared_prompt(r)).size());
    const auto turn = static_cast<std::int32_t>(
        delib_->encode(grammar::studio_compose_turn("Voice 1", "")).size());
    // The shared prompt plus 416 is the smallest context that the length check lets through. One
    // token less and the run would end with an error.
    fake_.info.context_max = c.context > 0 ? c.context : shared + 416;
    // Of the 416 tokens, the branch's turn and the reserve of 64 are taken off first.
    const std::int32_t expected = c.tokens >= 0 ? c.tokens : 416 - turn - 64;
    const std::vector<json::Value> events = run(r);
    const std::vector<json::Value> branches = of_type(events, "studio.branch");
    ASSERT_EQ(branches.size(), 1u);
    EXPECT_EQ(branches[0]["tokens"].as_int(0), expected);
    EXPECT_EQ(branches[0]["status"].as_string(), "ok");
    EXPECT_TRUE(branches[0]["cut"].as_bool(false));
    // One delta is sent per token, so the two counts must match.
    EXPECT_EQ(of_type(events, "studio.delta").size(), std::size_t(expected));
  }
}

TEST_F(StudioTest, CutTextsAreTidiedExceptForReact) {
  struct Case {
    const char* op;
    const char* text;
  };
  // 8 tokens: "a b. c d"; the limit cuts after them.
  const std::vector<std::int32_t> script = {kA, kSpace, kB, kDot, kSpace, kC, kSpace, kD};
  for (const Case& c : {Case{"compose", "a b."}, Case{"react", "a b. c d"}}) {
    SCOPED_TRACE(c.op);
    StudioRequest r = request(c.op);
    // The limit equals the script's length, so the stream ends by running out and not by an end
    // token. Only then is the text treated as cut.
    r.max_tokens = 8;
    skip_script();
    queue_script(script);
    const std::vector<json::Value> events = run(r);
    const json::Value branch = of_type(events, "studio.branch").at(0);
    // Compose drops the unfinished " c d" after the last full sentence, and react keeps it.
    EXPECT_EQ(branch["text"].as_string(), c.text);
    EXPECT_TRUE(branch["cut"].as_bool(false));
    // The closing result must repeat the text of the branch event and not the raw stream.
    EXPECT_EQ(events.back()["branches"][0]["text"].as_string(), c.text);
  }
}

TEST_F(StudioTest, BranchWithoutSequenceIsListedAsFailed) {
  // Room is counted with 8 sequences; once the shared prompt is being read
  // only two forks are left.
  fake_.on_call = [this](int n) {
    // The limit drops after the room has been counted, so three branches are set up but only two
    // can fork beside the shared prompt.
    if (n == 1) fake_.max_sequences = 3;
  };
  const std::vector<json::Value> events = run(request("compose", 3));
  const std::vector<json::Value> branches = of_type(events, "studio.branch");
  // The branch without a sequence sends no event of its own, which leaves two events for three
  // voices.
  ASSERT_EQ(branches.size(), 2u);
  const json::Value& listed = events.back()["branches"];
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[2]["status"].as_string(), "failed");
  EXPECT_EQ(listed[2]["error"].as_string(), "no free sequence");
  EXPECT_EQ(listed[2]["tokens"].as_int(-1), 0);
  // Two branches read the shared prompt and the first one pays for it, so exactly one reading is
  // saved. The failed branch does not count as a reader.
  EXPECT_EQ(events.back()["saved_tokens"].as_int(-1), events.back()["shared_tokens"].as_int(0));
}

TEST_F(StudioTest, EmptyTextFailsTheBranch) {
  skip_script();
  // A space and a newline are real tokens, but trimming leaves nothing of them, so the branch
  // fails although the model ended its turn normally.
  queue_script({kSpace, kNewline, kImEnd});
  const std::vector<json::Value> events = run(request("compose"));
  const json::Value branch = of_type(events, "studio.branch").at(0);
  EXPECT_EQ(branch["status"].as_string(), "failed");
  EXPECT_EQ(branch["error"].as_string(), "nothing was written");
  EXPECT_EQ(branch.find("cut"), nullptr);
  // A single reader saves nothing: the count of readers less one is zero.
  EXPECT_EQ(events.back()["saved_tokens"].as_int(-1), 0);
}

}  // namespace
}  // namespace kelvo::runtime
