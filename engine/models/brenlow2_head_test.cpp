// brenlow2_head_test.cpp: the head of a Brenlow 2 pass on a written model:
// the logits of the gathered output rows against a float64 reference of the
// final norm and the unembedding, the soft cap, and the kernels each output
// count takes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "engine/models/brenlow2_testing.h"
#include "engine/models/testing/brenlow2_folder.h"
#include "engine/models/testing/temp_dir.h"
#include "engine/models/testing/tensor_writer.h"

namespace kelvo {
namespace {

using testing::TestBrenlow2;
using Plan = metal::PassPlanT<metal::GBuf>;

struct Head {
  explicit Head(float softcap) {
    fixtures::Brenlow2Spec spec;  // 3 layers (no depth blocks at the head), vocabulary 320
    spec.unpadded_vocab = 300;
    fixtures::write_brenlow2_folder(dir.path(), spec);
    json::Value config = fixtures::brenlow2_config(spec);
    json::Value t = config["text_config"];
    t.set("final_logit_softcapping", softcap);
    config.set("text_config", t);
    gpu::DeviceOptions options;
    options.pool_threads = 2;
    ctx = std::make_unique<metal::MetalCtx>(KELVO_BIN_DIR "/kelvo.metallib", gpu::Device::create(options));
    model = std::make_unique<TestBrenlow2>(*ctx, dir.path(), config, 0);
    model->allocate(2, 64, 40);
  }
  // One pass of `rows` rows of slot 0 whose outputs are rows `out` into `dest`;
  // "x" holds seeded values. Encodes only the head, runs it and waits.
  void run_head(int rows, const std::vector<std::int32_t>& out, const std::vector<std::int32_t>& dest) {
    Plan p;
    for (int i = 0; i < rows; ++i) {
      p.tokens.push_back(i);
      p.slots.push_back(0);
      p.positions.push_back(i);
    }
    p.segments.push_back({0, 0, rows, 0});
    p.out_rows = out;
    p.out_slots = dest;
    model->setup_pass(p);
    fixtures::Rng rng(5);
    float* x = model->x.ptr<float>();
    for (int i = 0; i < rows * 2304; ++i) x[i] = rng.uniform(-2, 2);
    auto cb = ctx->queue->command_buffer();
    gpu::ComputeEncoder* enc = cb->compute_encoder(gpu::DispatchType::kConcurrent);
    model->encode_head(enc, static_cast<std::uint32_t>(out.size()));
    enc->end_encoding();
    cb->commit();
    metal::wait_checked(*cb);
  }
  fixtures::TempDir dir;
  std::unique_ptr<metal::MetalCtx> ctx;
  std::unique_ptr<TestBrenlow2> model;
};

// The unembedding row n (group-64 affine codes, low bits first) times the
// normalised pass row p, in float64, soft-capped when cap > 0.
double reference_logit(TestBrenlow2& m, int p, int n, double cap) {
  SafeTensors& st = m.weights();
  const auto* codes = reinterpret_cast<const std::uint32_t*>(st.data(st.get("model.llm.unembed.weight")));
  const auto* scales = reinterpret_cast<const std::uint16_t*>(st.data(st.get("model.llm.unembed.weight.kvant_scales")));
  const auto* biases = reinterpret_cast<const std::uint16_t*>(st.data(st.get("model.llm.unembed.weight.kvant_biases")));
  const auto* norm = reinterpret_cast<const float*>(st.data(st.get("model.llm.norm.weight")));
  const float* x = m.x.ptr<const float>() + p * 2304;
  double squares = 0;
  for (int i = 0; i < 2304; ++i) squares += double{x[i]} * x[i];
  const double scale = 1 / std::sqrt(squares / 2304 + 1e-6);
  double sum = 0;
  for (int k = 0; k < 2304; ++k) {
    const std::uint32_t code = (codes[n * 288 + k / 8] >> (4 * (k % 8))) & 15;
    const double w = fixtures::bf16_to_float(scales[n * 36 + k / 64]) * code + fixtures::bf16_to_float(biases[n * 36 + k / 64]);
    sum += w * x[k] * scale * norm[k];
  }
  return cap > 0 ? cap * std::tanh(sum / cap) : sum;
}

TEST(Brenlow2Head, GathersTheOutputRowsIntoTheirLogitsRowsWithTheSoftCap) {
  for (const float cap : {0.0f, 0.5f}) {
    Head h(cap);
    TestBrenlow2& m = *h.model;
    // Rows 4 and 1 of a 6-row pass into slot 1's row and scratch row 0 (row 2).
    h.run_head(6, {4, 1}, {1, 2});
    const int pass_row[] = {-1, 4, 1};
    for (const int dest : {1, 2}) {
      const float* logits = m.logits(dest);
      double worst = 0, largest = 0;
      float top = -INFINITY;
      for (int n = 0; n < 300; ++n) {
        const double want = reference_logit(m, pass_row[dest], n, cap);
        worst = std::max(worst, std::abs(logits[n] - want));
        largest = std::max(largest, std::abs(want));
        top = std::max(top, logits[n]);
      }
      // The product reduces its input to 8 bits inside.
      EXPECT_LT(worst, 0.02 * largest + 1e-3) << cap << " " << dest;
      if (cap > 0) {
        EXPECT_LE(largest, cap);
      }
      EXPECT_EQ(m.stats(dest)->max_logit, top) << dest;
      EXPECT_GT(m.stats(dest)->count, 0u);
    }
    // Row 0 (no output) is untouched.
    EXPECT_EQ(m.logits(0)[0], 0.0f);
  }
}

TEST(Brenlow2Head, TakesTheSoftCapOnlyWhenSetAndOneStatsKernelAbove32Outputs) {
  struct Case {
    float cap;
    int outputs;
    std::vector<std::string> kernels;
  };
  const Case cases[] = {
      {0, 0, {}},
      {0, 32, {"br_depth", "qmm4", "row_stats_p1", "row_stats_p2"}},
      {30, 33, {"br_depth", "qmm4", "br_softcap", "row_stats"}},
      {30, 1, {"br_depth", "qmm4", "br_softcap", "row_stats_p1", "row_stats_p2"}},
  };
  for (const Case& c : cases) {
    Head h(c.cap);
    std::vector<std::int32_t> out, dest;
    for (int j = 0; j < c.outputs; ++j) {
      out.push_back(j);
      dest.push_back(j % 34);
    }
    h.ctx->device->trace_dispatches(true);
    h.run_head(40, out, dest);
    const auto trace = h.ctx->device->dispatch_trace();
    std::vector<std::string> kernels;
    for (const auto& d : trace) kernels.push_back(d.kernel);
    EXPECT_EQ(kernels, c.kernels) << c.outputs;
    if (!trace.empty()) {
      EXPECT_EQ(trace[0].grid[0], static_cast<std::uint64_t>(c.outputs));  // one read per output row
    }
  }
}

}  // namespace
}  // namespace kelvo
