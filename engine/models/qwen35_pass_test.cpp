// qwen35_pass_test.cpp: the pass plan's checks and tables, the embedding and
// the head run on the device against float64, the head's kernels in the
// dispatch trace, and the kept hidden rows and taps.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "engine/models/qwen35_test_model.h"
#include "engine/models/testing/reference.h"

namespace kelvo {
namespace {

using fixtures::ModelSpec;
using testing::names;
using testing::TestQwen35;
using testing::trace;
using testing::words;
using u32 = std::uint32_t;
using Model = testing::TestModel;
using Plan = metal::PassPlanT<metal::GBuf>;

// kRows lies above 32 on purpose: a plan of 33 rows passes the size check and reaches the limits
// for tapes and trees.
constexpr int kSlots = 4, kTokens = 64, kRows = 40;

// `layers` full-attention layers of hidden 512 over the 320-token
// vocabulary, or the small Qwen4 model; 4 slots (or `slots`), 64 tokens, 40
// pass rows (or `rows`).
std::unique_ptr<Model> load(bool qwen4 = false, int slots = kSlots, int rows = kRows, bool tied = true,
                            int layers = 1) {
  ModelSpec spec;
  if (qwen4) {
    // Setting hc_count is what makes the engine take its Qwen4 branches.
    spec.layers = 2;
    spec.full_attention_interval = 2;
    spec.qwen4.hc_count = 2;
    spec.qwen4.ple_layer = -1;
    spec.experts = 2;
  } else {
    spec.layers = layers;
    spec.full_attention_interval = 1;
  }
  spec.tied = tied;
  auto m = testing::load_test_model(spec);
  // The Qwen4 model gets 128 tokens per slot because the sparse attention test needs position 67,
  // which 64 tokens would refuse.
  m->q->allocate(slots, qwen4 ? 128 : kTokens, rows);
  return m;
}

using testing::plan_of;
using testing::SegSpec;

// Compares the whole message, prefix included. An exception of another type is not caught here and
// fails the test by itself.
void expect_throw(const std::function<void()>& f, const std::string& message) {
  try {
    f();
    ADD_FAILURE() << "no throw, expected " << message;
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), message);
  }
}

// Copies the full allocated length, not just the rows in use, so a write past a plan's rows shows
// up as well.
std::vector<std::uint8_t> bytes(const metal::GBuf& b) {
  const auto* p = b.ptr<const std::uint8_t>();
  return std::vector<std::uint8_t>(p, p + b.buf->length());
}

