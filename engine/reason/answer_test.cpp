// Tests of the answer entry point on the scripted test engine: validation
// order, classification, the routes by depth, kind and flags, the spread's
// set-up (forced answers from the user's words, the unknown sentence), what
// follows the spread (enrichment, best-of, the doubtful rules, the outside
// check), the reused tokens, interrupted spreads, answer_json, and the
// sequence discipline under faults at every driving call.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/base/gbnf_grammar.h"
#include "engine/protocol/json/json.h"
#include "engine/reason/answer.h"
#include "engine/reason/reason_fake_testing.h"
#include "engine/reason/reasoner.h"
#include "engine/reason/views.h"

namespace kelvo::reason {
namespace {

using runtime::FakeEngine;
using testing::StrategyFake;
using Tokens = std::vector<std::int32_t>;

const std::vector<ChatMessage> kAsk = {{"user", "Where should we go?"}};

// Extra pieces for the fake's vocabulary. The reply function looks them up with id() to steer the
// verdict on a rollout.
std::vector<std::string> label_pieces() {
  std::vector<std::string> out;
  for (const char* w : {"good", "mixed", "bad"}) out.push_back(w);
  return out;
}

// The model answers every strategy's prompt by its last question: the kind
// it is told to pick, options and rollouts (Rent good, Buy bad), views and
// claims, points to add, best-of by the text it prefers, and `said` for
// every sample, stream and writer.
struct AnswerFake : StrategyFake {
  // The reply function captures `this`, so a fake must stay where it was built. It reads the
  // public fields at each call, so a test can change them after construction.
  AnswerFake() : StrategyFake(1 << 15, label_pieces()) {
    engine.max_sequences = 12;
    engine.reply = [this](const Tokens& held) {
      const std::string q = asked(held);
      FakeEngine::Reply r;
      if (q.empty()) return r;
      // Every spelling of Yes gets log(p) and every spelling of No gets log(1 - p), so for p = 0.7
      // the two sides weigh 7 to 3 whichever spellings the prompt compares.
      const auto yes = [&](double p) {
        for (const char* w : {"Yes", " Yes", "yes", " yes"}) r.logits[id(w)] = float(std::log(p));
        for (const char* w : {"No", " No", "no", " no"}) r.logits[id(w)] = float(std::log(1 - p));
      };
      if (q.find("\nOptions:\n") != std::string::npos) {
        // A question that lists options is either the classification or best-of. The first wants
        // the text of the kind chosen by kind_said, the second the text in best_text.
        const std::string want =
            q.find("What kind of request") != std::string::npos ? kRequestKinds[kind_said] : best_text;
        // The wanted text is matched as the start of an option line, and the letter is raised both
        // bare and with a leading space. "Answer C." picks one line, while the default "Answer"
        // fits every option that begins so.
        for (char letter = 'A'; letter <= 'H'; ++letter)
          if (q.find(std::string("\n") + letter + ". " + want) != std::string::npos)
            for (const std::string& v : {std::string(1, letter), std::string(" ") + letter})
              r.logits[id(v)] = 10.0f;
      } else if (q.find("Name the courses of action") != std::string::npos) {
        r.script = say(options_reply);
      } else if (q.find("Suppose I choose this: ") != std::string::npos) {
        r.script = say("played");
      } else if (q.starts_with("All things considered")) {
        // The option stands in an earlier message than the verdict question, so the whole held
        // text is searched. Ruling out two of the three labels leaves "good" for Rent and "bad"
        // for any other option, which gives clear scores.
        const bool rent = text(held).find("Suppose I choose this: Rent") != std::string::npos;
        r.logits[id(rent ? "bad" : "good")] = -std::numeric_limits<float>::infinity();
        r.logits[id("mixed")] = -std::numeric_limits<float>::infinity();
      } else if (q.find("Notes for answering my question: each option") != std::string::npos) {
        r.script = say("Decision answer.");
      } else if (q.find("points of view from which") != std::string::npos) {
        r.script = say(views_reply);
      } else if (q.find("Look at my question only ") != std::string::npos) {
        r.script = say("Claim: go early");
      } else if (q.starts_with("Another analysis of my question claims")) {
        yes(0.7);
      } else if (q.find("Notes for answering my question, from several") != std::string::npos) {
        r.script = say("Views answer.");
      } else if (q.find("Add one thing to it") != std::string::npos) {
        r.script = say("Point: Bring a coat.");
      } else if (q.starts_with("Someone suggests adding")) {
        // Must stay the last branch: it takes every prompt not matched above, except questions
        // that want Yes or No.
        yes(0.9);
      } else if (!q.ends_with("Answer Yes or No.")) {
        // Reasoner::answer joins an instruction on with a blank line, so this keeps prompts that
        // had something appended and skips the bare question. Being a set, it holds one entry when
        // several samples share a prompt.
        if (q.find("\n\n") != std::string::npos) prompts.insert(q);
        if (!said.empty()) r.script = say(said);  // else the filler, without an end
      }
      return r;
    };
  }
  // Checks for leftovers after each answer, so every test that goes through here also proves that
  // no sequence stays live and the engine saw no misuse.
  Answer run(const AnswerOptions& o, const std::vector<ChatMessage>& conversation = kAsk) {
    Reasoner r(engine);
    Answer a = r.answer(conversation, o);
    check_clean();
    return a;
  }
  // `left` names the sequences that may remain, which are those the test itself created and passed
  // in.
  void check_clean(const std::set<std::int32_t>& left = {}) {
    EXPECT_EQ(engine.live(), left);
    EXPECT_TRUE(engine.errors.empty());
  }
  // Everything fed, decoded, in order.
  std::string fed() const {
    std::string out;
    for (const FakeEngine::Call& c : engine.log)
      for (const Tokens& t : c.fed) out += text(t);
    return out;
  }

