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

// Hidden width of the fixture model. One row of it as 32-bit floats takes 2304 * 4 = 9216 bytes, a
// size the message-query and hidden-row checks depend on.
constexpr std::int64_t H = 2304;

// Keeps a constructed model together with what it depends on. Members are destroyed in reverse
// order, so the model goes first, then the context it was built on, then the folder its weights
// were read from. Keep `dir` and `ctx` declared above `model`.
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
    // Refusals and buffer sizes depend on names, types and shapes alone, so most tests take this
    // cheaper path. A test that compares weight bytes has to load with `full`.
    fixtures::write_brenlow2_sparse_folder(l->dir.path(), spec, edit);
  }
  gpu::DeviceOptions options;
  options.pool_threads = 2;
  l->ctx = std::make_unique<metal::MetalCtx>(KELVO_BIN_DIR "/kelvo.metallib", gpu::Device::create(options));
  // Only the model's constructor is covered. An exception while writing the folder or creating the
  // Metal context escapes and fails the test, so it can't be mistaken for an expected refusal.
  try {
    l->model = std::make_unique<TestBrenlow2>(*l->ctx, l->dir.path(),
                                              config ? *config : fixtures::brenlow2_config(spec), 0);
  } catch (const std::exception& e) {
    l->error = e.what();
  }
  return l;
}

// The base spec that most tests start from. An unpadded vocabulary of 300 makes every logits row
// 300 floats, or 1200 bytes.
Brenlow2Spec small() {
  Brenlow2Spec s;  // 3 layers (0, 1 local, 2 global), core 1..2, window 8, vision tensor
  s.unpadded_vocab = 300;
  return s;
}

// --- Edits of the tensor list -----------------------------------------------------

std::string llm(const std::string& own) { return "model.llm." + own; }

// Erases the tensor with exactly this name. Companions such as `.kvant_scales` stay in the list,
// which is how a case can lose its codes while keeping its scales, or the reverse.
Brenlow2Edit remove(const std::string& own) {
  return [own](std::vector<TensorPlan>& p) {
    std::erase_if(p, [&](const TensorPlan& t) { return t.name == llm(own); });
  };
}

// Changes the type of a listed tensor, and its shape too unless `shape` is empty, which means keep
// the old one. The ASSERT leaves only this lambda, so a mistyped name is reported while the load
// itself carries on.
Brenlow2Edit retype(const std::string& own, const std::string& dtype, Shape shape = {}) {
  return [=](std::vector<TensorPlan>& p) {
    TensorPlan* t = fixtures::find_plan(p, llm(own));
    ASSERT_NE(t, nullptr) << own;
    t->dtype = dtype;
    if (!shape.empty()) t->shape = shape;
    // The fill was set up for the previous type and shape, so it is dropped along with them.
    t->fill = nullptr;
  };
}

// Looks up the tensor's type when the edit runs, not when it is built, so it keeps whatever type
// an earlier edit in a `both` chain gave it.
Brenlow2Edit reshape(const std::string& own, Shape shape) {
  return [=](std::vector<TensorPlan>& p) {
    TensorPlan* t = fixtures::find_plan(p, llm(own));
    ASSERT_NE(t, nullptr) << own;
    retype(own, t->dtype, shape)(p);
  };
}

// Applies `a` and then `b` to the same list, so `b` sees what `a` changed. Both are captured by
// copy, which lets callers nest temporaries.
Brenlow2Edit both(Brenlow2Edit a, Brenlow2Edit b) {
  return [=](std::vector<TensorPlan>& p) {
    a(p);
    b(p);
  };
}

// A KVANT matrix of n rows and k columns at `bits`.
Brenlow2Edit kvant_shape(const std::string& own, std::int64_t n, std::int64_t k, int bits = 4) {
  // Codes are packed into 32-bit words, and each group of 64 columns has one scale and one bias.
  // With n = 256, k = 2304 and 4 bits, the codes are {256, 288} and the scales and biases {256,
  // 36}. All three change together so that the set stays consistent and only the matrix size is at
  // fault.
  return both(reshape(own, {n, k * bits / 32}),
              both(reshape(own + ".kvant_scales", {n, k / 64}), reshape(own + ".kvant_biases", {n, k / 64})));
}

// Appends without looking for an existing entry of that name, so use it for tensors the spec
// doesn't already write.
Brenlow2Edit add(const std::string& own, const std::string& dtype, Shape shape) {
  return [=](std::vector<TensorPlan>& p) { p.push_back(TensorPlan{llm(own), dtype, shape, nullptr}); };
}

// --- Construction ------------------------------------------------------------------

bool inside_a_run(TestBrenlow2& m, const TensorRef& t) {
  // True when the whole byte range of the tensor lies in one run of its file. A tensor that
  // straddles two runs gives false, because a single buffer view could not cover it.
  const auto f = static_cast<std::size_t>(t.file);
  for (std::size_t i = 0; i < m.runs[f].size(); ++i) {
    if (m.runs[f][i].first <= t.offset && t.offset + t.nbytes <= m.run_ends[f][i]) return true;
  }
  return false;
}