// Each case edits a copy of one good plan, expects the exact message and then looks for a changed
// byte in the tables, which were filled with 0xab. This holds setup_pass to finishing its checks
// before the first write.
TEST(Qwen35Pass, SetupRefusesABadPlanBeforeWritingAnyTable) {
  auto m = load();
  TestQwen35& q = *m->q;
  // A good plan: slot 0 rows 0-2 from position 5, slot 2 rows 3-4 from 0.
  const Plan good = plan_of({{0, 3, 5}, {2, 2, 0}});
  // The edit receives a fresh copy of the good plan, and the message is the complete text of the
  // exception.
  struct Case {
    const char* what;
    std::function<void(Plan&)> edit;
    std::string message;
  };
  const std::string bad = "bad pass plan: ";
  // Adds a span without features; `positions` is the length of the position list, so a case can
  // make it too short for its rows.
  auto image = [](Plan& p, int first, int count, int positions) {
    p.images.push_back({first, count, {}, 0});
    p.image_positions.assign(static_cast<std::size_t>(positions), 1);
  };
  const std::vector<Case> cases = {
      {"no rows", [](Plan& p) { p = Plan{}; }, "bad pass size"},
      {"pass_rows + 1 rows", [](Plan& p) { p = plan_of({{0, kRows + 1, 0}}); }, "bad pass size"},
      {"token = vocabulary", [](Plan& p) { p.tokens[1] = 320; }, bad + "token outside the vocabulary"},
      {"negative token", [](Plan& p) { p.tokens[4] = -1; }, bad + "token outside the vocabulary"},
      {"a short slot list", [](Plan& p) { p.slots.pop_back(); }, bad + "slots and positions must have one entry per row"},
      {"slot = slots", [](Plan& p) { p.slots[3] = p.slots[4] = p.segments[1].slot = kSlots; },
       bad + "slot outside the model's slots"},
      {"position = tokens per slot",
       [](Plan& p) { p = plan_of({{1, 2, kTokens - 1}}); }, bad + "position outside the slot's tokens"},
      {"a gap between segments", [](Plan& p) { p.segments[1].first = 4; }, bad + "segments must cover the rows in order"},
      {"a row no segment covers", [](Plan& p) { p.segments[1].count = 1; }, bad + "segments must cover the rows in order"},
      {"an empty segment", [](Plan& p) { p.segments.push_back({3, 5, 0, 0}); },
       bad + "segments must cover the rows in order"},
      {"a row of another slot", [](Plan& p) { p.slots[1] = 2; }, bad + "a row's slot differs from its segment's"},
      {"one slot in two segments", [](Plan& p) { p.slots[3] = p.slots[4] = p.segments[1].slot = 0; },
       bad + "a slot in two segments"},
      {"positions off the segment's start", [](Plan& p) { p.positions[2] = 9; },
       bad + "positions must run up from their segment's start"},
      {"destinations shorter than rows",
       [](Plan& p) {
         // Both entries would be valid rows; only the missing second destination is wrong.
         p.out_rows = {0, 1};
         p.out_slots = {0};
       },
       bad + "output rows and destinations differ in length"},
      {"an output row past the rows",
       [](Plan& p) {
         // The good plan has rows 0-4, so 5 is the first index outside.
         p.out_rows = {5};
         p.out_slots = {0};
       },
       bad + "output row outside the pass"},
      {"a destination past the scratch rows",
       [](Plan& p) {
         // Destinations run from 0 to 35 here, which makes 36 the first one refused.
         p.out_rows = {2};
         p.out_slots = {kSlots + 32};
       },
       bad + "output destination outside the output tables"},
      {"more outputs than rows",
       [](Plan& p) {
         // All six entries are valid rows and destinations, so nothing but the count can refuse
         // them.
         p.out_rows = {0, 1, 2, 3, 4, 4};
         p.out_slots = {0, 0, 0, 0, 0, 0};
       },
       bad + "more output rows than rows"},
      {"a snapshot pass with another slot's rows", [](Plan& p) { p.snapshot = 0; },
       bad + "a snapshot pass holds its slot's rows only"},
      {"a tape of 33 rows",
       [](Plan& p) {
         // 33 rows fit in the 40 of a pass, so the tape limit is what stops this plan.
         p = plan_of({{0, 33, 0}});
         p.tape = true;
       },
       bad + "a verify pass holds at most 32 rows"},
      {"a tree parent after its row", [](Plan& p) { p.parents = {-1, 2, 0, -1, 3}; },
       bad + "a tree parent must precede its row within its segment"},
      {"a tree parent in another segment", [](Plan& p) { p.parents = {-1, 0, 0, 2, 3}; },
       bad + "a tree parent must precede its row within its segment"},
      {"a tree cache position past the tokens",
       [](Plan& p) {
         // The segment starts on the last token. plan_of's own positions would reach 64 and fail
         // the row check, so they are replaced by 3 and 4; the second row's cache position, 63 +
         // 1, is then what fails.
         p = plan_of({{0, 2, kTokens - 1}});
         p.positions = {3, 4};
         p.parents = {-1, 0};
       },
       bad + "tree cache position outside the slot's tokens"},
      {"a tree of 33 rows",
       [](Plan& p) {
         // 8 + 8 + 8 + 9 rows: the total is tested before the segments are walked, so the 33 rows
         // are refused before the segment of 9 is looked at.
         p = plan_of({{0, 8, 0}, {1, 8, 0}, {2, 8, 0}, {3, 9, 0}});
         p.parents.assign(33, -1);
       },
       "bad tree pass"},
      {"a tree one parent short", [](Plan& p) { p.parents = {-1, 0, 1, -1}; }, "bad tree pass"},
      {"a tree segment of 9 rows",
       [](Plan& p) {
         // 9 rows are well below the table's 32, which leaves the limit of 8 per segment as the
         // reason.
         p = plan_of({{0, 9, 0}});
         p.parents.assign(9, -1);
       },
       "bad tree pass"},
      {"a picture span past the last row", [&](Plan& p) { image(p, 3, 3, 9); }, "bad image rows"},
      {"too few picture positions", [&](Plan& p) { image(p, 3, 2, 5); }, "bad image rows"},
      {"a picture span past its feature rows",
       [&](Plan& p) {
         // Rows 3-4 with six positions pass the span check, so the feature check is reached.
         image(p, 3, 2, 6);
         p.images[0].features = m->ctx->alloc(2 * 512 * 4);
         // Two rows from feature row 1 need 3 * 512 * 4 = 6144 bytes; the buffer has 4096.
         p.images[0].feature_row = 1;
       },
       bad + "a picture span reaches past its feature rows"},
  };
  q.set_rope_delta(2, 7);  // so that "rope3" would be written
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The tables setup_pass writes. A new table has to be added here to be covered.
    const std::vector<const metal::GBuf*> tables = {&q.pass_tokens, &q.pass_slots, &q.pass_positions,
                                                    &q.pass_segments, &q.rope3, &q.tree, &q.out_rows, &q.out_dests};
    // Filled again for each case, so that a write in one case is not reported by the next.
    for (const metal::GBuf* b : tables) std::memset(b->ptr(), 0xab, b->buf->length());
    Plan p = good;
    c.edit(p);
    expect_throw([&] { q.setup_pass(p); }, c.message);
    // Compared even if the message was wrong, since expect_throw records a failure without ending
    // the test.
    for (std::size_t i = 0; i < tables.size(); ++i) {
      EXPECT_EQ(bytes(*tables[i]), std::vector<std::uint8_t>(tables[i]->buf->length(), 0xab)) << "table " << i;
    }
  }
}

