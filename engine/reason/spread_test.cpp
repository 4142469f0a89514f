// Tests of `Reasoner::spread` on the scripted test engine: launches and
// clamps, prompts, the calculator's filled values, forced answers, marker
// detection, thinking budgets, every stop reason, check and agreement
// questions, and the sequence discipline under faults at every driving call.
// Every outcome is also checked against the invariants callers rely on.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/reason/calculator.h"
#include "engine/reason/chat_templates.h"
#include "engine/reason/reason_fake_testing.h"
#include "engine/reason/reasoner.h"
#include "engine/reason/spread.h"

namespace kelvo::reason {
namespace {

using runtime::FakeEngine;
using testing::StrategyFake;
using Tokens = std::vector<std::int32_t>;

// The conversation check accepts this because its last message is the user's. The prompt tests
// spell its text out inside their expected strings, so a change here has to be made there as well.
const std::vector<ChatMessage> kAsk = {{"user", "How big is the wall?"}};

// Each test sets `o` and queues token scripts on the engine, then calls `run`, which makes the
// call and checks the promises common to every outcome. Scripts go to sequences in the order the
// engine makes them, so a test has to know which sequence a sample lands on. `one_round` and
// `in_order` cover the two usual layouts.
struct SpreadFake : StrategyFake {
  SpreadFake() {
    // Leaves room for the largest launch tested, 64 samples after clamping.
    engine.max_sequences = 80;
    // Bounds samples whose script has no end: they write on until this budget and are then
    // reported as cut.
    o.max_tokens = 40;
  }
  // `text` as tokens, then the end of the turn.
  Tokens say(const std::string& text) const {
    // Appending the end-of-turn token is what makes a sample finish. The same text from `words`
    // leaves the sample open.
    Tokens t = tok.encode(text, false);
    t.push_back(tok.im_end);
    return t;
  }
  Tokens words(const std::string& text) const { return tok.encode(text, false); }
  // Scripts for one round whose last sample takes the base: the base is made
  // first, so it carries the last sample's script.
  void one_round(const std::vector<Tokens>& per_sample) {
    // For samples {A, B, C} this queues C, A, B. The base is sequence 0 and gets C, and the forks
    // 1 and 2 get A and B. Samples 0, 1, 2 therefore run on sequences 1, 2, 0, the numbers that
    // `set_logit` and `answers` need.
    engine.new_scripts.push_back(per_sample.back());
    for (std::size_t i = 0; i + 1 < per_sample.size(); ++i) engine.new_scripts.push_back(per_sample[i]);
  }
  // Scripts when the base is never taken (refill, staggering, several rounds
  // that end early): samples in launch order.
  void in_order(const std::vector<Tokens>& per_sample) {
    // The empty script is the base's. Without it the base would take sample 0's script and every
    // sample would write its successor's text.
    engine.new_scripts.push_back({});
    for (const Tokens& t : per_sample) engine.new_scripts.push_back(t);
  }
  // Yes or No for every question read on `seq`.
  void answers(std::int32_t seq, bool yes) {
    // Each spelling gets the same logit, so the result doesn't depend on which of them the reader
    // looks at. A gap of 6 means odds of e^6, about 403 to 1, well past the 0.9 and 0.1 bounds the
    // tests use. `seq` is a sequence, not a sample index.
    for (const char* w : {"Yes", " Yes", "yes", " yes"}) engine.set_logit(seq, id(w), yes ? 6.0f : 0.0f);
    for (const char* w : {"No", " No", "no", " no"}) engine.set_logit(seq, id(w), yes ? 0.0f : 6.0f);
  }
  // The texts fed after the sampling (the questions), in feed order.
  std::vector<std::string> questions() const {
    std::vector<std::string> out;
    // Feeds before the first step are prompts and are skipped. Every later feed counts as a
    // question, so this suits only tests whose sampling feeds nothing itself: a second round's
    // prompts or a thinking-end text would be listed too.
    bool stepped = false;
    for (const FakeEngine::Call& c : engine.log) {
      if (c.kind == "step_speculative") stepped = true;
      if (c.kind == "feed" && stepped)
        for (const Tokens& t : c.fed) out.push_back(text(t));
    }
    return out;
  }

  // Runs spread and checks what every outcome promises.
  Outcome run(const std::vector<ChatMessage>& conv = kAsk) {
    Reasoner r(engine);
    // The outcome must report the counters of this call alone, so they are compared as differences
    // between two readings of the engine's running totals.
    const EngineStats start = engine.stats();
    Outcome out = r.spread(conv, o);
    const EngineStats end = engine.stats();
    int tokens = 0;
    for (std::size_t i = 0; i < out.candidates.size(); ++i) {
      EXPECT_EQ(out.candidates[i].index, int(i));
      tokens += out.candidates[i].tokens;
    }
    // Only a call that launched nothing may have no winner. Once there is a candidate a winner is
    // expected, even if every sample was cut.
    if (out.candidates.empty()) {
      EXPECT_EQ(out.winner, -1);
      EXPECT_EQ(out.text, "");
    } else {
      EXPECT_GE(out.winner, 0);
      EXPECT_LT(out.winner, int(out.candidates.size()));
      // The expectations above don't stop the test when they fail, so the index is checked again
      // before it is used.
      if (out.winner >= 0 && out.winner < int(out.candidates.size())) {
        EXPECT_EQ(out.text, out.candidates[std::size_t(out.winner)].text);
      }
    }
    EXPECT_EQ(out.tokens, tokens);
    EXPECT_EQ(out.engine.passes, end.passes - start.passes);
    EXPECT_EQ(out.engine.tokens_fed, end.tokens_fed - start.tokens_fed);
    EXPECT_EQ(out.engine.tokens_sampled, end.tokens_sampled - start.tokens_sampled);
    EXPECT_EQ(out.engine.decode_rows, end.decode_rows - start.decode_rows);
    // A peak is a maximum and not a running total, so it is compared directly instead of as a
    // difference.
    EXPECT_EQ(out.engine.peak_rows_per_pass, end.peak_rows_per_pass);
    // Any sequence still live after the call is a leak, except the kept winner, which is taken out
    // of the set first. Tests that hold a sequence of their own call `spread` directly, because
    // this check would fail on it.
    std::set<std::int32_t> left = engine.live();
    if (out.sequence != -1) {
      EXPECT_EQ(left.count(out.sequence), 1u);
      left.erase(out.sequence);
    }
    EXPECT_EQ(left, std::set<std::int32_t>{});
    // The streamed message is evaluated only when the expectation fails, so `front()` is not
    // reached on an empty list.
    EXPECT_TRUE(engine.errors.empty()) << engine.errors.front();
    return out;
  }

