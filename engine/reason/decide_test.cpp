// Tests of options, rollouts and decide on the scripted test engine: the
// option-major grid and its batches over one Fan, the situation weights, the
// scores with their tie rules, the labels of the notes, the recommendation,
// and the early returns (one option, no free sequence, an interrupted
// rollout), with the sequence discipline under faults at every driving call.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "engine/reason/decide.h"
#include "engine/reason/reason_fake_testing.h"
#include "engine/reason/reasoner.h"

namespace kelvo::reason {
namespace {

using runtime::FakeEngine;
using testing::StrategyFake;
using Tokens = std::vector<std::int32_t>;
using Counts = std::array<int, 3>;  // spellings of good, mixed, bad given logit 0

const std::vector<ChatMessage> kAsk = {{"user", "Rent or buy?"}};
const std::string kSuppose = "Suppose I choose this: ";
const std::string kHappens = "\nAnd suppose this happens: ";

std::vector<std::string> label_pieces() {
  std::vector<std::string> out;
  for (const char* w : {"good", "mixed", "bad"}) {
    std::string cap = w;
    cap[0] = char(cap[0] - 'a' + 'A');
    for (const std::string& v : {std::string(w), " " + std::string(w), cap, " " + cap}) out.push_back(v);
  }
  return out;
}

// The model: options as a list, a rollout text naming its option and
// situation, outcome labels by (option, situation) as counts of spellings
// with logit 0 (the others -inf, so the probabilities are exact), and a
// recommendation for the notes.
struct DecideFake : StrategyFake {
  DecideFake() : StrategyFake(4096, label_pieces()) {
    engine.max_sequences = 8;
    engine.reply = [this](const Tokens& held) {
      const std::string q = asked(held);
      FakeEngine::Reply r;
      if (q.find("Name the courses of action") != std::string::npos) {
        options_prompt = q;
        r.script = say(options_reply);
      } else if (q.find(kSuppose) != std::string::npos) {
        const auto [o, s] = situation_of(q.substr(q.find(kSuppose)));
        r.script = say(o + " / " + s);
      } else if (q.starts_with("All things considered")) {
        const std::string t = text(held);
        const auto [o, s] = situation_of(t.substr(t.rfind(kSuppose)));
        const Counts c = labels.count({o, s}) ? labels[{o, s}] : Counts{1, 0, 0};
        const char* names[3] = {"good", "mixed", "bad"};
        for (int l = 0; l < 3; ++l) {
          std::string cap = names[l];
          cap[0] = char(cap[0] - 'a' + 'A');
          const std::string forms[4] = {names[l], std::string(" ") + names[l], cap, " " + cap};
          for (int k = 0; k < 4; ++k)
            r.logits[id(forms[k])] = k < c[std::size_t(l)] ? 0.0f : -std::numeric_limits<float>::infinity();
        }
      } else if (q.find("Notes for answering my question: each option") != std::string::npos) {
        notes_prompt = q;
        r.script = say(recommendation);
      }
      return r;
    };
  }
  static std::pair<std::string, std::string> situation_of(const std::string& t) {
    const std::size_t a = kSuppose.size(), b = t.find(kHappens);
    const std::size_t c = b + kHappens.size(), d = t.find("\nIn two or three", c);
    return {t.substr(a, b - a), t.substr(c, d - c)};
  }
  void check_clean() {
    EXPECT_EQ(engine.live(), std::set<std::int32_t>{});
    EXPECT_TRUE(engine.errors.empty());
  }