TEST(Qwen35Pass, SetupWritesThePlanTablesAndThePerPassValues) {
  auto m = load();
  TestQwen35& q = *m->q;
  // Exactly pass_rows rows, text only, every rope delta 0: "rope3" untouched.
  std::memset(q.rope3.ptr(), 0xab, q.rope3.buf->length());
  // Taken before the pass, to show afterwards that a text pass without deltas left the table
  // alone.
  const std::vector<std::uint8_t> rope = bytes(q.rope3);
  // Rows 0-29 are slot 1 at positions 20-49, rows 30-39 slot 3 at 0-9. Hence the context of 50 and
  // the longest segment of 30 expected below.
  Plan p = plan_of({{1, 30, 20}, {3, 10, 0}});
  // The last row of each segment, the second also being the last row of the pass.
  p.out_rows = {29, 39};
  // One slot and the last scratch row, 35, the highest destination allowed.
  p.out_slots = {1, kSlots + 31};
  q.setup_pass(p);
  EXPECT_TRUE(std::equal(p.tokens.begin(), p.tokens.end(), q.pass_tokens.ptr<const std::int32_t>()));
  EXPECT_TRUE(std::equal(p.slots.begin(), p.slots.end(), q.pass_slots.ptr<const std::int32_t>()));
  EXPECT_TRUE(std::equal(p.positions.begin(), p.positions.end(), q.pass_positions.ptr<const std::int32_t>()));
  // Two segment records of 16 bytes each.
  EXPECT_EQ(std::memcmp(q.pass_segments.ptr(), p.segments.data(), 32), 0);
  EXPECT_EQ(std::memcmp(q.out_rows.ptr(), p.out_rows.data(), 8), 0);
  EXPECT_EQ(std::memcmp(q.out_dests.ptr(), p.out_slots.data(), 8), 0);
  EXPECT_EQ(q.pass_row_count, 40u);
  EXPECT_EQ(q.pass_context, 50u);
  EXPECT_EQ(q.pass_longest_seg, 30u);
  EXPECT_FALSE(q.pass_rope3);
  EXPECT_FALSE(q.pass_tree);
  EXPECT_EQ(bytes(q.rope3), rope);

  // One slot with a delta: every row's three components = position + its slot's delta.
  q.set_rope_delta(3, 100);
  // Slot 1 has no delta, yet its rows are written too: one slot with a delta turns the table on
  // for the whole pass. Positions 4 and 5 of slot 3 become 104 and 105.
  p = plan_of({{1, 2, 20}, {3, 2, 4}});
  q.setup_pass(p);
  EXPECT_TRUE(q.pass_rope3);
  EXPECT_EQ(std::vector<std::int32_t>(q.rope3.ptr<std::int32_t>(), q.rope3.ptr<std::int32_t>() + 12),
            (std::vector<std::int32_t>{20, 20, 20, 21, 21, 21, 104, 104, 104, 105, 105, 105}));

  // Two picture spans take image_positions one after the other; the second
  // ends at the last row.
  q.set_rope_delta(3, 0);
  // The delta is back at 0, so only the pictures can switch the table on.
  p = plan_of({{0, 6, 0}});
  // Rows 1-2 and 4-5 are picture rows; rows 0 and 3 between them must keep their plain positions.
  p.images = {{1, 2, {}, 0}, {4, 2, {}, 0}};
  // Four picture rows take twelve rising values, so a span reading from the wrong place would be
  // seen: the second has to begin at 1006.
  for (int i = 0; i < 12; ++i) p.image_positions.push_back(1000 + i);
  q.setup_pass(p);
  EXPECT_EQ(std::vector<std::int32_t>(q.rope3.ptr<std::int32_t>(), q.rope3.ptr<std::int32_t>() + 18),
            (std::vector<std::int32_t>{0, 0, 0, 1000, 1001, 1002, 1003, 1004, 1005, 3, 3, 3, 1006, 1007, 1008,
                                       1009, 1010, 1011}));
}

