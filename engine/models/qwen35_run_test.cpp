// Tests of the dense feed-forward block and of whole passes: the MLP against
// float64 from the checkpoint's own codes, and passes whose outputs must not
// depend on how the rows are cut into passes or the pass into command
// buffers, nor on the worker count.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include "engine/base/safetensors.h"
#include "engine/models/logits_testing.h"
#include "engine/models/qwen35_test_model.h"
#include "engine/models/testing/reference.h"
#include "engine/protocol/json/json.h"

namespace kelvo {
namespace {

using testing::plan_of;
using testing::TestQwen35;
using u32 = std::uint32_t;
using Model = testing::TestModel;
using Plan = metal::PassPlanT<metal::GBuf>;

constexpr int kSlots = 8, kTokens = 64, kRows = 64;

// experts >= 1: a mixture of experts in every layer, 2 per token.
std::unique_ptr<Model> load(unsigned threads = 2, int layers = 4, int experts = 0) {
  fixtures::ModelSpec spec;
  spec.layers = layers;
  spec.experts = experts;
  spec.full_attention_interval = 2;  // DeltaNet, attention, DeltaNet, attention
  spec.draw_codes = true;
  auto m = testing::load_test_model(spec, threads);
  m->q->allocate(kSlots, kTokens, kRows);
  return m;
}

void fill(const metal::GBuf& b, std::size_t n, unsigned seed, float scale) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-scale, scale);
  float* p = b.ptr<float>();
  for (std::size_t i = 0; i < n; ++i) p[i] = d(rng);
}

TEST(Qwen35Mlp, TheDenseBlockAddsDownOfSwigluIntoTheResidualAsFloat64) {
  auto m = load();
  TestQwen35& q = *m->q;
  const int H = q.config.hidden_size;
  const std::string name = "model.layers.1.mlp.";
  const fixtures::QuantizedView gate(q.weights(), name + "gate_proj"), upv(q.weights(), name + "up_proj"),
      down(q.weights(), name + "down_proj");
  const int I = static_cast<int>(gate.rows());
  // 1 row (one-row fused pair), 5 (rows8 pair over row tables), 40 (rows8
  // again, more parts), and 64 (above the rows8 limit: unfused + swiglu).
  for (u32 rows : {1u, 5u, 40u, 64u}) {
    SCOPED_TRACE(rows);
    fill(q.hn, std::size_t{rows} * H, rows, 1.0f);
    fill(q.x, std::size_t{rows} * H, rows + 100, 0.5f);
    std::vector<float> x0(q.x.ptr<float>(), q.x.ptr<float>() + std::size_t{rows} * H);
    q.table_owner = {};
    q.table_owner2.reset();
    auto cb = m->ctx->queue->command_buffer_with_unretained_references();
    gpu::ComputeEncoder* enc = cb->compute_encoder(gpu::DispatchType::kConcurrent);
    q.encode_mlp(enc, 1, rows);
    enc->end_encoding();
    cb->commit();
    metal::wait_checked(*cb);
    for (u32 r = 0; r < rows; r += (rows > 8 ? 13 : 1)) {
      const float* h = q.hn.ptr<float>() + std::size_t{r} * H;
      std::vector<double> act(static_cast<std::size_t>(I));
      for (int i = 0; i < I; ++i) {
        double g = 0, u = 0;
        for (int k = 0; k < H; ++k) {
          g += gate.value(i, k) * h[k];
          u += upv.value(i, k) * h[k];
        }
        act[static_cast<std::size_t>(i)] = g / (1 + std::exp(-g)) * u;
      }
      std::vector<double> want(static_cast<std::size_t>(H));
      double most = 0;
      for (int n = 0; n < H; ++n) {
        double s = x0[std::size_t{r} * H + n];
        for (int i = 0; i < I; ++i) s += down.value(n, i) * act[static_cast<std::size_t>(i)];
        want[static_cast<std::size_t>(n)] = s;
        most = std::max(most, std::fabs(s));
      }
      const float* got = q.x.ptr<float>() + std::size_t{r} * H;
      for (int n = 0; n < H; ++n) ASSERT_NEAR(got[n], want[static_cast<std::size_t>(n)], 2e-2 * (1 + most)) << r << "," << n;
    }
  }
}

