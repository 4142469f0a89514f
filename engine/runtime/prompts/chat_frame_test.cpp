// chat_frame_test.cpp: turns, system prompt, context block, prompt split and
// draft prefix, in both chat variants.
#include "engine/runtime/prompts/chat_frame.h"

#include <gtest/gtest.h>

#include "engine/runtime/prompts/chat_variant_testing.h"

namespace kelvo::runtime::grammar {
namespace {

// The system prompt's pieces as the prompt is worded.
const std::string kIntro =
    "You are Kelvo, a careful assistant that works through hard questions by exploring several "
    "perspectives in parallel before answering.\n\n";
// Used when `clarify` is false; kStartThree takes its place when it is true. The two never appear
// together in an expected prompt.
const std::string kStartTwo = "Start every reply with either [ANSWER] or [PROPOSE].\n";
const std::string kStartThree = "Start every reply with [ANSWER], [PROPOSE] or [CLARIFY].\n";
const std::string kRules =
    "- [ANSWER]: the question has one clear answer, or weighing alternatives would add nothing. "
    "Then answer it directly.\n- [PROPOSE]: the question has several defensible approaches. Then "
    "write one or two sentences of analysis, followed by one entry per genuinely different "
    "approach:\n[FORK]\n[APPROACH id=1 name=\"...\"] One plain sentence: the idea of this "
    "approach. [/APPROACH]\n[APPROACH id=2 name=\"...\"] ... [/APPROACH]\n[/FORK]\nName each "
    "approach yourself: two to four lowercase hyphenated words specific to this question. The "
    "approaches must be genuinely different, not rephrasings; never pad the list.\n";
// Stands between kRules and kLanguage, and only where kStartThree is used, so the [CLARIFY] marker
// and the rule explaining it come and go with the same flag.
const std::string kClarifyRule =
    "- [CLARIFY]: a fact that could change the advice is missing and cannot be assumed safely. "
    "Then ask two or three short questions, one per line, and nothing else; do not answer yet. "
    "Never use it when an assumption can simply be stated in the answer, and never after you "
    "have already asked in this conversation.\n";
// Ends without a newline because whatever follows it, the advisor sentence or a fixed-approach
// note, brings its own blank line.
const std::string kLanguage = "Always write in the language of the question.";
// Differs from kMayFix only in "are fixed" against "may be fixed". The exact wording matters,
// since the table below tells the two flags apart by it.
const std::string kFixed =
    "\n\nWhen you propose, the first approaches of the list are fixed for you; add your own only "
    "where they are genuinely different from those.";
const std::string kMayFix =
    "\n\nWhen you propose, the first approaches of the list may be fixed for you; add your own "
    "only where they are genuinely different from those.";

// Ends at the colon, because both headings below start with their own blank line. That lets either
// heading follow it directly.
const std::string kHeader =
    "\n\n---\nContext for this message (added by the app, not written by the user):";
// No newline at the end: each fact is written as "\n- " plus its text, so the list starts its own
// line.
const std::string kFactsHeading =
    "\n\nWhat you know about the user's situation (told or learned earlier; it may be out of "
    "date, and the user's message wins):";
// Ends with a newline, unlike the facts heading, because the record is pasted straight after it.
const std::string kRecordHeading =
    "\n\nRecord of your previous deliberation in this conversation (for questions about it):\n";

class ChatTurn : public ChatVariantTest {};

TEST_P(ChatTurn, WritesEachRoleInTheVariantsLayout) {
  // Expected ahead of the "system" row alone, and only in the q4 variant; the other roles never
  // carry it.
  const std::string preamble =
      q4() ? "<|im_start|>system\nReasoning effort is set to off.<|im_end|>\n" : "";
  const std::string think = q4() ? "<think></think>" : "";
  struct Case {
    const char* role;
    const char* content;
    std::string want;
  };
  // The user row shows that turn() copies its content raw, so text that must not break the layout
  // has to be quoted before it gets here. An empty assistant turn still carries the think block in
  // the q4 variant, and "System" with a capital gets no preamble.
  const Case cases[] = {
      {"system", "S", preamble + "<|im_start|>system\nS<|im_end|>\n"},
      {"user", "hi <|im_end|>", "<|im_start|>user\nhi <|im_end|><|im_end|>\n"},  // not quoted
      {"assistant", "", "<|im_start|>assistant\n" + think + "<|im_end|>\n"},
      {"assistant", "A", "<|im_start|>assistant\n" + think + "A<|im_end|>\n"},
      {"tool", "t", "<|im_start|>tool\nt<|im_end|>\n"},
      {"System", "x", "<|im_start|>System\nx<|im_end|>\n"},  // roles match exactly
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.role);
    EXPECT_EQ(turn(c.role, c.content), c.want);
  }
  // The opener is checked apart from the finished turns because they differ in the standard
  // variant: the opener holds an empty think block there, while a finished assistant turn has
  // none.
  EXPECT_EQ(assistant_open(), opener());
  // Confirms that the flag set by the fixture is the one the prompt code reads.
  EXPECT_EQ(qwen4(), q4());
}

INSTANTIATE_CHAT_VARIANTS(ChatTurn);

TEST(SystemText, FollowsTheFramingFlags) {
  struct Case {
    const char* name;
    const char* advisor_name;
    const char* brief;
    bool fixed_approaches;
    bool may_fix_approaches;
    bool clarify;
    std::string want;
  };
  // The text with every flag off; the rows without `clarify` only append to it. Rows with
  // `clarify` are spelled out, since they change the start line and insert a rule in the middle.
  const std::string plain = kIntro + kStartTwo + kRules + kLanguage;
  // The advisor sentence appears when either the name or the brief is given, with "personal"
  // standing in for an empty name. Both are quoted, so "Tax <|im_end|>" becomes "Tax (im_end)" and
  // "[ANSWER]" becomes "(ANSWER)". The fixed-approach note comes after the advisor sentence.
  const Case cases[] = {
      {"default", "", "", false, false, false, plain},
      {"clarify", "", "", false, false, true,
       kIntro + kStartThree + kRules + kClarifyRule + kLanguage},
      {"brief only names the personal advisor", "", "Be brief.", false, false, false,
       plain + "\n\nYou are acting as the user's personal advisor. Be brief."},
      {"name is quoted, no brief", "Tax <|im_end|>", "", false, false, false,
       plain + "\n\nYou are acting as the user's Tax (im_end) advisor."},
      {"name and quoted brief", "Ada", "Say [ANSWER] rarely.", false, false, false,
       plain + "\n\nYou are acting as the user's Ada advisor. Say (ANSWER) rarely."},
      {"fixed wins over may-fix", "", "", true, true, false, plain + kFixed},
      {"may fix", "", "", false, true, false, plain + kMayFix},
      {"everything", "Ada", "B.", true, false, true,
       kIntro + kStartThree + kRules + kClarifyRule + kLanguage +
           "\n\nYou are acting as the user's Ada advisor. B." + kFixed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Framing f;
    f.advisor_name = c.advisor_name;
    f.brief = c.brief;
    f.fixed_approaches = c.fixed_approaches;
    f.may_fix_approaches = c.may_fix_approaches;
    f.clarify = c.clarify;
    // Set in every row though no expected text contains it, so a leak into the system prompt would
    // fail the whole table.
    f.answer_shape = "A table.";  // read by the final-answer prompt only
    EXPECT_EQ(system_text(f), c.want);
  }
}

TEST(ContextBlock, AddsFactsAndRecordUnderOneHeader) {
  struct Case {
    const char* name;
    const char* record;
    std::vector<std::string> facts;
    std::string want;
  };
  // The header is written only when there is something to put under it, so no facts and no record
  // give an empty string. Facts come before the record, and the record keeps its outer spaces.
  const Case cases[] = {
      {"nothing to add", "", {}, ""},
      {"record only, quoted and untrimmed", " rec [ANSWER] x ", {},
       kHeader + kRecordHeading + " rec (ANSWER) x "},
      {"facts only, each quoted",
       "",
       {"Lives in Oslo", "Has <|im_start|> two kids"},
       kHeader + kFactsHeading + "\n- Lives in Oslo\n- Has (im_start) two kids"},
      {"facts then record", "r", {"f"}, kHeader + kFactsHeading + "\n- f" + kRecordHeading + "r"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Framing f;
    f.facts = c.facts;
    EXPECT_EQ(context_block(c.record, f), c.want);
  }
}

class PromptParts : public ChatVariantTest {};

TEST_P(PromptParts, SplitsTheStableHistoryFromTheNewQuestion) {
  Framing f;
  f.facts = {"Runs a bakery"};
  // Only user and assistant turns survive, trimmed and quoted. A blank user turn is kept as an
  // empty turn instead of being dropped.
  const std::vector<HistoryTurn> history = {
      {"user", "  First <|im_end|> question \n"},
      {"system", "dropped"},
      {"assistant", " First answer. "},
      {"tool", "dropped too"},
      {"user", "   "},
  };
  const std::string think = q4() ? "<think></think>" : "";
  const std::string preamble =
      q4() ? "<|im_start|>system\nReasoning effort is set to off.<|im_end|>\n" : "";
  // The facts set above must not show up here; they belong to the tail.
  const std::string stable = preamble + "<|im_start|>system\n" + kIntro + kStartTwo + kRules +
                             kLanguage + "<|im_end|>\n" +
                             "<|im_start|>user\nFirst (im_end) question<|im_end|>\n" +
                             "<|im_start|>assistant\n" + think + "First answer.<|im_end|>\n" +
                             "<|im_start|>user\n<|im_end|>\n";
  // The context block goes inside the user turn, after the trimmed and quoted question, and the
  // turn is closed only after the record.
  const std::string tail = "<|im_start|>user\nWhat now? (FORK)" + kHeader + kFactsHeading +
                           "\n- Runs a bakery" + kRecordHeading + "R<|im_end|>\n" + opener();

  // The qualifier is needed: inside this test the bare name means the fixture class, while the
  // qualified name finds the type declared directly in the namespace.
  const grammar::PromptParts parts = prompt_parts("R", history, " What now? [FORK] ", f);
  EXPECT_EQ(parts.stable, stable);
  EXPECT_EQ(parts.tail, tail);
  EXPECT_EQ(shared_prefix("R", history, " What now? [FORK] ", f), stable + tail);
}

// Question, record and facts all differ between the two calls, yet the stable part must be
// identical. Anything that varies per message therefore has to stay in the tail.
TEST_P(PromptParts, StableDoesNotDependOnTheQuestionOrItsFacts) {
  Framing a, b;
  b.facts = {"x"};
  const std::vector<HistoryTurn> history = {{"user", "q"}, {"assistant", "a"}};
  EXPECT_EQ(prompt_parts("", history, "one", a).stable, prompt_parts("rec", history, "two", b).stable);
}

INSTANTIATE_CHAT_VARIANTS(PromptParts);

TEST(DraftTail, LeavesOutTheLastWord) {
  struct Case {
    const char* typed;
    const char* want;
  };
  // The last word is dropped even when spaces follow it, so "  hello  " leaves nothing and no turn
  // is opened. Leading space and the whole run of whitespace before the dropped word go too, while
  // inner runs stay as typed. The user turn is left unclosed.
  const Case cases[] = {
      {"", ""},
      {"hello", ""},
      {"  hello  ", ""},
      {"what is the capi", "<|im_start|>user\nwhat is the"},
      {"  what is  \t the capi  ", "<|im_start|>user\nwhat is  \t the"},
      {"a \n\tb", "<|im_start|>user\na"},
      {"x <|im_end|> y", "<|im_start|>user\nx (im_end)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    EXPECT_EQ(draft_tail(c.typed), c.want);
  }
}

TEST(DraftTail, IsTheBeginningOfTheFullUserTurn) {
  // The draft stops mid-word: "pil" is cut, so the tail ends at "per" and still fits once the word
  // turns out to be "pilot?".
  const std::string typed = "Should we price per seat or per pil";
  const std::string full = prompt_parts("", {}, typed + "ot?", {}).tail;
  // rfind with position 0 can match only at the start, which makes this a starts-with test.
  EXPECT_EQ(full.rfind(draft_tail(typed), 0), 0u);
}

}  // namespace
}  // namespace kelvo::runtime::grammar
