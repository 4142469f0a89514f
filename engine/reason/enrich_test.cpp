// Tests of enrich on the scripted test engine: the kinds asked on forks of
// the answer's sequence, the points read from the replies, the Yes/No checks,
// the selection with its word-overlap test, the appendix, the context edge,
// the handed-back sequence, and the sequence discipline under faults.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/reason/enrich.h"
#include "engine/reason/reason_fake_testing.h"
#include "engine/reason/reasoner.h"

namespace kelvo::reason {
namespace {

using runtime::FakeEngine;
using testing::StrategyFake;
using Tokens = std::vector<std::int32_t>;

const std::vector<ChatMessage> kAsk = {{"user", "Should I move to Oslo?"}};
const std::string kAnswer = "Yes, move.";
const std::string kAddHead = "Do not repeat or rewrite your answer above. Add one thing to it: ";
const std::string kCheckHead = "Someone suggests adding this to your answer: \"";

// Replies by kind of addition (the kind's first word) and Yes probabilities
// by point.
struct EnrichFake : StrategyFake {
  explicit EnrichFake(std::int32_t context = 4096) : StrategyFake(context) {
    engine.max_sequences = 8;
    engine.reply = [this](const Tokens& held) {
      const std::string q = asked(held);
      FakeEngine::Reply r;
      if (q.starts_with(kAddHead)) {
        const std::string kind = q.substr(kAddHead.size());
        for (const auto& [head, reply] : replies)
          if (kind.starts_with(head)) r.script = say(reply);
        kinds_asked.push_back(kind.substr(0, kind.find(". Reply with")));
      } else if (q.starts_with(kCheckHead)) {
        const std::string point = q.substr(kCheckHead.size(), q.find("\" Is it correct") - kCheckHead.size());
        checked.insert(point);
        const double p = yes.count(point) ? yes[point] : 0.5;
        for (const char* w : {"Yes", " Yes", "yes", " yes"}) r.logits[id(w)] = float(std::log(p));
        for (const char* w : {"No", " No", "no", " no"}) r.logits[id(w)] = float(std::log(1 - p));
      }
      return r;
    };
  }
  Enriched run(const EnrichOptions& o, const std::string& answer = kAnswer) {
    Reasoner r(engine);
    Enriched e = r.enrich(kAsk, answer, o);
    if (e.sequence != -1) engine.release(e.sequence);
    EXPECT_EQ(engine.live(), std::set<std::int32_t>{});
    EXPECT_TRUE(engine.errors.empty());
    return e;
  }

