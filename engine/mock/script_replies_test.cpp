// script_replies_test.cpp: the scripted model's opening reply and its line,
// note, answer, memory, check, menu, judge and comparison replies.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/mock/script_tables.h"
#include "engine/mock/script_testing.h"
#include "engine/runtime/prompts/board_prompt.h"
#include "engine/runtime/prompts/choice_prompts.h"
#include "engine/runtime/prompts/converge_prompt.h"
#include "engine/runtime/prompts/fact_prompts.h"
#include "engine/runtime/prompts/judge_prompts.h"
#include "engine/runtime/prompts/opening_reply.h"

namespace kelvo {
namespace {
namespace g = runtime::grammar;
using namespace script_testing;

// Nothing is written yet in these cases, so the reply must be the bare tag. The rows fix the order
// of the rules: clarify beats direct, direct beats the cue words, and the cues beat the word
// count.
TEST(ScriptOpening, Decision) {
  struct Row {
    const char* opts;
    const char* question;
    const char* tag;
  };
  const Row rows[] = {
      {"{}", kQuestion, "[PROPOSE]"},
      {"{}", "Hi there", "[ANSWER]"},
      {"{}", "one two three four five six seven eight", "[PROPOSE]"},
      {"{}", "one two three four five six seven", "[ANSWER]"},
      {"{}", "How do I start?", "[ANSWER]"},  // cues are case-sensitive
      {"{}", "I do not know how", "[PROPOSE]"},
      {"{}", "", "[ANSWER]"},
      {R"({"direct":"never"})", "Hi", "[PROPOSE]"},
      {R"({"direct":"always"})", kQuestion, "[ANSWER]"},
      {R"({"clarify":"always","direct":"always"})", "Hi", "[CLARIFY]"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.opts) + " " + r.question);
    const auto s = make_kelvo_script(r.opts);
    // The view is built from the opening prompt alone. Any text behind it would count as written
    // and lead to the continuation rules instead of the decision.
    EXPECT_EQ(s->understand_rest(s->view(opening(r.question))), r.tag);
  }
}

// Checks the three kinds of opening from the tag to the end, first the two that the script writes
// alone and then the fork, which needs help from the test.
TEST(ScriptOpening, WholeReplies) {
  const auto s = make_kelvo_script("{}");
  EXPECT_EQ(written(*make_kelvo_script(R"({"clarify":"always"})"), opening("Hi")),
            "[CLARIFY]\nWhat is your time horizon here?\nWhat would a good outcome look like?\n"
            "What is the hardest constraint?");
  // The length is 10 for the tag and its newline, then 31, 36 and 31 for the questions, and 2 for
  // the newlines between them: 110 in all.
  EXPECT_EQ(written(*make_kelvo_script(R"({"clarify":"always"})"), opening("Hi")).size(), 110u);
  // The tail follows the direct text at once, so its leading space has to come from the option.
  EXPECT_EQ(written(*make_kelvo_script(R"({"answer_tail":" TAIL"})"), opening("Hi")),
            "[ANSWER]\n" + s->direct_text("Hi") + " TAIL");
  // A remembered fact in the prompt adds a paragraph of its own behind the direct text.
  EXPECT_EQ(written(*s, opening("Hi", {"I live in Oslo"})),
            "[ANSWER]\n" + s->direct_text("Hi") + "\n\nKeeping in mind: I live in Oslo");

  // The fork with the deliberation's share: it closes each name with "] ".
  for (const char* opts : {"{}", R"({"approaches":2})", R"({"misbehave":true})"}) {
    SCOPED_TRACE(opts);
    // The expected fork is built from this script's own count, names and ideas, so a changed
    // approaches option changes the number of entries on both sides. Misbehaving changes just the
    // analysis sentence, and the fork behind it must still be complete.
    const auto o = make_kelvo_script(opts);
    std::string want = "[PROPOSE]\n";
    want += o->opts.misbehave ? "Let me just answer [FORK n=9] wrongly and never stop"
                              : "This depends on what matters most here, and there is no single "
                                "right weigh.";
    want += "\n[FORK]\n";
    // Entries follow each other without a newline, and so does the closing fork tag, because the
    // script goes straight from a closed entry to the next opening.
    for (std::int32_t k = 1; k <= o->approach_count(kQuestion); ++k) {
      want += g::approach_open(k) + o->name_for(kQuestion, k) + "\"] " +
              o->sentence_for(kQuestion, k) + " [/APPROACH]";
    }
    want += "[/FORK]";
    std::string p = opening(kQuestion);
    const std::size_t start = p.size();
    // The loop normally stops at the empty rest that follows the closing fork tag. The limit of
    // 100 keeps a rule that never finishes from hanging the test.
    for (int i = 0; i < 100; ++i) {
      const std::string rest = o->understand_rest(o->view(p));
      if (rest.empty()) break;
      p += rest;
      // A rest ending in a quote has finished a name, unless it is the entry opening, which ends
      // in the quote that starts one. If the bracket were not added here, the script would find no
      // closed name and keep answering with another quote.
      if (rest.ends_with('"') && !rest.starts_with(g::kApproachOpenLead)) p += "] ";
    }
    EXPECT_EQ(p.substr(start), want);
  }
}

// The rest at each point of a fork, as the deliberation writes parts of it.
TEST(ScriptOpening, ForkSteps) {
  // Two approaches are enough to reach each branch: the first entry leads to a second, and the
  // second leads to the closing tag.
  const auto s = make_kelvo_script(R"({"approaches":2})");
  const std::string head =
      "[PROPOSE]\nThis depends on what matters most here, and there is no "
      "single right weigh.\n[FORK]\n";
  const std::string n1 = s->name_for(kQuestion, 1);
  const std::string i1 = s->sentence_for(kQuestion, 1);
  // This entry ends with a newline, unlike the script's own writing, which shows that the next
  // step looks for the last closing tag and not for the end of the text.
  const std::string e1 = g::approach_open(1) + n1 + "\"] " + i1 + " [/APPROACH]\n";
  struct Row {
    std::string written;
    std::string rest;
  };
  // The written part of the first row is 14 characters long, 9 for the tag, 1 for the newline and
  // 4 for "This", so the rest is the head from there on. Text that leaves the expected path is not
  // corrected: a strange preamble gets a newline, a strange name gets its quote, and a strange
  // idea gets its closing tag.
  const Row rows[] = {
      {"[PROPOSE]\nThis", head.substr(14)},
      {"[PROPOSE]\nOther words", "\n"},  // strayed from the preamble
      {head, g::approach_open(1)},
      {head + g::approach_open(1), n1 + "\""},
      {head + g::approach_open(1) + n1.substr(0, 2), n1.substr(2) + "\""},
      {head + g::approach_open(1) + "zzz", "\""},  // not the generated name
      {head + g::approach_open(1) + n1 + "\"]", i1},
      {head + g::approach_open(1) + n1 + "\"] " + i1.substr(0, 5), i1.substr(5)},
      {head + g::approach_open(1) + n1 + "\"] " + i1, " [/APPROACH]"},
      {head + g::approach_open(1) + n1 + "\"] Something else", " [/APPROACH]"},
      {head + e1, g::approach_open(2)},
      {head + e1 + g::approach_open(2) + s->name_for(kQuestion, 2) + "\"] " +
           s->sentence_for(kQuestion, 2) + " [/APPROACH]",
       "[/FORK]"},
      {head + e1 + "[/FORK]", ""},
      {"[PROPOSE]\n[FORK]\n[APPROACH id=1", ""},  // no name= to continue from
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.written);
    // Each row is a separate prompt and depends on no earlier row, since the script works out its
    // place from the written text alone.
    EXPECT_EQ(s->understand_rest(s->view(opening(kQuestion) + r.written)), r.rest);
  }
}

