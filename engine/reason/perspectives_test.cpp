// Tests of perspectives on the scripted test engine: the views' analyses,
// the cross-checks read on each judging view's own sequence, the
// classification and the notes, the final writer on the shared prefix, and
// the sequence discipline under faults at every driving call.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/reason/perspectives.h"
#include "engine/reason/reason_fake_testing.h"
#include "engine/reason/reasoner.h"

namespace kelvo::reason {
namespace {

using runtime::FakeEngine;
using testing::StrategyFake;
using Tokens = std::vector<std::int32_t>;

const std::vector<ChatMessage> kAsk = {{"user", "Should I buy the van?"}};
const std::vector<std::string> kViews = {"for cost", "for risk"};

// The model answers by the last user turn of a sequence: a view's prompt
// gets that view's analysis, the notes get the final answer, and a
// cross-check question gets the Yes probability of its claim.
struct PerspectiveFake : StrategyFake {
  PerspectiveFake() {
    engine.max_sequences = 10;
    engine.reply = [this](const Tokens& held) {
      const std::string t = text(held);
      FakeEngine::Reply r;
      if (!t.ends_with("<|im_start|>assistant\n<think>\n\n</think>\n\n")) return r;
      const std::size_t turn = t.rfind("<|im_start|>user\n");
      const std::string asked = t.substr(turn + 17);
      const std::string claim_head = "Another analysis of my question claims: \"";
      if (asked.starts_with(claim_head)) {
        const std::string claim = asked.substr(claim_head.size(), asked.find("\" From what") - claim_head.size());
        questions.insert(claim);
        const double p = verdicts.count(claim) ? verdicts[claim] : 0.5;
        for (const char* w : {"Yes", " Yes", "yes", " yes"}) r.logits[id(w)] = float(std::log(p));
        for (const char* w : {"No", " No", "no", " no"}) r.logits[id(w)] = float(std::log(1 - p));
      } else if (asked.find("Notes for answering my question") != std::string::npos) {
        final_prompt = asked;
        r.script = say(final_answer);
      } else {
        for (std::size_t v = 0; v < kViews.size(); ++v)
          if (asked.find("Look at my question only " + kViews[v] + ".") != std::string::npos) {
            view_prompts.push_back(asked);
            r.script = say(analyses[v]);
          }
      }
      return r;
    };
  }
  Tokens say(const std::string& s) const {
    Tokens out = tok.encode(s, false);
    out.push_back(tok.im_end);
    return out;
  }
  Perspectives run(const PerspectiveOptions& o) {
    Reasoner r(engine);
    Perspectives p = r.perspectives(kAsk, o);
    EXPECT_EQ(engine.live(), std::set<std::int32_t>{});
    EXPECT_TRUE(engine.errors.empty());
    return p;
  }

