// qwen35_layer_test.cpp: the token mixers of a layer on the device against
// float64 loops of their formulas (DeltaNet: convolution, recurrence, gated
// norm; attention: preparation, plain and split attention), chunked = row by
// row within rounding, tree rows = their ancestor chains with the states left
// alone, tapes and snapshots, and the kernel choices in the dispatch trace.
// Layers run in their no-output form (the feed-forward blocks come later).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "engine/models/qwen35_test_model.h"

namespace kelvo {
namespace {

using testing::names;
using testing::TestQwen35;
using testing::trace;
using testing::words;
using u32 = std::uint32_t;
using u64 = std::uint64_t;
using Model = testing::TestModel;
using Plan = metal::PassPlanT<metal::GBuf>;

// One layer (DeltaNet, or attention with `heads` / `kv_heads`), hidden 512.
std::unique_ptr<Model> load(bool deltanet, int slots = 2, int tokens = 64, int rows = 64, int heads = 2,
                            int kv_heads = 1) {
  // With a single layer, interval 1 makes layer 0 an attention layer, while 2 leaves it a DeltaNet
  // layer.
  fixtures::ModelSpec spec;
  spec.layers = 1;
  spec.full_attention_interval = deltanet ? 2 : 1;
  spec.heads = heads;
  spec.kv_heads = kv_heads;
  spec.draw_codes = true;
  auto m = testing::load_test_model(spec, 3);
  m->q->allocate(slots, tokens, rows);
  return m;
}

using testing::plan_of;
using testing::SegSpec;

// The fixed seed makes the values repeatable: filling the same length again with the same seed and
// scale restores identical bits, which the tests use to put "x" back between passes. The host
// writes straight into the buffer, so no command buffer may still be using it.
void fill(const metal::GBuf& b, u64 floats, u32 seed, float scale) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> g(0.0f, scale);
  for (u64 i = 0; i < floats; ++i) b.ptr<float>()[i] = g(rng);
}

// Returns a host copy, so the values survive a later pass that overwrites the same buffer.
std::vector<float> floats(const metal::GBuf& b, u64 n) { return {b.ptr<float>(), b.ptr<float>() + n}; }

// setup_pass, then the layer (no output) in one command buffer.
void run_layer(Model& m, const Plan& p) {
  // The plan has to be set up before encoding, since encode_layer is given just the row and
  // segment counts and takes the rest from what setup_pass left in the model.
  TestQwen35& q = *m.q;
  q.setup_pass(p);
  q.last_no_output = true;
  // The command buffer does not keep its buffers alive, so they must outlive the wait at the end.
  // The concurrent encoder orders nothing by itself; dependent dispatches need barriers between
  // them.
  auto cb = m.ctx->queue->command_buffer_with_unretained_references();
  gpu::ComputeEncoder* enc = cb->compute_encoder(gpu::DispatchType::kConcurrent);
  q.encode_layer(enc, 0, static_cast<u32>(p.tokens.size()), static_cast<u32>(p.segments.size()));
  enc->end_encoding();
  cb->commit();
  // The host may read the result buffers once this returns, not before.
  metal::wait_checked(*cb);
}

// Reads element i (not byte i) of a bfloat16 weight buffer, widened without loss to double.
double bf(const metal::GBuf& b, u64 i) { return fixtures::bf16_to_float(b.ptr<std::uint16_t>()[i]); }
double silu(double v) { return v / (1 + std::exp(-v)); }

// The DeltaNet layer of the fixture: kh 2, vh 4, kd = vd = 128.
struct Dn {
  // C = 2 * 2 * 128 + 4 * 128 = 1024 channels per row: queries in 0..255, keys in 256..511, values
  // in 512..1023. One head's state is 128 x 128 = 16384 floats.
  static constexpr u64 kh = 2, vh = 4, kd = 128, vd = 128, C = 2 * kh * kd + vh * vd, head = vd * kd;
};

// float64 of one row's conv output and recurrence along `chain` (pass rows,
// in order) from the given states; returns the last row's E and F.
struct DnRef {
  std::vector<double> conv;   // 3 x C, oldest first
  std::vector<double> delta;  // vh x vd x kd
  std::vector<double> e, f;   // of the last row
};

// Advances the reference by one pass row. It takes the projections as the device computed them, so
// errors of the projection kernels do not enter the comparison. The states in s carry over from
// call to call, hence rows have to be given in chain order, while e and f are replaced.
void dn_step(const TestQwen35& q, const std::vector<float>& Arows, const std::vector<float>& a,
             const std::vector<float>& b, u64 r, DnRef* s) {
  const auto& L = q.layers[0];
  s->e.assign(Dn::C, 0);
  for (u64 c = 0; c < Dn::C; ++c) {
    // Channel c has four taps: tap 3 weighs the present row and taps 0..2 the three stored rows,
    // oldest first. SiLU comes after the whole sum.
    double v = bf(L.conv1d, c * 4 + 3) * Arows[r * Dn::C + c];
    for (u64 t = 0; t < 3; ++t) v += bf(L.conv1d, c * 4 + t) * s->conv[t * Dn::C + c];
    s->e[c] = silu(v);
  }
  // The window moves on after the convolution, which still needed the oldest row. What is stored
  // is the raw projection, not the SiLU output.
  for (u64 c = 0; c < Dn::C; ++c) {
    s->conv[c] = s->conv[Dn::C + c];
    s->conv[Dn::C + c] = s->conv[2 * Dn::C + c];
    s->conv[2 * Dn::C + c] = Arows[r * Dn::C + c];
  }
  s->f.assign(Dn::vh * Dn::vd, 0);
  for (u64 h = 0; h < Dn::vh; ++h) {
    // Two value heads share one query/key head: h = 0, 1 give g = 0 and h = 2, 3 give g = 1.
    const u64 g = h * Dn::kh / Dn::vh;
    std::vector<double> qv(Dn::kd), kv(Dn::kd);
    double sq = 0, sk = 0;
    for (u64 i = 0; i < Dn::kd; ++i) {
      qv[i] = s->e[g * Dn::kd + i];
      kv[i] = s->e[Dn::kh * Dn::kd + g * Dn::kd + i];
      sq += qv[i] * qv[i];
      sk += kv[i] * kv[i];
    }
    for (u64 i = 0; i < Dn::kd; ++i) {
      // Both vectors are scaled to unit length, with 1e-6 under the root so that a zero vector
      // does not divide by zero. The query is divided by sqrt(128) as well.
      qv[i] /= std::sqrt(sq + 1e-6) * std::sqrt(double(Dn::kd));
      kv[i] /= std::sqrt(sk + 1e-6);
    }
    const double beta = 1 / (1 + std::exp(-double(b[r * Dn::vh + h])));
    // A softplus keeps sp positive, so the decay lies between 0 and 1. For example, a + dt_bias =
    // 0 and A_log = 0 give sp = ln 2 = 0.693 and a decay of exp(-0.693) = 0.5.
    const double sp = std::log1p(std::exp(double(a[r * Dn::vh + h]) + bf(L.dt_bias, h)));
    const double decay = std::exp(-std::exp(double(L.A_log.ptr<float>()[h])) * sp);
    // Each of the 128 state rows belongs to one value component j and is updated independently of
    // the others.
    for (u64 j = 0; j < Dn::vd; ++j) {
      double* st = s->delta.data() + h * Dn::head + j * Dn::kd;
      double dot = 0;
      // The decay is applied in place within the sum, so the dot product already sees the decayed
      // state.
      for (u64 i = 0; i < Dn::kd; ++i) dot += (st[i] *= decay) * kv[i];
      // The write is the gap between the value and what the state returns for this key, scaled by
      // beta. With beta = 1 and a unit key, the state would then return the value itself.
      const double w = beta * (s->e[2 * Dn::kh * Dn::kd + h * Dn::vd + j] - dot);
      double o = 0;
      // The state is updated before it is read with the query, so a row's output includes its own
      // write.
      for (u64 i = 0; i < Dn::kd; ++i) o += (st[i] += kv[i] * w) * qv[i];
      s->f[h * Dn::vd + j] = o;
    }
  }
}

// Reads the live state buffers, so it has to run before a pass that advances the slot, or after a
// tree pass, which leaves the states as they were.
DnRef dn_start(const TestQwen35& q, int slot) {
  DnRef s;
  const float* cs = q.conv_state[0].ptr<float>() + u64(slot) * 3 * Dn::C;
  const float* ds = q.delta_state[0].ptr<float>() + u64(slot) * Dn::vh * Dn::head;
  s.conv.assign(cs, cs + 3 * Dn::C);
  s.delta.assign(ds, ds + Dn::vh * Dn::head);
  return s;
}

// The reference at a slot's states taken before a pass (all slots' conv and
// delta states, in order).
DnRef dn_start(const std::vector<float>& conv, const std::vector<float>& delta, int slot) {
  DnRef s;
  const u64 at = static_cast<u64>(slot);
  s.conv.assign(conv.begin() + at * 3 * Dn::C, conv.begin() + (at + 1) * 3 * Dn::C);
  s.delta.assign(delta.begin() + at * Dn::vh * Dn::head, delta.begin() + (at + 1) * Dn::vh * Dn::head);
  return s;
}

// Fills the states of all slots. Nonzero starting values matter: from zero states, a kernel that
// ignored its initial state would give the same result.
void randomise_states(TestQwen35& q) {
  fill(q.conv_state[0], q.conv_state[0].buf->length() / 4, 5, 0.5f);
  fill(q.delta_state[0], q.delta_state[0].buf->length() / 4, 6, 0.05f);
}

// The tolerance is relative to the largest wanted magnitude, not to each element, so small
// elements are not held to their own scale. With a largest value of 2 and tol 1e-5, the bound is
// about 2e-5; the added 1e-3 keeps it above zero when all wanted values are zero.
void expect_near_all(const float* got, const std::vector<double>& want, double tol, const char* what) {
  double scale = 0;
  for (double w : want) scale = std::max(scale, std::fabs(w));
  for (std::size_t i = 0; i < want.size(); ++i) {
    // A fatal assertion leaves this helper but not the calling test, so a mismatch is reported
    // once per call and the test goes on.
    ASSERT_NEAR(got[i], want[i], tol * (scale + 1e-3)) << what << " " << i;
  }
}

TEST(Qwen35Layer, DeltaNetRowsMatchFloat64AndKeepTheirStatesSnapshotsAndTapes) {
  auto m = load(true);
  TestQwen35& q = *m->q;
  fill(q.x, 64 * 512, 1, 1.0f);
  struct Case {
    const char* what;
    Plan plan;
  };
  // A segment is given as slot, row count and first position: here 5 rows of slot 1 from position
  // 7.
  Plan snap = plan_of({{1, 5, 7}});
  snap.snapshot = 1;
  snap.tape = true;
  const std::vector<Case> cases = {{"two segments", plan_of({{0, 3, 4}, {1, 2, 0}})},
                                   {"a snapshot and tape plan", snap}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    randomise_states(q);
    // The pass overwrites the states, so both the reference and the snapshot check need copies
    // taken beforehand.
    const std::vector<float> conv_before = floats(q.conv_state[0], 2 * 3 * Dn::C);
    const std::vector<float> delta_before = floats(q.delta_state[0], 2 * Dn::vh * Dn::head);
    const u64 rows = c.plan.tokens.size();
    const std::vector<float> x_before = floats(q.x, 64 * 512);
    run_layer(*m, c.plan);
    // These are the device's projections: "A" holds the convolution's input, "C" the decay input a
    // and "D" the write gate input b. The reference starts from them, so the comparison covers the
    // convolution and the recurrence.
    const std::vector<float> Arows = floats(q.A, rows * Dn::C), a = floats(q.C, rows * Dn::vh),
                             b = floats(q.D, rows * Dn::vh);
    for (const auto& s : c.plan.segments) {
      // The reference starts from the states before the pass.
      DnRef ref = dn_start(conv_before, delta_before, s.slot);
      for (int i = 0; i < s.count; ++i) {
        const u64 r = static_cast<u64>(s.first + i);
        dn_step(q, Arows, a, b, r, &ref);
        expect_near_all(q.E.ptr<float>() + r * Dn::C, ref.e, 1e-5, "conv");
        expect_near_all(q.F.ptr<float>() + r * Dn::vh * Dn::vd, ref.f, 1e-4, "output");
      }
      // The slot's state should be the one after its segment's last row, so it is compared once
      // the row loop is done.
      expect_near_all(q.conv_state[0].ptr<float>() + s.slot * 3 * Dn::C, ref.conv, 1e-6, "conv state");
      expect_near_all(q.delta_state[0].ptr<float>() + s.slot * Dn::vh * Dn::head, ref.delta, 1e-4, "delta state");
    }
    if (c.plan.snapshot >= 0) {
      const u64 s = static_cast<u64>(c.plan.snapshot);
      // The snapshot buffers hold a single slot, from offset 0. They have to match the states
      // before the pass, so the copy must precede the kernels that advance them.
      EXPECT_EQ(std::memcmp(q.conv_snapshot[0].ptr(), conv_before.data() + s * 3 * Dn::C, 3 * Dn::C * 4), 0);
      EXPECT_EQ(std::memcmp(q.delta_snapshot[0].ptr(), delta_before.data() + s * Dn::vh * Dn::head,
                            Dn::vh * Dn::head * 4),
                0);
      // The tapes: qkv projection, convolved qkv, a, b.
      EXPECT_EQ(std::memcmp(q.tapes[0][0].ptr(), Arows.data(), rows * Dn::C * 4), 0);
      // The second tape is compared with "E", the convolved rows, so it can be recorded no earlier
      // than the convolution.
      EXPECT_EQ(std::memcmp(q.tapes[0][1].ptr(), q.E.ptr(), rows * Dn::C * 4), 0);
      EXPECT_EQ(std::memcmp(q.tapes[0][2].ptr(), a.data(), rows * Dn::vh * 4), 0);
      EXPECT_EQ(std::memcmp(q.tapes[0][3].ptr(), b.data(), rows * Dn::vh * 4), 0);
    }
    EXPECT_TRUE(floats(q.x, 64 * 512) == x_before) << "a no-output layer leaves the residual";
  }
}

TEST(Qwen35Layer, TreeRowsFollowTheirAncestorsAndLeaveTheStates) {
  auto m = load(true);
  TestQwen35& q = *m->q;
  fill(q.x, 64 * 512, 2, 1.0f);
  randomise_states(q);
  Plan p = plan_of({{0, 2, 9}, {1, 4, 3}});
  // Rows 3 and 4 are siblings, so both stand at position 4, one after their parent's 3.
  p.positions = {9, 10, 3, 4, 4, 5};
  // Parents are row indices within the pass, not positions; -1 marks a row that continues directly
  // from its slot's state. Row 5 descends from row 3, and that from row 2.
  p.parents = {-1, 0, -1, 2, 2, 3};
  p.tape = true;
  const std::vector<float> conv_before = floats(q.conv_state[0], 2 * 3 * Dn::C);
  const std::vector<float> delta_before = floats(q.delta_state[0], 2 * Dn::vh * Dn::head);
  run_layer(*m, p);
  // Exact equality is intended: branches disagree about the next state, so a tree pass must not
  // write one back. The reference below also relies on this, as it reads the live states after the
  // pass.
  EXPECT_TRUE(floats(q.conv_state[0], 2 * 3 * Dn::C) == conv_before);
  EXPECT_TRUE(floats(q.delta_state[0], 2 * Dn::vh * Dn::head) == delta_before);
  const std::vector<float> Arows = floats(q.A, 6 * Dn::C), a = floats(q.C, 6 * Dn::vh), b = floats(q.D, 6 * Dn::vh);
  for (u64 r = 0; r < 6; ++r) {
    SCOPED_TRACE("row " + std::to_string(r));
    std::vector<u64> path;
    // Walks up from the row to its root and inserts at the front, giving the order the recurrence
    // needs. Row 5 yields 2, 3, 5 and row 4 yields 2, 4.
    for (std::int64_t at = static_cast<std::int64_t>(r); at >= 0; at = p.parents[at]) {
      path.insert(path.begin(), u64(at));
    }
    // The reference is rebuilt from the slot's state for every row, because siblings must not see
    // each other's writes.
    DnRef ref = dn_start(q, p.slots[r]);
    for (u64 row : path) dn_step(q, Arows, a, b, row, &ref);
    expect_near_all(q.E.ptr<float>() + r * Dn::C, ref.e, 1e-5, "conv");
    expect_near_all(q.F.ptr<float>() + r * Dn::vh * Dn::vd, ref.f, 1e-4, "output");
  }
}

TEST(Qwen35Layer, TreeRowsThatFormChainsGiveThePlainPassBits) {
  // Two chains of drafts (parents the rows just before), the second after a
  // branch back to its root: each row's output is the plain pass's over its
  // chain, bit for bit, however the rows are walked.
  auto m = load(true);
  TestQwen35& q = *m->q;
  randomise_states(q);
  const std::vector<float> conv_before = floats(q.conv_state[0], 2 * 3 * Dn::C);
  const std::vector<float> delta_before = floats(q.delta_state[0], 2 * Dn::vh * Dn::head);
  // Every run in this test has to begin with the same states, and a plain pass moves those of slot
  // 1.
  auto restore = [&] {
    std::memcpy(q.conv_state[0].ptr(), conv_before.data(), conv_before.size() * 4);
    std::memcpy(q.delta_state[0].ptr(), delta_before.data(), delta_before.size() * 4);
  };
  const u64 W = Dn::vh * Dn::vd;
  auto plain_outputs = [&](const std::vector<int>& chain_rows) {
    // The tree pass's inputs of those rows as rows 0 .. n - 1 of a plain pass.
    fill(q.x, 64 * 512, 2, 1.0f);
    // The rows are gathered from a copy, since "x" is both source and destination.
    const std::vector<float> x = floats(q.x, 64 * 512);
    for (std::size_t i = 0; i < chain_rows.size(); ++i) {
      std::memcpy(q.x.ptr<float>() + i * 512, x.data() + static_cast<u64>(chain_rows[i]) * 512, 512 * 4);
    }
    restore();
    run_layer(*m, plan_of({{1, static_cast<int>(chain_rows.size()), 3}}));
    return floats(q.F, chain_rows.size() * W);
  };
  // Row 0 is the shared root, so both plain passes begin with it. The results are host copies,
  // because the second pass overwrites "F".
  const std::vector<float> first = plain_outputs({0, 1, 2, 3}), second = plain_outputs({0, 4, 5});
  // The plain passes left "x" rearranged; the same seed brings back the original rows for the tree
  // pass.
  fill(q.x, 64 * 512, 2, 1.0f);
  restore();
  Plan p = plan_of({{1, 6, 3}});
  p.positions = {3, 4, 5, 6, 4, 5};
  // Rows 0..3 form one chain. Row 4 goes back to row 0 and row 5 follows it, so the state after
  // row 0 is needed again once rows 1..3 have been walked.
  p.parents = {-1, 0, 1, 2, 0, 4};
  p.tape = true;
  run_layer(*m, p);
  const float* got = q.F.ptr<float>();
  EXPECT_EQ(0, std::memcmp(got, first.data(), 4 * W * 4)) << "the first chain";
  // Row 0 of the second plain pass is the root, already compared with the first chain, so W floats
  // are skipped and its rows 1 and 2 are compared with tree rows 4 and 5.
  EXPECT_EQ(0, std::memcmp(got + 4 * W, second.data() + W, 2 * W * 4)) << "the chain after the branch";
}

// Replays tape rows `kept` of the last pass into slot `slot` from position
// `pos`, from the snapshot or from the slot's state (rollback's kernels).
void replay(Model& m, int slot, int pos, const std::vector<int>& kept, bool from_snapshot) {
  TestQwen35& q = *m.q;
  const auto& L = q.layers[0];
  // The kept rows are indices into the tapes and may have gaps, such as 0, 2, 3. The segment below
  // then spans entries 0 .. kept.size() - 1 of this list, not tape rows.
  std::memcpy(q.rollback_rows.ptr(), kept.data(), kept.size() * 4);
  const std::int32_t seg[4] = {slot, 0, static_cast<std::int32_t>(kept.size()), pos};
  std::memcpy(q.rollback_segments.ptr(), seg, 16);
  // The block is an array of 32-bit words, so epsilon is passed as its bit pattern instead of
  // being converted to an integer.
  float eps = q.config.rms_norm_eps;
  u32 e;
  std::memcpy(&e, &eps, 4);
  // The first words are the key heads, value heads, key and value widths, then the channel count
  // twice and epsilon. The word at index 11 selects the snapshot instead of the slot's state as
  // the start.
  const u32 block[13] = {2, 4, 128, 128, u32(Dn::C), u32(Dn::C), e, 0, 0, 0, 1, from_snapshot ? 1u : 0u, 0};
  auto cb = m.ctx->queue->command_buffer_with_unretained_references();
  gpu::ComputeEncoder* enc = cb->compute_encoder(gpu::DispatchType::kConcurrent);
  auto bind = [&](const metal::GBuf& b, u32 i) { enc->set_buffer(b.buf, b.off, i); };
  // Indices 6 to 8 serve the convolution and 9 to 11 the recurrence. Bindings outlast a pipeline
  // change, so they can be set up front; index 8 is later replaced by the recurrence's block,
  // which is why the kept rows are bound at 11 too.
  bind(q.conv_snapshot[0], 6), bind(q.tree, 7), bind(q.rollback_rows, 8), bind(q.delta_snapshot[0], 9);
  bind(q.tree, 10), bind(q.rollback_rows, 11);
  enc->set_compute_pipeline_state(m.ctx->pipe("conv_silu"));
  bind(q.tapes[0][0], 0), bind(q.E, 1), bind(q.conv_state[0], 2), bind(L.conv1d, 3), bind(q.rollback_segments, 4);
  enc->set_bytes(block, sizeof block, 5);
  enc->dispatch_threads({Dn::C, 1, 1}, {256, 1, 1});
  enc->memory_barrier(gpu::BarrierScope::kBuffers);
  enc->set_compute_pipeline_state(m.ctx->pipe("gated_delta_dk128"));
  // The recurrence reads the convolved rows, a and b from the tapes, so it does not depend on what
  // the convolution has just put in "E". The convolution is replayed to bring its own state to the
  // last kept row.
  bind(q.tapes[0][1], 0), bind(q.tapes[0][2], 1), bind(q.tapes[0][3], 2), bind(L.A_log, 3), bind(L.dt_bias, 4);
  bind(q.delta_state[0], 5), bind(q.F, 6), bind(q.rollback_segments, 7);
  enc->set_bytes(block, sizeof block, 8);
  enc->dispatch_threads({32, 128, Dn::vh}, {32, 4, 1});
  enc->end_encoding();
  cb->commit();
  metal::wait_checked(*cb);
}

TEST(Qwen35Layer, AReplayOfTapeRowsGivesTheStatesOfTheKeptRows) {
  auto m = load(true);
  TestQwen35& q = *m->q;
  fill(q.x, 64 * 512, 12, 1.0f);
  randomise_states(q);
  const std::vector<float> conv0 = floats(q.conv_state[0], 2 * 3 * Dn::C);
  const std::vector<float> delta0 = floats(q.delta_state[0], 2 * Dn::vh * Dn::head);
  // A chain: the first 3 of 5 verified rows kept, from the snapshot.
  Plan chain = plan_of({{0, 5, 4}});
  // The snapshot is needed because the pass moves slot 0 past all five rows, and the recurrence
  // cannot be run backwards to row 3.
  chain.snapshot = 0;
  chain.tape = true;
  run_layer(*m, chain);
  // Position 4 is where the segment began, that is the position of the first kept row.
  replay(*m, 0, 4, {0, 1, 2}, true);
  const std::vector<float> conv_replayed = floats(q.conv_state[0], 3 * Dn::C);
  const std::vector<float> delta_replayed = floats(q.delta_state[0], Dn::vh * Dn::head);
  // Both slots return to their starting states, so the short pass below begins exactly where the
  // snapshot was taken.
  std::memcpy(q.conv_state[0].ptr(), conv0.data(), conv0.size() * 4);
  std::memcpy(q.delta_state[0].ptr(), delta0.data(), delta0.size() * 4);
  run_layer(*m, plan_of({{0, 3, 4}}));  // the same rows' inputs, alone
  // Bit equality holds the replay to the same arithmetic as a plain pass over the three rows;
  // closeness would not be enough here.
  EXPECT_TRUE(conv_replayed == floats(q.conv_state[0], 3 * Dn::C));
  EXPECT_TRUE(delta_replayed == floats(q.delta_state[0], Dn::vh * Dn::head));

  // A path of a tree pass (rows 0, 2, 3) from the slot's unchanged state.
  Plan tree = plan_of({{1, 4, 6}});
  tree.positions = {6, 7, 7, 8};
  // Rows 1 and 2 are siblings under row 0, and row 3 follows row 2. The kept path 0, 2, 3
  // therefore skips row 1.
  tree.parents = {-1, 0, 0, 2};
  tree.tape = true;
  run_layer(*m, tree);
  // The starting state is taken before the replay, which overwrites slot 1. The tree pass has not
  // moved it, so no snapshot is needed.
  DnRef ref = dn_start(q, 1);
  replay(*m, 1, 6, {0, 2, 3}, false);
  // The inputs come from the tapes, the same source the replay used, and are still indexed by the
  // original tree rows.
  const std::vector<float> Arows = floats(q.tapes[0][0], 4 * Dn::C), a = floats(q.tapes[0][2], 4 * Dn::vh),
                           b = floats(q.tapes[0][3], 4 * Dn::vh);
  for (u64 r : {0u, 2u, 3u}) dn_step(q, Arows, a, b, r, &ref);
  expect_near_all(q.conv_state[0].ptr<float>() + 3 * Dn::C, ref.conv, 1e-6, "conv state");
  expect_near_all(q.delta_state[0].ptr<float>() + Dn::vh * Dn::head, ref.delta, 1e-4, "delta state");
}

// The chunked recurrence runs the chunk's rows in matrix form, so its bits
// differ from the row-by-row kernel's: it stays within 1e-5 of the values'
// scale of that kernel (about 1e-6 seen) and 1e-4 of float64, segment ends
// inside a chunk included.
TEST(Qwen35Layer, TheChunkedRecurrenceMatchesTheRowByRowKernelAndFloat64) {
  auto m = load(true);
  TestQwen35& q = *m->q;
  struct Case {
    const char* what;
    Plan plan;
  };
  // A chunk is 16 rows: 32 = 2 * 16, 17 = 16 + 1 and 45 = 16 + 16 + 13. The cases thus cover full
  // chunks, a single leftover row and a partly filled chunk.
  const std::vector<Case> cases = {
      {"32 and 17 rows: two chunks, then one and a row", plan_of({{0, 32, 0}, {1, 17, 5}})},
      {"45 rows: the third chunk partly filled", plan_of({{1, 45, 3}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const u64 rows = c.plan.tokens.size();
    fill(q.x, 64 * 512, 3, 1.0f);
    randomise_states(q);
    const std::vector<float> delta_before = floats(q.delta_state[0], 2 * Dn::vh * Dn::head);
    const std::vector<float> conv_before = floats(q.conv_state[0], 2 * 3 * Dn::C);
    std::vector<float> out[2], state[2], Arows, a, b;
    // Runs row by row first, then chunked, from identical states. The order matters, since the
    // projections for the reference are saved in the first run.
    for (int chunked = 0; chunked < 2; ++chunked) {
      std::memcpy(q.delta_state[0].ptr(), delta_before.data(), delta_before.size() * 4);
      std::memcpy(q.conv_state[0].ptr(), conv_before.data(), conv_before.size() * 4);
      q.switch_override = [&](Qwen35::Switches& s) { s.chunked_prefill = chunked != 0; };
      const auto t = trace(*m, [&](gpu::ComputeEncoder* enc) {
        q.setup_pass(c.plan);
        q.last_no_output = true;
        q.encode_layer(enc, 0, static_cast<u32>(rows), static_cast<u32>(c.plan.segments.size()));
      });
      const std::vector<std::string> n = names(t);
      // The loop variable doubles as the expected count: 0 chunk dispatches and 1 row-by-row
      // dispatch in the first run, the reverse in the second. Without this check, two runs of the
      // same kernel would agree trivially.
      EXPECT_EQ(std::count(n.begin(), n.end(), "gdn_chunk_s4"), chunked);
      EXPECT_EQ(std::count(n.begin(), n.end(), "gated_delta_dk128"), 1 - chunked);
      run_layer(*m, c.plan);
      out[chunked] = floats(q.F, rows * Dn::vh * Dn::vd);
      state[chunked] = floats(q.delta_state[0], 2 * Dn::vh * Dn::head);
      // The projections, before the chunked kernels take "A" as scratch.
      if (chunked == 0) Arows = floats(q.A, rows * Dn::C), a = floats(q.C, rows * Dn::vh), b = floats(q.D, rows * Dn::vh);
    }
    // The row-by-row results are widened to double so that they can serve as the wanted values.
    const std::vector<double> row_out(out[0].begin(), out[0].end()), row_state(state[0].begin(), state[0].end());
    expect_near_all(out[1].data(), row_out, 1e-5, "output vs row by row");
    expect_near_all(state[1].data(), row_state, 1e-5, "state vs row by row");
    // The second comparison is against float64, so an error common to both kernels would still
    // show. Its tolerance is ten times wider than the one between the kernels.
    for (const auto& s : c.plan.segments) {
      DnRef ref = dn_start(conv_before, delta_before, s.slot);
      for (int i = 0; i < s.count; ++i) {
        const u64 r = static_cast<u64>(s.first + i);
        dn_step(q, Arows, a, b, r, &ref);
        expect_near_all(out[1].data() + r * Dn::vh * Dn::vd, ref.f, 1e-4, "output vs float64");
      }
      expect_near_all(state[1].data() + s.slot * Dn::vh * Dn::head, ref.delta, 1e-4, "state vs float64");
    }
  }
}

TEST(Qwen35Layer, DeltaNetKernelChoicesTapesAndNoOutput) {
  auto m = load(true);
  TestQwen35& q = *m->q;
  struct Case {
    const char* what;
    std::vector<SegSpec> segs;
    bool tape;
    int snapshot;
    bool no_output;
    std::vector<std::string> after_conv;  // kernels after conv_silu
  };
  // The first two cases pin the threshold: the longest segment decides, not the row total, so 31 +
  // 2 = 33 rows stay row by row while one segment of 32 goes to chunks. A taped pass of 32 rows
  // keeps the row-by-row kernel and adds four copies, one per tape.
  const std::vector<Case> cases = {
      {"longest segment 31", {{0, 31, 0}, {1, 2, 0}}, false, -1, true, {"gated_delta_dk128"}},
      {"longest segment 32", {{0, 32, 0}}, false, -1, true, {"gdn_prepare", "gdn_chunk_s4"}},
      {"32 rows of a snapshot slot", {{0, 32, 0}}, true, 0, true,
       {"copyf", "copyf", "copyf", "copyf", "gated_delta_dk128"}},
      {"a 33-row pass records no tape", {{0, 33, 0}}, false, -1, true, {"gdn_prepare", "gdn_chunk_s4"}},
      {"with output: gated norm and out_proj", {{0, 2, 0}}, false, -1, false,
       {"gated_delta_dk128", "gated_norm", "qmv8t_s16t1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Plan p = plan_of(c.segs);
    p.tape = c.tape;
    p.snapshot = c.snapshot;
    q.setup_pass(p);
    q.last_no_output = c.no_output;
    const u32 rows = static_cast<u32>(p.tokens.size());
    const auto t = trace(*m, [&](gpu::ComputeEncoder* enc) {
      // The exception is caught inside the recorded function, so the dispatches encoded before it
      // remain in the trace and can be checked.
      try {
        q.encode_layer(enc, 0, rows, static_cast<u32>(p.segments.size()));
      } catch (const std::runtime_error&) {
        // the feed-forward block: not in this build
      }
    });
    std::vector<std::string> n = names(t);
    const auto conv = std::find(n.begin(), n.end(), "conv_silu");
    ASSERT_NE(conv, n.end());
    std::vector<std::string> after(conv + 1, n.end());
    // With output, encoding may continue after out_proj, so the first three kernels are compared.
    // The minimum keeps resize from padding a shorter list with empty names, which would blur the
    // failure.
    if (!c.no_output) after.resize(std::min<std::size_t>(after.size(), 3));
    EXPECT_EQ(after, c.after_conv);
    // The names run parallel to the dispatches, so the position in one list indexes the other.
    const gpu::TracedDispatch& cs = t[static_cast<std::size_t>(conv - n.begin())];
    // The convolution runs one thread per channel and segment: 1024 x 2 for the first case.
    EXPECT_EQ((std::vector<u64>{cs.grid[0], cs.grid[1]}), (std::vector<u64>{Dn::C, p.segments.size()}));
    const std::vector<u32> block = words(cs, 5);
    ASSERT_EQ(block.size(), 13u);
    EXPECT_EQ((std::vector<u32>{block[0], block[1], block[2], block[3], block[4], block[5], block[8], block[9]}),
              (std::vector<u32>{2, 4, 128, 128, u32(Dn::C), u32(Dn::C), c.snapshot >= 0 ? 1u : 0u, 0u}));
    EXPECT_EQ(block[7], rows >= 2 && rows <= 64 ? 1u : 0u) << "row-table flag";
  }
}

// --- Attention -------------------------------------------------------------------

struct Att {
  // rot counts the leading components of a head that are rotated; the rest pass through unrotated.
  // ctx is the number of cache positions per slot and has to equal the token count given to
  // allocate, because it sets the stride between slots.
  u64 heads, kvh, hd, rot, ctx;
};

// The cache positions row r of p sees: 0 .. its position, or in a tree pass
// those before its segment and its ancestors' (and its own) cache positions.
std::vector<u64> visible(const Plan& p, u64 r) {
  std::vector<u64> pos;
  if (p.parents.empty()) {
    for (int i = 0; i <= p.positions[r]; ++i) pos.push_back(u64(i));
    return pos;
  }
  // Row r has to belong to a segment of the plan, as the result is used directly.
  const auto seg = std::find_if(p.segments.begin(), p.segments.end(),
                                [&](const Plan::Seg& s) { return u64(s.first) <= r && r < u64(s.first + s.count); });
  for (int i = 0; i < seg->start; ++i) pos.push_back(u64(i));
  std::vector<u64> path;
  for (std::int64_t at = static_cast<std::int64_t>(r); at >= 0; at = p.parents[at]) {
    // A tree row's cache cell follows from its place in the segment, not from its position, so
    // siblings do not collide. With rows at 10, 11, 11 from start 10, the third uses cell 12 and
    // sees 0..9, 10 and 12, but not its sibling's 11.
    path.push_back(u64(seg->start) + u64(at) - u64(seg->first));
  }
  std::sort(path.begin(), path.end());
  pos.insert(pos.end(), path.begin(), path.end());
  return pos;
}

// float64 attention of row r, head h over the cache, as the kernels define it.
std::vector<double> attend_ref(const TestQwen35& q, const Att& a, const Plan& p, u64 r, u64 h) {
  // Consecutive query heads share a key-value head: 8 heads over 1 form a single group, so kv is 0
  // for all of them.
  const u64 W = a.heads * a.hd, KV = a.kvh * a.hd, kv = h / (a.heads / a.kvh);
  // The caches hold IEEE half floats, unlike the bfloat16 weights read by bf, so the bits are
  // reinterpreted as _Float16.
  const auto half = [](std::uint16_t b) {
    _Float16 v;
    std::memcpy(&v, &b, 2);
    return static_cast<double>(v);
  };
  const auto* kc = q.k_cache[0].ptr<const std::uint16_t>();
  const auto* vc = q.v_cache[0].ptr<const std::uint16_t>();
  const float* qr = q.E.ptr<float>() + r * W + h * a.hd;
  const u64 base = u64(p.slots[r]) * a.ctx * KV;
  std::vector<double> s;
  const std::vector<u64> seen = visible(p, r);
  for (u64 pos : seen) {
    double d = 0;
    for (u64 j = 0; j < a.hd; ++j) d += qr[j] * half(kc[base + pos * KV + kv * a.hd + j]);
    s.push_back(d / std::sqrt(double(a.hd)));
  }
  // Subtracting the maximum makes the largest exponential exactly 1, so nothing overflows and the
  // sum l is at least 1. The weights do not change, since the factor cancels in the division.
  const double mx = *std::max_element(s.begin(), s.end());
  double l = 0;
  std::vector<double> o(a.hd, 0);
  for (std::size_t i = 0; i < s.size(); ++i) {
    const double e = std::exp(s[i] - mx);
    l += e;
    for (u64 j = 0; j < a.hd; ++j) o[j] += e * half(vc[base + seen[i] * KV + kv * a.hd + j]);
  }
  const float* g = q.F.ptr<float>() + r * W + h * a.hd;
  // "F" holds the gate before its sigmoid; the gate is applied after the softmax sum has been
  // divided out.
  for (u64 j = 0; j < a.hd; ++j) o[j] = o[j] / l / (1 + std::exp(-double(g[j])));
  return o;
}

// Records the attention kernel `name` (split count `splits` for the gqa
// kernels, then the merge) over the prepared rows into "B".
void run_attention(Model& m, const std::string& name, u32 rows, u32 segments, u32 splits, u32 hd, u32 heads,
                   u32 kvh) {
  TestQwen35& q = *m.q;
  // The block attn_prep was given, read back from a trace of the layer.
  const auto t = trace(m, [&](gpu::ComputeEncoder* e) {
    q.last_no_output = true;
    q.encode_layer(e, 0, rows, segments);
  });
  // A no-output attention layer ends with attn_prep, so the last dispatch of the trace is the one
  // whose block is wanted. Reusing it keeps the attention kernel consistent with the rows already
  // prepared.
  const std::vector<u32> block = words(t.back(), 11);
  auto cb = m.ctx->queue->command_buffer_with_unretained_references();
  gpu::ComputeEncoder* enc = cb->compute_encoder(gpu::DispatchType::kConcurrent);
  auto bind = [&](const metal::GBuf& b, u32 i) { enc->set_buffer(b.buf, b.off, i); };
  // One split needs no merge. From two on, the first pass leaves partial results per key range and
  // the second combines them into "B".
  for (int pass = 0; pass < (splits >= 2 ? 2 : 1); ++pass) {
    enc->set_compute_pipeline_state(m.ctx->pipe(pass == 0 ? name : "attention_merge_hd" + std::to_string(hd)));
    bind(q.E, 0), bind(q.F, 1), bind(q.k_cache[0], 2), bind(q.v_cache[0], 3), bind(q.pass_slots, 4);
    bind(q.pass_positions, 5), bind(q.B, 6), bind(q.row_tables, 8), bind(q.row_sums, 9), bind(q.tree, 10);
    enc->set_bytes(block.data(), block.size() * 4, 7);
    enc->set_bytes(&splits, 4, 11);
    bind(q.attn_partials, 12), bind(q.attn_partial_sums, 13);
    // The grouped kernels take one threadgroup per key-value head, row and split, covering the
    // query heads of the group together. The plain kernel and the merge go by query head instead.
    if (pass == 0 && name.find("gqa") != std::string::npos) {
      enc->dispatch_threadgroups({kvh, rows, splits}, {128, 1, 1});
    } else {
      enc->dispatch_threadgroups({heads, rows, 1}, {pass == 0 ? 128u : 32u, 1, 1});
    }
    // The merge reads the partials of the first dispatch, and a concurrent encoder would otherwise
    // let both run at once.
    enc->memory_barrier(gpu::BarrierScope::kBuffers);
  }
  enc->end_encoding();
  cb->commit();
  metal::wait_checked(*cb);
}

TEST(Qwen35Layer, AttentionPreparesCachesAndAttendsAsFloat64WithOrWithoutSplits) {
  // Heads 2 of 256 over one key-value head (group 2), 4 and 8 of 128 (groups 4, 8).
  for (const Att& a : {Att{2, 1, 256, 64, 64}, Att{4, 1, 128, 32, 64}, Att{8, 1, 128, 32, 64}}) {
    SCOPED_TRACE(std::to_string(a.heads) + " heads of " + std::to_string(a.hd));
    fixtures::ModelSpec spec;
    spec.layers = 1;
    spec.full_attention_interval = 1;
    spec.heads = static_cast<int>(a.heads);
    spec.head_dim = static_cast<int>(a.hd);
    spec.draw_codes = true;
    auto m = testing::load_test_model(spec, 3);
    m->q->allocate(2, 64, 64);
    TestQwen35& q = *m->q;
    const u32 hd = static_cast<u32>(a.hd), heads = static_cast<u32>(a.heads);
    const std::string suffix = "hd" + std::to_string(hd);
    const std::string gqa = "attention_gqa_" + suffix + "_g" + std::to_string(heads);
    fill(q.x, 64 * 512, 4, 1.0f);
    // Slot 0 rows at 0..9 first (the history), then a pass of 3 rows of slot
    // 0 from 10 and 2 of slot 1 from 0.
    run_layer(*m, plan_of({{0, 10, 0}}));
    // New inputs make the second pass differ from the history, so a row written to the wrong cache
    // position changes the result.
    fill(q.x, 64 * 512, 7, 1.0f);
    const Plan p = plan_of({{0, 3, 10}, {1, 2, 0}});
    run_layer(*m, p);
    // attn_prep: queries normed and rotated; keys in the cache at their positions.
    const auto& L = q.layers[0];
    const u64 W = a.heads * a.hd;
    // Row 0 is at position 10 of slot 0 and row 4 at position 1 of slot 1, so both slots and two
    // rotation angles are covered.
    for (u64 r : {0u, 4u}) {
      for (u64 h = 0; h < a.heads; ++h) {
        // In "A" every head has its query followed by its gate, 2 * hd floats together, so a row
        // takes 2 * W.
        const float* src = q.A.ptr<float>() + r * 2 * W + h * 2 * a.hd;
        double ss = 0;
        for (u64 j = 0; j < a.hd; ++j) ss += double(src[j]) * src[j];
        std::vector<double> y(a.hd);
        // This is an RMS norm: the mean of the squares, with epsilon inside the root.
        const double inv = 1 / std::sqrt(ss / a.hd + q.config.rms_norm_eps);
        for (u64 j = 0; j < a.hd; ++j) y[j] = src[j] * inv * (bf(L.q_norm, j) + q.norm_offset);
        // Component i pairs with i + rot / 2, and components from rot on stay unrotated. Pair 0
        // turns by the position itself in radians, 10 for row 0; later pairs turn more slowly.
        for (u64 i = 0; i < a.rot / 2; ++i) {
          const double ang = p.positions[r] * std::pow(double(q.config.rope_theta), -2.0 * i / a.rot);
          const double x1 = y[i], x2 = y[i + a.rot / 2];
          y[i] = x1 * std::cos(ang) - x2 * std::sin(ang);
          y[i + a.rot / 2] = x2 * std::cos(ang) + x1 * std::sin(ang);
        }
        expect_near_all(q.E.ptr<float>() + r * W + h * a.hd, y, 2e-5, "query");
        // The gate is copied without arithmetic, so it has to be bit-equal.
        for (u64 j = 0; j < a.hd; ++j) ASSERT_EQ(q.F.ptr<float>()[r * W + h * a.hd + j], src[a.hd + j]) << "gate";
      }
    }
    // Attention, plain and split into 1 and 4 key ranges.
    for (const auto& [name, splits] : std::vector<std::pair<std::string, u32>>{
             {"attention_" + suffix, 1}, {gqa, 1}, {gqa, 4}}) {
      SCOPED_TRACE(name + " " + std::to_string(splits));
      // Clearing "B" keeps the results of the previous kernel from passing for those of this one.
      std::memset(q.B.ptr(), 0, 5 * W * 4);
      run_attention(*m, name, 5, 2, splits, hd, heads, 1);
      for (u64 r = 0; r < 5; ++r) {
        for (u64 h = 0; h < a.heads; ++h) {
          expect_near_all(q.B.ptr<float>() + r * W + h * a.hd, attend_ref(q, a, p, r, h), 1e-4, "attention");
        }
      }
    }
    // A tree pass on slot 0 from position 10: a root and two children; each
    // row sees the history and its ancestors only.
    Plan t = plan_of({{0, 3, 10}});
    // The children share position 11 for rotation but occupy cache cells 11 and 12.
    t.positions = {10, 11, 11};
    t.parents = {-1, 0, 0};
    fill(q.x, 64 * 512, 8, 1.0f);
    run_layer(*m, t);
    // One split uses the plain kernel, two use the grouped kernel and the merge, so both paths are
    // checked against the tree's visibility.
    for (u32 splits : {1u, 2u}) {
      std::memset(q.B.ptr(), 0, 3 * W * 4);
      run_attention(*m, splits == 1 ? "attention_" + suffix : gqa, 3, 1, splits, hd, heads, 1);
      for (u64 r = 0; r < 3; ++r) {
        for (u64 h = 0; h < a.heads; ++h) {
          expect_near_all(q.B.ptr<float>() + r * W + h * a.hd, attend_ref(q, a, t, r, h), 1e-4, "tree attention");
        }
      }
    }
  }
}

TEST(Qwen35Layer, ARopeDeltaRotatesAsTheShiftedPositions) {
  auto m = load(false, 2, 64, 64);
  TestQwen35& q = *m->q;
  fill(q.x, 64 * 512, 11, 1.0f);
  run_layer(*m, plan_of({{1, 3, 5}}));
  // The queries depend on "x" and the positions, not on the cache, and a no-output layer leaves
  // "x" alone. The second pass can therefore be compared bit for bit with this copy.
  const std::vector<float> shifted = floats(q.E, 3 * 512);
  q.set_rope_delta(1, 5);
  run_layer(*m, plan_of({{1, 3, 0}}));
  EXPECT_TRUE(q.pass_rope3);
  EXPECT_TRUE(floats(q.E, 3 * 512) == shifted) << "positions 0..2 with delta 5 rotate as 5..7";
}

TEST(Qwen35Layer, GatedNormMatchesFloat64AndWritesTheRowTablesOfItsOutput) {
  auto m = load(true);
  TestQwen35& q = *m->q;
  const u32 rows = 5, W = 512;
  fill(q.F, rows * W, 9, 0.3f);
  fill(q.B, rows * W, 10, 1.0f);
  // The kernel writes its output over its input in "F", so the inputs are saved for the reference
  // and restored before the second gate.
  const std::vector<float> o = floats(q.F, rows * W), z = floats(q.B, rows * W);
  const metal::GBuf tables = m->ctx->alloc(16 * W), sums = m->ctx->alloc(8 * W / 64 * 4);
  for (bool sigmoid_gate : {false, true}) {
    SCOPED_TRACE(sigmoid_gate ? "sigmoid gate" : "SiLU gate");
    std::memcpy(q.F.ptr(), o.data(), rows * W * 4);
    float eps = q.config.rms_norm_eps;
    u32 e;
    std::memcpy(&e, &eps, 4);
    // The word at index 7 turns on the row tables, and the last word chooses the sigmoid gate over
    // SiLU.
    const u32 block[13] = {2, 4, 128, 128, 1024, 1024, e, 1, 0, 0, 0, 0, sigmoid_gate ? 1u : 0u};
    auto cb = m->ctx->queue->command_buffer_with_unretained_references();
    gpu::ComputeEncoder* enc = cb->compute_encoder(gpu::DispatchType::kConcurrent);
    enc->set_compute_pipeline_state(m->ctx->pipe("gated_norm"));
    enc->set_buffer(q.F.buf, 0, 0);
    enc->set_buffer(q.B.buf, 0, 1);
    enc->set_buffer(q.layers[0].delta_norm.buf, q.layers[0].delta_norm.off, 2);
    enc->set_buffer(q.F.buf, 0, 3);
    enc->set_bytes(block, sizeof block, 4);
    enc->set_buffer(q.row_tables.buf, 0, 5);
    enc->set_buffer(q.row_sums.buf, 0, 6);
    enc->dispatch_threadgroups({4, rows, 1}, {128, 1, 1});
    // The table kernel reads the "F" that the gated norm writes, so it has to wait for it.
    enc->memory_barrier(gpu::BarrierScope::kBuffers);
    const u32 k[3] = {W, rows, W};
    // Builds the tables separately from the finished output. They are the expected values for
    // those the gated norm wrote along the way.
    enc->set_compute_pipeline_state(m->ctx->pipe("x8_table"));
    enc->set_buffer(q.F.buf, 0, 0);
    enc->set_buffer(tables.buf, 0, 1);
    enc->set_buffer(sums.buf, 0, 2);
    enc->set_bytes(k, sizeof k, 3);
    enc->dispatch_threads({W / 64, 40, 1}, {4, 40, 1});
    enc->end_encoding();
    cb->commit();
    metal::wait_checked(*cb);
    for (u32 r = 0; r < rows; ++r) {
      for (u32 h = 0; h < 4; ++h) {
        double ss = 0;
        for (u32 i = 0; i < 128; ++i) ss += double(o[r * W + h * 128 + i]) * o[r * W + h * 128 + i];
        // The norm covers one head of 128 values, not the whole row of 512, so each head has its
        // own factor.
        const double inv = 1 / std::sqrt(ss / 128 + eps);
        std::vector<double> want(128);
        for (u32 i = 0; i < 128; ++i) {
          const double zv = z[r * W + h * 128 + i];
          const double gate = sigmoid_gate ? 1 / (1 + std::exp(-zv)) : silu(zv);
          want[i] = o[r * W + h * 128 + i] * inv * bf(q.layers[0].delta_norm, i) * gate;
        }
        expect_near_all(q.F.ptr<float>() + r * W + h * 128, want, 1e-5, "gated norm");
      }
    }
    // The tables are compared byte for byte, so they must derive from exactly the values stored in
    // "F".
    EXPECT_EQ(std::memcmp(q.row_tables.ptr(), tables.ptr(), 16 * W), 0) << "row tables";
    EXPECT_EQ(std::memcmp(q.row_sums.ptr(), sums.ptr(), 8 * W / 64 * 4), 0) << "row sums";
  }
}

TEST(Qwen35Layer, AttentionKernelChoicesAndSplitCounts) {
  struct Case {
    const char* what;
    int heads, kvh;
    std::vector<SegSpec> segs;
    std::vector<std::string> want;  // kernels after attn_prep, before o_proj
    u32 splits;                     // grid z of the first
  };
  // The group is heads / kvh: 16 / 2 = 8 takes the plain kernel at this head_dim, 16 / 4 = 4 the
  // grouped one. The remaining cases vary the context for the split count and the row count, where
  // 17 rows return to the plain kernel.
  const std::vector<Case> cases = {
      {"group 8 with head_dim 256", 16, 2, {{0, 1, 0}}, {"attention_hd256"}, 1},
      {"group 4", 16, 4, {{0, 1, 0}}, {"attention_gqa_hd256_g4"}, 1},
      {"1 row, context 1000: 4 splits", 16, 4, {{0, 1, 999}}, {"attention_gqa_hd256_g4", "attention_merge_hd256"}, 4},
      {"1 row, context 200: 1 split", 16, 4, {{0, 1, 199}}, {"attention_gqa_hd256_g4"}, 1},
      {"17 rows", 16, 4, {{0, 17, 0}}, {"attention_hd256"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = load(false, 1, 1024, 32, c.heads, c.kvh);
    TestQwen35& q = *m->q;
    const Plan p = plan_of(c.segs);
    q.setup_pass(p);
    // With no output the layer would end at attn_prep, and the kernel choice under test would not
    // be encoded.
    q.last_no_output = false;
    const auto t = trace(*m, [&](gpu::ComputeEncoder* enc) {
      try {
        q.encode_layer(enc, 0, static_cast<u32>(p.tokens.size()), 1);
      } catch (const std::runtime_error&) {
        // the feed-forward block: not in this build
      }
    });
    const std::vector<std::string> n = names(t);
    const auto prep = std::find(n.begin(), n.end(), "attn_prep");
    ASSERT_NE(prep, n.end());
    // Points at the first dispatch after attn_prep, where the attention kernel is expected.
    const std::size_t at = static_cast<std::size_t>(prep - n.begin()) + 1;
    // Fatal on purpose: the range and the trace entry read below have to exist.
    ASSERT_GE(n.size(), at + c.want.size());
    EXPECT_EQ(std::vector<std::string>(n.begin() + at, n.begin() + at + c.want.size()), c.want);
    EXPECT_EQ(t[at].grid[2], c.splits);
    // One threadgroup column per query head and per key-value head: 16 + 4 = 20, or 18 in the
    // first case.
    EXPECT_EQ(t[at - 1].grid[0], u64(c.heads + c.kvh)) << "attn_prep threadgroups";
    const std::vector<u32> block = words(t[at], 7);
    ASSERT_EQ(block.size(), 14u);
    EXPECT_EQ((std::vector<u32>{block[0], block[1], block[2], block[3], block[7]}),
              (std::vector<u32>{u32(c.heads), u32(c.kvh), 256, 64, 1024}));
  }
}

}  // namespace
}  // namespace kelvo