TEST(Qwen35Pass, TreeRecordsCarryParentsAncestorMasksAndCachePositions) {
  auto m = load();
  TestQwen35& q = *m->q;
  // Slot 0: a chain of 2 rows; slot 1 from row 2: a root, its child, a second
  // child and a grandchild under the first child.
  Plan p = plan_of({{0, 2, 30}, {1, 4, 10}});
  // Rows 3 and 4 are siblings and share position 11, although their cache positions are 11 and 12.
  // plan_of's rising positions cannot express that.
  p.positions = {30, 31, 10, 11, 11, 12};
  // Parents are rows of the whole pass: the 2 of rows 3 and 4 is slot 1's root, the first row of
  // its segment.
  p.parents = {-1, 0, -1, 2, 2, 3};
  // A tree may also record a tape; its 6 rows stay below the limit of 32.
  p.tape = true;
  q.setup_pass(p);
  EXPECT_TRUE(q.pass_tree);
  // Mirrors the 16 bytes of a table record, whose own type is local to the engine's source file.
  struct Record {
    std::int32_t parent;
    u32 mask;
    std::int32_t start, cache;
  };
  const auto* r = q.tree.ptr<const Record>();
  // Columns are parent, mask, start and cache position. Row 5 has index 3 in its segment, so its
  // mask is 8 plus its parent's 3, which is 11; row 4 has index 2 and hangs off the root, so 4 + 1
  // = 5.
  const std::vector<std::vector<std::int64_t>> want = {
      {-1, 1, 30, 30}, {0, 3, 30, 31}, {-1, 1, 10, 10}, {2, 3, 10, 11}, {2, 5, 10, 12}, {3, 11, 10, 13}};
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ((std::vector<std::int64_t>{r[i].parent, r[i].mask, r[i].start, r[i].cache}), want[i]) << "row " << i;
  }
  // 32 rows in four segments of 8 are accepted (the 33rd is refused above).
  p = plan_of({{0, 8, 0}, {1, 8, 0}, {2, 8, 0}, {3, 8, 0}});
  p.parents.assign(32, -1);
  for (int i = 0; i < 32; ++i) {
    // Links each segment into one chain; rows 0, 8, 16 and 24 stay roots, because a parent may not
    // lie in another segment.
    if (i % 8 != 0) p.parents[i] = i - 1;
  }
  q.setup_pass(p);
  // r still points at the table, which the second setup has rewritten. The end of a chain of 8 has
  // bits 0-7 set, 255.
  EXPECT_EQ(r[31].mask, 255u);
}

TEST(Qwen35Pass, Qwen4RefusesTreesCaptureWithoutItsHeadAndLongVerifyPasses) {
  auto m = load(true);
  TestQwen35& q = *m->q;
  Plan p = plan_of({{0, 32, 0}});
  p.tape = true;
  // 32 rows with a tape are the most allowed, and must not throw.
  q.setup_pass(p);
  p = plan_of({{0, 33, 0}});
  p.tape = true;
  // The Qwen4 text, not the "bad pass plan" one, shows that the model's own check comes first.
  expect_throw([&] { q.setup_pass(p); }, "A Qwen4 speculative pass holds at most 32 rows.");
  p = plan_of({{0, 2, 0}});
  p.parents = {-1, 0};
  expect_throw([&] { q.setup_pass(p); }, "Qwen4 does not take tree or feature-capture passes.");
  // Without the parents, the capture flag alone has to cause the refusal.
  p.parents.clear();
  p.capture = true;
  expect_throw([&] { q.setup_pass(p); }, "Qwen4 does not take tree or feature-capture passes.");
  // Having a drafter is not enough: the capture is still refused until it is marked as MTP below.
  q.drafter.reset(new Qwen35::Drafter);
  expect_throw([&] { q.setup_pass(p); }, "Qwen4 does not take tree or feature-capture passes.");
  q.drafter->is_mtp = true;
  // The same plan now passes, so only the kind of drafter made the difference.
  q.setup_pass(p);
  // Sparse attention from context / 4 > budget 64 / 4, that is context 68 on.
  q.setup_pass(plan_of({{1, 1, 66}}));
  // Position 66 makes the context 67, and 67 / 4 rounds down to 16, which is not above 64 / 4 =
  // 16.
  EXPECT_FALSE(q.pass_sparse);
  q.setup_pass(plan_of({{1, 1, 67}}));
  EXPECT_TRUE(q.pass_sparse);
  EXPECT_EQ(q.pass_context, 68u);

  // The embedding tiles "x" into both streams of every row.
  const Plan e = plan_of({{0, 3, 0}});
  q.setup_pass(e);
  const auto t = trace(*m, [&](gpu::ComputeEncoder* enc) { q.encode_embed(enc, e); });
  ASSERT_EQ(names(t), (std::vector<std::string>{"embed4", "hc_tile"}));
  // One thread per value of a row and one grid line per row: 512 by 3, in groups of 256.
  EXPECT_EQ((std::vector<std::uint64_t>{t[1].grid[0], t[1].grid[1], t[1].group_size[0]}),
            (std::vector<std::uint64_t>{512, 3, 256}));
  // The constants are the hidden size and the number of streams.
  EXPECT_EQ(words(t[1], 2), (std::vector<u32>{512, 2}));
  // Such a command buffer does not keep its buffers alive, so the model has to outlive the wait
  // below.
  auto cb = m->ctx->queue->command_buffer_with_unretained_references();
  // On a concurrent encoder dispatches may overlap, so the comparison below also depends on the
  // barriers encode_embed places itself.
  gpu::ComputeEncoder* enc = cb->compute_encoder(gpu::DispatchType::kConcurrent);
  q.encode_embed(enc, e);
  enc->end_encoding();
  cb->commit();
  metal::wait_checked(*cb);
  for (int r = 0; r < 3; ++r) {
    for (int s = 0; s < 2; ++s) {
      // Streams of one row lie side by side: stream s of row r starts at (r * 2 + s) * 512.
      EXPECT_EQ(std::memcmp(q.streams.ptr<float>() + (r * 2 + s) * 512, q.x.ptr<float>() + r * 512, 512 * 4), 0)
          << "row " << r << " stream " << s;
    }
  }
}

