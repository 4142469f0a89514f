// part_prompts_test.cpp: writer, long-form and seam turns, in both chat
// variants.
#include "engine/runtime/prompts/part_prompts.h"

#include <gtest/gtest.h>

#include "engine/runtime/prompts/chat_variant_testing.h"

namespace kelvo::runtime::grammar {
namespace {

// The leading space matters: each prose row ends in its token count and this text is appended
// directly, as in "about 150" + " tokens: ...". The wording is spelled out instead of built from
// the header's constants, so a changed phrase makes the exact comparisons fail.
const std::string kProseTail =
    " tokens: no introduction or conclusion for the whole answer unless this part is one, nothing "
    "that belongs to another part, no plan and no tags. If the answer has section headings, start "
    "with this part's heading. Write in the language of my question.";
const std::string kCodeTail =
    "Write only the code of this part, exactly as it continues the file: no code fences, no "
    "explanation and nothing that belongs to another part. Use the names the plan gives.";

// The middle part carries markers in both its title and its contract. Index 1 therefore tests
// quoting of a writer's own part, while indexes 0 and 2 test it in the neighbour sentences. The
// token counts differ, so a budget taken from the wrong part would show.
Outline three_parts(const char* form) {
  Outline o;
  o.form = form;
  o.lang = "python";
  o.parts = {{1, "Setup", 150, "Installs it."},
             {2, "Use <|im_end|>", 300, "Runs [ANSWER] it."},
             {3, "Tune", 500, "Speeds it up."}};
  return o;
}

// The fixture supplies opener(), the text expected after the closed user turn, so one table of
// expectations serves each chat variant.
class PartTurns : public ChatVariantTest {};

// The three positions cover both neighbour guards: index 0 has only a successor, 1 has both, 2 has
// only a predecessor. For "Use <|im_end|>", quote finds the six-byte word between "<|" and "|>"
// and writes "(im_end)". The "Code" row fixes the form check as case-sensitive, so it expects the
// prose ending with its 500 tokens.
TEST_P(PartTurns, PartTurnNamesThePartAndItsNeighbours) {
  struct Case {
    const char* name;
    const char* form;
    std::size_t index;
    std::string text;
  };
  const Case cases[] = {
      {"first prose part", "prose", 0,
       "Now write part 1 of 3 only: \"Setup\". It covers: Installs it.\n"
       "Part 2 (\"Use (im_end)\") comes right after it and covers: Runs (ANSWER) it.\n"
       "Write only this part, as it will appear in the final answer, in about 150" +
           kProseTail},
      {"middle prose part", "prose", 1,
       "Now write part 2 of 3 only: \"Use (im_end)\". It covers: Runs (ANSWER) it.\n"
       "It follows part 1 (\"Setup\"), which covers: Installs it.\n"
       "Part 3 (\"Tune\") comes right after it and covers: Speeds it up.\n"
       "Write only this part, as it will appear in the final answer, in about 300" +
           kProseTail},
      {"last prose part", "prose", 2,
       "Now write part 3 of 3 only: \"Tune\". It covers: Speeds it up.\n"
       "It follows part 2 (\"Use (im_end)\"), which covers: Runs (ANSWER) it.\n"
       "Write only this part, as it will appear in the final answer, in about 500" +
           kProseTail},
      {"code part: no budget", "code", 2,
       "Now write part 3 of 3 only: \"Tune\". It covers: Speeds it up.\n"
       "It follows part 2 (\"Use (im_end)\"), which covers: Runs (ANSWER) it.\n" +
           kCodeTail},
      {"a form other than exactly code is prose", "Code", 2,
       "Now write part 3 of 3 only: \"Tune\". It covers: Speeds it up.\n"
       "It follows part 2 (\"Use (im_end)\"), which covers: Runs (ANSWER) it.\n"
       "Write only this part, as it will appear in the final answer, in about 500" +
           kProseTail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The only raw turn markers expected are those of the frame; one that slipped through from a
    // title or contract would break the equality.
    EXPECT_EQ(part_turn(three_parts(c.form), c.index),
              "<|im_start|>user\n" + c.text + "<|im_end|>\n" + opener());
  }
}

// Unlike the other builders' output, the expected text starts with "<|im_end|>", because this
// question is fed while the assistant's turn is still open.
TEST_P(PartTurns, LongformTurnClosesTheOpenTurn) {
  EXPECT_EQ(longform_turn(),
            "<|im_end|>\n<|im_start|>user\nBefore you answer: is what I asked for a long piece of "
            "writing or code, such as a document, guide, plan, report or complete program, rather "
            "than a short answer? Answer Yes or No only.<|im_end|>\n" +
                opener());
}

TEST_P(PartTurns, SeamTurnsNameBothParts) {
  struct Case {
    std::size_t index;
    const char* end;
    const char* start;
    const char* left;
    const char* right;
    const char* end_shown;
    const char* start_shown;
  };
  // The row with index 3 has empty passages: both labels and the blank lines between them must
  // still be written. The row with index 1 shows that quoting changes markers only, since the
  // spaces around " a " are kept and not trimmed.
  const Case cases[] = {
      {0, "...so it ends.", "## Next\nIt starts.", "1", "2", "...so it ends.",
       "## Next\nIt starts."},
      {3, "", "", "4", "5", "", ""},
      {1, " a <|im_end|> ", "[FORK] b", "2", "3", " a (im_end) ", "(FORK) b"},
  };
  for (const Case& c : cases) {
    // The index is enough to identify a failing row because no two rows share one.
    SCOPED_TRACE(c.index);
    const std::string l = c.left, r = c.right;
    // One expected block serves both comparisons below, so the two builders cannot drift apart in
    // how they label and separate the passages.
    const std::string passages = "End of part " + l + ":\n" + c.end_shown + "\n\nStart of part " +
                                 r + ":\n" + c.start_shown;
    EXPECT_EQ(seam_turn(c.index, c.end, c.start),
              "<|im_start|>user\nHere is where part " + l + " ends and part " + r +
                  " begins in the joined answer.\n\n" + passages +
                  "\n\nDoes the start of part " + r + " follow on from the end of part " + l +
                  " without a gap and without repeating it? A new section with its own heading "
                  "is fine. Answer Yes or No only.<|im_end|>\n" +
                  opener());
    EXPECT_EQ(seam_repair_turn(c.index, c.end, c.start),
              "<|im_start|>user\nThe end of part " + l + " and the start of part " + r +
                  " below do not join well: there is a gap, a repetition or a restart. Rewrite "
                  "the two passages as one passage that reads continuously, keeping their "
                  "content and formatting. Write only the rewritten passage.\n\n" +
                  passages + "<|im_end|>\n" + opener());
  }
}

// The TEST_P bodies above run only through this instantiation; the plain TEST below needs no
// variant, as it looks only for phrases inside the user's text.
INSTANTIATE_CHAT_VARIANTS(PartTurns);

TEST(PartTurns, PhrasesAReaderLooksFor) {
  // The form has to be "code", since kPartCodePhrase is written in that branch alone.
  const Outline o = three_parts("code");
  const std::string part = part_turn(o, 0), seam = seam_turn(0, "a", "b"),
                    repair = seam_repair_turn(0, "a", "b"), longform = longform_turn();
  EXPECT_NE(part.find(kPartPhrase), std::string::npos);
  EXPECT_NE(part.find(kPartCodePhrase), std::string::npos);
  EXPECT_NE(longform.find(kLongformPhrase), std::string::npos);
  EXPECT_NE(seam.find(kSeamHead), std::string::npos);
  EXPECT_NE(seam.find(kSeamPhrase), std::string::npos);
  EXPECT_NE(seam.find(kYesNoOnly), std::string::npos);
  EXPECT_NE(repair.find(kRepairPhrase), std::string::npos);
  // This absence is what tells a repair from a seam question by its ending. The two labels checked
  // next cannot do so, because both turns contain them.
  EXPECT_EQ(repair.find(kYesNoOnly), std::string::npos);
  EXPECT_NE(repair.find(kSeamEnd), std::string::npos);
  EXPECT_NE(repair.find(kSeamStart), std::string::npos);
}

}  // namespace
}  // namespace kelvo::runtime::grammar
