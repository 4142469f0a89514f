// Tests of choosing among options, checking statements and grammar checks
// of written text; and the sequence discipline of every label reader under
// interrupts and errors at each driving call.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/base/gbnf_grammar.h"
#include "engine/reason/reason_fake_testing.h"
#include "engine/reason/reasoner.h"

namespace kelvo::reason {
namespace {

using runtime::FakeEngine;
using testing::StrategyFake;

const std::vector<ChatMessage> kAsk = {{"user", "Capital of France?"}};

// Favours the letter shown before "Paris" in the last options list.
struct Chooser : StrategyFake {
  // Finds the letter in front of "Paris" and puts it three logits ahead of the others. Under a
  // softmax over four options that is e^3 / (e^3 + 3), about 0.87, enough for the 0.8 asked for
  // below. The favoured letter moves with the ordering, so the right option wins only if
  // probabilities are mapped back to options.
  Chooser() {
    engine.reply = [this](const std::vector<std::int32_t>& held) {
      const std::string t = text(held);
      FakeEngine::Reply r;
      // Searching from the end skips earlier mentions in the conversation; `at > 0` keeps the look
      // at the preceding byte inside the string.
      const std::size_t at = t.rfind(". Paris");
      for (char c = 'A'; c <= 'H'; ++c) {
        const float v = at != std::string::npos && at > 0 && t[at - 1] == c ? 3.0f : 0.0f;
        r.logits[id(std::string(1, c))] = v;
        // Both cases of a letter get the same value, so it makes no difference to the ranking
        // which of them is read.
        r.logits[id(std::string(1, char(c - 'A' + 'a')))] = v;
      }
      return r;
    };
  }
};

TEST(Choose, OrderingsAndTheirMeans) {
  struct Case {
    std::vector<std::string> options;
    int passes;
    std::size_t orderings;
  };
  // The last column is the number of orderings expected: 5 passes over two options are capped at
  // 2, and 0 passes still give 1.
  const Case cases[] = {
      {{"Paris", "Rome"}, 5, 2},
      {{"Rome", "Paris", "Oslo"}, 3, 3},
      {{"Rome", "Oslo", "Paris", "Bern"}, 4, 4},
      {{"Rome", "Oslo", "Paris", "Bern"}, 2, 2},
      {{"Rome", "Paris"}, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options.size());
    Chooser f;
    Reasoner r(f.engine);
    const Choice ch = r.choose(kAsk, c.options, c.passes, "", -1);
    ASSERT_EQ(ch.passes.size(), c.orderings);
    const std::size_t paris =
        std::find(c.options.begin(), c.options.end(), "Paris") - c.options.begin();
    EXPECT_EQ(ch.best, int(paris));
    // Each pass is already in option order, so "Paris" must lead at the same index in every one,
    // although its letter differs between orderings.
    for (const auto& pass : ch.passes) {
      ASSERT_EQ(pass.size(), c.options.size());
      double sum = 0;
      for (double p : pass) sum += p;
      EXPECT_NEAR(sum, 1.0, 1e-9);
      EXPECT_GT(pass[paris], 0.8);
    }
    // No sequence may stay behind, and the fake must have recorded no misuse.
    EXPECT_EQ(f.engine.live(), std::set<std::int32_t>{});
    EXPECT_TRUE(f.engine.errors.empty());
  }
}

// Each ordering's prompt, as fed: the shared prefix plus its own suffix.
std::vector<std::string> fed_prompts(Chooser& f, const std::vector<ChatMessage>& conv,
                                     const std::vector<std::string>& options, int passes,
                                     const std::string& question) {
  std::vector<std::string> out;
  Reasoner r(f.engine);
  // Record every sequence's tokens when its letters are read: the reply sees them.
  auto inner = f.engine.reply;
  f.engine.reply = [&, inner](const std::vector<std::int32_t>& held) {
    const std::string t = f.text(held);
    // Texts without the closing instruction, such as the shared prefix alone, are skipped, and a
    // text seen twice is kept once. The order is that of first sight.
    if (t.find("Answer with") != std::string::npos && std::find(out.begin(), out.end(), t) == out.end())
      out.push_back(t);
    return inner(held);
  };
  r.choose(conv, options, passes, question, -1);
  // The wrapper refers to `out` and other locals of this function, so it must not stay in the
  // engine after the return.
  f.engine.reply = inner;
  return out;
}

TEST(Choose, PromptShowsTrimmedOptionsAndTheRightEnding) {
  {
    Chooser f;
    const auto prompts = fed_prompts(f, kAsk, {"\n\n Rome \n", "Paris"}, 1, "");
    ASSERT_FALSE(prompts.empty());
    // The blanks and newlines around "Rome" are gone, which keeps one option to a line. Without a
    // question the ending names "the best option".
    EXPECT_NE(prompts.back().find("Capital of France?\n\nOptions:\nA. Rome\nB. Paris\nAnswer with "
                                  "the letter of the best option only.<|im_end|>\n<|im_start|>"
                                  "assistant\n"),
              std::string::npos);
  }
  {
    Chooser f;
    const auto prompts = fed_prompts(f, kAsk, {"Rome", "Paris", "Oslo"}, 3, "  Which?\n");
    ASSERT_FALSE(prompts.empty());
    // The three orderings: A B C, C B A, B C A.
    std::vector<std::string> lists;
    for (const auto& p : prompts) {
      const std::size_t at = p.find("Which?\nOptions:\n");
      // 16 is the length of "Which?\nOptions:\n" (6 + 1 + 8 + 1), so the cut starts at "A." and
      // stops before the closing instruction.
      if (at != std::string::npos) lists.push_back(p.substr(at + 16, p.find("\nAnswer with the letter only.") - at - 16));
    }
    EXPECT_EQ(lists, (std::vector<std::string>{"A. Rome\nB. Paris\nC. Oslo", "A. Oslo\nB. Paris\nC. Rome",
                                               "A. Paris\nB. Oslo\nC. Rome"}));
  }
  {
    Chooser f;
    // A question of blanks is not empty: it trims to nothing but still adds its newline, hence
    // three newlines before "Options:" and the ending used with a question.
    const auto prompts = fed_prompts(f, kAsk, {"Rome", "Paris"}, 1, " \t");
    ASSERT_FALSE(prompts.empty());
    EXPECT_NE(prompts.back().find("France?\n\n\nOptions:\nA. Rome\nB. Paris\nAnswer with the letter only."),
              std::string::npos);
  }
}

TEST(Choose, EqualMeansPickTheLowerIndexAndBadCountsThrowFirst) {
  StrategyFake f;  // no reply: every letter reads alike
  Reasoner r(f.engine);
  // With equal logits every pass gives 1/3 to each option, so the means tie and index 0 must stay
  // the best.
  const Choice ch = r.choose(kAsk, {"x", "y", "z"}, 3, "", -1);
  EXPECT_EQ(ch.best, 0);
  for (double p : ch.probabilities) EXPECT_NEAR(p, 1.0 / 3, 1e-12);
  // Compared at the end of the test: none of the rejected calls may have driven the engine.
  const int calls = f.engine.calls;
  // One and nine lie just outside the accepted two to eight.
  for (std::size_t n : {1u, 9u}) {
    try {
      r.choose(kAsk, std::vector<std::string>(n, "o"), 1, "", -1);
      FAIL();
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "choose: between two and eight options");
    }
  }
  EXPECT_THROW(r.best_of(kAsk, std::vector<std::string>(9, "o"), 0), std::invalid_argument);
  // The two options are valid here, so the throw can only come from the empty conversation.
  EXPECT_THROW(r.choose({}, {"a", "b"}, 1, "", -1), std::invalid_argument);
  EXPECT_EQ(f.engine.calls, calls);
}

TEST(Choose, BatchesWithOneFreeSequenceAndNone) {
  {
    Chooser f;
    f.engine.max_sequences = 2;  // the base and one more
    Reasoner r(f.engine);
    // The base takes one of the two sequences, leaving one free. The first batch forks once for
    // one ordering; the second forks once more and reads its other ordering on the base itself.
    const Choice ch = r.choose(kAsk, {"Rome", "Paris", "Oslo"}, 3, "", -1);
    EXPECT_EQ(ch.passes.size(), 3u);
    EXPECT_EQ(f.engine.forks, 2);  // one per batch; the base serves the third
    EXPECT_EQ(ch.best, 1);
    EXPECT_TRUE(f.engine.live().empty());
    EXPECT_TRUE(f.engine.errors.empty());
  }
  {
    Chooser f;
    f.engine.max_sequences = 1;
    Reasoner r(f.engine);
    // A single ordering is the final batch at once and runs on the base, so one sequence is enough
    // and nothing is forked.
    const Choice one = r.choose(kAsk, {"Rome", "Paris"}, 1, "", -1);
    EXPECT_EQ(one.passes.size(), 1u);
    EXPECT_EQ(one.best, 1);
    EXPECT_EQ(f.engine.forks, 0);
    // Two orderings need a fork while the base is kept for the second, and no sequence is left for
    // it. The base must still be released when the error passes through.
    try {
      r.choose(kAsk, {"Rome", "Paris"}, 2, "", -1);
      FAIL();
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "the engine has no free sequence");
    }
    EXPECT_TRUE(f.engine.live().empty());
  }
}

