// Tests of cases on the scripted test engine: the split prompt and its
// clamps, the working text in the case and direct prompts, the direct path,
// the case workers in batches and the conclusions read from them, the
// summary and the final answer, the calculator in the workers, partial texts
// after an interrupt, the sequence discipline under faults at every driving
// call; and the JSON hooks.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/reason/calculator.h"
#include "engine/reason/cases.h"
#include "engine/reason/reason_fake_testing.h"
#include "engine/reason/reasoner.h"

namespace kelvo::reason {
namespace {

using runtime::FakeEngine;
using testing::StrategyFake;
using Tokens = std::vector<std::int32_t>;

const std::string kQuestion = "Which box holds the key?";
const std::vector<ChatMessage> kAsk = {{"user", kQuestion}};
const std::string kCaseHead = "Assume this: ";
const std::string kCaseTail = "\nWork out what follows from my conditions under this assumption.";
const std::string kSummaryHead = "These cases were worked out separately";

// The split, a worker per assumption, the final and the direct answer, each
// recognised by its prompt.
struct CasesFake : StrategyFake {
  CasesFake() {
    engine.max_sequences = 8;
    engine.reply = [this](const Tokens& held) {
      const std::string q = asked(held);
      FakeEngine::Reply r;
      if (q.empty()) return r;
      const std::size_t head = q.find(kCaseHead);
      if (q.find("First split it into cases") != std::string::npos) {
        split_prompt = q;
        r.script = say(split);
      } else if (head != std::string::npos && q.find(kCaseTail) != std::string::npos) {
        const std::size_t a = head + kCaseHead.size();
        const std::string assumption = q.substr(a, q.find(kCaseTail) - a);
        case_prompts[assumption] = q;
        r.script = say(workers.count(assumption) ? workers[assumption] : "So.\nResult: " + assumption);
      } else if (q.find(kSummaryHead) != std::string::npos) {
        final_prompt = q;
        r.script = say(final_answer);
      } else {
        direct_prompt = q;
        r.script = say(direct_answer);
      }
      return r;
    };
  }
  Cases run(const CasesOptions& o) {
    Reasoner r(engine);
    Cases c = r.cases(kAsk, o);
    EXPECT_EQ(engine.live(), std::set<std::int32_t>{});
    EXPECT_TRUE(engine.errors.empty());
    return c;
  }
  int tokens(const std::string& reply) const { return int(say(reply).size()); }
  // Interrupts the driving call that would take step `n` (from 1).
  void interrupt_step(int n) {
    engine.on_call = [this, n, steps = 0](int call) mutable {
      if (engine.log.back().kind.starts_with("step") && ++steps == n)
        engine.faults[call] = {FakeEngine::Fault::kInterrupt, "", 0};
    };
  }
  int steps() const {
    int n = 0;
    for (const FakeEngine::Call& c : engine.log) n += c.kind.starts_with("step") ? 1 : 0;
    return n;
  }

