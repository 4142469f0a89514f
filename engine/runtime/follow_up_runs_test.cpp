// follow_up_runs_test.cpp: `reconverge` and `think_deeper` on a kept run over
// the FakeEngine, with test hooks standing in for convergence, the result
// event, the rounds and the finish: the kept run's id and clock, refusals
// before anything changes, closing events, and when the run stays kept.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/runtime/deliberator_testing.h"
#include "engine/runtime/run_signals.h"
#include "engine/runtime/run_state.h"

namespace kelvo::runtime {
namespace {

using Ids = std::vector<std::int32_t>;
using Ctx = Deliberator::Ctx;

// How far in the past the kept run started: every follow-up event's `t`
// counts from there.
constexpr int kKeptAgeSeconds = 100;

// The members of an event after its envelope, as one JSON text; checks the
// envelope's order on the way.
std::string body_of(const json::Value& event) {
  const auto& m = event.members();
  EXPECT_GE(m.size(), 3u);
  if (m.size() < 3) return {};
  EXPECT_EQ(m[0].first, "type");
  EXPECT_EQ(m[1].first, "run");
  EXPECT_EQ(m[2].first, "t");
  json::Value body = json::Value::object();
  for (std::size_t i = 3; i < m.size(); ++i) body.set(m[i].first, m[i].second);
  return body.dump();
}

class FollowUpTest : public FakeDeliberatorTest {
 protected:
  void SetUp() override {
    make();
    hooks.converge = [this](Ctx& ctx, std::int32_t line, const std::vector<std::int32_t>& drawn) {
      calls.push_back("converge " + std::to_string(line) + " drawn " +
                      std::to_string(drawn.size()));
      observe(ctx);
      ctx.state->partial_answer = "rebuilt from " + std::to_string(line);
      if (raise) raise(ctx);
    };
    hooks.emit_result = [this](Ctx& ctx) {
      calls.push_back("emit_result");
      json::Value result = ctx.ev("result");
      result.set("answer", ctx.state->partial_answer);
      ctx.emit(result);
    };
    hooks.sync_point = [this](Ctx& ctx, std::int32_t round) {
      calls.push_back("sync_point " + std::to_string(round));
      observe(ctx);
      if (raise_at == "sync_point") raise(ctx);
    };
    hooks.run_round = [this](Ctx& ctx, std::int32_t round) {
      calls.push_back("run_round " + std::to_string(round));
      ctx.state->rounds_done = round;
      if (raise_at == "run_round") raise(ctx);
    };
    hooks.finish = [this](Ctx& ctx) {
      calls.push_back("finish");
      delib_->stage.store(Deliberator::kStageConverge);
      interrupted_at_finish = fake_.interrupted();
      if (raise_at == "finish") raise(ctx);
      json::Value result = ctx.ev("result");
      result.set("answered_now", ctx.state->answered_now);
      ctx.emit(result);
    };
    DeliberatorPeer::set_stage_hooks(*delib_, &hooks);
  }

  // A kept run "k" with a trunk and three written lines, each with its own
  // sequence, after two rounds.
  void keep_run() {
    auto rs = std::make_unique<Deliberator::RunState>();
    rs->request.run = "k";
    rs->request.message = "abc";
    rs->request.language = "en";
    rs->start = std::chrono::steady_clock::now() - std::chrono::seconds(kKeptAgeSeconds);
    rs->trunk = prompt();
    rs->rounds_done = 2;
    for (std::int32_t i = 1; i <= 3; ++i) {
      Deliberator::Line line;
      line.seed = {i, "way-" + std::to_string(i), "idea", "model"};
      line.seq = fake_.fork(rs->trunk);
      line.text = "text " + std::to_string(i);
      line.status = "ok";
      line.live = true;
      rs->lines.push_back(std::move(line));
    }
    delib_->kept = std::move(rs);
  }

  // A new Deliberator with the hooks, for the next row of a table.
  void restart() {
    make();
    DeliberatorPeer::set_stage_hooks(*delib_, &hooks);
    events.clear();
    calls.clear();
  }

  // What a stage sees of the Deliberator while it runs.
  void observe(Ctx&) {
    seen_run = delib_->current_run();
    seen_stage = delib_->stage.load();
  }

  // After a follow-up: idle, no run in progress, no flag left over.
  void expect_idle() {
    EXPECT_EQ(delib_->current_run(), "");
    EXPECT_EQ(delib_->stage.load(), Deliberator::kStageIdle);
    EXPECT_FALSE(delib_->stop.load());
    EXPECT_FALSE(delib_->answer_now.load());
    EXPECT_FALSE(fake_.interrupted());
  }

  // Every event belongs to the kept run and counts from its start.
  void expect_kept_clock() {
    ASSERT_FALSE(events.empty());
    for (const json::Value& e : events) {
      EXPECT_EQ(e["run"].as_string(), "k");
      EXPECT_GE(e["t"].as_number(-1), kKeptAgeSeconds);
    }
  }