  // An index into kRequestKinds: 0 definite, 1 open, 2 decision.
  int kind_said = 1;
  std::string best_text = "Answer";
  std::string options_reply = "Option: Rent\nOption: Buy";
  std::string views_reply = "View: for cost\nView: for risk";
  std::string said = "Final answer: 42";
  std::set<std::string> prompts;  // sample prompts with something appended
};

// Which strategy wrote the answer.
std::string route(const Answer& a) {
  // Tells the route by which result was filled. A decide that wrote no answer leaves its field
  // empty, so the route that took over is reported. For the spread the number of candidates is
  // added, which tells the set-ups apart.
  if (!a.decision.answer.empty()) return "decide";
  if (!a.combined.notes.empty()) return "combine";
  if (!a.perspectives.answer.empty()) return "perspectives";
  return "spread " + std::to_string(a.outcome.candidates.size());
}

// Classification is off, so the given kind is the one used for routing.
AnswerOptions opts(int depth, int kind) {
  AnswerOptions o;
  o.depth = depth;
  o.classify = false;
  o.kind = kind;
  return o;
}

TEST(Answer, ValidationInOrder) {
  const auto grammar = compile_grammar("root ::= \"yes\"\n", "root");
  struct Row {
    std::vector<ChatMessage> conversation;
    AnswerOptions o;
    const char* error;
  };
  AnswerOptions both = opts(1, 0);
  both.sampling.grammar = grammar;
  both.trigger = "<t>";  // the first error wins over the second
  AnswerOptions trigger = opts(1, 0);
  trigger.trigger = "<t>";
  AnswerOptions many = opts(1, 1);
  // `many` allows combine but adds a second writer, and `plain` has no combine at all. Both break
  // the same rule from different sides.
  many.grammar = grammar;
  many.combine = true;
  many.pick_best = true;
  AnswerOptions plain = opts(2, 1);
  plain.grammar = grammar;
  // The first row breaks the conversation rule and both grammar rules, the second only the grammar
  // rules. Each expects the earliest error, which fixes the order of the checks.
  const Row rows[] = {
      {{{"assistant", "hi"}}, both, "answer: the conversation must end with a user message"},
      {kAsk, both, "answer: a grammar goes in AnswerOptions::grammar, which holds the writer of the answer alone"},
      {kAsk, trigger, "answer: a grammar trigger without a grammar"},
      {kAsk, many,
       "answer: with a grammar the answer is written by combine; decisions, additions, pick_best and "
       "points_of_view write it in more than one place"},
      {kAsk, plain,
       "answer: with a grammar the answer is written by combine; decisions, additions, pick_best and "
       "points_of_view write it in more than one place"},
  };
  for (const Row& row : rows) {
    // A new engine for each row, so the empty log below shows that the refusal came before
    // anything was fed.
    AnswerFake f;
    Reasoner r(f.engine);
    try {
      r.answer(row.conversation, row.o);
      ADD_FAILURE() << row.error;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), row.error);
    }
    EXPECT_TRUE(f.engine.log.empty());
  }
  // The same options as `many` at depth 0: one sample written under the grammar.
  AnswerFake f;
  f.said = "yes";
  // At depth 0 there is one sample and pick_best and combine are not used, so the rule about
  // several writers does not apply.
  many.depth = 0;
  const Answer a = f.run(many);
  EXPECT_EQ(route(a), "spread 1");
  EXPECT_EQ(a.written, Written::call);
  // Compares the shared pointers, so it passes only if the very grammar given in the options
  // reached the engine's sampling.
  bool grammar_used = false;
  for (const FakeEngine::Call& c : f.engine.log)
    for (const Sampling& s : c.sampling) grammar_used = grammar_used || s.grammar == grammar;
  EXPECT_TRUE(grammar_used);
}

