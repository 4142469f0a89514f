// run_entry_test.cpp: `deliberate` over the FakeEngine: the opening events
// against a golden stream, settings, seeds, the round loop, stop, answer-now,
// failures, kept and released runs. The exploration stages are stood in for
// by test hooks where the road goes through them; without hooks the pending
// stages end the run with an `error`.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/runtime/deliberator_testing.h"
#include "engine/runtime/prompts/line_prompts.h"
#include "engine/runtime/request.h"
#include "engine/runtime/run_events.h"
#include "engine/runtime/run_signals.h"
#include "engine/runtime/run_state.h"

namespace kelvo::runtime {
namespace {

using Ids = std::vector<std::int32_t>;
using Hooks = Deliberator::StageHooks;

std::vector<std::string> types(const std::vector<json::Value>& events) {
  std::vector<std::string> out;
  for (const json::Value& e : events) out.push_back(e["type"].as_string());
  return out;
}

// Runs `deliberate` from start to end with the stages replaced by hooks, so what is tested is the
// order of the stages, the settings and the clean-up around them.
class RunEntryTest : public FakeDeliberatorTest {
 protected:
  void SetUp() override { make(); }

  void run(const Request& r) { delib_->deliberate(r, sink); }

  // Stand-in stages: understand makes a trunk and `lines` lines; the rounds
  // and the finish are recorded; finish sends a `result` of its own.
  void use_hooks(int lines) {
    hooks.understand = [this, lines](Deliberator::Ctx& ctx) {
      delib_->stage.store(Deliberator::kStageUnderstand);
      ctx.state->trunk = delib_->new_seq();
      // Two known tokens in the trunk; a line forked from it has to start with the same two.
      fake_.feed(ctx.state->trunk, Ids{kA, kB});
      for (int i = 1; i <= lines; ++i) {
        Deliberator::Line line;
        line.seed = {i, "way-" + std::to_string(i), "idea", "model"};
        // The round loop goes on only while some line is live, so a line left out of this would
        // end the rounds after the first.
        line.live = true;
        ctx.state->lines.push_back(std::move(line));
      }
      calls.push_back("understand");
    };
    hooks.plan_budget = [this](Deliberator::Ctx&, std::int32_t round) {
      calls.push_back("plan_budget " + std::to_string(round));
      // Always agrees to go on, which leaves the number of rounds to `rounds` and the live lines.
      // A false after a round would end the loop before its sync point.
      return true;
    };
    hooks.run_round = [this](Deliberator::Ctx& ctx, std::int32_t round) {
      calls.push_back("run_round " + std::to_string(round));
      ctx.state->rounds_done = round;
      // Lets a test act in the middle of a round, where it can change the lines or raise a signal.
      if (on_round) on_round(ctx, round);
    };
    hooks.sync_point = [this](Deliberator::Ctx&, std::int32_t round) {
      calls.push_back("sync_point " + std::to_string(round));
    };
    hooks.finish = [this](Deliberator::Ctx& ctx) {
      delib_->stage.store(Deliberator::kStageConverge);
      calls.push_back("finish");
      json::Value result = ctx.ev("result");
      // Puts the state's flag into the event, so a test can see that it was already set when the
      // finish stage ran.
      result.set("answered_now", ctx.state->answered_now);
      ctx.emit(result);
    };
    // The deliberator keeps a pointer to the hooks: they must outlive its runs, and a later change
    // to `hooks` takes effect without setting them again. After `make` they have to be set anew on
    // the new deliberator.
    DeliberatorPeer::set_stage_hooks(*delib_, &hooks);
  }

  // After every run: no run in progress, and once the kept run is let go no
  // sequence is left behind.
  void expect_idle_and_no_leaks() {
    // Checked before `forget`, because the run has to be over as soon as `deliberate` returns,
    // whether or not its state is kept.
    EXPECT_EQ(delib_->current_run(), "");
    EXPECT_EQ(delib_->stage.load(), Deliberator::kStageIdle);
    // A kept run rightly holds its sequences, so it is let go first; whatever is still live after
    // that has leaked.
    delib_->forget();
    EXPECT_TRUE(fake_.live().empty());
  }