// A plan of `count` rows of `slot` from position `start` (tokens from the
// prompt), wanting the outputs of the last row into output row `slot`.
Plan prompt_plan(const std::vector<int>& prompt, int slot, int start, int count) {
  Plan p = plan_of({{slot, count, start}});
  for (int i = 0; i < count; ++i) p.tokens[static_cast<std::size_t>(i)] = prompt[static_cast<std::size_t>(start + i)];
  p.out_rows = {count - 1};
  p.out_slots = {slot};
  return p;
}

std::vector<int> prompt(int n) {
  std::vector<int> t;
  for (int i = 0; i < n; ++i) t.push_back((i * 53 + 11) % 320);
  return t;
}

std::vector<float> logits_of(TestQwen35& q, int row) {
  const float* l = q.logits(row);
  return std::vector<float>(l, l + q.config.vocab_size);
}

void expect_close(const std::vector<float>& got, const std::vector<float>& want) {
  double most = 0;
  for (float v : want) most = std::max(most, std::fabs(double{v}));
  const double tol = 3e-2 * (1 + most);
  for (std::size_t i = 0; i < want.size(); ++i) ASSERT_NEAR(got[i], want[i], tol) << i;
}

TEST(Qwen35Run, PrefillInOnePassInChunksAndTokenByTokenAgree) {
  auto m = load();
  TestQwen35& q = *m->q;
  const std::vector<int> t = prompt(41);
  // Slot 0: 40 rows at once, then one decode row.
  EXPECT_GT(q.run(prompt_plan(t, 0, 0, 40)), 0.0);
  const std::vector<float> whole = logits_of(q, 0);
  q.run(prompt_plan(t, 0, 40, 1));
  const std::vector<float> whole_next = logits_of(q, 0);
  // Slot 1: chunks of 24 and 16 rows, then the decode row.
  q.run(prompt_plan(t, 1, 0, 24));
  q.run(prompt_plan(t, 1, 24, 16));
  expect_close(logits_of(q, 1), whole);
  q.run(prompt_plan(t, 1, 40, 1));
  expect_close(logits_of(q, 1), whole_next);
  // Slot 2: token by token.
  for (int i = 0; i < 41; ++i) q.run(prompt_plan(t, 2, i, 1));
  expect_close(logits_of(q, 2), whole_next);
  for (float v : whole_next) ASSERT_TRUE(std::isfinite(v));
  EXPECT_NE(*std::max_element(whole_next.begin(), whole_next.end()),
            *std::min_element(whole_next.begin(), whole_next.end()));
}

TEST(Qwen35Run, OutputsAreTheSameBitsWithBudgetSplitsAndAnyWorkerCount) {
  const std::vector<int> t = prompt(64);
  for (int experts : {0, 6}) {
    SCOPED_TRACE(experts);
    std::vector<std::vector<float>> results;
    for (unsigned threads : {1u, 3u}) {
      auto m = load(threads, 4, experts);
      TestQwen35& q = *m->q;
      // A tiny estimate: one command buffer; a large one: a cut after every
      // layer but the last.
      for (double estimate : {1e-9, 1.0}) {
        const int slot = estimate > 0.5 ? 1 : 0;
        q.row_layer_time = estimate;
        const std::uint64_t before = m->ctx->queue->command_buffers_made();
        q.run(prompt_plan(t, slot, 0, 64));
        EXPECT_EQ(m->ctx->queue->command_buffers_made() - before, estimate > 0.5 ? 4u : 1u) << estimate;
        results.push_back(logits_of(q, slot));
      }
    }
    for (std::size_t i = 1; i < results.size(); ++i)
      EXPECT_EQ(std::memcmp(results[i].data(), results[0].data(), results[0].size() * 4), 0) << i;
  }
}