// Loads with real values because it compares bytes as well as addresses. A view is proved by
// pointer equality with the mapped file, the copy by different storage holding equal contents.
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
  // Depth queries per layer: one for a local layer and three for a global one. Layer 0 also
  // reports 1 although it has no query tensor, as the `attn_queries.buf` check below shows.
  const int queries[] = {1, 1, 3};
  for (int i = 0; i < 3; ++i) {
    const Brenlow2::Layer& L = m.layers[static_cast<std::size_t>(i)];
    EXPECT_EQ(L.local, local[i]) << i;
    EXPECT_EQ(L.block_start, i == 0) << i;
    EXPECT_EQ(L.has_controllers, controllers[i]) << i;
    EXPECT_EQ(L.n_attn_queries, queries[i]) << i;
    EXPECT_EQ(L.k_norm.buf != nullptr, !local[i]) << i;
    EXPECT_EQ(L.k_sconv_proj.buf != nullptr, !local[i]) << i;
    // Layer 0 has no depth queries, so the checkpoint numbers them one lower than the layers:
    // `attn_queries.0` belongs to layer 1 and `attn_queries.1` to layer 2.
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
  // A run may overlap the edge of the vision tensor by up to 4096 bytes. The check is that the
  // tensor's bulk stays out of both runs, not that the cut is exact.
  EXPECT_LE(m.run_ends[0][0], vision.offset + 4096);
  EXPECT_GE(m.runs[0][1].first + 4096, vision.offset + vision.nbytes);
  ASSERT_EQ(m.run_buffers.size(), 2u);
  for (const auto& b : m.run_buffers) EXPECT_TRUE(b->no_copy());
  const TensorRef& bias = st.get(llm("layers.0.mlp.gate.bias"));
  // A premise of the test: this tensor really starts 8 bytes off a 16-byte boundary. If the
  // fixture's layout changed, this line would fail instead of the copy checks below losing their
  // meaning.
  EXPECT_EQ(bias.offset % 16, 8u);
  u64 bound_bytes = 0;
  for (const TensorRef* t : m.bound_) {
    bound_bytes += t->nbytes;
    // Entries are compared by address, since `bound_` points at the same records that `st.get`
    // returns. A tensor listed twice would also be counted twice in `bound_bytes`.
    EXPECT_EQ(std::count(m.bound_.begin(), m.bound_.end(), t), 1) << t->name;
    EXPECT_EQ(t->name.find("padding"), std::string::npos);
    // The cross-pass queries are not listed as bound because their rows are gathered into
    // `message_queries`, whose bytes are added separately in the `weight_bytes` check.
    EXPECT_EQ(t->name.find("cross_pass"), std::string::npos);
    if (t != &bias) {
      EXPECT_EQ(t->offset % 16, 0u) << t->name;
      EXPECT_TRUE(inside_a_run(m, *t)) << t->name;
    }
  }
  const metal::GBuf& copy = m.layers[0].router_b;
  EXPECT_FALSE(copy.buf->no_copy());
  // The copied bias has a buffer of its own, not one of the two run buffers.
  EXPECT_EQ(std::find(m.run_buffers.begin(), m.run_buffers.end(), copy.buf), m.run_buffers.end());
  EXPECT_EQ(std::memcmp(copy.ptr(), st.data(bias), bias.nbytes), 0);
  const TensorRef& wq = st.get(llm("layers.2.wq_du.weight"));
  EXPECT_EQ(m.layers[2].wq_du.weight.ptr<const std::uint8_t>(), st.data(wq));
  EXPECT_EQ(m.embed.ptr<const std::uint8_t>(), st.data(st.get(llm("embed.weight"))));
  // The added term is the message-query buffer: 4 rows of 2304 floats for one core layer, 4 * 2304
  // * 4 = 36864 bytes, written here as 2304 * 1 * 16.
  EXPECT_EQ(m.weight_bytes(), bound_bytes + 2304 * 1 * 16);
  EXPECT_EQ(m.bound().size(), m.bound_.size());

  // Message queries of the one core layer: Q row 0, KV rows 0 and 1, Q row 1.
  const auto* Q = reinterpret_cast<const float*>(st.data(st.get(llm("middle_cycle_cross_pass_queries"))));
  const auto* KV = reinterpret_cast<const float*>(st.data(st.get(llm("middle_cycle_cross_pass_kv_queries"))));
  const float* mq = m.message_queries.ptr<const float>();
  const float* rows[] = {Q, KV, KV + H, Q + H};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(std::memcmp(mq + i * H, rows[i], H * 4), 0) << i;
  // The two sources must differ, or a buffer with the Q and KV rows swapped would pass the
  // comparison above.
  EXPECT_NE(Q[0], KV[0]);

  m.warm_weights();
}