TEST(Choose, ReusesTheCallersSequence) {
  Chooser f;
  const std::int32_t mine = f.engine.create();
  const std::vector<std::int32_t> head = prompt_with(f.tok, kAsk, "Options:");
  // The ten tokens are the start of a prompt for the same conversation, so the caller's sequence
  // holds a true prefix of what `choose` will feed.
  f.engine.feed(mine, std::vector<std::int32_t>(head.begin(), head.begin() + 10));
  Reasoner r(f.engine);
  const Choice ch = r.choose(kAsk, {"Rome", "Paris"}, 2, "", mine);
  EXPECT_EQ(ch.reused_tokens, 10);
  EXPECT_EQ(ch.best, 1);
  // The caller's sequence is still live and is the only one: it is borrowed, not released.
  EXPECT_EQ(f.engine.live(), std::set<std::int32_t>{mine});
}

TEST(BestOf, AsksTheJudgingQuestion) {
  Chooser f;
  std::string seen;
  auto inner = f.engine.reply;
  f.engine.reply = [&](const std::vector<std::int32_t>& held) {
    // Overwritten at every reply, so it ends up as the last text read.
    seen = f.text(held);
    return inner(held);
  };
  Reasoner r(f.engine);
  // Zero passes select the default, which for five answers is four orderings, not five.
  const Choice ch = r.best_of(kAsk, {"Rome", "Paris", "Oslo", "Bern", "Kyiv"}, 0);
  EXPECT_EQ(ch.passes.size(), 4u);
  EXPECT_EQ(ch.best, 1);
  EXPECT_NE(seen.find("\n\nDo not answer the message above. Several answers to it follow. Which one "
                      "serves the person who asked best: correct, useful to them, and clear? Judge "
                      "what the answers say, not how long they are.\nOptions:\n"),
            std::string::npos);
}