TEST(Qwen35Run, ResidentExpertsRunInThePassesBufferThroughTheIdentitySlotMap) {
  fixtures::ModelSpec spec;
  spec.layers = 2;
  spec.full_attention_interval = 2;
  spec.experts = 16;
  spec.experts_per_token = 8;
  spec.draw_codes = true;
  auto m = testing::load_test_model(spec, 2);
  m->q->allocate(kSlots, kTokens, kRows);
  TestQwen35& q = *m->q;
  for (u32 rows : {1u, 3u}) {
    SCOPED_TRACE(rows);
    const auto t = testing::trace(*m, [&](gpu::ComputeEncoder* enc) { q.encode_moe(enc, q.layers[1], 1, rows); });
    std::vector<std::string> moe;
    for (const std::string& n : testing::names(t))
      if (n.rfind("moe_", 0) == 0) moe.push_back(n);
    EXPECT_EQ(moe, (std::vector<std::string>{"moe_route", "moe_gu", "moe_down", "moe_combine"}));
    for (const auto& d : t) {
      if (d.kernel != "moe_gu" && d.kernel != "moe_down") continue;
      // Threadgroup rows: min(experts, topk x rows), not every expert.
      EXPECT_EQ(d.grid[1], std::min<u32>(16, 8 * rows)) << d.kernel;
      const auto* map = d.buffer(d.kernel == "moe_gu" ? 12 : 9);
      ASSERT_NE(map, nullptr);
      EXPECT_EQ(map->buffer, q.expert_ids.buf.get());
    }
  }
  const std::uint64_t before = m->ctx->queue->command_buffers_made();
  q.run(prompt_plan(prompt(3), 0, 0, 3));
  EXPECT_EQ(m->ctx->queue->command_buffers_made() - before, 1u);
}

// "pass rows=%u encode %.2f ms, commit->done %.2f ms, gpu %.2f ms in %zu
// command buffers" on standard error for every pass when KELVO_TIMING is
// set (read once per process: the check runs this test again in a child).
TEST(Qwen35Run, TheTimingLineNamesRowsTimesAndCommandBuffers) {
  const std::vector<int> t = prompt(64);
  if (std::getenv("KELVO_TIMING") != nullptr) {
    auto m = load();
    m->q->row_layer_time = 1.0;  // a cut after every layer but the last
    m->q->run(prompt_plan(t, 0, 0, 64));
    m->q->run(prompt_plan(t, 1, 0, 3));
    return;
  }
  char self[4096] = {};
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
  const std::string command = std::string("env -u GTEST_TOTAL_SHARDS -u GTEST_SHARD_INDEX KELVO_TIMING=1 ") + self +
                              " --gtest_filter=Qwen35Run.TheTimingLineNamesRowsTimesAndCommandBuffers 2>&1 >/dev/null";
  FILE* child = popen(command.c_str(), "r");
  ASSERT_NE(child, nullptr);
  std::vector<std::string> lines;
  char line[512];
  while (std::fgets(line, sizeof line, child) != nullptr) {
    if (std::strncmp(line, "pass ", 5) == 0) lines.emplace_back(line);
  }
  ASSERT_EQ(pclose(child), 0);
  ASSERT_EQ(lines.size(), 2u);
  const std::regex format(R"(pass rows=(\d+) encode \d+\.\d\d ms, commit->done \d+\.\d\d ms, gpu \d+\.\d\d ms in (\d+) command buffers\n)");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(lines[0], match, format)) << lines[0];
  EXPECT_EQ(match[1], "64");
  EXPECT_EQ(match[2], "4");
  ASSERT_TRUE(std::regex_match(lines[1], match, format)) << lines[1];
  EXPECT_EQ(match[1], "3");
  EXPECT_EQ(match[2], "1");  // the words stay plural
}

