// qwen35_ple_test.cpp: the Qwen4 n-gram embedding: the host's recent-token
// history and verify record, the layer step on the device against the
// float64 numpy reference (testdata/hc_reference.py), and a chain rollback
// after a verify pass against replaying the kept tokens.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "engine/models/qwen35_reference_testing.h"
#include "engine/models/qwen35_test_model.h"

namespace kelvo {
namespace {

using testing::bf16_values;
using testing::Case;
using testing::dequantised;
using testing::expect_near;
using testing::fill;
using testing::floats;
using testing::Reference;
using testing::run_encoded;
using testing::TestQwen35;
using testing::widened;
using u32 = std::uint32_t;
using u64 = std::uint64_t;
using Model = testing::TestModel;
using Plan = metal::PassPlanT<metal::GBuf>;

constexpr int kH = 512, kStreams = 2, kSlots = 3, kNg = 3, kPk = 4, kPe = 256;
constexpr u64 kC = u64{kStreams} * kH, kFrames = u64{kNg} * (kPk - 1);

// Two layers of hidden 512, two streams, the n-gram layer first (3-grams,
// width 4, 256 inputs from four tables); 3 slots of 64 tokens, 40 pass rows.
std::unique_ptr<Model> load_ple() {
  fixtures::ModelSpec spec;
  spec.layers = 2;
  spec.full_attention_interval = 2;
  spec.draw_codes = true;
  spec.experts = 2;
  spec.qwen4.hc_count = kStreams;
  spec.qwen4.ple_layer = 0;
  spec.qwen4.ngram_size = kNg;
  spec.qwen4.ple_conv_kernel = kPk;
  spec.qwen4.ple_embed_dim = kPe;
  auto m = testing::load_test_model(spec);
  m->q->allocate(kSlots, 64, 40);
  return m;
}

struct Seg {
  int slot, start;
  std::vector<int> tokens;
};

Plan plan_of(const std::vector<Seg>& segs, int snapshot = -1) {
  Plan p;
  for (const Seg& s : segs) {
    p.segments.push_back({s.slot, static_cast<int>(p.tokens.size()), static_cast<int>(s.tokens.size()), s.start});
    for (std::size_t i = 0; i < s.tokens.size(); ++i) {
      p.tokens.push_back(s.tokens[i]);
      p.slots.push_back(s.slot);
      p.positions.push_back(s.start + static_cast<int>(i));
    }
  }
  p.snapshot = snapshot;
  p.tape = snapshot >= 0;
  return p;
}

std::vector<std::int32_t> history(const TestQwen35& q, int slot) {
  const auto first = q.recent_tokens.begin() + (kNg - 1) * slot;
  return std::vector<std::int32_t>(first, first + (kNg - 1));
}

// The n-gram step of one pass on the device, as the pass encodes it: the
// plan's tables and n-gram rows, then encode_ple of the first layer.
void ple_pass(Model& m, const Plan& plan) {
  TestQwen35& q = *m.q;
  q.setup_pass(plan);
  q.ple_gather(plan);
  q.pass_snapshot = plan.snapshot;
  q.pass_tape = plan.tape;
  run_encoded(m, [&](gpu::ComputeEncoder* enc) {
    q.encode_ple(enc, q.layers[0], static_cast<u32>(plan.tokens.size()), static_cast<u32>(plan.segments.size()));
  });
}

TEST(Qwen4NGram, TheHistoryTakesEachTokenAndTheVerifyRecordItsSlotsPass) {
  auto m = load_ple();
  TestQwen35& q = *m->q;
  const std::int32_t eos = q.config.eos_id;
  ASSERT_EQ(history(q, 1), (std::vector<std::int32_t>{eos, eos}));

  // Tokens 5 then 9 in slot 1, with slot 2 in the same pass.
  q.ple_gather(plan_of({{1, 0, {5, 9}}, {2, 0, {7}}}));
  EXPECT_EQ(history(q, 1), (std::vector<std::int32_t>{9, 5}));
  EXPECT_EQ(history(q, 2), (std::vector<std::int32_t>{7, eos}));
  EXPECT_EQ(history(q, 0), (std::vector<std::int32_t>{eos, eos})) << "a slot outside the pass";
  EXPECT_EQ(q.ple_verify_slot, -1);

  // Each row's n-gram rows are those of its token and the history before it.
  const std::vector<std::vector<std::int32_t>> contexts = {{9, 5}, {4, 9}, {8, 4}};
  const Plan p = plan_of({{1, 2, {4, 8, 3}}});
  q.ple_gather(p);
  std::vector<u64> rows(q.ngram_tables->tabs.size());
  std::vector<float> want(kPe);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    q.ngram_hash->rows(p.tokens[static_cast<std::size_t>(i)], contexts[static_cast<std::size_t>(i)], rows);
    q.ngram_tables->gather(rows, want);
    EXPECT_EQ(std::vector<float>(q.ple_rows.ptr<float>() + i * kPe, q.ple_rows.ptr<float>() + (i + 1) * kPe), want);
  }
  EXPECT_EQ(history(q, 1), (std::vector<std::int32_t>{3, 8}));