  std::vector<json::Value> events;
  Deliberator::Sink sink = [this](const json::Value& e) { events.push_back(e); };
  Deliberator::StageHooks hooks;
  std::vector<std::string> calls;
  std::function<void(Ctx&)> raise;  // runs in the stage named by `raise_at` (converge: always)
  std::string raise_at;
  std::string seen_run;
  int seen_stage = -1;
  bool interrupted_at_finish = false;
};

// ---------------------------------------------------------------------------
// reconverge

TEST_F(FollowUpTest, ReconvergeRebuildsFromOneLineOnTheKeptRun) {
  keep_run();
  delib_->select_bans("\xE6\x97\xA5", "en");  // a CJK question before: plain sets
  delib_->stop.store(true);                    // left over from before
  delib_->reconverge("k", 2, sink);

  EXPECT_EQ(calls, (std::vector<std::string>{"converge 2 drawn 0", "emit_result"}));
  EXPECT_EQ(seen_run, "k");  // a stop request can name it
  EXPECT_EQ(seen_stage, Deliberator::kStageConverge);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(body_of(events[0]), R"({"answer":"rebuilt from 2"})");
  expect_kept_clock();
  // The kept question has no CJK characters: the ban is back on.
  EXPECT_EQ(delib_->bans, delib_->ban_turns_cjk);
  EXPECT_EQ(delib_->tag_bans, delib_->ban_tags_cjk);
  expect_idle();
  ASSERT_TRUE(delib_->kept);
  EXPECT_EQ(fake_.live().size(), 4u);  // trunk and lines stay with the run
}

TEST_F(FollowUpTest, FollowUpsRefuseWithoutTheirKeptRunBeforeAnythingChanges) {
  struct Case {
    const char* name;
    bool keep;
    std::function<void(Deliberator::RunState&)> change;
    std::function<void(Deliberator&, const Deliberator::Sink&)> call;
  };
  auto reconverge = [](const char* run, std::int32_t line) {
    return [=](Deliberator& d, const Deliberator::Sink& s) { d.reconverge(run, line, s); };
  };
  auto deeper = [](const char* run) {
    return [=](Deliberator& d, const Deliberator::Sink& s) { d.think_deeper(run, s); };
  };
  const Case cases[] = {
      {"reconverge, nothing kept", false, nullptr, reconverge("k", 1)},
      {"reconverge, another run kept", true, nullptr, reconverge("other", 1)},
      {"reconverge, unknown line", true, nullptr, reconverge("k", 9)},
      {"reconverge, failed line", true,
       [](Deliberator::RunState& rs) { rs.lines[0].status = "failed"; }, reconverge("k", 1)},
      {"reconverge, line without text", true,
       [](Deliberator::RunState& rs) { rs.lines[0].text.clear(); }, reconverge("k", 1)},
      {"think_deeper, nothing kept", false, nullptr, deeper("k")},
      {"think_deeper, another run kept", true, nullptr, deeper("other")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    if (c.keep) keep_run();
    if (c.change) c.change(*delib_->kept);
    DeliberatorPeer::set_current_run(*delib_, "before");
    delib_->stop.store(true);
    delib_->stage.store(Deliberator::kStageExplore);
    try {
      c.call(*delib_, sink);
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "that deliberation is no longer kept");
    }
    EXPECT_TRUE(events.empty());
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(delib_->current_run(), "before");
    EXPECT_TRUE(delib_->stop.load());
    EXPECT_EQ(delib_->stage.load(), Deliberator::kStageExplore);
    EXPECT_EQ(static_cast<bool>(delib_->kept), c.keep);
    delib_->stage.store(Deliberator::kStageIdle);
    delib_->forget();
    EXPECT_TRUE(fake_.live().empty());
  }
}

// Every ending of a follow-up: its closing event, and whether the run is still
// kept afterwards (reconverge: always; think_deeper: only after success).
TEST_F(FollowUpTest, FollowUpEndingsAndWhetherTheRunStaysKept) {
  struct Case {
    const char* name;
    bool deeper;           // think_deeper, else reconverge of line 1
    const char* at;        // think_deeper: the stage that raises
    std::function<void(Deliberator&)> raise;
    std::string closing;   // body of the closing event
    bool kept_after;
  };
  auto stop = [](Deliberator& d) {
    d.request_stop("k");  // as the reader thread would: it names the run in progress
    d.check_interrupt();
  };
  auto coded = [](Deliberator& d) {
    d.engine.interrupt();
    throw RuntimeError("unknown_line", "That perspective is not available for rebuilding.");
  };
  auto other = [](Deliberator& d) {
    d.engine.interrupt();
    throw std::runtime_error("boom");
  };
  const Case cases[] = {
      {"reconverge stopped", false, "", stop, R"({"partial_answer":"rebuilt from 1"})", true},
      {"reconverge coded failure", false, "", coded,
       R"({"message":"That perspective is not available for rebuilding.","code":"unknown_line","stage":"converge"})",
       true},
      {"reconverge other failure", false, "", other,
       R"({"message":"Rebuilding the answer failed: boom","code":"runtime","stage":"converge"})",
       true},
      {"reconverge escaping answer-now", false, "", [](Deliberator&) { throw AnswerNowSignal{}; },
       R"({"partial_answer":"rebuilt from 1"})", true},
      {"think_deeper stopped between rounds", true, "sync_point", stop,
       R"({"partial_answer":"so far"})", false},
      {"think_deeper coded failure in the round", true, "run_round", coded,
       R"({"message":"That perspective is not available for rebuilding.","code":"unknown_line","stage":"explore"})",
       false},
      {"think_deeper other failure in the finish", true, "finish", other,
       R"({"message":"Thinking deeper failed: boom","code":"runtime","stage":"explore"})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    keep_run();
    delib_->kept->partial_answer = "so far";
    raise = [&](Ctx&) { c.raise(*delib_); };
    raise_at = c.at;
    if (c.deeper) {
      delib_->think_deeper("k", sink);
    } else {
      delib_->reconverge("k", 1, sink);
    }
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(body_of(events.back()), c.closing);
    expect_kept_clock();
    expect_idle();
    EXPECT_EQ(static_cast<bool>(delib_->kept), c.kept_after);
    if (!c.kept_after) {
      EXPECT_TRUE(fake_.live().empty());  // the lines and the trunk went back
    }
  }
}

TEST_F(FollowUpTest, AStoppedReconvergeCanBeRepeated) {
  keep_run();
  raise = [this](Ctx&) {
    delib_->request_stop("");
    delib_->check_interrupt();
  };
  delib_->reconverge("k", 1, sink);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["type"].as_string(), "stopped");

  raise = nullptr;
  events.clear();
  delib_->reconverge("k", 3, sink);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(body_of(events[0]), R"({"answer":"rebuilt from 3"})");
  expect_idle();
}

// ---------------------------------------------------------------------------
// think_deeper

TEST_F(FollowUpTest, ThinkDeeperRunsOneMoreRoundEachTime) {
  keep_run();
  delib_->think_deeper("k", sink);
  EXPECT_EQ(seen_run, "k");
  EXPECT_EQ(seen_stage, Deliberator::kStageExplore);
  delib_->think_deeper("k", sink);

  EXPECT_EQ(calls, (std::vector<std::string>{"sync_point 2", "run_round 3", "finish",
                                             "sync_point 3", "run_round 4", "finish"}));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(body_of(events[1]), R"({"answered_now":false})");
  expect_kept_clock();
  expect_idle();
  ASSERT_TRUE(delib_->kept);
  EXPECT_EQ(delib_->kept->rounds_done, 4);
  EXPECT_EQ(fake_.live().size(), 4u);
}

// An answer-now request in the extra round ends the round, not the follow-up:
// the finish still answers.
TEST_F(FollowUpTest, AnswerNowDuringThinkDeeperStillFinishes) {
  keep_run();
  raise_at = "run_round";
  raise = [this](Ctx&) {
    delib_->request_answer_now("k");  // honoured: stage 2
    delib_->check_interrupt();
  };
  delib_->think_deeper("k", sink);

  EXPECT_EQ(calls, (std::vector<std::string>{"sync_point 2", "run_round 3", "finish"}));
  EXPECT_FALSE(interrupted_at_finish);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(body_of(events[0]), R"({"answered_now":true})");
  expect_idle();
  EXPECT_TRUE(delib_->kept);
}

// No line can go on: the follow-up fails with `no_lines` before any stage
// runs, and the run is let go, so it can no longer be rebuilt either.
TEST_F(FollowUpTest, ThinkDeeperWithoutALiveLineReleasesTheRun) {
  struct Case {
    const char* name;
    std::function<void(Deliberator::Line&)> change;
  };
  const Case cases[] = {
      {"all pruned", [](Deliberator::Line& l) { l.live = false; }},
      {"live but without a sequence",
       [this](Deliberator::Line& l) {
         fake_.release(l.seq);
         l.seq = -1;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    keep_run();
    for (Deliberator::Line& l : delib_->kept->lines) c.change(l);
    delib_->think_deeper("k", sink);

    EXPECT_TRUE(calls.empty());
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(body_of(events[0]),
              R"({"message":"No perspective is left to continue.","code":"no_lines","stage":"explore"})");
    expect_idle();
    EXPECT_FALSE(delib_->kept);
    EXPECT_TRUE(fake_.live().empty());
    EXPECT_THROW(delib_->reconverge("k", 1, sink), std::runtime_error);
  }
}

}  // namespace
}  // namespace kelvo::runtime