  std::map<std::string, std::string> replies = {
      {"something that could go wrong", "Point: Winters are dark for months."},
      {"what someone who disagrees", "Point: Rents in Oslo are high."},
      {"something that matters", "Point: You will need a work permit."},
      {"what I should check", "Point: Check the job offer in writing."},
  };
  std::map<std::string, double> yes = {{"Winters are dark for months.", 0.9},
                                       {"Rents in Oslo are high.", 0.6},
                                       {"You will need a work permit.", 0.3},
                                       {"Check the job offer in writing.", 0.8}};
  std::vector<std::string> kinds_asked;
  std::set<std::string> checked;  // points asked about
};

TEST(Enrich, FourKindsCheckedOrderedAndAppended) {
  EnrichFake f;
  const Enriched e = f.run(EnrichOptions{});
  EXPECT_EQ(e.asked, 4);
  EXPECT_EQ(f.kinds_asked, kAdditions);
  ASSERT_EQ(e.additions.size(), 4u);
  EXPECT_EQ(f.checked.size(), 4u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(e.additions[std::size_t(i)].row, i);
  EXPECT_NEAR(e.additions[2].p_yes, 0.3, 1e-6);
  // The three best by Yes (0.9, 0.8, 0.6) pass 0.5; the permit is below it.
  EXPECT_EQ(e.additions[0].kept && e.additions[1].kept && e.additions[3].kept, true);
  EXPECT_FALSE(e.additions[2].kept);
  // Appended in the order of the kinds, not by probability.
  EXPECT_EQ(e.appendix,
            "\n\nAlso worth knowing:\n- Winters are dark for months.\n- Rents in Oslo are high.\n"
            "- Check the job offer in writing.");
  EXPECT_EQ(e.text, kAnswer + e.appendix);
  EXPECT_EQ(e.answer, kAnswer);
  int written = 0;
  for (const auto& [head, reply] : f.replies) written += int(f.tok.encode(reply, false).size());
  EXPECT_EQ(e.tokens, written);
  EXPECT_GT(e.engine.passes, 0);
  // The questions close the open answer turn first; all go in one feed.
  int question_feeds = 0;
  for (const FakeEngine::Call& c : f.engine.log)
    if (c.kind == "feed" && c.fed.size() == 4) {
      ++question_feeds;
      EXPECT_TRUE(f.text(c.fed[0]).starts_with("<|im_end|>\n<|im_start|>user\n" + kAddHead));
    }
  EXPECT_EQ(question_feeds, 1);
}

TEST(Enrich, TwoFreeSequencesAskTwoKinds) {
  EnrichFake f;
  f.engine.max_sequences = 3;  // the answer's sequence and two forks
  const Enriched e = f.run(EnrichOptions{});
  EXPECT_EQ(e.asked, 2);
  ASSERT_EQ(e.additions.size(), 2u);
  EXPECT_EQ(e.additions[1].text, "Rents in Oslo are high.");
}

TEST(Enrich, PointsReadFromReplies) {
  struct Row {
    const char* reply;
    const char* point;  // "" for none
  };
  const Row rows[] = {
      {"1. **POINT:** **Winters are dark.**", "Winters are dark."},
      {"- point: plain text", "plain text"},
      {"Some words first\n  ## Point: after a heading mark", "after a heading mark"},
      {"None", ""},
      {"Point:\nPoint: a later line", ""},
      {"Point: **  **", ""},
      {"Pointless remark", ""},
  };
  for (const Row& row : rows) {
    EnrichFake f;
    EnrichOptions o;
    o.additions = {"what I should check"};
    o.min_yes = 0;
    f.replies = {{"what I should check", row.reply}};
    const Enriched e = f.run(o);
    SCOPED_TRACE(row.reply);
    EXPECT_EQ(e.asked, 1);
    if (*row.point == 0) {
      EXPECT_TRUE(e.additions.empty());
      EXPECT_EQ(e.text, kAnswer);
    } else {
      ASSERT_EQ(e.additions.size(), 1u);
      EXPECT_EQ(e.additions[0].text, row.point);
    }
  }
}

TEST(Enrich, SamePoint) {
  struct Row {
    const char* a;
    const char* b;
    bool same;
  };
  const Row rows[] = {
      {"alpha beta gamma", "ALPHA, beta! delta epsilon zeta", true},  // 3 and 5 share 2: 4 > 3
      {"alpha beta", "alpha delta epsilon zeta", false},             // 2 and 4 share 1: 2 is not > 2
      {"an ox is by me", "an ox is by me", false},                   // no word of 3 bytes
      {"", "", false},
      {"caf\xc3\xa9s and bars", "cafs and bars", true},              // a multi-byte letter separates
      {"x42 abc", "X42 abd", false},
  };
  for (const Row& r : rows) EXPECT_EQ(same_point(r.a, r.b), r.same) << r.a << " | " << r.b;
}

TEST(Enrich, SelectionRules) {
  for (const int keep : {0, -2}) {
    // keep 0 (or below): every point listed and checked, none kept.
    EnrichFake f;
    EnrichOptions o;
    o.keep = keep;
    const Enriched e = f.run(o);
    EXPECT_EQ(e.additions.size(), 4u);
    EXPECT_EQ(f.checked.size(), 4u);
    for (const Addition& a : e.additions) EXPECT_FALSE(a.kept);
    EXPECT_EQ(e.appendix, "");
    EXPECT_EQ(e.text, kAnswer);
  }
  {
    // Every point below min_yes.
    EnrichFake f;
    EnrichOptions o;
    o.min_yes = 0.95;
    const Enriched e = f.run(o);
    EXPECT_EQ(e.additions.size(), 4u);
    EXPECT_EQ(e.text, kAnswer);
  }
  {
    // min_yes 0: no reading, the first `keep` distinct points in the order
    // of the kinds; a near-duplicate is passed over.
    EnrichFake f;
    f.replies["what someone who disagrees"] = "Point: winters are dark for many months.";
    EnrichOptions o;
    o.min_yes = 0;
    o.keep = 2;
    o.heading = "  Before you go:  ";
    const Enriched e = f.run(o);
    EXPECT_TRUE(f.checked.empty());
    for (const Addition& a : e.additions) EXPECT_EQ(a.p_yes, -1.0);
    EXPECT_EQ(e.appendix,
              "\n\nBefore you go:\n- Winters are dark for months.\n- You will need a work permit.");
  }
}

TEST(Enrich, ContextEdge) {
  // With a context of 4096 and 90 tokens per reply, 3805 tokens of prompt
  // and answer are enriched and 3806 come back unchanged.
  for (const int total : {3805, 3806}) {
    EnrichFake f(4096);
    f.engine.max_sequences = 1;  // no fork: enrich_from runs and asks nothing
    const std::size_t prompt = prompt_with(f.tok, kAsk, "").size();
    const std::string answer(std::size_t(total) - prompt, 'a');
    EnrichOptions o;
    o.keep_sequence = true;
    Reasoner r(f.engine);
    const Enriched e = r.enrich(kAsk, answer, o);
    EXPECT_EQ(e.text, answer);
    EXPECT_EQ(e.asked, 0);
    if (total == 3805) {
      ASSERT_NE(e.sequence, -1);
      EXPECT_EQ(f.engine.length(e.sequence), 3805);
      f.engine.release(e.sequence);
    } else {
      EXPECT_EQ(e.sequence, -1);
      EXPECT_TRUE(f.engine.log.empty());
    }
    EXPECT_EQ(f.engine.live(), std::set<std::int32_t>{});
  }
}

TEST(Enrich, KeepSequenceLeavesItsTokens) {
  EnrichFake f;
  const std::int32_t s = f.engine.create();
  Tokens held = prompt_with(f.tok, kAsk, "");
  for (std::int32_t t : f.say(kAnswer)) held.push_back(t);
  ASSERT_TRUE(f.engine.feed(s, held));
  EnrichOptions o;
  o.keep_sequence = true;
  Reasoner r(f.engine);
  const Enriched e = r.enrich(s, kAnswer, o);
  EXPECT_EQ(e.sequence, s);
  EXPECT_EQ(f.engine.held(s), held);
  EXPECT_EQ(e.additions.size(), 4u);
  EXPECT_NE(e.appendix, "");
  // The answer's turn was closed: the questions do not close it again.
  for (const FakeEngine::Call& c : f.engine.log) {
    if (c.kind == "feed" && c.fed.size() == 4) {
      EXPECT_TRUE(f.text(c.fed[0]).starts_with("\n<|im_start|>user\n"));
    }
  }
  EXPECT_EQ(f.engine.live(), std::set<std::int32_t>{s});
  // Without keep_sequence the sequence given is released.
  const Enriched again = r.enrich(s, kAnswer, EnrichOptions{});
  EXPECT_EQ(again.sequence, -1);
  EXPECT_EQ(f.engine.live(), std::set<std::int32_t>{});
  EXPECT_TRUE(f.engine.errors.empty());
}

TEST(Enrich, Failures) {
  {
    EnrichFake f;
    f.engine.full = true;
    Reasoner r(f.engine);
    try {
      r.enrich(kAsk, kAnswer, EnrichOptions{});
      ADD_FAILURE();
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "enrich: the engine has no free sequence");
    }
  }
  {
    EnrichFake f;
    Reasoner r(f.engine);
    EXPECT_THROW(r.enrich({{"assistant", "hi"}}, kAnswer, EnrichOptions{}), std::invalid_argument);
    EXPECT_TRUE(f.engine.log.empty());
  }
}

// Every driving call of an enrich, in turn, throws or is interrupted: the
// error reaches the caller, an interrupt gives the answer back (with the
// points unchecked when it hits the checks), and nothing is left behind,
// also with keep_sequence.
TEST(Enrich, FaultAtEveryDrivingCall) {
  int calls = 0;
  {
    EnrichFake f;
    f.run(EnrichOptions{});
    calls = f.engine.calls;
  }
  ASSERT_GT(calls, 4);
  for (int at = 1; at <= calls; ++at)
    for (const bool interrupt : {true, false})
      for (const bool keep : {false, true}) {
        SCOPED_TRACE(::testing::Message() << "call " << at << (interrupt ? " interrupt" : " throw"));
        EnrichFake f;
        f.engine.faults[at] = {interrupt ? FakeEngine::Fault::kInterrupt : FakeEngine::Fault::kThrow, "boom"};
        EnrichOptions o;
        o.keep_sequence = keep;
        Reasoner r(f.engine);
        if (interrupt) {
          const Enriched e = r.enrich(kAsk, kAnswer, o);
          EXPECT_EQ(e.text, kAnswer);
          for (const Addition& a : e.additions) EXPECT_FALSE(a.kept);
          if (e.sequence != -1) f.engine.release(e.sequence);
        } else {
          try {
            r.enrich(kAsk, kAnswer, o);
            ADD_FAILURE() << "no error";
          } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "boom");
          }
        }
        EXPECT_EQ(f.engine.live(), std::set<std::int32_t>{});
        EXPECT_TRUE(f.engine.errors.empty());
      }
}

}  // namespace
}  // namespace kelvo::reason