// A flat {2304} tensor counts as one query row for a local layer. The same flattening on a global
// layer is refused in the next test, where three rows are needed.
TEST(Brenlow2, AcceptsOneDimensionalLocalDepthQueriesAndEightBitMatrices) {
  Brenlow2Spec s = small();
  s.bits = 8;
  // `attn_queries.0` is the query tensor of layer 1, the first layer that has one.
  auto l = load(s, false, reshape("attn_res.attn_queries.0", {H}));
  ASSERT_TRUE(l->model) << l->error;
  EXPECT_EQ(l->model->layers[1].n_attn_queries, 1);
  EXPECT_EQ(l->model->layers[0].wq_du.bits, 8u);
  EXPECT_EQ(l->model->unembed.bits, 8u);
}

// Puts one fault at a time into an otherwise good folder and compares the whole message. Several
// faults would satisfy more than one check, so the expected text also fixes which check comes
// first.
TEST(Brenlow2, RefusesEachFaultOfTheCheckpointWithItsMessage) {
  // Shape messages name the tensor without its `model.llm.` prefix, while the "has no tensor"
  // messages at the end of the table carry the full name.
  const std::string shape = "Unexpected Brenlow weight shape: ";
  const std::string quant = "Unsupported quantisation of layers.0.wq_du.weight";
  const std::string depth = "Unexpected Brenlow depth queries.";
  const std::string cross = "Unexpected Brenlow cross-pass queries.";
  const std::string outside = "Brenlow controllers outside the core.";
  // Many sizes miss by the smallest step, to catch a check that is off by one: 35 groups where
  // 2304 / 64 = 36 are needed, 143 block scales where 2304 / 16 = 144 are, and 299 unembedding
  // rows for a vocabulary of 300.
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
  // EXPECT rather than ASSERT, so one wrong message doesn't hide the cases after it. `what` tells
  // which case failed.
  for (const auto& c : cases) {
    auto l = load(small(), false, c.edit);
    EXPECT_EQ(l->model, nullptr) << c.what;
    EXPECT_EQ(l->error, c.message) << c.what;
  }
}

TEST(Brenlow2, RefusesAForeignOrUnsupportedConfigurationBeforeOpeningTheWeights) {
  const json::Value good = fixtures::brenlow2_config(small());
  // Each case starts from a fresh copy of the good configuration, so changes don't add up from one
  // case to the next.
  auto with = [&](const std::function<void(json::Value&)>& change) {
    json::Value c = good;
    change(c);
    return c;
  };
  auto in_text = [&](const char* key, int value) {
    return with([=](json::Value& c) {
      // The nested object is taken out, changed and put back with `set`, so the change reaches the
      // configuration that is returned.
      json::Value t = c["text_config"];
      t.set(key, value);
      c.set("text_config", t);
    });
  };
  // `core_end` is exclusive: the small spec's core is layer 1 alone, with an end of 2. Setting it
  // to 3 in a model of 3 layers pulls the last layer into the core, which is refused.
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
    // The folder also lacks `embed.weight`. Had the constructor bound weights before checking the
    // configuration, the error would name that tensor instead of giving the configuration message.
    EXPECT_EQ(l->model, nullptr) << c.what;
    EXPECT_EQ(l->error, c.message) << c.what;
  }
}

// --- Buffers ---------------------------------------------------------------------------

const metal::GBuf* labelled(const TestBrenlow2& m, const std::string& label, int nth = 0) {
  // `nth` goes down only on a label match, because && skips the decrement otherwise. So nth = 1
  // finds the second buffer with that label, and null there proves the label is unique. The
  // pointer refers into `m.made`.
  for (const metal::GBuf& b : m.made) {
    if (b.buf->label() == label && nth-- == 0) return &b;
  }
  return nullptr;
}