TEST(Answer, Routes) {
  struct Row {
    const char* name;
    AnswerOptions o;
    const char* route;
    std::string options_reply = "Option: Rent\nOption: Buy";
    std::string views_reply = "View: for cost\nView: for risk";
  };
  // Takes the options by value and returns the changed copy, so each row can state its flags in
  // place.
  const auto with = [](AnswerOptions o, auto set) {
    set(o);
    return o;
  };
  // The last two fields replace the scripted replies. A single option makes decide write no answer
  // and a single view is too few for perspectives, so those rows test the fall through to later
  // routes.
  const Row rows[] = {
      {"depth 0 takes no route", with(opts(0, 2), [](AnswerOptions& o) { o.decisions = o.combine = true; }),
       "spread 1"},
      {"a decision", with(opts(1, 2), [](AnswerOptions& o) { o.decisions = true; }), "decide"},
      {"a decision not allowed", opts(1, 2), "spread 4"},
      {"a decision with one option goes on to combine",
       with(opts(1, 2), [](AnswerOptions& o) { o.decisions = o.combine = true; }), "combine",
       "Option: Rent"},
      {"a decision with one option goes on to spread",
       with(opts(1, 2), [](AnswerOptions& o) { o.decisions = true; }), "spread 4", "Option: Rent"},
      {"an open request with combine", with(opts(1, 1), [](AnswerOptions& o) { o.combine = true; }),
       "combine"},
      {"a definite question never combines", with(opts(1, 0), [](AnswerOptions& o) { o.combine = true; }),
       "spread 2"},
      {"additions keep combine out",
       with(opts(1, 1), [](AnswerOptions& o) { o.combine = o.additions = true; }), "spread 4"},
      {"points of view", with(opts(2, 1), [](AnswerOptions& o) { o.points_of_view = true; }),
       "perspectives"},
      {"points of view before combine",
       with(opts(2, 1), [](AnswerOptions& o) { o.points_of_view = o.combine = true; }), "perspectives"},
      {"points of view only at depth 2",
       with(opts(1, 1), [](AnswerOptions& o) { o.points_of_view = true; }), "spread 4"},
      {"no points of view while streaming",
       with(opts(2, 1), [](AnswerOptions& o) { o.points_of_view = o.stream = true; }), "spread 4"},
      {"one view falls through", with(opts(2, 1), [](AnswerOptions& o) { o.points_of_view = true; }),
       "spread 4", "Option: Rent\nOption: Buy", "View: for cost"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh fake for each row keeps replies and sequences from carrying over.
    AnswerFake f;
    f.options_reply = row.options_reply;
    f.views_reply = row.views_reply;
    const Answer a = f.run(row.o);
    EXPECT_EQ(route(a), row.route);
    EXPECT_EQ(a.kind, row.o.kind);
    EXPECT_EQ(a.p_question, -1.0);
    EXPECT_GT(a.seconds, 0);
    if (route(a) == "decide") {
      EXPECT_EQ(a.text, "Decision answer.");
      EXPECT_EQ(a.decision.chosen, 0);
      EXPECT_EQ(a.agreement, Agreement::agreed);  // 1 against 0
    } else if (route(a) == "perspectives") {
      EXPECT_EQ(a.text, "Views answer.");
      EXPECT_EQ(a.views, (std::vector<std::string>{"for cost", "for risk"}));
      EXPECT_EQ(a.agreement, Agreement::agreed);
    } else if (route(a) == "combine") {
      EXPECT_EQ(a.text, a.combined.text);
      // An empty outcome shows that combine returned before any spread was run.
      EXPECT_TRUE(a.outcome.candidates.empty());
    } else {
      // The appendix is empty when nothing was enriched, so one expression covers the rows with
      // and without additions.
      EXPECT_EQ(a.text, "Final answer: 42" + std::string(a.enriched.appendix));
    }
    // Enrichment has to run on the rows that ask for additions and on no other.
    EXPECT_EQ(a.enriched.asked != 0, row.o.additions) << a.text;
    if (row.o.additions) {
      EXPECT_TRUE(a.text.ends_with("\n\nAlso worth knowing:\n- Bring a coat."));
    }
  }
}

TEST(Answer, Classification) {
  // The given kind is 0 each time, so a result of 1 or 2 can only come from the classification.
  for (const int said : {0, 1, 2}) {
    AnswerFake f;
    f.kind_said = said;
    AnswerOptions o = opts(1, 0);
    o.classify = true;
    o.decisions = true;
    const Answer a = f.run(o);
    EXPECT_EQ(a.kind, said);
    EXPECT_GT(a.p_question, -1.0);
    EXPECT_GT(a.p_decision, -1.0);
    // A definite question stops at two samples that agree, an open one draws four, and a decision
    // goes to decide.
    EXPECT_EQ(route(a), said == 0 ? "spread 2" : said == 1 ? "spread 4" : "decide");
  }
  // Not at depth 0.
  AnswerFake f;
  AnswerOptions o = opts(0, 1);
  o.classify = true;
  // The option is set but must be ignored. The missing probability and the absence of the question
  // from the fed text both show that no classification ran.
  EXPECT_EQ(f.run(o).p_question, -1.0);
  EXPECT_EQ(f.fed().find("What kind of request"), std::string::npos);
}

TEST(Answer, DefiniteSetUp) {
  // Starts with a space because the code joins it directly to the instruction.
  const std::string sentence =
      " If the answer cannot be known from what you know or what you were given, write 'Final answer: unknown'.";
  struct Row {
    const char* instruction;
    bool allow;
    std::string appended;
  };
  // The second row names the unknown answer in capitals. The search ignores case, so the sentence
  // must not be added a second time.
  const Row rows[] = {
      {"End with 'Final answer: X'.", true, "End with 'Final answer: X'." + sentence},
      {"End with 'Final answer: X', or 'FINAL ANSWER: UNKNOWN'.", true,
       "End with 'Final answer: X', or 'FINAL ANSWER: UNKNOWN'."},
      {"End with 'Final answer: X'.", false, "End with 'Final answer: X'."},
  };
  for (const Row& row : rows) {
    AnswerFake f;
    AnswerOptions o = opts(1, 0);
    o.definite_instruction = row.instruction;
    o.allow_unknown = row.allow;
    const Answer a = f.run(o);
    // Both samples were given the same prompt, so the set holds one entry.
    ASSERT_EQ(f.prompts.size(), 1u);
    EXPECT_EQ(*f.prompts.begin(), "Where should we go?\n\n" + row.appended);
    EXPECT_EQ(a.outcome.candidates.size(), 2u);
    EXPECT_FALSE(a.doubtful);  // two of two share the key
  }
  // The instruction of other routes goes to the open request's samples.
  AnswerFake f;
  AnswerOptions o = opts(1, 1);
  // Set in `instruction`, not `definite_instruction`, because the kind is open.
  o.instruction = "Be brief.";
  f.run(o);
  EXPECT_EQ(f.prompts, (std::set<std::string>{"Where should we go?\n\nBe brief."}));
}

TEST(Answer, ForcedAnswerFromTheUsersWords) {
  // At depth 0 a sample that runs out of budget has the marker forced in
  // only when the user's message names it, in any case.
  for (const char* message : {"Think, then give the FINAL ANSWER.", "Think it over."}) {
    AnswerFake f;
    f.said = "";  // the sample never ends: it writes the filler up to its budget
    // 65536 tokens of context leave ample room, so the 2048-token budget of a depth 0 sample is
    // what ends the filler.
    f.engine.info.context_max = 1 << 16;
    const Answer a = f.run(opts(0, 0), {{"user", message}});
    ASSERT_EQ(a.outcome.candidates.size(), 1u);
    // The marker is forced in only for the message that contains "FINAL ANSWER", although the
    // marker itself is written in another case.
    const bool forced = std::string(message).find("FINAL") != std::string::npos;
    EXPECT_EQ(a.outcome.candidates[0].forced, forced);
    EXPECT_EQ(a.text.find("Final answer:") != std::string::npos, forced);
    EXPECT_TRUE(a.doubtful);  // forced, or not finished
    EXPECT_TRUE(a.stream_matches);
  }
}

TEST(Answer, DoubtfulRules) {
  // Fills in the keys and the winner, which is all that weakly_supported reads besides the number
  // of candidates.
  const auto outcome = [](std::vector<std::string> keys, int winner) {
    Outcome o;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      Candidate c;
      c.index = int(i);
      c.key = keys[i];
      o.candidates.push_back(c);
    }
    o.winner = winner;
    return o;
  };
  struct Row {
    std::vector<std::string> keys;
    int winner;
    bool doubtful;
  };
  // The third row names winner 1, to show that any holder of the shared key will do. The last row
  // has an index one past the end and must be caught before it is used.
  const Row rows[] = {
      {{"n:1", "n:1"}, 0, false},          // two of two
      {{"n:1", "n:1", "n:2"}, 0, true},    // two of three
      {{"n:1", "n:1", "n:1", "n:2"}, 1, false},
      {{"n:1", "n:2"}, 0, true},           // alone
      {{"", ""}, 0, true},                 // no key
      {{"n:1", "n:1"}, -1, true},          // no winner
      {{"n:1", "n:1"}, 2, true},           // out of range
  };
  for (const Row& r : rows) EXPECT_EQ(weakly_supported(outcome(r.keys, r.winner)), r.doubtful);
}

