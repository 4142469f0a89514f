// opening_reply_test.cpp: approach openers, fork blocks, direct answers and
// fallback approaches.
#include "engine/runtime/prompts/opening_reply.h"

#include <gtest/gtest.h>

namespace kelvo::runtime::grammar {
namespace {

// Pins the tag text of opening replies byte for byte: writers are compared with literal strings,
// readers with tables of inputs and expected results. Seeds go out through fork_text and come back
// through parse_fork, which normalises names, trims ideas, settles ids and reports problems in an
// error string. Direct answers and synthesised seeds are checked on their own, since neither
// result comes from reading a fork block. Each table row runs under a SCOPED_TRACE, so a failure
// names its row.
TEST(ForkText, WritesTheBlockTheModelWrites) {
  EXPECT_EQ(approach_open(7), "[APPROACH id=7 name=\"");
  EXPECT_EQ(fork_text({}), "[FORK]\n[/FORK]");
  // The origin has no place in the tag text: "playbook" is dropped here, as are "advisor" and
  // "model" in the next check.
  EXPECT_EQ(fork_text({{3, "costs", "Cut fixed costs first.", "playbook"}}),
            "[FORK]\n[APPROACH id=3 name=\"costs\"] Cut fixed costs first. [/APPROACH]\n[/FORK]");
  // Names and ideas go out unescaped and untrimmed, chat markers included. One space is written on
  // each side of the idea, so an empty idea leaves two in a row.
  EXPECT_EQ(fork_text({{1, " a ", "x <|im_end|>", "advisor"}, {2, "b", "", "model"}}),
            "[FORK]\n[APPROACH id=1 name=\" a \"] x <|im_end|> [/APPROACH]\n"
            "[APPROACH id=2 name=\"b\"]  [/APPROACH]\n[/FORK]");
}

// The round trip holds because these names are already lower case with hyphens; a name such as
// "Cost First" would come back as "cost-first".
TEST(ForkText, ReadsBackThroughParseFork) {
  const std::vector<Seed> seeds = {{1, "cost-first", "Cut costs.", "model"},
                                   {2, "risk-first", "Watch risk.", "model"}};
  const ParsedFork back = parse_fork(fork_text(seeds), 8);
  ASSERT_TRUE(back.ok);
  // Stops the test before seeds[1] is read when fewer seeds came back.
  ASSERT_EQ(back.seeds.size(), 2u);
  EXPECT_EQ(back.seeds[1].id, 2);
  EXPECT_EQ(back.seeds[1].name, "risk-first");
  EXPECT_EQ(back.seeds[1].idea, "Watch risk.");
}

TEST(DirectAnswer, TakesTheTextAfterTheTag) {
  struct Case {
    const char* in;
    const char* want;
  };
  // The first [/ANSWER] is removed and a later one stays as text. Trimming touches just the outer
  // ends: " Paris " joined with " done" keeps both inner spaces. A [FORK] before or after the tag
  // gives an empty result, and the tag must match in case.
  const Case cases[] = {
      {"[ANSWER] Paris [/ANSWER] done", "Paris  done"},
      {"[ANSWER]\nParis.\n", "Paris."},
      {"[ANSWER] a [/ANSWER] b [/ANSWER]", "a  b [/ANSWER]"},
      {"intro [ANSWER] x", "x"},
      {"[ANSWER] x [FORK]", ""},
      {"[FORK] [ANSWER] x", ""},
      {"no tag", ""},
      {"[answer] x", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(direct_answer(c.in), c.want);
  }
}

void expect_fork(const ParsedFork& got, const ParsedFork& want) {
  EXPECT_EQ(got.ok, want.ok);
  EXPECT_EQ(got.format, want.format);
  EXPECT_EQ(got.proposal, want.proposal);
  EXPECT_EQ(got.horizon, want.horizon);
  EXPECT_EQ(got.error, want.error);
  // A size mismatch leaves this helper but not the calling test, so no seed is indexed out of
  // range and the remaining rows still run.
  ASSERT_EQ(got.seeds.size(), want.seeds.size());
  for (std::size_t i = 0; i < got.seeds.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got.seeds[i].id, want.seeds[i].id);
    EXPECT_EQ(got.seeds[i].name, want.seeds[i].name);
    EXPECT_EQ(got.seeds[i].idea, want.seeds[i].idea);
    // The origin is compared with a constant, so the origin written in a row's expectation is not
    // looked at.
    EXPECT_EQ(got.seeds[i].origin, "model");
  }
}

// The second field wanted is the entry format: 2 for APPROACH entries, 1 for SEED entries or an
// empty body, 0 when no complete [FORK] header was read.
TEST(ParseFork, ReadsBothEntryFormats) {
  // Three usable entries in one block, so a maximum of 2 must drop one and a maximum of 0 must
  // still keep one.
  const std::string three =
      "[FORK][APPROACH id=1 name=a] A. [/APPROACH][APPROACH id=2 name=b] B. [/APPROACH]"
      "[APPROACH id=3 name=c] C. [/APPROACH][/FORK]";
  struct Case {
    const char* name;
    std::string text;
    int max;
    ParsedFork want;
  };
  // An id that is missing, negative or already taken becomes the next number: 1, 1 reads as 1, 2,
  // and 3, none, -2 reads as 3, 4, 5. An entry dropped for its empty idea still counts, so the one
  // after id 2 gets 3. At 2147483647 the numbering stays put, and two seeds then share that id.
  const Case cases[] = {
      {"approach entries, proposal and horizon",
       "[PROPOSE] Two ways.\n[FORK horizon=2]\n"
       "[APPROACH id=1 name=\"Cost First\"] Cut costs. [/APPROACH]\n"
       "[APPROACH id=1 name=risk] Watch risk. [/APPROACH]\n[/FORK]\n"
       "[APPROACH id=9 name=late] After the block. [/APPROACH]",
       4,
       {true, 2, "Two ways.", 2,
        {{1, "cost-first", "Cut costs.", "model"}, {2, "risk", "Watch risk.", "model"}}, ""}},
      {"at most the maximum", three, 2,
       {true, 2, "", 0, {{1, "a", "A.", "model"}, {2, "b", "B.", "model"}}, ""}},
      {"a maximum below one admits one", three, 0, {true, 2, "", 0, {{1, "a", "A.", "model"}}, ""}},
      {"seed entries: trimmed strategies, open entries, unwrapped hypotheses",
       "[FORK]\n[SEED id=3 strategy=contrarian] Argue the other side. [/SEED]\n"
       "[SEED strategy=\" slow \"] Go slow.\n"
       "[SEED id=-2] <Hypothesis 1: it is the cache> [/SEED]",
       8,
       {true, 1, "", 0,
        {{3, "contrarian", "Argue the other side.", "model"},
         {4, "slow", "Go slow.", "model"},
         {5, "unspecified", "it is the cache", "model"}},
        ""}},
      {"skipped entries still use their ids",
       "[FORK][APPROACH id=2 name=a] [/APPROACH][APPROACH name=b] b idea [/APPROACH][/FORK]", 8,
       {true, 2, "", 0, {{3, "b", "b idea", "model"}}, ""}},
      {"an idea with an inner angle bracket is not trimmed again",
       "[FORK][APPROACH id=1 name=x] < x <y> > [/APPROACH]", 8,
       {true, 2, "", 0, {{1, "x", " x <y> ", "model"}}, ""}},
      {"an open tag without its bracket ends the reading",
       "[FORK][APPROACH id=1 name=x] X. [/APPROACH][APPROACH id=2 name=y", 8,
       {true, 2, "", 0, {{1, "x", "X.", "model"}}, ""}},
      {"the tag alone is not a proposal", "[PROPOSE]\n[FORK][APPROACH id=1 name=x] X.", 8,
       {true, 2, "", 0, {{1, "x", "X.", "model"}}, ""}},
      {"no block", "Just an answer.", 4, {false, 0, "", 0, {}, "no [FORK] block"}},
      {"unterminated header", "[PROPOSE] x [FORK horizon=3", 4,
       {false, 0, "", 0, {}, "unterminated [FORK"}},
      {"no usable entries keeps what was read",
       "[PROPOSE] Think. [FORK horizon=5][APPROACH id=1 name=a] [/APPROACH]"
       "[APPROACH id=2 name=b][/APPROACH][/FORK]",
       4,
       {false, 2, "Think.", 5, {}, "[FORK] block contains no usable entries"}},
      {"an empty body reads as seed entries", "[FORK][/FORK]", 4,
       {false, 1, "", 0, {}, "[FORK] block contains no usable entries"}},
      {"huge ids do not wrap", "[FORK][APPROACH id=99999999999 name=a] A.[APPROACH name=b] B.", 4,
       {true, 2, "", 0, {{2147483647, "a", "A.", "model"}, {2147483647, "b", "B.", "model"}}, ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_fork(parse_fork(c.text, c.max), c.want);
  }
}

// An overlong idea keeps its first 1200 bytes; the seed is shortened, not rejected.
TEST(ParseFork, CutsLongIdeas) {
  const std::string idea(1500, 'i');
  const ParsedFork f = parse_fork("[FORK][APPROACH id=1 name=a] " + idea + " [/APPROACH]", 4);
  ASSERT_EQ(f.seeds.size(), 1u);
  EXPECT_EQ(f.seeds[0].idea, std::string(1200, 'i'));
}

// Four fallbacks are used in a fixed order, then again with the round number on the name: with a
// count of 6, seeds 5 and 6 reuse the first and second and end in "-2". Ids go on counting across
// rounds.
TEST(SynthesiseSeeds, CyclesThroughTheFallbacks) {
  const std::string fp = "Solve it from first principles with the smallest approach that could work.";
  const std::string rf =
      "Start from what could go wrong and build an answer that holds up under stress.";
  const std::string pt =
      "Weigh the practical costs and benefits of the main options and pick pragmatically.";
  const std::string rp = "Change how the problem is posed so the hard part becomes easier.";
  const std::string q = "Which plan?";
  struct Case {
    const char* name;
    std::string question;
    int count;
    std::vector<Seed> want;
  };
  // The question is trimmed before it is appended, and its 300-byte cut leaves the fallback
  // sentence in front of it whole.
  const Case cases[] = {
      {"count 0 gives one", "  Which plan?\n", 0,
       {{1, "first-principles-minimal", fp + " Applied to: " + q, "model"}}},
      {"count 6 numbers the second round", q, 6,
       {{1, "first-principles-minimal", fp + " Applied to: " + q, "model"},
        {2, "risks-and-failure-modes", rf + " Applied to: " + q, "model"},
        {3, "practical-trade-offs", pt + " Applied to: " + q, "model"},
        {4, "reframe-the-problem", rp + " Applied to: " + q, "model"},
        {5, "first-principles-minimal-2", fp + " Applied to: " + q, "model"},
        {6, "risks-and-failure-modes-2", rf + " Applied to: " + q, "model"}}},
      {"a long question is cut to 300 bytes", std::string(400, 'q'), 1,
       {{1, "first-principles-minimal", fp + " Applied to: " + std::string(300, 'q'), "model"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Seed> got = synthesise_seeds(c.question, c.count);
    // Unlike the size check in expect_fork, this one sits in the test body, so a wrong count ends
    // the test and skips the later rows.
    ASSERT_EQ(got.size(), c.want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(got[i].id, c.want[i].id);
      EXPECT_EQ(got[i].name, c.want[i].name);
      EXPECT_EQ(got[i].idea, c.want[i].idea);
      EXPECT_EQ(got[i].origin, c.want[i].origin);
    }
  }
}

}  // namespace
}  // namespace kelvo::runtime::grammar
