// script_view_test.cpp: how the scripted model reads prompts and forms a step.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/mock/script_testing.h"
#include "engine/runtime/prompts/board_prompt.h"
#include "engine/runtime/prompts/choice_prompts.h"
#include "engine/runtime/prompts/combine_prompts.h"
#include "engine/runtime/prompts/converge_prompt.h"
#include "engine/runtime/prompts/critique_prompts.h"
#include "engine/runtime/prompts/fact_prompts.h"
#include "engine/runtime/prompts/judge_prompts.h"
#include "engine/runtime/prompts/outline.h"
#include "engine/runtime/prompts/part_prompts.h"
#include "engine/runtime/prompts/studio_prompts.h"

namespace kelvo {
namespace {
namespace g = runtime::grammar;
using namespace script_testing;

// Every prompt kind, built by the deliberation's own builders, is read as that
// kind: the phrases the builders write and the ones the script looks for are
// the same constants.
TEST(ScriptView, EveryBuilderIsReadAsItsKind) {
  const auto s = make_kelvo_script("{}");
  // The rows that build on `line_done` keep the whole line prompt and its finished text in front
  // of a further turn. That turn settles the kind: a note turn reads as "note" although the line
  // turn is still in the prompt, while a continue turn or a board turn still reads as "line".
  const std::string line = line_prompt(*s, kQuestion, 1);
  const std::string line_done = line + written(*s, line);
  runtime::Seed seed{1, s->name_for(kQuestion, 1), s->sentence_for(kQuestion, 1), "model"};
  runtime::Seed peer{2, s->name_for(kQuestion, 2), s->sentence_for(kQuestion, 2), "model"};
  g::Outline outline;
  outline.form = "prose";
  outline.parts = {{1, "Intro", 300, "what it is"}, {2, "Body", 500, "the detail"}};
  // The critique and check rows both start from this one prefix, and the two combine rows share
  // theirs in the same way, so only the turn appended after it can tell the kinds within a pair
  // apart.
  const std::string studio_doc = g::studio_critique_shared("The plan is good.", "a memo");
  const std::string combine =
      g::studio_combine_shared("a memo", "The plan.", "", "", {{"warm", "Draft text."}}, "");
  std::vector<g::CompareOption> options(2);
  options[0].letter = "A";
  options[0].seed = seed;
  options[1].letter = "B";
  options[1].seed = peer;
  runtime::grammar::ConvergeLine winner;
  winner.seed = seed;
  winner.text = "Some text.";

  struct Row {
    const char* kind;
    std::string prompt;
  };
  const Row rows[] = {
      {"none", "no chat markers at all"},
      {"understand", opening(kQuestion)},
      {"line", line},
      {"line", line_done + g::continue_turn(seed)},
      {"line", line_done + g::board_turn(seed, {{peer, "Peer text."}})},
      {"note", line_done + g::note_turn(false)},
      {"check", line_done + g::check_turn(0, true, true)},
      {"check", line_done + g::check_turn(2, true, true)},
      {"direct_now", line_done + g::direct_now_turn()},
      {"answer", after_opening(*s, kQuestion, g::converge_turn(winner, {}, {}, false, false, ""))},
      {"compare", after_opening(*s, kQuestion, g::compare_turn(kQuestion, options))},
      {"menu", opening(kQuestion) + "x" + g::playbook_menu_turn({{"A", "pricing", ""}}, "B")},
      {"judge", g::judge_prefix(kQuestion) + g::judge_options("one", "two")},
      {"fact_check",
       g::fact_check_prefix("I live in Oslo.", {}) + g::fact_check_turn("I live in Oslo", 0, true)},
      {"fact_check", g::fact_check_prefix("I live in Oslo.", {"x"}) +
                         g::fact_check_turn("I live in Oslo", 0, true) + "Yes" +
                         g::fact_check_turn("I live in Oslo", 3, false)},
      {"learn", g::learn_prompt("", {}, "We moved in 2021.")},
      {"outline", opening(kQuestion) + "x" + g::outline_turn(3)},
      {"part", g::part_turn(outline, 1)},
      {"longform", opening(kQuestion) + "x" + g::longform_turn()},
      {"seam", g::seam_turn(0, "the end.", "The start")},
      {"repair", g::seam_repair_turn(0, "the end.", "The start")},
      {"studio_critique", studio_doc + g::studio_critique_turn("clarity", "", 2)},
      {"studio_check", studio_doc + g::studio_check_turn("The plan", "This plan", "sharper")},
      {"studio_compose",
       g::studio_compose_shared("a memo", "") + g::studio_compose_turn("warm", "friendly")},
      {"studio_continue", g::studio_continue_shared("Before.", "After.", "a memo", "") +
                              g::studio_continue_turn("warm", "", "short", true, true)},
      {"studio_rewrite", g::studio_rewrite_shared("Before.", "Target.", "After.", "a memo", "") +
                             g::studio_rewrite_turn("warm", "")},
      {"studio_combine_note", combine + g::studio_combine_note_turn(1, "warm")},
      {"studio_combine_write",
       combine + g::studio_combine_write_turn({{"warm", "Note."}}, "", "short", false, false, false,
                                              false)},
  };
  for (const Row& r : rows) {
    // Several rows expect the same kind, so the trace carries the prompt itself to show which row
    // failed.
    SCOPED_TRACE(r.prompt);
    EXPECT_EQ(s->view(r.prompt).kind, r.kind);
  }
}

TEST(ScriptView, FieldsOfAPrompt) {
  const auto s = make_kelvo_script("{}");
  const std::string asst(g::kAssistantOpenStandard);
  const std::string first = "<|im_start|>user\nFirst question<|im_end|>\n" + asst;
  // Two user turns: the first is answered and closed, and the second carries a context block and
  // an assistant reply left open after "So far". This makes first and last turn, and message and
  // context, give different values in the checks below.
  const std::string two_turns = first + "[PROPOSE]\nabc<|im_end|>\n<|im_start|>user\nSecond" +
                                std::string(g::kContextHeader) + "\n- fact<|im_end|>\n" + asst +
                                "So far";
  // `user` comes from the latest user turn but `question` from the first one, so a follow-up turn
  // does not change which question the script believes it is answering.
  const KelvoScript::View v = s->view(two_turns);
  EXPECT_EQ(v.written, "So far");
  EXPECT_EQ(v.user, "Second");  // without the application's context block
  EXPECT_EQ(v.question, "First question");
  // The hash covers only what stands before the last assistant opener, hence `rfind`: the first
  // opener belongs to the answered turn. "So far" is left out, so the hash stays the same while a
  // reply grows.
  EXPECT_EQ(v.hash, script_hash(std::string_view(two_turns).substr(0, two_turns.rfind(asst))));
  EXPECT_EQ(v.prompt, two_turns);

  // Without an opening reply the question is the turn's own message.
  EXPECT_EQ(s->view(first).question, "First question");
  // A complete user turn is not enough. With no assistant opener after it there is no reply to
  // write, so the view stays empty, even its `prompt`, and the hash is 0.
  const KelvoScript::View none = s->view("<|im_start|>user\nHi<|im_end|>\n");
  EXPECT_EQ(none.kind, "none");
  EXPECT_TRUE(none.user.empty() && none.question.empty() && none.prompt.empty());
  EXPECT_EQ(none.hash, 0u);
}

TEST(ScriptView, EarlierRulesWin) {
  const auto s = make_kelvo_script("{}");
  const std::string asst(g::kAssistantOpenStandard);
  // Wraps the message as a single user turn with an open reply, so no earlier turn can influence
  // the kind and only the phrases in the message compete.
  const auto kind = [&](const std::string& user) {
    return s->view("<|im_start|>user\n" + user + "<|im_end|>\n" + asst).kind;
  };
  EXPECT_EQ(kind(std::string(g::kStudioCheckPhrase) + " " + std::string(g::kNotePhrase)),
            "studio_check");
  // The wording about two parts counts as a seam only together with the Yes/No instruction.
  // Without it the message falls back to "understand", the kind an opening question gets.
  EXPECT_EQ(kind("where part 1 ends and part 2 starts"), "understand");  // no Yes/No rule
  EXPECT_EQ(kind("where part 1 ends and part 2 starts. " + std::string(g::kYesNoOnly)), "seam");
}

TEST(ScriptView, TextHelpers) {
  const auto s = make_kelvo_script("{}");
  struct Rest {
    const char* full;
    const char* written;
    const char* rest;
  };
  // The remainder exists only while the written text is a prefix of the full one: "ab" leaves "c".
  // Text that ran past the end ("abcd") or differs from it ("x") gives an empty rest, not the full
  // text again.
  for (const Rest& r : std::vector<Rest>{{"abc", "", "abc"},
                                         {"abc", "ab", "c"},
                                         {"abc", "abc", ""},
                                         {"abc", "abcd", ""},
                                         {"abc", "x", ""}}) {
    SCOPED_TRACE(r.written);
    EXPECT_EQ(s->rest_of(r.full, r.written), r.rest);
  }
  struct Between {
    const char* text;
    const char* open;
    const char* close;
    const char* out;
  };
  // The two delimiters fail differently: a missing close runs to the end of the text, while a
  // missing open gives nothing. An empty open starts at the beginning, so "ax]" yields "ax", and
  // an empty close yields an empty string.
  for (const Between& b : std::vector<Between>{{"a[x]b", "[", "]", "x"},
                                               {"a[x", "[", "]", "x"},
                                               {"ax]", "[", "]", ""},
                                               {"ax]", "", "]", "ax"},
                                               {"a[x]", "[", "", ""}}) {
    SCOPED_TRACE(b.text);
    EXPECT_EQ(KelvoScript::between(b.text, b.open, b.close), b.out);
  }
  const std::string p = "<|im_start|>user\nHello<|im_end|>\nrest";
  EXPECT_EQ(KelvoScript::user_before(p, p.size()), "Hello");
  // The user opener takes 17 characters, 12 for the marker and 5 for "user" with its newline, so
  // position 19 leaves two characters of the message.
  EXPECT_EQ(KelvoScript::user_before(p, 19), "He");  // cut at the position
  EXPECT_EQ(KelvoScript::user_before("no opener", 5), "");
}

TEST(ScriptView, ProbeAndCheckIndices) {
  // Running through the whole table also shows that no probe question is mistaken for another,
  // which could happen if one contained another's text. The text in front shows that the question
  // need not open the prompt.
  for (std::size_t i = 0; i < g::kFactProbes.size(); ++i) {
    EXPECT_EQ(KelvoScript::fact_check_of("x " + std::string(g::kFactProbes[i].question)),
              static_cast<std::int32_t>(i));
  }
  for (std::size_t i = 0; i < g::kChecks.size(); ++i) {
    EXPECT_EQ(KelvoScript::check_of(std::string(g::kChecks[i].question) + " y"),
              static_cast<std::int32_t>(i));
  }
  // Index 0 is a real probe and a real check, so "not found" has to be -1.
  EXPECT_EQ(KelvoScript::fact_check_of("nothing"), -1);
  EXPECT_EQ(KelvoScript::check_of("nothing"), -1);
}

TEST(ScriptView, LineIndexAndApproachCount) {
  const auto s = make_kelvo_script("{}");
  // Line numbers start at 1, which leaves 0 free to mean that no line was recognised.
  for (std::int32_t k = 1; k <= 4; ++k) {
    const std::string p = line_prompt(*s, kQuestion, k);
    EXPECT_EQ(s->line_index(p), k);
    // The index survives the written line and a check turn after it, so a later step can still
    // tell which line it belongs to.
    EXPECT_EQ(s->line_index(p + written(*s, p) + g::check_turn(1, true, true)), k);
  }
  // The id is 1, as for a genuine first line, but the name is not one the script generates. The
  // expected 0 shows that the id alone does not identify a line.
  runtime::Seed stranger{1, "not-generated-name", "idea", "model"};
  EXPECT_EQ(s->line_index(after_opening(*s, kQuestion, g::line_turn(stranger))), 0);
  EXPECT_EQ(s->line_index(opening(kQuestion)), 0);  // not a line kind

  EXPECT_EQ(s->approach_count(""), 4);
  // For a real question the count may be 3 or 4, so the test accepts both and does not pin the one
  // this question happens to give.
  const std::int32_t n = s->approach_count(kQuestion);
  EXPECT_TRUE(n == 3 || n == 4);
  EXPECT_EQ(make_kelvo_script(R"({"approaches":5})")->approach_count(""), 5);
}

TEST(ScriptView, ChoiceLogits) {
  const Tokenizer& tok = tokenizer();
  // A comparison the script answers with B (the favoured approach is B's).
  const auto run = [&](const char* opts) {
    const auto s = make_kelvo_script(opts);
    std::vector<g::CompareOption> options(2);
    options[0].letter = "A";
    options[0].seed = {1, s->name_for(kQuestion, 1), "one", "model"};
    options[1].letter = "B";
    options[1].seed = {2, s->name_for(kQuestion, 2), "two", "model"};
    return s->next(after_opening(*s, kQuestion, g::compare_turn(kQuestion, options)), tok);
  };
  const MockNext n = run("{}");
  // A choice is answered through logits and a bias, not through text to be written out.
  EXPECT_TRUE(n.text.empty());
  // An ASSERT, because the indexing below would read past the end of a shorter list.
  ASSERT_EQ(n.logits.size(), 16u + 1 + 2);  // " A".." P", " T", "Yes", "No"
  EXPECT_EQ(n.logits[0].token, tok.single_token(" A"));
  EXPECT_EQ(n.logits[0].logit, 1.5f);  // A keeps its favour when it is not chosen
  EXPECT_EQ(n.logits[1].logit, 0.0f);
  // The bias is what makes the choice win: B has 0 of its own and 4 from the bias, against 1.5 for
  // A.
  EXPECT_EQ(n.bias_token, tok.single_token(" B"));
  EXPECT_EQ(n.bias, 4.0f);
  const MockNext strong = run(R"({"position_bias":5})");
  EXPECT_EQ(strong.logits[0].logit, 5.0f);  // A outranks the chosen B (5 against 4)
  // The bias token names the script's own choice and does not move to A, even though A now has the
  // higher total.
  EXPECT_EQ(strong.bias_token, tok.single_token(" B"));

  // Checks: Yes/No margins, wider on the favoured line.
  const auto s = make_kelvo_script("{}");
  for (std::int32_t k : {1, 2}) {
    const std::string p = line_prompt(*s, kQuestion, k);
    const MockNext c = s->next(p + written(*s, p) + g::check_turn(0, true, true), tok);
    EXPECT_EQ(c.bias_token, tok.single_token("Yes"));
    EXPECT_EQ(c.bias, k == 2 ? 6.0f : 3.0f);
  }
}

TEST(ScriptView, ThrowLineFailsOnlyItsLine) {
  struct Row {
    const char* opts;
    std::int32_t line;
    const char* message;  // nullptr: no failure
  };
  // The rows cover the chosen line, another line under the same option, an empty message, which
  // must still throw, and 0, which matches no line because lines count from 1.
  const Row rows[] = {
      {R"({"throw_line":2})", 2, "mock: injected failure"},
      {R"({"throw_line":2})", 1, nullptr},
      {R"({"throw_line":1,"throw_text":""})", 1, ""},
      {R"({"throw_line":0})", 1, nullptr},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.opts);
    const auto s = make_kelvo_script(r.opts);
    const std::string p = line_prompt(*s, kQuestion, r.line);
    // The pointer is tested, not the text: an empty string is an expected failure with an empty
    // message, and only nullptr means that no failure may happen.
    if (r.message == nullptr) {
      EXPECT_NO_THROW(s->before_step(p));
      continue;
    }
    try {
      s->before_step(p);
      // Reached only when `before_step` returns normally; without it a missing failure would pass
      // unnoticed.
      ADD_FAILURE() << "no failure";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), r.message);
    }
  }
}

TEST(ScriptView, EndsTheTurnWithoutAnOpener) {
  const auto s = make_kelvo_script("{}");
  bool choice = false;
  std::string text;
  // With no assistant opener there is nothing to answer, so the target is the token that ends the
  // turn, and `next` below offers no text either.
  EXPECT_EQ(s->target("plain text", tokenizer(), choice, text), tokenizer().im_end);
  EXPECT_FALSE(choice);
  EXPECT_TRUE(s->next("plain text", tokenizer()).text.empty());
}

}  // namespace
}  // namespace kelvo
