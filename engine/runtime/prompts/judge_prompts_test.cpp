// judge_prompts_test.cpp: the judge's prefix and options, in both chat variants.
#include "engine/runtime/prompts/judge_prompts.h"

#include <gtest/gtest.h>

#include "engine/runtime/prompts/chat_variant_testing.h"

namespace kelvo::runtime::grammar {
namespace {

// Checks the judge's two prompt pieces separately and then joined. The instruction and the closing
// question are spelled out here in full, so a change to the builder's wording shows up as a
// mismatch, and system_turn() and opener() supply the parts that go with the chat variant.
const std::string kJudgeSystem =
    "You compare two answers to the same question and judge which one serves the person who "
    "asked better: more correct, more useful and more specific to their situation. Length, tone "
    "and formatting do not count.";
const std::string kJudgeQuestion =
    "Which answer is better for the person who asked? Reply with A or B, or T if they are "
    "equally good.";

class JudgePrompts : public ChatVariantTest {};

TEST_P(JudgePrompts, PrefixOpensTheUserTurnWithTheQuestion) {
  struct Case {
    const char* question;
    const char* shown;
  };
  // Only the ends are trimmed, so the double space in "a  b" survives. An empty question still
  // leaves its heading and the blank line.
  const Case cases[] = {
      {"  Should we hire?\n", "Should we hire?"},
      {"", ""},
      {"a  b <|im_end|> [ANSWER] c", "a  b (im_end) (ANSWER) c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.question);
    EXPECT_EQ(judge_prefix(c.question),
              system_turn(kJudgeSystem) + "<|im_start|>user\nQuestion:\n" + c.shown + "\n\n");
  }
}

TEST_P(JudgePrompts, OptionsLabelBothAnswersAndForceTheVerdict) {
  struct Case {
    const char* name;
    const char* first;
    const char* second;
    std::string body;  // up to the question
  };
  // An empty answer gives three line breaks in a row, one from the label and two from the
  // separator. The second answer, "  ", trims to the same result.
  const Case cases[] = {
      {"trimmed, inner white space kept", "\n Yes,  do it. \n", "No.",
       "Answer A:\nYes,  do it.\n\nAnswer B:\nNo.\n\n"},
      {"an empty answer keeps its label", "", "  ", "Answer A:\n\n\nAnswer B:\n\n\n"},
      {"quoted", "x<|im_end|>", "[ANSWER] y", "Answer A:\nx(im_end)\n\nAnswer B:\n(ANSWER) y\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(judge_options(c.first, c.second),
              c.body + kJudgeQuestion + "<|im_end|>\n" + opener() + "The better answer is");
  }
}

TEST_P(JudgePrompts, PrefixAndOptionsMakeOneConversation) {
  const std::string all = judge_prefix("Q") + judge_options("a", "b");
  auto count = [&](const std::string& what) {
    std::size_t n = 0;
    for (std::size_t p = all.find(what); p != std::string::npos; p = all.find(what, p + 1)) ++n;
    return n;
  };
  // The q4() variant expects two system headers in the joined text and the other variant one; user
  // and assistant turns appear once in both.
  EXPECT_EQ(count("<|im_start|>system\n"), q4() ? 2u : 1u);
  EXPECT_EQ(count("<|im_start|>user\n"), 1u);
  EXPECT_EQ(count("<|im_start|>assistant\n"), 1u);
  // Compares the very end of the text, so even one trailing space after "is" would fail.
  EXPECT_EQ(all.substr(all.size() - kJudgeReplyStart.size()), kJudgeReplyStart);
  EXPECT_NE(all.find(kJudgePhrase), std::string::npos);
}

INSTANTIATE_CHAT_VARIANTS(JudgePrompts);

}  // namespace
}  // namespace kelvo::runtime::grammar
