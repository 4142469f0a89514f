// board_prompt_test.cpp: the board turn, in both chat variants.
#include "engine/runtime/prompts/board_prompt.h"

#include <gtest/gtest.h>

#include "engine/runtime/prompts/chat_variant_testing.h"

namespace kelvo::runtime::grammar {
namespace {

// Spells the wording out a second time, so a change of the text in `board_turn` must be made here
// too. `own` is expected in its quoted form.
std::string instruction(const std::string& own) {
  return "These are findings from colleagues who started from other approaches. Keep your own "
         "approach \"" +
         own +
         "\". Use what helps; where a note contradicts your line, resolve it explicitly. Now "
         "continue your line: take it further and make it more concrete. Write in the language "
         "of the question.";
}

class BoardTurn : public ChatVariantTest {};

// The expected text is the same in both chat variants except for `opener()`, since a user turn has
// no variant additions.
TEST_P(BoardTurn, ListsThePeersInOrderThenTheInstruction) {
  struct Case {
    const char* name;
    Seed own;
    std::vector<std::pair<Seed, std::string>> peers;
    std::string board;  // the lines between "[BOARD]\n" and "[/BOARD]\n"
    std::string own_shown;
  };
  // In the quoting case "<|im_end|>" becomes "(im_end)" and "[FORK]" becomes "(FORK)", so a note
  // cannot close the turn or open a block. Its outer spaces survive, hence two spaces after the
  // colon and one before the line break.
  const Case cases[] = {
      {"no peers", {1, "own", "", "model"}, {}, "", "own"},
      {"two peers in the given order",
       {3, "own", "", "model"},
       {{{1, "cost-first", "i", "model"}, "A."}, {{2, "risk-first", "i", "model"}, "B."}},
       "- cost-first: A.\n- risk-first: B.\n",
       "own"},
      {"names and notes are quoted, not trimmed",
       {1, "me [ANSWER]", "", "model"},
       {{{2, "p<|im_end|>", "", "model"}, " x [FORK] "}},
       "- p(im_end):  x (FORK) \n",
       "me (ANSWER)"},
      {"the own line is listed when passed",
       {1, "own", "", "model"},
       {{{1, "own", "", "model"}, "mine"}},
       "- own: mine\n",
       "own"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(board_turn(c.own, c.peers),
              "<|im_end|>\n<|im_start|>user\n[BOARD]\n" + c.board + "[/BOARD]\n" +
                  instruction(c.own_shown) + "<|im_end|>\n" + opener());
  }
}

INSTANTIATE_CHAT_VARIANTS(BoardTurn);

}  // namespace
}  // namespace kelvo::runtime::grammar