  std::string split = "Case: box 1\nCase: box 2\nCase: neither";
  std::map<std::string, std::string> workers;
  std::string final_answer = "Box 2 it is.";
  std::string direct_answer = "Box 1, surely.";
  std::string split_prompt, final_prompt, direct_prompt;
  std::map<std::string, std::string> case_prompts;
};

TEST(Cases, SplitWorkSummariseAnswer) {
  CasesFake f;
  f.engine.max_sequences = 3;  // the Fan's own and two forks: batches of 2 and 1
  f.workers = {{"box 1", "If box 1 holds it.\nResult: 12\nContradiction: breaks the budget"},
               {"box 2", "contradiction: none\n**result:** 7."},
               {"neither", "Nothing follows."}};
  CasesOptions o;
  o.guidance = "Be brief.";
  const Cases c = f.run(o);
  EXPECT_EQ(c.split, f.split);
  ASSERT_EQ(c.cases.size(), 3u);
  EXPECT_EQ(c.cases[0].assumption, "box 1");
  EXPECT_EQ(c.cases[0].text, f.workers["box 1"]);
  EXPECT_EQ(c.cases[0].conclusion, "Contradiction: breaks the budget");
  EXPECT_TRUE(c.cases[0].contradiction);
  EXPECT_EQ(c.cases[1].conclusion, "result: 7");
  EXPECT_FALSE(c.cases[1].contradiction);
  EXPECT_EQ(c.cases[2].conclusion, "");
  EXPECT_FALSE(c.cases[2].contradiction);
  for (const CaseLine& k : c.cases) {
    EXPECT_TRUE(k.ended);
    EXPECT_EQ(k.tokens, f.tokens(k.text) - 1);  // without the end token
  }
  EXPECT_EQ(c.answer, f.final_answer);
  EXPECT_EQ(f.final_prompt, kQuestion +
                                "\n\nThese cases were worked out separately and together cover every "
                                "possibility:\n- box 1 -> Contradiction: breaks the budget\n- box 2 -> result: 7"
                                "\n- neither -> no conclusion reached\nAnswer my question from these "
                                "conclusions in a few lines. Do not work the question out again; where two "
                                "cases disagree, go with the one that meets every condition. Be brief.");
  EXPECT_EQ(f.case_prompts["neither"], kQuestion + "\n\n" + case_ask("neither"));
  int tokens = f.tokens(f.split) + f.tokens(f.final_answer);
  for (const auto& [a, w] : f.workers) tokens += f.tokens(w);
  EXPECT_EQ(c.tokens, tokens - 5);  // five end tokens
  // The Fan's own sequence, a speculative fork for the split, one ordinary
  // fork per case; the answer continues on the Fan's sequence.
  EXPECT_EQ(f.engine.creates, 1);
  EXPECT_EQ(f.engine.spec_forks, 1);
  EXPECT_EQ(f.engine.forks, 3);
  EXPECT_GT(c.engine.tokens_sampled, 0);
}

TEST(Cases, SplitPromptClamps) {
  const std::pair<int, int> rows[] = {{0, 2}, {1, 2}, {6, 6}, {40, 16}};
  for (const auto& [asked, shown] : rows) {
    SCOPED_TRACE(asked);
    CasesFake f;
    CasesOptions o;
    o.max_cases = asked;
    f.run(o);
    EXPECT_EQ(f.split_prompt, kQuestion +
                                  "\n\nDo not solve this yet. First split it into cases: pick the one unknown "
                                  "whose value decides the most, and write one line for each value or option "
                                  "it could take, each line starting with 'Case:'. Between 2 and " +
                                  std::to_string(shown) +
                                  " lines, which together must cover every possibility. Write only those lines.");
  }
  // Lines past the clamp are not worked.
  CasesFake f;
  f.split = "Case: a\nCase: b\nCase: c";
  CasesOptions o;
  o.max_cases = 2;
  EXPECT_EQ(f.run(o).cases.size(), 2u);
}

// A split with fewer than two cases answers in one piece of case_tokens +
// answer_tokens on the Fan's own sequence.
TEST(Cases, DirectPath) {
  for (const std::string split : {"Case: box 1", "I cannot split this.", ""}) {
    SCOPED_TRACE(split);
    CasesFake f;
    f.split = split;
    f.direct_answer = "abcdefghijk";
    CasesOptions o;
    o.case_tokens = 3;
    o.answer_tokens = 4;
    const Cases c = f.run(o);
    EXPECT_EQ(c.split, split);
    EXPECT_TRUE(c.cases.empty());
    EXPECT_EQ(c.answer, "abcdefg");
    EXPECT_EQ(f.direct_prompt, kQuestion);  // equal to the bare prompt
    EXPECT_EQ(f.final_prompt, "");
    EXPECT_EQ(c.tokens, f.tokens(split) - 1 + 7);
    EXPECT_EQ(f.engine.creates, 1);
    EXPECT_EQ(f.engine.forks, 0);
  }
}

// The working text: what the case prompts end with, and the direct prompt.
TEST(Cases, WorkingText) {
  const std::string cw = kCompactWorking, an = kArithmeticNote;
  struct Row {
    bool compact, calculator;
    std::string guidance;
    std::string case_end;     // after case_ask(assumption)
    std::string direct_text;  // after the question and a blank line; "" none
  };
  const Row rows[] = {
      {false, false, "", "", ""},
      {false, true, "", "\n" + an, an},
      {true, false, "", "\n" + cw, cw},
      {true, true, "", "\n" + cw + " " + an, cw + " " + an},
      {true, true, "Be brief.", "\n" + cw + " " + an, "Be brief.\n" + cw + " " + an},
      {false, false, "Be brief.", "", "Be brief."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << row.compact << row.calculator << row.guidance);
    CasesOptions o;
    o.compact = row.compact;
    o.calculator = row.calculator;
    o.guidance = row.guidance;
    CasesFake f;
    f.run(o);
    EXPECT_EQ(f.case_prompts["box 2"], kQuestion + "\n\n" + case_ask("box 2") + row.case_end);
    EXPECT_TRUE(f.split_prompt.ends_with("Write only those lines."));
    CasesFake g;
    g.split = "Case: only one";
    g.run(o);
    EXPECT_EQ(g.direct_prompt, kQuestion + (row.direct_text.empty() ? "" : "\n\n" + row.direct_text));
  }
}

TEST(Cases, Conclusions) {
  struct Row {
    std::string text, conclusion;
    bool contradiction;
  };
  const Row rows[] = {
      {"Work.\nResult: 12\nContradiction: breaks the budget", "Contradiction: breaks the budget", true},
      {"contradiction: none\nresult: 7", "result: 7", false},
      {"So the RESULT: **5** holds.\nThat is all.", "RESULT: 5 holds", false},
      {"Result: 3\nA long wait is a Contradiction:  `too late`.", "Contradiction:  too late", true},
      {"Nothing follows.", "", false},
  };
  CasesFake f;
  f.split = "";
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    f.split += "Case: c" + std::to_string(i) + "\n";
    f.workers["c" + std::to_string(i)] = rows[i].text;
  }
  const Cases c = f.run(CasesOptions{});
  ASSERT_EQ(c.cases.size(), std::size(rows));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].text);
    EXPECT_EQ(c.cases[i].conclusion, rows[i].conclusion);
    EXPECT_EQ(c.cases[i].contradiction, rows[i].contradiction);
  }
  EXPECT_NE(f.final_prompt.find("\n- c4 -> no conclusion reached\nAnswer my question"), std::string::npos);
}