TEST(Qwen35Pass, TheHeadRecordsNormProductAndOneOrTwoStageStatistics) {
  auto m = load();
  TestQwen35& q = *m->q;
  // The counts where the kernels change: nothing for 0, a separate product kernel for 1, the last
  // two-stage statistics at 32 and the first one-stage at 33.
  for (u32 n : {0u, 1u, 32u, 33u}) {
    SCOPED_TRACE(std::to_string(n) + " output rows");
    const auto t = trace(*m, [&](gpu::ComputeEncoder* enc) { q.encode_head(enc, n); });
    if (n == 0) {
      // Without output rows not even the norm may be recorded.
      EXPECT_TRUE(t.empty());
      continue;
    }
    std::vector<std::string> want = {"rmsnorm"};
    if (n == 1) {
      want.push_back("qmv4s4");
    } else if (n == 32) {
      want.push_back("qmv8t_s8t1b4");
    } else {
      // 33 rows take two product dispatches, a second kernel following the one that 32 rows use
      // alone.
      want.insert(want.end(), {"qmv8t_s8t1b4", "qmv8t_s8t1b1"});
    }
    if (n > 32) {
      want.push_back("row_stats");
    } else {
      want.insert(want.end(), {"row_stats_p1", "row_stats_p2"});
    }
    EXPECT_EQ(names(t), want);
    EXPECT_EQ(words(t[0], 3)[2], 1u) << "the norm gathers the output rows";
    // The constants are bound at index 4 in the one-stage kernel and at 5 in the second of the two
    // stages. The leading 320 and 64 are the vocabulary and the candidates kept per row.
    EXPECT_EQ(words(t.back(), n > 32 ? 4 : 5), (std::vector<u32>{320, 64, 320}));
    if (n > 32) {
      // The one-stage kernel runs over the output rows alone, one grid entry for each.
      EXPECT_EQ(t.back().grid[0], 33u);
      EXPECT_EQ(t.back().group_size[0], 1024u);
    } else {
      // The first stage is the last dispatch but one, however many products came before it.
      const gpu::TracedDispatch& p1 = t[t.size() - 2];
      EXPECT_EQ((std::vector<std::uint64_t>{p1.grid[0], p1.grid[1], p1.group_size[0]}),
                (std::vector<std::uint64_t>{16, n, 1024}));
      EXPECT_EQ((std::vector<std::uint64_t>{t.back().grid[0], t.back().group_size[0]}),
                (std::vector<std::uint64_t>{n, 256}));
    }
  }
}

// One pass of setup, embedding and head on the device.
void run_pass(Model& m, const Plan& p) {
  TestQwen35& q = *m.q;
  // The tables have to be filled before the device reads them, so this comes ahead of the commit.
  q.setup_pass(p);
  auto cb = m.ctx->queue->command_buffer_with_unretained_references();
  gpu::ComputeEncoder* enc = cb->compute_encoder(gpu::DispatchType::kConcurrent);
  q.encode_embed(enc, p);
  // The head takes its row count from the plan, the same list setup_pass copied into the output
  // tables.
  q.encode_head(enc, static_cast<u32>(p.out_rows.size()));
  enc->end_encoding();
  cb->commit();
  // after_pass reads device results from host memory, so it may not run before the wait returns.
  metal::wait_checked(*cb);
  q.after_pass(p);
}