  SpreadOptions o;
};

// The sequences of the requests of each step, in order.
std::vector<Tokens> stepped(const FakeEngine& f) {
  std::vector<Tokens> out;
  for (const FakeEngine::Call& c : f.log)
    if (c.kind == "step_speculative") out.push_back(c.seqs);
  return out;
}

TEST(Spread, LaunchCountsAndClamps) {
  struct Case {
    int samples, rounds;
    std::size_t launched;
    int rounds_started;
  };
  // Zero and negative samples become 1, 100 becomes 64, and 20 rounds become 8, so one sample per
  // round launches 8 in all.
  const Case cases[] = {{0, 1, 1, 1}, {-3, 1, 1, 1}, {100, 1, 64, 1}, {1, 20, 8, 8}, {3, 2, 6, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.samples) + " x " + std::to_string(c.rounds));
    SpreadFake f;
    f.o.samples = c.samples;
    f.o.rounds = c.rounds;
    f.o.max_tokens = 2;  // ".." has no key: no vote ends the rounds early
    const Outcome out = f.run();
    EXPECT_EQ(out.candidates.size(), c.launched);
    EXPECT_EQ(out.rounds, c.rounds_started);
    EXPECT_EQ(out.stopped_by, "all_done");
    for (const Candidate& cand : out.candidates) {
      EXPECT_TRUE(cand.cut);
      EXPECT_EQ(cand.tokens, 2);
      // Samples are numbered on through the rounds, so the round follows from the index: with 3
      // per round, sample 4 is in round 4 / 3 = 1. The divisor has to be the clamped count, as the
      // raw one may be 0.
      EXPECT_EQ(cand.round, cand.index / std::clamp(c.samples, 1, 64));
    }
    // One base; every other sample forked from it.
    EXPECT_EQ(f.engine.creates, 1);
    // The last sample uses the base itself, so 6 samples need only 5 forks.
    EXPECT_EQ(f.engine.forks + f.engine.spec_forks, int(c.launched) - 1);
  }
}

TEST(Spread, TheLastSampleOfTheLastRoundTakesTheBase) {
  {
    SpreadFake f;
    f.o.samples = 3;
    f.one_round({f.say("Final answer: 2"), f.say("Final answer: 3"), f.say("Final answer: 5")});
    const Outcome out = f.run();
    EXPECT_EQ(stepped(f.engine).front(), (Tokens{1, 2, 0}));  // the base is sequence 0
    EXPECT_EQ(f.engine.spec_forks, 2);  // samples below `speculative` (4), one less in the last round
    EXPECT_EQ(out.candidates[2].text, "Final answer: 5");
  }
  {
    SpreadFake f;
    // The four results all differ, so neither the lead margin nor the vote after round 0 ends the
    // call, and the second round is reached.
    f.o.samples = 2;
    f.o.rounds = 2;
    // Round 0 forks 1 and 2, which are released when they end; round 1 forks
    // 1 again and its last sample takes the base.
    f.engine.new_scripts = {f.say("Final answer: 7"), f.say("Final answer: 2"), f.say("Final answer: 3"),
                            f.say("Final answer: 5")};
    const Outcome out = f.run();
    const std::vector<Tokens> steps = stepped(f.engine);
    EXPECT_EQ(steps.front(), (Tokens{1, 2}));
    // Sequence 1 is free again after round 0, so the fork of sample 2 gets that number, while
    // sample 3 runs on the base, 0. That is why sample 3 carries the first script in the queue,
    // "Final answer: 7".
    EXPECT_EQ(steps.back(), (Tokens{1, 0}));
    EXPECT_EQ(out.rounds, 2);
    ASSERT_EQ(out.candidates.size(), 4u);
    EXPECT_EQ(out.candidates[3].text, "Final answer: 7");
    EXPECT_EQ(out.candidates[3].round, 1);
    EXPECT_EQ(out.agreement, Agreement::split);
  }
}

// Each sample's prompt as it stood at the first step.
std::vector<std::string> prompts_at_first_step(SpreadFake& f) {
  std::vector<std::string> out;
  // The hook runs at each engine call, after the call is logged and before a step's tokens are
  // added to its sequences, so `held` still gives the bare prompt. Only the first step is
  // recorded. Its rows are in sample order, so entry i is sample i's prompt.
  f.engine.on_call = [&](int) {
    const FakeEngine::Call& c = f.engine.log.back();
    if (c.kind != "step_speculative" || !out.empty()) return;
    for (std::int32_t s : c.seqs) out.push_back(f.text(f.engine.held(s)));
  };
  f.run();
  return out;
}

TEST(Spread, PromptsOfPlainSamplesAndVariants) {
  // With thinking off, the prompt ends in a thinking block that is already closed.
  const std::string opener = "<|im_end|>\n<|im_start|>assistant\n<think>\n\n</think>\n\n";
  {
    SpreadFake f;
    f.o.samples = 5;
    f.o.plain_samples = 2;
    f.o.variants = {"V1", "V2"};
    // One token is enough, since only the prompts are examined.
    f.o.max_tokens = 1;
    const std::vector<std::string> p = prompts_at_first_step(f);
    ASSERT_EQ(p.size(), 5u);
    const std::string head = "<|im_start|>user\nHow big is the wall?";
    EXPECT_EQ(p[0], head + opener);
    EXPECT_EQ(p[1], head + opener);
    // The variant is picked by the sample's overall index and not by its place among the non-plain
    // ones: sample 2 gets variants[2 % 2], which is V1, sample 3 gets V2, and sample 4 gets V1
    // again.
    EXPECT_EQ(p[2], head + "\n\nV1" + opener);
    EXPECT_EQ(p[3], head + "\n\nV2" + opener);
    EXPECT_EQ(p[4], head + "\n\nV1" + opener);
  }
  struct Case {
    bool compact, calculator, hint;
    std::string calculator_text, added;
  };
  // The compact instruction comes before the calculator note, joined by one space. A custom
  // calculator text replaces the note, and turning the hint off removes it while the calculator
  // stays on. The hint has no effect without the calculator.
  const Case cases[] = {
      {true, true, true, "", std::string("\n\n") + kCompactWorking + " " + kArithmeticNote},
      {false, true, true, "", std::string("\n\n") + kArithmeticNote},
      {false, true, true, "Use the tool.", "\n\nUse the tool."},
      {true, true, false, "", std::string("\n\n") + kCompactWorking},
      {false, false, true, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.added);
    SpreadFake f;
    f.o.samples = 2;
    f.o.plain_samples = 1;
    f.o.variants = {"V"};
    f.o.compact = c.compact;
    f.o.calculator = c.calculator;
    f.o.calculator_hint = c.hint;
    f.o.calculator_text = c.calculator_text;
    f.o.prefill = "So";
    f.o.max_tokens = 1;
    const std::vector<std::string> p = prompts_at_first_step(f);
    ASSERT_EQ(p.size(), 2u);
    // A plain sample gets neither variant nor notes, but the prefill still applies to it.
    EXPECT_EQ(p[0], "<|im_start|>user\nHow big is the wall?" + opener + "So");
    EXPECT_EQ(p[1], "<|im_start|>user\nHow big is the wall?\n\nV" + c.added + opener + "So");
  }
}

TEST(Spread, RecordsPromptSizesAndVariants) {
  SpreadFake f;
  f.o.samples = 3;
  f.o.plain_samples = 1;
  f.o.variants = {"AB", "ABC"};
  f.o.max_tokens = 1;
  const Outcome out = f.run();
  const std::string plain = "<|im_start|>user\nHow big is the wall?<|im_end|>\n<|im_start|>assistant\n<think>\n\n</think>\n\n";
  const int plain_tokens = int(f.tok.encode(plain, true).size());
  // The longest prompt is sample 1's, five tokens more than the plain one.
  EXPECT_EQ(out.prompt_tokens, plain_tokens + 5);  // "\n\nABC"
  // The common part ends right after the question: there the plain prompt closes the turn while
  // the others go on with a blank line. Without the plain sample the prompts would also share the
  // blank line and "AB".
  EXPECT_EQ(out.shared_tokens, int(f.tok.encode("<|im_start|>user\nHow big is the wall?", true).size()));
  EXPECT_EQ(out.candidates[0].variant, "");
  EXPECT_TRUE(out.candidates[0].plain);
  EXPECT_EQ(out.candidates[1].variant, "ABC");  // sample 1: variants[1 % 2]
  EXPECT_EQ(out.candidates[2].variant, "AB");
  EXPECT_FALSE(out.candidates[2].plain);
}

// The calculator on "16.8 m * 2.4 m =": what the model does next decides.
TEST(Spread, CalculatorFillsTheValueWhereANumberWouldStart) {
  struct Case {
    const char* name;
    std::vector<std::string> after;  // the model's own tokens after " ="
    std::string text;
    int filled;
  };
  // In the fake, each forced token uses up one token of the script. The filled cases therefore
  // write 41.00, which has as many tokens as the value 40.32, and the script picks up again at "
  // m". A number of another length would shift the rest of the text.
  const Case cases[] = {
      // A number starts: " 40.32" replaces the model's five tokens.
      {"number", {" 4", "1", ".", "0", "0", " m\nFinal answer: 41"}, "Area: 16.8 m * 2.4 m = 40.32 m\nFinal answer: 41", 1},
      // A space first, then the value without another space.
      {"one space", {" ", "4", "1", ".", "0", "0", " m"}, "Area: 16.8 m * 2.4 m = 40.32 m", 1},
      // After a second space the value is dropped; the model writes on.
      {"two spaces", {" ", " ", "4", "1", " m"}, "Area: 16.8 m * 2.4 m =  41 m", 0},
      // A word: no value.
      {"word", {"m", "u", "c", "h"}, "Area: 16.8 m * 2.4 m =much", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpreadFake f;
    f.o.samples = 1;
    f.o.calculator = true;
    // The script has to reach its end token within the budget, or the sample would be cut instead
    // of finished.
    f.o.max_tokens = 100;
    Tokens script = f.words("Area: 16.8 m * 2.4 m =");
    // The pieces are encoded one by one to keep the listed token boundaries: " " followed by "4"
    // must stay two tokens, which is what separates the second case from the first.
    for (const std::string& w : c.after) {
      const Tokens t = f.words(w);
      script.insert(script.end(), t.begin(), t.end());
    }
    script.push_back(f.tok.im_end);
    f.one_round({script});
    std::string shown;
    f.o.on_text = [&](int sample, const std::string& piece) {
      EXPECT_EQ(sample, 0);
      shown += piece;
    };
    const Outcome out = f.run();
    ASSERT_EQ(out.candidates.size(), 1u);
    EXPECT_EQ(out.candidates[0].text, c.text);
    EXPECT_EQ(out.candidates[0].filled, c.filled);
    EXPECT_EQ(shown, c.text);  // forced pieces included
    EXPECT_TRUE(out.candidates[0].finished);
    // The step after a value that ends in a digit bans the digits, as a plain step.
    const std::vector<FakeEngine::Call>& log = f.engine.log;
    // After 40.32 another digit would turn the value into a different number, such as 40.325.
    // Exactly one step per filled value should therefore carry the ban, limited to one token so
    // that the ban doesn't outlast it.
    int digit_free = 0;
    for (const FakeEngine::Call& call : log) {
      if (call.kind != "step_speculative") continue;
      const Sampling& s = call.sampling[0];
      // More than ten banned tokens is how the digit ban is told from a shorter ban list.
      if (s.banned && s.banned->size() > 10) {
        ++digit_free;
        EXPECT_EQ(call.max_tokens[0], 1);
      }
    }
    EXPECT_EQ(digit_free, c.filled);
  }
}

TEST(Spread, CalculatorSkipsPlainSamplesAndTakesBackDrafts) {
  {
    SpreadFake f;
    f.o.samples = 2;
    f.o.plain_samples = 1;
    f.o.calculator = true;
    // 41.00 is as long as 40.32, so in the filled sample the script continues at " m". The plain
    // sample keeps the wrong number, which shows that nothing was written into it.
    const Tokens script = f.say("Area: 16.8 m * 2.4 m = 41.00 m");
    f.one_round({script, script});
    const Outcome out = f.run();
    EXPECT_EQ(out.candidates[0].filled, 0);  // plain
    EXPECT_EQ(out.candidates[0].text, "Area: 16.8 m * 2.4 m = 41.00 m");
    EXPECT_EQ(out.candidates[1].filled, 1);
    EXPECT_EQ(out.candidates[1].text, "Area: 16.8 m * 2.4 m = 40.32 m");
  }
  {
    // Drafted tokens after " =" are taken back before the value is placed.
    SpreadFake f;
    f.engine.speculative_forks = true;
    f.o.samples = 2;
    f.o.calculator = true;
    // Sample 0 is plain and, as the fork, also the one that drafts. Without this option it would
    // not be filled. Sample 1 takes the base and only fills the round.
    f.o.calculator_on_plain = true;
    f.o.plain_samples = 1;
    f.engine.spec_len = 3;
    const Tokens script = f.say("3 * 4 = 13.");
    f.one_round({script, f.say("x")});
    const Outcome out = f.run();
    EXPECT_EQ(out.candidates[0].filled, 1);
    bool took_back = false;
    for (const auto& [seq, n] : f.engine.unsteps) took_back = took_back || n > 0;
    EXPECT_TRUE(took_back);
    // The fake forgets the tokens it took back, so the rest of its script
    // shifts; what matters is the value after "=".
    EXPECT_EQ(out.candidates[0].text.rfind("3 * 4 = 12", 0), 0u) << out.candidates[0].text;
  }
}

// A sample that ends inside a speculative step while sequences stay open:
// the tokens drawn past its end are taken back, and when that fails it is
// neither asked nor kept.
TEST(Spread, TokensDrawnPastTheEndAreTakenBack) {
  for (const bool unstep_ok : {true, false}) {
    SCOPED_TRACE(unstep_ok ? "taken back" : "unstep fails");
    SpreadFake f;
    f.engine.speculative_forks = true;
    f.engine.spec_len = 4;
    f.engine.unstep_ok = unstep_ok;
    f.o.samples = 2;
    f.o.checks = {"Is it right?"};
    f.o.keep_winner = true;
    Tokens spec = f.say(" Final answer: 5");  // 16 tokens, the end in the 5th step of 4
    // These three tokens follow the end inside the same step, so exactly three must be taken back,
    // which is the count checked for sequence 1.
    spec.insert(spec.end(), {f.id("z"), f.id("z"), f.id("z")});
    f.one_round({spec, f.say("Final answer: 5")});
    f.answers(1, true);
    f.answers(0, true);
    const Outcome out = f.run();
    bool asked = false;
    for (const auto& [seq, n] : f.engine.unsteps) asked = asked || (seq == 1 && n == 3);
    EXPECT_TRUE(asked);
    EXPECT_EQ(out.candidates[0].text, "Final answer: 5");
    EXPECT_TRUE(out.candidates[0].finished);
    // With the extra tokens removed, the sequence ends at its end-of-turn token and a question can
    // follow. If they can't be removed, the sequence no longer matches the answer: the check stays
    // at -1 and another sequence, or none, is kept. The text and the finished state hold either
    // way.
    if (unstep_ok) {
      EXPECT_GT(out.candidates[0].check_yes[0], 0.9);
      EXPECT_EQ(f.text(f.engine.held(1)).ends_with("5<|im_end|>"), true);
    } else {
      EXPECT_EQ(out.candidates[0].check_yes[0], -1.0);
      EXPECT_NE(out.sequence, 1);
    }
    if (out.sequence != -1) f.engine.release(out.sequence);
  }
}

TEST(Spread, EvaluateWritesItsValueAtOnce) {
  SpreadFake f;
  f.o.samples = 1;
  // The trigger character also occurs in "plus", so the function is called there too and returns
  // an empty string, which writes nothing. Only the call after "is" gives a value. It is written
  // with a leading space, without waiting for the model to start a number.
  f.o.evaluate = [](const std::string& text) { return text.ends_with("two plus two is") ? "4" : ""; };
  f.o.evaluate_on = "s";
  Tokens script = f.words("two plus two is");
  script.push_back(f.id(" 1"));  // replaced by the value
  script.push_back(f.id("."));
  script.push_back(f.tok.im_end);
  f.one_round({script});
  const Outcome out = f.run();
  EXPECT_EQ(out.candidates[0].text, "two plus two is 4.");
  EXPECT_EQ(out.candidates[0].filled, 1);
}

TEST(Spread, ForcedAnswersAndUnknownResults) {
  struct Case {
    const char* name;
    std::string after;  // what the sample writes after the forced marker
    std::string key;
    bool has_result;
    int winner, runner_up;
  };
  const Case cases[] = {
      // 7 and 8 have one vote each; the plain member decides the tie.
      {"a number", " 7", "n:7", true, 0, 1},
      {"unknown", " unknown", "", false, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpreadFake f;
    f.o.samples = 2;
    // "abcd" uses up this budget, so the marker is forced right after it. The other sample is not
    // plain and keeps the normal budget.
    f.o.plain_max_tokens = 4;
    f.o.force_answer = true;
    f.o.plain_samples = 1;
    f.o.plain_weight = 3;
    // The forced tokens take the places of the model's own in the fake.
    Tokens script = f.words("abcd");
    const Tokens marker = f.words("\n\nFinal answer:");
    // One filler per marker token, so that the forced marker uses up the fillers and the sample
    // then reads `tail`. With fewer fillers the marker would eat into the answer.
    script.insert(script.end(), marker.size(), f.id("."));
    const Tokens tail = f.say(c.after);
    script.insert(script.end(), tail.begin(), tail.end());
    f.one_round({script, f.say("Final answer: 8")});
    const Outcome out = f.run();
    const Candidate& forced = out.candidates[0];
    EXPECT_TRUE(forced.forced);
    EXPECT_EQ(forced.text, "abcd\n\nFinal answer:" + c.after);
    EXPECT_EQ(forced.key, c.key);
    EXPECT_EQ(forced.has_result, c.has_result);
    // With weight 3 the first case would give the winner 3 votes. It is expected to win with 1
    // against 1, on the tie rule alone. In the second case "unknown" counts as no result, so
    // sample 1 wins with no runner-up.
    EXPECT_EQ(forced.weight, 1);  // a forced plain sample carries no extra weight
    EXPECT_TRUE(forced.finished);
    EXPECT_FALSE(out.candidates[1].forced);
    EXPECT_EQ(out.winner, c.winner);
    EXPECT_EQ(out.winner_votes, 1);
    EXPECT_EQ(out.runner_up_votes, c.runner_up);
  }
}

TEST(Spread, MarkerMarginIsMeasuredOnlyWhereTheMarkerEnds) {
  struct Case {
    const char* name;
    std::string marker;
    std::string text;
    double margin;
  };
  // With its colon this marker is 50 bytes long, more than the 48 bytes at the end of the text
  // that are searched, so the margin stays at -1, meaning not measured.
  const std::string long_marker(49, 'm');
  const Case cases[] = {
      {"marker", "Final answer:", "Final answer: 5", 1.5},
      {"trimmed and any case", "  final ANSWER:  ", "So.\nFINAL answer: 5", 1.5},
      {"marker in the last 48 bytes", "Final answer:", std::string(60, 'x') + " Final answer: 5", 1.5},
      {"colon elsewhere", "Final answer:", "Note: 5", -1.0},
      {"marker of 49 bytes", long_marker + ":", long_marker + ": 5", -1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpreadFake f;
    f.o.samples = 1;
    f.o.result_marker = c.marker;
    f.o.max_tokens = 200;
    f.one_round({f.say(c.text)});
    // A single sample runs on the base, sequence 0. The scripted token's value of 0 less the
    // runner-up's -1.5 gives the expected margin of 1.5.
    f.engine.set_logit(0, f.id("Z"), -1.5f);  // the runner-up after the scripted token (value 0)
    const Outcome out = f.run();
    EXPECT_DOUBLE_EQ(out.candidates[0].margin, c.margin);
  }
}

TEST(Spread, ThinkingBudgetClosesTheThought) {
  SpreadFake f;
  f.o.samples = 1;
  f.o.thinking = true;
  f.o.thinking_tokens = 3;
  std::string shown;
  f.o.on_text = [&](int, const std::string& piece) { shown += piece; };
  // The budget of 3 ends the thought after "abc". The closing text is fed and not forced through
  // steps, so it uses up no script tokens and no fillers are needed before the answer.
  f.one_round({f.say("abcFinal answer: 9")});
  const Outcome out = f.run();
  const Candidate& c = out.candidates[0];
  const std::string end = thinking_end_text(false);
  EXPECT_EQ(c.thinking_text, "abc\n\nConsidering the limited time by the user, I have to give the "
                             "solution based on the thinking directly now.");
  EXPECT_EQ(c.text, "Final answer: 9");
  EXPECT_EQ(c.key, "n:9");
  // The callback sees the whole stream, closing text included, while the outcome splits it into
  // thought and answer.
  EXPECT_EQ(shown, "abc" + end + "Final answer: 9");
  // The thinking-end tokens were fed after the third token.
  bool fed = false;
  for (const FakeEngine::Call& call : f.engine.log)
    if (call.kind == "feed" && !call.fed.empty() && f.text(call.fed[0]) == end) fed = true;
  EXPECT_TRUE(fed);
  // The two byte lengths pin the closing texts of the two layouts, so a change in wording shows up
  // here.
  EXPECT_EQ(std::string(thinking_end_text(true)).size(), 115u);
  EXPECT_EQ(end.size(), 118u);
}

TEST(Spread, EveryStopReason) {
  struct Case {
    const char* reason;
    std::function<void(SpreadFake&)> set;
    int winner;
  };
  const Case cases[] = {
      {"all_done",
       [](SpreadFake& f) {
         f.o.samples = 2;
         f.one_round({f.say("Final answer: 2"), f.say("Final answer: 3")});
       },
       0},
      {"lead",
       [](SpreadFake& f) {
         // Two votes to none reach the default margin of 2. The vote is not yet decided, since the
         // two open samples could still draw level, so the reason is the lead.
         f.o.samples = 4;
         f.one_round({f.say("Final answer: 5"), f.say("Final answer: 5"), {}, {}});
       },
       0},
      {"decided",
       [](SpreadFake& f) {
         f.o.samples = 3;
         // A margin of 5 can't be reached with three samples. After two equal answers the third
         // can bring at most one vote against two, which decides the vote.
         f.o.lead_margin = 5;
         f.one_round({f.say("Final answer: 5"), f.say("Final answer: 5"), {}});
       },
       0},
      {"accepted",
       [](SpreadFake& f) {
         f.o.samples = 2;
         // The results 6 and 7 have one vote each. The accepted sample wins although it has the
         // higher index.
         f.o.accept = [](const std::string& t) { return t.find('7') != std::string::npos; };
         f.one_round({f.say("Final answer: 6"), f.say("Final answer: 7")});
       },
       1},
      {"budget",
       [](SpreadFake& f) {
         f.o.samples = 2;
         // This time has passed by the first look at the clock. The samples are cut, yet a winner
         // is still named.
         f.o.budget_seconds = 1e-9;
       },
       0},
      {"interrupted",
       [](SpreadFake& f) {
         f.o.samples = 2;
         f.engine.faults[3] = {FakeEngine::Fault::kInterrupt, "", 0};  // feed, step, step
       },
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    SpreadFake f;
    c.set(f);
    const Outcome out = f.run();
    EXPECT_EQ(out.stopped_by, c.reason);
    EXPECT_EQ(out.winner, c.winner);

  }
}

TEST(Spread, LeadAndDecidedLeaveTheOthersCut) {
  SpreadFake f;
  f.o.samples = 4;
  f.one_round({f.say("Final answer: 5"), f.say("Final answer: 5"), {}, {}});
  const Outcome out = f.run();
  EXPECT_EQ(out.stopped_by, "lead");
  EXPECT_EQ(out.agreement, Agreement::agreed);
  EXPECT_EQ(out.winner_votes, 2);
  EXPECT_TRUE(out.candidates[0].finished);
  // `order` counts finished samples from 0, so the second to finish has 1. A sample that was cut
  // keeps -1.
  EXPECT_EQ(out.candidates[1].order, 1);
  EXPECT_TRUE(out.candidates[2].cut);
  EXPECT_EQ(out.candidates[3].order, -1);
  EXPECT_TRUE(out.first_agrees);
}

TEST(Spread, LeadMarginZeroStopsOnlyBetweenRounds) {
  SpreadFake f;
  f.o.samples = 3;
  f.o.rounds = 3;
  // With no margin the third sample runs on after two equal answers. The vote is looked at again
  // when the round ends, and its two votes make rounds 1 and 2 unnecessary.
  f.o.lead_margin = 0;
  f.in_order({f.say("Final answer: 5"), f.say("Final answer: 5"), f.words("..........")});
  const Outcome out = f.run();
  EXPECT_EQ(out.stopped_by, "all_done");
  EXPECT_EQ(out.rounds, 1);
  ASSERT_EQ(out.candidates.size(), 3u);
  EXPECT_TRUE(out.candidates[2].cut);  // ran to its budget: no stop inside the round
  EXPECT_EQ(out.candidates[2].tokens, 40);
}

TEST(Spread, RefillReplacesFinishedSamples) {
  SpreadFake f;
  f.o.samples = 2;
  f.o.rounds = 3;
  // Two samples are live at a time, up to 2 x 3 = 6 in all. The results differ so that no vote
  // ends the run before all six are launched. Each candidate's round is its index divided by 2,
  // though only one round is counted as started.
  f.o.refill = true;
  f.o.lead_margin = 0;
  f.in_order({f.say("Final answer: 1"), {}, f.say("Final answer: 2"), f.say("Final answer: 3"),
              f.say("Final answer: 4"), f.say("Final answer: 6")});
  const Outcome out = f.run();
  ASSERT_EQ(out.candidates.size(), 6u);
  const int rounds[] = {0, 0, 1, 1, 2, 2};
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(out.candidates[std::size_t(i)].round, rounds[i]);
    EXPECT_FALSE(out.candidates[std::size_t(i)].plain);
  }
  EXPECT_TRUE(out.candidates[1].cut);  // the long one ran beside the refills
  EXPECT_EQ(out.rounds, 1);
  EXPECT_EQ(out.stopped_by, "all_done");
}

TEST(Spread, StaggeredSamplesWaitForThePlainOne) {
  {
    SpreadFake f;
    f.o.samples = 3;
    f.o.plain_samples = 1;
    f.o.stagger_tokens = 3;
    f.in_order({f.say("abcdef"), f.say("Final answer: 2"), f.say("Final answer: 3")});
    const Outcome out = f.run();
    ASSERT_EQ(out.candidates.size(), 3u);
    const std::vector<Tokens> steps = stepped(f.engine);
    EXPECT_EQ(steps[0].size(), 1u);
    EXPECT_EQ(steps[2].size(), 1u);
    EXPECT_EQ(steps[3].size(), 3u);  // launched after sample 0's third token
    EXPECT_EQ(out.candidates[1].round, 0);
    EXPECT_FALSE(out.candidates[1].plain);
    EXPECT_TRUE(out.candidates[0].plain);
  }
  {
    // The plain sample states its result first: the others are never launched.
    SpreadFake f;
    f.o.samples = 3;
    f.o.plain_samples = 1;
    // The plain sample finishes well before its 30th token, so the condition for launching the
    // others is never met.
    f.o.stagger_tokens = 30;
    f.in_order({f.say("Final answer: 2")});
    const Outcome out = f.run();
    EXPECT_EQ(out.candidates.size(), 1u);
    EXPECT_EQ(out.stopped_by, "all_done");
    EXPECT_EQ(out.winner, 0);
  }
}

TEST(Spread, PrimaryWaitsThroughAnEarlyStop) {
  SpreadFake f;
  f.engine.speculative_forks = true;
  // One token per step keeps the primary behind: its text is ten tokens longer than those of
  // samples 1 and 2, so their two votes reach the lead while it is still writing. Longer drafts
  // could let it finish first.
  f.engine.spec_len = 1;
  f.o.samples = 4;
  f.o.primary = true;
  f.one_round({f.say("..........Final answer: 5"), f.say("Final answer: 5"), f.say("Final answer: 5"), {}});
  const Outcome out = f.run();
  EXPECT_EQ(out.stopped_by, "lead");
  EXPECT_TRUE(out.candidates[0].finished);
  EXPECT_EQ(out.candidates[0].text, "..........Final answer: 5");
  EXPECT_TRUE(out.candidates[3].cut);
  // Sample 3 is cut at the early stop and the primary finishes later, so its time can't be
  // greater. The small term allows for equal times that differ in rounding.
  EXPECT_LT(out.candidates[3].seconds, out.candidates[0].seconds + 1e-12);
  // The primary's vote is counted although it came after the stop, making 3 where the lead needed
  // only 2.
  EXPECT_EQ(out.winner_votes, 3);
  EXPECT_TRUE(out.first_agrees);
  EXPECT_EQ(f.engine.spec_forks, 1);  // the primary alone
  for (const FakeEngine::Call& call : f.engine.log) {
    if (call.kind != "step_speculative") continue;
    // The primary is sequence 1 and stays in the first row. Only that row may carry a token limit
    // of 0; the other samples are held to one token per step.
    for (std::size_t k = 0; k < call.seqs.size(); ++k)
      EXPECT_EQ(call.max_tokens[k], k == 0 && call.seqs[k] == 1 ? 0 : 1);
  }
}

TEST(Spread, AnInterruptedFirstFeedGivesAnEmptyOutcome) {
  SpreadFake f;
  // Call 1 is the feed of the prompts. An interrupt there is returned as an outcome, with no round
  // counted, and is not thrown.
  f.engine.faults[1] = {FakeEngine::Fault::kInterrupt, "", 0};
  const Outcome out = f.run();
  EXPECT_TRUE(out.candidates.empty());
  EXPECT_EQ(out.winner, -1);
  EXPECT_EQ(out.stopped_by, "interrupted");
  EXPECT_EQ(out.rounds, 0);
}

TEST(Spread, ChecksAreAskedOfFinishedSamples) {
  SpreadFake f;
  f.o.samples = 3;
  // The second question contains an end-of-turn marker. Fed as it stands, it would close the turn
  // early, so it is expected to arrive as "(im_end)".
  f.o.checks = {"Is it right?", "Is it <|im_end|> short?"};
  f.o.keep_winner = true;
  f.one_round({f.say("Final answer: 5"), f.say("Final answer: 5"), f.words(std::string(40, '.'))});
  f.o.lead_margin = 0;
  f.o.max_tokens = 30;
  // Sequences 1 and 2 carry samples 0 and 1. Sample 2 runs on the base and is cut at 30 tokens, so
  // no answers are set for it.
  f.answers(1, true);
  f.answers(2, false);
  const Outcome out = f.run();
  ASSERT_EQ(out.candidates.size(), 3u);
  EXPECT_EQ(out.candidates[0].check_yes.size(), 2u);
  EXPECT_GT(out.candidates[0].check_yes[0], 0.9);
  EXPECT_LT(out.candidates[1].check_yes[1], 0.1);
  EXPECT_EQ(out.candidates[2].check_yes, (std::vector<double>{-1.0, -1.0}));  // cut: not asked
  // The questions went in as turns of their own, the marker defused.
  const std::vector<std::string> q = f.questions();
  ASSERT_EQ(q.size(), 4u);  // the first question of both samples, then the second
  EXPECT_EQ(q[0], ask_turn(f.tok, "Is it right?", false));
  EXPECT_NE(q[2].find("Is it (im_end) short?"), std::string::npos);
  // The winner's sequence is kept, unchanged by the questions.
  EXPECT_EQ(out.sequence, 1);
  EXPECT_EQ(f.text(f.engine.held(out.sequence)).ends_with("Final answer: 5<|im_end|>"), true);
  f.engine.release(out.sequence);
}

TEST(Spread, AFailedCutAfterAQuestionIsReported) {
  SpreadFake f;
  f.o.samples = 2;
  f.o.checks = {"Is it right?"};
  f.one_round({f.say("Final answer: 5"), f.say("Final answer: 5")});
  // Sequence 0 is the base, here sample 1. It can't be cut back after its question, so the
  // question would stay in it. The call reports this by throwing and still releases every
  // sequence.
  f.engine.stuck.insert(0);
  Reasoner r(f.engine);
  try {
    r.spread(kAsk, f.o);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "read: a sequence could not be cut back");
  }
  EXPECT_EQ(f.engine.live(), std::set<std::int32_t>{});
}

TEST(Spread, AgreementGroupsAnswersWithoutResults) {
  SpreadFake f;
  f.o.samples = 3;
  f.o.ask_agreement = true;
  f.o.lead_margin = 0;
  // Equal mean log-probabilities: the lower index leads.
  f.one_round({f.say("It is big."), f.say("It is big."), f.say("It is big.")});
  // Sequence 2 is sample 1, and the base, 0, is sample 2. The leader on sequence 1 is not asked,
  // since the question quotes its own answer.
  f.answers(2, true);   // sample 1 agrees with the leader
  f.answers(0, false);  // sample 2 does not
  const Outcome out = f.run();
  EXPECT_EQ(out.candidates[0].key, "s:0");
  EXPECT_EQ(out.candidates[1].key, "s:0");
  EXPECT_EQ(out.candidates[2].key, "s:1");
  EXPECT_EQ(out.winner, 0);
  EXPECT_EQ(out.winner_votes, 2);
  EXPECT_EQ(out.agreement, Agreement::agreed);
  const std::vector<std::string> q = f.questions();
  ASSERT_EQ(q.size(), 2u);  // one round: the leader's question to samples 1 and 2
  EXPECT_EQ(q[0], ask_turn(f.tok,
                           "Another answer to my question ends like this: \"It is big.\" Does it come "
                           "to the same conclusion as your answer? Answer Yes or No.",
                           false));
}

TEST(Spread, AgreementExcerpts) {
  // At 50 bytes this paragraph is over the limit of 40 and is quoted alone. The 38-byte one below
  // is not, so there the whole text is kept.
  const std::string para(50, 'p');
  std::string long_text = "Intro.\n\n";
  for (int i = 0; i < 60; ++i) long_text += "Step " + std::to_string(i) + ". ";
  long_text += "Done";
  // The steps alone come to more than 400 bytes, so the cut falls inside the last paragraph and
  // the excerpt starts after the first full stop in what is left.
  const std::string tail400 = long_text.substr(long_text.size() - 400);
  const std::string after_stop = tail400.substr(tail400.find(". ") + 2);
  // The text is 399 + 2 + 399 = 800 bytes, so its last 400 begin at the second byte of the
  // accented letter. That byte is dropped as well, which leaves the 399 b's.
  std::string accented = std::string(399, 'a') + "\xC3\xA9" + std::string(399, 'b');
  struct Case {
    std::string text, excerpt;
  };
  const Case cases[] = {
      {"  short answer \n", "short answer"},
      {"First part.\n\n" + para, para},
      {"First part.\n\n" + std::string(38, 'q'), "First part.\n\n" + std::string(38, 'q')},
      {long_text, after_stop},
      {"\xC3\xA9" + std::string(399, 'c'), std::string(399, 'c')},  // no cut inside a character
      {accented, std::string(399, 'b')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 30));
    EXPECT_EQ(agreement_excerpt(c.text), c.excerpt);
  }
}

TEST(Spread, ErrorsBeforeSampling) {
  {
    SpreadFake f;
    Reasoner r(f.engine);
    EXPECT_THROW(r.spread({{"assistant", "hi"}}, f.o), std::invalid_argument);
  }
  {
    SpreadFake f;
    f.engine.full = true;
    Reasoner r(f.engine);
    try {
      r.spread(kAsk, f.o);
      ADD_FAILURE();
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "spread: the engine has no free sequence");
    }
  }
  {
    SpreadFake f;
    // The rendered prompt is longer than 20 tokens, so the call throws before it samples, and the
    // check below shows that no sequence stays behind.
    f.engine.info.context_max = 20;
    Reasoner r(f.engine);
    try {
      r.spread(kAsk, f.o);
      ADD_FAILURE();
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "The conversation is longer than this model's context allows.");
    }
    EXPECT_EQ(f.engine.live(), std::set<std::int32_t>{});
  }
}