// With the calculator every writer fills in the value after working that
// ends in "="; without it the model's own digits stay.
TEST(Cases, CalculatorInTheWorkers) {
  for (const bool calculator : {false, true}) {
    CasesFake f;
    f.workers["box 1"] = "3 * 4 =9\nResult: 9";
    CasesOptions o;
    o.calculator = calculator;
    const Cases c = f.run(o);
    EXPECT_EQ(c.cases[0].text, calculator ? "3 * 4 = 12\nResult: 9" : "3 * 4 =9\nResult: 9");
  }
}

// An interrupt while writing keeps what was written: in the split (nothing
// after it runs), in a case batch (no case is stored, no answer), in the
// direct and in the final answer.
TEST(Cases, InterruptKeepsWhatWasWritten) {
  {
    CasesFake f;
    f.interrupt_step(4);
    const Cases c = f.run(CasesOptions{});
    EXPECT_EQ(c.split, "Cas");
    EXPECT_TRUE(c.cases.empty());
    EXPECT_EQ(c.answer, "");
    EXPECT_EQ(c.tokens, 3);
  }
  {
    CasesFake f;
    f.interrupt_step(f.tokens(f.split) + 2);
    const Cases c = f.run(CasesOptions{});
    ASSERT_EQ(c.cases.size(), 3u);
    for (const CaseLine& k : c.cases) {
      EXPECT_EQ(k.text, "");
      EXPECT_EQ(k.conclusion, "");
    }
    EXPECT_EQ(c.answer, "");
    EXPECT_EQ(f.final_prompt, "");
    EXPECT_EQ(c.tokens, f.tokens(f.split) - 1);
  }
  for (const bool direct : {false, true}) {
    SCOPED_TRACE(direct ? "direct" : "final");
    CasesFake clean;
    if (direct) clean.split = "Case: box 1";
    clean.run(CasesOptions{});
    const std::string& reply = direct ? clean.direct_answer : clean.final_answer;
    CasesFake f;
    f.split = clean.split;
    f.interrupt_step(clean.steps() - f.tokens(reply) + 4);  // the answer's fourth step
    const Cases c = f.run(CasesOptions{});
    EXPECT_EQ(c.answer, reply.substr(0, 3));
    EXPECT_EQ(c.cases.size(), direct ? 0u : 3u);
  }
}

