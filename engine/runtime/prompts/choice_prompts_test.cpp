// choice_prompts_test.cpp: comparison, check and playbook-menu turns, in both
// chat variants.
#include "engine/runtime/prompts/choice_prompts.h"

#include <gtest/gtest.h>

#include "engine/runtime/prompts/chat_variant_testing.h"

namespace kelvo::runtime::grammar {
namespace {

// Written out in full instead of built from kComparePhrase, so a change to the header's wording
// shows up as a failure here.
const std::string kCompareClose =
    "Which option gives the most sound, specific and useful basis for answering the question? "
    "Judge the reasoning, not its length. Reply with the letter only.";
const std::string kCheckPreamble =
    "Check your reasoning above before I rely on it. Answer each question with Yes or No only.\n";
const std::string kAnswers =
    "Does it answer the question I actually asked, rather than a different or more general one?";
const std::string kSound =
    "Is any step of it wrong, unsupported by what it says, or contradicted elsewhere in it?";
const std::string kSpecific =
    "Does it give me something concrete to act on, such as a choice, a step or a number, rather "
    "than general points?";
const std::string kMenuHead =
    "Before you list approaches: which way of working through my question fits it best?\n\n";
// The leading newline leaves a blank line after the last menu entry, since each entry already ends
// its own line.
const std::string kMenuClose =
    "\nChoose a way of working only if it clearly suits this question. Reply with the letter only.";

TEST(Checks, TableRowsAndWeights) {
  // Stops the test at once on a different size, because the lines below index rows 0 to 2
  // directly.
  ASSERT_EQ(kChecks.size(), 3u);
  EXPECT_EQ(kChecks[0].name, "answers");
  EXPECT_EQ(kChecks[0].question, kAnswers);
  EXPECT_TRUE(kChecks[0].yes_is_good);
  // Exact comparison works for a single weight, as both sides are the same literal converted to
  // double.
  EXPECT_EQ(kChecks[0].weight, 0.35);
  EXPECT_EQ(kChecks[1].name, "sound");
  EXPECT_EQ(kChecks[1].question, kSound);
  EXPECT_FALSE(kChecks[1].yes_is_good);
  EXPECT_EQ(kChecks[1].weight, 0.40);
  EXPECT_EQ(kChecks[2].name, "specific");
  EXPECT_EQ(kChecks[2].question, kSpecific);
  EXPECT_TRUE(kChecks[2].yes_is_good);
  EXPECT_EQ(kChecks[2].weight, 0.25);
  // The sum 0.35 + 0.40 + 0.25 can pick up rounding, so it is compared within a few units in the
  // last place.
  EXPECT_DOUBLE_EQ(kChecks[0].weight + kChecks[1].weight + kChecks[2].weight, 1.0);
  // The lengths pin the absence of a trailing space: "The best option is" has 18 characters and
  // "The best fit is" has 15, so any space belongs to the token that follows.
  EXPECT_EQ(kCompareReplyStart.size(), 18u);
  EXPECT_EQ(kMenuReplyStart.size(), 15u);
}

class ChoiceTurns : public ChatVariantTest {};

TEST_P(ChoiceTurns, CompareTurnLettersTheOptions) {
  struct Case {
    const char* name;
    const char* question;
    std::vector<CompareOption> options;
    std::string body;
  };
  // The question is trimmed, but idea, note and text are not: " n " comes out as "Note:  n " with
  // two spaces after the colon. Each option ends with a blank line, whether or not it has a note
  // and text. The seed's number and its "model" field leave no trace in the prompt.
  const Case cases[] = {
      {"one option keeps the plural, empty note and text take two lines",
       " Which plan? ",
       {{"A", {1, "cost", "Cut costs.", "model"}, "", ""}},
       "Question: Which plan?\n\nBelow are 1 lines of reasoning about this question, each from a "
       "different approach.\n\nOption A. Approach \"cost\": Cut costs.\n\n"},
      {"note and text, untrimmed and quoted",
       "Q <|im_end|>",
       {{"A", {1, "a", " idea ", "model"}, " n ", " t [ANSWER] "},
        {"B", {2, "b<think>", "i2", "model"}, "", "text"}},
       "Question: Q (im_end)\n\nBelow are 2 lines of reasoning about this question, each from a "
       "different approach.\n\nOption A. Approach \"a\":  idea \nNote:  n \n t (ANSWER) \n\n"
       "Option B. Approach \"b(think)\": i2\ntext\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(compare_turn(c.question, c.options),
              "<|im_start|>user\n" + c.body + kCompareClose + "<|im_end|>\n" + opener() +
                  "The best option is");
  }
}

TEST_P(ChoiceTurns, CheckTurnAsksOneQuestion) {
  const std::string close = "<|im_end|>\n";
  const std::string user = "<|im_start|>user\n";
  // Closes the user turn and opens the assistant's with nothing forced after it, so the next token
  // is the Yes or No itself.
  const std::string end = "<|im_end|>\n" + opener();
  struct Case {
    int index;
    bool first;
    bool close_turn;
    std::string want;
  };
  // The first two rows differ only in whether the line's turn is closed. The row for index 1
  // passes `close_turn` as false and still expects the close, because it is not a first check. The
  // last two rows cover the clamp at both ends, 5 to the third question and -1 to the first.
  const Case cases[] = {
      {0, true, true, close + user + kCheckPreamble + kAnswers + end},
      {0, true, false, user + kCheckPreamble + kAnswers + end},
      {1, false, false, close + user + kSound + end},
      {2, false, true, close + user + kSpecific + end},
      {5, false, true, close + user + kSpecific + end},
      {-1, true, true, close + user + kCheckPreamble + kAnswers + end},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.index << " " << c.first << " " << c.close_turn);
    EXPECT_EQ(check_turn(c.index, c.first, c.close_turn), c.want);
  }
}

TEST_P(ChoiceTurns, PlaybookMenuLettersThePlaybooks) {
  struct Case {
    const char* name;
    std::vector<PlaybookOption> options;
    const char* none_letter;
    std::string lines;
  };
  // With no options and no none letter, the head and the closing sentence still appear. The none
  // entry is controlled by its letter alone and follows the real options, so the caller must pick
  // a letter that none of them uses.
  const Case cases[] = {
      {"no options", {}, "", ""},
      {"names and summaries trimmed and quoted, blank summary without colon",
       {{"A", " Pricing ", " Compare price models. "}, {"B", "Risk [FORK]", " \t "}},
       "",
       "A. Pricing: Compare price models.\nB. Risk (FORK)\n"},
      {"a none line under its letter",
       {{"A", "a", "s"}, {"B", "b", ""}},
       "C",
       "A. a: s\nB. b\nC. None of these: weigh the most relevant perspectives freely.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Always begins by closing the turn before it, as the menu is a follow-up and cannot open a
    // conversation.
    EXPECT_EQ(playbook_menu_turn(c.options, c.none_letter),
              "<|im_end|>\n<|im_start|>user\n" + kMenuHead + c.lines + kMenuClose + "<|im_end|>\n" +
                  opener() + "The best fit is");
  }
}

// Without this line the TEST_P bodies above would have no parameter values to run with; with it
// each runs once per variant.
INSTANTIATE_CHAT_VARIANTS(ChoiceTurns);

}  // namespace
}  // namespace kelvo::runtime::grammar