// Checks allocation sizes by hand-computed numbers and also against the static sizing functions,
// so that a memory plan made before allocation agrees with what is really taken.
TEST(Brenlow2, AllocatesCachesPerVisitAndPassBuffersOfAtLeast32Rows) {
  auto l = load(small(), false);
  ASSERT_TRUE(l->model) << l->error;
  TestBrenlow2& m = *l->model;
  EXPECT_EQ(m.scratch("x"), nullptr);  // before allocate
  m.allocate(4, 8192, 16);
  // 16 rows were asked for, but the pass buffers never go below 32, and every size that follows
  // depends on the raised number.
  EXPECT_EQ(m.n_rows, 32);
  EXPECT_EQ(m.local_len, 40);  // 32 rows + the window of 8
  // Visits 0 1 2: two local rings of 40 positions, one global cache of 8192.
  const u64 kv = 128;
  ASSERT_EQ(m.k_caches.size(), 3u);
  ASSERT_EQ(m.v_caches.size(), 3u);
  const u64 positions[] = {40, 40, 8192};
  u64 state = 0;
  for (int i = 0; i < 3; ++i) {
    // 128 two-byte values per position, for 4 slots. A ring of 40 positions takes 128 * 4 * 40 * 2
    // = 40960 bytes and the global cache of 8192 positions takes 8388608.
    EXPECT_EQ(m.k_caches[i].buf->length(), kv * 4 * positions[i] * 2) << i;
    EXPECT_EQ(m.v_caches[i].buf->length(), kv * 4 * positions[i] * 2) << i;
    state += m.k_caches[i].buf->length() + m.v_caches[i].buf->length();
  }
  // 6 * 2432 = 14592 floats per visit and slot. The buffer holds 4 slots of 3 visits each, 700416
  // bytes in all.
  EXPECT_EQ(m.conv_floats, 6u * (2304 + 128));
  const u64 conv = m.conv_state.buf->length();
  EXPECT_EQ(conv, 4u * 3 * m.conv_floats * 4);
  const float* cs = m.conv_state.ptr<const float>();
  EXPECT_TRUE(std::all_of(cs, cs + conv / 4, [](float f) { return f == 0.0f; }));
  // The state bytes are the caches, the convolution state and 4 logits rows,
  // as the memory plan's sizing functions count them.
  EXPECT_EQ(m.state_bytes(), state + conv + 4 * 4 * 300);
  const Brenlow2Config& c = m.config;
  // The fixed part is asked for 32 rows, not the requested 16, since the rings grow with the rows
  // really allocated. Only the per-token part scales with the context of 8192.
  EXPECT_EQ(m.state_bytes(), 4 * (8192 * Brenlow2::kv_bytes_per_token(c) + Brenlow2::fixed_bytes_per_seq(c, 32)));

  // Output buffers have 36 rows: one for each of the 4 slots, followed by 32 scratch rows. Buffers
  // used only inside a pass are sized by the 32 rows alone.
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
  // Scratch keys and buffer labels are separate names and can look alike: key "qlin" is the buffer
  // labelled "q", while key "q" is the one labelled "q heads".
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
  // A buffer labelled "blocks" exists, but it isn't offered as a scratch key, so the lookup gives
  // null as it does for an unknown name.
  EXPECT_EQ(m.scratch("blocks"), nullptr);
  // Allocation happens once per model, so a second call throws even with the same arguments.
  EXPECT_THROW(m.allocate(4, 8192, 16), std::logic_error);

  // Full passes: rings of 1024 + 8 positions, the global cache of 8192.
  auto full = load(small(), false);
  ASSERT_TRUE(full->model) << full->error;
  full->model->allocate(4, 8192, 1024);
  EXPECT_EQ(full->model->n_rows, 1024);
  EXPECT_EQ(full->model->local_len, 1032);
  EXPECT_EQ(full->model->v_caches[1].buf->length(), kv * 4 * 1032 * 2);
  EXPECT_EQ(full->model->v_caches[2].buf->length(), kv * 4 * 8192 * 2);
  EXPECT_EQ(full->model->state_bytes(), 4 * (8192 * Brenlow2::kv_bytes_per_token(c) +
                                             Brenlow2::fixed_bytes_per_seq(c, 1024)));
}

// Caches belong to visits, not layers. Layers 0..5 give 6 visits, the 7 core layers run twice for
// 14, and layer 13 adds one: 21. Three of them are global (layer 5 once, layer 11 twice), which
// leaves 18 local.
TEST(Brenlow2, AllocatesOneCachePairPerVisitOfTheLoop) {
  // 14 layers, core 6..12 twice: 21 visits; layers 5 and 11 global, 11 visited twice.
  Brenlow2Spec s = small();
  s.layers = 14;
  s.core_start = 6;
  s.core_end = 13;
  s.passes = 2;
  // The small spec lists its own local layers, so the list is emptied before it is rebuilt for 14
  // layers.
  s.local_layers.clear();
  for (int i = 0; i < 14; ++i) {
    if (i != 5 && i != 11) s.local_layers.push_back(i);
  }
  auto l = load(s, false);
  ASSERT_TRUE(l->model) << l->error;
  TestBrenlow2& m = *l->model;
  EXPECT_EQ(m.local_visits, 18);
  // Zero slots are refused before anything is recorded as allocated, so the valid call on the next
  // line still goes through.
  EXPECT_THROW(m.allocate(0, 64, 1), std::logic_error);
  m.allocate(2, 64, 100);
  EXPECT_EQ(m.n_rows, 100);
  EXPECT_EQ(m.local_len, 108);
  ASSERT_EQ(m.k_caches.size(), 21u);
  for (std::size_t i = 0; i < 21; ++i) {
    // `visits` maps a visit to its layer. Layer 11 appears in it twice and gets a full global
    // cache each time.
    const int layer = m.config.visits[i];
    const u64 positions = layer == 5 || layer == 11 ? 64 : 108;
    EXPECT_EQ(m.k_caches[i].buf->length(), 128 * 2 * positions * 2) << i;
  }
  // 2 slots of 21 visits. Convolution state is kept per visit, like the caches, so a second trip
  // through the core doesn't overwrite the first.
  EXPECT_EQ(m.conv_state.buf->length(), 2u * 21 * m.conv_floats * 4);
  EXPECT_EQ(m.state_bytes(), 2 * (64 * Brenlow2::kv_bytes_per_token(m.config) +
                                  Brenlow2::fixed_bytes_per_seq(m.config, 100)));
}

