// qwen35_hyper_test.cpp: the hyper-connection kernels and the stream mixer
// run on the device against the float64 numpy reference
// (testdata/hc_reference.py); the one-dispatch and three-dispatch mixers
// against each other; the forecast guess; the row-table owners.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "engine/models/qwen35_reference_testing.h"
#include "engine/models/qwen35_test_model.h"
#include "engine/models/testing/reference.h"
#include "engine/protocol/json/json.h"

namespace kelvo {
namespace {

using testing::bf16_values;
using testing::Case;
using testing::dequantised;
using testing::expect_near;
using testing::fill;
using testing::floats;
using testing::int_list;
using testing::names;
using testing::Reference;
using testing::widened;
using testing::run_encoded;
using testing::TestQwen35;
using testing::trace;
using u32 = std::uint32_t;
using u64 = std::uint64_t;
using Model = testing::TestModel;

// 512 is a multiple of both 16 and 128, so the hidden size passes fast_mixer and the row-table
// test; a row of streams is 4 x 512 = 2048 values. The largest mix case below has 37 rows, which
// the 40 pass rows have to cover.
constexpr u32 kH = 512, kStreams = 4, kPassRows = 40;

// Two layers of hidden 512 with four streams of the given mixer rank, two
// experts, no n-gram layer; 2 slots of 128 tokens, 40 pass rows.
std::unique_ptr<Model> load_hc(int rank) {
  fixtures::ModelSpec spec;
  spec.layers = 2;
  spec.full_attention_interval = 2;
  spec.draw_codes = true;
  spec.experts = 2;
  spec.qwen4.hc_count = kStreams;
  // The rank picks the path: fast_mixer asks for 256, so load_hc(256) can reach hc_up_mix, while
  // load_hc(128) is held to hc_act, the up product and hc_mix whatever the switch says.
  spec.qwen4.hc_lowrank = rank;
  spec.qwen4.ple_layer = -1;
  auto m = testing::load_test_model(spec);
  m->q->allocate(2, 128, kPassRows);
  return m;
}

// The cases queue up in one Reference: inputs are read off the buffers before a kernel changes
// them, results are copied into vectors before a later case refills the buffers, and the reference
// runs once at the end. A new case must keep that order.
TEST(Qwen4HyperConnections, KernelsMatchTheFloat64Reference) {
  auto m = load_hc(256);
  TestQwen35& q = *m->q;
  const u32 rows = 5, W = kStreams * kH;
  const metal::GBuf norm = q.layers[0].attn_hc.norm;
  Reference ref;
  auto sizes = [&](Case& c, const char* op, u32 n) {
    c.top.set("op", op);
    c.top.set("H", static_cast<int>(kH));
    c.top.set("hc", static_cast<int>(kStreams));
    c.top.set("rows", static_cast<int>(n));
  };

  // hc_norm with the inject folded in: the streams change, then are normed.
  fill(q.streams, rows * W, 1, -2.0f, 2.0f);
  fill(q.x, rows * kH, 2, -1.0f, 1.0f);
  fill(q.stream_weights, rows * kStreams, 3, 0.0f, 2.0f);
  Case inject_norm;
  sizes(inject_norm, "hc_norm", rows);
  inject_norm.top.set("stream_rows", static_cast<int>(rows));
  inject_norm.top.set("eps", static_cast<double>(q.config.rms_norm_eps));
  inject_norm.top.set("inject", true);
  // The streams are input and output at once: the folded inject adds weight x source to them
  // before the norm, so the reference must get the values from before the dispatch.
  ref.input(inject_norm, "streams", widened(floats(q.streams, rows * W)));
  ref.input(inject_norm, "weight", bf16_values(norm, W));
  ref.input(inject_norm, "source", widened(floats(q.x, rows * kH)));
  ref.input(inject_norm, "weights", widened(floats(q.stream_weights, rows * kStreams)));
  const std::string injected_path = ref.output(inject_norm, "streams");
  const std::string inject_out_path = ref.output(inject_norm, "out");
  ref.add(inject_norm);
  run_encoded(*m, [&](gpu::ComputeEncoder* enc) {
    // Calling encode_hc_norm directly instead of encode_mix_norm leaves table_owner alone. The
    // empty row list stands for rows 0 to 4 in order.
    encode_hc_norm(*m->ctx, enc, q.config, q.streams, norm, q.stream_norm, rows, {}, q.x, q.stream_weights);
  });
  const std::vector<float> injected = floats(q.streams, rows * W), inject_out = floats(q.stream_norm, rows * W);

  // hc_norm of listed rows (a row twice), no inject: the streams stay.
  const std::vector<u32> list = {4, 0, 4, 2};
  const metal::GBuf list_buf = m->ctx->alloc(list.size() * 4);
  std::memcpy(list_buf.ptr(), list.data(), list.size() * 4);
  Case listed;
  // The row count of this case is the list's length, 4, while stream_rows stays 5, the rows the
  // list may point into. Output rows 0 and 2 both come from stream row 4.
  sizes(listed, "hc_norm", static_cast<u32>(list.size()));
  listed.top.set("stream_rows", static_cast<int>(rows));
  listed.top.set("eps", static_cast<double>(q.config.rms_norm_eps));
  listed.top.set("list", int_list(list));
  ref.input(listed, "streams", widened(injected));
  ref.input(listed, "weight", bf16_values(norm, W));
  const std::string listed_path = ref.output(listed, "out");
  ref.add(listed);
  run_encoded(*m, [&](gpu::ComputeEncoder* enc) {
    encode_hc_norm(*m->ctx, enc, q.config, q.streams, norm, q.mix_up, static_cast<u32>(list.size()), list_buf);
  });
  // Copied now because the fill_zero case below refills "mix up".
  const std::vector<float> listed_out = floats(q.mix_up, list.size() * W);
  EXPECT_EQ(floats(q.streams, rows * W), injected) << "a norm without inject leaves the streams";

  // hc_inject.
  fill(q.x, rows * kH, 4, -1.0f, 1.0f);
  fill(q.stream_weights, rows * kStreams, 5, -1.0f, 2.0f);
  Case inject;
  sizes(inject, "hc_inject", rows);
  // The listed norm was just checked to leave the streams alone, so `injected` still describes
  // them and is the starting point of this second inject.
  ref.input(inject, "streams", widened(injected));
  ref.input(inject, "x", widened(floats(q.x, rows * kH)));
  ref.input(inject, "weights", widened(floats(q.stream_weights, rows * kStreams)));
  const std::string inject_path = ref.output(inject, "streams");
  ref.add(inject);
  run_encoded(*m, [&](gpu::ComputeEncoder* enc) { q.encode_inject(enc, rows); });
  const std::vector<float> after_inject = floats(q.streams, rows * W);

  // hc_tile, dispatched as the embedding step does.
  const u32 tiled_rows = 7;
  fill(q.x, tiled_rows * kH, 6, -3.0f, 3.0f);
  Case tile;
  sizes(tile, "hc_tile", tiled_rows);
  ref.input(tile, "x", widened(floats(q.x, tiled_rows * kH)));
  const std::string tile_path = ref.output(tile, "streams");
  ref.add(tile);
  run_encoded(*m, [&](gpu::ComputeEncoder* enc) {
    enc->set_compute_pipeline_state(m->ctx->pipe("hc_tile"));
    enc->set_buffer(q.x.buf, q.x.off, 0);
    enc->set_buffer(q.streams.buf, q.streams.off, 1);
    const u32 block[2] = {kH, kStreams};
    enc->set_bytes(block, sizeof block, 2);
    // The grid is 512 x 7, one thread per value of x, while the output has 2048 values per row, so
    // a thread has to serve the four streams.
    enc->dispatch_threads({kH, tiled_rows, 1}, {256, 1, 1});
  });
  const std::vector<float> tiled = floats(q.streams, tiled_rows * W);

  // fill_zero of an odd count from an offset: the values around it stay.
  const u32 first = 10, count = 1001, length = 1200;
  // Values 10 to 1010 are to become zero; 0 to 9 and 1011 to 1199 must survive. A fill that
  // rounded its count up to a block would fail here.
  fill(q.mix_up, length, 7, -1.0f, 1.0f);
  Case zero;
  sizes(zero, "fill_zero", 0);
  zero.top.set("length", static_cast<int>(length));
  zero.top.set("first", static_cast<int>(first));
  zero.top.set("count", static_cast<int>(count));
  ref.input(zero, "values", widened(floats(q.mix_up, length)));
  const std::string zero_path = ref.output(zero, "values");
  ref.add(zero);
  // GBuf offsets are in bytes and `first` is an index of 4-byte values, so the fill starts 40
  // bytes in.
  run_encoded(*m, [&](gpu::ComputeEncoder* enc) { q.encode_zero(enc, {q.mix_up.buf, q.mix_up.off + first * 4}, count); });

  ref.run();
  // The tolerance is zero where a kernel copies or clears, and leaves room for float32 rounding
  // where it computes. "mix up" can be read this late because no dispatch follows the fill.
  expect_near(injected, Reference::read(injected_path), 1e-6, "streams after the fused inject");
  expect_near(inject_out, Reference::read(inject_out_path), 2e-5, "hc_norm with inject");
  expect_near(listed_out, Reference::read(listed_path), 2e-5, "hc_norm of listed rows");
  expect_near(after_inject, Reference::read(inject_path), 1e-6, "hc_inject");
  expect_near(tiled, Reference::read(tile_path), 0, "hc_tile");
  expect_near(floats(q.mix_up, length), Reference::read(zero_path), 0, "fill_zero");
}

// One mixer call of the mixer paths' table.
struct MixCase {
  const char* what;
  // A function instead of a reference, so that the table can be built without a model. The lambdas
  // must spell out the const HcMix& return type: a deduced one would return a copy, and the
  // reference handed on would dangle.
  std::function<const HcMix&(TestQwen35&)> mixer;
  std::string name;  // its tensors' prefix
  // Output rows, not stream rows. With a list it must equal the list's size, since run_mix passes
  // both to encode_hc.
  u32 rows;
  std::vector<u32> list;  // the head's output rows; empty: rows 0 .. rows - 1
  bool inject_first, post;
};

// What one encode_hc call leaves behind.
struct MixResult {
  // The streams are kept for the full 40 pass rows, so a write past the case's rows shows up too;
  // the other three cover the case's own rows.
  std::vector<float> out, streams, weights, x;
  std::vector<std::string> kernels;
};

// Runs one case on a chosen path. The fixed seeds give the fast and the slow call the same inputs,
// so their results can be compared bit for bit. The call is encoded twice, once for the kernel
// names and once for the values.
MixResult run_mix(Model& m, const MixCase& c, bool fast) {
  TestQwen35& q = *m.q;
  q.switch_override = [fast](Qwen35::Switches& s) { s.hc_fast = fast; };
  q.read_switches();
  // The whole stream buffer is filled, not just c.rows rows: the head case makes 3 output rows but
  // its list {7, 0, 2} reads stream row 7.
  const u32 W = kStreams * kH, stream_rows = kPassRows;
  fill(q.streams, stream_rows * W, 11, -2.0f, 2.0f);
  fill(q.x, stream_rows * kH, 12, -1.0f, 1.0f);
  fill(q.stream_weights, stream_rows * kStreams, 13, 0.0f, 2.0f);
  // The output starts as noise, so a value the mixer left unwritten would stand out against the
  // reference.
  fill(q.hlog, c.rows * kH, 14, -9.0f, 9.0f);
  // Stays empty without a list; encode_hc tests row_list.buf and then takes the rows in order,
  // which is also a condition for fusing the inject.
  metal::GBuf list;
  if (!c.list.empty()) {
    list = m.ctx->alloc(c.list.size() * 4);
    std::memcpy(list.ptr(), c.list.data(), c.list.size() * 4);
  }
  const HcMix& mix = c.mixer(q);
  MixResult r;
  r.kernels = names(trace(m, [&](gpu::ComputeEncoder* enc) {
    q.encode_hc(enc, mix, q.streams, c.rows, q.hlog, list, c.inject_first, c.post);
  }));
  run_encoded(m, [&](gpu::ComputeEncoder* enc) {
    q.encode_hc(enc, mix, q.streams, c.rows, q.hlog, list, c.inject_first, c.post);
  });
  r.out = floats(q.hlog, c.rows * kH);
  r.streams = floats(q.streams, stream_rows * W);
  r.weights = floats(q.stream_weights, c.rows * kStreams);
  r.x = floats(q.x, c.rows * kH);
  // The switches belong to the shared model, so the override is removed and they are read again
  // before the next case or test step uses it.
  q.switch_override = nullptr;
  q.read_switches();
  return r;
}

bool has(const std::vector<std::string>& v, const char* name) { return std::find(v.begin(), v.end(), name) != v.end(); }

// The float64 mixer of one case over the inputs run_mix fills.
std::string reference_mix(Reference& ref, Model& m, const MixCase& c, std::string* weights_path) {
  // Queues the case and returns the path of the mixed output, with that of the stream weights in
  // *weights_path; neither can be read before ref.run(). c.name and c.mixer must point at the same
  // mixer, because the norm comes from the struct and the matrices are looked up by name.
  TestQwen35& q = *m.q;
  const u32 W = kStreams * kH;
  const HcMix& mix = c.mixer(q);
  Case k;
  k.top.set("op", "mix");
  k.top.set("H", static_cast<int>(kH));
  k.top.set("hc", static_cast<int>(kStreams));
  k.top.set("rows", static_cast<int>(c.rows));
  k.top.set("r", q.config.hc_lowrank);
  k.top.set("e", mix.down.out_dim);
  k.top.set("eps", static_cast<double>(q.config.rms_norm_eps));
  k.top.set("stream_rows", static_cast<int>(kPassRows));
  k.top.set("inject", c.inject_first);
  if (!c.list.empty()) k.top.set("list", int_list(c.list));
  // Seeds and ranges must stay equal to those in run_mix, or the reference mixes other inputs than
  // the device did. The fills overwrite the model's buffers, so results have to be copied out
  // beforehand.
  fill(q.streams, kPassRows * W, 11, -2.0f, 2.0f);
  fill(q.x, kPassRows * kH, 12, -1.0f, 1.0f);
  fill(q.stream_weights, kPassRows * kStreams, 13, 0.0f, 2.0f);
  ref.input(k, "streams", widened(floats(q.streams, kPassRows * W)));
  ref.input(k, "x", widened(floats(q.x, kPassRows * kH)));
  ref.input(k, "weights", widened(floats(q.stream_weights, kPassRows * kStreams)));
  ref.input(k, "norm", bf16_values(mix.norm, W));
  ref.input(k, "down", dequantised(q.weights(), c.name + ".input_mix_weight_down"));
  ref.input(k, "up", dequantised(q.weights(), c.name + ".input_mix_weight_up"));
  const std::string out = ref.output(k, "out");
  *weights_path = ref.output(k, "stream_weights");
  ref.add(k);
  return out;
}

// The largest difference from the reference over its largest magnitude.
double relative_error(const std::vector<float>& got, const std::vector<double>& want) {
  // One scale for the whole output: a largest error of 0.02 against a largest wanted value of 4
  // gives 0.005, wherever the two occur. If the reference is all zero the plain error is returned,
  // which avoids a division by zero. `got` must be at least as long as `want`.
  double err = 0, top = 0;
  for (std::size_t i = 0; i < want.size(); ++i) {
    err = std::max(err, std::fabs(got[i] - want[i]));
    top = std::max(top, std::fabs(want[i]));
  }
  return top > 0 ? err / top : err;
}

// Between them the cases take a single row, a fused inject with and without clearing x, a row
// count that is no multiple of 8, and a row list.
std::vector<MixCase> mix_cases() {
  const std::string layer = "model.layers.1.";
  return {
      {"attention mixer, 1 row", [](TestQwen35& q) -> const HcMix& { return q.layers[0].attn_hc; },
       "model.layers.0.attn_hyper_connection", 1, {}, false, false},
      {"feed-forward mixer folding the attention output in, 5 rows",
       [](TestQwen35& q) -> const HcMix& { return q.layers[1].mlp_hc; }, layer + "mlp_hyper_connection", 5, {}, true,
       true},
      {"attention mixer with a pending inject, 37 rows",
       [](TestQwen35& q) -> const HcMix& { return q.layers[1].attn_hc; }, layer + "attn_hyper_connection", 37, {},
       true, false},
      {"head: listed rows", [](TestQwen35& q) -> const HcMix& { return q.final_hc; },
       "model.hyper_connection_mixer", 3, {7, 0, 2}, false, false},
  };
}

TEST(Qwen4HyperConnections, BothMixerPathsAgreeWithEachOtherAndTheReference) {
  auto m = load_hc(256);
  Reference ref;
  std::vector<std::string> outs, weights;
  std::vector<MixResult> results;
  for (const MixCase& c : mix_cases()) {
    SCOPED_TRACE(c.what);
    // Both runs come before reference_mix, which refills the same buffers; by then the results
    // live in vectors.
    const MixResult fast = run_mix(*m, c, true), slow = run_mix(*m, c, false);
    EXPECT_TRUE(has(fast.kernels, "hc_up_mix")) << "the fast path";
    EXPECT_FALSE(has(fast.kernels, "hc_act") || has(fast.kernels, "hc_mix"));
    EXPECT_TRUE(has(slow.kernels, "hc_act") && has(slow.kernels, "q4_matmul") && has(slow.kernels, "hc_mix"));
    EXPECT_FALSE(has(slow.kernels, "hc_up_mix"));
    // The inject is fused into hc_norm on the fast path without a row list.
    EXPECT_FALSE(has(fast.kernels, "hc_inject"));
    // The slow path injects in a dispatch of its own whenever asked, while the fast path hands x
    // and the weights to hc_norm. The same split holds for clearing x: a fill_zero here, a flag of
    // hc_up_mix there.
    EXPECT_EQ(has(slow.kernels, "hc_inject"), c.inject_first);
    EXPECT_EQ(has(slow.kernels, "fill_zero"), c.post);
    // The fast path's up product reads the activation in the 8-bit row form.
    EXPECT_LT(relative_error(fast.out, widened(slow.out)), 1.5e-2) << "mixed input";
    // Exact equality: folding the inject into hc_norm must give the same bits as hc_inject, and
    // the stream weights must not depend on which kernel makes them.
    EXPECT_EQ(fast.streams, slow.streams) << "streams";
    EXPECT_EQ(fast.weights, slow.weights) << "stream weights";
    EXPECT_EQ(fast.x, slow.x) << "x";
    if (c.post) {
      EXPECT_TRUE(std::all_of(fast.x.begin(), fast.x.end(), [](float v) { return v == 0.0f; })) << "x cleared";
    }
    std::string w;
    outs.push_back(reference_mix(ref, *m, c, &w));
    weights.push_back(w);
    results.push_back(slow);  // the float up product; the fast one is held to it above
  }
  ref.run();
  // The table is built afresh in the same order, so index i still pairs a case with its paths and
  // its result.
  const std::vector<MixCase> cases = mix_cases();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    // The three-dispatch path: its down product reads its input in the 8-bit
    // row form, about 0.3 to 0.7% of the largest value here; a SiLU 10% off
    // its slope gives over 2%.
    EXPECT_LT(relative_error(results[i].out, Reference::read(outs[i])), 1.2e-2) << "mixed input";
    EXPECT_LT(relative_error(results[i].weights, Reference::read(weights[i])), 6e-3) << "stream weights";
  }
}

TEST(Qwen4HyperConnections, TheGuessIsTheMixOfTheCurrentStreamsAndLeavesThemUntouched) {
  auto m = load_hc(256);
  TestQwen35& q = *m->q;
  const u32 rows = 5, W = kStreams * kH;
  const HcMix& mix = q.layers[1].mlp_hc;
  fill(q.streams, kPassRows * W, 21, -2.0f, 2.0f);
  fill(q.x, kPassRows * kH, 22, -1.0f, 1.0f);
  fill(q.stream_weights, kPassRows * kStreams, 23, 0.0f, 2.0f);
  const std::vector<float> streams = floats(q.streams, kPassRows * W), x = floats(q.x, kPassRows * kH);
  const std::vector<float> weights = floats(q.stream_weights, kPassRows * kStreams);
  metal::GBuf guess;
  // The handle is returned while encoding, but the values behind it exist once the run is over.
  // Slice 2 rather than 0 makes the offset arithmetic count.
  run_encoded(*m, [&](gpu::ComputeEncoder* enc) { guess = q.encode_hc_guess(enc, mix, rows, 2); });
  ASSERT_TRUE(guess.buf);
  EXPECT_EQ(q.guess_rows, 16u) << "min(16, pass rows)";
  EXPECT_EQ(guess.buf, q.guess_input.buf);
  // 2 x 16 rows x 512 values x 4 bytes = 65536 bytes. The stride uses guess_rows, 16, not the 5
  // rows asked for, so slices of different row counts cannot overlap.
  EXPECT_EQ(guess.off, q.guess_input.off + 2u * 16 * kH * 4) << "slice 2";
  // The guess writes its norm, down product and weights to buffers of its own and passes its
  // output in place of x, so the pass's own state has to come through unchanged.
  EXPECT_EQ(floats(q.streams, kPassRows * W), streams);
  EXPECT_EQ(floats(q.x, kPassRows * kH), x);
  EXPECT_EQ(floats(q.stream_weights, kPassRows * kStreams), weights);
  const std::vector<float> guessed = floats(guess, rows * kH);
  // The same mixer on the same streams, for real.
  run_encoded(*m, [&](gpu::ComputeEncoder* enc) { q.encode_hc(enc, mix, q.streams, rows, q.hn, {}, false, false); });
  // With sw.hc_fast on, both calls run hc_norm, the same down product and hc_up_mix with a factor
  // of 1/4, hence equality without a tolerance.
  EXPECT_EQ(guessed, floats(q.hn, rows * kH));

  // Beyond the forecast row limit there is no guess, and nothing is encoded.
  std::vector<gpu::TracedDispatch> t = trace(*m, [&](gpu::ComputeEncoder* enc) {
    EXPECT_FALSE(q.encode_hc_guess(enc, mix, 17, 0).buf);
  });
  EXPECT_TRUE(t.empty());
}

TEST(Qwen4HyperConnections, ARank128MixerTakesTheThreeDispatchPathAndGivesNoGuess) {
  auto m = load_hc(128);
  TestQwen35& q = *m->q;
  const MixCase c{"rank 128", [](TestQwen35& t) -> const HcMix& { return t.layers[1].mlp_hc; },
                  "model.layers.1.mlp_hyper_connection", 5, {}, true, true};
  // The fast path is asked for on purpose: the rank test in fast_mixer has to overrule the switch.
  const MixResult r = run_mix(*m, c, true);
  EXPECT_FALSE(has(r.kernels, "hc_up_mix"));
  // The case sets both flags so that hc_inject and fill_zero appear beside the mixer's own
  // kernels.
  for (const char* k : {"hc_inject", "hc_norm", "hc_act", "q4_matmul", "hc_mix", "fill_zero"}) {
    EXPECT_TRUE(has(r.kernels, k)) << k;
  }
  Reference ref;
  std::string weights;
  const std::string out = reference_mix(ref, *m, c, &weights);
  ref.run();
  EXPECT_LT(relative_error(r.out, Reference::read(out)), 1.2e-2);
  EXPECT_LT(relative_error(r.weights, Reference::read(weights)), 6e-3);
  std::vector<gpu::TracedDispatch> t = trace(*m, [&](gpu::ComputeEncoder* enc) {
    // Five rows and slice 0 are within the guess's limits, so the rank is what turns it down,
    // before a buffer is allocated or a dispatch recorded.
    EXPECT_FALSE(q.encode_hc_guess(enc, q.layers[1].mlp_hc, 5, 0).buf);
  });
  EXPECT_TRUE(t.empty());
  EXPECT_FALSE(q.guess_input.buf) << "no guess buffers made";
}

TEST(Qwen4HyperConnections, ForgettingTablesAndZeroFillsClearOnlyTheOwnerOfTheirBuffer) {
  auto m = load_hc(256);
  TestQwen35& q = *m->q;
  // Hides the reference's Case inside this test. The two flags say which owner the call must
  // clear, with the first set on A and the second on B.
  struct Case {
    const char* what;
    std::function<void(gpu::ComputeEncoder*)> call;
    bool first_cleared, second_cleared;
  } cases[] = {
      {"forget the first owner's buffer at another offset",
       [&](gpu::ComputeEncoder*) { q.forget_tables({q.A.buf, 0}); }, true, false},
      {"forget the second owner's buffer", [&](gpu::ComputeEncoder*) { q.forget_tables(q.B); }, false, true},
      {"forget another buffer", [&](gpu::ComputeEncoder*) { q.forget_tables(q.C); }, false, false},
      {"zero another buffer", [&](gpu::ComputeEncoder* enc) { q.encode_zero(enc, q.C, 64); }, false, false},
      {"zero part of the first owner's buffer",
       [&](gpu::ComputeEncoder* enc) { q.encode_zero(enc, {q.A.buf, q.A.off + 4096}, 64); }, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Set again for each case, since the one before may have cleared an owner. The first owner
    // sits 256 bytes into A while the calls name offsets 0 and A.off + 4096: ownership goes by
    // buffer and ignores the offset.
    q.table_owner = {q.A.buf, q.A.off + 256};
    q.table_owner2 = q.B.buf;
    run_encoded(*m, c.call);
    EXPECT_EQ(q.table_owner.buf == nullptr, c.first_cleared);
    EXPECT_EQ(q.table_owner2 == nullptr, c.second_cleared);
  }
}

}  // namespace
}  // namespace kelvo