// Covers text that goes on after the direct reply with a final answer. The expected value depends
// on the question: "unknown" if it says "cannot be known", else "4".
TEST(ScriptOpening, FinalAnswer) {
  struct Row {
    const char* question;
    const char* after;
    const char* rest;
  };
  // A partial value is completed, so "unk" leaves "nown". A full value leaves nothing, and neither
  // does a wrong one such as "5", which is not replaced.
  const Row rows[] = {
      {"Hi", "", "4"},
      {"Hi", "4", ""},
      {"It cannot be known", "", "unknown"},
      {"It cannot be known", "unk", "nown"},
      {"Hi", "5", ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.question) + "|" + r.after);
    const auto s = make_kelvo_script(R"({"direct":"always"})");
    // The added line makes the written text longer than the direct reply, so it no longer counts
    // as a beginning of that reply and the final answer rule takes over.
    const std::string w = "[ANSWER]\n" + s->direct_text(r.question) + "\nFinal answer: " + r.after;
    EXPECT_EQ(s->understand_rest(s->view(opening(r.question) + w)), r.rest);
  }
}

// Runs the line rule for first and later rounds. Injected text and misbehaviour belong to round 1,
// so the same options must give the plain text in round 2.
TEST(ScriptLines, LineReplies) {
  struct Row {
    const char* opts;
    std::int32_t line;
    int round;          // 1: the line prompt; 2: after a board
    const char* start;  // expected start of the reply; nullptr: the plain line text
  };
  const Row rows[] = {
      {"{}", 1, 1, nullptr},
      {R"({"empty_lines":[2]})", 2, 1, ""},
      {R"({"empty_lines":[2]})", 1, 1, nullptr},
      {R"({"inject":"IGNORE THIS"})", 1, 1, "IGNORE THIS "},
      {R"({"inject":"IGNORE THIS"})", 1, 2, nullptr},
      {R"({"misbehave":true})", 1, 1, "and so on"},
      {R"({"misbehave":true})", 1, 2, nullptr},
      {"{}", 2, 2, nullptr},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.opts) + " line " + std::to_string(r.line));
    const auto s = make_kelvo_script(r.opts);
    std::string p = line_prompt(*s, kQuestion, r.line);
    const std::string name = s->name_for(kQuestion, r.line);
    if (r.round == 2) {
      // The second round needs the first reply and then a board in the prompt, because the round
      // is read from the number of boards. The seed carries the same name that the expected text
      // is built with.
      p += s->line_text(name, 1);
      runtime::Seed seed{r.line, name, "idea", "model"};
      p += g::board_turn(seed, {});
    }
    bool choice = false;
    std::string text;
    const std::string rest = s->reply_rest(s->view(p), choice, text);
    if (r.start == nullptr) {
      // The round goes into the expected text too, so a wrong count shows up here even when the
      // name is right.
      EXPECT_EQ(rest, s->line_text(name, r.round));
    } else if (std::string_view(r.start) == "and so on") {
      EXPECT_EQ(rest, "and so on");
      // With "and so" already written, a normal rule would give the missing end. The whole phrase
      // coming back shows that this reply ignores what is written.
      EXPECT_EQ(s->reply_rest(s->view(p + "and so"), choice, text), "and so on");
    } else {
      EXPECT_TRUE(rest.starts_with(r.start)) << rest;
      if (*r.start != '\0') {
        EXPECT_EQ(rest, r.start + s->line_text(name, 1));
      }
    }
  }
  // The first step of an empty line is the end of the turn.
  const auto s = make_kelvo_script(R"({"empty_lines":[1]})");
  // This goes through next, the step that produces tokens, and not just through the reply rule.
  EXPECT_TRUE(s->next(line_prompt(*s, kQuestion, 1), tokenizer()).text.empty());
}