// --- Slot state and outputs ---------------------------------------------------------------

// A model of the small spec with 3 slots of 64 positions and 32-row passes:
// visits 0 and 1 local (rings of 40), visit 2 global.
struct Brenlow2Slots : ::testing::Test {
  void SetUp() override {
    l = load(small(), false);
    ASSERT_TRUE(l->model) << l->error;
    // The 16 rows are raised to 32, which gives rings of 32 + 8 = 40 positions and 3 + 32 = 35
    // output rows. The literal 40, 35 and 34 in the tests below rest on this.
    l->model->allocate(3, 64, 16);
  }
  TestBrenlow2& m() { return *l->model; }
  static constexpr u64 kPos = 128 * 2;  // bytes of one cache position

  // Fills every cache position and the conv block of `slot` with bytes that
  // name the slot, visit, cache and position.
  void fill(int slot, std::uint8_t salt) {
    for (std::size_t i = 0; i < 3; ++i) {
      const u64 L = i < 2 ? 40 : 64;
      for (int kind = 0; kind < 2; ++kind) {
        // Slots lie one after another within a visit's cache, so slot 2 of a ring starts 2 * 40 *
        // 256 = 20480 bytes in.
        auto* base = (kind == 0 ? m().k_caches : m().v_caches)[i].ptr<std::uint8_t>() + slot * L * kPos;
        // Positions next to each other always get different bytes, so a shift by one is noticed.
        // With salt 10, position 4 of the values of visit 1 is filled with 10 + 7 + 3 + 4 = 24.
        for (u64 p = 0; p < L; ++p) std::memset(base + p * kPos, (salt + 7 * i + 3 * kind + p) & 0xff, kPos);
      }
    }
    float* conv = conv_block(slot);
    for (u64 j = 0; j < 3 * m().conv_floats; ++j) conv[j] = static_cast<float>(salt) + static_cast<float>(j);
  }
  // A slot's convolution state is one block covering its 3 visits, so slot 2 begins at float 2 * 3
  // * 14592 = 87552.
  float* conv_block(int slot) { return m().conv_state.ptr<float>() + slot * 3 * m().conv_floats; }
  // `index` is a place in the cache, not a token position: for a local visit, token position p
  // lives at p mod 40. An index equal to the length gives the end of the slot's range, which the
  // tests use as an end pointer.
  const std::uint8_t* position(int visit, bool key, int slot, u64 index) {
    const u64 L = visit < 2 ? 40 : 64;
    return (key ? m().k_caches : m().v_caches)[visit].ptr<std::uint8_t>() + (slot * L + index) * kPos;
  }
  // Writes one output row directly to the shared buffers as a pass would leave it. Rows 0..2
  // belong to the slots and rows from 3 on are scratch.
  void fill_outputs(int row, float salt) {
    float* logits = m().logits_out.ptr<float>() + row * 300;
    for (int i = 0; i < 300; ++i) logits[i] = salt + static_cast<float>(i);
    m().stats_out.ptr<RowStats>()[row] = RowStats{salt, 1, 2, 3};
    // A candidate row is 128 entries of 8 bytes, which gives the stride of 1024.
    auto* cands = reinterpret_cast<TextModel::Cand*>(m().cands_out.ptr<std::uint8_t>() + row * 1024);
    for (int i = 0; i < 128; ++i) cands[i] = {i, salt};
  }
  std::unique_ptr<Loaded> l;
};

