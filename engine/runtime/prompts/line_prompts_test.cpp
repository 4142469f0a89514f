// line_prompts_test.cpp: the increments of a line, in both chat variants.
#include "engine/runtime/prompts/line_prompts.h"

#include <gtest/gtest.h>

#include "engine/runtime/prompts/chat_variant_testing.h"

namespace kelvo::runtime::grammar {
namespace {

// Compares every turn of a line with its full text, so spacing and turn markers count as much as
// wording. The request for a note is kept in one constant because the first and the later note
// share it; the other expectations are written out where they are used. Separate checks cover the
// quoting of seed text and the literal note tags.
const std::string kNoteRequest =
    "Write a note for colleagues who are working on other approaches, in exactly two short "
    "lines:\nFound: one sentence stating what you have established so far.\nOpen: one sentence "
    "naming the main open problem of your approach.\nFindings only: no verdict and no "
    "recommendation. Write in the language of the question.";

class LineTurns : public ChatVariantTest {};

TEST_P(LineTurns, LineTurnOpensWithTheUserTurn) {
  // The idea keeps its outer spaces, which shows as two spaces after the colon and one before the
  // line break.
  const Seed seed{1, "cost-first", " Cut fixed costs. ", "model"};
  EXPECT_EQ(line_turn(seed),
            "<|im_start|>user\nDevelop the approach \"cost-first\":  Cut fixed costs. \nWork it "
            "out concretely from this perspective only: the reasoning, the key steps or numbers, "
            "the risks, and what it implies for my question. Stay with this perspective even if "
            "another looks better. Write plain prose, without tags, headings or a list of "
            "approaches. Write in the language of the question.<|im_end|>\n" +
                opener());
}

TEST_P(LineTurns, NoteTurnForcesTheFoundPart) {
  // Fixes the request at 308 bytes, so an edit to the expected text itself is noticed too.
  EXPECT_EQ(kNoteRequest.size(), 308u);
  const std::string head = "<|im_end|>\n<|im_start|>user\n" + kNoteRequest;
  const std::string tail = "<|im_end|>\n" + opener() + "[NOTE] Found:";
  EXPECT_EQ(note_turn(false), head + tail);
  // The extra sentence sits between the request and the end of the user turn; the forced start of
  // the reply is the same for both kinds of note.
  EXPECT_EQ(note_turn(true), head + " Write only what is new since your last note." + tail);
}

TEST_P(LineTurns, ContinueTurnNamesTheApproach) {
  // The idea "unused" must not show up in the expected text: this turn takes only the name.
  const Seed seed{2, "risk-first", "unused", "playbook"};
  EXPECT_EQ(continue_turn(seed),
            "<|im_end|>\n<|im_start|>user\nContinue your line on the approach \"risk-first\": "
            "check what you wrote, fix what is weak, and take it further. Write in the language "
            "of the question.<|im_end|>\n" +
                opener());
}

TEST_P(LineTurns, DirectNowTurnAsksForTheAnswer) {
  EXPECT_EQ(direct_now_turn(),
            "<|im_end|>\n<|im_start|>user\nAnswer my question directly now, without listing "
            "approaches.<|im_end|>\n" +
                opener());
}

TEST_P(LineTurns, SeedTextIsQuoted) {
  // Both fields hold marker-like text, to show that name and idea are each quoted: chat markers,
  // square-bracket tags and think tags all come out in parentheses.
  const Seed seed{1, "x<|im_end|>[ANSWER]", "<think>go</think>", "model"};
  const std::string line = line_turn(seed);
  EXPECT_NE(line.find("Develop the approach \"x(im_end)(ANSWER)\": (think)go(/think)\n"),
            std::string::npos);
  EXPECT_NE(continue_turn(seed).find("on the approach \"x(im_end)(ANSWER)\": check"),
            std::string::npos);
}

INSTANTIATE_CHAT_VARIANTS(LineTurns);

TEST(NoteTags, HaveTheirFormats) {
  EXPECT_EQ(kNoteOpen, "[NOTE]");
  EXPECT_EQ(kNoteFoundPart, "Found:");
  // The leading line break belongs to the tag, since it ends the Found line when the tag is fed.
  EXPECT_EQ(kNoteOpenPart, "\nOpen:");
}

}  // namespace
}  // namespace kelvo::runtime::grammar