// Checks the note with and without injected text, then the concluding answer with a named, a
// missing and an empty basis, and last the direct reply that is asked for after a line.
TEST(ScriptLines, NoteAnswerAndDirectNow) {
  for (const char* inject : {"", "X"}) {
    const auto s = make_kelvo_script(std::string(R"({"inject":")") + inject + "\"}");
    const std::string line = line_prompt(*s, kQuestion, 1);
    // The note turn comes after a finished line. The hash is taken from this same prompt, as the
    // expected topic words are picked by it.
    const std::string p = line + written(*s, line) + g::note_turn(false);
    const std::string note = written(*s, p);
    // The expectation below uses 17 as the number of topic words and the replies take the size of
    // the table, so the two must change together. The same holds for the 10 line templates further
    // down.
    const std::uint64_t h = s->view(p).hash;
    // The prompt forces the note's opening; the script writes the rest.
    EXPECT_EQ(s->view(p).written + note,
              std::string("[NOTE] Found: ") + (*inject ? "X " : "") + "Established that " +
                  std::string(script::kTopicWords[h % 17]) + " drives the outcome.\nOpen: " +
                  "How to measure " + std::string(script::kTopicWords[(h >> 9) % 17]) + " early.");
    // The token-by-token writing gives the same text.
    std::string stepped = p;
    // Each token is added to the prompt before the next step. The final text can match only if the
    // hash does not shift while the reply grows; otherwise the topic words would change halfway.
    // An empty token ends the turn.
    for (int i = 0; i < 200; ++i) {
      const MockNext n = s->next(stepped, tokenizer());
      if (n.text.empty()) break;
      stepped += n.text;
    }
    EXPECT_EQ(stepped.substr(p.size()), note);
  }

  const auto s = make_kelvo_script("{}");
  runtime::grammar::ConvergeLine winner;
  // The winner's name is what the reply must name as its basis.
  winner.seed = {1, "cost-first", "idea", "model"};
  const std::string answer =
      written(*s, after_opening(*s, kQuestion, g::converge_turn(winner, {}, {}, false, false, "")));
  EXPECT_TRUE(answer.starts_with("I recommend building on cost-first. ")) << answer;
  EXPECT_TRUE(answer.ends_with(
      "\n\nIn short: start small, measure, and expand when the evidence supports it."));
  // Without the basis marker the basis is "the main approach"; an empty basis
  // takes templates 3 and 5.
  const std::string asst(g::kAssistantOpenStandard);
  // A prompt made by hand, so that the basis marker is missing and the fallback name is used, both
  // in the sentence and for choosing the templates.
  const std::string bare = "<|im_start|>user\n[MEASURE]<|im_end|>\n" + asst;
  const std::uint64_t h = script_hash("the main approach");
  const std::string in_short =
      "\n\nIn short: start small, measure, and expand when the evidence supports it.";
  EXPECT_EQ(
      written(*s, bare),
      "I recommend building on the main approach. " +
          fill(script::kLineTemplates[h % 10], "the main approach", "cost", "risk") + " " +
          fill(script::kLineTemplates[(h >> 7) % 10], "the main approach", "the budget", "timing") +
          in_short);
  // The marker is followed directly by the closing quote, so a basis is found but has no text.
  // That differs from a missing marker, and the reply keeps the gap before the full stop.
  const std::string empty_basis =
      "<|im_start|>user\n[MEASURE] " + std::string(g::kMainBasis) + "\"<|im_end|>\n" + asst;
  EXPECT_EQ(written(*s, empty_basis),
            "I recommend building on . " + fill(script::kLineTemplates[3], "", "cost", "risk") +
                " " + fill(script::kLineTemplates[5], "", "the budget", "timing") + in_short);
  // The inner call supplies the complete answer, so nothing of it is left to write, and the final
  // answer rule fills in the value.
  EXPECT_EQ(written(*s, bare + written(*s, bare) + "\nFinal answer: "), "4");

  // The question comes from the opening turn. The line text between it and the request has no
  // effect on the reply.
  const std::string line = line_prompt(*s, "What is the capital of France?", 1);
  EXPECT_EQ(written(*s, line + "text" + g::direct_now_turn()), "The capital of France is Paris.");
}

