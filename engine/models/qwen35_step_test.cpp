// Tests of the pre-armed decode step (decode-gate switch forced on): steps
// through run_step give the bits of the same steps through run, whether the
// armed pass is used, cancelled, or given up by its gate; and the models and
// plans that must not arm never do.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine/models/qwen35_state_testing.h"

namespace kelvo {
namespace {

using testing::feed;
using testing::logits_of;
using testing::states;
using testing::TestQwen35;
using Model = testing::TestModel;
using Plan = metal::PassPlanT<metal::GBuf>;
using Bytes = std::vector<std::uint8_t>;

constexpr int kSlots = 4, kTokens = 160, kPrompt = 12;
// For tests of what an armed step computes: a loaded machine (sanitizers,
// parallel test shards) can take longer than the default 200 ms between two
// steps, and a gate that gives up disarms the steps these tests follow.
constexpr std::uint32_t kPatientGate = 20'000'000;

// DeltaNet, attention, DeltaNet, attention; the decode gate on; slot 3
// holds the prompt every test starts from.
std::unique_ptr<Model> load() {
  fixtures::ModelSpec spec;
  spec.layers = 4;
  spec.full_attention_interval = 2;
  spec.draw_codes = true;
  auto m = testing::load_test_model(spec, 2);
  m->q->switch_override = [](Qwen35::Switches& s) { s.decode_gate = true; };
  m->q->allocate(kSlots, kTokens, 32);
  std::vector<int> prompt;
  for (int i = 0; i < kPrompt; ++i) prompt.push_back((i * 29 + 7) % 320);
  m->q->run(feed(3, 0, prompt));
  return m;
}

int greedy(TestQwen35& q, int row) {
  const std::vector<float> l = logits_of(q, row);
  return static_cast<int>(std::max_element(l.begin(), l.end()) - l.begin());
}

// What one step leaves: the slot's output row and states.
struct After {
  std::vector<float> logits;
  RowStats stats;
  std::vector<TextModel::Cand> cands;
  Bytes states;
};

After after(TestQwen35& q, int slot) {
  After a{logits_of(q, slot), *q.stats(slot), {}, states(q, slot)};
  a.cands.assign(q.cands(slot), q.cands(slot) + a.stats.count);
  return a;
}

void expect_same(const After& got, const After& want) {
  EXPECT_EQ(got.logits, want.logits);
  EXPECT_EQ(std::memcmp(&got.stats, &want.stats, sizeof(RowStats)), 0);
  ASSERT_EQ(got.cands.size(), want.cands.size());
  EXPECT_EQ(std::memcmp(got.cands.data(), want.cands.data(), got.cands.size() * sizeof(TextModel::Cand)), 0);
  EXPECT_TRUE(got.states == want.states);
}

// Greedy steps of slot 1 through run from the prompt: what each leaves.
std::vector<After> reference_steps(TestQwen35& q, int steps) {
  q.copy_slot(3, 1, kPrompt);
  std::vector<After> out;
  for (int i = 0; i < steps; ++i) {
    q.run(feed(1, kPrompt + i, {greedy(q, 1)}));
    out.push_back(after(q, 1));
  }
  return out;
}

TEST(Qwen35Step, GreedyStepsThroughTheGateGiveTheBitsOfPlainPasses) {
  auto m = load();
  TestQwen35& q = *m->q;
  q.gate_limit_us = kPatientGate;
  const std::vector<After> want = reference_steps(q, 6);
  q.copy_slot(3, 0, kPrompt);
  // may_arm per step; the slot armed for after each step.
  struct Step {
    bool may_arm;
    int armed_position;  // -1: nothing armed
  };
  const std::vector<Step> steps = {{true, -1},            // the first eligible step arms nothing
                                   {true, kPrompt + 2},   // the second arms the next position
                                   {true, kPrompt + 3},   // the third opens the gate and arms again
                                   {false, -1},           // used while may_arm is false; nothing new
                                   {true, kPrompt + 5},   // a plain step after it arms again at once
                                   {true, kPrompt + 6}};
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    const int pos = kPrompt + static_cast<int>(i);
    EXPECT_GT(q.run_step(feed(0, pos, {greedy(q, 0)}), steps[i].may_arm), 0.0);
    EXPECT_EQ(q.armed_position(), steps[i].armed_position);
    expect_same(after(q, 0), want[i]);
  }
}

TEST(Qwen35Step, AnyOtherOperationCancelsTheArmedStepAndLeavesTheSlotAsBefore) {
  auto m = load();
  TestQwen35& q = *m->q;
  q.gate_limit_us = kPatientGate;
  const std::vector<After> want = reference_steps(q, 3);
  struct Case {
    const char* what;
    std::function<void()> call;
  };
  const std::vector<Case> cases = {
      {"a pass of another slot", [&] { q.run(feed(2, 0, {5, 6})); }},
      {"a step of the slot at another position", [&] { q.run_step(feed(0, kPrompt + 40, {5}), true); }},
      {"flush", [&] { q.flush(); }},
      {"save_state", [&] { q.save_state(0, true, nullptr); }},
      {"copy_slot", [&] { q.copy_slot(0, 2, kPrompt + 2); }},
      {"a path rollback of another slot", [&] { q.rollback_path(2, 0, {0}); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    q.copy_slot(3, 0, kPrompt);
    for (int i = 0; i < 2; ++i) q.run_step(feed(0, kPrompt + i, {greedy(q, 0)}), true);
    ASSERT_EQ(q.armed_slot(), 0);
    ASSERT_EQ(q.armed_position(), kPrompt + 2);
    const std::uint32_t epoch = q.armed_epoch();
    c.call();
    EXPECT_EQ(q.armed_slot(), -1);
    EXPECT_EQ(*q.decode_gate.ptr<std::uint32_t>(), epoch << 20) << "released with token 0";
    if (std::string(c.what).find("another position") == std::string::npos) {
      expect_same(after(q, 0), want[1]);
    }
    // The slot goes on as if nothing had been armed.
    q.run(feed(0, kPrompt + 2, {greedy(q, 0)}));
    if (std::string(c.what).find("another position") == std::string::npos) expect_same(after(q, 0), want[2]);
  }
}

TEST(Qwen35Step, AGateHeldPastItsLimitIsRecomputedAndArmingPausesForSixtyFourSteps) {
  auto m = load();
  TestQwen35& q = *m->q;
  q.gate_limit_us = 2000;
  std::vector<int> tokens;
  for (int i = 0; i < 70; ++i) tokens.push_back((i * 37 + 3) % 320);
  q.copy_slot(3, 1, kPrompt);
  for (int i = 0; i < 3; ++i) q.run(feed(1, kPrompt + i, {tokens[static_cast<std::size_t>(i)]}));
  const After want = after(q, 1);
  q.copy_slot(3, 0, kPrompt);
  for (int i = 0; i < 2; ++i) q.run_step(feed(0, kPrompt + i, {tokens[static_cast<std::size_t>(i)]}), true);
  ASSERT_EQ(q.armed_position(), kPrompt + 2);
  std::this_thread::sleep_for(std::chrono::milliseconds(40));  // the gate gives up
  q.run_step(feed(0, kPrompt + 2, {tokens[2]}), true);
  expect_same(after(q, 0), want);
  EXPECT_EQ(q.cool_down, 64);
  int pos = kPrompt + 3;
  for (int i = 0; i < 65; ++i, ++pos) {
    q.run_step(feed(0, pos, {tokens[static_cast<std::size_t>(3 + i)]}), true);
    ASSERT_EQ(q.armed_slot(), -1) << "eligible step " << i + 1 << " after the failed gate";
  }
  q.run_step(feed(0, pos, {5}), true);
  EXPECT_EQ(q.armed_position(), pos + 1);
}

TEST(Qwen35Step, PublishingAsTheGateGivesUpNeverYieldsAWrongResult) {
  auto m = load();
  TestQwen35& q = *m->q;
  q.gate_limit_us = 400;
  q.copy_slot(3, 1, kPrompt);
  q.run(feed(1, kPrompt, {9}));
  const After want = after(q, 1);
  int used = 0, recomputed = 0;
  const auto attempt = [&](std::int64_t wait_us) {
    SCOPED_TRACE(wait_us);
    q.copy_slot(3, 0, kPrompt);
    q.arm_step(0, kPrompt);
    ASSERT_EQ(q.armed_position(), kPrompt);
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(wait_us);
    while (std::chrono::steady_clock::now() < until) {
    }
    q.cool_down = 0;
    q.run_step(feed(0, kPrompt, {9}), false);
    (q.cool_down == 64 ? recomputed : used) += 1;
    expect_same(after(q, 0), want);
  };
  // From publishing at once to well past the limit, through the moment the
  // gate gives up.
  for (int i = 0; i < 40; ++i) attempt(100 * i);
  // On a loaded machine the armed pass may reach its gate late, or the
  // publisher late: longer waits, then prompt ones, until both outcomes came.
  for (std::int64_t wait_us = 10000; recomputed == 0 && wait_us <= 320000; wait_us *= 2) attempt(wait_us);
  for (int i = 0; used == 0 && i < 20; ++i) attempt(0);
  std::printf("armed pass used %d times, recomputed %d times\n", used, recomputed);
  EXPECT_GT(used, 0);
  EXPECT_GT(recomputed, 0);
}

TEST(Qwen35Step, EpochsRunFromOneTo4095AndAnArmedModelCanBeDestroyed) {
  auto m = load();
  TestQwen35& q = *m->q;
  q.copy_slot(3, 0, kPrompt);
  q.gate_epoch = 4094;  // 4,094 armings done
  q.arm_step(0, kPrompt);
  EXPECT_EQ(q.armed_epoch(), 4095u);
  q.flush();
  q.arm_step(0, kPrompt);
  EXPECT_EQ(q.armed_epoch(), 1u);
  // Nothing for a position at or beyond the slot's tokens.
  q.flush();
  q.arm_step(0, kTokens);
  EXPECT_EQ(q.armed_slot(), -1);
  q.arm_step(0, kTokens - 1);
  EXPECT_EQ(q.armed_position(), kTokens - 1);
  m->q.reset();  // returns: the destructor releases the gate
  SUCCEED();
}

TEST(Qwen35Step, ModelsAndPlansThatMustNotArmNeverDo) {
  auto m = load();
  TestQwen35& q = *m->q;
  const Plan plain = feed(0, kPrompt, {5});
  ASSERT_TRUE(q.gate_eligible(plain));
  struct Case {
    const char* what;
    std::function<void()> apply, undo;
    Plan plan;
  };
  Plan two_rows = feed(0, kPrompt, {5, 6});
  Plan elsewhere = plain;
  elsewhere.out_slots = {1};
  Plan verify = plain;
  verify.tape = true;
  Plan snapshot = plain;
  snapshot.snapshot = 0;
  Plan outside = plain;
  outside.tokens = {320};
  const auto none = [] {};
  const std::vector<Case> cases = {
      {"the switch off", [&] { q.switch_override = nullptr; q.read_switches(); },
       [&] { q.switch_override = [](Qwen35::Switches& s) { s.decode_gate = true; }; q.read_switches(); }, plain},
      {"taps", [&] { q.set_taps({1}); }, [&] { q.set_taps({}); }, plain},
      {"kept hidden rows", [&] { q.keep_hidden(true); }, [&] { q.keep_hidden(false); }, plain},
      {"a rope delta", [&] { q.set_rope_delta(0, 3); }, [&] { q.set_rope_delta(0, 0); }, plain},
      {"a queued rollback", [&] { q.rollback_path(2, 0, {0}); }, [&] { q.flush(); }, plain},
      {"a vocabulary of 1,048,575", [&] { q.config.vocab_size = 1048575; }, [&] { q.config.vocab_size = 320; }, plain},
      {"Qwen4", [&] { q.config.hc_count = 2; }, [&] { q.config.hc_count = 0; }, plain},
      {"two rows", none, none, two_rows},
      {"outputs into another row", none, none, elsewhere},
      {"a verification", none, none, verify},
      {"a snapshot slot", none, none, snapshot},
      {"a token outside the vocabulary", none, none, outside},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.apply();
    EXPECT_FALSE(q.gate_eligible(c.plan));
    c.undo();
    ASSERT_TRUE(q.gate_eligible(plain));
  }
  // Through run_step: taps on, two eligible-looking steps arm nothing.
  q.set_taps({1});
  q.copy_slot(3, 0, kPrompt);
  for (int i = 0; i < 3; ++i) q.run_step(feed(0, kPrompt + i, {5}), true);
  EXPECT_EQ(q.armed_slot(), -1);
}

TEST(Qwen35Step, RestoreSnapshotPutsBackTheStateBeforeTheLastSnapshotPass) {
  auto m = load();
  TestQwen35& q = *m->q;
  q.copy_slot(3, 0, kPrompt);
  const Bytes before = states(q, 0);
  Plan verify = feed(0, kPrompt, {4, 5, 6});
  verify.snapshot = 0;
  verify.tape = true;
  q.run(verify);
  ASSERT_NE(states(q, 0), before);
  q.restore_snapshot(0);
  EXPECT_EQ(states(q, 0), before);
}

}  // namespace
}  // namespace kelvo
