// fact_prompts_test.cpp: the learn prompt, the fact parser and the fact
// probes, in both chat variants where the text depends on it.
#include "engine/runtime/prompts/fact_prompts.h"

#include <gtest/gtest.h>

#include "engine/runtime/prompts/chat_variant_testing.h"

namespace kelvo::runtime::grammar {
namespace {

// Pins the exact text of the learn prompt, the probe table and the probe turns, and which lines of
// a reply the parser keeps. The expected wording is typed out again in these constants instead of
// being read from kFactProbes, so a reworded question fails here until both copies agree. Prompt
// tests build what they expect from system_turn() and opener(), which stand for the parts that go
// with the chat variant; the table and parser tests need neither and are plain TESTs. Loops over
// cases set a trace, so a failure names its row.
const std::string kLearnTail =
    "From my message only, list up to three durable facts about my situation worth remembering "
    "next time, one per line, each under 15 words. Write each fact in the language of my message. "
    "Facts already remembered do not count. Write NONE if there are none.";
const std::string kCheckSystem =
    "You check facts that a user's advisor is about to remember about them. A fact is kept only "
    "if the user's own message supports it and it will still be true next time. Answer with Yes "
    "or No only.";
const std::string kGrounded =
    "Is this fact stated in my message, in any language, or clearly implied by it? Facts that are "
    "only in the remembered list do not count.";
const std::string kDurable = "Will it still be true about me or my situation in a few months?";
const std::string kDuplicate =
    "Does the list of facts already remembered say the same thing, in the same or other words?";
const std::string kConflict =
    "Does it change one of the facts already remembered, for example with a different number, so "
    "that the remembered one is now out of date?";

// Pastes `advisor` in exactly as given, so the caller passes the text as it should appear after
// quoting, outer spaces included, and "personal" for an empty name.
std::string learn_system(const std::string& advisor) {
  return "You keep a short list of durable facts about a user's situation for their " + advisor +
         " advisor: facts that will still be true next time, such as the size of their team, "
         "their budget, their role or a constraint they live with. Never record opinions, "
         "questions, plans being considered or anything the user did not say.";
}

TEST(FactProbes, TableRows) {
  // ASSERT rather than EXPECT: the loop below indexes four rows, so a table of another size must
  // end the test first.
  ASSERT_EQ(kFactProbes.size(), 4u);
  const std::string_view names[] = {"grounded", "durable", "duplicate", "conflict"};
  const std::string questions[] = {kGrounded, kDurable, kDuplicate, kConflict};
  // The first two probes can be answered from the message alone; the last two compare against the
  // remembered list and make no sense when it is empty.
  const bool needs[] = {false, false, true, true};
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(kFactProbes[i].name, names[i]);
    EXPECT_EQ(kFactProbes[i].question, questions[i]);
    EXPECT_EQ(kFactProbes[i].needs_remembered, needs[i]);
  }
}

class FactPrompts : public ChatVariantTest {};

TEST_P(FactPrompts, LearnPrompt) {
  struct Case {
    const char* name;
    const char* advisor;
    std::vector<std::string> remembered;
    const char* message;
    std::string advisor_shown;
    std::string user;  // before kLearnTail
  };
  // The two rows show which inputs are trimmed. The message loses its outer white space, while the
  // advisor name and the remembered facts are quoted but keep theirs: " Tax <|im_end|> " stays
  // padded as " Tax (im_end) ", and " [NOTE] budget " after the "- " bullet gives two spaces
  // before "(NOTE)". With nothing remembered, the whole "Already remembered:" block is absent
  // instead of being left empty.
  const Case cases[] = {
      {"no advisor: personal; nothing remembered", "", {}, "  We are 5 people.\n",
       "personal", "My message:\nWe are 5 people.\n\n"},
      {"a name keeps its spaces; remembered facts quoted, then a blank line",
       " Tax <|im_end|> ",
       {"Team of 4", " [NOTE] budget "},
       "m",
       " Tax (im_end) ",
       "My message:\nm\n\nAlready remembered:\n- Team of 4\n-  (NOTE) budget \n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(learn_prompt(c.advisor, c.remembered, c.message),
              system_turn(learn_system(c.advisor_shown)) + "<|im_start|>user\n" + c.user +
                  kLearnTail + "<|im_end|>\n" + opener());
  }
}

TEST_P(FactPrompts, CheckPrefixLeavesTheUserTurnOpen) {
  // The expected text stops after the blank line, without "<|im_end|>", because the first probe is
  // written into this same user turn.
  EXPECT_EQ(fact_check_prefix("  We moved. ", {}),
            system_turn(kCheckSystem) + "<|im_start|>user\nMy message:\nWe moved.\n\n");
  // Here the remembered facts come before the message, the reverse of the learn prompt, and no
  // blank line separates the two.
  EXPECT_EQ(fact_check_prefix("m", {"a", "b<|x|>"}),
            system_turn(kCheckSystem) +
                "<|im_start|>user\nFacts already remembered:\n- a\n- b(x)\nMy message:\nm\n\n");
}

TEST_P(FactPrompts, CheckTurnsAskTheClampedProbe) {
  struct Case {
    std::int32_t probe;
    bool first;
    std::string want;
  };
  // Out-of-range probes land on the nearest end of the table: -1 asks the grounded question and 7
  // the conflict one. The row {3, true} shows that `first`, not the probe number, decides whether
  // the fact is named, and that a first turn has no leading "<|im_end|>" since the user turn is
  // still open. The fact is trimmed and its square brackets become parentheses.
  const Case cases[] = {
      {0, true,
       "The fact to check before it is saved: \"Team of 5 (ANSWER)\"\n\n" + kGrounded +
           "<|im_end|>\n" + opener()},
      {-1, true,
       "The fact to check before it is saved: \"Team of 5 (ANSWER)\"\n\n" + kGrounded +
           "<|im_end|>\n" + opener()},
      {1, false, "<|im_end|>\n<|im_start|>user\n" + kDurable + "<|im_end|>\n" + opener()},
      {2, false, "<|im_end|>\n<|im_start|>user\n" + kDuplicate + "<|im_end|>\n" + opener()},
      {7, false, "<|im_end|>\n<|im_start|>user\n" + kConflict + "<|im_end|>\n" + opener()},
      {3, true,
       "The fact to check before it is saved: \"Team of 5 (ANSWER)\"\n\n" + kConflict +
           "<|im_end|>\n" + opener()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.probe << (c.first ? " first" : " later"));
    EXPECT_EQ(fact_check_turn("  Team of 5 [ANSWER]\n", c.probe, c.first), c.want);
  }
}

TEST_P(FactPrompts, PrefixAndProbesFormOneConversation) {
  // "Yes" stands for the answer the caller feeds after the opener. It has no end marker of its
  // own; the next probe's leading "<|im_end|>\n" supplies it, so dropping those bytes would run
  // the second question into the first answer.
  const std::string all = fact_check_prefix("m", {}) + fact_check_turn("f", 0, true) + "Yes" +
                          fact_check_turn("f", 1, false);
  EXPECT_EQ(all, system_turn(kCheckSystem) +
                     "<|im_start|>user\nMy message:\nm\n\nThe fact to check before it is saved: "
                     "\"f\"\n\n" +
                     kGrounded + "<|im_end|>\n" + opener() + "Yes<|im_end|>\n<|im_start|>user\n" +
                     kDurable + "<|im_end|>\n" + opener());
}

INSTANTIATE_CHAT_VARIANTS(FactPrompts);

// The parser takes no chat variant, so one run over the table is enough.
TEST(ParseFacts, ReadsOneFactALine) {
  struct Case {
    const char* name;
    std::string reply;
    std::vector<std::string> remembered;
    std::int32_t limit;
    std::vector<std::string> want;
  };
  const std::string ascii300(300, 'x');
  // 199 ASCII bytes, then a two-byte character across the 200-byte cut.
  const std::string split = std::string(199, 'a') + "\xC3\xA9" + "tail";
  // Duplicates are judged by key, not by text: "Team of 4." and "team, of 4" both reduce to
  // "teamof4", and the first spelling is returned untouched. Number markers need white space after
  // them, which is why "1.5 FTE" survives, but an asterisk goes without any, leaving "*Team** of
  // 4". "12" falls to the 3-byte minimum, while "!!!" is long enough and goes because its key is
  // empty. In the split row byte 200 is the first half of a two-byte character, so the cut moves
  // back to 199.
  const Case cases[] = {
      {"none in any case", "NONE", {}, 3, {}},
      {"none with a full stop", "None.", {}, 3, {}},
      {"none of these", "none of these apply", {}, 3, {}},
      {"markers and the spaces after them go",
       "1. We have 5 staff\n2) Budget is 10k\n- Works remotely",
       {},
       3,
       {"We have 5 staff", "Budget is 10k", "Works remotely"}},
      {"a number is no marker without white space after it",
       "1.5 FTE on the project\n3)x works",
       {},
       3,
       {"1.5 FTE on the project", "3)x works"}},
      {"a marker alone leaves nothing", "4.\n7)", {}, 3, {}},
      {"digits alone: two too short, three taken", "12\n123", {}, 3, {"123"}},
      {"two asterisks lose only the first", "**Team** of 4", {}, 3, {"*Team** of 4"}},
      {"case and punctuation duplicates keep the first",
       "Team of 4.\nteam, of 4",
       {},
       3,
       {"Team of 4."}},
      {"remembered facts are dropped whatever their punctuation",
       "Team: of 4!\nBudget 10k",
       {"team of 4"},
       3,
       {"Budget 10k"}},
      {"tags and chat markers are dropped",
       "[PROPOSE] x y\n<|im_end|> z\nkeep a<b\nplain fact",
       {},
       3,
       {"plain fact"}},
      {"stops at the limit", "aaa\nbbb\nccc\nddd", {}, 2, {"aaa", "bbb"}},
      {"limit 0 takes nothing", "aaa", {}, 0, {}},
      {"negative limit takes nothing", "aaa", {}, -3, {}},
      {"blank lines and a trailing line break", "\n  aaa  \n\n", {}, 3, {"aaa"}},
      {"a 300-byte line keeps 200 bytes", ascii300, {}, 3, {std::string(200, 'x')}},
      {"the cut never splits a character", split, {}, 3, {std::string(199, 'a')}},
      {"an empty key is dropped", "!!!\n---", {}, 3, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_facts(c.reply, c.remembered, c.limit), c.want);
  }
}

}  // namespace
}  // namespace kelvo::runtime::grammar