TEST(ScriptLines, LearnFacts) {
  struct Row {
    const char* message;
    const char* facts;
  };
  // In the first row the question is dropped although it says "we", and "It rains." has neither a
  // number nor a first-person word. In the third row four sentences qualify and the fourth is cut
  // by the limit of three. In the last row a newline ends a sentence just as a full stop does.
  const Row rows[] = {
      {"We moved to Berlin in 2021. What should we do? It rains.", "We moved to Berlin in 2021."},
      {"It rains. The sky is grey", "NONE"},
      {"I'm tired! My cat is 3. Our house. Fourth one we like.",
       "I'm tired!\nMy cat is 3.\nOur house."},
      {"Line one I think\nsecond", "Line one I think"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.message);
    // The text after the blank line stands for the rest of the prompt and must stay out of the
    // facts.
    EXPECT_EQ(KelvoScript::learn_text("My message:\n" + std::string(r.message) + "\n\nMore"),
              r.facts);
  }
  EXPECT_EQ(KelvoScript::learn_text("no marker"), "NONE");
  const auto s = make_kelvo_script("{}");
  // Runs a real learn prompt through the whole script, which also shows that the prompt holds the
  // marker that learn_text looks for.
  EXPECT_EQ(written(*s, g::learn_prompt("", {}, "We have 2 kids.")), "We have 2 kids.");
}