TEST(CheckAll, YesPerStatementAndMinusOneWhereUnread) {
  StrategyFake f;
  f.engine.reply = [&](const std::vector<std::int32_t>& held) {
    const std::string t = f.text(held);
    FakeEngine::Reply r;
    // The pattern has "true" directly before the instruction, so " it is true\n" matches only once
    // it has been trimmed.
    const bool yes = t.find("true Answer Yes or No.") != std::string::npos;
    // Spellings with and without a leading space and in both cases get the same logit. A lead of 5
    // gives about 0.993 to the favoured word, just past the 0.99 and 0.01 limits below.
    for (const char* v : {"Yes", " Yes", "yes", " yes"}) r.logits[f.id(v)] = yes ? 5.0f : 0.0f;
    for (const char* v : {"No", " No", "no", " no"}) r.logits[f.id(v)] = yes ? 0.0f : 5.0f;
    return r;
  };
  Reasoner r(f.engine);
  const auto yes = r.check_all(kAsk, {" it is true\n", "it is false", "also true"});
  ASSERT_EQ(yes.size(), 3u);
  EXPECT_GT(yes[0], 0.99);
  EXPECT_LT(yes[1], 0.01);
  EXPECT_GT(yes[2], 0.99);
  // Faults are keyed by the running call count. The first call, feeding the shared prefix,
  // succeeds and the second is interrupted, so neither statement is read and both stay at -1.
  f.engine.faults[f.engine.calls + 2] = {FakeEngine::Fault::kInterrupt, "", 0};  // the forks' feed
  EXPECT_EQ(r.check_all(kAsk, {"true", "false"}), (std::vector<double>{-1.0, -1.0}));
  EXPECT_TRUE(f.engine.live().empty());
}