TEST_F(Brenlow2Slots, AThreeTokenSlotSavesZerosBeforeItsStartAndRestoresOnlyItsPositions) {
  fill(1, 10);
  // Tests set the length by hand in place of running a pass. It decides which positions a snapshot
  // takes.
  m().slot_len[1] = 3;
  auto saved = m().save_state(1, false, nullptr);
  const std::vector<std::uint8_t>& blob = saved->state;
  const u64 conv = 3 * m().conv_floats * 4;
  ASSERT_EQ(blob.size(), m().rec_bytes());
  // The record is an 8-byte length, the convolution block, then 8 positions of keys and of values
  // for each of the two local visits: 8 + 175104 + 8192 = 183304 bytes. Nothing of the global
  // cache is in it, so restoring doesn't bring back global positions.
  EXPECT_EQ(blob.size(), (128 * 2 * 8 + 3 * m().conv_floats) * 4 + 8);
  std::int64_t len = 0;
  std::memcpy(&len, blob.data(), 8);
  EXPECT_EQ(len, 3);
  EXPECT_EQ(std::memcmp(blob.data() + 8, conv_block(1), conv), 0);
  // Per local visit: keys, then values; each 5 zero positions, then 0..2.
  const std::uint8_t* part = blob.data() + 8 + conv;
  for (int visit = 0; visit < 2; ++visit) {
    for (const bool key : {true, false}) {
      for (int j = 0; j < 8; ++j, part += kPos) {
        // The saved window is the 8 positions that end at the slot's length. With a length of 3
        // the first 5 lie before the sequence and are stored as zeros.
        if (j < 5) {
          EXPECT_TRUE(std::all_of(part, part + kPos, [](std::uint8_t b) { return b == 0; })) << visit << j;
        } else {
          EXPECT_EQ(std::memcmp(part, position(visit, key, 1, j - 5), kPos), 0) << visit << j;
        }
      }
    }
  }
  // The walk must end exactly at the end of the record, which shows that no further data follows
  // the local windows.
  EXPECT_EQ(part, blob.data() + blob.size());
  EXPECT_FALSE(saved->outputs);
  EXPECT_EQ(saved->rope_delta, 0);
  EXPECT_EQ(m().saved_bytes_now(), m().saved_bytes(false));

  // Into slot 2: positions 0..2 of its rings change, the rest keeps slot 2's bytes.
  fill(2, 100);
  std::vector<std::uint8_t> before(position(0, true, 2, 0), position(0, true, 2, 40));
  // The result says whether outputs were restored too. This snapshot was saved without them, so a
  // successful restore returns false.
  EXPECT_FALSE(m().restore_state(2, *saved));
  EXPECT_EQ(m().slot_len[2], 3);
  EXPECT_EQ(std::memcmp(conv_block(2), conv_block(1), conv), 0);
  for (int visit = 0; visit < 2; ++visit) {
    for (const bool key : {true, false}) {
      for (u64 p = 0; p < 3; ++p) EXPECT_EQ(std::memcmp(position(visit, key, 2, p), position(visit, key, 1, p), kPos), 0);
    }
  }
  // The zero padding isn't written back: the other 40 - 3 = 37 ring positions still hold slot 2's
  // old bytes.
  EXPECT_EQ(std::memcmp(position(0, true, 2, 3), before.data() + 3 * kPos, 37 * kPos), 0);
  // Dropping the last reference takes the snapshot's bytes off the model's running total.
  saved.reset();
  EXPECT_EQ(m().saved_bytes_now(), 0u);
}

TEST_F(Brenlow2Slots, ASnapshotRestoredIntoAnotherSlotGivesItTheSameStateAndOutputs) {
  // 50 positions in rings of 40: the saved window wraps around the ring.
  fill(0, 1);
  fill(2, 200);
  m().slot_len[0] = 50;
  // Must come before the write to `host_hidden`, because that array only has its rows once hidden
  // rows are kept.
  m().keep_hidden(true);
  fill_outputs(0, 5);
  m().host_hidden[7] = 9.5f;  // row 0
  auto a = m().save_state(0, true, nullptr);
  // The outputs add 1200 bytes of logits, 1024 of candidates and 9216 of hidden row to the
  // 183304-byte record: 194744 in all.
  const u64 with_outputs = m().rec_bytes() + 300 * 4 + 1024 + 2304 * 4;
  EXPECT_EQ(m().saved_bytes(true), with_outputs);
  EXPECT_EQ(a->bytes, with_outputs);
  ASSERT_EQ(a->logits.size(), 300u);
  ASSERT_EQ(a->cands.size(), 128u);
  ASSERT_EQ(a->hidden.size(), 2304u);
  EXPECT_EQ(a->stats.max_logit, 5.0f);
  // The key part of visit 0 holds positions 42..49: ring indices 2..9.
  const std::uint8_t* keys0 = a->state.data() + 8 + 3 * m().conv_floats * 4;
  for (u64 j = 0; j < 8; ++j) EXPECT_EQ(std::memcmp(keys0 + j * kPos, position(0, true, 0, 2 + j), kPos), 0) << j;

  EXPECT_TRUE(m().restore_state(2, *a));
  EXPECT_EQ(std::memcmp(m().logits(2), m().logits(0), 300 * 4), 0);
  EXPECT_EQ(m().stats(2)->count, 3u);
  EXPECT_EQ(m().cands(2)[127].logit, 5.0f);
  EXPECT_EQ(m().hidden(2)[7], 9.5f);
  auto b = m().save_state(2, true, nullptr);
  // Saving the restored slot must reproduce the record byte for byte. That covers the length, the
  // convolution state and every window at once, and shows that restoring put positions at the ring
  // indices saving reads from.
  EXPECT_EQ(b->state, a->state);
  EXPECT_EQ(b->logits, a->logits);
  EXPECT_EQ(m().saved_bytes_now(), 2 * with_outputs);

  // Refilled in place when the caller's reference is the only one; a new
  // snapshot when another owner shares it. The counter stays exact.
  auto* first = b.get();
  // Refilling without outputs also has to clear the old logits and lower the byte total, not only
  // replace the state.
  b = m().save_state(1, false, b);
  EXPECT_EQ(b.get(), first);
  EXPECT_TRUE(b->logits.empty());
  EXPECT_EQ(m().saved_bytes_now(), with_outputs + m().saved_bytes(false));
  // With a second owner, refilling in place would change the snapshot that owner still relies on.
  auto shared = b;
  auto c = m().save_state(1, false, b);
  EXPECT_NE(c.get(), b.get());
  EXPECT_EQ(m().saved_bytes_now(), with_outputs + 2 * m().saved_bytes(false));
  a.reset();
  b.reset();
  shared.reset();
  c.reset();
  EXPECT_EQ(m().saved_bytes_now(), 0u);
}