TEST(Answer, OutsideCheck) {
  // A last line longer than 160 bytes gives no key, so the answer is
  // doubtful and the check runs.
  const std::string said(170, 'x');
  // The check's values are listed in the order checked, confirmed, correction, reasoning.
  struct Row {
    const char* name;
    AnswerCheck check;
    std::string text;
    bool corrected;
    bool unknown;
  };
  // The confirmed and the unrun check both carry a correction of "7", which must be ignored. The
  // padded values in the third row test the trimming, and blank reasoning must leave no empty
  // lines before the marker.
  const Row rows[] = {
      {"confirmed", {true, true, "7", "It is 42."}, said, false, false},
      {"not run", {false, false, "7", ""}, said, false, false},
      {"corrected", {true, false, " 7 ", "  Because.  "}, "Because.\n\nFinal answer: 7", true, false},
      {"corrected without reasons", {true, false, "7", " "}, "Final answer: 7", true, false},
      {"corrected to unknown", {true, false, "Cannot be known", ""}, "Final answer: Cannot be known", true,
       true},
      {"an empty correction", {true, false, "  ", "x"}, said, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    AnswerFake f;
    f.said = said;
    AnswerOptions o = opts(1, 0);
    // Gives the working copy something that the caller's conversation lacks, so the checker can
    // tell which of the two it was passed.
    o.definite_instruction = "Say it.";
    int calls = 0;
    // These expectations run before any correction is applied, so the checker must still see the
    // sampled text.
    o.checker = [&](const std::vector<ChatMessage>& conversation, const Answer& a) {
      ++calls;
      EXPECT_EQ(conversation.back().content, "Where should we go?\n\nSay it.");  // the working copy
      EXPECT_EQ(a.text, said);
      EXPECT_TRUE(a.doubtful);
      return row.check;
    };
    const Answer a = f.run(o);
    EXPECT_EQ(calls, 1);
    // A correction does not clear the doubt: the flag describes the vote, while `corrected` tells
    // what happened to the text.
    EXPECT_TRUE(a.doubtful);
    EXPECT_EQ(a.text, row.text);
    EXPECT_EQ(a.corrected, row.corrected);
    EXPECT_EQ(a.first_text, row.corrected ? said : "");
    EXPECT_EQ(a.unknown, row.unknown);
    // The check is stored as it was returned, so " 7 " keeps its spaces here while the answer's
    // text has them trimmed.
    EXPECT_EQ(a.check.correction, row.check.correction);
    if (row.corrected) {
      EXPECT_FALSE(a.stream_matches);
    }
  }
  // An answer that stands on its vote is not checked.
  AnswerFake f;
  // The default reply gives both samples the key of 42. Two of two is enough support, so the
  // checker must stay unused.
  AnswerOptions o = opts(1, 0);
  int calls = 0;
  o.checker = [&](const std::vector<ChatMessage>&, const Answer&) {
    ++calls;
    return AnswerCheck{};
  };
  const Answer a = f.run(o);
  EXPECT_FALSE(a.doubtful);
  EXPECT_EQ(calls, 0);
  // The stated result "unknown" is flagged.
  AnswerFake g;
  g.said = "Final answer: unknown";
  EXPECT_TRUE(g.run(opts(1, 0)).unknown);
}

TEST(Answer, BestOfTheFinishedAnswersWithText) {
  // Four samples from one prompt: sample 3 takes the base, the others are
  // forks with no prompt rest to feed, so they keep the scripts handed out
  // (the first goes to the base, which its feed replaces).
  AnswerFake f;
  f.said = "Answer D.";
  // After the base's empty script, samples 0, 1 and 2 get one script each. Sample 1 ends at once,
  // so it is finished but has no text, and sample 3 writes `said`.
  f.engine.new_scripts = {{}, f.say("Answer A."), {f.tok.im_end}, f.say("Answer C.")};
  f.best_text = "Answer C.";
  AnswerOptions o = opts(1, 1);
  o.pick_best = true;
  const Answer a = f.run(o);
  ASSERT_EQ(a.outcome.candidates.size(), 4u);
  EXPECT_EQ(a.outcome.candidates[1].text, "");
  // Candidate 1 is left out for its empty text, so positions among the offered answers and
  // candidate indexes differ from there on.
  EXPECT_EQ(a.picked, (std::vector<int>{0, 2, 3}));
  ASSERT_EQ(a.choice.passes.size(), 3u);
  // Position 1 of the offered answers is candidate 2, whose text is "Answer C.". Using the
  // position directly as a candidate index would give the empty text.
  EXPECT_EQ(a.choice.best, 1);
  EXPECT_EQ(a.text, "Answer C.");
  EXPECT_EQ(a.enriched.asked, 0);  // best-of keeps the winner's sequence out of enrich
}

TEST(Answer, ReusedTokensAreSummed) {
  AnswerFake f;
  const std::int32_t s = f.engine.create();
  const Tokens prompt = prompt_with(f.tok, kAsk, "");
  // The first five tokens of the prompt, held by the caller's sequence, are what both the
  // classification and the spread can reuse: 5 + 5 = 10.
  const Tokens head(prompt.begin(), prompt.begin() + 5);
  ASSERT_TRUE(f.engine.feed(s, head));
  AnswerOptions o = opts(1, 0);
  o.classify = true;
  f.kind_said = 0;
  o.sequence = s;
  Reasoner r(f.engine);
  const Answer a = r.answer(kAsk, o);
  EXPECT_EQ(a.outcome.reused_tokens, 5);
  EXPECT_EQ(a.reused_tokens, 10);  // the classification and the spread
  // The caller's sequence still holds the same five tokens: it was read, not extended or released.
  EXPECT_EQ(f.engine.held(s), head);
  f.check_clean({s});
}

TEST(Answer, NothingFollowsAnInterruptedSpread) {
  // The interrupt comes at the spread's second step.
  for (const int what : {0, 1, 2}) {
    // 0 tests enrichment, 1 best-of and 2 the outside check, each of which would otherwise follow
    // the spread.
    SCOPED_TRACE(what);
    AnswerFake f;
    // Long enough that the samples are still being written when the second step comes.
    f.said = "A long answer that takes many steps to write.";
    AnswerOptions o = opts(1, what == 2 ? 0 : 1);
    if (what == 0) o.additions = true;
    if (what == 1) o.pick_best = true;
    if (what == 2) o.definite_instruction = "Say it.";
    int checks = 0;
    o.checker = [&](const std::vector<ChatMessage>&, const Answer&) {
      ++checks;
      return AnswerCheck{};
    };
    int steps = 0;
    // Plants the fault under the number of the call being reported, once the log shows that it is
    // the second step. This avoids a fixed call number, which would depend on how many feeds came
    // before.
    f.engine.on_call = [&](int n) {
      if (f.engine.log.back().kind.starts_with("step") && ++steps == 2)
        f.engine.faults[n] = {FakeEngine::Fault::kInterrupt, "", 0};
    };
    const Answer a = f.run(o);
    EXPECT_EQ(a.outcome.stopped_by, "interrupted");
    EXPECT_EQ(a.text, a.outcome.text);
    EXPECT_EQ(a.enriched.asked, 0);
    EXPECT_TRUE(a.picked.empty());
    EXPECT_EQ(a.choice.best, -1);
    EXPECT_EQ(checks, 0);
    // The answer is doubtful and a checker is set, so only the interrupt can have kept the check
    // from running.
    if (what == 2) {
      EXPECT_TRUE(a.doubtful);
    }
  }
}

TEST(Answer, AnswerJson) {
  struct Row {
    const char* text;
    bool read;
    const char* dump;
  };
  const Row rows[] = {
      {"Here: [1, 2] and later {word}", true, "[1,2]"},      // the first opener is "["
      {"Result {\"a\": [1]} done", true, "{\"a\":[1]}"},
      {"{\"a\": 1} and a stray }", false, ""},               // spans to the last "}"
      {"no json here", false, ""},
      {"closer first ] then [", false, ""},
      {"{ never closed", false, ""},
  };
  // The dump is compared only for texts that were read, since a failed call promises nothing about
  // the value.
  for (const Row& r : rows) {
    json::Value v;
    EXPECT_EQ(answer_json(r.text, v), r.read) << r.text;
    if (r.read) {
      EXPECT_EQ(v.dump(), r.dump);
    }
  }
}

// Every driving call of an answer on each route that hands sequences or
// results between strategies, in turn, throws or is interrupted: the error
// reaches the caller, an interrupt still returns an Answer, and only the
// caller's sequence is left. (Decide and perspectives hold nothing across
// the answer; their own fault loops cover them.)
TEST(Answer, FaultAtEveryDrivingCall) {
  struct Route {
    const char* name;
    AnswerOptions o;
  };
  std::vector<Route> routes;
  {
    AnswerOptions o = opts(1, 1);
    o.additions = true;
    routes.push_back({"enrich", o});
    // `o` is reset before each route, so flags from the one before do not carry over.
    o = opts(1, 1);
    o.pick_best = true;
    o.classify = true;
    routes.push_back({"classified best-of", o});
    o = opts(1, 1);
    o.combine = true;
    routes.push_back({"combine", o});
    o = opts(1, 0);
    o.checker = [](const std::vector<ChatMessage>&, const Answer&) { return AnswerCheck{true, false, "7", ""}; };
    routes.push_back({"definite", o});
  }
  // Not const, because the set-up writes the id of each run's new sequence into the route's
  // options.
  for (Route& route : routes) {
    SCOPED_TRACE(route.name);
    // Builds the same start for the counting run and for every faulty run, so that a call number
    // means the same call in both.
    const auto setup = [&](AnswerFake& f) {
      f.said = "Final answer: 4";
      f.engine.max_sequences = 9;
      const std::int32_t s = f.engine.create();
      const Tokens prompt = prompt_with(f.tok, kAsk, "");
      EXPECT_TRUE(f.engine.feed(s, Tokens(prompt.begin(), prompt.begin() + 3)));
      route.o.sequence = s;
      return s;
    };
    int calls = 0;
    {
      // A run without faults counts the driving calls and shows that the route itself is clean,
      // which gives the loop below its upper end.
      AnswerFake f;
      const std::int32_t s = setup(f);
      Reasoner r(f.engine);
      r.answer(kAsk, route.o);
      f.check_clean({s});
      calls = f.engine.calls;
    }
    // Starts at 2 because the feed in the set-up is call 1 and is already done when the fault is
    // planted.
    for (int at = 2; at <= calls; ++at)
      for (const bool interrupt : {true, false}) {
        SCOPED_TRACE(::testing::Message() << "call " << at << (interrupt ? " interrupt" : " throw"));
        AnswerFake f;
        const std::int32_t s = setup(f);
        f.engine.faults[at] = {interrupt ? FakeEngine::Fault::kInterrupt : FakeEngine::Fault::kThrow, "boom"};
        Reasoner r(f.engine);
        if (interrupt) {
          // An interrupt must come back as an ordinary Answer, so an exception here would fail the
          // test.
          r.answer(kAsk, route.o);
        } else {
          try {
            r.answer(kAsk, route.o);
            ADD_FAILURE() << "no error";
          } catch (const std::runtime_error& e) {
            // The message has to arrive unchanged, which shows that no layer replaced the engine's
            // error with its own.
            EXPECT_STREQ(e.what(), "boom");
          }
        }
        // After a throw as after an interrupt, the only sequence still live must be the caller's.
        f.check_clean({s});
      }
  }
}

}  // namespace
}  // namespace kelvo::reason
