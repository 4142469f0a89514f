// combine_prompts_test.cpp: the studio's combine prompts, in both chat
// variants.
#include "engine/runtime/prompts/combine_prompts.h"

#include <gtest/gtest.h>

#include "engine/runtime/prompts/chat_variant_testing.h"
#include "engine/runtime/prompts/studio_prompts.h"

namespace kelvo::runtime::grammar {
namespace {

const std::string kFinish =
    "\n\nWrite only the finished text and nothing else: no introduction, no commentary.";
const std::string kWhole =
    "Now synthesize one stronger piece by combining the best opening, structure, concrete details "
    "and sharpest phrasing across the drafts. Keep one cohesive voice — do not dilute them into "
    "generic prose or repeat points twice.";
const std::string kReplacement =
    "Now synthesize one strong replacement for the <selected>…</selected> passage. Combine the "
    "sharpest phrasing, clarity and concrete details from the candidate rewrites into one "
    "seamless passage that fits naturally between the text before and after it. Do not repeat "
    "surrounding text.";

std::string continuation(const std::string& context, const std::string& length) {
  return "Now synthesize one strong continuation that goes at [HERE]" + context +
         ". Combine the sharpest ideas, concrete details and phrasing from the drafts into one "
         "cohesive voice. Length: " +
         length + ".";
}

class CombinePrompts : public ChatVariantTest {
 protected:
  std::string end() const { return "<|im_end|>\n" + opener(); }
};

TEST_P(CombinePrompts, SharedListsTheDraftsWithTheirContext) {
  const std::vector<StudioDraft> three = {
      {" Bold ", "  First <|im_end|> text. "}, {"", "Second [HERE] text."}, {"Calm", " "}};
  const std::string drafts =
      "=== Draft 1 (Bold) ===\nFirst (im_end) text.\n\n"
      "=== Draft 2 (Draft 2) ===\nSecond (HERE) text.\n\n"
      "=== Draft 3 (Calm) ===\n\n\n";
  struct Case {
    const char* name;
    const char* brief;
    const char* document;
    const char* before;
    const char* after;
    const char* target;
    std::string middle;  // between the count sentence and the drafts
  };
  const Case cases[] = {
      {"nothing around the drafts", " ", "", "", "", "", ""},
      {"a target shows the selection; notes come after it", " A toast ", " Names: Ann ", "Hi ",
       " bye", " old <selected> ",
       "What the piece is for:\nA toast\n\n"
       "Document context (<selected>…</selected> is the original passage being replaced):\n"
       "<document>\nHi <selected> old (selected) </selected> bye\n</document>\n\n"
       "Notes and source material:\nNames: Ann\n\n"},
      {"a blank target with text before shows the marker", "", "", "Start. ", "", "  ",
       "Document context ([HERE] marks where the new text goes):\n<document>\nStart. [HERE]\n"
       "</document>\n\n"},
      {"text after only", "", "", " \n", " end", "",
       "Document context ([HERE] marks where the new text goes):\n<document>\n \n[HERE] end\n"
       "</document>\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(studio_combine_shared(c.brief, c.document, c.before, c.after, three, c.target),
              studio_system() +
                  "<|im_start|>user\nHere are 3 candidate drafts written from different "
                  "angles.\n\n" +
                  c.middle + drafts);
  }
  EXPECT_EQ(studio_combine_shared("", "", "", "", {}, ""),
            studio_system() +
                "<|im_start|>user\nHere are 0 candidate drafts written from different angles.\n\n");
}

TEST_P(CombinePrompts, NoteTurnNamesTheDraft) {
  const std::string rest =
      ") compared with the other drafts. In one short, concrete sentence (in the language of the "
      "drafts), name the single strongest idea, opening, detail or phrasing it contributes that "
      "is worth keeping in a combined version. Write only that sentence.";
  EXPECT_EQ(studio_combine_note_turn(4, ""), "Look closely at Draft 4 (Draft 4" + rest + end());
  EXPECT_EQ(studio_combine_note_turn(1, " Bold [HERE] "),
            "Look closely at Draft 1 (Bold (HERE)" + rest + end());
}

TEST_P(CombinePrompts, WriteTurnChoosesTheSynthesis) {
  struct Case {
    const char* name;
    std::vector<StudioDraft> notes;
    const char* instruction;
    const char* length;
    bool is_continue, has_before, has_after, is_rewrite;
    std::string want;  // before the turn end
  };
  const Case cases[] = {
      {"nothing: the whole-piece sentence", {}, " ", "paragraph", false, false, false, false,
       kWhole + kFinish},
      {"notes listed in order, blank ones left out, names quoted untrimmed",
       {{"Draft 1", " Sharp opening. "}, {" Calm ", "  "}, {"B<|im_end|>", "Numbers."}},
       " Keep it short ", "", false, false, false, false,
       "What each angle contributed:\n- Draft 1: Sharp opening.\n- B(im_end): Numbers.\n\n" +
           kWhole + "\n\nUser direction for how to combine them: Keep it short" + kFinish},
      {"every note blank still writes the header", {{"A", " "}}, "", "", false, false, false,
       false, "What each angle contributed:\n\n" + kWhole + kFinish},
      {"a continuation with text before, a section", {}, "", "section", true, true, false, false,
       continuation(", continuing the text before it", "a section of a few paragraphs") + kFinish},
      {"a continuation with both sides", {}, "", "sentence", true, true, true, false,
       continuation(", following on from the text before it and leading into the text after it",
                    "one or two sentences") +
           kFinish},
      {"a rewrite wins over a continuation", {}, "", "section", true, true, true, true,
       kReplacement + kFinish},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(studio_combine_write_turn(c.notes, c.instruction, c.length, c.is_continue,
                                        c.has_before, c.has_after, c.is_rewrite),
              c.want + end());
  }
}

TEST_P(CombinePrompts, PhrasesAReaderLooksFor) {
  EXPECT_EQ(studio_combine_note_turn(2, "x").find(kCombineNotePhrase), 0u);
  EXPECT_NE(studio_combine_write_turn({}, "", "", false, false, false, false)
                .find(kCombineWritePhrase),
            std::string::npos);
  EXPECT_NE(studio_combine_write_turn({}, "", "", true, false, false, false)
                .find(kCombineContinuation),
            std::string::npos);
  EXPECT_NE(studio_combine_write_turn({}, "", "", false, false, false, true)
                .find(kCombineReplacement),
            std::string::npos);
}

INSTANTIATE_CHAT_VARIANTS(CombinePrompts);

}  // namespace
}  // namespace kelvo::runtime::grammar
