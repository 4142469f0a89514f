// brenlow2_visit_test.cpp: what a Brenlow 2 layer visit and a whole pass
// encode, read from the device's dispatch trace: the kernel each row count
// takes, layer 0's norm read, the static or dynamic key/value taps of local
// and global layers, and controllers and message states only on the core
// visits of the second and later core passes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "engine/models/brenlow2_testing.h"
#include "engine/models/testing/brenlow2_folder.h"
#include "engine/models/testing/temp_dir.h"

namespace kelvo {
namespace {

using testing::TestBrenlow2;
using Plan = metal::PassPlanT<metal::GBuf>;
using Trace = std::vector<gpu::TracedDispatch>;
using u64 = std::uint64_t;

constexpr u64 H = 2304;

// A model over a folder of headers only (zero weights): the trace, not the
// values, is under test.
struct Rig {
  explicit Rig(const fixtures::Brenlow2Spec& spec = {}, int rows = 40) {
    fixtures::write_brenlow2_sparse_folder(dir.path(), spec);
    gpu::DeviceOptions options;
    options.pool_threads = 2;
    ctx = std::make_unique<metal::MetalCtx>(KELVO_BIN_DIR "/kelvo.metallib", gpu::Device::create(options));
    model = std::make_unique<TestBrenlow2>(*ctx, dir.path(), fixtures::brenlow2_config(spec), 0);
    model->allocate(2, 64, rows);
  }
  // `rows` rows of slot 0 from position 0, the last one an output (none
  // with `outputs` false).
  static Plan plan(int rows, bool outputs = true) {
    Plan p;
    for (int i = 0; i < rows; ++i) {
      p.tokens.push_back(i % 300);
      p.slots.push_back(0);
      p.positions.push_back(i);
    }
    p.segments.push_back({0, 0, rows, 0});
    if (outputs) {
      p.out_rows.push_back(rows - 1);
      p.out_slots.push_back(0);
    }
    return p;
  }
  // The dispatches of visit `visit` over `rows` rows, encoded and not run.
  Trace visit(std::uint32_t visit, int rows) {
    model->setup_pass(plan(rows));
    ctx->device->trace_dispatches(true);
    auto cb = ctx->queue->command_buffer();
    gpu::ComputeEncoder* enc = cb->compute_encoder(gpu::DispatchType::kConcurrent);
    model->encode_visit(enc, visit, static_cast<std::uint32_t>(rows), 1);
    enc->end_encoding();
    Trace t = ctx->device->dispatch_trace();
    ctx->device->trace_dispatches(false);
    return t;
  }
  // The dispatches of a whole pass of `rows` rows, run.
  Trace run(int rows, bool outputs = true) {
    ctx->device->trace_dispatches(true);
    model->run(plan(rows, outputs));
    Trace t = ctx->device->dispatch_trace();
    ctx->device->trace_dispatches(false);
    return t;
  }
  fixtures::TempDir dir;
  std::unique_ptr<metal::MetalCtx> ctx;
  std::unique_ptr<TestBrenlow2> model;
};

std::vector<std::string> names(const Trace& t) {
  std::vector<std::string> n;
  for (const auto& d : t) n.push_back(d.kernel);
  return n;
}

const gpu::TracedDispatch& only(const Trace& t, const std::string& kernel) {
  const auto it = std::find_if(t.begin(), t.end(), [&](const auto& d) { return d.kernel == kernel; });
  EXPECT_NE(it, t.end()) << kernel;
  EXPECT_EQ(std::count_if(t.begin(), t.end(), [&](const auto& d) { return d.kernel == kernel; }), 1) << kernel;
  return *it;
}

std::uint32_t word(const gpu::TracedDispatch& d, std::uint32_t index, std::size_t i) {
  const std::vector<std::uint8_t>* block = d.constant(index);
  EXPECT_NE(block, nullptr) << d.kernel << " " << index;
  if (block == nullptr || block->size() < 4 * (i + 1)) return ~0u;
  std::uint32_t w;
  std::memcpy(&w, block->data() + 4 * i, 4);
  return w;
}

const gpu::Buffer* bound(const gpu::TracedDispatch& d, std::uint32_t index) {
  const auto* b = d.buffer(index);
  return b ? b->buffer : nullptr;
}
u64 offset(const gpu::TracedDispatch& d, std::uint32_t index) {
  const auto* b = d.buffer(index);
  return b ? b->offset : ~u64{0};
}

TEST(Brenlow2Visit, TakesTheVectorKernelsBelow32RowsAndTheTiledOnesFrom32) {
  // Layer 1 (local) of the 3-layer model: 4 experts, 2 per row, width 128.
  // Each expert product is four slices of one region.
  struct Case {
    int rows;
    bool tiled;
    std::uint32_t slices;
  };
  for (const Case c : {Case{1, false, 4}, Case{7, false, 4}, Case{8, false, 4}, Case{31, false, 4},
                       Case{32, true, 4}}) {
    Rig rig;
    const Trace t = rig.visit(1, c.rows);
    const std::string attn = c.tiled ? "br_attn_mm" : "br_attn";
    const std::string mm = c.tiled ? "_mm" : "";
    std::vector<std::string> want = {
        "br_depth",   "qmm4",         "qmm4",          "qmm4",         "qmm4",        "qmm4",
        "br_dense",   "br_qprep",     "br_profile",    "br_kv",        attn,          "qmm4",
        "br_conv_res", "br_depth",    "br_dense",      "br_xquant",    "br_route"};
    // A barrier before every step that reads what the one before wrote; the
    // projections, the query preparation and profiles (with the key/value
    // step, which reads neither), the router and input quantisation, and the
    // slices of an expert product share their regions.
    std::vector<bool> barriers = {false, true,  false, false, false, false, false, true, false,
                                  false, true,  true,  true,  true,  true,  false, true};
    for (const std::string& step : {"br_moe_gu" + mm, std::string("br_act_quant"), "br_moe_down" + mm,
                                    std::string("br_moe_comb"), std::string("br_conv_res"),
                                    std::string("br_conv_state")}) {
      const std::uint32_t n = step.starts_with("br_moe_gu") || step.starts_with("br_moe_down") ? c.slices : 1;
      for (std::uint32_t i = 0; i < n; ++i) {
        want.push_back(step);
        barriers.push_back(i == 0);
      }
    }
    EXPECT_EQ(names(t), want) << c.rows;
    std::vector<bool> got;
    for (const auto& d : t) got.push_back(d.after_barrier);
    EXPECT_EQ(got, barriers) << c.rows;
    // Slice s of the product's dispatches carries {s, slices}.
    for (const std::string& product : {"br_moe_gu" + mm, "br_moe_down" + mm}) {
      std::vector<std::uint32_t> words, expect;
      for (const auto& d : t) {
        if (d.kernel != product) continue;
        words.insert(words.end(), {word(d, 12, 0), word(d, 12, 1)});
        expect.insert(expect.end(), {static_cast<std::uint32_t>(expect.size() / 2), c.slices});
      }
      EXPECT_EQ(words, expect) << product << " " << c.rows;
    }
    const u64 P = 2 * static_cast<u64>(c.rows), Ea = std::min<u64>(4, P);
    const auto first = [&](const std::string& kernel) {
      return *std::find_if(t.begin(), t.end(), [&](const auto& d) { return d.kernel == kernel; });
    };
    const auto& gu = first("br_moe_gu" + mm);
    const auto& down = first("br_moe_down" + mm);
    const auto& a = only(t, attn);
    if (c.tiled) {
      // Gate and up 256 wide, down 2304: 32 columns a group; one group row
      // per active expert and per 32-pair tile.
      EXPECT_EQ((std::vector<u64>{gu.grid[0], gu.grid[1], down.grid[0], down.grid[1], gu.group_size[0]}),
                (std::vector<u64>{8, Ea + (P + 31) / 32, 72, Ea + (P + 31) / 32, 128}));
      EXPECT_EQ(bound(gu, 11), rig.model->moe_tiles.buf.get());
      EXPECT_EQ((std::vector<u64>{a.grid[0], a.group_size[0]}), (std::vector<u64>{2, 192}));  // two 16-row tiles
      EXPECT_EQ(bound(a, 10), rig.model->attention_tiles.buf.get());
    } else {
      EXPECT_EQ((std::vector<u64>{gu.grid[0], gu.grid[1], down.grid[0], down.grid[1], gu.group_size[0]}),
                (std::vector<u64>{16, Ea, 144, Ea, 64}));
      EXPECT_EQ((std::vector<u64>{a.grid[0], a.group_size[0]}), (std::vector<u64>{static_cast<u64>(c.rows), 256}));
    }
    EXPECT_EQ(word(only(t, "br_route"), 6, 0), static_cast<std::uint32_t>(c.rows));  // the MoE block's rows
  }
}

TEST(Brenlow2Visit, LayerZeroNormsItsInputAndLocalLayersConvolveWithStaticTaps) {
  Rig rig;  // layers 0 and 1 local, 2 global
  TestBrenlow2& m = *rig.model;
  const u64 RH4 = static_cast<u64>(m.n_rows) * H * 4;

  const Trace zero = rig.visit(0, 3);
  ASSERT_FALSE(zero.empty());
  EXPECT_EQ(zero[0].kernel, "br_norm");
  const std::vector<std::string> zero_names = names(zero);
  EXPECT_EQ(std::count(zero_names.begin(), zero_names.end(), "br_depth"), 1);  // only the FFN read
  EXPECT_EQ(bound(zero[0], 0), m.x.buf.get());
  EXPECT_EQ(bound(zero[0], 2), m.qkv_inputs.buf.get());
  EXPECT_EQ(bound(zero[0], 4), m.qkv_inputs.buf.get());
  EXPECT_EQ((std::vector<std::uint32_t>{word(zero[0], 3, 0), word(zero[0], 3, 4), word(zero[0], 3, 5),
                                        word(zero[0], 3, 6)}),
            (std::vector<std::uint32_t>{2304, 1, 1, 0}));

  struct Case {
    std::uint32_t visit;
    bool global;
  };
  for (const Case c : {Case{1, false}, Case{2, true}}) {
    const Trace t = rig.visit(c.visit, 3);
    const auto& kv = only(t, "br_kv");
    // The key projection (the fourth product) reads the key slice: slice 1
    // of "q k v inputs" on a global layer, slice 0 on a local one.
    std::vector<const gpu::TracedDispatch*> products;
    for (const auto& d : t) {
      if (d.kernel == "qmm4") products.push_back(&d);
    }
    ASSERT_EQ(products.size(), 6u);
    EXPECT_EQ(offset(*products[3], 3), m.qkv_inputs.off + (c.global ? RH4 : 0)) << c.visit;
    EXPECT_EQ(offset(*products[4], 3), m.qkv_inputs.off + (c.global ? 2 * RH4 : 0)) << c.visit;
    const std::vector<std::string> n = names(t);
    const auto dense = std::count(n.begin(), n.end(), "br_dense");
    EXPECT_EQ(dense, c.global ? 4 : 2) << c.visit;  // sink and router, plus the two tap products
    if (c.global) {
      EXPECT_EQ(bound(kv, 4), m.dynamic_k.buf.get());
      EXPECT_EQ(offset(kv, 4), m.dynamic_k.off);
      EXPECT_EQ(word(kv, 13, 2), static_cast<std::uint32_t>(m.n_context));  // a plain cache
    } else {
      EXPECT_EQ(bound(kv, 4), bound(kv, 0));  // the key and value inputs again
      EXPECT_EQ(offset(kv, 4), offset(kv, 0));
      EXPECT_EQ(offset(kv, 5), offset(kv, 1));
      EXPECT_EQ(word(kv, 13, 2), static_cast<std::uint32_t>(m.local_len));  // the ring
    }
    EXPECT_EQ(word(kv, 12, 2), c.global ? 1u : 0u);
    EXPECT_EQ(word(kv, 12, 4), m.conv_floats * c.visit);  // this visit's part of the state
    EXPECT_EQ(bound(kv, 7), m.k_caches[c.visit].buf.get());
  }
}

// The kernels of one visit each (split after each "br_conv_state"), after
// the embedding.
std::vector<std::vector<std::string>> visits_of(const Trace& t) {
  std::vector<std::vector<std::string>> v(1);
  for (const auto& d : t) {
    v.back().push_back(d.kernel);
    if (d.kernel == "br_conv_state") v.emplace_back();
  }
  return v;
}

TEST(Brenlow2Visit, ControllersAndMessageStatesOnlyInTheRepeatedCorePass) {
  const std::vector<std::string> control = {"br_ctrl_in", "br_ctrl_down", "br_ctrl_out", "br_ctrl_norm"};
  {
    // num_passes 1: the core layers carry controllers that no visit uses.
    Rig rig;
    const auto v = visits_of(rig.run(1));
    ASSERT_EQ(v.size(), 4u);  // three visits and the head
    EXPECT_EQ(v[0][0], "br_embed");
    for (const auto& visit : v) {
      for (const std::string& k : visit) {
        EXPECT_TRUE(k.rfind("br_ctrl", 0) != 0 && k != "br_msg_states" && k != "br_copy") << k;
      }
    }
    EXPECT_EQ(v[3], (std::vector<std::string>{"br_depth", "qmm4", "row_stats_p1", "row_stats_p2"}));
    // A pass without outputs encodes no head and leaves the logits rows.
    float* logits = rig.model->logits_out.ptr<float>();
    logits[0] = 7.0f;
    const auto quiet = visits_of(rig.run(1, false));
    ASSERT_EQ(quiet.size(), 4u);
    EXPECT_TRUE(quiet[3].empty());
    EXPECT_EQ(logits[0], 7.0f);
  }
  Rig rig(fixtures::brenlow2_looped());
  TestBrenlow2& m = *rig.model;
  const u64 RH4 = static_cast<u64>(m.n_rows) * H * 4;
  const Trace t = rig.run(2);
  const auto v = visits_of(t);
  ASSERT_EQ(v.size(), 22u);
  for (std::size_t i = 0; i < 21; ++i) {
    const auto& k = v[i];
    const auto ctrl = std::count(k.begin(), k.end(), "br_ctrl_in");
    EXPECT_EQ(ctrl, i >= 13 && i <= 19 ? 2 : 0) << i;  // the attention and FFN inputs
    const auto msg = std::find(k.begin(), k.end(), "br_msg_states");
    if (i == 13) {
      // Visit 13 (layer 6 again) starts with the message states and x from
      // block slice 1; its attention read goes through the controllers.
      ASSERT_EQ(std::vector<std::string>(k.begin(), k.begin() + 7),
                (std::vector<std::string>{"br_msg_states", "br_copy", "br_depth", control[0], control[1],
                                          control[2], control[3]}));
    } else {
      EXPECT_EQ(msg, k.end()) << i;
      EXPECT_EQ(std::count(k.begin(), k.end(), "br_copy"), 0) << i;
    }
  }
  const auto& msg = only(t, "br_msg_states");
  EXPECT_EQ(offset(msg, 0), m.blocks.off + 2 * RH4);
  const auto& copy = only(t, "br_copy");
  EXPECT_EQ(offset(copy, 0), m.blocks.off + RH4);
  EXPECT_EQ(bound(copy, 1), m.x.buf.get());
  EXPECT_EQ(word(copy, 2, 0), 2 * H);

  // Controller inputs: visit 13 (layer 6, local: one attention query) reads
  // its one depth slice for all three controllers; visit 18 (layer 11,
  // global) three slices. The message queries of core layer j sit at
  // H x j x 16 bytes.
  std::vector<const gpu::TracedDispatch*> ins;
  for (const auto& d : t) {
    if (d.kernel == "br_ctrl_in") ins.push_back(&d);
  }
  ASSERT_EQ(ins.size(), 14u);
  struct Want {
    std::size_t index;  // of the br_ctrl_in dispatch
    std::uint32_t first, count, in_stride;
    u64 layer;
  };
  const Want wants[] = {{0, 0, 3, 0, 6}, {1, 3, 1, 0, 6}, {10, 0, 3, static_cast<std::uint32_t>(RH4 / 4), 11},
                        {11, 3, 1, 0, 11}};
  for (const Want& w : wants) {
    const gpu::TracedDispatch& d = *ins[w.index];
    EXPECT_EQ(word(d, 5, 1), w.first) << w.index;
    EXPECT_EQ(d.grid[1], w.count) << w.index;
    EXPECT_EQ(d.grid[0], 2u) << w.index;  // rows
    EXPECT_EQ(word(d, 5, 3), w.in_stride) << w.index;
    EXPECT_EQ(offset(d, 2), m.message_queries.off + H * (w.layer - 6) * 16) << w.index;
  }
}

}  // namespace
}  // namespace kelvo