void expect_error(Reasoner& r, const char* message) {
  try {
    r.cases(kAsk, CasesOptions{});
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), message);
  }
}

// Every driving call of a cases run, in turn, throws or is interrupted: the
// error reaches the caller, an interrupt returns a result, and nothing is
// left behind. With no sequence besides the Fan's own, the split cannot fork.
TEST(Cases, FaultAtEveryDrivingCall) {
  int calls = 0;
  {
    CasesFake f;
    f.engine.max_sequences = 2;  // cases in batches of one
    f.run(CasesOptions{});
    calls = f.engine.calls;
  }
  ASSERT_GT(calls, 6);
  for (int at = 1; at <= calls; ++at)
    for (const bool interrupt : {true, false}) {
      SCOPED_TRACE(::testing::Message() << "call " << at << (interrupt ? " interrupt" : " throw"));
      CasesFake f;
      f.engine.max_sequences = 2;
      f.engine.faults[at] = {interrupt ? FakeEngine::Fault::kInterrupt : FakeEngine::Fault::kThrow, "boom", 0};
      Reasoner r(f.engine);
      if (interrupt) {
        const Cases c = r.cases(kAsk, CasesOptions{});
        EXPECT_TRUE(std::string("Box 2 it is.").starts_with(c.answer)) << c.answer;  // what was written
      } else {
        expect_error(r, "boom");
      }
      EXPECT_EQ(f.engine.live(), std::set<std::int32_t>{});
      EXPECT_TRUE(f.engine.errors.empty());
    }
  CasesFake f;
  f.engine.max_sequences = 1;
  Reasoner r(f.engine);
  expect_error(r, "the engine has no free sequence");
  EXPECT_EQ(f.engine.live(), std::set<std::int32_t>{});
  EXPECT_THROW(r.cases({{"assistant", "Hi"}}, CasesOptions{}), std::invalid_argument);
}

TEST(CasesJson, AcceptJson) {
  struct Row {
    std::vector<std::string> keys;
    std::string text;
    bool accepted;
  };
  const Row rows[] = {
      {{}, "[1,2]", true},
      {{}, "Here: {\"b\": 1} done", true},
      {{"a"}, "[1,2]", false},
      {{"a"}, "The answer is {\"x\": 1, \"a\": null} as asked.", true},
      {{"a", "b"}, "{\"a\": 1}", false},
      {{"a", "b"}, "{\"b\": 2, \"a\": 1}", true},
      {{}, "no brackets at all", false},
      {{"a"}, "no brackets at all", false},
      {{}, "{not json}", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(accept_json(row.keys)(row.text), row.accepted);
  }
}

TEST(CasesJson, KeyJson) {
  const std::pair<std::string, std::string> rows[] = {
      {"{\"city\": \"  Paris \"}", "j:paris"},
      {"{\"city\": \"\\tSAINT-\\u00c9tienne\\n\"}", "j:saint-\xc3\x89tienne"},
      {"{\"city\": true}", "j:true"},
      {"It is {\"city\": {\"name\": \"Nice\", \"n\": [1, 2]}}.", "j:{\"name\":\"Nice\",\"n\":[1,2]}"},
      {"{\"city\": \"Rome\", \"city\": \"Oslo\"}", "j:oslo"},
      {"{\"town\": \"Paris\"}", ""},
      {"[\"city\"]", ""},
      {"Paris", ""},
  };
  const auto key = key_json("city");
  for (const auto& [text, expected] : rows) {
    SCOPED_TRACE(text);
    EXPECT_EQ(key(text), expected);
  }
}

}  // namespace
}  // namespace kelvo::reason
