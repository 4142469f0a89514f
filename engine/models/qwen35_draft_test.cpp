// Block drafting on a Qwen35 target: feature capture, the ingest queue,
// proposals against a float64 numpy drafter, the slot copy, the refusals,
// and a speculative chain loop that must give the plain greedy tokens.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "engine/models/logits_testing.h"
#include "engine/models/qwen35_speculative_testing.h"
#include "engine/models/qwen35_test_model.h"
#include "engine/models/testing/drafter_folder.h"
#include "engine/protocol/json/json.h"

namespace kelvo {
namespace {

using testing::Chain;
using testing::clear_margin_target;
using testing::message_of;
using testing::plain_greedy;
using testing::speculative_greedy;
using testing::fill_features;
using testing::iota_rows;
using testing::TestModel;
using testing::TestQwen35;
using u64 = std::uint64_t;
using Plan = metal::PassPlanT<metal::GBuf>;

constexpr int kSlots = 2, kTokens = 48, kRows = 64;

// A target (hidden 512, 4 layers, vocabulary 320, drawn codes) with a block
// drafter of `spec` loaded for 2 drafting slots.
struct Rig {
  std::unique_ptr<TestModel> m;
  fixtures::TempDir drafter_dir;
  TestQwen35& q() { return *m->q; }
  const Qwen35::Drafter& d() { return *m->q->drafter; }
};

// `before` may change the target's buffers before the drafter takes its head.
std::unique_ptr<Rig> rig(const fixtures::DrafterSpec& spec, int tokens = kTokens, int rows = kRows,
                         const std::function<void(TestQwen35&)>& before = nullptr, bool tied = true) {
  auto r = std::make_unique<Rig>();
  fixtures::ModelSpec target;
  target.draw_codes = true;
  target.tied = tied;
  r->m = testing::load_test_model(target, 2);
  r->m->q->allocate(kSlots, tokens, rows);
  if (before) before(*r->m->q);
  fixtures::write_drafter_folder(r->drafter_dir.path(), spec);
  if (!r->m->q->load_drafter(r->drafter_dir.path(), 2, 0)) throw std::runtime_error("drafter not loaded");
  return r;
}

fixtures::DrafterSpec two_layer_drafter() {
  fixtures::DrafterSpec s;
  s.target_layers = {1, 3};
  s.sliding_window = 10;  // cuts the context of the blocks below
  return s;
}

// The bound of the logits checks (logits_testing.h). The products' 8-bit
// inputs and the half-precision caches put the drafter's logits within
// 2.6e-2 x (1 + max) of float64 here; a sliding window ignored, or a block
// row that misses its block's last row, is off by more than the bound.
constexpr double kBound = 3e-2;

void expect_matches(const float* got, const double* want, std::size_t n, const std::string& what) {
  testing::expect_logits_match(got, want, n, what, kBound);
}

// --- The float64 reference --------------------------------------------------------

struct RefIngest {
  int slot, pos;
  std::vector<int> rows;  // rows of the features file
};

// testdata/drafter_reference.py over `features` (rows of T x hidden floats):
// the ingests in order, then each pass of requests; the mask rows' logits
// of every pass, pass after pass.
std::vector<double> reference(Rig& r, const std::vector<float>& features, const std::vector<RefIngest>& ingests,
                              const std::vector<std::vector<TextModel::DraftReq>>& passes) {
  const std::string feat = r.drafter_dir.file("features.f32"), job = r.drafter_dir.file("job.json"),
                    out = r.drafter_dir.file("logits.f64");
  testing::write_floats(feat, features);
  json::Value j = json::Value::object();
  j.set("features", feat);
  json::Value ins = json::Value::array();
  for (const RefIngest& in : ingests) {
    json::Value e = json::Value::array(), rows = json::Value::array();
    for (int row : in.rows) rows.push(row);
    e.push(in.slot);
    e.push(in.pos);
    e.push(std::move(rows));
    ins.push(std::move(e));
  }
  j.set("ingests", std::move(ins));
  json::Value ps = json::Value::array();
  for (const auto& pass : passes) {
    json::Value p = json::Value::array();
    for (const auto& req : pass) {
      json::Value e = json::Value::array();
      for (int v : {req.slot, req.pos, req.token, req.count}) e.push(v);
      p.push(std::move(e));
    }
    ps.push(std::move(p));
  }
  j.set("passes", std::move(ps));
  std::ofstream(job) << j.dump();
  const std::string command = std::string(KELVO_PYTHON_NUMPY) + " " KELVO_SOURCE_DIR "/testdata/drafter_reference.py " +
                              r.m->dir.path() + " " + r.drafter_dir.path() + " " + job + " " + out;
  return testing::run_reference(command, out);
}

TEST(Qwen35Draft, ProposalLogitsMatchAFloat64DrafterOverSlidingAndFullLayers) {
  ASSERT_STRNE(KELVO_PYTHON_NUMPY, "") << "no python3 importing numpy was found when the build was configured";
  auto r = rig(two_layer_drafter());
  TestQwen35& q = r->q();
  const u64 W = 2 * 512;
  // Two rounds of features; the reference reads them as one file, the
  // second round's rows after the first's.
  std::vector<float> features = fill_features(q, 1);
  // Round 1: one contiguous ingest encoded alone; then a row list and a
  // contiguous ingest batched together.
  const std::vector<int> listed = {9, 3, 30, 4, 5, 21, 2, 6, 7, 8, 33, 1};
  q.draft_ingest(0, 0, 20, 0);
  q.flush();
  q.draft_ingest_rows(1, 0, listed);
  q.draft_ingest(1, 12, 6, 40);
  EXPECT_EQ(q.queued_ingests().size(), 2u);
  q.flush();
  EXPECT_TRUE(q.queued_ingests().empty());
  // Round 2: a row list alone (through the gather ring), queued until the
  // proposal's own command buffer encodes it.
  const std::vector<float> second = fill_features(q, 2);
  features.insert(features.end(), second.begin(), second.end());
  q.draft_ingest_rows(0, 20, {5, 2, 7});
  const int R = static_cast<int>(features.size() / W / 2);  // feature rows per round

  const std::vector<TextModel::DraftReq> one = {{0, 23, 17, 8}};
  const std::vector<TextModel::DraftReq> two = {{1, 18, 250, 3}, {0, 23, 17, 8}, {1, 21, 4, 5}};
  const std::vector<int> first_rows = q.draft_propose_multi(one);
  ASSERT_EQ(first_rows, std::vector<int>{0});
  EXPECT_TRUE(q.queued_ingests().empty());
  const std::size_t V = static_cast<std::size_t>(q.draft_vocab());
  std::vector<std::vector<float>> got;
  for (int o = 0; o < 7; ++o) got.emplace_back(q.draft_logits(o), q.draft_logits(o) + V);
  ASSERT_EQ(q.draft_propose_multi(two), (std::vector<int>{0, 2, 9}));
  for (int o = 0; o < 13; ++o) got.emplace_back(q.draft_logits(o), q.draft_logits(o) + V);
  // The outputs of the last pass describe its logits rows.
  for (int o = 0; o < 13; ++o) {
    const float* l = q.draft_logits(o);
    const int best = static_cast<int>(std::max_element(l, l + V) - l);
    EXPECT_EQ(r->d().tokens.ptr<std::int32_t>()[o], best) << o;
    EXPECT_EQ(q.draft_stats(o)->max_logit, l[best]) << o;
    const TextModel::Cand* cands = q.draft_cands(o);
    const auto top = std::max_element(cands, cands + q.draft_stats(o)->count,
                                      [](const auto& a, const auto& b) { return a.logit < b.logit; });
    EXPECT_EQ(top->token, best) << o;
  }

  std::vector<int> listed_rows;
  for (int row : {5, 2, 7}) listed_rows.push_back(R + row);
  const std::vector<double> want = reference(
      *r, features, {{0, 0, iota_rows(0, 20)}, {1, 0, listed}, {1, 12, iota_rows(40, 6)}, {0, 20, listed_rows}},
      {one, two});
  ASSERT_EQ(want.size(), got.size() * V);
  for (std::size_t o = 0; o < got.size(); ++o) {
    expect_matches(got[o].data(), want.data() + o * V, V, "output row " + std::to_string(o));
  }
}

// --- Feature capture -------------------------------------------------------------

TEST(Qwen35Draft, ACapturePassCopiesEachTargetLayersRowsIntoEveryBlockNamingIt) {
  fixtures::DrafterSpec spec = two_layer_drafter();
  spec.target_layers = {3, 1, 3};  // layer 3 twice: both blocks are filled
  auto r = rig(spec);
  TestQwen35& q = r->q();
  const std::size_t H = 512, W = 3 * H;
  q.set_taps({3, 1});
  Plan p = testing::plan_of({{0, 6, 0}});
  for (int j = 0; j < 6; ++j) {
    p.out_rows.push_back(j);
    p.out_slots.push_back(q.scratch_row(j));
  }
  std::vector<float> before = fill_features(q, 5);
  q.run(p);  // no capture: the features stay
  EXPECT_EQ(std::memcmp(q.draft_features.ptr<float>(), before.data(), before.size() * 4), 0);
  p.capture = true;
  q.run(p);
  const float* f = q.draft_features.ptr<float>();
  for (int j = 0; j < 6; ++j) {
    SCOPED_TRACE("row " + std::to_string(j));
    const float* row = f + static_cast<std::size_t>(j) * W;
    EXPECT_EQ(std::memcmp(row, q.tap(q.scratch_row(j), 0), H * 4), 0);
    EXPECT_EQ(std::memcmp(row + H, q.tap(q.scratch_row(j), 1), H * 4), 0);
    EXPECT_EQ(std::memcmp(row + 2 * H, q.tap(q.scratch_row(j), 0), H * 4), 0);
  }
  // Rows past the pass's keep what they held.
  EXPECT_EQ(std::memcmp(f + 6 * W, before.data() + 6 * W, (before.size() - 6 * W) * 4), 0);
}

// --- The ingest queue -------------------------------------------------------------

TEST(Qwen35Draft, IngestsOutsideTheSlotsPositionsOrRowsAreRefusedAndQueueNothing) {
  auto r = rig(two_layer_drafter());
  TestQwen35& q = r->q();
  q.draft_ingest(0, 0, 4, 0);  // one valid ingest stays queued throughout
  struct Case {
    const char* what;
    std::function<void()> call;
  };
  const std::vector<int> seventeen = iota_rows(0, 17);
  for (const Case& c : std::vector<Case>{
           {"a negative slot", [&] { q.draft_ingest(-1, 0, 4, 0); }},
           {"a slot past the drafter's", [&] { q.draft_ingest(2, 0, 4, 0); }},
           {"a negative position", [&] { q.draft_ingest(0, -1, 4, 0); }},
           {"positions past the context", [&] { q.draft_ingest(0, kTokens - 3, 4, 0); }},
           {"a negative first row", [&] { q.draft_ingest(0, 0, 4, -1); }},
           {"rows past the pass rows", [&] { q.draft_ingest(0, 0, 4, kRows - 3); }},
           {"a listed slot past the drafter's", [&] { q.draft_ingest_rows(2, 0, {1}); }},
           {"listed positions past the context", [&] { q.draft_ingest_rows(0, kTokens - 1, {1, 2}); }},
           {"a negative listed row", [&] { q.draft_ingest_rows(0, 0, {1, -1}); }},
           {"a listed row past the pass rows", [&] { q.draft_ingest_rows(0, 0, {kRows}); }},
           {"a list of 17 rows", [&] { q.draft_ingest_rows(0, 0, seventeen); }},
       }) {
    SCOPED_TRACE(c.what);
    EXPECT_THROW(c.call(), std::logic_error);
    ASSERT_EQ(q.queued_ingests().size(), 1u);
  }
  // Empty ingests queue nothing; the limits themselves are accepted.
  q.draft_ingest(0, 0, 0, 0);
  q.draft_ingest_rows(0, 0, {});
  EXPECT_EQ(q.queued_ingests().size(), 1u);
  q.draft_ingest(1, kTokens - 4, 4, kRows - 4);
  q.draft_ingest_rows(1, kTokens - 16, iota_rows(kRows - 16, 16));
  EXPECT_EQ(q.queued_ingests().size(), 3u);
  q.flush();
  EXPECT_TRUE(q.queued_ingests().empty());

  // Without a drafter every ingest is a no-op.
  auto plain = testing::load_test_model(fixtures::ModelSpec{});
  plain->q->allocate(1, 16, 8);
  plain->q->draft_ingest(5, -3, 4, 100);
  plain->q->draft_ingest_rows(0, 0, {1000});
  EXPECT_TRUE(plain->q->queued_ingests().empty());
}

TEST(Qwen35Draft, QueuedIngestsOfAtMostSixtyFourRowsFormOneBatchAndLargerOnesGoAlone) {
  auto r = rig(two_layer_drafter(), 128, 128);
  TestQwen35& q = r->q();
  struct Case {
    const char* what;
    std::vector<std::vector<int>> ingests;  // {slot, pos, count, first row}, or a row list {slot, pos, -1, rows...}
    int gathers, writes;                    // gather_rows and dkv_write dispatches
    std::vector<std::uint32_t> rows;        // word 10 of each encoding's dkv_writes
    std::uint32_t table;                    // word 13 of the dkv_writes
  };
  for (const Case& c : std::vector<Case>{
           {"one ingest of 100 rows", {{0, 0, 100, 0}}, 0, 2, {100}, 0},
           {"two of 40 rows", {{0, 0, 40, 0}, {1, 0, 40, 40}}, 0, 4, {40, 40}, 0},
           {"two of 20 rows", {{0, 0, 20, 0}, {1, 0, 20, 20}}, 1, 2, {40}, 1},
           {"a row list beside a contiguous ingest", {{0, 0, -1, 7, 3, 9}, {1, 5, 20, 0}}, 1, 2, {23}, 1},
           {"one row list", {{1, 3, -1, 7, 3, 9}}, 1, 2, {3}, 0},
       }) {
    SCOPED_TRACE(c.what);
    for (const auto& in : c.ingests) {
      if (in[2] < 0) {
        q.draft_ingest_rows(in[0], in[1], std::vector<int>(in.begin() + 3, in.end()));
      } else {
        q.draft_ingest(in[0], in[1], in[2], in[3]);
      }
    }
    auto cb = r->m->ctx->queue->command_buffer_with_unretained_references();
    const auto t = testing::trace(*r->m, [&](gpu::ComputeEncoder* enc) { q.encode_pending(*cb, enc); });
    EXPECT_TRUE(q.queued_ingests().empty());
    int gathers = 0, writes = 0;
    std::vector<std::uint32_t> rows;
    for (const auto& d : t) {
      gathers += d.kernel == "gather_rows";
      if (d.kernel != "dkv_write") continue;
      const std::vector<std::uint32_t> w = testing::words(d, 5);
      ASSERT_EQ(w.size(), 14u);
      ++writes;
      EXPECT_EQ(w[13], c.table);
      if (w[13] == 0 && c.ingests.size() == 1) {
        EXPECT_EQ(w[7], static_cast<std::uint32_t>(c.ingests[0][0]));
        EXPECT_EQ(w[8], static_cast<std::uint32_t>(c.ingests[0][1]));
      }
      rows.push_back(w[10]);
    }
    EXPECT_EQ(gathers, c.gathers);
    EXPECT_EQ(writes, c.writes);
    // Layer after layer for each alone-encoded ingest: every ingest's count
    // appears once per drafter layer.
    std::vector<std::uint32_t> want;
    for (std::uint32_t n : c.rows) want.insert(want.end(), 2, n);
    EXPECT_EQ(rows, want);
  }
}

TEST(Qwen35Draft, ANinthRowListIngestLandsTheQueueFirstAndTheRingMapsEachReachTheirIngest) {
  auto r = rig(two_layer_drafter(), 80, 64);
  TestQwen35& q = r->q();
  fill_features(q, 9);
  // 128 rows in all: each ingest is encoded alone, the lists through maps
  // 0 .. 7 of the ring.
  for (int i = 0; i < 8; ++i) q.draft_ingest_rows(0, 8 * i, iota_rows(8 * i, 8));
  q.draft_ingest(1, 0, 64, 0);
  EXPECT_EQ(q.queued_ingests().size(), 9u);
  q.draft_ingest_rows(1, 64, {3});
  ASSERT_EQ(q.queued_ingests().size(), 1u) << "the nine queued before landed";
  q.draft_ingest(0, 64, 1, 3);
  // Slot 0 received rows 0 .. 64 through eight maps and a plain ingest, slot
  // 1 the same rows directly: their blocks agree up to the products' row
  // counts.
  ASSERT_EQ(q.draft_propose_multi({{0, 65, 11, 8}, {1, 65, 11, 8}}), (std::vector<int>{0, 7}));
  const std::size_t V = static_cast<std::size_t>(q.draft_vocab());
  for (int o = 0; o < 7; ++o) {
    std::vector<double> want(q.draft_logits(7 + o), q.draft_logits(7 + o) + V);
    expect_matches(q.draft_logits(o), want.data(), V, "row " + std::to_string(o));
  }
}

// --- Proposals ---------------------------------------------------------------------

TEST(Qwen35Draft, BadDraftRequestsAreRefusedBeforeAnyGpuWork) {
  auto r = rig(two_layer_drafter());
  TestQwen35& q = r->q();
  auto small = rig(two_layer_drafter(), kTokens, 8);
  q.draft_ingest(0, 0, 4, 0);  // stays queued while requests are refused
  using Reqs = std::vector<TextModel::DraftReq>;
  Reqs sixty_five;
  for (int i = 0; i < 7; ++i) sixty_five.push_back({i % 2, 0, 1, 8});
  for (int i = 0; i < 3; ++i) sixty_five.push_back({0, 0, 1, 3});
  struct Case {
    const char* what;
    TestQwen35* model;
    Reqs reqs;
  };
  for (const Case& c : std::vector<Case>{
           {"one row", &q, {{0, 0, 1, 1}}},
           {"nine rows", &q, {{0, 0, 1, 9}}},
           {"past the context", &q, {{0, kTokens - 7, 1, 8}}},
           {"65 rows", &q, sixty_five},
           {"above the pass rows", &small->q(), {{0, 0, 1, 8}, {1, 0, 1, 2}}},
           {"a slot past the drafter's", &q, {{2, 0, 1, 8}}},
           {"a negative slot", &q, {{-1, 0, 1, 8}}},
           {"a negative position", &q, {{0, -1, 1, 8}}},
           {"a token past the vocabulary", &q, {{0, 0, 320, 8}}},
           {"a negative token", &q, {{0, 0, -1, 8}}},
       }) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(message_of([&] { c.model->draft_propose_multi(c.reqs); }), "bad draft request");
    EXPECT_EQ(q.queued_ingests().size(), 1u);
  }
  // An empty list and a block past the context: nothing to do.
  EXPECT_TRUE(q.draft_propose_multi({}).empty());
  EXPECT_TRUE(q.draft_propose(0, kTokens - 7, 1).empty());
  EXPECT_EQ(q.queued_ingests().size(), 1u);
  // 64 rows exactly; output rows numbered request after request.
  Reqs sixty_four;
  for (int i = 0; i < 8; ++i) sixty_four.push_back({i % 2, 0, 1, 8});
  EXPECT_EQ(q.draft_propose_multi(sixty_four), (std::vector<int>{0, 7, 14, 21, 28, 35, 42, 49}));
  EXPECT_TRUE(q.queued_ingests().empty());
  EXPECT_EQ(q.draft_propose_multi({{0, 4, 1, 8}, {1, 0, 2, 3}}), (std::vector<int>{0, 7}));
  // draft_propose: the block's seven greedy tokens.
  const std::vector<int> drafts = q.draft_propose(0, kTokens - 8, 1);
  ASSERT_EQ(drafts.size(), 7u);
  for (int o = 0; o < 7; ++o) {
    const float* l = q.draft_logits(o);
    EXPECT_EQ(drafts[static_cast<std::size_t>(o)], std::max_element(l, l + q.draft_vocab()) - l);
  }
}

// --- Copies and trims ---------------------------------------------------------------

TEST(Qwen35Draft, ACopiedSlotProposesLikeItsSourceAndKeepsItsLaterPositions) {
  auto r = rig(two_layer_drafter());
  TestQwen35& q = r->q();
  const Qwen35::Drafter& d = r->d();
  fill_features(q, 4);
  q.draft_ingest(0, 0, 20, 0);
  q.draft_ingest(1, 0, 30, 20);
  q.flush();
  const u64 P = 2 * 128 * 2, S = P * kTokens;
  auto slot_bytes = [&](int slot, int from, int to) {
    std::vector<std::uint8_t> b;
    for (std::size_t l = 0; l < d.k_cache.size(); ++l) {
      for (const metal::GBuf* c : {&d.k_cache[l], &d.v_cache[l]}) {
        const auto* p = c->ptr<std::uint8_t>() + static_cast<u64>(slot) * S;
        b.insert(b.end(), p + static_cast<u64>(from) * P, p + static_cast<u64>(to) * P);
      }
    }
    return b;
  };
  const std::vector<std::uint8_t> later = slot_bytes(1, 20, kTokens);
  // A count of 0 does nothing, not even the flush.
  q.draft_ingest(0, 20, 1, 0);
  q.draft_copy(0, 1, 0);
  EXPECT_EQ(q.queued_ingests().size(), 1u);
  EXPECT_THROW(q.draft_copy(0, 1, kTokens + 1), std::logic_error);
  EXPECT_EQ(q.queued_ingests().size(), 1u);
  q.draft_copy(0, 1, 20);  // flushes first: slot 0's position 20 is not copied
  EXPECT_TRUE(q.queued_ingests().empty());
  EXPECT_EQ(slot_bytes(1, 0, 20), slot_bytes(0, 0, 20));
  EXPECT_EQ(slot_bytes(1, 20, kTokens), later);
  // Both slots now hold the same 20 positions: the same block gives the same bits.
  ASSERT_EQ(q.draft_propose_multi({{0, 20, 9, 8}, {1, 20, 9, 8}}), (std::vector<int>{0, 7}));
  const std::size_t V = static_cast<std::size_t>(q.draft_vocab());
  for (int o = 0; o < 7; ++o) {
    EXPECT_EQ(std::memcmp(q.draft_logits(o), q.draft_logits(7 + o), V * 4), 0) << o;
  }
}

TEST(Qwen35Draft, TrimmingARollbackShortensTheMatchingQueuedIngest) {
  auto r = rig(two_layer_drafter());
  TestQwen35& q = r->q();
  // A tree's accepted path and the drafter's ingest of the same rows.
  q.rollback_path(0, 10, {0, 2, 5});
  q.draft_ingest_rows(1, 10, {0, 2, 6});  // other rows: not the path's
  q.draft_ingest_rows(1, 10, {0, 2, 5});
  EXPECT_TRUE(q.trim_pending(0, 1, 2));
  ASSERT_EQ(q.queued_ingests().size(), 2u);
  EXPECT_EQ(q.queued_ingests()[0].rows, (std::vector<std::int32_t>{0, 2, 6}));
  EXPECT_EQ(q.queued_ingests()[1].rows, (std::vector<std::int32_t>{0, 2}));
  EXPECT_EQ(q.queued_ingests()[1].count, 2);
  q.flush();
  // A chain: the queued rollback and the drafter's contiguous ingest.
  q.rollback(0, 12, 6);
  q.draft_ingest(1, 12, 4, 0);
  EXPECT_FALSE(q.trim_chain(0, 0, 12, 6, 3)) << "no ingest of drafting slot 0";
  EXPECT_FALSE(q.trim_chain(0, 1, 12, 6, 5)) << "the ingest holds 4 rows";
  EXPECT_EQ(q.queued_rollbacks()[0].count, 6);
  EXPECT_TRUE(q.trim_chain(0, 1, 12, 6, 3));
  EXPECT_EQ(q.queued_rollbacks()[0].count, 3);
  EXPECT_EQ(q.queued_ingests()[0].count, 3);
  q.flush();
}

// --- The speculative chain loop -------------------------------------------------------

fixtures::DrafterSpec zero_output_drafter() {
  fixtures::DrafterSpec s = two_layer_drafter();
  for (int l = 0; l < s.layers; ++l) {
    const std::string p = "layers." + std::to_string(l) + ".";
    s.values[p + "self_attn.o_proj.weight"] = std::vector<float>(512 * 512, 0.0f);
    s.values[p + "mlp.down_proj.weight"] = std::vector<float>(512 * 512, 0.0f);
  }
  return s;
}

TEST(Qwen35Draft, SpeculativeGreedyGivesThePlainGreedyTokensWithRandomAndAgreeingDrafters) {
  struct Case {
    const char* what;
    bool clear_margin, alternating;
    int accepted_at_least, accepted_at_most;  // drafts accepted over the run
  };
  for (const Case& c : {Case{"random target, random drafter", false, false, 0, 2},
                        Case{"agreeing drafter", true, false, 21, 23},
                        Case{"every other draft agrees", true, true, 10, 13}}) {
    SCOPED_TRACE(c.what);
    auto prepare = [&](TestQwen35& q) {
      if (c.clear_margin) clear_margin_target(q, c.alternating);
    };
    auto r = rig(c.clear_margin ? zero_output_drafter() : two_layer_drafter(), 64, 64, prepare, !c.clear_margin);
    TestQwen35& q = r->q();
    std::vector<int> prompt;
    for (int i = 0; i < 12; ++i) prompt.push_back((i * 53 + 11) % 320);
    std::vector<double> margins;
    const std::vector<int> want = plain_greedy(q, 1, prompt, 24, margins);
    // The fixture's precondition: every greedy choice clears the runner-up
    // by more than the passes' differences (verify rows and one-row passes
    // agree to far less than this here).
    EXPECT_GT(*std::min_element(margins.begin(), margins.end()), 0.005);
    const Chain got = speculative_greedy(q, 0, prompt, 24);
    EXPECT_EQ(got.tokens, want);
    EXPECT_GE(got.accepted, c.accepted_at_least);
    EXPECT_LE(got.accepted, c.accepted_at_most);
  }
}

}  // namespace
}  // namespace kelvo
