// Tests of the request's kind, its points of view and its readings, on the
// scripted test engine.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <utility>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/reason/reason_fake_testing.h"
#include "engine/reason/reasoner.h"
#include "engine/reason/views.h"

namespace kelvo::reason {
namespace {

using runtime::FakeEngine;
using testing::StrategyFake;
using Tokens = std::vector<std::int32_t>;

// Checks the request kind, the points of view and the readings by letting a scripted engine play
// the model, then looking at what a call returned and what it left in the engine. Each fake fixes
// the model's side before a Reasoner is built on its engine: logits for option letters, texts for
// new sequences, Yes and No values per sequence. The engine's log gives back the prompt that was
// fed, and an empty `live()` shows that no sequence stayed behind. The last test repeats the three
// operations with a fault at one engine call after another.
const std::vector<ChatMessage> kAsk = {{"user", "Should I move to Oslo?"}};

// Reads each kind's letter with the probability the test gives it, in
// whatever order the options are shown.
struct KindFake : StrategyFake {
  // The reply searches the held text for a letter, ". " and an option text, so a letter's value
  // follows the option it stands for. The lambda keeps `this`: the fake has to stay where it was
  // built, since a copy's engine would still call into the first object.
  explicit KindFake(std::vector<double> p) {
    engine.reply = [this, p](const Tokens& held) {
      const std::string t = text(held);
      FakeEngine::Reply r;
      for (char c = 'A'; c <= 'C'; ++c)
        for (std::size_t k = 0; k < p.size(); ++k)
          if (t.find(std::string(1, c) + ". " + kRequestKinds[k]) != std::string::npos) {
            // Logarithms of probabilities that sum to 1 are logits whose softmax gives the same
            // shares back: 0.25 and 0.70 stay 0.25 and 0.70. Both cases of a letter get the same
            // value, so the ratio between the options does not depend on the case.
            r.logits[id(std::string(1, c))] = float(std::log(p[k]));
            r.logits[id(std::string(1, char(c - 'A' + 'a')))] = float(std::log(p[k]));
          }
      return r;
    };
  }
};

TEST(Kind, HiddenSizesAndDecisions) {
  struct Case {
    int hidden;
    bool decisions;
    std::vector<double> p;
    int kind;
  };
  // The shares 0.25, 0.70, 0.05 give kind 0 at size 1024 but kind 1 at 2048: the smaller size
  // takes the question although its share is not the largest. With decisions offered, 0.25 is
  // enough for that and 0.19 is not; without them even 0.30 is not enough.
  const Case cases[] = {
      {1024, true, {0.25, 0.70, 0.05}, 0},  // the question's share decides
      {1024, true, {0.10, 0.45, 0.45}, 1},  // a tie goes to the request
      {1024, true, {0.10, 0.30, 0.60}, 2},
      {512, true, {0.19, 0.30, 0.51}, 2},
      {2047, true, {0.19, 0.51, 0.30}, 1},
      {2048, true, {0.25, 0.70, 0.05}, 1},  // the pick decides
      {2048, true, {0.10, 0.20, 0.70}, 2},
      {256, true, {0.50, 0.30, 0.20}, 0},
      {0, true, {0.15, 0.25, 0.60}, 2},
      {1024, false, {0.30, 0.70}, 1},
      {1024, false, {0.70, 0.30}, 0},
      {2048, false, {0.40, 0.60}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.hidden) + (c.decisions ? " with decisions" : "") + " " +
                 std::to_string(c.p[0]));
    KindFake f(c.p);
    f.engine.info.hidden_size = c.hidden;
    Reasoner r(f.engine);
    const RequestKind k = r.kind(kAsk, c.decisions, -1);
    EXPECT_EQ(k.kind, c.kind);
    EXPECT_NEAR(k.p_question, c.p[0], 1e-6);
    EXPECT_NEAR(k.p_request, c.p[1], 1e-6);
    // Without decisions `p` has two entries, so `p[2]` may be read only when the third option was
    // offered.
    EXPECT_NEAR(k.p_decision, c.decisions ? c.p[2] : 0.0, 1e-6);
    EXPECT_EQ(f.engine.live(), std::set<std::int32_t>{});
  }
}

TEST(Kind, AnUnreadChoiceAndTheQuestion) {
  {
    // An interrupt leaves no pick (-1): the request.
    KindFake f({0.8, 0.1, 0.1});
    // The scripted shares favour kind 0 with 0.8, so a result of 1 below comes from the interrupt
    // and not from a pick.
    f.engine.info.hidden_size = 2048;
    f.engine.faults[1] = {FakeEngine::Fault::kInterrupt, "", 0};
    Reasoner r(f.engine);
    const RequestKind k = r.kind(kAsk, true, -1);
    EXPECT_EQ(k.kind, 1);
    EXPECT_EQ(k.p_question, 0.0);
  }
  {
    KindFake f({0.5, 0.5});
    std::vector<std::string> fed;
    f.engine.on_call = [&](int) {
      for (const Tokens& t : f.engine.log.back().fed) fed.push_back(f.text(t));
    };
    Reasoner r(f.engine);
    // The conversation is checked before the engine is used, so the refused one adds nothing to
    // `fed`.
    EXPECT_THROW(r.kind({{"assistant", "x"}}, false, -1), std::invalid_argument);
    r.kind(kAsk, false, -1);
    std::string all;  // the shared prefix, then each ordering's rest
    for (const std::string& t : fed) all += t;
    EXPECT_NE(all.find("Do not answer the message above. What kind of request is it?\nOptions:\nA. " +
                       std::string(kRequestKinds[0]) + "\nB. " + kRequestKinds[1] +
                       "\nAnswer with the letter only."),
              std::string::npos);
  }
}

struct ViewsFake : StrategyFake {
  // The closing `im_end` lets the scripted answer end by itself instead of running to its token
  // limit.
  Tokens say(const std::string& t) const {
    Tokens out = tok.encode(t, false);
    out.push_back(tok.im_end);
    return out;
  }
};

TEST(Views, LinesCountsAndDuplicates) {
  // Six "View:" lines leave four views. A leading "look at it" is dropped in either case, but a
  // line with nothing after it keeps those words. The dash before "View:" does no harm, the second
  // "for cost" is a duplicate, "For cost" differs in case and stays, and the blank view is left
  // out. "Here:" is no view line.
  const std::string model =
      "Here:\nView: Look at it from the customer's side\nView: look at it\n- View: for cost\n"
      "View: for cost\nView: For cost\nView:   \n";
  struct Case {
    int count;
    const char* asked;
    std::vector<std::string> views;
  };
  // The count is held between 2 and 8, in the prompt as well as in the result: 1 asks for 2, and 9
  // asks for 8. The last case gets four views because the script has no more.
  const Case cases[] = {
      {1, "Name the 2 points", {"from the customer's side", "look at it"}},
      {3, "Name the 3 points", {"from the customer's side", "look at it", "for cost"}},
      {9, "Name the 8 points", {"from the customer's side", "look at it", "for cost", "For cost"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    ViewsFake f;
    f.engine.new_scripts = {f.say(model)};
    Reasoner r(f.engine);
    EXPECT_EQ(r.views(kAsk, c.count, 200), c.views);
    ASSERT_FALSE(f.engine.log.empty());
    // The first call feeds the whole prompt. The end token in the expected text shows that the
    // instruction closes the user's own message.
    const std::string prompt = f.text(f.engine.log.front().fed.at(0));
    EXPECT_NE(prompt.find("Should I move to Oslo?\n\nDo not answer this yet. " + std::string(c.asked) +
                          " of view from which it most needs to be looked at, one per line. Each line "
                          "starts with 'View:' and then completes the phrase 'look at it ...', for "
                          "example 'View: from the point of view of cost' or 'View: for what could go "
                          "wrong'.<|im_end|>"),
              std::string::npos);
    EXPECT_EQ(f.engine.live(), std::set<std::int32_t>{});
  }
}

TEST(Views, FailuresAndInterrupts) {
  {
    ViewsFake f;
    f.engine.full = true;
    Reasoner r(f.engine);
    try {
      r.views(kAsk, 3, 50);
      // Reached only when `views` returns normally; without this line a missing exception would
      // let the test pass.
      ADD_FAILURE();
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "views: the engine has no free sequence");
    }
  }
  for (int at : {1, 2}) {  // the prompt's feed, the first step
    ViewsFake f;
    // The script holds a valid view, so an empty list can only come from the interrupt.
    f.engine.new_scripts = {f.say("View: for cost")};
    f.engine.faults[at] = {FakeEngine::Fault::kInterrupt, "", 0};
    Reasoner r(f.engine);
    EXPECT_TRUE(r.views(kAsk, 3, 50).empty());
    EXPECT_EQ(f.engine.live(), std::set<std::int32_t>{});
  }
}

// Samples for `readings`: the base is made first and taken by the last
// sample; every question read on sequence s answers `yes[s]`.
struct ReadingsFake : StrategyFake {
  // Leaves room for the 16 samples that `readings` launches at most.
  ReadingsFake() { engine.max_sequences = 40; }
  void samples(const std::vector<std::string>& texts) {
    auto say = [&](const std::string& t) {
      Tokens out = tok.encode(t, false);
      out.push_back(tok.im_end);
      return out;
    };
    // Scripts are handed out in the order sequences are made, so the last text goes first. For
    // "AB.", "BA.", "B.A" the sequences 0, 1, 2 say "B.A", "AB.", "BA.". The list must not be
    // empty, because `back()` needs an element.
    engine.new_scripts.push_back(say(texts.back()));
    for (std::size_t i = 0; i + 1 < texts.size(); ++i) engine.new_scripts.push_back(say(texts[i]));
  }
  // Sample i's sequence in one round of n: the last takes the base (0).
  static std::int32_t seq_of(std::size_t i, std::size_t n) { return i + 1 == n ? 0 : std::int32_t(i + 1); }
  // Four spellings of each word at 6 against 0 put the Yes share among these eight tokens at e^6 /
  // (e^6 + 1), about 0.998, or at 0.002 for a No.
  void answers(std::int32_t seq, bool yes) {
    for (const char* w : {"Yes", " Yes", "yes", " yes"}) engine.set_logit(seq, id(w), yes ? 6.0f : 0.0f);
    for (const char* w : {"No", " No", "no", " no"}) engine.set_logit(seq, id(w), yes ? 0.0f : 6.0f);
  }
};

TEST(Readings, GroupsByAgreement) {
  {
    // Every restatement agrees with the first leader.
    ReadingsFake f;
    f.samples({"AB.", "BA.", "B.A"});
    for (std::int32_t s = 0; s < 3; ++s) f.answers(s, true);
    Reasoner r(f.engine);
    const Readings rd = r.readings(kAsk, 3);
    EXPECT_EQ(rd.readings, std::vector<std::string>{"AB."});
    EXPECT_EQ(rd.counts, std::vector<int>{3});
    EXPECT_FALSE(rd.ambiguous);
    EXPECT_GT(rd.seconds, 0.0);
    EXPECT_EQ(f.engine.live(), std::set<std::int32_t>{});
  }
  {
    // Equal mean log-probabilities: sample 0 leads; sample 2 disagrees.
    ReadingsFake f;
    f.samples({"AB.", "BA.", "B.A"});
    // Sample 1 sits on sequence 2 and sample 2 on the base, sequence 0. Sample 0 leads the first
    // group, so no answer is set for its sequence.
    f.answers(ReadingsFake::seq_of(1, 3), true);
    f.answers(ReadingsFake::seq_of(2, 3), false);
    Reasoner r(f.engine);
    const Readings rd = r.readings(kAsk, 3);
    EXPECT_EQ(rd.readings, (std::vector<std::string>{"AB.", "B.A"}));
    EXPECT_EQ(rd.counts, (std::vector<int>{2, 1}));
    EXPECT_TRUE(rd.ambiguous);
  }
}

TEST(Readings, EqualCountsInKeyOrder) {
  // Twelve samples that agree with nobody: groups s:0 .. s:11 of one each,
  // led in order of mean log-probability ("a" is the likeliest).
  ReadingsFake f;
  std::vector<std::string> texts;
  for (int i = 0; i < 12; ++i) texts.emplace_back(1, char('a' + i));
  f.samples(texts);
  for (std::int32_t s = 0; s < 12; ++s) f.answers(s, false);
  Reasoner r(f.engine);
  const Readings rd = r.readings(kAsk, 12);
  // Group keys compare as text, so "s:10" and "s:11" come before "s:2". That puts samples 10 and
  // 11, "k" and "l", right after "b".
  EXPECT_EQ(rd.readings, (std::vector<std::string>{"a", "b", "k", "l", "c", "d", "e", "f", "g", "h", "i", "j"}));
  EXPECT_EQ(rd.counts, std::vector<int>(12, 1));
}

TEST(Readings, ClampsAndNothingFinished) {
  struct Case {
    int samples, launched;
  };
  for (const Case& c : {Case{1, 2}, Case{40, 16}}) {
    SCOPED_TRACE(c.samples);
    ReadingsFake f;  // no scripts: every sample runs to its 60 tokens
    Reasoner r(f.engine);
    const Readings rd = r.readings(kAsk, c.samples);
    // One sample takes the base and the others are forks, so n samples need n - 1 of them: 1 is
    // raised to 2 samples and one fork, 40 is cut to 16 samples and 15 forks.
    EXPECT_EQ(f.engine.forks + f.engine.spec_forks, c.launched - 1);
    EXPECT_TRUE(rd.readings.empty());
    EXPECT_FALSE(rd.ambiguous);
    EXPECT_GT(rd.seconds, 0.0);
    const std::string prompt = f.text(f.engine.log.front().fed.at(0));
    EXPECT_NE(prompt.find("Should I move to Oslo?\n\nDo not answer this yet. In one sentence, say "
                          "exactly what I am asking you for.<|im_end|>"),
              std::string::npos);
  }
  ReadingsFake f;
  Reasoner r(f.engine);
  EXPECT_THROW(r.readings({}, 3), std::invalid_argument);
}

// Every driving call of each operation in turn throws or is interrupted:
// nothing is left behind.
TEST(KindViewsReadings, FaultAtEveryDrivingCall) {
  using Op = std::function<void(Reasoner&)>;
  const std::vector<std::pair<const char*, Op>> ops = {
      {"kind", [](Reasoner& r) { r.kind(kAsk, true, -1); }},
      {"views", [](Reasoner& r) { r.views(kAsk, 3, 30); }},
      {"readings", [](Reasoner& r) { r.readings(kAsk, 3); }},
  };
  for (const auto& [name, op] : ops) {
    for (const FakeEngine::Fault::Kind kind : {FakeEngine::Fault::kThrow, FakeEngine::Fault::kInterrupt}) {
      // Moves the fault one call further each time, on a fresh fake so that the calls count from 1
      // again. The loop has no bound of its own and ends at the break below.
      for (int at = 1;; ++at) {
        SCOPED_TRACE(std::string(name) + " " + std::to_string(at));
        ReadingsFake f;
        f.samples({"AB.", "View: for cost", "B.A"});
        f.answers(1, true);
        f.engine.faults[at] = {kind, "boom", 1};
        Reasoner r(f.engine);
        // An interrupted operation returns normally; a thrown error has to come through with its
        // text unchanged.
        try {
          op(r);
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "boom");
        }
        EXPECT_EQ(f.engine.live(), std::set<std::int32_t>{});
        EXPECT_TRUE(f.engine.errors.empty());
        // Fewer calls than `at` means the fault was never reached and the operation ran to its
        // end. The check comes last, so that undisturbed run is tested for leftovers too.
        if (f.engine.calls < at) break;
        // Stops the test if an operation keeps making more calls and the break is never reached.
        ASSERT_LT(at, 200);
      }
    }
  }
}

}  // namespace
}  // namespace kelvo::reason
