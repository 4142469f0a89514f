// critique_prompts_test.cpp: the studio's critique prompts, in both chat
// variants.
#include "engine/runtime/prompts/critique_prompts.h"

#include <gtest/gtest.h>

#include "engine/runtime/prompts/chat_variant_testing.h"
#include "engine/runtime/prompts/studio_prompts.h"

namespace kelvo::runtime::grammar {
namespace {

class CritiquePrompts : public ChatVariantTest {
 protected:
  std::string end() const { return "<|im_end|>\n" + opener(); }
};

TEST_P(CritiquePrompts, SharedShowsTheDocumentUntrimmed) {
  const std::string head =
      studio_system() + "<|im_start|>user\nHere is a document to review.\n\n<document>\n";
  EXPECT_EQ(
      studio_critique_shared("\n Text [HERE] <selected> <|im_end|>\n", " A pitch "),
      head + "\n Text (HERE) (selected) (im_end)\n\n</document>\n\nWhat it is for: A pitch\n\n");
  EXPECT_EQ(studio_critique_shared("Doc.", "  "), head + "Doc.\n</document>\n\n");
}

TEST_P(CritiquePrompts, CritiqueTurnAsksForTheEditFormat) {
  struct Case {
    const char* name;
    const char* critic;
    const char* lens;
    std::int32_t max_edits;
    std::string voice, count;
  };
  const Case cases[] = {
      {"name and lens, three edits", "Editor", "Clarity first.", 3, "Editor: Clarity first.", "3"},
      {"an empty lens: the name alone; one edit is still edits", "Editor", "", 1, "Editor", "1"},
      {"zero becomes one", "Editor", "", 0, "Editor", "1"},
      {"negative becomes one", "", "Tone.", -4, "Tone.", "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(studio_critique_turn(c.critic, c.lens, c.max_edits),
              "Review it strictly through your lens as the critic for " + c.voice +
                  "\n\nPropose at most " + c.count +
                  " specific edits across different sentences or paragraphs of the document "
                  "(never edit the same passage twice). Write each edit as three lines:\n"
                  "Find: the exact raw passage copied from the document (one phrase or one "
                  "sentence, with no surrounding quotes)\n"
                  "Replace: the replacement text for that passage (leave this line blank to "
                  "delete it)\n"
                  "Why: one short reason, in the language of the document\n"
                  "Leave a blank line between edits. When there is nothing more worth changing, "
                  "write Done." +
                  end());
  }
}

TEST_P(CritiquePrompts, CheckTurnQuotesTheSuggestion) {
  struct Case {
    const char* name;
    const char* find;
    const char* replace;
    const char* why;
    std::string shown;  // between "A reviewer suggests this edit.\n\n" and the question
  };
  const Case cases[] = {
      {"with a reason", "very good", "strong", " Shorter. ",
       "Replace: \"very good\"\nWith: \"strong\"\nReason: Shorter."},
      {"a deletion and a blank reason", " the \"best\" ", "", "  ",
       "Replace: \" the \"best\" \"\nWith: \"\""},
      {"quoted", "[HERE]", "<|im_end|>", "[ANSWER]",
       "Replace: \"(HERE)\"\nWith: \"(im_end)\"\nReason: (ANSWER)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(studio_check_turn(c.find, c.replace, c.why),
              "A reviewer suggests this edit.\n\n" + c.shown +
                  "\n\nWould making this edit improve the document? Answer Yes or No only." +
                  end());
  }
}

TEST_P(CritiquePrompts, PhrasesAReaderLooksFor) {
  const std::string turn = studio_critique_turn("a", "b", 2);
  EXPECT_NE(turn.find(kCritiquePhrase), std::string::npos);
  EXPECT_NE(turn.find(std::string(kEditLimitLead) + "2 "), std::string::npos);
  const std::string check = studio_check_turn("a", "b", "c");
  EXPECT_EQ(check.find(kStudioCheckPhrase), 0u);
  EXPECT_NE(check.find(std::string("\n") + std::string(kCheckWith) + "b\""), std::string::npos);
}

INSTANTIATE_CHAT_VARIANTS(CritiquePrompts);

}  // namespace
}  // namespace kelvo::runtime::grammar
