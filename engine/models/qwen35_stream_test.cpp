// Passes of a mixture-of-experts model whose experts stream from disk: the
// same bits as with every expert resident, whatever the budget, with or
// without the expert gate, and in wave mode.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/models/qwen35_test_model.h"

namespace kelvo {
namespace {

using testing::plan_of;
using testing::TestQwen35;
using Plan = metal::PassPlanT<metal::GBuf>;

constexpr int kExperts = 4;
constexpr std::uint64_t kPerExpert = 3 * (512 * 512 / 2 + 2 * 512 * 512 / 64 * 2);

// The 4-layer expert model with a budget of `slots` experts (0: resident);
// `gate` false keeps the gate out of every pass.
std::unique_ptr<testing::TestModel> load(int slots, bool gate = true) {
  fixtures::ModelSpec spec;
  spec.layers = 4;
  spec.full_attention_interval = 2;
  spec.experts = kExperts;
  spec.experts_per_token = 2;
  spec.draw_codes = true;
  auto m = testing::load_test_model(spec, 2, 0, static_cast<std::uint64_t>(slots) * kPerExpert);
  if (!gate) m->q->switch_override = [](Qwen35::Switches& s) { s.expert_gate_rows = 0; };
  m->q->allocate(4, 64, 32);
  return m;
}

Plan prompt_plan(int slot, int start, int count, int seed) {
  Plan p = plan_of({{slot, count, start}});
  for (int i = 0; i < count; ++i) p.tokens[static_cast<std::size_t>(i)] = ((start + i) * 53 + seed) % 320;
  p.out_rows = {count - 1};
  p.out_slots = {slot};
  return p;
}

// Logits of slot 0 after a 20-row prefill, then after a decode row, and of
// slot 1 after a 16-row prefill.
std::vector<std::vector<float>> outputs(TestQwen35& q) {
  std::vector<std::vector<float>> out;
  const std::size_t V = static_cast<std::size_t>(q.config.vocab_size);
  for (const Plan& p : {prompt_plan(0, 0, 20, 11), prompt_plan(0, 20, 1, 11), prompt_plan(1, 0, 16, 5)}) {
    q.run(p);
    const int slot = p.out_slots[0];
    out.emplace_back(q.logits(slot), q.logits(slot) + V);
  }
  return out;
}

TEST(Qwen35Stream, StreamedExpertsGiveTheResidentBitsWithAnyBudgetAndWithOrWithoutTheGate) {
  auto resident = load(0);
  const auto want = outputs(*resident->q);
  struct Case {
    const char* name;
    int slots;
    bool gate;
  };
  for (const Case& c : {Case{"one layer's experts, gated", kExperts, true},
                        Case{"one layer's experts, inline", kExperts, false},
                        Case{"three layers' experts (forecasts), gated", 3 * kExperts, true},
                        Case{"three layers' experts, inline", 3 * kExperts, false}}) {
    SCOPED_TRACE(c.name);
    auto m = load(c.slots, c.gate);
    const auto got = outputs(*m->q);
    for (std::size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(std::memcmp(got[i].data(), want[i].data(), want[i].size() * 4), 0) << i;
    }
    // The gate is made at the first pass of at most 16 rows that engages it.
    EXPECT_EQ(m->q->expert_gate != nullptr, c.gate);
    ExpertCache& cache = *m->q->expert_cache();
    EXPECT_GT(cache.misses.load(), 0u);
    EXPECT_GE(cache.bytes_read.load(), cache.misses.load() * cache.bytes_per_expert);
    EXPECT_EQ(cache.reading(), 0);
  }
}

TEST(Qwen35Stream, APassOfSeventeenRowsDoesNotEngageTheGate) {
  auto m = load(kExperts);
  m->q->run(prompt_plan(0, 0, 17, 3));
  EXPECT_EQ(m->q->expert_gate, nullptr);
  m->q->run(prompt_plan(1, 0, 16, 3));
  EXPECT_NE(m->q->expert_gate, nullptr);
}

TEST(Qwen35Stream, WaveModeGivesThePlansOwnOutputs) {
  auto resident = load(0);
  const std::size_t V = static_cast<std::size_t>(resident->q->config.vocab_size);
  const std::vector<Plan> plans = {prompt_plan(0, 0, 12, 7), prompt_plan(1, 0, 20, 9), prompt_plan(0, 12, 5, 7)};
  std::vector<std::vector<float>> want;
  for (const Plan& p : plans) {
    resident->q->run(p);
    want.emplace_back(resident->q->logits(p.out_slots[0]), resident->q->logits(p.out_slots[0]) + V);
  }
  // Waves of 1 layer (two layers' slots) and of 4 (five layers' slots, more
  // than the model's 4 layers).
  for (int slots : {2 * kExperts, 5 * kExperts}) {
    SCOPED_TRACE(slots);
    auto m = load(slots);
    EXPECT_GT(m->q->run_passes({plans[0], plans[1]}), 0.0);
    const float* second = m->q->logits(1);
    EXPECT_EQ(std::memcmp(second, want[1].data(), V * 4), 0);
    // The first plan's slot 0 row was overwritten by nothing else: compare
    // after a third plan continues that sequence alone.
    m->q->run_passes({plans[2]});
    EXPECT_EQ(std::memcmp(m->q->logits(0), want[2].data(), V * 4), 0);
  }
}

}  // namespace
}  // namespace kelvo