// A plan of `rows` rows over slots 0 and 1 whose first `outputs` rows go to
// destinations from the last scratch row down; rows 1-2 take picture
// features (from feature row 1), row 3 a picture span without features.
Plan output_plan(Model& m, int rows, int outputs, metal::GBuf* features) {
  // With 36 rows, slot 0 has rows 0-17 from position 3 and slot 1 rows 18-35 from 0. With 6 rows
  // the second span, row 3, is slot 1's first row.
  Plan p = plan_of({{0, rows / 2, 3}, {1, rows - rows / 2, 0}});
  for (int i = 0; i < outputs; ++i) {
    p.out_rows.push_back(i);
    // Destinations fall as rows rise, so code that mixed up an output's index with its destination
    // would fail. Output 0 goes to 35, and a 33rd output passes the scratch rows and lands on slot
    // 3.
    p.out_slots.push_back(kSlots + 31 - i);
  }
  *features = m.ctx->alloc(3 * 512 * 4);
  // Varied values, so a shifted row or column is noticed.
  for (int i = 0; i < 3 * 512; ++i) features->ptr<float>()[i] = std::sin(0.37f * static_cast<float>(i));
  // Starting at feature row 1 makes pass row r use feature row r for rows 1 and 2, which lets the
  // tests index the features by pass row. Feature row 0 is not used.
  p.images = {{1, 2, *features, 1}, {3, 1, {}, 0}};
  // Three components for each of the three picture rows.
  p.image_positions.assign(9, 2);
  return p;
}

TEST(Qwen35Pass, APassGivesFloat64LogitsExactStatisticsAndTheTopCandidates) {
  for (bool tied : {true, false}) {
    SCOPED_TRACE(tied ? "tied head" : "own head");
    auto m = load(false, kSlots, kRows, tied);
    TestQwen35& q = *m->q;
    // Switched on before the passes, because after_pass copies hidden rows only while it is on.
    q.keep_hidden(true);
    const SafeTensors& st = q.weights();
    const fixtures::QuantizedView embed(st, "model.embed_tokens");
    // A tied head multiplies by the embedding table, so the reference reads the same weights for
    // both.
    const fixtures::QuantizedView head(st, tied ? "model.embed_tokens" : "lm_head");
    const int H = 512, V = 320;
    // One row, a few rows and more than 32 take different product and statistics kernels.
    for (int outputs : {1, 5, 33}) {
      SCOPED_TRACE(std::to_string(outputs) + " output rows");
      metal::GBuf features;
      const Plan p = output_plan(*m, 36, outputs, &features);
      run_pass(*m, p);
      for (int i = 0; i < outputs; ++i) {
        const int row = p.out_rows[i], dest = p.out_slots[i];
        // float64: the row's input (embedding or feature row), normalised.
        std::vector<double> xr(H), y(H);
        double ss = 0;
        for (int k = 0; k < H; ++k) {
          // Row 3 lies in a span without features, so it is expected to hold its token's embedding
          // like a text row.
          xr[k] = row == 1 || row == 2 ? features.ptr<float>()[row * H + k] : embed.value(p.tokens[row], k);
          ss += xr[k] * xr[k];
        }
        // No layer runs between embedding and head here, so the head's norm is applied to the
        // input itself: divide by the root of the mean square plus epsilon, then scale by the
        // weight.
        const double inv = 1.0 / std::sqrt(ss / H + static_cast<double>(q.config.rms_norm_eps));
        for (int k = 0; k < H; ++k) {
          y[k] = xr[k] * inv * (fixtures::float_at(st, "model.norm.weight", k) + q.norm_offset);
          ASSERT_NEAR(q.hidden(dest)[k], y[k], 1e-5 * (std::fabs(y[k]) + 1)) << "kept hidden " << k;
        }
        const float* l = q.logits(dest);
        for (int v = 0; v < V; ++v) {
          double want = 0, abs = 0, bound = 0;
          // The error bound is built in groups of 64 columns, 8 of them for hidden size 512, each
          // with its own largest input.
          for (int g = 0; g < H / 64; ++g) {
            double amax = 0, wsum = 0;
            for (int k = 64 * g; k < 64 * g + 64; ++k) {
              const double w = head.value(v, k);
              want += y[k] * w;
              abs += std::fabs(y[k] * w);
              amax = std::max(amax, std::fabs(y[k]));
              wsum += std::fabs(w);
            }
            // If each input of the group is off by at most amax / 254, the group's sum is off by
            // at most that times the sum of the absolute weights.
            bound += amax / 254 * wsum;
          }
          // The group bound with 1% to spare, plus a relative and an absolute term for float
          // rounding.
          ASSERT_NEAR(l[v], want, bound * 1.01 + 1e-5 * abs + 1e-6) << "row " << row << " logit " << v;
        }
        // Statistics of the engine's own logits in float64, and their top 64.
        double mx = -INFINITY, s = 0, moment = 0;
        // Subtracting the largest logit first keeps each exponential at 1 or below, so none
        // overflows.
        for (int v = 0; v < V; ++v) mx = std::max(mx, static_cast<double>(l[v]));
        for (int v = 0; v < V; ++v) {
          const double e = std::exp(l[v] - mx);
          s += e;
          moment += e * (l[v] - mx);
        }
        const RowStats& rs = *q.stats(dest);
        // Compared exactly, because the maximum is one of the logits and not a computed value.
        EXPECT_EQ(rs.max_logit, static_cast<float>(mx));
        // The logarithm of the sum of exponentials, with the subtracted maximum added back.
        EXPECT_NEAR(rs.log_norm, mx + std::log(s), 1e-4 * std::fabs(mx + std::log(s)));
        // The entropy is log s minus the mean shifted logit, and the shift cancels out. Two equal
        // logits alone would give s = 2, moment 0 and entropy log 2.
        const double entropy = std::log(s) - moment / s;
        EXPECT_NEAR(rs.entropy, entropy, 1e-4 * entropy);
        std::vector<int> order(V);
        for (int v = 0; v < V; ++v) order[v] = v;
        // The stable sort leaves equal logits in token order, so the engine has to rank the lower
        // token first on a tie.
        std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return l[a] > l[b]; });
        // ASSERT, because the loop below reads 64 candidates.
        ASSERT_EQ(rs.count, 64u);
        for (int c = 0; c < 64; ++c) {
          EXPECT_EQ(q.cands(dest)[c].token, order[c]) << "candidate " << c;
          EXPECT_EQ(q.cands(dest)[c].logit, l[order[c]]);
        }
      }
      // The rows no output names keep the zeros keep_hidden made.
      for (int r : {0, 1}) {
        // Even 33 outputs only reach down to destination 3, so 0 and 1 are not written in any of
        // the passes.
        EXPECT_TRUE(std::all_of(q.hidden(r), q.hidden(r) + H, [](float v) { return v == 0.0f; })) << "row " << r;
      }
    }
  }
}