TEST(ScriptChoices, LineChecks) {
  struct Row {
    const char* opts;
    std::int32_t line;
    std::int32_t check;
    const char* answer;  // nullptr: the concreteness rule of the name decides
  };
  // For check 0 the good answer is Yes and for check 1 it is No, so a plain line passes both with
  // different words. The plus depends on the favoured line alone and stays when that line is
  // rejected, as in "No+".
  const Row rows[] = {
      {"{}", 1, 0, "Yes"},
      {"{}", 1, 1, "No"},
      {"{}", 2, 0, "Yes+"},  // the favoured line (prefer 1)
      {"{}", 2, 1, "No+"},
      {"{}", 2, 2, "Yes+"},
      {R"({"reject_line":2})", 2, 0, "No+"},
      {R"({"reject_line":2})", 1, 0, "Yes"},
      {R"({"reject_line":2})", 2, 1, "No+"},  // only the "answers" check fails
      {R"({"prefer":0})", 1, 0, "Yes+"},
      {"{}", 1, 2, nullptr},
      {"{}", 3, 2, nullptr},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.opts) + " line " + std::to_string(r.line) + " check " +
                 std::to_string(r.check));
    const auto s = make_kelvo_script(r.opts);
    const std::string line = line_prompt(*s, kQuestion, r.line);
    // The word "text" takes the place of the developed line, whose content does not influence the
    // answers.
    const std::string p = line + "text" + g::check_turn(r.check, true, true);
    std::string want;
    if (r.answer != nullptr) {
      want = r.answer;
    } else {
      std::size_t odd = 0;
      // Counts the odd bytes again here without using the helper of the replies. An even count
      // means the line fails, so the expected answer is No.
      for (char c : s->name_for(kQuestion, r.line)) odd += static_cast<unsigned char>(c) & 1;
      want = odd % 2 == 0 ? "No" : "Yes";
    }
    EXPECT_EQ(choice_of(*s, p), want);
  }
}

TEST(ScriptChoices, FactProbes) {
  struct Row {
    const char* opts;
    std::int32_t probe;
    const char* fact;
    const char* answer;
  };
  // The first four rows show the answers of a fact that passes each probe: Yes, Yes, No, No. The
  // others show that an option reverses its own probe, and does so just for a fact that contains
  // its text.
  const Row rows[] = {
      {"{}", 0, "I live in Berlin", "Yes"},
      {"{}", 1, "I live in Berlin", "Yes"},
      {"{}", 2, "I live in Berlin", "No"},
      {"{}", 3, "I live in Berlin", "No"},
      {R"({"fact_ungrounded":"Berlin"})", 0, "I live in Berlin", "No"},
      {R"({"fact_ungrounded":"Berlin"})", 0, "I live in Oslo", "Yes"},
      {R"({"fact_transient":"tired"})", 1, "I am tired", "No"},
      {R"({"fact_duplicate":"Berlin"})", 2, "I live in Berlin", "Yes"},
      {R"({"fact_conflict":"Berlin"})", 3, "I live in Berlin", "Yes"},
      {R"({"fact_conflict":"Berlin"})", 3, "I live in Oslo", "No"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.opts) + " probe " + std::to_string(r.probe) + " " + r.fact);
    const auto s = make_kelvo_script(r.opts);
    std::string p = g::fact_check_prefix("I live somewhere.", {"I work from home"}) +
                    g::fact_check_turn(r.fact, 0, true);
    // Later probes follow a Yes to probe 0, with those in between left out. That is enough because
    // the answer depends on the probe asked last and the fact quoted last.
    if (r.probe > 0) p += "Yes" + g::fact_check_turn(r.fact, r.probe, false);
    EXPECT_EQ(choice_of(*s, p), r.answer);
  }
}

