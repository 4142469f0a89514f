// Tests of learning after a run: the keep/drop rules, the probes in batches,
// conflicts, the stop and failure paths and the `learn` command.
#include "engine/runtime/services/learning.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "engine/runtime/deliberator_testing.h"
#include "engine/runtime/run_signals.h"
#include "engine/runtime/run_state.h"

namespace kelvo::runtime {
namespace {

constexpr double kNotAsked = FactReport::kNotAsked;

// Each row feeds one candidate through the default Options, so a change of a default floor shows
// up here. The rows on a floor pin the comparison: grounded 0.25 and durable 0.2 still keep, while
// duplicate 0.5 already drops.
TEST(FactRules, DropOrderAndThresholds) {
  struct Case {
    const char* name;
    FactReport::ProbeRow p;  // grounded, durable, duplicate, conflict
    const char* outcome;     // "kept", "ungrounded", "duplicate", "transient"
    bool conflict;
  } cases[] = {
      {"grounded rule comes first", {0.2, 0.9, 0.9, 0.1}, "ungrounded", false},
      {"grounded exactly at the floor keeps", {0.25, 0.9, 0.1, 0.1}, "kept", false},
      {"duplicate at its floor", {0.9, 0.9, 0.5, 0.1}, "duplicate", false},
      {"duplicate below the conflict is a conflict", {0.9, 0.9, 0.6, 0.7}, "kept", true},
      {"duplicate equal to the conflict drops", {0.9, 0.9, 0.6, 0.6}, "duplicate", false},
      {"durable exactly at the floor keeps", {0.9, 0.2, 0.1, 0.1}, "kept", false},
      {"durable below the floor", {0.9, 0.19, 0.1, 0.1}, "transient", false},
      {"conflict at its floor", {0.9, 0.9, 0.1, 0.5}, "kept", true},
      {"probes not asked never drop or conflict", {0.9, 0.9, kNotAsked, kNotAsked}, "kept", false},
  };
  const std::vector<Request::Fact> remembered = {{"f1", "My team has five people"},
                                                 {"f2", "I live in Gdansk"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FactReport report;
    report.probes = {c.p};
    const std::vector<std::string> kept =
        apply_fact_rules(Options{}, {"My team has six people"}, remembered, report);
    // The report is fresh for each case and holds one candidate, so at most one drop counter is
    // set. "none" would mean a candidate that was neither kept nor counted.
    const std::string outcome = report.kept[0]         ? "kept"
                                : report.ungrounded    ? "ungrounded"
                                : report.duplicate     ? "duplicate"
                                : report.transient     ? "transient"
                                                       : "none";
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_TRUE(report.checked);
    EXPECT_EQ(kept.size(), report.kept[0] ? 1u : 0u);
    // ASSERT rather than EXPECT, because conflicts[0] is read next.
    ASSERT_EQ(report.conflicts.size(), c.conflict ? 1u : 0u);
    if (c.conflict) {
      // Only f1 shares words with the candidate; f2 shares none and is left out although two ids
      // would be allowed.
      EXPECT_EQ(report.conflicts[0].ids, (std::vector<std::string>{"f1"}));
    }
  }
}

// The conflict probe alone decides that a conflict is recorded. With no word in common there is no
// nearest fact to name, so the entry stays with an empty id list.
TEST(FactRules, ConflictWithoutSharedTermsNamesNoIds) {
  FactReport report;
  report.probes = {{0.9, 0.9, 0.1, 0.9}};
  apply_fact_rules(Options{}, {"Likes coffee"}, {{"f1", "My team has five people"}}, report);
  ASSERT_EQ(report.conflicts.size(), 1u);
  EXPECT_TRUE(report.conflicts[0].ids.empty());
}

// Whole sentences are single tokens, so a script writes a learn reply.
const char* const kFacts[] = {"I run a team of six", "My budget is tight", "I live in Gdansk"};

// reply() looks up each fact and "NONE" as one token, so they must be in the vocabulary before the
// tokenizer is built.
std::vector<std::string> learn_vocab() {
  std::vector<std::string> v = small_vocab();
  for (const char* s : kFacts) v.push_back(s);
  v.push_back("NONE");
  return v;
}

// A Deliberator and a finished run state to learn from. The learn reply is
// scripted on the first step; the probes answer from `answers`, one row per
// candidate, set as logits before each probe feed.
class LearnTest : public ::testing::Test {
 protected:
  LearnTest() : tok_(learn_vocab()), fake_(tok_) {
    fake_.filler = kA;
    run_.request.run = "r1";
    run_.request.message = "I run a team of six on a tight budget.";
    run_.start = std::chrono::steady_clock::now();
    fake_.on_call = [this](int) { on_call(); };
  }
  // Destroys the deliberator first, so that errors the fake records during its teardown count too.
  // errors.front() is evaluated only when the check fails, so an empty list is never read.
  void TearDown() override {
    delib_.reset();
    EXPECT_TRUE(fake_.errors.empty()) << fake_.errors.front();
  }
  void make(Options o = {}) { delib_ = std::make_unique<Deliberator>(fake_, std::move(o)); }
  void remember(std::vector<Request::Fact> facts) { run_.request.advisor.memory = std::move(facts); }
  // The learn reply, one fact per line.
  void reply(const std::vector<const char*>& facts) {
    // Encodes each fact as its token plus a newline and closes with the end token: one fact makes
    // three tokens, hence three steps. Must run before learn(), since on_call() hands reply_ over
    // at the first step.
    reply_.clear();
    for (const char* f : facts) {
      reply_.push_back(tok_.single_token(f));
      reply_.push_back(kNewline);
    }
    reply_.push_back(kImEnd);
  }
  // Runs the learning step on run_ and returns the events it sent. On every path, failures
  // included, the run must end up marked as learned and no sequence may stay live in the engine.
  std::vector<json::Value> learn() {
    std::vector<json::Value> events;
    const Deliberator::Sink sink = [&](const json::Value& ev) { events.push_back(ev); };
    Deliberator::Ctx ctx{&run_, &sink};
    delib_->learn(ctx);
    EXPECT_TRUE(run_.learned);
    EXPECT_TRUE(fake_.live().empty());
    return events;
  }
  // Duplicate and conflict are asked only when there are remembered facts to compare with.
  // on_call() relies on this number to tell which probe a feed belongs to.
  std::size_t probes_asked() const { return run_.request.advisor.memory.empty() ? 2 : 4; }

  // Plays the model's side from the engine's call log: the first step receives the scripted reply,
  // and each probe feed gets its Yes/No logits before they are read.
  void on_call() {
    const FakeEngine::Call& c = fake_.log.back();
    if (c.kind == "step" && !scripted_) {
      scripted_ = true;
      fake_.script(c.seqs[0], reply_);
    }
    if (c.kind != "feed") return;
    // Feeds: the learn prompt, the check prefix, then one per probe and batch.
    const int n = feeds_++ - 2;
    // The first two feeds give -2 and -1 and need no answer; the first probe is 0.
    if (n < 0) return;
    // Feeds run through all probes of one batch before the next batch starts. With four probes, n
    // = 5 is probe 1 (durable) of the second batch.
    const std::size_t probe = std::size_t(n) % probes_asked();
    for (std::size_t i = 0; i < c.seqs.size(); ++i) {
      const std::size_t cand = batch_start_ + i;
      // A candidate without a row in answers_ gets an undecided 0.5.
      const double p = cand < answers_.size() ? answers_[cand][probe] : 0.5;
      // Logits ln p and ln(1 - p) turn back into p under a softmax over the two tokens, so 0.9 in
      // the table is read as P(Yes) = 0.9. A kNotAsked entry must not get here, as its logarithm
      // is NaN.
      fake_.set_logit(c.seqs[i], kYes, static_cast<float>(std::log(p)));
      fake_.set_logit(c.seqs[i], kNo, static_cast<float>(std::log(1 - p)));
    }
    // After the last probe of a batch, moves on by the batch's width, so the sequences of the next
    // batch map to the following rows of answers_.
    if (probe + 1 == probes_asked()) batch_start_ += c.seqs.size();
  }

  // Declared before fake_, whose constructor takes it: members are built in declaration order.
  FakeTokenizer tok_;
  FakeEngine fake_;
  std::unique_ptr<Deliberator> delib_;
  Deliberator::RunState run_;
  std::vector<std::int32_t> reply_;
  std::vector<FactReport::ProbeRow> answers_;
  // The position in the script is scripted_, feeds_ and batch_start_ together. A test that goes
  // through the probes more than once resets all three before each learn().
  bool scripted_ = false;
  int feeds_ = 0;
  std::size_t batch_start_ = 0;
};

// One candidate per outcome. The first has conflict 0.8 over duplicate 0.1, so it is kept and
// names m1; the third has duplicate 0.9 over conflict 0.1 and drops.
TEST_F(LearnTest, ProbesKeepsDropsAndReportsConflicts) {
  make();
  remember({{"m1", "I run a team of five"}, {"m2", "I work from home"}});
  reply({kFacts[0], kFacts[1], kFacts[2]});
  answers_ = {{0.9, 0.9, 0.1, 0.8},   // kept, conflicts with m1
              {0.1, 0.9, 0.1, 0.1},   // ungrounded
              {0.9, 0.9, 0.9, 0.1}};  // duplicate
  const std::vector<json::Value> events = learn();
  ASSERT_EQ(events.size(), 1u);
  // Compares from "facts" on, because the fields before it include the time, which varies.
  EXPECT_EQ(events[0].dump().substr(events[0].dump().find("\"facts\"")),
            R"("facts":["I run a team of six"],"candidates":3,"checked":true,)"
            R"("dropped":{"ungrounded":1,"duplicate":1,"transient":0},)"
            R"("conflicts":[{"fact":0,"ids":["m1"]}],)"
            R"("probes":[{"grounded":0.9,"durable":0.9,"duplicate":0.1,"conflict":0.8,"kept":true},)"
            R"({"grounded":0.1,"durable":0.9,"duplicate":0.1,"conflict":0.1,"kept":false},)"
            R"({"grounded":0.9,"durable":0.9,"duplicate":0.9,"conflict":0.1,"kept":false}]})");
  EXPECT_EQ(run_.suggested_facts, (std::vector<std::string>{"I run a team of six"}));
  EXPECT_EQ(run_.fact_report.candidates, 3);
}

TEST_F(LearnTest, WithoutRememberedFactsOnlyTwoProbes) {
  make();
  reply({kFacts[0]});
  answers_ = {{0.9, 0.9, kNotAsked, kNotAsked}};
  const std::vector<json::Value> events = learn();
  ASSERT_EQ(events.size(), 1u);
  // Probes that were not asked are left out of the row instead of being written as -1.
  EXPECT_EQ(events[0]["probes"].dump(), R"([{"grounded":0.9,"durable":0.9,"kept":true}])");
  EXPECT_EQ(events[0]["conflicts"].dump(), "[]");
  EXPECT_EQ(feeds_, 2 + 2);  // learn prompt, check prefix, two probes
}

// Runs the same three candidates in one batch and then one by one. The second drops as transient
// (durable 0.1), the others are kept, so an answer assigned to the wrong candidate would change
// the event. run_ is reused, so equality also shows that nothing accumulates from the first pass.
TEST_F(LearnTest, BatchesGiveTheSameResultAsOneBatch) {
  std::string reference;
  for (std::int32_t max_sequences : {8, 2}) {
    SCOPED_TRACE(max_sequences);
    fake_.max_sequences = max_sequences;
    scripted_ = false;
    feeds_ = 0;
    batch_start_ = 0;
    fake_.log.clear();
    make();
    remember({{"m1", "I run a team of five"}});
    reply({kFacts[0], kFacts[1], kFacts[2]});
    answers_ = {{0.9, 0.9, 0.1, 0.8}, {0.9, 0.1, 0.1, 0.1}, {0.3, 0.9, 0.2, 0.6}};
    const std::vector<json::Value> events = learn();
    ASSERT_EQ(events.size(), 1u);
    json::Value ev = events[0];
    // The time differs between the passes and would break the text comparison.
    ev.set("t", 0);
    if (reference.empty()) {
      reference = ev.dump();
    } else {
      EXPECT_EQ(ev.dump(), reference);
    }
    // One free sequence beside the base: three batches of one fork each.
    std::size_t widest = 0;
    for (const FakeEngine::Call& c : fake_.log) {
      if (c.kind == "feed") widest = std::max(widest, c.seqs.size());
    }
    // Without this check the test would also pass if the lower limit never split the batch.
    EXPECT_EQ(widest, max_sequences == 2 ? 1u : 3u);
  }
}

// In each case the event says checked false. Candidates that could not be probed are passed on
// unfiltered, so a failed check does not lose them.
TEST_F(LearnTest, UncheckedOutcomes) {
  struct Case {
    const char* name;
    std::vector<const char*> reply;
    bool fact_checks;
    std::function<void(FakeEngine&)> setup;
    const char* tail;  // the event from `facts` on
  } cases[] = {
      {"NONE", {"NONE"}, true, nullptr, R"("facts":[],"candidates":0,"checked":false})"},
      {"all already remembered", {"I live in Gdansk"}, true, nullptr,
       R"("facts":[],"candidates":0,"checked":false})"},
      {"checks off", {kFacts[0], kFacts[1]}, false, nullptr,
       R"("facts":["I run a team of six","My budget is tight"],"candidates":2,"checked":false})"},
      {"probe feed fails", {kFacts[0]}, true,
       // calls: learn prompt, three steps of the reply, check prefix, first probe
       [](FakeEngine& f) { f.faults[6] = {FakeEngine::Fault::kThrow, "boom", 0}; },
       R"("facts":["I run a team of six"],"candidates":1,"checked":false})"},
      {"no sequence for the checks", {kFacts[0]}, true,
       [](FakeEngine& f) { f.max_sequences = 1; },
       R"("facts":["I run a team of six"],"candidates":1,"checked":false})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.faults.clear();
    // Faults are keyed by call number, so the count restarts for each case. Key 6 is then the
    // first probe: prompt 1, reply steps 2 to 4, check prefix 5.
    fake_.calls = 0;
    fake_.max_sequences = 8;
    scripted_ = false;
    feeds_ = 0;
    batch_start_ = 0;
    Options o;
    o.fact_checks = c.fact_checks;
    make(o);
    // Equal to the reply of the "all already remembered" case, which is therefore filtered out
    // before the candidates are counted.
    remember({{"m1", "I live in Gdansk"}});
    reply(c.reply);
    // Calling an empty std::function throws, hence the test. The limit of one sequence is applied
    // here, after make(): the reply can still be generated, but no fork is left for a probe.
    if (c.setup) c.setup(fake_);
    const std::vector<json::Value> events = learn();
    ASSERT_EQ(events.size(), 1u);
    const std::string dump = events[0].dump();
    EXPECT_EQ(dump.substr(dump.find("\"facts\"")), c.tail);
  }
}

// Before a reply is complete there is nothing to keep, so both paths report a reason and no facts,
// unlike a failure among the probes.
TEST_F(LearnTest, StopAndFailureSkipWithoutFacts) {
  struct Case {
    const char* name;
    bool stop;  // else the engine throws
    const char* skipped;
  } cases[] = {{"stop while generating", true, "stopped"},
               {"engine failure feeding the learn prompt", false, "failed: boom"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make();
    scripted_ = false;
    feeds_ = 0;
    fake_.calls = 0;
    fake_.faults.clear();
    reply({kFacts[0]});
    if (c.stop) {
      delib_->stop.store(true);
      // Call 1 feeds the learn prompt and call 2 is the first step, so the interrupt arrives
      // during generation.
      fake_.faults[2] = {FakeEngine::Fault::kInterrupt, "", 0};
    } else {
      fake_.faults[1] = {FakeEngine::Fault::kThrow, "boom", 0};
    }
    const std::vector<json::Value> events = learn();
    ASSERT_EQ(events.size(), 1u);
    const std::string dump = events[0].dump();
    EXPECT_EQ(dump.substr(dump.find("\"skipped\"")),
              std::string(R"("skipped":")") + c.skipped +
                  R"(","facts":[],"candidates":0,"checked":false})");
    EXPECT_TRUE(run_.suggested_facts.empty());
    // learn() has to clear the stop flag and the engine's interrupt itself, or the stop would
    // carry over into the next work.
    EXPECT_FALSE(delib_->stop.load());
    EXPECT_FALSE(fake_.interrupted());
  }
}

// learn_after decides between the two outcomes: when it is unset a lack of sequences sends no
// event, when set the caller gets one with the reason.
TEST_F(LearnTest, NoFreeSequenceIsSilentInLineAndReportedOnCommand) {
  fake_.max_sequences = 0;
  make();
  EXPECT_TRUE(learn().empty());
  run_.request.learn_after = true;
  const std::vector<json::Value> events = learn();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["skipped"].as_string(), "no free sequence");
}

TEST_F(LearnTest, CommandConsumesTheKeptRun) {
  make();
  reply({kFacts[0]});
  answers_ = {{0.9, 0.9, kNotAsked, kNotAsked}};
  auto kept = std::make_unique<Deliberator::RunState>();
  // The copy has no remembered facts, just like run_, which probes_asked() reads; the two must
  // agree for the answers to line up.
  kept->request = run_.request;
  kept->request.learn = kept->request.learn_after = true;
  kept->start = run_.start;
  delib_->learn_run = std::move(kept);

  std::vector<json::Value> events;
  const Deliberator::Sink sink = [&](const json::Value& ev) { events.push_back(ev); };
  EXPECT_THROW(delib_->learn("r2", sink, {}), RuntimeError);
  // ASSERT, because the next call needs the kept run.
  ASSERT_NE(delib_->learn_run, nullptr);  // a wrong id leaves it kept

  // The callback tells whether a new question is waiting; false lets the learning go ahead.
  delib_->learn("r1", sink, [] { return false; });
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["facts"].dump(), R"(["I run a team of six"])");
  EXPECT_EQ(delib_->learn_run, nullptr);
  EXPECT_EQ(delib_->stage.load(), Deliberator::kStageIdle);
  EXPECT_EQ(delib_->current_run(), "");
  EXPECT_THROW(delib_->learn("r1", sink, {}), RuntimeError);  // nothing left to learn from
}

// With a question waiting, the kept run is given up, not postponed: learn_run is empty afterwards
// and the engine has not been called once.
TEST_F(LearnTest, CommandGivesWayToANewQuestion) {
  make();
  delib_->learn_run = std::make_unique<Deliberator::RunState>();
  delib_->learn_run->request.run = "r1";
  std::vector<json::Value> events;
  const Deliberator::Sink sink = [&](const json::Value& ev) { events.push_back(ev); };
  delib_->learn("r1", sink, [] { return true; });
  ASSERT_EQ(events.size(), 1u);
  const std::string dump = events[0].dump();
  // Here "skipped" follows the fact fields, so starting at "facts" still covers the reason.
  EXPECT_EQ(dump.substr(dump.find("\"facts\"")),
            R"("facts":[],"candidates":0,"checked":false,"skipped":"a new question came first"})");
  EXPECT_EQ(delib_->learn_run, nullptr);
  EXPECT_EQ(fake_.calls, 0);
}

}  // namespace
}  // namespace kelvo::runtime
