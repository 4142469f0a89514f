// deliberation_e2e_test.cpp: whole deliberations on the scripted mock engine,
// from the request to the closing event: the event order of every effort,
// notes and pruning, replays of one seed, answer-now and stop landing at
// every stage, prefix reuse on a second question, the services that ride on
// a run (receipt, learning, judge, self-test) and the follow-ups; then the
// same deliberations through the kelvo-engine program, with the busy and
// give-way rules of its long commands.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/mock/e2e_testing.h"
#include "engine/mock/mock_engine.h"
#include "engine/mock/mock_engine_testing.h"
#include "engine/protocol/engine_process_testing.h"
#include "engine/protocol/json/json.h"
#include "engine/runtime/request.h"

namespace kelvo {
namespace {
using e2e::MockRun;
using e2e::of_type;
using runtime::Deliberator;
using runtime::Request;

constexpr const char* kQuestion = "Should we price per seat or per pilot?";

Request request(const std::string& effort, std::uint64_t seed = 0) {
  Request r;
  r.run = "r-1";
  r.message = kQuestion;
  r.effort = effort;
  r.seed = seed;
  return r;
}

bool has_type(const std::vector<json::Value>& events, const std::string& type) {
  return !of_type(events, type).empty();
}

// The phase of a deliberation an event belongs to; phases never go back.
// Rounds and the pauses between them interleave, so they share a phase. A
// warning belongs to the step that meets its cause (`script_restricted` at
// the start, `all_lines_failed` at the finish ...): it may come in any phase.
int phase_of(const std::string& type) {
  static const std::pair<const char*, int> kPhases[] = {
      {"meta", 0},          {"cycle.start", 1},   {"warning", 2},      {"propose.delta", 3},
      {"propose.done", 3},  {"direct", 4},        {"playbook.auto", 4}, {"fork", 4},
      {"round.start", 5},   {"branch.start", 5},  {"branch.delta", 5}, {"branch.done", 5},
      {"baseline.done", 5}, {"note", 5},          {"score", 5},        {"prune", 5},
      {"board", 5},         {"collapse", 6},      {"outline", 7},      {"reflect.delta", 7},
      {"reflect.done", 7},  {"memory.suggest", 8}, {"result", 9},      {"stopped", 9},
      {"error", 9}};
  for (const auto& [name, phase] : kPhases) {
    if (type == name) return phase;
  }
  return -1;
}

// Checks what every deliberation stream holds: known events in phase order,
// exactly one closing event and it last, and inside the rounds each round's
// notes after its lines ended and before the next round started.
void expect_in_order(const std::vector<json::Value>& events) {
  ASSERT_FALSE(events.empty());
  int phase = 0;
  std::int64_t round = 0;
  std::map<std::int64_t, std::set<std::int64_t>> done;  // round -> lines ended in it
  for (std::size_t i = 0; i < events.size(); ++i) {
    const json::Value& e = events[i];
    const std::string type = e["type"].as_string();
    SCOPED_TRACE("event " + std::to_string(i) + " " + e.dump().substr(0, 300));
    const int p = phase_of(type);
    ASSERT_GE(p, 0) << "unknown event";
    if (type != "warning") {
      EXPECT_GE(p, phase) << "out of order";
      phase = std::max(phase, p);
    }
    EXPECT_EQ(p == 9, i + 1 == events.size()) << "the closing event must come last, once";
    EXPECT_EQ(e["run"].as_string(), "r-1");
    if (type == "round.start") {
      EXPECT_EQ(e["round"].as_int(0), round + 1);
      round = e["round"].as_int(0);
    } else if (type == "branch.done") {
      EXPECT_EQ(e["round"].as_int(0), round);
      done[round].insert(e["id"].as_int(-1));
    } else if (type == "note") {
      EXPECT_EQ(e["round"].as_int(0), round);
      EXPECT_TRUE(done[round].count(e["id"].as_int(-1))) << "a note before its line ended";
    }
  }
}

// ---- Whole deliberations ---------------------------------------------------

TEST(DeliberationE2E, EachEffortRunsToResultInOrder) {
  struct Case {
    const char* effort;
    bool direct;           // answered without lines
    std::int64_t rounds;   // round.start events
    std::size_t lines;     // lines forked
  };
  const Case cases[] = {
      {"quick", true, 0, 0},
      {"balanced", false, 2, 3},
      {"deep", false, 3, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.effort);
    MockRun m("{}");
    const std::vector<json::Value> events = m.deliberate(request(c.effort));
    expect_in_order(events);
    ASSERT_EQ(events.back()["type"].as_string(), "result");
    const json::Value& result = events.back();
    EXPECT_TRUE(has_type(events, "propose.done"));
    EXPECT_EQ(of_type(events, "round.start").size(), static_cast<std::size_t>(c.rounds));
    EXPECT_EQ(result["rounds"].as_int(-1), c.rounds);
    EXPECT_FALSE(result["answer"].as_string().empty());
    EXPECT_TRUE(result["receipt"].is_object());
    EXPECT_TRUE(result["prefix"].is_object());
    if (c.direct) {
      ASSERT_EQ(of_type(events, "direct").size(), 1u);
      EXPECT_EQ(of_type(events, "direct")[0]["reason"].as_string(), c.effort);
      EXPECT_EQ(result["mode"].as_string(), "direct");
      EXPECT_FALSE(has_type(events, "fork"));
      EXPECT_TRUE(result["winner_branch"].is_null());
    } else {
      ASSERT_EQ(of_type(events, "fork").size(), 1u);
      EXPECT_EQ(of_type(events, "fork")[0]["seeds"].size(), c.lines);
      EXPECT_EQ(result["mode"].as_string(), "deliberation");
      EXPECT_EQ(result["branches"].size(), c.lines);
      // Every live line writes one note at each pause between rounds.
      EXPECT_EQ(of_type(events, "note").size(), c.lines * static_cast<std::size_t>(c.rounds - 1));
      EXPECT_EQ(of_type(events, "board").size(), static_cast<std::size_t>(c.rounds - 1));
      // One ranking per pause and the final one, which the collapse follows.
      const std::vector<json::Value> scores = of_type(events, "score");
      ASSERT_EQ(scores.size(), static_cast<std::size_t>(c.rounds));
      EXPECT_EQ(scores.back()["stage"].as_string(), "final");
      const std::vector<json::Value> collapse = of_type(events, "collapse");
      ASSERT_EQ(collapse.size(), 1u);
      EXPECT_EQ(result["winner_branch"].as_int(-1), collapse[0]["winner"].as_int(-2));
      EXPECT_EQ(result["blended"].dump(), collapse[0]["blended"].dump());
      EXPECT_GT(result["blended"].size(), 0u) << "the winner draws on its runners-up";
      EXPECT_NE(m.delib->kept, nullptr);
    }
    EXPECT_EQ(m.held_sequences(), 0);
    EXPECT_TRUE(mock::sequences(*m.engine).empty());
  }
}

// Each decider ranks the mock's lines its own way: the yes/no checks, the
// lettered comparison read in both orders, or both together.
TEST(DeliberationE2E, EachDeciderRanksTheLines) {
  struct Case {
    const char* decider;
    bool checks;          // the score events carry the lines' checks
    std::int64_t orders;  // comparison orders read per score event
  };
  const Case cases[] = {
      {"checks", true, 0},
      {"compare", false, 2},
      {"both", true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.decider);
    MockRun m("{}");
    Request r = request("balanced");
    r.decider = c.decider;
    const std::vector<json::Value> events = m.deliberate(r);
    expect_in_order(events);
    ASSERT_EQ(events.back()["type"].as_string(), "result");
    const std::vector<json::Value> scores = of_type(events, "score");
    ASSERT_FALSE(scores.empty());
    for (const json::Value& score : scores) {
      SCOPED_TRACE(score.dump().substr(0, 300));
      EXPECT_FALSE(score["fallback"].as_bool(true));
      EXPECT_EQ(score["orders"].as_int(-1), c.orders);
      EXPECT_EQ(score["readings"].size(), static_cast<std::size_t>(c.orders));
      EXPECT_EQ(score["checks"].is_object(), c.checks);
      double total = 0;
      for (const json::Member& p : score["probabilities"].members()) total += p.second.as_number(0);
      EXPECT_NEAR(total, 1.0, 1e-3);
    }
    EXPECT_EQ(m.held_sequences(), 0);
  }
}

TEST(DeliberationE2E, EarlyStopPrunesTheWeakestLine) {
  runtime::Options options;
  options.early_stop = true;
  MockRun m("{}", options);
  const std::vector<json::Value> events = m.deliberate(request("deep"));
  expect_in_order(events);
  ASSERT_EQ(events.back()["type"].as_string(), "result");
  const std::vector<json::Value> prunes = of_type(events, "prune");
  ASSERT_EQ(prunes.size(), 1u) << e2e::dump_all(events);
  const std::int64_t pruned = prunes[0]["id"].as_int(-1);
  EXPECT_LT(prunes[0]["p"].as_number(1), prunes[0]["threshold"].as_number(0));
  // The pruned line writes no more: it is absent from later rounds and notes
  // and cannot win.
  bool after = false;
  for (const json::Value& e : events) {
    if (e["type"].as_string() == "prune") after = true;
    if (!after) continue;
    if (e["type"].as_string() == "round.start") {
      for (const json::Value& id : e["live"].items()) EXPECT_NE(id.as_int(-1), pruned);
    }
    if (e["type"].as_string() == "note" || e["type"].as_string() == "branch.done") {
      EXPECT_NE(e["id"].as_int(-1), pruned);
    }
  }
  const json::Value& result = events.back();
  EXPECT_NE(result["winner_branch"].as_int(pruned), pruned);
  bool found = false;
  for (const json::Value& b : result["branches"].items()) {
    if (b["branch_id"].as_int(-1) != pruned) continue;
    found = true;
    EXPECT_EQ(b["status"].as_string(), "pruned");
  }
  EXPECT_TRUE(found);
  EXPECT_EQ(m.held_sequences(), 0);
}

// The stream without what depends on the machine's speed: the times, and the
// cost model the run measures as it goes (the result's `rates`, the planned
// per-token milliseconds).
std::string replayable(const std::vector<json::Value>& events) {
  std::string out;
  for (const json::Value& e : events) {
    json::Value v = e2e::without_times(e);
    if (v["type"].as_string() == "result") {
      v.set("rates", json::Value());
      json::Value plan = json::Value::array();
      for (const json::Value& step : v["budget"]["plan"].items()) {
        json::Value s = step;
        s.set("token_ms", json::Value());
        plan.push(std::move(s));
      }
      json::Value budget = v["budget"];
      budget.set("plan", std::move(plan));
      v.set("budget", std::move(budget));
    }
    out += v.dump() + "\n";
  }
  return out;
}

TEST(DeliberationE2E, OneSeedGivesOneStream) {
  // Round budgets are planned against the wall clock: a time budget far
  // beyond the run keeps a busy machine from cutting one run's rounds and not
  // the other's.
  runtime::Options roomy;
  roomy.budget_scale = 1000;
  for (const char* effort : {"quick", "balanced", "deep"}) {
    SCOPED_TRACE(effort);
    MockRun first("{}", roomy);
    MockRun second("{}", roomy);
    const std::string a = replayable(first.deliberate(request(effort, 7)));
    const std::string b = replayable(second.deliberate(request(effort, 7)));
    EXPECT_EQ(a, b);
  }
  // Another seed is another run: at least the receipt says so.
  MockRun first("{}");
  MockRun other("{}");
  EXPECT_NE(replayable(first.deliberate(request("balanced", 7))),
            replayable(other.deliberate(request("balanced", 8))));
}

// ---- Answer-now and stop at every stage ------------------------------------

// A mock engine whose every step and every block of fed tokens sleeps on a
// fake clock (so the runs take no time), with a hook that fires on the Nth
// sleep: the engine is busy inside a call of the run, as when the reader
// thread's request lands.
struct HookedRun {
  HookedRun() : m(R"({"latency_ms": 1, "feed_us_per_token": 1})") {
    auto* engine = dynamic_cast<mock::MockEngine*>(m.engine.get());
    EXPECT_NE(engine, nullptr);
    clock = std::make_shared<mock::FakeClock>();
    if (engine) engine->set_clock(clock);
  }
  MockRun m;
  std::shared_ptr<mock::FakeClock> clock;
};

TEST(DeliberationE2E, AnswerNowAndStopEndEveryStageCleanly) {
  // A first run records the stage of every sleep.
  std::vector<int> stages;
  {
    HookedRun probe;
    Deliberator& d = *probe.m.delib;
    probe.clock->on_sleep = [&](std::int64_t) { stages.push_back(d.stage.load()); };
    const std::vector<json::Value> events = probe.m.deliberate(request("balanced"));
    ASSERT_EQ(events.back()["type"].as_string(), "result");
  }
  // Sleeps to interrupt at: the first, the middle and the last of each stage.
  std::map<int, std::vector<std::int64_t>> by_stage;
  for (std::size_t i = 0; i < stages.size(); ++i) {
    by_stage[stages[i]].push_back(static_cast<std::int64_t>(i) + 1);
  }
  for (int s : {Deliberator::kStageUnderstand, Deliberator::kStageExplore,
                Deliberator::kStageConverge}) {
    ASSERT_FALSE(by_stage[s].empty()) << "no engine call in stage " << s;
  }
  struct Point {
    int stage;
    std::int64_t sleep;
  };
  std::vector<Point> points;
  for (const auto& [stage, sleeps] : by_stage) {
    for (std::size_t k : {std::size_t{0}, sleeps.size() / 2, sleeps.size() - 1}) {
      points.push_back({stage, sleeps[k]});
    }
  }

  struct Case {
    const char* name;
    bool stop;  // else answer-now
  };
  for (const Case c : {Case{"answer_now", false}, Case{"stop", true}}) {
    for (const Point& p : points) {
      SCOPED_TRACE(std::string(c.name) + " at sleep " + std::to_string(p.sleep) + " in stage " +
                   std::to_string(p.stage));
      HookedRun h;
      Deliberator& d = *h.m.delib;
      h.clock->on_sleep = [&](std::int64_t n) {
        if (n != p.sleep) return;
        if (c.stop) {
          d.request_stop("r-1");
        } else {
          d.request_answer_now("r-1");
        }
      };
      const std::vector<json::Value> events = h.m.deliberate(request("balanced"));
      expect_in_order(events);
      EXPECT_FALSE(has_type(events, "error")) << e2e::dump_all(events);
      // Answer-now is honoured only while understanding or exploring; while
      // the answer is written it is ignored and the run ends as usual.
      EXPECT_EQ(events.back()["type"].as_string(), c.stop ? "stopped" : "result");
      if (c.stop) {
        EXPECT_EQ(d.kept, nullptr);
        // What the answer had streamed is the partial answer.
        std::string streamed;
        for (const json::Value& e : of_type(events, "reflect.delta")) {
          streamed += e["text"].as_string();
        }
        EXPECT_EQ(events.back()["partial_answer"].as_string(), streamed);
      }
      EXPECT_EQ(d.stage.load(), Deliberator::kStageIdle);
      EXPECT_EQ(d.current_run(), "");
      EXPECT_EQ(h.m.held_sequences(), 0);
    }
  }
}

// ---- Prefix reuse ----------------------------------------------------------

TEST(DeliberationE2E, SecondQuestionReusesTheRetainedPrefix) {
  MockRun m("{}");
  const std::vector<json::Value> first = m.deliberate(request("balanced"));
  ASSERT_EQ(first.back()["type"].as_string(), "result");
  EXPECT_FALSE(first.back()["prefix"]["hit"].as_bool(true));
  const std::int64_t retained = first.back()["prefix"]["retained"].as_int(0);
  EXPECT_GT(retained, 0);

  Request next = request("balanced");
  next.run = "r-2";
  next.history = {{"user", kQuestion}, {"assistant", first.back()["answer"].as_string()}};
  next.context_record = first.back()["record"].as_string();
  next.message = "And what if the pilot customers are schools?";
  std::vector<json::Value> second;
  m.delib->deliberate(next, [&](const json::Value& e) { second.push_back(e); });
  ASSERT_EQ(second.back()["type"].as_string(), "result");
  const json::Value& prefix = second.back()["prefix"];
  EXPECT_TRUE(prefix["hit"].as_bool(false)) << prefix.dump();
  EXPECT_GT(prefix["reused"].as_int(0), 0);
  EXPECT_LE(prefix["reused"].as_int(0), retained);
  EXPECT_EQ(prefix.find("miss"), nullptr);
  // The meta event reports the same plan before the run starts.
  EXPECT_EQ(second.front()["prefix"]["reused"].as_int(-1), prefix["reused"].as_int(-2));
  const runtime::PrefixStats stats = m.delib->prefix_stats();
  EXPECT_EQ(stats.runs, 2u);
  EXPECT_EQ(stats.hits, 1u);
  EXPECT_EQ(stats.reused, static_cast<std::uint64_t>(prefix["reused"].as_int(0)));
  EXPECT_EQ(m.held_sequences(), 0);
}

// ---- Services --------------------------------------------------------------

TEST(DeliberationE2E, LearningInLineOrDeferred) {
  struct Case {
    const char* name;
    bool after;  // learn_after: deferred to the `learn` command
  };
  for (const Case c : {Case{"in line", false}, Case{"deferred", true}}) {
    SCOPED_TRACE(c.name);
    MockRun m("{}");
    Request r = request("balanced");
    r.message = "I moved to Lisbon last year and I work as a nurse. " + std::string(kQuestion);
    r.learn = true;
    r.learn_after = c.after;
    const std::vector<json::Value> events = m.deliberate(r);
    expect_in_order(events);
    ASSERT_EQ(events.back()["type"].as_string(), "result");
    const json::Value& result = events.back();
    EXPECT_TRUE(result["receipt"].is_object());
    std::vector<json::Value> suggest = of_type(events, "memory.suggest");
    if (!c.after) {
      ASSERT_EQ(suggest.size(), 1u);
      EXPECT_EQ(suggest[0].find("skipped"), nullptr) << suggest[0].dump();
      EXPECT_TRUE(result["memory_suggestions"].is_array());
      EXPECT_EQ(result.find("learn"), nullptr);
      EXPECT_FALSE(m.delib->has_learn("r-1"));
    } else {
      EXPECT_TRUE(suggest.empty());
      EXPECT_TRUE(result["learn"].as_bool(false));
      EXPECT_EQ(result.find("memory_suggestions"), nullptr);
      ASSERT_TRUE(m.delib->has_learn("r-1"));
      m.delib->learn("r-1", [&](const json::Value& e) { suggest.push_back(e); },
                     [] { return false; });
      ASSERT_EQ(suggest.size(), 1u);
      EXPECT_EQ(suggest[0]["type"].as_string(), "memory.suggest");
      EXPECT_EQ(suggest[0].find("skipped"), nullptr) << suggest[0].dump();
      // The deferred step keeps the run's clock.
      EXPECT_GE(suggest[0]["t"].as_number(-1), result["t"].as_number(0));
    }
    EXPECT_EQ(m.held_sequences(), 0);
  }
}

TEST(DeliberationE2E, JudgeGivesAVerdict) {
  MockRun m("{}");
  Request r = request("balanced");
  r.baseline = true;
  const std::vector<json::Value> events = m.deliberate(r);
  ASSERT_EQ(events.back()["type"].as_string(), "result");
  EXPECT_TRUE(events.back()["baseline"].as_bool(false));
  ASSERT_TRUE(m.delib->has_baseline("r-1"));
  std::vector<json::Value> judged;
  m.delib->judge("r-1", [&](const json::Value& e) { judged.push_back(e); }, [] { return false; });
  ASSERT_EQ(judged.size(), 1u);
  EXPECT_EQ(judged[0]["type"].as_string(), "judge");
  EXPECT_EQ(judged[0].find("skipped"), nullptr) << judged[0].dump();
  const std::set<std::string> verdicts = {"deliberation", "single", "tie"};
  EXPECT_TRUE(verdicts.count(judged[0]["verdict"].as_string())) << judged[0].dump();
  EXPECT_EQ(m.held_sequences(), 0);
}

TEST(DeliberationE2E, SelftestMeasuresEveryContext) {
  for (const char* options : {"{}", R"({"context": 1000})", R"({"context": 2000})"}) {
    SCOPED_TRACE(options);
    MockRun m(options);
    json::Value out;
    try {
      out = m.delib->selftest(4);
    } catch (const std::exception& e) {
      FAIL() << e.what();
    }
    EXPECT_GT(out["single_tps"].as_number(0), 0);
    EXPECT_GT(out["lines_tps"].as_number(0), 0);
    EXPECT_EQ(out["lines"].as_int(0), 4);
    EXPECT_GT(out["prefill_tps"].as_number(0), 0);
    EXPECT_EQ(out["rates"]["v"].as_int(0), 2);
    EXPECT_TRUE(m.delib->rates().to_json()["measured"].as_bool(false));
    EXPECT_TRUE(mock::sequences(*m.engine).empty());
    // A deliberation after the self-test plans with the measured rates.
    const std::vector<json::Value> events = m.deliberate(request("balanced"));
    EXPECT_EQ(events.back()["type"].as_string(), "result");
    EXPECT_EQ(m.held_sequences(), 0);
  }
}

// ---- Follow-ups --------------------------------------------------------------

TEST(DeliberationE2E, FollowUpsKeepTheRunsClockAndEndWithResult) {
  struct Case {
    const char* name;
    bool deeper;  // think_deeper, else reconverge on a runner-up
  };
  for (const Case c : {Case{"reconverge", false}, Case{"think_deeper", true}}) {
    SCOPED_TRACE(c.name);
    MockRun m("{}");
    const std::vector<json::Value> events = m.deliberate(request("balanced"));
    ASSERT_EQ(events.back()["type"].as_string(), "result");
    const double end_t = events.back()["t"].as_number(-1);
    const std::int64_t winner = events.back()["winner_branch"].as_int(-1);
    std::int64_t other = -1;
    for (const json::Value& b : events.back()["branches"].items()) {
      if (b["branch_id"].as_int(-1) != winner) other = b["branch_id"].as_int(-1);
    }
    ASSERT_GE(other, 0);

    std::vector<json::Value> more;
    const Deliberator::Sink sink = [&](const json::Value& e) { more.push_back(e); };
    if (c.deeper) {
      m.delib->think_deeper("r-1", sink);
    } else {
      m.delib->reconverge("r-1", static_cast<std::int32_t>(other), sink);
    }
    ASSERT_FALSE(more.empty());
    ASSERT_EQ(more.back()["type"].as_string(), "result") << e2e::dump_all(more);
    for (const json::Value& e : more) {
      EXPECT_EQ(e["run"].as_string(), "r-1");
      EXPECT_GE(e["t"].as_number(-1), end_t) << "a follow-up counts from the run's start";
    }
    const json::Value& result = more.back();
    EXPECT_GE(result["timings"]["total_s"].as_number(-1), end_t);
    // The receipt's request record went with the first result.
    EXPECT_EQ(result["receipt"].find("request"), nullptr);
    if (c.deeper) {
      const std::vector<json::Value> rounds = of_type(more, "round.start");
      ASSERT_EQ(rounds.size(), 1u);
      EXPECT_EQ(rounds[0]["round"].as_int(0), 3);
      EXPECT_EQ(result["rounds"].as_int(0), 3);
      EXPECT_TRUE(has_type(more, "note"));
      EXPECT_TRUE(has_type(more, "collapse"));
    } else {
      EXPECT_EQ(result["winner_branch"].as_int(-1), other);
      EXPECT_EQ(result["blended"].size(), 0u);
      EXPECT_TRUE(has_type(more, "reflect.done"));
    }
    EXPECT_TRUE(m.delib->has_kept("r-1"));
    EXPECT_EQ(m.held_sequences(), 0);
  }
}


TEST(DeliberationE2E, StopAndAnswerNowReachTheFollowUps) {
  struct Case {
    const char* name;
    bool deeper;        // think_deeper, else reconverge
    bool stop;          // else answer-now
    const char* last;   // the closing event
    bool kept;          // the run is still kept afterwards
  };
  const Case cases[] = {
      {"stop reconverge", false, true, "stopped", true},
      {"stop think_deeper", true, true, "stopped", false},
      // The extra round ends early and the run finishes as usual.
      {"answer-now think_deeper", true, false, "result", true},
      // Ignored while the answer is written.
      {"answer-now reconverge", false, false, "result", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HookedRun h;
    Deliberator& d = *h.m.delib;
    ASSERT_EQ(h.m.deliberate(request("balanced")).back()["type"].as_string(), "result");
    const std::int64_t at = h.clock->sleeps + 3;
    h.clock->on_sleep = [&](std::int64_t n) {
      if (n != at) return;
      if (c.stop) {
        d.request_stop("r-1");
      } else {
        d.request_answer_now("r-1");
      }
    };
    std::vector<json::Value> events;
    const Deliberator::Sink sink = [&](const json::Value& e) { events.push_back(e); };
    if (c.deeper) {
      d.think_deeper("r-1", sink);
    } else {
      d.reconverge("r-1", 1, sink);
    }
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["type"].as_string(), c.last) << e2e::dump_all(events);
    EXPECT_FALSE(has_type(events, "error"));
    // The signal lands before any extra round starts (in the pause of
    // think_deeper, in the answer of reconverge).
    EXPECT_FALSE(has_type(events, "round.start"));
    EXPECT_EQ(d.has_kept("r-1"), c.kept);
    if (c.kept) {
      // A kept run can be rebuilt again, now without interruption.
      h.clock->on_sleep = nullptr;
      events.clear();
      d.reconverge("r-1", 1, sink);
      ASSERT_FALSE(events.empty());
      EXPECT_EQ(events.back()["type"].as_string(), "result");
    }
    EXPECT_EQ(d.current_run(), "");
    EXPECT_EQ(d.stage.load(), Deliberator::kStageIdle);
    EXPECT_EQ(h.m.held_sequences(), 0);
  }
}

// ---- Through the kelvo-engine program ----------------------------------------

// Whether `frame` is the reply to the request with `id` (events have a
// `type`, and some an `id` of a line).
bool is_reply(const json::Value& frame, std::int64_t id) {
  return !frame.find("type") && frame.find("id") && frame["id"].as_int(-1) == id;
}

// The reply to the request with `id` among `frames`; null when none came.
json::Value reply_to(const std::vector<json::Value>& frames, std::int64_t id) {
  for (const json::Value& f : frames) {
    if (is_reply(f, id)) return f;
  }
  return json::Value();
}

// The engine program serving frames on the mock engine of `mock_options`,
// with a model loaded.
struct PipeEngine {
  explicit PipeEngine(const std::string& mock_options)
      : process({"--mock", "--mock-options", mock_options}) {
    process.send(R"({"cmd":"load","id":1,"model_id":"mock","context":8192})");
    const std::vector<json::Value> load = until("load.done");
    EXPECT_EQ(load.back()["type"].as_string(), "load.done");
  }
  ~PipeEngine() {
    process.send(R"({"cmd":"shutdown","id":999})");
    process.close_input();
    std::string rest;
    process.read_output(rest);
    EXPECT_EQ(process.wait(), 0) << process.error_text();
  }