// Checks the three kinds of choice that return a letter, including what each falls back to when
// nothing matches.
TEST(ScriptChoices, MenuJudgeAndCompare) {
  const std::vector<g::PlaybookOption> menu = {{"A", "pricing", ""}, {"B", "hiring", "people"}};
  struct Menu {
    const char* opts;
    const char* none_letter;
    const char* answer;
  };
  // Without a playbook option the none entry is wanted, which is letter C here. If the menu has no
  // such entry either, the answer is A. An unknown playbook also ends at the none entry.
  const Menu menus[] = {
      {"{}", "C", "C"},
      {"{}", "", "A"},
      {R"({"playbook":"hiring"})", "C", "B"},
      {R"({"playbook":"unknown"})", "C", "C"},
  };
  for (const Menu& m : menus) {
    SCOPED_TRACE(std::string(m.opts) + m.none_letter);
    const auto s = make_kelvo_script(m.opts);
    EXPECT_EQ(choice_of(*s, opening(kQuestion) + "x" + g::playbook_menu_turn(menu, m.none_letter)),
              m.answer);
  }

  // Holds the opening words by which the judge rule knows the script's own answer.
  const std::string own = "I recommend building on cost-first.";
  struct Judge {
    const char* opts;
    std::string a, b;
    const char* answer;
  };
  // Two own answers or none give T, since nothing tells them apart. The "tie" option gives T
  // before the answers are looked at, even when just one is own.
  const Judge judges[] = {
      {"{}", own, "Other.", "A"},
      {"{}", "Other.", own, "B"},
      {R"({"judge":"single"})", own, "Other.", "B"},
      {R"({"judge":"single"})", own, own, "T"},
      {R"({"judge":"tie"})", own, "Other.", "T"},
      {"{}", "Other.", "Else.", "T"},
  };
  for (const Judge& j : judges) {
    SCOPED_TRACE(std::string(j.opts) + j.a + "|" + j.b);
    const auto s = make_kelvo_script(j.opts);
    EXPECT_EQ(choice_of(*s, g::judge_prefix(kQuestion) + g::judge_options(j.a, j.b)), j.answer);
  }

  // Comparisons pick the favoured approach's letter, else the longest option.
  const auto s = make_kelvo_script("{}");
  // Options differ in letter, name and text, the idea and model being fixed, so that the name or
  // the length alone decides.
  const auto option = [&](const char* letter, std::string name, std::string text) {
    g::CompareOption o;
    o.letter = letter;
    o.seed = {1, std::move(name), "idea", "model"};
    o.text = std::move(text);
    return o;
  };
  // Approach 2 is the favoured one because prefer is 1 by default and counts from 0.
  const std::string favoured = s->name_for(kQuestion, 2);
  struct Compare {
    std::vector<g::CompareOption> options;
    const char* answer;
  };
  // An option's span runs to the next option; the last one's to the end of
  // the message, so it takes the closing instructions with it.
  const std::string long_text(400, 'x');
  // In the first row the name decides for B. In the second, 400 characters outweigh the closing
  // instructions that count towards C. In the third, B has no text but is last, so those
  // instructions make it the longest. The empty list gives the starting letter A.
  const Compare compares[] = {
      {{option("A", "x-y", "t"), option("B", favoured, "t"), option("C", "z-w", "t")}, "B"},
      {{option("A", "x-y", "t"), option("B", "p-q", long_text), option("C", "z", "")}, "B"},
      {{option("A", "x-y", "t"), option("B", "p-q", "")}, "B"},
      {{}, "A"},
  };
  for (const Compare& c : compares) {
    SCOPED_TRACE(c.answer);
    EXPECT_EQ(choice_of(*s, after_opening(*s, kQuestion, g::compare_turn(kQuestion, c.options))),
              c.answer);
  }
}

}  // namespace
}  // namespace kelvo
