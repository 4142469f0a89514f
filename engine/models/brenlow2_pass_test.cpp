// brenlow2_pass_test.cpp: the host side of a Brenlow 2 pass: every refused
// plan leaves the model as it was, the row tables, segments, slot lengths and
// attention tiles of accepted plans, and the product primitives' kernels.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "engine/models/brenlow2_testing.h"
#include "engine/models/testing/brenlow2_folder.h"
#include "engine/models/testing/temp_dir.h"

namespace kelvo {
namespace {

using testing::TestBrenlow2;
using Plan = metal::PassPlanT<metal::GBuf>;

// A written model folder, a device context and a loaded model for one test. Members are destroyed
// in reverse order, so the model goes before the context it was built on, and the temporary folder
// goes last.
struct Rig {
  explicit Rig(int bits = 4, int rows = 40) {
    fixtures::Brenlow2Spec spec;  // 3 layers, vocabulary 320, window 8
    spec.bits = bits;
    fixtures::write_brenlow2_sparse_folder(dir.path(), spec);
    gpu::DeviceOptions options;
    options.pool_threads = 2;
    ctx = std::make_unique<metal::MetalCtx>(KELVO_BIN_DIR "/kelvo.metallib", gpu::Device::create(options));
    model = std::make_unique<TestBrenlow2>(*ctx, dir.path(), fixtures::brenlow2_config(spec), 0);
    // Three slots of 64 positions and passes of at most 40 rows by default. The refusal cases sit
    // just past these limits: slot 3, position 64, 41 rows and destination 35 (3 slots + 32
    // scratch rows).
    model->allocate(3, 64, rows);
  }
  fixtures::TempDir dir;
  std::unique_ptr<metal::MetalCtx> ctx;
  std::unique_ptr<TestBrenlow2> model;
};

// Segments of (slot, rows, start) one after the other; every row an output.
Plan plan_of(std::initializer_list<std::array<int, 3>> segments) {
  Plan p;
  for (const auto& [slot, count, start] : segments) {
    // The token count so far is the segment's first row, which keeps segments contiguous: {0, 3,
    // 0} then {2, 2, 7} gives first rows 0 and 3.
    p.segments.push_back({slot, static_cast<std::int32_t>(p.tokens.size()), count, start});
    for (int i = 0; i < count; ++i) {
      p.out_rows.push_back(static_cast<std::int32_t>(p.tokens.size()));
      // Rows of one segment share its slot as destination; setup_pass checks the range of
      // destinations, not that they differ.
      p.out_slots.push_back(slot);
      // Wrapped at the vocabulary of 320, so a token stays valid whatever the start position.
      p.tokens.push_back((start + i) % 320);
      p.slots.push_back(slot);
      p.positions.push_back(start + i);
    }
  }
  return p;
}

// Feeds setup_pass one altered plan after another on a single model and expects the exact message
// with the marked state intact, then shows that a valid plan does write.
TEST(Brenlow2Pass, RefusesEveryFaultyPlanBeforeWritingAnything) {
  Rig rig;
  TestBrenlow2& m = *rig.model;
  // Marker lengths that the unaltered plan would replace: it would set slot 0 to 3 and slot 2 to 7
  // + 2 = 9.
  m.slot_len = {11, 12, 13};
  std::memset(m.pass_tokens.ptr(), 0x5a, 16);
  const std::string bad = "bad pass plan: ";
  const std::string kind = "Brenlow 2: this pass kind is not supported yet";
  const struct {
    const char* what;
    std::function<void(Plan&)> change;
    std::string message;
  } cases[] = {
      {"no rows", [](Plan& p) { p = Plan{}; }, "bad pass size"},
      {"41 rows", [](Plan& p) { p = plan_of({{0, 41, 0}}); }, "bad pass size"},
      {"a tree", [](Plan& p) { p.parents.assign(p.tokens.size(), -1); }, kind},
      {"capture", [](Plan& p) { p.capture = true; }, kind},
      {"verify", [](Plan& p) { p.tape = true; }, kind},
      {"a picture", [](Plan& p) { p.images.push_back({0, 1, {}, 0}); }, kind},
      {"snapshot 0", [](Plan& p) { p.snapshot = 0; }, kind},
      {"snapshot -2", [](Plan& p) { p.snapshot = -2; }, bad + "snapshot below -1"},
      {"short slots", [](Plan& p) { p.slots.pop_back(); }, bad + "slots and positions must have one entry per row"},
      {"token 320", [](Plan& p) { p.tokens[1] = 320; }, bad + "token outside the embedding"},
      {"token -1", [](Plan& p) { p.tokens[0] = -1; }, bad + "token outside the embedding"},
      {"slot 3", [](Plan& p) { p.slots[0] = 3; }, bad + "slot outside the model's slots"},
      {"position 64", [](Plan& p) { p = plan_of({{1, 2, 63}}); }, bad + "position outside the slot's context"},
      {"a gap between segments", [](Plan& p) { p.segments[1].first = 4; },
       bad + "segments must cover the rows in order"},
      {"rows past the segments", [](Plan& p) { p.segments.pop_back(); },
       bad + "segments must cover the rows in order"},
      {"an empty segment", [](Plan& p) { p.segments.push_back({2, 5, 0, 0}); },
       bad + "segments must cover the rows in order"},
      {"segment slot 5", [](Plan& p) { p.segments[1].slot = 5; }, bad + "segment slot outside the model's slots"},
      {"a row of another slot", [](Plan& p) { p.slots[4] = 1; }, bad + "a row's slot differs from its segment's"},
      {"positions not from the start", [](Plan& p) { p.segments[0].start = 1; },
       bad + "positions must run up from their segment's start"},
      {"two segments of one slot", [](Plan& p) { p = plan_of({{0, 2, 0}, {0, 2, 2}}); },
       bad + "a slot in two segments"},
      {"destinations short", [](Plan& p) { p.out_slots.pop_back(); },
       bad + "output rows and destinations differ in length"},
      {"output row 5", [](Plan& p) { p.out_rows[0] = 5; }, bad + "output row outside the pass"},
      {"destination 35", [](Plan& p) { p.out_slots[0] = 35; }, bad + "output destination outside the output tables"},
      {"destination -1", [](Plan& p) { p.out_slots[0] = -1; }, bad + "output destination outside the output tables"},
  };
  // The plan being altered has rows 0 to 2 in slot 0 at positions 0 to 2 and rows 3 and 4 in slot
  // 2 at positions 7 and 8, so an index such as slots[4] falls in the second segment.
  for (const auto& c : cases) {
    Plan p = plan_of({{0, 3, 0}, {2, 2, 7}});
    c.change(p);
    try {
      m.setup_pass(p);
      // A non-fatal failure, so the remaining cases still run.
      ADD_FAILURE() << c.what;
    } catch (const std::runtime_error& e) {
      // Whole messages are compared, which also pins the order of the checks: slots[0] = 3 breaks
      // both the slot range and the match with its segment, and the range must be reported.
      EXPECT_EQ(std::string(e.what()), c.message) << c.what;
    }
    EXPECT_EQ(m.slot_len, (std::vector<std::int32_t>{11, 12, 13})) << c.what;
    EXPECT_EQ(m.pass_tokens.ptr<std::uint8_t>()[0], 0x5a) << c.what;
  }
  // Outputs are optional, a scratch row is a destination.
  Plan p = plan_of({{0, 3, 0}});
  // One output from the last row, sent to 34, the highest destination accepted with 3 slots.
  p.out_rows = {2};
  p.out_slots = {34};
  m.setup_pass(p);
  EXPECT_EQ(m.out_dests.ptr<std::int32_t>()[0], 34);
  // Only slot 0 has a segment, so its length becomes 0 + 3 and the other two keep their markers.
  EXPECT_EQ(m.slot_len, (std::vector<std::int32_t>{3, 12, 13}));
}

TEST(Brenlow2Pass, WritesRowTablesSlotLengthsAndSixteenRowTilesFrom32Rows) {
  Rig rig;
  TestBrenlow2& m = *rig.model;
  // 20 rows of slot 0 from position 5, then 13 of slot 2 from 0: 33 rows.
  const Plan p = plan_of({{0, 20, 5}, {2, 13, 0}});
  m.setup_pass(p);
  // A slot's new length is its segment's start plus its rows: 5 + 20 = 25 and 0 + 13 = 13.
  EXPECT_EQ(m.slot_len, (std::vector<std::int32_t>{25, 0, 13}));
  EXPECT_EQ(std::memcmp(m.pass_tokens.ptr(), p.tokens.data(), 33 * 4), 0);
  EXPECT_EQ(std::memcmp(m.pass_slots.ptr(), p.slots.data(), 33 * 4), 0);
  EXPECT_EQ(std::memcmp(m.pass_positions.ptr(), p.positions.data(), 33 * 4), 0);
  EXPECT_EQ(std::memcmp(m.pass_segments.ptr(), p.segments.data(), 2 * 16), 0);
  EXPECT_EQ(std::memcmp(m.out_rows.ptr(), p.out_rows.data(), 33 * 4), 0);
  const std::int32_t* in_segment = m.row_in_segment.ptr<std::int32_t>();
  EXPECT_EQ(in_segment[19], 19);
  // The index within the segment restarts at row 20, where slot 2 begins, so row 32 is 32 - 20 =
  // 12.
  EXPECT_EQ(in_segment[20], 0);
  EXPECT_EQ(in_segment[32], 12);
  ASSERT_EQ(m.tile_count, 3u);
  // Tiles do not cross segments: slot 0's 20 rows split into 16 and 4, the second starting at
  // position 5 + 16 = 21, and slot 2 opens a new tile at row 20.
  const std::int32_t want[3][4] = {{0, 16, 0, 5}, {16, 4, 0, 21}, {20, 13, 2, 0}};
  EXPECT_EQ(std::memcmp(m.attention_tiles.ptr(), want, sizeof want), 0);

  // 31 rows build no tiles; 32 rows of one segment build two.
  m.setup_pass(plan_of({{1, 31, 0}}));
  // The count must drop from 3 to 0, since tiles left from the previous pass would describe other
  // rows.
  EXPECT_EQ(m.tile_count, 0u);
  m.setup_pass(plan_of({{1, 32, 0}}));
  EXPECT_EQ(m.tile_count, 2u);
  // The length is replaced, not added to: passes of 31 and then 32 rows from position 0 leave 32.
  EXPECT_EQ(m.slot_len[1], 32);
}

// Encodes one quantised and one float product per case and reads the kernel names and group counts
// from the device's dispatch trace. The 8-row and 9-row cases lie on either side of the vector
// kernels' limit.
TEST(Brenlow2Pass, ProductsTakeTheVectorKernelOnlyForTheirWidths) {
  struct Case {
    int bits;
    std::uint32_t rows;
    bool output_projection;  // K = 384 instead of the hidden 2304
    const char* kernel;
  };
  // 2304 is a multiple of 256, not of 512: a 4-bit matrix over the hidden
  // size takes qmm4 even for one row, an 8-bit one qmv8_r1.
  const Case cases[] = {{4, 1, false, "qmm4"}, {8, 1, false, "qmv8_r1"}, {8, 8, false, "qmv8_r8"},
                        {8, 9, false, "qmm8"}, {8, 1, true, "qmm8"}};
  for (const Case& c : cases) {
    // The code width is fixed when the folder is written, so each case needs its own model.
    Rig rig(c.bits);
    TestBrenlow2& m = *rig.model;
    rig.ctx->device->trace_dispatches(true);
    const QLinear& W = c.output_projection ? m.layers[0].wo_ud : m.layers[0].wq_du;
    auto cb = rig.ctx->queue->command_buffer();
    gpu::ComputeEncoder* enc = cb->compute_encoder(gpu::DispatchType::kConcurrent);
    m.linear(enc, W, {}, 2304, {}, 384, c.rows);
    m.dense(enc, m.layers[0].attn_sink_proj, 3, 2304, {}, 2304, {}, 3, c.rows, false);
    // The buffer is never committed: only the encoded dispatches matter, which is why empty input
    // and output buffers can be bound.
    enc->end_encoding();
    const auto trace = rig.ctx->device->dispatch_trace();
    ASSERT_EQ(trace.size(), 2u);
    EXPECT_EQ(trace[0].kernel, c.kernel) << c.bits << " " << c.rows;
    const bool vector = trace[0].kernel.rfind("qmv", 0) == 0;
    const std::uint64_t N = W.out_dim;
    // Group counts round up: a vector group covers 8 outputs, a matrix group 32 outputs by 32
    // rows, so 9 rows still take one group in the second dimension.
    EXPECT_EQ(trace[0].grid[0], vector ? (N + 7) / 8 : (N + 31) / 32);
    EXPECT_EQ(trace[0].grid[1], vector ? 1u : (c.rows + 31) / 32);
    EXPECT_EQ(trace[0].group_size[0], vector ? 64u : 128u);
    EXPECT_EQ(trace[1].kernel, "br_dense");
    // The float product has a single kernel for any row count, in groups of 8 rows: 8 rows take
    // one group, 9 take two.
    EXPECT_EQ(trace[1].grid[1], (c.rows + 7) / 8);
  }
}

}  // namespace
}  // namespace kelvo