// A GPU fault anywhere in a pass cut into command buffers: the pass throws
// the fault once every buffer it committed has completed, keeps nothing in
// flight, and the next pass of another sequence runs as on a model that
// never failed.
TEST(Qwen35Run, AFaultInAnyCommandBufferOfAPassFailsItAndLeavesTheModelUsable) {
  auto m = load();
  TestQwen35& q = *m->q;
  const std::vector<int> t = prompt(64);
  q.run(prompt_plan(t, 7, 0, 20));
  const std::vector<float> clean = logits_of(q, 7);
  struct Point {
    const char* kernel;
    std::uint64_t skip;
  };
  // Layer 0 (the first buffer), layer 2 (the third), the head (the last).
  int slot = 0;
  for (const Point& p : {Point{"rmsnorm", 0}, Point{"rmsnorm", 4}, Point{"row_stats_p2", 0}}) {
    SCOPED_TRACE(std::string(p.kernel) + " " + std::to_string(p.skip));
    q.row_layer_time = 1.0;  // a cut after every layer but the last
    m->ctx->device->fail_dispatch(p.kernel, p.skip, "injected");
    try {
      Plan plan = prompt_plan(t, slot++, 0, 64);
      q.run(plan);
      ADD_FAILURE() << "the pass did not fail";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "GPU error: injected");
    }
    EXPECT_TRUE(q.in_flight.empty());
  }
  q.row_layer_time = 0;
  q.run(prompt_plan(t, 6, 0, 20));
  EXPECT_EQ(std::memcmp(logits_of(q, 6).data(), clean.data(), clean.size() * 4), 0);
}

TEST(Qwen35Run, RunPassesWithoutWavesGivesTheOutputsOfItsRuns) {
  auto m = load();
  TestQwen35& q = *m->q;
  const std::vector<int> t = prompt(20);
  q.run(prompt_plan(t, 0, 0, 20));
  const std::vector<float> alone = logits_of(q, 0);
  const double seconds = q.run_passes({prompt_plan(t, 3, 0, 12), prompt_plan(t, 4, 0, 20)});
  EXPECT_GT(seconds, 0.0);
  EXPECT_EQ(std::memcmp(logits_of(q, 4).data(), alone.data(), alone.size() * 4), 0);
  EXPECT_EQ(q.run_passes({}), 0.0);
}

}  // namespace
}  // namespace kelvo

namespace kelvo {
namespace {

TEST(Qwen35Run, TapsHoldTheOutputRowsOfTheResidualAfterTheirLayers) {
  auto m = load();
  TestQwen35& q = *m->q;
  q.set_taps({3, 1});
  const int H = q.config.hidden_size;
  Plan p = prompt_plan(prompt(20), 0, 0, 20);
  p.out_rows = {19, 5};
  p.out_slots = {2, 0};
  q.run(p);
  // After the last layer "x" is what the head read: tap 0 is its rows.
  for (int j = 0; j < 2; ++j) {
    const float* want = q.x.ptr<float>() + static_cast<std::size_t>(p.out_rows[static_cast<std::size_t>(j)]) * H;
    const int dest = p.out_slots[static_cast<std::size_t>(j)];
    EXPECT_EQ(std::memcmp(q.tap(dest, 0), want, static_cast<std::size_t>(H) * 4), 0) << j;
    EXPECT_NE(std::memcmp(q.tap(dest, 1), want, static_cast<std::size_t>(H) * 4), 0) << j;
  }
}

}  // namespace
}  // namespace kelvo