  // Every frame up to and including the first event of type `type` (or of
  // any of the closing types when `type` is empty).
  std::vector<json::Value> until(const std::string& type) {
    std::vector<json::Value> out;
    std::string body;
    while (process.read_frame(body)) {
      out.push_back(json::parse_or_null(body));
      const std::string got = out.back()["type"].as_string();
      if (type.empty() ? phase_of(got) == 9 : got == type) return out;
    }
    ADD_FAILURE() << "the engine ended before " << (type.empty() ? "a closing event" : type);
    return out;
  }

  // Frames up to and including the reply to the request with `id`. A reply
  // from the reader thread may overtake or follow the main thread's events.
  std::vector<json::Value> until_reply(std::int64_t id) {
    std::vector<json::Value> out;
    std::string body;
    while (process.read_frame(body)) {
      out.push_back(json::parse_or_null(body));
      if (is_reply(out.back(), id)) return out;
    }
    ADD_FAILURE() << "the engine ended before the reply to " << id;
    return out;
  }

  testing::EngineProcess process;
};



// The events among `frames` (replies carry an `id`, events a `type`).
std::vector<json::Value> events_of(const std::vector<json::Value>& frames) {
  std::vector<json::Value> out;
  for (const json::Value& f : frames) {
    if (f.find("type")) out.push_back(f);
  }
  return out;
}

TEST(DeliberationPipe, DeliberateRunsFromStartToResult) {
  PipeEngine engine("{}");
  struct Case {
    const char* effort;
    bool direct;
  };
  for (const Case c : {Case{"quick", true}, Case{"balanced", false}, Case{"deep", false}}) {
    SCOPED_TRACE(c.effort);
    engine.process.send(std::string(R"({"cmd":"deliberate","id":2,"run":"r-1","message":")") +
                        kQuestion + R"(","effort":")" + c.effort + R"("})");
    const std::vector<json::Value> frames = engine.until("");
    EXPECT_TRUE(reply_to(frames, 2)["ok"].as_bool(false));
    const std::vector<json::Value> events = events_of(frames);
    expect_in_order(events);
    ASSERT_EQ(events.back()["type"].as_string(), "result");
    EXPECT_EQ(events.back()["mode"].as_string(), c.direct ? "direct" : "deliberation");
    EXPECT_TRUE(events.back()["receipt"].is_object());
    EXPECT_EQ(has_type(events, "collapse"), !c.direct);
  }
}

TEST(DeliberationPipe, LongCommandsWhileADeliberationRunsAreBusyAndSignalsEndIt) {
  // Paced steps, so the run lasts while the test talks to the engine.
  PipeEngine engine(R"({"latency_ms": 3})");
  struct Case {
    const char* second;  // a long command sent while the run goes on
    const char* signal;  // then sent once the lines are forked
    const char* last;    // the run's closing event
  };
  const Case cases[] = {
      {R"({"cmd":"deliberate","id":3,"run":"r-2","message":"Another question?"})",
       R"({"cmd":"stop","id":4,"run":"r-1"})", "stopped"},
      {R"({"cmd":"selftest","id":3})", R"({"cmd":"stop","id":4,"run":""})", "stopped"},
      {R"({"cmd":"reconverge","id":3,"run":"r-1","line":1})",
       R"({"cmd":"stop","id":4,"run":"r-1"})", "stopped"},
      {R"({"cmd":"think_deeper","id":3,"run":"r-1"})",
       R"({"cmd":"answer_now","id":4,"run":"r-1"})", "result"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.second);
    const std::string first = std::string(R"({"cmd":"deliberate","id":2,"run":"r-1","message":")") +
                              kQuestion + R"(","effort":"deep"})";
    // Both frames in one write: the second arrives while the first runs.
    ASSERT_TRUE(engine.process.write(testing::frame(first) + testing::frame(c.second)));
    std::vector<json::Value> frames = engine.until("fork");
    const json::Value busy = reply_to(frames, 3);
    ASSERT_FALSE(busy.is_null()) << "no reply to the second command before the run forked";
    EXPECT_FALSE(busy["ok"].as_bool(true));
    EXPECT_EQ(busy["error"]["code"].as_string(), "busy");
    engine.process.send(c.signal);
    const std::vector<json::Value> rest = engine.until("");
    frames.insert(frames.end(), rest.begin(), rest.end());
    const std::vector<json::Value> events = events_of(frames);
    if (reply_to(frames, 4).is_null()) frames = engine.until_reply(4);
    EXPECT_TRUE(reply_to(frames, 4)["ok"].as_bool(false));
    expect_in_order(events);
    EXPECT_EQ(events.back()["type"].as_string(), c.last);
    EXPECT_FALSE(has_type(events, "error"));
    // Refused, not queued: nothing of the second command ever runs.
    EXPECT_FALSE(has_type(events, "selftest.done"));
  }
  // The flag was given back with the closing event: the next long command runs.
  engine.process.send(R"({"cmd":"deliberate","id":5,"run":"r-1","message":"hi","effort":"quick"})");
  const std::vector<json::Value> frames = engine.until("");
  EXPECT_TRUE(reply_to(frames, 5)["ok"].as_bool(false));
  EXPECT_EQ(frames.back()["type"].as_string(), "result");
}