TEST(Qwen35Pass, ThirtyTwoAndThirtyThreeOutputRowsAgree) {
  auto m = load();
  TestQwen35& q = *m->q;
  const int V = 320;
  metal::GBuf features;
  // 32 output rows use the two-stage statistics and 33 the one-stage kernel; both have to give the
  // same bytes.
  run_pass(*m, output_plan(*m, 36, 32, &features));
  // Copied out, because the second pass writes to the same destinations. They are 4 to 35, one
  // block starting at kSlots.
  std::vector<float> logits32(q.logits(kSlots), q.logits(kSlots) + 32 * V);
  // 16 bytes of statistics and 1024 bytes of candidates per row.
  std::vector<std::uint8_t> stats32(32 * 16), cands32(32 * 1024);
  std::memcpy(stats32.data(), q.stats(kSlots), stats32.size());
  std::memcpy(cands32.data(), q.cands(kSlots), cands32.size());
  // The features are allocated anew with the same values, so the first 32 outputs have identical
  // inputs.
  const Plan p33 = output_plan(*m, 36, 33, &features);
  run_pass(*m, p33);
  // Destinations kSlots + 31 - i: the 32 rows of both passes are the same ones.
  EXPECT_EQ(std::memcmp(logits32.data(), q.logits(kSlots), logits32.size() * 4), 0);
  EXPECT_EQ(std::memcmp(stats32.data(), q.stats(kSlots), stats32.size()), 0);
  for (int r = 0; r < 32; ++r) {
    const u32 count = q.stats(kSlots + r)->count;
    // Only the `count` entries of 8 bytes are compared; what lies behind them in a row's area is
    // left out.
    EXPECT_EQ(std::memcmp(cands32.data() + r * 1024, q.cands(kSlots + r), count * 8), 0) << "row " << r;
  }
}