  // A verify pass of slot 2 records its history before the pass and its tokens.
  q.ple_gather(plan_of({{1, 5, {6}}, {2, 1, {11, 12, 13}}}, 2));
  EXPECT_EQ(q.ple_verify_slot, 2);
  EXPECT_EQ(q.ple_verify_row, (std::vector<std::int32_t>{7, eos}));
  EXPECT_EQ(q.ple_verify_tokens, (std::vector<std::int32_t>{11, 12, 13}));
  EXPECT_EQ(history(q, 2), (std::vector<std::int32_t>{13, 12}));
  // A pass without a snapshot slot keeps the record.
  q.ple_gather(plan_of({{0, 0, {1}}}));
  EXPECT_EQ(q.ple_verify_slot, 2);
  // Undoing the verify pass down to one kept token.
  q.ple_rollback_prev(1, 1);
  EXPECT_EQ(history(q, 1), (std::vector<std::int32_t>{6, 3})) << "another slot is left alone";
  q.ple_rollback_prev(2, 1);
  EXPECT_EQ(history(q, 2), (std::vector<std::int32_t>{11, 7}));
  // A snapshot slot outside the pass clears the record.
  q.ple_gather(plan_of({{0, 1, {2}}}, 1));
  EXPECT_EQ(q.ple_verify_slot, -1);
}

TEST(Qwen4NGram, TablesThatDoNotFillTheInputAreALogicErrorThatChangesNothing) {
  auto m = load_ple();
  TestQwen35& q = *m->q;
  q.ngram_tables->dims -= 1;
  const std::vector<std::int32_t> before = q.recent_tokens;
  try {
    q.ple_gather(plan_of({{0, 0, {5, 9}}}, 0));
    ADD_FAILURE() << "no throw";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "n-gram rows do not fill the PLE input");
  }
  EXPECT_EQ(q.recent_tokens, before);
  EXPECT_EQ(q.ple_verify_slot, -1);
}