  std::string options_reply = "Option: Rent\nOption: Buy";
  std::map<std::pair<std::string, std::string>, Counts> labels;
  std::string recommendation = "Rent for now.";
  std::string options_prompt, notes_prompt;
};

RolloutOptions two(const std::vector<std::string>& scenarios = {}) {
  RolloutOptions o;
  o.options = {"Rent", "Buy"};
  o.scenarios = scenarios;
  return o;
}

TEST(Options, ClampsAndRepeats) {
  struct Row {
    int max;
    const char* says;
  };
  for (const Row row : {Row{0, "Between 2 and 2 lines."}, Row{1, "Between 2 and 2 lines."},
                        Row{2, "Between 2 and 2 lines."}, Row{12, "Between 2 and 8 lines."}}) {
    DecideFake f;
    f.options_reply = "Option: Rent\n2. Option: **Buy**\nOption: Rent\nOption: Wait";
    Reasoner r(f.engine);
    const std::vector<std::string> got = r.options(kAsk, row.max, 120);
    EXPECT_TRUE(f.options_prompt.ends_with(row.says)) << f.options_prompt;
    EXPECT_NE(f.options_prompt.find("Rent or buy?\n\nDo not answer this yet. Name the courses"), std::string::npos);
    if (row.max <= 2) {
      EXPECT_EQ(got, (std::vector<std::string>{"Rent", "Buy"}));
    } else {
      EXPECT_EQ(got, (std::vector<std::string>{"Rent", "Buy", "Wait"}));  // the repeat once
    }
    f.check_clean();
  }
  DecideFake f;
  f.engine.full = true;
  Reasoner r(f.engine);
  EXPECT_THROW(r.options(kAsk, 4, 120), std::runtime_error);
}

TEST(Rollout, OptionMajorGridInBatchesOverOneFan) {
  for (const int room : {8, 3, 1 + 1}) {
    SCOPED_TRACE(room);
    DecideFake f;
    f.engine.max_sequences = room;
    Reasoner r(f.engine);
    const Rollouts out = r.rollout(kAsk, two());
    ASSERT_EQ(out.rollouts.size(), 6u);
    for (std::size_t k = 0; k < 6; ++k) {
      EXPECT_EQ(out.rollouts[k].option, int(k / 3));
      EXPECT_EQ(out.rollouts[k].scenario, int(k % 3));
      EXPECT_EQ(out.rollouts[k].text, std::string(k < 3 ? "Rent" : "Buy") + " / " + kScenarios[k % 3]);
      EXPECT_EQ(out.rollouts[k].good, 1.0);
      EXPECT_EQ(out.rollouts[k].score, 1.0);
    }
    int tokens = 0;
    for (const Rollout& x : out.rollouts) tokens += int(f.tok.encode(x.text, false).size());
    EXPECT_EQ(out.tokens, tokens);
    EXPECT_EQ(f.engine.creates, 1);  // the Fan's base; every prompt forks it or takes it last
    // Each batch: one feed of the prompts' rests and one of the questions.
    int feeds = 0;
    for (const FakeEngine::Call& c : f.engine.log) feeds += c.kind == "feed";
    // 8: all at once; 3 (two forks a batch): 2, 2 and the last 2 with the
    // base; 2: one fork a batch, the last two together.
    const int batches = room == 8 ? 1 : room == 3 ? 3 : 5;
    EXPECT_EQ(feeds, 1 + 2 * batches) << room;
    EXPECT_EQ(out.best, 0);
    EXPECT_EQ(out.differs, 0);
    EXPECT_GT(out.engine.passes, 0);
    f.check_clean();
  }
}

TEST(Rollout, SituationWeights) {
  // Scores per situation 1, 0.5 and 0 for both options (the second's half
  // of the first's, so its score shows the weights too).
  struct Row {
    std::vector<double> weights;
    std::array<double, 3> used;
  };
  const double third = 1.0 / 3, nan = std::nan(""), inf = std::numeric_limits<double>::infinity();
  const Row rows[] = {
      {{2, 1, 1}, {0.5, 0.25, 0.25}},
      {{}, {third, third, third}},
      {{1, 1}, {third, third, third}},        // wrong length
      {{0, 0, 0}, {third, third, third}},
      {{-1, -2, -3}, {third, third, third}},
      {{-1, 1, 3}, {0, 0.25, 0.75}},
      {{nan, 1, 1}, {0, 0.5, 0.5}},            // a NaN weighs nothing
      {{inf, 1, 1}, {0, 0.5, 0.5}},
  };
  for (const Row& row : rows) {
    DecideFake f;
    f.labels = {{{"Rent", kScenarios[0]}, {1, 0, 0}}, {{"Rent", kScenarios[1]}, {0, 1, 0}},
                {{"Rent", kScenarios[2]}, {0, 0, 1}}};
    RolloutOptions o = two();
    o.weights = row.weights;
    Reasoner r(f.engine);
    const Rollouts out = r.rollout(kAsk, o);
    const double want = row.used[0] * 1 + row.used[1] * 0.5;
    EXPECT_NEAR(out.scores[0], want, 1e-12);
    EXPECT_NEAR(out.scores[1], row.used[0] + row.used[1] + row.used[2], 1e-12);
    EXPECT_EQ(out.worst[0], 0.0);
    EXPECT_EQ(out.differs, 2);  // rent 0 against buy 1
  }
}

TEST(Rollout, BestAndDiffersTies) {
  {
    // Equal totals (0.5): the option with the higher worst wins, also when
    // it comes second.
    DecideFake f;
    const std::string s0 = kScenarios[0], s1 = kScenarios[1], s2 = kScenarios[2];
    f.labels = {{{"Rent", s0}, {1, 0, 0}}, {{"Rent", s1}, {1, 0, 3}}, {{"Rent", s2}, {1, 0, 3}},
                {{"Buy", s0}, {1, 0, 1}},  {{"Buy", s1}, {1, 0, 1}},  {{"Buy", s2}, {1, 0, 1}}};
    Reasoner r(f.engine);
    const Rollouts out = r.rollout(kAsk, two());
    EXPECT_NEAR(out.scores[0], out.scores[1], 1e-12);
    EXPECT_EQ(out.worst[0], 0.25);
    EXPECT_EQ(out.worst[1], 0.5);
    EXPECT_EQ(out.best, 1);
    EXPECT_EQ(out.differs, 0);  // 1 - 0.5, against 0.25 twice
  }
  {
    // Equal totals and worst: the first option; equal spreads: the first situation.
    DecideFake f;
    Reasoner r(f.engine);
    const Rollouts out = r.rollout(kAsk, two({"rain", "sun"}));
    ASSERT_EQ(out.rollouts.size(), 4u);
    EXPECT_EQ(out.best, 0);
    EXPECT_EQ(out.differs, 0);
  }
  DecideFake f;
  Reasoner r(f.engine);
  RolloutOptions one = two();
  one.options.pop_back();
  try {
    r.rollout(kAsk, one);
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "rollout: two or more options are needed");
  }
  EXPECT_TRUE(f.engine.log.empty());
}

TEST(Rollout, StoppedAfterTheFirstBatchKeepsAWholeGrid) {
  DecideFake f;
  f.engine.max_sequences = 4;  // the base and 3 forks: 3 prompts in the first batch
  int feeds = 0;
  f.engine.on_call = [&](int n) {
    // Feeds: the shared prefix, the first batch's rests and its questions,
    // then the second batch's rests.
    if (f.engine.log.back().kind == "feed" && ++feeds == 4) f.engine.faults[n] = {FakeEngine::Fault::kInterrupt, "", 0};
  };
  Reasoner r(f.engine);
  const Rollouts out = r.rollout(kAsk, two());
  ASSERT_EQ(out.rollouts.size(), 6u);
  for (std::size_t k = 0; k < 6; ++k) EXPECT_EQ(out.rollouts[k].text.empty(), k >= 3) << k;
  EXPECT_EQ(out.rollouts[4].score, 0.0);
  EXPECT_EQ(out.scores[1], 0.0);  // Buy never played
  EXPECT_EQ(out.worst[1], 0.0);
  EXPECT_EQ(out.best, 0);
  EXPECT_EQ(out.differs, 0);
  f.check_clean();
}

TEST(Decide, NotesLabelsAndTheRecommendation) {
  DecideFake f;
  const std::string s0 = kScenarios[0], s1 = kScenarios[1], s2 = kScenarios[2];
  f.labels = {{{"Rent", s0}, {2, 1, 2}}, {{"Rent", s1}, {1, 2, 2}}, {{"Rent", s2}, {0, 1, 0}},
              {{"Buy", s0}, {0, 0, 1}},  {{"Buy", s1}, {0, 0, 1}},  {{"Buy", s2}, {0, 1, 0}}};
  DecideOptions o;
  o.guidance = "Be short.";
  Reasoner r(f.engine);
  const Decision d = r.decide(kAsk, o);
  EXPECT_EQ(d.options, (std::vector<std::string>{"Rent", "Buy"}));
  EXPECT_EQ(d.chosen, 0);
  EXPECT_EQ(d.answer, "Rent for now.");
  EXPECT_EQ(d.tokens, d.rollouts.tokens + int(f.tok.encode("Rent for now.", false).size()));
  EXPECT_EQ(f.notes_prompt,
            "Rent or buy?\n\nNotes for answering my question: each option played forward under each "
            "of these situations, and how each turned out.\n"
            "- Rent: when things go about as I expect, good; when the main risk of this choice comes "
            "true, bad; when something I did not plan for changes the situation, mixed\n"
            "- Buy: when things go about as I expect, bad; when the main risk of this choice comes "
            "true, bad; when something I did not plan for changes the situation, mixed\n"
            "The options differ most when things go about as I expect.\n"
            "Taken over all the situations, this option comes out best: Rent.\n"
            "Now answer my question directly, to me. Recommend that option unless you can name "
            "something the notes miss, give the reasons in your own words, and say what would change "
            "the recommendation. Do not mention the notes or that anything was played forward. Be "
            "short.");
  EXPECT_GT(d.seconds, 0);
  f.check_clean();
}

TEST(Decide, ReturnsWithoutAnAnswer) {
  {
    // One option given, and one option found.
    for (const bool given : {true, false}) {
      DecideFake f;
      f.options_reply = "Option: Rent";
      DecideOptions o;
      if (given) o.options = {"Rent"};
      Reasoner r(f.engine);
      const Decision d = r.decide(kAsk, o);
      EXPECT_EQ(d.chosen, -1);
      EXPECT_EQ(d.answer, "");
      EXPECT_TRUE(d.rollouts.rollouts.empty());
      EXPECT_EQ(d.rollouts.best, -1);
      EXPECT_EQ(f.engine.log.empty(), given);
      f.check_clean();
    }
  }
  {
    // No free sequence after the rollout.
    int calls = 0;
    {
      DecideFake f;
      Reasoner r(f.engine);
      r.rollout(kAsk, two());
      calls = f.engine.calls;
    }
    DecideFake f;
    f.engine.on_call = [&](int n) {
      if (n == calls) f.engine.full = true;
    };
    DecideOptions o;
    o.options = {"Rent", "Buy"};
    Reasoner r(f.engine);
    const Decision d = r.decide(kAsk, o);
    EXPECT_EQ(d.chosen, 0);
    EXPECT_EQ(d.rollouts.rollouts.size(), 6u);
    EXPECT_EQ(d.answer, "");
    EXPECT_EQ(f.notes_prompt, "");
    f.check_clean();
  }
  {
    // A rollout stopped part-way: its grid is whole but not all read, so no
    // notes are written (they would call every unplayed outcome good).
    DecideFake f;
    f.engine.max_sequences = 4;
    int steps = 0;
    f.engine.on_call = [&](int n) {
      if (f.engine.log.back().kind == "step_speculative" && ++steps == 2)
        f.engine.faults[n] = {FakeEngine::Fault::kInterrupt, "", 0};
    };
    DecideOptions o;
    o.options = {"Rent", "Buy"};
    Reasoner r(f.engine);
    const Decision d = r.decide(kAsk, o);
    EXPECT_EQ(d.rollouts.rollouts.size(), 6u);
    EXPECT_EQ(d.answer, "");
    EXPECT_EQ(f.notes_prompt, "");
    f.check_clean();
  }
}

// Every driving call of a decide that names its options, in turn, throws or
// is interrupted: the error reaches the caller, an interrupt returns without
// an answer, and nothing is left behind.
// Short situations keep the fault loop quick.
DecideOptions short_decide() {
  DecideOptions o;
  o.scenarios = {"rain", "sun"};
  return o;
}

TEST(Decide, FaultAtEveryDrivingCall) {
  int calls = 0;
  {
    DecideFake f;
    f.engine.max_sequences = 4;
    Reasoner r(f.engine);
    EXPECT_EQ(r.decide(kAsk, short_decide()).answer, "Rent for now.");
    calls = f.engine.calls;
  }
  ASSERT_GT(calls, 6);
  for (int at = 1; at <= calls; ++at)
    for (const bool interrupt : {true, false}) {
      SCOPED_TRACE(::testing::Message() << "call " << at << (interrupt ? " interrupt" : " throw"));
      DecideFake f;
      f.engine.max_sequences = 4;
      f.engine.faults[at] = {interrupt ? FakeEngine::Fault::kInterrupt : FakeEngine::Fault::kThrow, "boom"};
      Reasoner r(f.engine);
      if (interrupt) {
        EXPECT_EQ(r.decide(kAsk, short_decide()).answer, "");
      } else {
        try {
          r.decide(kAsk, short_decide());
          ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "boom");
        }
      }
      f.check_clean();
    }
}

}  // namespace
}  // namespace kelvo::reason