TEST(Qwen35Pass, KeptHiddenRowsAndTapsFollowTheOutputDestinations) {
  // Eight layers make 3 and 7 valid taps, and 512 pass rows exceed slots plus scratch rows, so the
  // pass size decides the stride.
  auto m = load(false, kSlots, 512, true, 8);
  TestQwen35& q = *m->q;
  const int H = 512;
  q.keep_hidden(true);
  Plan p = plan_of({{0, 3, 0}, {2, 2, 0}});
  p.out_rows = {1, 4};
  // Outputs 0 and 1 go to destinations far apart, 2 and 35, so a copy by output index would be
  // caught.
  p.out_slots = {2, kSlots + 31};
  q.set_taps({3, 7});
  EXPECT_EQ(q.taps(), 2);
  EXPECT_EQ(q.tap_stride, 512);
  // Two taps, each a block of 512 rows of 512 floats.
  EXPECT_EQ(q.taps_buf.buf->length(), 2u * H * 512 * 4);
  EXPECT_EQ(q.tap(0, 2), nullptr);
  EXPECT_EQ(q.tap(0, -1), nullptr);
  // The layers' captures of this pass, as capture_taps leaves them.
  for (int t = 0; t < 2; ++t) {
    for (int j = 0; j < 2; ++j) {
      // run_pass runs no layers, so the blocks are filled by hand: 1 and 2 for the first tap's
      // outputs, 11 and 12 for the second's.
      std::fill_n(q.taps_buf.ptr<float>() + (t * 512 + j) * H, H, static_cast<float>(10 * t + j + 1));
    }
  }
  run_pass(*m, p);
  for (int i = 0; i < 2; ++i) {
    const int dest = p.out_slots[i];
    EXPECT_EQ(std::memcmp(q.hidden(dest), q.hlog.ptr<float>() + i * H, H * 4), 0) << "output " << i;
    // Checks the last column, which a copy that is too short would miss.
    for (int t = 0; t < 2; ++t) EXPECT_EQ(q.tap(dest, t)[H - 1], static_cast<float>(10 * t + i + 1));
  }
  for (int r = 0; r < kSlots + 32; ++r) {
    // The two destinations written by this pass; the others must still hold the zeros from
    // keep_hidden and set_taps.
    if (r == 2 || r == kSlots + 31) continue;
    EXPECT_TRUE(std::all_of(q.hidden(r), q.hidden(r) + H, [](float v) { return v == 0.0f; })) << "row " << r;
    EXPECT_EQ(q.tap(r, 1)[0], 0.0f);
  }
  // Bad layers change nothing.
  const auto blocks = q.taps_buf.buf;
  expect_throw([&] { q.set_taps({-1}); }, "A tapped layer is outside the model's layers.");
  // Layer 2 is valid and 8 is the first past the end, so one bad entry has to reject the whole
  // list.
  expect_throw([&] { q.set_taps({2, 8}); }, "A tapped layer is outside the model's layers.");
  EXPECT_EQ(q.taps(), 2);
  EXPECT_EQ(q.taps_buf.buf, blocks);
  // Destination 2 is output 0, so its second tap still holds 10 * 1 + 0 + 1 = 11.
  EXPECT_EQ(q.tap(2, 1)[0], 11.0f);
  q.set_taps({});
  EXPECT_EQ(q.taps(), 0);
  // An empty list also releases the device blocks.
  EXPECT_FALSE(q.taps_buf.buf);
  EXPECT_EQ(q.tap(2, 0), nullptr);
  q.keep_hidden(false);
  EXPECT_EQ(q.hidden(2), nullptr);

  // 600 slots: the stride is slots + 32.
  auto wide = load(false, 600, kRows, true, 8);
  wide->q->set_taps({3, 7});
  // 600 + 32 is more than the 40 pass rows, so the destinations decide the stride here.
  EXPECT_EQ(wide->q->tap_stride, 632);
  // Qwen4: no taps, but an empty list is fine.
  auto m4 = load(true);
  expect_throw([&] { m4->q->set_taps({1}); }, "Layer taps are not supported for Qwen4 yet.");
  m4->q->set_taps({});
  EXPECT_EQ(m4->q->taps(), 0);
}

TEST(Qwen35Pass, AnEmbeddingTakesPictureRowsAndANoOutputPassCopiesNothing) {
  auto m = load();
  TestQwen35& q = *m->q;
  q.keep_hidden(true);
  metal::GBuf features;
  // Without outputs the head records nothing and after_pass returns at once, but the embedding
  // still runs.
  Plan p = output_plan(*m, 6, 0, &features);
  // All 36 destinations, read as one block from row 0.
  const std::vector<float> before(q.hidden(0), q.hidden(0) + (kSlots + 32) * 512);
  const fixtures::QuantizedView embed(q.weights(), "model.embed_tokens");
  run_pass(*m, p);
  const float* x = q.x.ptr<float>();
  for (int r = 0; r < 6; ++r) {
    // Every 7th column is sampled, which is enough to notice a shifted or mixed-up row.
    for (int k = 0; k < 512; k += 7) {
      const double want = r == 1 || r == 2 ? features.ptr<float>()[r * 512 + k] : embed.value(p.tokens[r], k);
      ASSERT_NEAR(x[r * 512 + k], want, 1e-6 * (std::fabs(want) + 1)) << "row " << r << " column " << k;
    }
  }
  EXPECT_TRUE(std::equal(before.begin(), before.end(), q.hidden(0)));
  // The embedding's kernels and grids.
  const auto t = trace(*m, [&](gpu::ComputeEncoder* enc) { q.encode_embed(enc, p); });
  // The plan has two spans but v_rows_in appears once: the span without features is skipped.
  EXPECT_EQ(names(t), (std::vector<std::string>{"embed4", "v_rows_in"}));
  EXPECT_EQ((std::vector<std::uint64_t>{t[0].grid[0], t[0].grid[1], t[0].group_size[0]}),
            (std::vector<std::uint64_t>{32, 6, 32}));
  // The constants are the hidden size, the span's first row and its row count.
  EXPECT_EQ(words(t[1], 2), (std::vector<u32>{512, 1, 2}));
}

}  // namespace
}  // namespace kelvo