  std::vector<std::string> analyses = {"Cheap.\nClaim: c zero\nClaim: c one", "Claim: c two\nClaim: c three"};
  std::string final_answer = "Buy it.";
  std::map<std::string, double> verdicts = {{"c zero", 0.7}, {"c one", 0.5}, {"c two", 0.3}, {"c three", 0.7}};
  std::set<std::string> questions;  // claims asked about
  std::vector<std::string> view_prompts;
  std::string final_prompt;
};

PerspectiveOptions options() {
  PerspectiveOptions o;
  o.views = kViews;
  return o;
}

TEST(Perspectives, VerdictsSectionsAndTheAnswer) {
  PerspectiveFake f;
  PerspectiveOptions o = options();
  o.instruction = "Be brief.";
  const Perspectives p = f.run(o);
  ASSERT_EQ(p.claims.size(), 4u);
  EXPECT_EQ(f.questions.size(), 4u);  // each claim judged by the other view
  EXPECT_EQ(f.engine.unsteps.size(), 0u);
  EXPECT_EQ(p.claims[0].verdicts[0], -1.0);
  EXPECT_NEAR(p.claims[0].verdicts[1], 0.7, 1e-6);
  EXPECT_EQ(p.claims[0].kind, Claim::Kind::agreed);
  EXPECT_EQ(p.claims[1].kind, Claim::Kind::one_view);
  EXPECT_EQ(p.claims[2].kind, Claim::Kind::contested);
  EXPECT_EQ(p.claims[2].dispute, 1);
  EXPECT_EQ(p.claims[3].view, 1);
  EXPECT_EQ(p.notes,
            "Agreed from every point of view:\n- c zero\n- c three\n"
            "Contested:\n- c two (seen for risk; disputed for cost)\n"
            "Seen from one point of view, neither confirmed nor disputed by the others:\n"
            "- c one (seen for cost)\n");
  EXPECT_EQ(p.answer, "Buy it.");
  EXPECT_EQ(p.analyses[0], "Cheap.\nClaim: c zero\nClaim: c one");
  int written = 0;
  for (const std::string& a : f.analyses) written += int(f.tok.encode(a, false).size());
  EXPECT_EQ(p.tokens, written + int(f.tok.encode("Buy it.", false).size()));
  EXPECT_NE(f.final_prompt.find("Should I buy the van?\n\nNotes for answering my question, from several "
                                "separate analyses of it compared point by point.\n" + p.notes +
                                "\nNow answer my question directly, to me."),
            std::string::npos);
  EXPECT_NE(f.final_prompt.find("or that anything was agreed or contested. Be brief.<|im_end|>"),
            std::string::npos);
  EXPECT_NE(f.view_prompts[0].find("Look at my question only for cost. Work out what matters from there, "
                                   "then end with at most 3 lines that each start with 'Claim:' and each "
                                   "state one specific point I should take away.<|im_end|>"),
            std::string::npos);
  EXPECT_GT(p.engine.passes, 0);
  // The final writer continues the shared prefix: one create in all.
  EXPECT_EQ(f.engine.creates, 1);
}

TEST(Perspectives, EmptySectionsAndNoClaims) {
  {
    PerspectiveFake f;
    f.verdicts = {{"c zero", 0.9}, {"c one", 0.9}, {"c two", 0.9}, {"c three", 0.9}};
    const Perspectives p = f.run(options());
    EXPECT_EQ(p.notes, "Agreed from every point of view:\n- c zero\n- c one\n- c two\n- c three\n");
  }
  {
    // A view without claims still judges the other's.
    PerspectiveFake f;
    f.analyses[1] = "Nothing to add.";
    const Perspectives p = f.run(options());
    ASSERT_EQ(p.claims.size(), 2u);
    EXPECT_EQ(f.questions, (std::set<std::string>{"c zero", "c one"}));
  }
  {
    PerspectiveFake f;
    f.analyses = {"Fine.", "Fine too."};
    const Perspectives p = f.run(options());
    EXPECT_TRUE(p.claims.empty());
    EXPECT_EQ(p.notes, "");
    EXPECT_EQ(p.answer, "");
    EXPECT_EQ(f.final_prompt, "");
  }
  {
    // At most 0 lines asked for, one still read; a compact note after a line feed.
    PerspectiveFake f;
    PerspectiveOptions o = options();
    o.claims = 0;
    o.compact = true;
    o.answer = false;
    const Perspectives p = f.run(o);
    ASSERT_EQ(p.claims.size(), 2u);
    EXPECT_EQ(p.claims[1].text, "c two");
    EXPECT_NE(f.view_prompts[0].find("at most 0 lines"), std::string::npos);
    EXPECT_NE(f.view_prompts[0].find("should take away.\n" + std::string(kCompactWorking) + "<|im_end|>"),
              std::string::npos);
    EXPECT_EQ(p.answer, "");
  }
}

TEST(Perspectives, AViewThatIsNotCleanJudgesNothing) {
  PerspectiveFake f;
  f.analyses[1] = "Claim: x y";
  f.engine.spec_len = 3;
  f.engine.unstep_ok = false;
  f.engine.on_call = [&](int) {
    // View 1 is the second fork (sequence 2); it drafts three tokens a step,
    // so its end comes with one token after it, which cannot be taken back.
    if (f.engine.log.back().kind == "step_speculative" && f.engine.live().count(2))
      f.engine.set_speculative(2, true);
  };
  const Perspectives p = f.run(options());
  ASSERT_EQ(p.claims.size(), 3u);
  EXPECT_EQ(p.claims[0].verdicts, (std::vector<double>{-1.0, -1.0}));
  EXPECT_EQ(p.claims[0].kind, Claim::Kind::one_view);
  EXPECT_NEAR(p.claims[2].verdicts[0], 0.5, 1e-6);  // view 0 still judges "x y"
}

TEST(Perspectives, Failures) {
  {
    PerspectiveFake f;
    PerspectiveOptions o = options();
    o.views.pop_back();
    Reasoner r(f.engine);
    try {
      r.perspectives(kAsk, o);
      ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "perspectives: two or more views are needed");
    }
    EXPECT_TRUE(f.engine.log.empty());
  }
  for (const std::int32_t room : {1, 2}) {
    SCOPED_TRACE(room);
    PerspectiveFake f;
    f.engine.max_sequences = room;
    Reasoner r(f.engine);
    try {
      r.perspectives(kAsk, options());
      ADD_FAILURE();
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "perspectives: the engine has too few free sequences for the views");
    }
    EXPECT_EQ(f.engine.live(), std::set<std::int32_t>{});
  }
}

TEST(Perspectives, FaultAtEveryDrivingCall) {
  for (const FakeEngine::Fault::Kind kind : {FakeEngine::Fault::kThrow, FakeEngine::Fault::kInterrupt}) {
    for (int at = 1;; ++at) {
      SCOPED_TRACE(std::to_string(at) + (kind == FakeEngine::Fault::kThrow ? " throw" : " interrupt"));
      PerspectiveFake f;
      f.engine.faults[at] = {kind, "boom", 1};
      Reasoner r(f.engine);
      std::string answer;
      bool threw = false;
      try {
        answer = r.perspectives(kAsk, options()).answer;
      } catch (const std::runtime_error& e) {
        threw = true;
        EXPECT_STREQ(e.what(), "boom");
      }
      EXPECT_EQ(f.engine.live(), std::set<std::int32_t>{});
      EXPECT_TRUE(f.engine.errors.empty());
      if (f.engine.calls < at) break;
      EXPECT_EQ(answer, "");  // every fault that was reached cuts the answer
      // An engine error passes through from every stage, the cross-checks included.
      EXPECT_EQ(threw, kind == FakeEngine::Fault::kThrow);
      ASSERT_LT(at, 200);
    }
  }
}

}  // namespace
}  // namespace kelvo::reason