  // Collects over several runs, so a test that looks at positions clears it between them.
  std::vector<json::Value> events;
  Deliberator::Sink sink = [this](const json::Value& e) { events.push_back(e); };
  Hooks hooks;
  std::vector<std::string> calls;
  std::function<void(Deliberator::Ctx&, std::int32_t)> on_round;
};

// The opening of a run up to its first stage, compared byte for byte with a
// golden stream (its `t` and the prompt's token count masked: they depend on
// the clock and on the system prompt's wording). A stand-in understand stage
// fails, so the stream ends with the run's error event.
TEST_F(RunEntryTest, OpeningEventsMatchTheGoldenStream) {
  hooks.understand = [this](Deliberator::Ctx&) {
    delib_->stage.store(Deliberator::kStageUnderstand);
    throw std::runtime_error("the opening ends here");
  };
  DeliberatorPeer::set_stage_hooks(*delib_, &hooks);
  // The settings are picked to be changed on the way: seeds raise "quick" to "balanced", 20 lines
  // are clamped to 8, and no exchange is reported as coupling "C0".
  Request r;
  r.run = "g1";
  r.message = "hello";
  r.effort = "quick";
  r.max_lines = 20;
  r.exchange = false;
  r.decider = "compare";
  r.advisor = {"adv", "Ann", "Be brief.", {{"f1", "likes tea"}}, {}};
  r.playbook.id = "pb";
  r.playbook.name = "Plan";
  r.playbook.seeds = {{0, "Risk", "Look at risks.", "model"}};
  Request::Playbook other;
  // Having no id, this playbook is listed under its name, with its weight rounded to 0.5679.
  other.name = "Other";
  other.learned_weight = 0.56789;
  Request::Playbook neutral;
  // Gets an id but no weight of its own; a weight of exactly 1.0 is left out of
  // `playbook_weights`.
  neutral.id = "n";
  r.playbooks = {other, neutral};
  // A context that holds the prompt but not the two earlier turns as well.
  Deliberator::RunState probe;
  probe.request = r;
  delib_->frame(probe);
  delib_->plan_prompt(probe);
  fake_.info.context_max = static_cast<std::int32_t>(probe.prompt_tokens.size()) + 700;
  r.history = {{"user", std::string(400, 'a')}, {"assistant", std::string(400, 'b')}};

  run(r);
  std::string stream;
  double last_t = 0;
  // Taken by value, so masking leaves the recorded events as they were.
  for (json::Value e : events) {
    ASSERT_TRUE(e["t"].is_number());
    EXPECT_FALSE(e["t"].is_integral());
    // Times must not run backwards from one event to the next. This is checked here because the
    // value is masked right after.
    EXPECT_GE(e["t"].as_number(0), last_t);
    last_t = e["t"].as_number(0);
    e.set("t", 0);
    // Only the event that carries a prefix has its token count masked; the rest of the prefix is
    // still compared.
    if (const json::Value* p = e.find("prefix")) {
      json::Value prefix = *p;
      prefix.set("read", 0);
      e.set("prefix", prefix);
    }
    stream += e.dump() + "\n";
  }
  std::ifstream in(std::string(KELVO_SOURCE_DIR) + "/run_entry_test_opening.golden");
  ASSERT_TRUE(in) << "golden file missing";
  std::stringstream golden;
  golden << in.rdbuf();
  EXPECT_EQ(stream, golden.str());
  expect_idle_and_no_leaks();
}

TEST_F(RunEntryTest, SettingsOfTheRun) {
  // Rates marked as measured and slow enough to stretch the budget; rates that were not measured
  // would leave it alone.
  Rates slow;
  slow.seed(60);
  slow.measured = true;
  // Repeats the rule of the run: milliseconds per pass over 15, at most 8. Taking the cost from
  // the same model keeps the expected budget right when the model changes.
  const double slow_factor = std::min(8.0, slow.cost_ms(1, 1024) / 15);
  // Below 25 ms the run applies no stretching, and the slow case would then expect the wrong
  // budget.
  ASSERT_GT(slow.cost_ms(1, 1024), 25);
  struct Case {
    const char* name;
    const char* effort;
    bool seeded;
    std::int32_t max_lines;
    double budget_scale;
    bool measured_slow;
    const char* reported;  // cycle.start effort
    const char* planned;   // run effort
    double budget_s;
    std::int32_t rounds, lines;
  };
  // An effort that is not known is reported as "auto" and planned as "balanced". Scaling by hand
  // switches the slowness factor off, so a slow machine at scale 2 gets 12 * 2 = 24 s. Scale 0 is
  // raised to 0.01, giving 0.12 s. Line counts of 0 and 1 become 2, and 20 becomes 8.
  const Case cases[] = {
      {"unknown effort", "fast", false, 0, 1.0, false, "auto", "balanced", 12, 2, 2},
      {"quick", "quick", false, 1, 1.0, false, "quick", "quick", 1.5, 2, 2},
      {"deep", "deep", false, 20, 1.0, false, "deep", "deep", 40, 3, 8},
      {"seeded quick", "quick", true, 4, 1.0, false, "balanced", "balanced", 12, 2, 4},
      {"seeded deep", "deep", true, 4, 1.0, false, "deep", "deep", 40, 3, 4},
      {"scaled twice, no slowness", "balanced", false, 4, 2.0, true, "balanced", "balanced", 24, 2, 4},
      {"scale 0", "balanced", false, 4, 0.0, false, "balanced", "balanced", 0.12, 2, 4},
      {"slow machine", "balanced", false, 4, 1.0, true, "balanced", "balanced", 12 * slow_factor, 2, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options options;
    options.budget_scale = c.budget_scale;
    // The options belong to the deliberator, so each case makes a new one, and the rates and hooks
    // have to follow after it.
    make(options);
    if (c.measured_slow) delib_->set_rates(slow);
    use_hooks(1);
    events.clear();
    Request r;
    r.message = "q";
    r.effort = c.effort;
    r.max_lines = c.max_lines;
    if (c.seeded) r.playbook.seeds = {{0, "a-b", "c", "model"}};
    run(r);
    ASSERT_GE(events.size(), 2u);
    // `meta` is sent first, so `cycle.start` is the second event.
    const json::Value& start = events[1];
    EXPECT_EQ(start["effort"].as_string(), c.reported);
    EXPECT_DOUBLE_EQ(start["budget_s"].as_number(0), c.budget_s);
    EXPECT_EQ(start["max_lines"].as_int(0), c.lines);
    // The planned values are read from the kept run, which exists because a deliberation that
    // finishes is kept.
    ASSERT_TRUE(delib_->kept);
    EXPECT_EQ(delib_->kept->effort, c.planned);
    EXPECT_EQ(delib_->kept->rounds, c.rounds);
    EXPECT_EQ(delib_->kept->request.max_lines, c.lines);
    // The request's effort is rewritten only when seeds raise it. An unknown value such as "fast"
    // stays in the request as it was sent.
    EXPECT_EQ(delib_->kept->request.effort, c.seeded && std::string(c.effort) == "quick"
                                                ? "balanced" : c.effort);
    expect_idle_and_no_leaks();
  }
}

// A separate FNV-1a 64, so the expected seeds do not come from the code under test. The bytes are
// read as unsigned, since a negative char would be sign-extended and change the upper bits of the
// hash.
std::uint64_t fnv1a(const std::string& s) {
  std::uint64_t h = 14695981039346656037ull;
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  return h;
}

// The same mixing as the run's random state, written out again. The final `| 1` keeps the result
// odd and so never 0, a value xorshift cannot leave.
std::uint64_t splitmix_odd(std::uint64_t z) {
  z += 0x9e3779b97f4a7c15ull;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return (z ^ (z >> 31)) | 1;
}

TEST_F(RunEntryTest, SeedsAreReproducible) {
  use_hooks(1);
  struct Case {
    const char* run;
    const char* message;
    std::uint64_t seed;
    std::uint64_t want;
  };
  // The repeated row shows that nothing from the run before it enters the seed, and "r2" that the
  // run id does. A seed given in the request, 77, is used as it is without hashing.
  const Case cases[] = {
      {"r1", "hello", 0, fnv1a("r1\nhello")},
      {"r1", "hello", 0, fnv1a("r1\nhello")},  // the same run again
      {"r2", "hello", 0, fnv1a("r2\nhello")},
      {"r1", "hello", 77, 77},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.run) + " " + std::to_string(c.seed));
    Request r;
    r.run = c.run;
    r.message = c.message;
    r.seed = c.seed;
    run(r);
    ASSERT_TRUE(delib_->kept);
    EXPECT_EQ(delib_->kept->seed, c.want);
    EXPECT_EQ(delib_->rng, splitmix_odd(c.want));
    // The record keeps the request as sent: no derived seed in it.
    EXPECT_EQ(delib_->kept->request_json.find("seed") != nullptr, c.seed != 0);
  }
  expect_idle_and_no_leaks();
}

TEST_F(RunEntryTest, RoundLoopOpensLinesAndFinishes) {
  use_hooks(3);
  // Lets forked lines speculate; otherwise the check further down that speculation has ended would
  // prove nothing.
  fake_.speculative_forks = true;
  std::vector<int> stages;
  on_round = [&](Deliberator::Ctx&, std::int32_t) { stages.push_back(delib_->stage.load()); };
  Request r;
  r.message = "hello";
  run(r);
  // Planning comes once before the first round and then between rounds, each time ahead of the
  // sync point. After the last round there is neither, and the loop goes straight to the finish.
  EXPECT_EQ(calls, (std::vector<std::string>{"understand", "plan_budget 0", "run_round 1",
                                             "plan_budget 1", "sync_point 1", "run_round 2",
                                             "finish"}));
  EXPECT_EQ(stages, (std::vector<int>{Deliberator::kStageExplore, Deliberator::kStageExplore}));
  // The request has no history to trim, so the one warning is the script restriction.
  EXPECT_EQ(types(events), (std::vector<std::string>{"meta", "cycle.start", "warning", "result"}));
  ASSERT_TRUE(delib_->kept);
  const Deliberator::RunState& kept = *delib_->kept;
  ASSERT_EQ(kept.lines.size(), 3u);
  for (const Deliberator::Line& line : kept.lines) {
    SCOPED_TRACE(line.seed.id);
    ASSERT_GE(line.seq, 0);
    // Each line holds the trunk's tokens followed by its own opening turn, and nothing from the
    // other lines.
    Ids want = {kA, kB};
    const Ids turn = delib_->encode(grammar::line_turn(line.seed));
    want.insert(want.end(), turn.begin(), turn.end());
    EXPECT_EQ(fake_.held(line.seq), want);
    EXPECT_FALSE(fake_.can_speculate(line.seq));  // speculation ended before the finish
  }
  EXPECT_GE(kept.explore_s, 0);
  expect_idle_and_no_leaks();
}

TEST_F(RunEntryTest, ALineWithoutASequenceFailsAlone) {
  use_hooks(3);
  fake_.max_sequences = 2;  // the trunk and one line
  Request r;
  r.message = "hello";
  run(r);
  ASSERT_TRUE(delib_->kept);
  const auto& lines = delib_->kept->lines;
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_GE(lines[0].seq, 0);
  EXPECT_TRUE(lines[0].live);
  for (std::size_t i = 1; i < 3; ++i) {
    EXPECT_EQ(lines[i].seq, -1);
    EXPECT_EQ(lines[i].status, "failed");
    EXPECT_EQ(lines[i].error, "no free sequence");
    EXPECT_FALSE(lines[i].live);
  }
  EXPECT_EQ(types(events).back(), "result");
  expect_idle_and_no_leaks();
}

TEST_F(RunEntryTest, NoLiveLineEndsTheRounds) {
  use_hooks(2);
  on_round = [](Deliberator::Ctx& ctx, std::int32_t) {
    // Only the live marks are cleared. The loop then breaks before it plans another round, and the
    // finish stage still runs.
    for (auto& line : ctx.state->lines) line.live = false;
  };
  Request r;
  r.message = "hello";
  run(r);
  EXPECT_EQ(calls, (std::vector<std::string>{"understand", "plan_budget 0", "run_round 1",
                                             "finish"}));
  expect_idle_and_no_leaks();
}

TEST_F(RunEntryTest, AnswerNowDuringTheRoundsStillFinishes) {
  use_hooks(2);
  on_round = [this](Deliberator::Ctx&, std::int32_t) {
    // The run was given no id, so the request names it by the empty one.
    delib_->request_answer_now("");  // as the reader thread would
    delib_->check_interrupt();       // where the decode loop notices it
  };
  Request r;
  r.message = "hello";
  run(r);
  // The signal leaves the first round at once, so neither a second planning nor a sync point
  // follows, but the finish does.
  EXPECT_EQ(calls, (std::vector<std::string>{"understand", "plan_budget 0", "run_round 1",
                                             "finish"}));
  ASSERT_EQ(types(events).back(), "result");
  EXPECT_TRUE(events.back()["answered_now"].as_bool(false));
  // Both the flag and the engine's interrupt have to be cleared before the finish, or its own
  // engine calls would be cut short as well.
  EXPECT_FALSE(delib_->answer_now.load());
  EXPECT_FALSE(fake_.interrupted());
  ASSERT_TRUE(delib_->kept);
  EXPECT_TRUE(delib_->kept->answered_now);
  expect_idle_and_no_leaks();
}

// How a run that does not finish ends: its closing event, and none of its
// sequences kept.
TEST_F(RunEntryTest, StopsAndFailuresEndTheRun) {
  enum Where { kUnderstand, kRound, kFinish };
  struct Case {
    const char* name;
    Where where;
    // Receives the deliberator as an argument, because each case makes a new one after this table
    // has been built.
    std::function<void(Deliberator&)> raise;
    std::string closing;  // dump of the closing event after the envelope
  };
  // An answer-now is caught inside the run only during the rounds. While understanding there are
  // no lines to answer from yet, so the signal reaches `deliberate` and ends the run like a stop.
  // Coded failures keep their own message and code; others get the prefix and the code "runtime".
  const Case cases[] = {
      {"stop during the rounds", kRound,
       [](Deliberator& d) {
         d.request_stop("r");
         d.check_interrupt();
       },
       R"("partial_answer":"so far")"},
      {"answer-now while understanding", kUnderstand,
       [](Deliberator& d) {
         d.request_answer_now("r");
         d.check_interrupt();
       },
       R"("partial_answer":"so far")"},
      {"coded failure while exploring", kRound,
       [](Deliberator&) { throw RuntimeError("no_lines", "No perspective is left to continue."); },
       R"("message":"No perspective is left to continue.","code":"no_lines","stage":"explore")"},
      {"coded failure while understanding", kUnderstand,
       [](Deliberator&) { throw RuntimeError("too_long", "This message is too long for this model's working memory."); },
       R"("message":"This message is too long for this model's working memory.","code":"too_long","stage":"understand")"},
      {"other failure while converging", kFinish,
       [](Deliberator&) { throw std::runtime_error("boom"); },
       R"("message":"The deliberation failed: boom","code":"runtime","stage":"converge")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make();
    use_hooks(2);
    events.clear();
    // A copy for this case, so that one stage can be replaced while `hooks` keeps the plain ones.
    Hooks h = hooks;
    auto raise = [&](Deliberator::Ctx& ctx) {
      // Set before raising, because the `stopped` event reports whatever partial answer the state
      // holds at that moment.
      ctx.state->partial_answer = "so far";
      c.raise(*delib_);
    };
    if (c.where == kUnderstand) {
      // Runs the plain stage first, so the trunk is already open when the failure comes and its
      // release is tested too.
      h.understand = [&, base = hooks.understand](Deliberator::Ctx& ctx) {
        base(ctx);
        raise(ctx);
      };
    } else if (c.where == kRound) {
      h.run_round = [&](Deliberator::Ctx& ctx, std::int32_t) { raise(ctx); };
    } else {
      h.finish = [&](Deliberator::Ctx& ctx) {
        // The plain finish stage is replaced here, so its stage has to be set again for the error
        // to say "converge".
        delib_->stage.store(Deliberator::kStageConverge);
        raise(ctx);
      };
    }
    DeliberatorPeer::set_stage_hooks(*delib_, &h);
    Request r;
    r.run = "r";
    r.message = "hello";
    run(r);
    ASSERT_FALSE(events.empty());
    json::Value last = events.back();
    const std::string type = last["type"].as_string();
    // The expected type follows from the closing text: a case that starts with the partial answer
    // is a stop, the others are errors.
    EXPECT_EQ(type, c.closing.starts_with(R"("partial)") ? "stopped" : "error");
    ASSERT_GE(last.members().size(), 3u);
    EXPECT_EQ(last.members()[0].first, "type");
    EXPECT_EQ(last.members()[1].first, "run");
    EXPECT_EQ(last.members()[2].first, "t");
    json::Value body = json::Value::object();
    // Starts after type, run and time, which leaves the clock out of the comparison.
    for (std::size_t i = 3; i < last.members().size(); ++i) {
      body.set(last.members()[i].first, last.members()[i].second);
    }
    EXPECT_EQ(body.dump(), "{" + c.closing + "}");
    // An unfinished run is not kept, and no flag or interrupt may be left over to stop the next
    // one.
    EXPECT_FALSE(delib_->kept);
    EXPECT_FALSE(delib_->stop.load());
    EXPECT_FALSE(delib_->answer_now.load());
    EXPECT_FALSE(fake_.interrupted());
    expect_idle_and_no_leaks();
  }
}

TEST_F(RunEntryTest, ADirectAnswerIsNotKept) {
  // No lines are made, but the trunk is, so a sequence is still there to be released when the run
  // is not kept.
  use_hooks(0);
  Hooks h = hooks;
  h.understand = [&](Deliberator::Ctx& ctx) {
    hooks.understand(ctx);
    // This mode makes the run return right after understanding, so the stage has to send the
    // `result` itself. It also rules out keeping the run.
    ctx.state->mode = "direct";
    ctx.emit(ctx.ev("result"));
  };
  DeliberatorPeer::set_stage_hooks(*delib_, &h);
  Request r;
  r.message = "hello";
  run(r);
  EXPECT_EQ(calls, (std::vector<std::string>{"understand"}));
  EXPECT_EQ(types(events).back(), "result");
  EXPECT_FALSE(delib_->kept);
  expect_idle_and_no_leaks();
}

// A sink that fails (a broken pipe) cannot leave a run in progress or a
// sequence behind, even when sending the closing `error` fails too.
TEST_F(RunEntryTest, AFailingSinkLeavesNoRunBehind) {
  use_hooks(2);
  int sent = 0;
  const Deliberator::Sink failing = [&](const json::Value& e) {
    ++sent;
    // The first failure, on `cycle.start`, is caught and turned into an `error`. Sending that
    // fails as well, and the second exception leaves `deliberate`, so the clean-up has to come
    // from the destructors of its scope guards.
    if (e["type"].as_string() != "meta") throw std::runtime_error("pipe closed");
  };
  Request r;
  r.message = "hello";
  EXPECT_THROW(delib_->deliberate(r, failing), std::runtime_error);
  EXPECT_EQ(sent, 3);  // meta, cycle.start, then the error that failed again
  EXPECT_FALSE(delib_->kept);
  expect_idle_and_no_leaks();
}

TEST_F(RunEntryTest, ANewRunReleasesTheKeptRun) {
  use_hooks(2);
  Request r;
  r.message = "hello";
  run(r);
  ASSERT_TRUE(delib_->kept);
  const std::set<std::int32_t> first = fake_.live();
  // Put in by hand as if an earlier run had deferred its learning; a new run drops it together
  // with the kept run.
  delib_->learn_run = std::make_unique<Deliberator::RunState>();
  // The second run fails before it opens a sequence of its own, so an empty live set afterwards
  // means that those of the first run were released.
  hooks.understand = [](Deliberator::Ctx&) { throw std::runtime_error("failed"); };
  run(r);
  EXPECT_FALSE(delib_->kept);
  EXPECT_FALSE(delib_->learn_run);
  EXPECT_TRUE(fake_.live().empty()) << first.size();
  expect_idle_and_no_leaks();
}

}  // namespace
}  // namespace kelvo::runtime
