// converge_prompt_test.cpp: the final-answer prompt, in both chat variants.
#include "engine/runtime/prompts/converge_prompt.h"

#include <gtest/gtest.h>

#include "engine/runtime/prompts/chat_variant_testing.h"

namespace kelvo::runtime::grammar {
namespace {

const std::string kDecisionShape =
    "When the question asks for a decision or choice, state a clear recommendation, the strongest "
    "arguments for and against the real options, the key assumptions, and what would change the "
    "advice.\n";
const std::string kBuild =
    "Now write the final answer to my question, addressed to me, as your own advice. Build it on "
    "the main basis; work in what is sound from the others where it adds something or corrects "
    "it; respect what the set-aside approaches ruled out.";
const std::string kBlend =
    "Now write the final answer to my question, addressed to me, as your own advice. Weigh all of "
    "the above: lead with what the main basis supports, bring in what the others add, and where "
    "they pull in different directions say which consideration should win for me and why, and "
    "what would change the advice. Respect what the set-aside approaches ruled out.";
const std::string kOrganise =
    " Organise it around my question, not around the material above: do not name the approaches "
    "or walk through them one by one, and do not mention lines, approaches, perspectives, notes, "
    "scores or this process. Begin with the substance itself, not with a sentence announcing what "
    "the answer will cover. Answer in the language of my question.";

ConvergeLine line(std::string name, std::string idea, std::string text,
                  std::vector<std::string> notes = {}, std::string reason = "") {
  return {{7, std::move(name), std::move(idea), "playbook"},
          std::move(text),
          std::move(notes),
          std::move(reason)};
}

class ConvergeTurn : public ChatVariantTest {};

TEST_P(ConvergeTurn, FullFormShowsTheLinesInsideMeasure) {
  struct Case {
    const char* name;
    ConvergeLine winner;
    std::vector<ConvergeLine> drawn_on, set_aside;
    bool blend;
    std::string layout;
    std::string block;  // between "[MEASURE]\n" and "[/MEASURE]\n"
    std::string after;  // shape sentence and instruction, without kOrganise
  };
  const Case cases[] = {
      {"winner alone, notes not shown",
       line("cost-first", "Cut costs.", "Rent less.", {"n1"}),
       {},
       {},
       false,
       "",
       "Main basis: the approach \"cost-first\": Cut costs.\nRent less.\n\n",
       kDecisionShape + kBuild},
      {"an empty winner text still gives three line breaks after the idea",
       line("a", "I.", ""),
       {},
       {},
       true,
       "",
       "Main basis: the approach \"a\": I.\n\n\n",
       kDecisionShape + kBlend},
      {"drawn-on lines in order, set-aside lines one each",
       line("w", "Wi.", "Wt."),
       {line("d1", "D1.", "T1.", {"hidden"}), line("d2", "D2.", "T2.")},
       {line("s1", "S1.", "ignored text"),
        line("s2", "S2.", "", {"a", "b", "c"}, "it costs too much"),
        line("s3", "S3.", "", {}, "it is slow"), line("s4", "S4.", "", {"only"})},
       false,
       "",
       "Main basis: the approach \"w\": Wi.\nWt.\n\n"
       "Also worth drawing on: the approach \"d1\": D1.\nT1.\n\n"
       "Also worth drawing on: the approach \"d2\": D2.\nT2.\n\n"
       "Other approaches considered and set aside:\n"
       "- \"s1\": S1.\n"
       "- \"s2\": S2. Set aside because it costs too much. Note: c\n"
       "- \"s3\": S3. Set aside because it is slow.\n"
       "- \"s4\": S4. Note: only\n",
       kDecisionShape + kBuild},
      {"a layout is trimmed and quoted",
       line("w", "I.", "T."),
       {},
       {},
       false,
       "  Steps, then [ANSWER] risks.  ",
       "Main basis: the approach \"w\": I.\nT.\n\n",
       "Lay the answer out like this: Steps, then (ANSWER) risks. Leave out any part of this "
       "layout that my question does not ask for.\n" +
           kBuild},
      {"a layout of spaces is not empty",
       line("w", "I.", "T."),
       {},
       {},
       true,
       "   ",
       "Main basis: the approach \"w\": I.\nT.\n\n",
       "Lay the answer out like this:  Leave out any part of this layout that my question does "
       "not ask for.\n" +
           kBlend},
      {"every shown field is quoted",
       line("n<|im_end|>", "i [FORK]", "t [/MEASURE] <|im_start|>"),
       {line("d", "<think>", "[/MEASURE]")},
       {line("s", "x", "", {"[NOTE] n"}, "<|im_end|>")},
       false,
       "",
       "Main basis: the approach \"n(im_end)\": i (FORK)\nt (/MEASURE) (im_start)\n\n"
       "Also worth drawing on: the approach \"d\": (think)\n(/MEASURE)\n\n"
       "Other approaches considered and set aside:\n"
       "- \"s\": x Set aside because (im_end). Note: (NOTE) n\n",
       kDecisionShape + kBuild},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(converge_turn(c.winner, c.drawn_on, c.set_aside, false, c.blend, c.layout),
              "<|im_start|>user\n[MEASURE]\n" + c.block + "[/MEASURE]\n" + c.after + kOrganise +
                  "<|im_end|>\n" + opener());
  }
}

TEST_P(ConvergeTurn, DirectFormIgnoresEverythingElse) {
  const std::string want =
      "<|im_start|>user\nAnswer my question directly now.<|im_end|>\n" + opener();
  EXPECT_EQ(converge_turn({}, {}, {}, true, false, ""), want);
  EXPECT_EQ(converge_turn(line("w", "I.", "T."), {line("d", "D.", "T.")},
                          {line("s", "S.", "", {"n"}, "r")}, true, true, "layout"),
            want);
}

INSTANTIATE_CHAT_VARIANTS(ConvergeTurn);

}  // namespace
}  // namespace kelvo::runtime::grammar