TEST_F(Brenlow2Slots, CopySlotTakesWholeRingsConvolutionStateAndOutputsButOnlyTheGlobalPrefix) {
  // With 0 tokens the global prefix is empty, but rings, convolution state and outputs must still
  // be copied. Both slots are refilled each time because the previous copy left them alike.
  for (const int tokens : {0, 5}) {
    fill(0, 1);
    fill(1, 90);
    fill_outputs(0, 4);
    fill_outputs(1, 8);
    std::vector<std::uint8_t> global_before(position(2, true, 1, 0), position(2, true, 1, 64));
    m().copy_slot(0, 1, tokens);
    EXPECT_EQ(m().slot_len[1], tokens);
    EXPECT_EQ(std::memcmp(conv_block(1), conv_block(0), 3 * m().conv_floats * 4), 0) << tokens;
    for (int visit = 0; visit < 2; ++visit) {
      for (const bool key : {true, false}) {
        // Rings are compared over all 40 positions whatever `tokens` is: once a sequence has
        // wrapped, its latest positions can sit anywhere in the ring.
        EXPECT_EQ(std::memcmp(position(visit, key, 1, 0), position(visit, key, 0, 0), 40 * kPos), 0) << tokens;
      }
    }
    for (const bool key : {true, false}) {
      EXPECT_EQ(std::memcmp(position(2, key, 1, 0), position(2, key, 0, 0), tokens * kPos), 0) << tokens;
    }
    // The destination's global cache past the prefix keeps its own bytes: 59 positions for 5
    // tokens, all 64 for none.
    EXPECT_EQ(std::memcmp(position(2, true, 1, tokens), global_before.data() + tokens * kPos, (64 - tokens) * kPos),
              0)
        << tokens;
    EXPECT_EQ(std::memcmp(m().logits(1), m().logits(0), 300 * 4), 0) << tokens;
    EXPECT_EQ(m().stats(1)->max_logit, 4.0f);
    EXPECT_EQ(m().cands(1)[0].logit, 4.0f);
  }
  // A scratch row's output to a slot's row.
  fill_outputs(m().scratch_row(31), 6);
  // Scratch row 31 is output row 3 + 31 = 34, the last one there is.
  m().copy_logit_row(m().scratch_row(31), 2);
  EXPECT_EQ(m().logits(2)[299], 6.0f + 299);

  m().slot_len[1] = 9;
  m().reset_slot(1);
  EXPECT_EQ(m().slot_len[1], 0);
  const float* c1 = conv_block(1);
  EXPECT_TRUE(std::all_of(c1, c1 + 3 * m().conv_floats, [](float f) { return f == 0.0f; }));
  // Resetting slot 1 leaves its neighbour alone: `fill(0, 1)` had put 1 + 1 = 2 at float 1 of slot
  // 0's block.
  EXPECT_EQ(conv_block(0)[1], 2.0f);
}

