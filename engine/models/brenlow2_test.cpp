// brenlow2_test.cpp: constructing Brenlow2 models from written folders (views
// in place, the text runs around a vision tensor, the one copied tensor, the
// message queries), every binding refusal, the buffers allocate makes and
// the slot, snapshot and output operations.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "engine/models/brenlow2_formats.h"
#include "engine/models/brenlow2_testing.h"
#include "engine/models/testing/brenlow2_folder.h"
#include "engine/models/testing/temp_dir.h"
#include "engine/protocol/json/json.h"

namespace kelvo {
namespace {

using fixtures::Brenlow2Edit;
using fixtures::Brenlow2Spec;
using fixtures::TensorPlan;
using testing::TestBrenlow2;
using Shape = std::vector<std::int64_t>;
using u64 = std::uint64_t;

constexpr std::int64_t H = 2304;

struct Loaded {
  fixtures::TempDir dir;
  std::unique_ptr<metal::MetalCtx> ctx;
  std::unique_ptr<TestBrenlow2> model;
  std::string error;  // of a failed construction (model null then)
};

// Writes the folder (with values when `full`, else headers only) and
// constructs the model from it with its config.json, or with `config`.
std::unique_ptr<Loaded> load(const Brenlow2Spec& spec, bool full, const Brenlow2Edit& edit = {},
                             const json::Value* config = nullptr) {
  auto l = std::make_unique<Loaded>();
  if (full) {
    fixtures::write_brenlow2_folder(l->dir.path(), spec, edit);
  } else {
    fixtures::write_brenlow2_sparse_folder(l->dir.path(), spec, edit);
  }
  gpu::DeviceOptions options;
  options.pool_threads = 2;
  l->ctx = std::make_unique<metal::MetalCtx>(KELVO_BIN_DIR "/kelvo.metallib", gpu::Device::create(options));
  try {
    l->model = std::make_unique<TestBrenlow2>(*l->ctx, l->dir.path(),
                                              config ? *config : fixtures::brenlow2_config(spec), 0);
  } catch (const std::exception& e) {
    l->error = e.what();
  }
  return l;
}

Brenlow2Spec small() {
  Brenlow2Spec s;  // 3 layers (0, 1 local, 2 global), core 1..2, window 8, vision tensor
  s.unpadded_vocab = 300;
  return s;
}

// --- Edits of the tensor list -----------------------------------------------------

std::string llm(const std::string& own) { return "model.llm." + own; }

Brenlow2Edit remove(const std::string& own) {
  return [own](std::vector<TensorPlan>& p) {
    std::erase_if(p, [&](const TensorPlan& t) { return t.name == llm(own); });
  };
}

Brenlow2Edit retype(const std::string& own, const std::string& dtype, Shape shape = {}) {
  return [=](std::vector<TensorPlan>& p) {
    TensorPlan* t = fixtures::find_plan(p, llm(own));
    ASSERT_NE(t, nullptr) << own;
    t->dtype = dtype;
    if (!shape.empty()) t->shape = shape;
    t->fill = nullptr;
  };
}

Brenlow2Edit reshape(const std::string& own, Shape shape) {
  return [=](std::vector<TensorPlan>& p) {
    TensorPlan* t = fixtures::find_plan(p, llm(own));
    ASSERT_NE(t, nullptr) << own;
    retype(own, t->dtype, shape)(p);
  };
}

Brenlow2Edit both(Brenlow2Edit a, Brenlow2Edit b) {
  return [=](std::vector<TensorPlan>& p) {
    a(p);
    b(p);
  };
}

// A KVANT matrix of n rows and k columns at `bits`.
Brenlow2Edit kvant_shape(const std::string& own, std::int64_t n, std::int64_t k, int bits = 4) {
  return both(reshape(own, {n, k * bits / 32}),
              both(reshape(own + ".kvant_scales", {n, k / 64}), reshape(own + ".kvant_biases", {n, k / 64})));
}

Brenlow2Edit add(const std::string& own, const std::string& dtype, Shape shape) {
  return [=](std::vector<TensorPlan>& p) { p.push_back(TensorPlan{llm(own), dtype, shape, nullptr}); };
}

// --- Construction ------------------------------------------------------------------

bool inside_a_run(TestBrenlow2& m, const TensorRef& t) {
  const auto f = static_cast<std::size_t>(t.file);
  for (std::size_t i = 0; i < m.runs[f].size(); ++i) {
    if (m.runs[f][i].first <= t.offset && t.offset + t.nbytes <= m.run_ends[f][i]) return true;
  }
  return false;
}

TEST(Brenlow2, BindsTheWeightsInPlaceAroundTheVisionTensorAndCopiesOnlyTheUnalignedOne) {
  auto l = load(small(), true);
  ASSERT_TRUE(l->model) << l->error;
  TestBrenlow2& m = *l->model;
  EXPECT_EQ(m.summary().model_type, "brenlow2_loop");
  EXPECT_EQ(m.summary().family, "brenlow2");
  EXPECT_EQ(m.summary().hidden_size, 2304);
  EXPECT_EQ(m.summary().layers, 3);
  EXPECT_EQ(m.summary().vocab_size, 300);  // the unpadded vocabulary
  EXPECT_EQ(m.summary().eos_ids, std::vector<std::int32_t>{2});
  EXPECT_EQ(m.local_visits, 2);

  // Layers: 0 and 1 local, 2 global; controllers only in the core (layer 1).
  ASSERT_EQ(m.layers.size(), 3u);
  const bool local[] = {true, true, false}, controllers[] = {false, true, false};
  const int queries[] = {1, 1, 3};
  for (int i = 0; i < 3; ++i) {
    const Brenlow2::Layer& L = m.layers[static_cast<std::size_t>(i)];
    EXPECT_EQ(L.local, local[i]) << i;
    EXPECT_EQ(L.block_start, i == 0) << i;
    EXPECT_EQ(L.has_controllers, controllers[i]) << i;
    EXPECT_EQ(L.n_attn_queries, queries[i]) << i;
    EXPECT_EQ(L.k_norm.buf != nullptr, !local[i]) << i;
    EXPECT_EQ(L.k_sconv_proj.buf != nullptr, !local[i]) << i;
    EXPECT_EQ(L.attn_queries.buf != nullptr, i > 0) << i;
    EXPECT_EQ(L.ctrl_gain[3].buf != nullptr, controllers[i]) << i;
  }
  EXPECT_EQ(m.layers[2].wo_ud.in_dim, 384);
  EXPECT_EQ(m.layers[2].wo_ud.out_dim, 2304);
  EXPECT_EQ(m.layers[2].wq_du.bits, 4u);
  // The unembedding has 320 rows; only the first 300 are computed.
  EXPECT_EQ(m.unembed.out_dim, 300);
  EXPECT_EQ(m.unembed.in_dim, 2304);

  // Two runs, split by the vision tensor, both used; every bound tensor but
  // the unaligned one is a view of the mapped bytes inside a run.
  SafeTensors& st = m.weights();
  ASSERT_EQ(m.runs.size(), 1u);
  ASSERT_EQ(m.runs[0].size(), 2u);
  const TensorRef& vision = st.get("vision_tower.patch_embed.proj.weight");
  EXPECT_LE(m.run_ends[0][0], vision.offset + 4096);
  EXPECT_GE(m.runs[0][1].first + 4096, vision.offset + vision.nbytes);
  ASSERT_EQ(m.run_buffers.size(), 2u);
  for (const auto& b : m.run_buffers) EXPECT_TRUE(b->no_copy());
  const TensorRef& bias = st.get(llm("layers.0.mlp.gate.bias"));
  EXPECT_EQ(bias.offset % 16, 8u);
  u64 bound_bytes = 0;
  for (const TensorRef* t : m.bound_) {
    bound_bytes += t->nbytes;
    EXPECT_EQ(std::count(m.bound_.begin(), m.bound_.end(), t), 1) << t->name;
    EXPECT_EQ(t->name.find("padding"), std::string::npos);
    EXPECT_EQ(t->name.find("cross_pass"), std::string::npos);
    if (t != &bias) {
      EXPECT_EQ(t->offset % 16, 0u) << t->name;
      EXPECT_TRUE(inside_a_run(m, *t)) << t->name;
    }
  }
  const metal::GBuf& copy = m.layers[0].router_b;
  EXPECT_FALSE(copy.buf->no_copy());
  EXPECT_EQ(std::find(m.run_buffers.begin(), m.run_buffers.end(), copy.buf), m.run_buffers.end());
  EXPECT_EQ(std::memcmp(copy.ptr(), st.data(bias), bias.nbytes), 0);
  const TensorRef& wq = st.get(llm("layers.2.wq_du.weight"));
  EXPECT_EQ(m.layers[2].wq_du.weight.ptr<const std::uint8_t>(), st.data(wq));
  EXPECT_EQ(m.embed.ptr<const std::uint8_t>(), st.data(st.get(llm("embed.weight"))));
  EXPECT_EQ(m.weight_bytes(), bound_bytes + 2304 * 1 * 16);
  EXPECT_EQ(m.bound().size(), m.bound_.size());

  // Message queries of the one core layer: Q row 0, KV rows 0 and 1, Q row 1.
  const auto* Q = reinterpret_cast<const float*>(st.data(st.get(llm("middle_cycle_cross_pass_queries"))));
  const auto* KV = reinterpret_cast<const float*>(st.data(st.get(llm("middle_cycle_cross_pass_kv_queries"))));
  const float* mq = m.message_queries.ptr<const float>();
  const float* rows[] = {Q, KV, KV + H, Q + H};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(std::memcmp(mq + i * H, rows[i], H * 4), 0) << i;
  EXPECT_NE(Q[0], KV[0]);

  m.warm_weights();
}

TEST(Brenlow2, AcceptsOneDimensionalLocalDepthQueriesAndEightBitMatrices) {
  Brenlow2Spec s = small();
  s.bits = 8;
  auto l = load(s, false, reshape("attn_res.attn_queries.0", {H}));
  ASSERT_TRUE(l->model) << l->error;
  EXPECT_EQ(l->model->layers[1].n_attn_queries, 1);
  EXPECT_EQ(l->model->layers[0].wq_du.bits, 8u);
  EXPECT_EQ(l->model->unembed.bits, 8u);
}

TEST(Brenlow2, RefusesEachFaultOfTheCheckpointWithItsMessage) {
  const std::string shape = "Unexpected Brenlow weight shape: ";
  const std::string quant = "Unsupported quantisation of layers.0.wq_du.weight";
  const std::string depth = "Unexpected Brenlow depth queries.";
  const std::string cross = "Unexpected Brenlow cross-pass queries.";
  const std::string outside = "Brenlow controllers outside the core.";
  const struct {
    const char* what;
    Brenlow2Edit edit;
    std::string message;
  } cases[] = {
      {"embedding not bf16", retype("embed.weight", "F16"),
       "This Brenlow pack quantises the embedding; this engine reads the bf16 embedding (Optimized packs)."},
      {"embedding narrow", reshape("embed.weight", {640, 1152}), shape + "embed.weight"},
      {"cross-pass queries bf16", retype("middle_cycle_cross_pass_kv_queries", "BF16"), cross},
      {"cross-pass queries for two core layers", reshape("middle_cycle_cross_pass_queries", {4, H}), cross},
      {"cross-pass queries narrow", reshape("middle_cycle_cross_pass_queries", {2, 1152}),
       shape + "middle_cycle_cross_pass_queries"},
      {"core layer without the attention down weight", remove("layers.1.controllers.attn.down_weight"), outside},
      {"prefix layer with it", add("layers.0.controllers.attn.down_weight", "F32", {64, 2 * H}), outside},
      {"global layer with one depth query", reshape("attn_res.attn_queries.1", {1, H}), depth},
      {"global layer with flat depth queries", reshape("attn_res.attn_queries.1", {3 * H}), depth},
      {"local layer with three depth queries", reshape("attn_res.attn_queries.0", {3, H}), depth},
      {"depth queries narrow", reshape("attn_res.attn_queries.1", {3, 1152}), shape + "attn_res.attn_queries.1"},
      {"experts not nvfp4", retype("layers.0.mlp.experts.w13_weight", "U32", {4, 256, 288}),
       "This Brenlow pack's experts are not NVFP4."},
      {"expert block scales short", reshape("layers.0.mlp.experts.w13_weight_scale", {4, 256, 143}),
       shape + "layers.0.mlp.experts.w13_weight_scale"},
      {"expert amax per row", reshape("layers.2.mlp.experts.w2_weight_amax", {4, 2}),
       shape + "layers.2.mlp.experts.w2_weight_amax"},
      {"missing codes", remove("layers.0.wq_du.weight"), "Missing Brenlow weight layers.0.wq_du.weight"},
      {"no scales", remove("layers.0.wq_du.weight.kvant_scales"),
       "Brenlow weight layers.0.wq_du.weight is not quantised (this engine reads KVANT packs)."},
      {"two-bit codes", reshape("layers.0.wq_du.weight", {384, 2304 * 2 / 32}), quant},
      {"scales of no groups",
       both(reshape("layers.0.wq_du.weight.kvant_scales", {384, 0}),
            reshape("layers.0.wq_du.weight.kvant_biases", {384, 0})),
       quant},
      {"float codes", retype("layers.0.wq_du.weight", "F32"), quant},
      {"f16 biases", retype("layers.0.wq_du.weight.kvant_biases", "F16"), quant},
      {"biases of fewer groups", reshape("layers.0.wq_du.weight.kvant_biases", {384, 35}), quant},
      {"scales of fewer rows",
       both(reshape("layers.0.wq_du.weight.kvant_scales", {383, 36}),
            reshape("layers.0.wq_du.weight.kvant_biases", {383, 36})),
       quant},
      {"flat codes", reshape("layers.0.wq_du.weight", {384 * 288}), quant},
      {"keys of two heads", kvant_shape("layers.0.wk_dv.weight", 256, H), shape + "layers.0.wk_dv.weight"},
      {"output projection of 448 inputs", kvant_shape("layers.2.wo_ud.weight", H, 448),
       shape + "layers.2.wo_ud.weight"},
      {"unembedding below the unpadded vocabulary", kvant_shape("unembed.weight", 299, H),
       shape + "unembed.weight"},
      {"norm of half width", reshape("layers.0.mlp_norm.weight", {1152}), shape + "layers.0.mlp_norm.weight"},
      {"bf16 convolution taps", retype("layers.0.k_sconv.weight", "BF16"), shape + "layers.0.k_sconv.weight"},
      {"dynamic taps of one head too many", reshape("layers.2.v_sconv.weight_proj", {8, H}),
       shape + "layers.2.v_sconv.weight_proj"},
      {"controller gain of rank 32", reshape("layers.1.controllers.k.gain_weight", {H, 32}),
       shape + "layers.1.controllers.k.gain_weight"},
      {"relative projection of 512 distances", reshape("layers.1.rel_logits_proj.proj", {16, 512}),
       shape + "layers.1.rel_logits_proj.proj"},
      {"router of five experts", reshape("layers.1.mlp.gate.weight", {5, H}), shape + "layers.1.mlp.gate.weight"},
      {"dynamic taps missing", remove("layers.2.k_sconv.weight_proj"),
       "The model file has no tensor model.llm.layers.2.k_sconv.weight_proj"},
      {"sink missing", remove("layers.0.attn_sink_proj.weight"),
       "The model file has no tensor model.llm.layers.0.attn_sink_proj.weight"},
  };
  for (const auto& c : cases) {
    auto l = load(small(), false, c.edit);
    EXPECT_EQ(l->model, nullptr) << c.what;
    EXPECT_EQ(l->error, c.message) << c.what;
  }
}

TEST(Brenlow2, RefusesAForeignOrUnsupportedConfigurationBeforeOpeningTheWeights) {
  const json::Value good = fixtures::brenlow2_config(small());
  auto with = [&](const std::function<void(json::Value&)>& change) {
    json::Value c = good;
    change(c);
    return c;
  };
  auto in_text = [&](const char* key, int value) {
    return with([=](json::Value& c) {
      json::Value t = c["text_config"];
      t.set(key, value);
      c.set("text_config", t);
    });
  };
  const struct {
    const char* what;
    json::Value config;
    std::string message;
  } cases[] = {
      {"another model type", with([](json::Value& c) { c.set("model_type", "qwen3_5"); }), kNotBrenlowMessage},
      {"no model type, no loop", json::Value::object(), kNotBrenlowMessage},
      {"the core reaching the last layer", with([](json::Value& c) {
         json::Value t = c["text_config"], loop = t["loop_config"];
         loop.set("core_end", 3);
         t.set("loop_config", loop);
         c.set("text_config", t);
       }),
       kBrenlowLoopMessage},
      {"another width", in_text("hidden_size", 2048), kBrenlowDimensionsMessage},
  };
  for (const auto& c : cases) {
    // The weights file is headers only and never opened on these paths: the
    // refusal comes from the configuration.
    auto l = load(small(), false, remove("embed.weight"), &c.config);
    EXPECT_EQ(l->model, nullptr) << c.what;
    EXPECT_EQ(l->error, c.message) << c.what;
  }
}

// --- Buffers ---------------------------------------------------------------------------

const metal::GBuf* labelled(const TestBrenlow2& m, const std::string& label, int nth = 0) {
  for (const metal::GBuf& b : m.made) {
    if (b.buf->label() == label && nth-- == 0) return &b;
  }
  return nullptr;
}

TEST(Brenlow2, AllocatesCachesPerVisitAndPassBuffersOfAtLeast32Rows) {
  auto l = load(small(), false);
  ASSERT_TRUE(l->model) << l->error;
  TestBrenlow2& m = *l->model;
  EXPECT_EQ(m.scratch("x"), nullptr);  // before allocate
  m.allocate(4, 8192, 16);
  EXPECT_EQ(m.n_rows, 32);
  EXPECT_EQ(m.local_len, 40);  // 32 rows + the window of 8
  // Visits 0 1 2: two local rings of 40 positions, one global cache of 8192.
  const u64 kv = 128;
  ASSERT_EQ(m.k_caches.size(), 3u);
  ASSERT_EQ(m.v_caches.size(), 3u);
  const u64 positions[] = {40, 40, 8192};
  u64 state = 0;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(m.k_caches[i].buf->length(), kv * 4 * positions[i] * 2) << i;
    EXPECT_EQ(m.v_caches[i].buf->length(), kv * 4 * positions[i] * 2) << i;
    state += m.k_caches[i].buf->length() + m.v_caches[i].buf->length();
  }
  EXPECT_EQ(m.conv_floats, 6u * (2304 + 128));
  const u64 conv = m.conv_state.buf->length();
  EXPECT_EQ(conv, 4u * 3 * m.conv_floats * 4);
  const float* cs = m.conv_state.ptr<const float>();
  EXPECT_TRUE(std::all_of(cs, cs + conv / 4, [](float f) { return f == 0.0f; }));
  // The state bytes are the caches, the convolution state and 4 logits rows,
  // as the memory plan's sizing functions count them.
  EXPECT_EQ(m.state_bytes(), state + conv + 4 * 4 * 300);
  const Brenlow2Config& c = m.config;
  EXPECT_EQ(m.state_bytes(), 4 * (8192 * Brenlow2::kv_bytes_per_token(c) + Brenlow2::fixed_bytes_per_seq(c, 32)));

