// brenlow2_reference_test.cpp: one Brenlow 2 pass on a written model against
// the float64 numpy reference (testdata/brenlow2_reference.py): the embedding
// rows, the quantised head product with and without its soft cap, the row
// statistics, the router's float product, the route weights and the NVFP4
// expert products of the routes the pass chose, at the vector (5 rows) and
// tiled (33 rows) expert kernels and both code widths; the NVFP4
// quantisation of rows built to land on its rounding ties; and the logits of
// whole passes of the looped model (every visit, depth reads, controllers,
// experts, both core passes, the head) fed in pieces against the reference's
// sequences run from their start.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "engine/models/brenlow2_testing.h"
#include "engine/models/qwen35_encode.h"
#include "engine/models/testing/brenlow2_folder.h"
#include "engine/models/testing/temp_dir.h"
#include "engine/models/testing/tensor_writer.h"
#include "engine/protocol/json/json.h"

namespace kelvo {
namespace {

using testing::TestBrenlow2;
using Plan = metal::PassPlanT<metal::GBuf>;

constexpr int kH = 2304;

// A tensor of `count` 4-byte values copied from `data`.
fixtures::TensorPlan raw_tensor(const std::string& name, const std::string& dtype, std::vector<std::int64_t> shape,
                                const void* data) {
  std::int64_t count = 1;
  for (const std::int64_t d : shape) count *= d;
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  std::vector<std::uint8_t> copy(bytes, bytes + count * 4);
  return {name, dtype, std::move(shape), [copy](std::uint8_t* out) { std::memcpy(out, copy.data(), copy.size()); }};
}

std::vector<double> read_f64(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<double> v;
  double d;
  while (in.read(reinterpret_cast<char*>(&d), sizeof d)) v.push_back(d);
  return v;
}

// The largest |got - want| over the values, and the largest |want|.
struct Gap {
  double worst = 0, largest = 0;
  void add(double got, double want) {
    worst = std::max(worst, std::abs(got - want));
    largest = std::max(largest, std::abs(want));
  }
};

struct Case {
  int bits;    // of the KVANT matrices
  int rows;    // 5: vector expert kernels; 33: the tiled ones
  float softcap, gate_cap, up_cap, route_scale;
};

TEST(Brenlow2Reference, PassProductsMatchTheFloat64Reference) {
  ASSERT_STRNE(KELVO_PYTHON_NUMPY, "") << "no python3 importing numpy was found when the build was configured";
  const Case cases[] = {{4, 5, 0, 0, 0, 1}, {8, 33, 0.5f, 2, 3, 2.5f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.bits << " bits, " << c.rows << " rows");
    fixtures::TempDir dir;
    fixtures::Brenlow2Spec spec;  // 3 layers, one pass; the last visit is layer 2
    spec.bits = c.bits;
    spec.unpadded_vocab = 300;
    spec.seed = 7;
    fixtures::write_brenlow2_folder(dir.path(), spec);
    json::Value config = fixtures::brenlow2_config(spec);
    json::Value t = config["text_config"];
    t.set("final_logit_softcapping", c.softcap);
    t.set("mlp_gate_softcap", c.gate_cap);
    t.set("mlp_up_softcap", c.up_cap);
    t.set("route_scale", c.route_scale);
    config.set("text_config", t);
    gpu::DeviceOptions options;
    options.pool_threads = 2;
    metal::MetalCtx ctx(KELVO_BIN_DIR "/kelvo.metallib", gpu::Device::create(options));
    TestBrenlow2 m(ctx, dir.path(), config, 0);
    m.allocate(2, 64, 40);

    const int R = c.rows, U = 300, E = spec.experts, K = spec.experts_per_token, I = spec.ffn;
    Plan p;
    for (int i = 0; i < R; ++i) {
      p.tokens.push_back((37 * i + 11) % 320);  // padded rows (300 ..) included
      p.slots.push_back(0);
      p.positions.push_back(i);
    }
    p.segments.push_back({0, 0, R, 0});
    p.out_rows = {R - 1, 1, 3};
    p.out_slots = {1, 0, 2};  // slot 1, slot 0, scratch row 0
    m.run(p);

    // What the pass read and wrote, for the reference.
    const int outputs = 3;
    std::vector<float> logits;
    for (const int dest : p.out_slots) logits.insert(logits.end(), m.logits(dest), m.logits(dest) + U);
    std::vector<fixtures::TensorPlan> given;
    given.push_back(raw_tensor("tokens", "I32", {R}, p.tokens.data()));
    given.push_back(raw_tensor("head_rows", "F32", {outputs, kH}, m.hlog.ptr<const float>()));
    given.push_back(raw_tensor("logits", "F32", {outputs, U}, logits.data()));
    given.push_back(raw_tensor("expert_input", "F32", {R, kH}, m.expert_input.ptr<const float>()));
    given.push_back(raw_tensor("routes", "I32", {R, K}, m.moe_idx.ptr<const std::uint32_t>()));
    given.push_back(raw_tensor("gate_up", "F32", {R * K, 2 * I}, m.gate_up.ptr<const float>()));
    const std::string inputs = dir.path() + "/inputs.safetensors";
    fixtures::write_safetensors(inputs, given);
    const std::string command = std::string(KELVO_PYTHON_NUMPY) + " " KELVO_SOURCE_DIR
                                "/testdata/brenlow2_reference.py " + dir.path() + " " + inputs + " " +
                                dir.path() + " 2 " + std::to_string(m.config.rms_norm_eps) + " " +
                                std::to_string(c.route_scale) + " " + std::to_string(c.gate_cap) + " " +
                                std::to_string(c.up_cap) + " " + std::to_string(c.softcap);
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    const auto want = [&](const char* name, std::size_t count) {
      std::vector<double> v = read_f64(dir.path() + "/" + name + ".f64");
      EXPECT_EQ(v.size(), count) << name;
      v.resize(count);
      return v;
    };

    // Float32 sums in a fixed order against float64: relative bounds of 1e-5
    // for the float products (2,304-term sums), 1e-4 for the NVFP4 ones,
    // whose inputs the reference quantises by the same rule.
    // `scale`: the largest value the bound is relative to, when not the
    // reference's own.
    const auto check = [&](const char* name, const float* got, std::size_t count, double bound, double scale = 0) {
      const std::vector<double> ref = want(name, count);
      Gap gap;
      for (std::size_t i = 0; i < count; ++i) gap.add(got[i], ref[i]);
      EXPECT_GT(gap.largest, 0) << name;
      if (scale > 0) gap.largest = scale;
      EXPECT_LE(gap.worst, bound * gap.largest) << name << " (largest " << gap.largest << ")";
    };
    // The layers overwrite the embedding rows, so "br_embed" runs again on the
    // pass's tokens as the pass encodes it.
    auto cb = ctx.queue->command_buffer();
    gpu::ComputeEncoder* enc = cb->compute_encoder(gpu::DispatchType::kConcurrent);
    enc->set_compute_pipeline_state(ctx.pipe("br_embed"));
    encode::bind_at(enc, {m.embed, m.embed_norm, m.pass_tokens, m.x, m.blocks});
    encode::constants(enc, {std::uint32_t{kH}, encode::f32_bits(m.config.rms_norm_eps)}, 5);
    enc->dispatch_threadgroups({std::uint32_t(R), 1, 1}, {256, 1, 1});
    enc->end_encoding();
    cb->commit();
    metal::wait_checked(*cb);
    check("embed", m.x.ptr<const float>(), std::size_t(R) * kH, 1e-5);
    EXPECT_EQ(std::memcmp(m.x.ptr<const float>(), m.blocks.ptr<const float>(), std::size_t(R) * kH * 4), 0);
    check("router", m.router.ptr<const float>(), std::size_t(R) * E, 1e-5);
    const std::vector<double> choice = want("choice", std::size_t(R) * K);
    for (int i = 0; i < R * K; ++i) EXPECT_EQ(m.moe_idx.ptr<const std::uint32_t>()[i], choice[i]) << i;
    check("weights", m.moe_w.ptr<const float>(), std::size_t(R) * K, 1e-5);
    check("gate_up", m.gate_up.ptr<const float>(), std::size_t(R) * K * 2 * I, 1e-4);
    check("expert_out", m.expert_out.ptr<const float>(), std::size_t(R) * K * kH, 1e-4);
    check("routed", m.routed.ptr<const float>(), std::size_t(R) * kH, 1e-4);
    // The quantised product reduces its input rows to 8 bits inside; the
    // soft cap's slope is at most 1, so the capped logits keep the bound of
    // the uncapped product.
    double largest = 0;
    for (const double v : want("head", logits.size())) largest = std::max(largest, std::abs(v));
    check("logits", logits.data(), logits.size(), 0.02, largest);
    if (c.softcap > 0) {
      for (const float v : logits) ASSERT_LE(std::abs(v), c.softcap);
    }
    const std::vector<double> stats = want("stats", outputs * 3);
    for (int j = 0; j < outputs; ++j) {
      const RowStats& s = *m.stats(p.out_slots[j]);
      EXPECT_EQ(s.max_logit, stats[3 * j]) << j;  // a float32 logit, widened exactly
      EXPECT_NEAR(s.log_norm, stats[3 * j + 1], 1e-5 * std::max(1.0, std::abs(stats[3 * j + 1]))) << j;
      EXPECT_NEAR(s.entropy, stats[3 * j + 2], 1e-5 * std::max(1.0, stats[3 * j + 2])) << j;
    }
  }
}

// The looped model (14 layers, core 6..12 run twice: 21 visits, controllers
// on visits 13 .. 19, layers 5 and 11 global, window 8) with every clip, the
// log scaling, route scale and soft caps switched on. Two sequences share
// the passes: 7 + 33 rows (40: the tiled attention and expert kernels, the
// 8-bit products' qmm), then 5 + 7 rows continuing both slots from their
// caches and kept convolution rows (12: the vector kernels). The reference
// runs each whole sequence from position 0 at once, so chunking, slots,
// caches and kept rows must all be right for the logits to agree.
TEST(Brenlow2Reference, LoopedPassesMatchTheFloat64ReferenceToTheLogits) {
  ASSERT_STRNE(KELVO_PYTHON_NUMPY, "") << "no python3 importing numpy was found when the build was configured";
  constexpr int kVocab = 300;
  fixtures::TempDir dir;
  fixtures::Brenlow2Spec spec = fixtures::brenlow2_looped();
  spec.unpadded_vocab = kVocab;
  spec.seed = 11;
  // Depth and message queries within +-0.02 instead of +-1 keep the depth
  // and message softmaxes soft (see the bound below).
  fixtures::write_brenlow2_folder(dir.path(), spec, [](std::vector<fixtures::TensorPlan>& plans) {
    for (fixtures::TensorPlan& t : plans) {
      if (t.name.find("queries") != std::string::npos || t.name.find("output_query") != std::string::npos) {
        t = fixtures::uniform_tensor(t.name, t.dtype, t.shape, -0.02f, 0.02f, fixtures::tensor_seed(5, t.name));
      }
    }
  });
  json::Value config = fixtures::brenlow2_config(spec);
  {
    json::Value t = config["text_config"];
    t.set("qk_l2_clip_threshold", 1.0);
    t.set("rel_l2_clip_threshold", 0.5);
    t.set("log_scaling_alpha", 0.25);
    t.set("log_scaling_n_floor", 4.0);
    t.set("final_logit_softcapping", 6.0);
    t.set("route_scale", 2.5);
    t.set("mlp_gate_softcap", 2.0);
    t.set("mlp_up_softcap", 3.0);
    config.set("text_config", t);
  }
  gpu::DeviceOptions options;
  options.pool_threads = 4;
  metal::MetalCtx ctx(KELVO_BIN_DIR "/kelvo.metallib", gpu::Device::create(options));
  TestBrenlow2 m(ctx, dir.path(), config, 0);
  m.allocate(2, 64, 40);
  const Brenlow2Config& c = m.config;
  ASSERT_EQ(c.visits.size(), 21u);

  std::vector<std::vector<int>> tokens(2);
  for (int i = 0; i < 12; ++i) tokens[0].push_back((53 * i + 7) % 320);  // padded rows included
  for (int i = 0; i < 40; ++i) tokens[1].push_back((29 * i + 3) % kVocab);
  struct Piece {
    int seq, from, count;
    std::vector<int> outputs;  // positions whose logits are read
  };
  const std::vector<std::vector<Piece>> passes = {{{0, 0, 7, {6}}, {1, 0, 33, {0, 20, 32}}},
                                                  {{0, 7, 5, {8, 11}}, {1, 33, 7, {39}}}};
  std::vector<std::pair<int, int>> outputs;  // (sequence, position) of every logits row read
  std::vector<float> got;
  for (const auto& pieces : passes) {
    Plan p;
    int scratch = 0;
    for (const Piece& piece : pieces) {
      const int first = static_cast<int>(p.tokens.size());
      p.segments.push_back({piece.seq, first, piece.count, piece.from});
      for (int i = 0; i < piece.count; ++i) {
        p.tokens.push_back(tokens[piece.seq][piece.from + i]);
        p.slots.push_back(piece.seq);
        p.positions.push_back(piece.from + i);
      }
      for (const int pos : piece.outputs) {
        p.out_rows.push_back(first + pos - piece.from);
        p.out_slots.push_back(2 + scratch++);  // the scratch rows past the slots
        outputs.push_back({piece.seq, pos});
      }
    }
    m.run(p);
    for (const int dest : p.out_slots) got.insert(got.end(), m.logits(dest), m.logits(dest) + kVocab);
  }

  json::Value settings = json::Value::object();
  {
    json::Value k = json::Value::object();
    json::Value local = json::Value::array(), visits = json::Value::array();
    for (int l = 0; l < c.num_hidden_layers; ++l) {
      if (c.is_local(l)) local.push(l);
    }
    for (const int v : c.visits) visits.push(v);
    k.set("eps", double{c.rms_norm_eps});
    k.set("layers", c.num_hidden_layers);
    k.set("block_layers", c.n_layers_per_attn_res_block);
    k.set("heads", c.num_attention_heads);
    k.set("kv_heads", c.num_key_value_heads);
    k.set("head_dim", c.head_dim);
    k.set("local_layers", local);
    k.set("visits", visits);
    k.set("core_start", c.core_start);
    k.set("core_end", c.core_end);
    k.set("window", c.sliding_window_size);
    k.set("alpha", double{c.log_scaling_alpha});
    k.set("n_floor", double{c.log_scaling_n_floor});
    k.set("qk_clip", double{c.qk_l2_clip_threshold});
    k.set("rel_clip", double{c.rel_l2_clip_threshold});
    k.set("scale", double{1.0f / std::sqrt(static_cast<float>(c.head_dim))});
    k.set("top", c.num_experts_per_tok);
    k.set("route_scale", double{c.route_scale});
    k.set("gate_cap", double{c.mlp_gate_softcap});
    k.set("up_cap", double{c.mlp_up_softcap});
    k.set("softcap", double{c.final_logit_softcapping});
    k.set("vocab", c.unpadded_vocab_size);
    settings.set("config", k);
    json::Value sequences = json::Value::array(), wanted = json::Value::array();
    for (const auto& t : tokens) {
      json::Value row = json::Value::array();
      for (const int id : t) row.push(id);
      sequences.push(row);
    }
    for (const auto& [seq, pos] : outputs) {
      json::Value o = json::Value::array();
      o.push(seq);
      o.push(pos);
      wanted.push(o);
    }
    settings.set("sequences", sequences);
    settings.set("outputs", wanted);
  }
  const std::string settings_path = dir.path() + "/settings.json";
  std::ofstream(settings_path) << settings.dump();
  const std::string command = std::string(KELVO_PYTHON_NUMPY) + " " KELVO_SOURCE_DIR
                              "/testdata/brenlow2_reference.py pass " + dir.path() + " " + settings_path + " " +
                              dir.path();
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  const std::vector<double> want = read_f64(dir.path() + "/logits.f64");
  ASSERT_EQ(want.size(), got.size());

  // The bound comes from the 8-bit rows of the quantised products. The
  // reference rounds them as the engine does, but float32 sums leave a value
  // within about 1e-7 of a rounding point on the other side of it now and
  // then: that input moves by max|x| / 127 of its 64 columns (NVFP4 inputs
  // by a code step, cache entries by a float16 step). At 52 rows and 21
  // visits a few such moves per row are expected, and the looped model
  // amplifies a change of its rows about a hundredfold by the logits: in the
  // reference itself a relative change of 1e-7 in the embedding rows moves
  // these logits by up to 0.042 (of about 2). Hence 0.08 of the largest
  // logit; a visit, block slice, window, message or head read that is off
  // moves some output row by 0.15 to 2.
  for (std::size_t j = 0; j < outputs.size(); ++j) {
    SCOPED_TRACE(::testing::Message() << "sequence " << outputs[j].first << ", position " << outputs[j].second);
    Gap gap;
    for (int i = 0; i < kVocab; ++i) gap.add(got[j * kVocab + i], want[j * kVocab + i]);
    ASSERT_GT(gap.largest, 0.5);
    EXPECT_LE(gap.worst, 0.08 * gap.largest);
    if (c.final_logit_softcapping > 0) {
      for (int i = 0; i < kVocab; ++i) ASSERT_LE(std::abs(got[j * kVocab + i]), c.final_logit_softcapping);
    }
  }
}

// The value of element i of an NVFP4 row of n bytes with row scale s.
double nvfp4_element(const std::uint8_t* row, std::size_t n, float s, std::size_t i) {
  static const double kE2m1[8] = {0, 0.5, 1, 1.5, 2, 3, 4, 6};
  const unsigned code = row[i / 2] >> (i % 2 ? 4 : 0) & 15, b = row[n / 2 + i / 16];
  const int e = b >> 3 & 15, m = b & 7;
  const double scale = e == 0 ? std::ldexp(m, -9) : std::ldexp(1 + m / 8.0, e - 7);
  return (code & 8 ? -1 : 1) * kE2m1[code & 7] * (b & 0x80 ? -scale : scale) * s;
}

// Rows whose quantisation meets the ties of both roundings exactly: with the
// row maximum 6 x 448 / 16 the row scale is 1/16, each block's maximum is 6 x
// its block scale x 1/16, and its other values are that step times every
// midpoint between e2m1 magnitudes (and both signs). Blocks of exact e4m3
// scales (normal and subnormal) test the code ties; blocks whose maximum sits
// halfway between two e4m3 values (mantissa, subnormal, the subnormal-normal
// border, the carry into the next exponent, halfway to 0) test the scale ties.
// Row 1 is row 0 negated, row 2 all zero (scale 0).
TEST(Brenlow2Reference, Nvfp4TiesRoundAsTheReference) {
  ASSERT_STRNE(KELVO_PYTHON_NUMPY, "") << "no python3 importing numpy was found when the build was configured";
  const float steps[] = {6,     0.25f, 0.75f, 1.25f, 1.75f, 2.5f, 3.5f, 5,
                         -0.25f, -0.75f, -1.25f, -1.75f, -2.5f, -3.5f, -5, 0};
  const float scales[] = {448, 1, 2, 0.5f, 3.5f, 1.75f, 240, 0x1p-6f, 0x1p-9f, 0x3p-9f,  // exact
                          1.0625f, 1.1875f, 1.9375f, 0x2.8p-9f, 0x7.8p-9f, 0x0.8p-9f, 15.5f};  // halfway
  constexpr int kRows = 3;
  std::vector<float> rows(std::size_t(kRows) * kH, 0.0f);
  for (int b = 0; b < kH / 16; ++b) {
    const float scale = scales[b % std::size(scales)] / 16;
    for (int i = 0; i < 16; ++i) rows[b * 16 + i] = steps[(i + b) % 16] * scale;
  }
  for (int i = 0; i < kH; ++i) rows[kH + i] = -rows[i];

  fixtures::TempDir dir;
  fixtures::Brenlow2Spec spec;
  fixtures::write_brenlow2_folder(dir.path(), spec);
  gpu::DeviceOptions options;
  options.pool_threads = 2;
  metal::MetalCtx ctx(KELVO_BIN_DIR "/kelvo.metallib", gpu::Device::create(options));
  TestBrenlow2 m(ctx, dir.path(), fixtures::brenlow2_config(spec), 0);
  m.allocate(1, 16, 8);
  std::memcpy(m.expert_input.ptr<float>(), rows.data(), rows.size() * 4);
  auto cb = ctx.queue->command_buffer();
  gpu::ComputeEncoder* enc = cb->compute_encoder(gpu::DispatchType::kConcurrent);
  enc->set_compute_pipeline_state(ctx.pipe("br_xquant"));
  encode::bind_at(enc, {m.expert_input, m.expert_input_fp4, m.expert_input_scale});
  const std::uint32_t I = static_cast<std::uint32_t>(m.config.intermediate_size);
  encode::constants(enc, {std::uint32_t{kRows}, 8u, 2u, encode::f32_bits(1), std::uint32_t{kH}, I, 0u, 0u}, 3);
  enc->dispatch_threadgroups({kRows, 1, 1}, {256, 1, 1});
  enc->end_encoding();
  cb->commit();
  metal::wait_checked(*cb);

  const std::string inputs = dir.path() + "/rows.safetensors";
  fixtures::write_safetensors(inputs, {raw_tensor("rows", "F32", {kRows, kH}, rows.data())});
  const std::string command = std::string(KELVO_PYTHON_NUMPY) + " " KELVO_SOURCE_DIR
                              "/testdata/brenlow2_reference.py quantize " + inputs + " " + dir.path();
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  const std::vector<double> want = read_f64(dir.path() + "/quantized.f64");
  ASSERT_EQ(want.size(), rows.size());
  EXPECT_EQ(m.expert_input_scale.ptr<const float>()[0], 1.0f / 16);
  for (int r = 0; r < kRows; ++r) {
    const std::uint8_t* row = m.expert_input_fp4.ptr<const std::uint8_t>() + std::size_t(r) * kH;
    const float s = m.expert_input_scale.ptr<const float>()[r];
    for (int i = 0; i < kH; ++i) {
      ASSERT_EQ(nvfp4_element(row, kH, s, i), want[std::size_t(r) * kH + i])
          << "row " << r << " column " << i << " (block scale " << scales[i / 16 % std::size(scales)] << ", x "
          << rows[std::size_t(r) * kH + i] << ")";
    }
  }
}

}  // namespace
}  // namespace kelvo