TEST(DeliberationPipe, JudgeAndLearnGiveWayToANewQuestion) {
  struct Case {
    const char* name;
    const char* extra;     // deliberate keys that make the follow-up possible
    const char* follow;    // the follow-up frame
    const char* event;     // its one event
  };
  const Case cases[] = {
      {"judge", R"("baseline":true)", R"({"cmd":"judge","id":3,"run":"r-1"})", "judge"},
      {"learn", R"("learn":true,"learn_after":true)", R"({"cmd":"learn","id":3,"run":"r-1"})",
       "memory.suggest"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PipeEngine engine(R"({"latency_ms": 3, "feed_us_per_token": 20})");
    engine.process.send(std::string(R"({"cmd":"deliberate","id":2,"run":"r-1","message":")") +
                        kQuestion + R"(","effort":"balanced",)" + c.extra + "}");
    ASSERT_EQ(engine.until("").back()["type"].as_string(), "result");
    // The follow-up and a new question together: the follow-up is queued, the
    // question takes the engine, so the follow-up ends early with a reason.
    const std::string next = R"({"cmd":"deliberate","id":4,"run":"r-2","message":"hi","effort":"quick"})";
    ASSERT_TRUE(engine.process.write(testing::frame(c.follow) + testing::frame(next)));
    std::vector<json::Value> frames = engine.until(c.event);
    const json::Value& skipped = frames.back();
    EXPECT_EQ(skipped["run"].as_string(), "r-1");
    const std::set<std::string> reasons = {"a new question came first", "stopped"};
    EXPECT_TRUE(reasons.count(skipped["skipped"].as_string())) << skipped.dump();
    const std::vector<json::Value> rest = engine.until("");
    frames.insert(frames.end(), rest.begin(), rest.end());
    EXPECT_TRUE(reply_to(frames, 3)["ok"].as_bool(false));
    EXPECT_TRUE(reply_to(frames, 4)["ok"].as_bool(false)) << "the question was refused";
    EXPECT_EQ(frames.back()["type"].as_string(), "result");
    EXPECT_EQ(frames.back()["run"].as_string(), "r-2");
  }
}

}  // namespace
}  // namespace kelvo