  const struct {
    const char* label;
    u64 bytes;
  } sizes[] = {
      {"logits", 36 * 300 * 4},        {"stats", 36 * 16},
      {"candidates", 36 * 1024},       {"chunk candidates", 393216},
      {"blocks", 16 * 32 * 2304},      {"controller states", 16 * 32 * 64},
      {"r", 4 * 32 * 3 * 16},          {"profiles", 4 * 32 * 3 * 1024},
      {"dynamic k", 16 * 32},          {"gate up", 8 * 32 * 2 * 128},
      {"hlog", 4 * 2304 * 36},         {"moe offsets", 4 * 4 + 4},
      {"moe active", 4 * 4 + 4},       {"moe tiles", 16 * (2 + 4) + 16},
      {"attention tiles", 544},        {"message states", 8 * 32 * 2304},
  };
  for (const auto& s : sizes) {
    const metal::GBuf* b = labelled(m, s.label);
    ASSERT_NE(b, nullptr) << s.label;
    EXPECT_EQ(b->buf->length(), s.bytes) << s.label;
    EXPECT_EQ(labelled(m, s.label, 1), nullptr) << s.label;
  }
  const struct {
    const char* key;
    const char* label;
  } keys[] = {{"x", "x"},         {"res", "residual"},  {"qkv", "q k v inputs"}, {"qlin", "q"},
              {"klin", "k"},      {"sink", "sink"},      {"q", "q heads"},         {"prof", "profiles"},
              {"att", "attention"}, {"o", "attention out"}, {"fin", "expert input"}, {"routed", "routed"},
              {"glin", "gate"},   {"xq", "expert input fp4"}, {"xo", "expert input scale"}, {"gu", "gate up"},
              {"aq", "activation fp4"}, {"ao", "activation scale"}, {"eo", "expert out"}, {"idx", "moe idx"},
              {"w", "moe w"},     {"rlog", "router"}};
  for (const auto& k : keys) {
    const metal::GBuf* b = labelled(m, k.label);
    ASSERT_NE(b, nullptr) << k.label;
    EXPECT_EQ(m.scratch(k.key), b->ptr()) << k.key;
  }
  EXPECT_EQ(m.scratch("blocks"), nullptr);
  EXPECT_THROW(m.allocate(4, 8192, 16), std::logic_error);
}

TEST(Brenlow2, AllocatesOneCachePairPerVisitOfTheLoop) {
  // 14 layers, core 6..12 twice: 21 visits; layers 5 and 11 global, 11 visited twice.
  Brenlow2Spec s = small();
  s.layers = 14;
  s.core_start = 6;
  s.core_end = 13;
  s.passes = 2;
  s.local_layers.clear();
  for (int i = 0; i < 14; ++i) {
    if (i != 5 && i != 11) s.local_layers.push_back(i);
  }
  auto l = load(s, false);
  ASSERT_TRUE(l->model) << l->error;
  TestBrenlow2& m = *l->model;
  EXPECT_EQ(m.local_visits, 18);
  EXPECT_THROW(m.allocate(0, 64, 1), std::logic_error);
  m.allocate(2, 64, 100);
  EXPECT_EQ(m.n_rows, 100);
  EXPECT_EQ(m.local_len, 108);
  ASSERT_EQ(m.k_caches.size(), 21u);
  for (std::size_t i = 0; i < 21; ++i) {
    const int layer = m.config.visits[i];
    const u64 positions = layer == 5 || layer == 11 ? 64 : 108;
    EXPECT_EQ(m.k_caches[i].buf->length(), 128 * 2 * positions * 2) << i;
  }
  EXPECT_EQ(m.conv_state.buf->length(), 2u * 21 * m.conv_floats * 4);
  EXPECT_EQ(m.state_bytes(), 2 * (64 * Brenlow2::kv_bytes_per_token(m.config) +
                                  Brenlow2::fixed_bytes_per_seq(m.config, 100)));
}

}  // namespace
}  // namespace kelvo