namespace kelvo {
namespace {

// Every position's logits of each sequence from testdata/qwen35_reference.py
// (float64 from the folder's own bytes), row after row, sequence after
// sequence; with experts routed as `routing` says (ids per row, layer and
// choice, the rows in that order), which the script checks to be a top k.
std::vector<double> reference_logits(const fixtures::TempDir& dir, const std::vector<std::vector<int>>& seqs,
                                     const std::vector<std::int32_t>& routing = {}) {
  std::string routing_file;
  if (!routing.empty()) {
    routing_file = dir.file("routing.i32");
    std::ofstream(routing_file, std::ios::binary)
        .write(reinterpret_cast<const char*>(routing.data()), static_cast<std::streamsize>(routing.size() * 4));
  }
  return fixtures::reference_logits(KELVO_PYTHON_NUMPY, KELVO_SOURCE_DIR "/testdata/qwen35_reference.py", dir.path(),
                                    dir.file("reference.f64"), seqs, routing_file);
}

// The experts each row of a pass was routed to, by row, layer and choice.
using Routing = std::vector<std::vector<std::vector<std::int32_t>>>;

// `plan` as run() encodes it, but one command buffer per layer, so that the
// routing of every layer can be read after it.
Routing run_recording_routing(Model& m, const Plan& plan) {
  TestQwen35& q = *m.q;
  const u32 rows = static_cast<u32>(plan.tokens.size()), k = static_cast<u32>(q.config.num_experts_per_tok);
  q.setup_pass(plan);
  q.table_owner = {};
  q.table_owner2.reset();
  Routing routing(rows);
  auto cb = m.ctx->queue->command_buffer_with_unretained_references();
  gpu::ComputeEncoder* enc = cb->compute_encoder(gpu::DispatchType::kConcurrent);
  q.encode_embed(enc, plan);
  for (int l = 0; l < q.config.num_hidden_layers; ++l) {
    q.encode_layer(enc, l, rows, static_cast<u32>(plan.segments.size()));
    enc->end_encoding();
    cb->commit();
    metal::wait_checked(*cb);
    const u32* idx = q.moe_idx.ptr<u32>();
    for (u32 r = 0; r < rows; ++r) routing[r].emplace_back(idx + std::size_t{r} * k, idx + std::size_t{r + 1} * k);
    cb = m.ctx->queue->command_buffer_with_unretained_references();
    enc = cb->compute_encoder(gpu::DispatchType::kConcurrent);
  }
  q.encode_head(enc, static_cast<u32>(plan.out_rows.size()));
  enc->end_encoding();
  cb->commit();
  metal::wait_checked(*cb);
  q.after_pass(plan);
  return routing;
}

// Within the bound x (1 + max |reference|), and the reference's top token
// wherever its margin over the runner-up exceeds that. The quantised
// products' 8-bit inputs (one scale per group of 64 columns) are the error;
// float64 of those same 8-bit inputs gives the engine's rows to float
// precision.
//
// Untied, the embedding has rows of RMS 1 (embed_std), as large as a block's
// writes: the residual stream carries each token past the blocks, and the
// logits are within 1.5e-2 x (1 + max) (max |logit| about 3). In float64 on
// these models, leaving out any MLP moves them by 3e-1 x (1 + max) or more,
// layer 0's DeltaNet or the attention by 5e-2 or more, an unrotated attention
// by 6e-2; layer 2's DeltaNet alone (not its code, which layer 0 shares)
// moves the dense model's by only 2.6e-2.
constexpr double kBound = 3e-2;
// Tied, the embedding is also the head, and rows of RMS 1 would put the
// token's own logit near 280 and the bound at 8, a third of the other
// logits' spread; so the tied models keep the default rows. With the default
// rows (RMS 1 / sqrt(hidden) ~ 0.04) the first layer's output is nearly all
// of the stream, its products' rounding with it, and the gated norm's
// outliers make layer 0's DeltaNet out_proj about 1.3% off: up to 3.6e-2 x
// (1 + max) dense. Here any block left out or an unrotated attention moves
// the logits by 1.3e-1 x (1 + max) or more.
constexpr double kTiedBound = 5e-2;
// The routed experts add two such products per layer and row (and a
// weighting by router probabilities computed from inputs already off): up
// to 4.9e-2 x (1 + max) tied.
constexpr double kTiedExpertBound = 7e-2;

TEST(Qwen35Run, LogitsMatchTheFloat64ReferenceInPrefillAndDecodeOfSeveralSequences) {
  ASSERT_STRNE(KELVO_PYTHON_NUMPY, "") << "no python3 importing numpy was found when the build was configured";
  struct Case {
    const char* name;
    int heads, head_dim, bits;
    bool tied, offset_norms;
    int experts, per_token;  // 0 experts: dense
    bool norm_topk;
  };
  // DeltaNet key heads shared by two value heads in every case; attention
  // heads sharing one key-value head (groups 2 and 4).
  for (const Case& c : {Case{"hd256 tied 4-bit", 2, 256, 4, true, false, 0, 0, true},
                        Case{"hd128 untied 8-bit offset norms", 4, 128, 8, false, true, 0, 0, true},
                        Case{"experts: hd256 tied 4-bit", 2, 256, 4, true, false, 8, 2, true},
                        Case{"experts: hd128 untied 8-bit offset norms, weights not renormalised", 4, 128, 8,
                             false, true, 6, 3, false}}) {
    SCOPED_TRACE(c.name);
    fixtures::ModelSpec spec;
    spec.layers = 4;
    spec.full_attention_interval = 2;
    spec.heads = c.heads;
    spec.head_dim = c.head_dim;
    spec.bits = c.bits;
    spec.tied = c.tied;
    spec.offset_norms = c.offset_norms;
    spec.experts = c.experts;
    spec.experts_per_token = c.per_token;
    if (!c.norm_topk) spec.edit_config = [](json::Value& config) { config.set("norm_topk_prob", false); };
    spec.draw_codes = true;
    if (!c.tied) spec.embed_std = 1;
    auto m = testing::load_test_model(spec, 2);
    m->q->allocate(kSlots, kTokens, kRows);
    TestQwen35& q = *m->q;
    const std::vector<int> a = prompt(41);
    std::vector<int> b;
    for (int i = 0; i < 21; ++i) b.push_back((i * 29 + 7) % 320);
    // One pass: a 40-row prefill of slot 0 beside 20 rows of slot 1; then
    // one decode row of each.
    Plan first = plan_of({{0, 40, 0}, {1, 20, 0}});
    for (int i = 0; i < 40; ++i) first.tokens[static_cast<std::size_t>(i)] = a[static_cast<std::size_t>(i)];
    for (int i = 0; i < 20; ++i) first.tokens[static_cast<std::size_t>(40 + i)] = b[static_cast<std::size_t>(i)];
    first.out_rows = {39, 59};
    first.out_slots = {0, 1};
    // With experts the passes run a command buffer per layer, so that the
    // reference can follow the engine's routing where two router logits are
    // too close for float32 and float64 to order alike.
    const Routing r1 = c.experts ? run_recording_routing(*m, first) : Routing{};
    if (!c.experts) q.run(first);
    const std::vector<float> a39 = logits_of(q, 0), b19 = logits_of(q, 1);
    Plan next = plan_of({{0, 1, 40}, {1, 1, 20}});
    next.tokens = {a[40], b[20]};
    next.out_rows = {0, 1};
    next.out_slots = {0, 1};
    const Routing r2 = c.experts ? run_recording_routing(*m, next) : Routing{};
    if (!c.experts) q.run(next);
    std::vector<std::int32_t> routing;  // sequence a's rows 0..40, then b's 0..20
    auto add = [&](const Routing& r, std::size_t first_row, std::size_t count) {
      for (std::size_t i = first_row; i < first_row + count && c.experts; ++i)
        for (const auto& layer : r[i]) routing.insert(routing.end(), layer.begin(), layer.end());
    };
    add(r1, 0, 40);
    add(r2, 0, 1);
    add(r1, 40, 20);
    add(r2, 1, 1);
    const std::size_t V = static_cast<std::size_t>(q.config.vocab_size);
    const std::vector<double> want = reference_logits(m->dir, {a, b}, routing);
    ASSERT_EQ(want.size(), (41 + 21) * V);
    const double bound = !c.tied ? kBound : c.experts ? kTiedExpertBound : kTiedBound;
    testing::expect_logits_match(a39.data(), want.data() + 39 * V, V, "prefill of slot 0", bound);
    testing::expect_logits_match(b19.data(), want.data() + (41 + 19) * V, V, "prefill of slot 1", bound);
    testing::expect_logits_match(logits_of(q, 0).data(), want.data() + 40 * V, V, "decode of slot 0", bound);
    testing::expect_logits_match(logits_of(q, 1).data(), want.data() + (41 + 20) * V, V, "decode of slot 1", bound);
  }
}

}  // namespace
}  // namespace kelvo