TEST(WrittenUnder, TriggerAndGrammar) {
  // The grammar takes exactly "yes!", so "yes" is an unfinished match and "yes!?" has a byte too
  // many.
  const auto g = compile_grammar("root ::= \"yes\" \"!\"\n", "root");
  struct Case {
    const char* trigger;
    const char* text;
    Written want;
  };
  // Half a trigger ("<ca") counts as no trigger and gives an answer. With an empty trigger the
  // whole text is checked.
  const Case cases[] = {
      {"<call>", "plain answer", Written::answer}, {"<call>", "<ca", Written::answer},
      {"<call>", "x<call>yes!", Written::call},    {"<call>", "<call>yes", Written::cut},
      {"<call>", "<call>no", Written::cut},        {"", "yes!", Written::call},
      {"", "yes!?", Written::cut},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(written_under(g, c.trigger, c.text), c.want);
  }
  EXPECT_EQ(written_under(nullptr, "", "anything"), Written::none);
  EXPECT_STREQ(written_name(Written::answer), "answer");
  EXPECT_STREQ(written_name(Written::call), "call");
  EXPECT_STREQ(written_name(Written::cut), "cut");
  EXPECT_STREQ(written_name(Written::none), "none");
  // A value outside the enum must still give a printable name.
  EXPECT_STREQ(written_name(static_cast<Written>(7)), "none");
}

// Every reader, interrupted or failing at each of its driving calls in turn,
// leaves the engine holding exactly what it held before, releases nothing
// twice, and leaves the caller's sequence as it was.
TEST(SequenceDiscipline, InterruptsAndErrorsAtEveryDrivingCall) {
  using Run = std::function<void(Reasoner&, StrategyFake&, std::int32_t)>;
  const std::vector<std::pair<const char*, Run>> runs = {
      {"choose", [](Reasoner& r, StrategyFake&, std::int32_t) { r.choose(kAsk, {"a", "b", "c"}, 3, "", -1); }},
      {"choose reusing", [](Reasoner& r, StrategyFake&, std::int32_t s) { r.choose(kAsk, {"a", "b"}, 2, "", s); }},
      {"check_all", [](Reasoner& r, StrategyFake&, std::int32_t) { r.check_all(kAsk, {"x", "y", "z"}); }},
      {"read", [](Reasoner& r, StrategyFake&, std::int32_t s) { r.read_yes({{s, "a"}, {s, "b"}, {s, "c"}}); }},
      {"read_owned", [](Reasoner& r, StrategyFake&, std::int32_t s) { r.read_owned_yes({{s, "a"}, {s, "b"}}); }},
      {"write_pieces", [](Reasoner&, StrategyFake& f, std::int32_t s) {
         std::vector<Piece> pieces(1);
         pieces[0].sequence = s;
         // Scripts the tokens the fake will produce on the caller's sequence, so the writer has
         // several steps in which a fault can strike.
         f.engine.script(s, f.ids({"3", " *", " 4", " =", "1", "x", "<|im_end|>"}));
         Sampling second;
         write_pieces(f.engine, pieces, Sampling{}, &second);
       }},
  };
  for (const auto& [name, run] : runs) {
    for (const FakeEngine::Fault::Kind kind : {FakeEngine::Fault::kInterrupt, FakeEngine::Fault::kThrow}) {
      // A run that makes fewer than `at` driving calls meets no fault, and the same checks then
      // cover its normal end.
      for (int at = 1; at <= 12; ++at) {
        SCOPED_TRACE(std::string(name) + (kind == FakeEngine::Fault::kThrow ? " throw at " : " interrupt at ") +
                     std::to_string(at));
        StrategyFake f;
        // The caller's sequence takes one of the three, so `choose` without reuse has a base and
        // one fork and must read three orderings in two batches. Faults can thus also fall between
        // batches.
        f.engine.max_sequences = 3;
        const std::int32_t mine = f.engine.create();
        f.engine.feed(mine, prompt_with(f.tok, kAsk, ""));
        // Both snapshots are taken after the setup feed and before the fault is placed, so they
        // show the state the run has to restore.
        const auto before = f.engine.held(mine);
        const auto live = f.engine.live();
        // Counted from the calls already made, so `at` 1 is the first call of the run itself and
        // not one of the setup.
        f.engine.faults[f.engine.calls + at] = {kind, "boom", 1};
        Reasoner r(f.engine);
        // Whether the error reaches the caller is not judged here; only the state left in the
        // engine counts.
        try {
          run(r, f, mine);
        } catch (const std::exception&) {
        }
        EXPECT_EQ(f.engine.live(), live);
        EXPECT_TRUE(f.engine.errors.empty()) << f.engine.errors.front();
        // `write_pieces` writes into the caller's sequence, so its tokens may rightly change; the
        // other runs must leave them alone.
        if (std::string(name) != "write_pieces") {
          EXPECT_EQ(f.engine.held(mine), before);
        }
      }
    }
  }
}

}  // namespace
}  // namespace kelvo::reason