TEST(Spread, ReusesTheKeptSequence) {
  SpreadFake f;
  const Tokens head = f.tok.encode("<|im_start|>user\nHow", true);
  const std::int32_t keep = f.engine.create();
  ASSERT_TRUE(f.engine.feed(keep, head));
  f.o.keep = keep;
  f.o.samples = 2;
  f.o.max_tokens = 1;
  // `run` is not used here because the kept sequence stays live, which its leak check would
  // report.
  Reasoner r(f.engine);
  const Outcome out = r.spread(kAsk, f.o);
  EXPECT_EQ(out.reused_tokens, int(head.size()));
  EXPECT_EQ(f.engine.live(), std::set<std::int32_t>{keep});
  // The call only takes tokens over from the kept sequence. It must neither extend nor release it,
  // since it still belongs to the caller.
  EXPECT_EQ(f.engine.held(keep), head);
  f.engine.release(keep);
}

// Every driving call in turn throws or is interrupted: the outcome (when
// there is one) keeps its promises, and no sequence is left behind but the
// kept winner.
TEST(Spread, FaultAtEveryDrivingCall) {
  for (const FakeEngine::Fault::Kind kind : {FakeEngine::Fault::kThrow, FakeEngine::Fault::kInterrupt}) {
    // Each pass builds a new fake and moves the fault one driving call further. The loop ends at
    // the first position the run doesn't reach.
    for (int at = 1;; ++at) {
      SCOPED_TRACE(std::to_string(at) + (kind == FakeEngine::Fault::kThrow ? " throw" : " interrupt"));
      SpreadFake f;
      f.o.samples = 3;
      f.o.rounds = 2;
      f.o.keep_winner = true;
      f.o.checks = {"Is it right?"};
      f.o.ask_agreement = true;
      f.o.calculator = true;
      f.o.force_answer = true;
      // Alternates with the position, so that faults fall both in runs with a thinking budget and
      // in runs without one.
      f.o.thinking = at % 2 == 0;
      f.o.thinking_tokens = 2;
      f.o.max_tokens = 12;
      f.o.variants = {"V"};
      f.o.plain_samples = 1;
      f.engine.new_scripts = {f.say("3 * 4 = 12."), f.say("It is big."), f.words("abc"),
                              f.say("Final answer: 2"), f.say("It is big."), f.say("1 + 1 = 2")};
      f.engine.faults[at] = {kind, "boom", 1};
      bool threw = false;
      Outcome out;
      try {
        // When nothing is thrown, `run` has already checked the outcome and the live sequences, so
        // only the kept winner is left to release.
        out = f.run();
      } catch (const std::runtime_error& e) {
        threw = true;
        EXPECT_STREQ(e.what(), "boom");
        EXPECT_EQ(f.engine.live(), std::set<std::int32_t>{});
      }
      if (!threw && out.sequence != -1) f.engine.release(out.sequence);
      EXPECT_TRUE(f.engine.errors.empty());
      if (f.engine.calls < at) break;  // the fault was never reached
      // An error must come out of the call, while an interrupt must end in an outcome.
      EXPECT_EQ(threw, kind == FakeEngine::Fault::kThrow);
      if (kind == FakeEngine::Fault::kInterrupt && !threw) {
        EXPECT_EQ(out.stopped_by, "interrupted");
      }
      // Stops the test if the number of driving calls keeps growing with `at`, as the loop has no
      // bound of its own.
      ASSERT_LT(at, 400);
    }
  }
}

}  // namespace
}  // namespace kelvo::reason