TEST(Qwen4NGram, TheLayerStepMatchesTheFloat64Reference) {
  auto m = load_ple();
  TestQwen35& q = *m->q;
  const Qwen35::Layer& layer = q.layers[0];
  // Slot 0 starts afresh (zero state), slot 1 has a past. (The snapshot and
  // the tape of a verify pass are checked by the rollback below.)
  const Plan plan = plan_of({{0, 0, {5, 9, 17, 3, 250}}, {1, 7, {42, 8, 8}}});
  const u32 rows = 8;
  fill({q.ple_conv_state.buf, q.ple_conv_state.off + kFrames * kC * 4}, kFrames * kC, 31, -1.0f, 1.0f);
  fill(q.streams, rows * kC, 32, -2.0f, 2.0f);
  const std::vector<float> state = floats(q.ple_conv_state, kSlots * kFrames * kC);
  const std::vector<float> streams = floats(q.streams, rows * kC);
  ple_pass(*m, plan);

  Reference ref;
  Case k;
  k.top.set("op", "ple");
  k.top.set("H", kH);
  k.top.set("hc", kStreams);
  k.top.set("rows", static_cast<int>(rows));
  k.top.set("pe", kPe);
  k.top.set("pk", kPk);
  k.top.set("ng", kNg);
  k.top.set("slots", kSlots);
  k.top.set("eps", static_cast<double>(q.config.rms_norm_eps));
  k.top.set("snapshot", -1);
  json::Value segs = json::Value::array();
  for (const auto& s : plan.segments) {
    json::Value one = json::Value::array();
    for (int v : {s.slot, s.first, s.count}) one.push(v);
    segs.push(one);
  }
  k.top.set("segments", segs);
  const std::string p = "model.layers.0.ple.";
  ref.input(k, "ple_rows", widened(floats(q.ple_rows, rows * kPe)));
  ref.input(k, "key", dequantised(q.weights(), p + "key_proj"));
  ref.input(k, "value", dequantised(q.weights(), p + "value_proj"));
  ref.input(k, "norm_query", bf16_values(layer.ple_norm_query, kC));
  ref.input(k, "norm_key", bf16_values(layer.ple_norm_key, kC));
  ref.input(k, "norm_conv", bf16_values(layer.ple_norm_conv, kC));
  ref.input(k, "conv", bf16_values(layer.ple_conv, kC * kPk));
  ref.input(k, "streams", widened(streams));
  ref.input(k, "state", widened(state));
  const std::string streams_out = ref.output(k, "streams"), state_out = ref.output(k, "state");
  const std::string signal_out = ref.output(k, "tape");
  ref.add(k);
  ref.run();
  // The key and value products read "ple rows" in the 8-bit row form; the
  // norms after them bring every value to about 1.
  expect_near(floats(q.mix_up, rows * kC), Reference::read(signal_out), 3e-2, "normed gated signal");
  expect_near(floats(q.streams, rows * kC), Reference::read(streams_out), 6e-2, "streams");
  expect_near(floats(q.ple_conv_state, kSlots * kFrames * kC), Reference::read(state_out), 3e-2, "state");
  EXPECT_EQ(floats({q.ple_conv_state.buf, q.ple_conv_state.off + 2 * kFrames * kC * 4}, kFrames * kC),
            std::vector<float>(state.begin() + 2 * kFrames * kC, state.end()))
      << "a slot outside the pass";
}

TEST(Qwen4NGram, AChainRollbackAfterAVerifyPassEqualsReplayingTheKeptTokens) {
  auto m = load_ple();
  TestQwen35& q = *m->q;
  const std::vector<int> tokens = {12, 7, 300, 7, 41, 2};
  const int pos = 9;
  // The slot's past: a history and a convolution state.
  fill(q.ple_conv_state, kFrames * kC, 41, -1.0f, 1.0f);
  const std::vector<float> past = floats(q.ple_conv_state, kFrames * kC);
  auto start = [&] {
    std::memcpy(q.ple_conv_state.ptr(), past.data(), past.size() * 4);
    q.recent_tokens[0] = 19;
    q.recent_tokens[1] = 23;
    fill(q.streams, tokens.size() * kC, 42, -2.0f, 2.0f);
  };
  for (int keep : {0, 1, 4, 6}) {
    SCOPED_TRACE(keep);
    start();
    ple_pass(*m, plan_of({{0, pos, tokens}}, 0));
    q.rollback(0, pos, keep);
    q.flush();
    const std::vector<float> rolled = floats(q.ple_conv_state, kFrames * kC);
    const std::vector<std::int32_t> rolled_history = history(q, 0);
    start();
    if (keep > 0) ple_pass(*m, plan_of({{0, pos, std::vector<int>(tokens.begin(), tokens.begin() + keep)}}));
    EXPECT_EQ(rolled_history, history(q, 0));
    // The kept rows' signal came from a longer pass: the same up to the
    // products' row grouping.
    expect_near(rolled, widened(floats(q.ple_conv_state, kFrames * kC)), keep == 0 ? 0 : 1e-5, "state");
  }
}

}  // namespace
}  // namespace kelvo