TEST_F(Brenlow2Slots, RefusesSlotsRowsAndTokenCountsOutsideTheAllocationAndUnfitSnapshots) {
  fill(0, 1);
  m().slot_len[0] = 4;
  auto good = m().save_state(0, true, nullptr);
  // Each value lies just outside its range: slots are 0..2, token counts 0..64 and output rows
  // 0..34. Misuse by the caller throws logic_error, while a snapshot that doesn't fit throws
  // runtime_error below.
  const std::function<void()> logic[] = {
      [&] { m().reset_slot(-1); },
      [&] { m().reset_slot(3); },
      [&] { m().copy_slot(3, 0, 1); },
      [&] { m().copy_slot(0, -1, 1); },
      [&] { m().copy_slot(0, 1, -1); },
      [&] { m().copy_slot(0, 1, 65); },
      [&] { m().save_state(3, false, nullptr); },
      [&] { m().restore_state(-1, *good); },
      [&] { m().copy_logit_row(0, 35); },
      [&] { m().copy_logit_row(-1, 0); },
      [&] { m().rollback(0, 0, 1); },
      [&] { m().rollback_path(0, 0, {0}); },
  };
  for (std::size_t i = 0; i < std::size(logic); ++i) EXPECT_THROW(logic[i](), std::logic_error) << i;
  try {
    m().rollback(0, 0, 0);
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "Brenlow 2 has no drafter: nothing to roll back");
  }
  m().copy_slot(0, 1, 64);  // the whole context is in range

  // Snapshots that do not fit leave the slot as it was.
  const std::function<void(TextModel::SavedState&)> unfit[] = {
      [](TextModel::SavedState& s) { s.state.pop_back(); },
      [](TextModel::SavedState& s) {
        // The record starts with its length, so these bytes claim 65 tokens for a context of 64.
        // The record's size is still right, which means the length needs a check of its own.
        const std::int64_t len = 65;
        std::memcpy(s.state.data(), &len, 8);
      },
      [](TextModel::SavedState& s) {
        const std::int64_t len = -1;
        std::memcpy(s.state.data(), &len, 8);
      },
      [](TextModel::SavedState& s) { s.logits.pop_back(); },
      [](TextModel::SavedState& s) { s.cands.resize(64); },
  };
  // Gives slot 2 recognisable contents and a length of 7, so that a partly applied restore would
  // show.
  fill(2, 50);
  m().slot_len[2] = 7;
  const std::vector<std::uint8_t> ring(position(0, true, 2, 0), position(0, true, 2, 40));
  for (std::size_t i = 0; i < std::size(unfit); ++i) {
    // Every case damages a freshly made snapshot, so each one has a single fault.
    auto s = m().save_state(0, true, nullptr);
    unfit[i](*s);
    try {
      m().restore_state(2, *s);
      ADD_FAILURE() << i;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "This saved state does not fit this model.") << i;
    }
    // Length and ring are unchanged after the throw, so the snapshot has to be checked in full
    // before the first write to the slot.
    EXPECT_EQ(m().slot_len[2], 7) << i;
    EXPECT_EQ(std::memcmp(position(0, true, 2, 0), ring.data(), ring.size()), 0) << i;
  }
}

TEST_F(Brenlow2Slots, AnswersTheOperationsOfAFamilyWithoutDrafterPicturesOrTaps) {
  TestBrenlow2& model = m();
  // An empty tap list and a rope delta of 0 ask for nothing, so they are accepted. The same calls
  // with real values are refused below.
  model.set_taps({});
  model.set_rope_delta(0, 0);
  EXPECT_EQ(model.rope_delta(0), 0);
  const struct {
    std::function<void()> call;
    const char* message;
  } refusals[] = {
      {[&] { model.set_taps({1}); }, "Brenlow 2: layer taps are not supported yet"},
      {[&] { model.set_rope_delta(0, 3); }, "Brenlow 2: pictures are not supported yet"},
  };
  for (const auto& r : refusals) {
    try {
      r.call();
      ADD_FAILURE() << r.message;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), r.message);
    }
  }
  // An empty list of passes returns 0 without running anything.
  EXPECT_EQ(model.run_passes({}), 0.0);
  EXPECT_EQ(model.expert_cache(), nullptr);
  EXPECT_EQ(model.vision(), nullptr);
  EXPECT_EQ(model.tap(0, 0), nullptr);
  EXPECT_EQ(model.draft_logits(0), nullptr);
  EXPECT_EQ(model.draft_cands(0), nullptr);
  // Unlike the draft logits and candidates, the draft statistics pointer isn't null even without a
  // drafter.
  EXPECT_NE(model.draft_stats(0), nullptr);
  EXPECT_EQ(model.draft_layout_key(), 0u);
  EXPECT_EQ(model.draft_cache_bytes(100), 0u);
  EXPECT_EQ(model.taps(), 0);
  EXPECT_EQ(model.draft_vocab(), 0);
  EXPECT_FALSE(model.has_drafter());
  EXPECT_FALSE(model.drafter_is_mtp());
  // Loading a drafter reports false instead of throwing, even for a path like this one.
  EXPECT_FALSE(model.load_drafter("/nowhere", 1, 0));
  EXPECT_EQ(model.draft_slots(), 0);
  EXPECT_EQ(model.draft_block(), 1);
  EXPECT_TRUE(model.tree_passes());
  EXPECT_FALSE(model.trim_pending(0, 0, 1));
  EXPECT_FALSE(model.trim_chain(0, 0, 0, 1, 1));
  EXPECT_TRUE(model.draft_propose(0, 0, 1).empty());
  EXPECT_TRUE(model.draft_propose_multi({}).empty());
  // Scratch rows are numbered after the slots, so with 3 slots the first is output row 3.
  EXPECT_EQ(model.scratch_row(0), 3);
  EXPECT_EQ(model.hidden(0), nullptr);
  model.keep_hidden(true);
  EXPECT_NE(model.hidden(34), nullptr);
  // One hidden row for every output row, the 3 slots and 32 scratch rows, not just for the slots.
  EXPECT_EQ(model.host_hidden.size(), 35u * 2304);
  model.keep_hidden(false);
  EXPECT_EQ(model.hidden(0), nullptr);
  // With hidden rows off again, a snapshot with outputs no longer counts the 9216 bytes of a
  // hidden row.
  EXPECT_EQ(model.saved_bytes(true), model.rec_bytes() + 300 * 4 + 1024);
}

}  // namespace
}  // namespace kelvo
