// Drafting with a Qwen3.5 target's multi-token-prediction head: the last
// layer's capture, ingests and their pending rows, proposal depths and
// refusals, logits against a float64 numpy head, chunkings and slot copies
// that must not change a proposal, and speculative greedy chains and trees
// that must give the plain greedy tokens.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "engine/models/logits_testing.h"
#include "engine/models/qwen35_speculative_testing.h"
#include "engine/models/qwen35_test_model.h"
#include "engine/models/testing/mtp_folder.h"
#include "engine/protocol/json/json.h"

namespace kelvo {
namespace {

using testing::argmax;
using testing::message_of;
using testing::fill_features;
using testing::iota_rows;
using testing::TestModel;
using testing::TestQwen35;
using u64 = std::uint64_t;
using Plan = metal::PassPlanT<metal::GBuf>;
using Reqs = std::vector<TextModel::DraftReq>;

constexpr int kSlots = 2, kTokens = 48, kRows = 64, kH = 512;

// A Qwen3.5 target (hidden 512, 4 layers, vocabulary 320, codes drawn) with a
// head of `head` loaded for 2 drafting slots (depth 3 unless its config says).
struct Rig {
  fixtures::ModelSpec target;
  std::unique_ptr<TestModel> m;
  fixtures::TempDir head_dir;
  TestQwen35& q() { return *m->q; }
  Qwen35::Drafter& d() { return *m->q->drafter; }
};

std::unique_ptr<Rig> rig(const fixtures::MtpSpec& head = {}, fixtures::ModelSpec target = {}, int tokens = kTokens,
                         int rows = kRows, const std::function<void(TestQwen35&)>& before = nullptr) {
  auto r = std::make_unique<Rig>();
  target.draw_codes = true;
  r->target = target;
  r->m = testing::load_test_model(target, 2);
  r->m->q->allocate(kSlots, tokens, rows);
  if (before) before(*r->m->q);
  fixtures::write_mtp_folder(r->head_dir.path(), target, head);
  if (!r->m->q->load_drafter(r->head_dir.path(), kSlots, 0)) throw std::runtime_error("head not loaded");
  if (!r->m->q->drafter_is_mtp()) throw std::runtime_error("not the head");
  return r;
}

// The pass token of every row, as a pass would leave it; returns them.
std::vector<int> fill_tokens(TestQwen35& q, int salt) {
  std::vector<int> t(kRows);
  for (int i = 0; i < kRows; ++i) t[static_cast<std::size_t>(i)] = (i * 37 + salt * 11 + 5) % 320;
  std::copy(t.begin(), t.end(), q.pass_tokens.ptr<std::int32_t>());
  return t;
}

// Products take 8-bit inputs and the head's cache holds 16-bit keys and
// values: its logits lie within 2.6e-2 x (1 + max) of float64 here. A
// row paired with the wrong hidden row, token or position is off by far more.
constexpr double kBound = 3e-2;

void expect_matches(const float* got, const double* want, std::size_t n, const std::string& what) {
  testing::expect_logits_match(got, want, n, what, kBound);
}

// --- The float64 reference --------------------------------------------------------

struct RefIngest {
  int slot, pos;
  std::vector<int> rows;    // rows of the features file
  std::vector<int> tokens;  // the rows' tokens
};

// testdata/mtp_reference.py: the ingests in order, then each pass; per pass,
// request and depth the head's logits. Each depth embeds the engine's greedy
// token of the depth before (`chains`, per pass its request-major tokens):
// a near tie there must not change what is compared.
std::vector<double> reference(Rig& r, const std::vector<float>& features, const std::vector<RefIngest>& ingests,
                              const std::vector<Reqs>& passes, const std::vector<std::vector<int>>& chains) {
  const std::string feat = r.head_dir.file("features.f32"), job = r.head_dir.file("job.json"),
                    out = r.head_dir.file("logits.f64");
  testing::write_floats(feat, features);
  auto list = [](const std::vector<int>& v) {
    json::Value a = json::Value::array();
    for (int x : v) a.push(x);
    return a;
  };
  json::Value j = json::Value::object();
  j.set("features", feat);
  j.set("depth", r.d().depth);
  json::Value ins = json::Value::array();
  for (const RefIngest& in : ingests) {
    json::Value e = json::Value::array();
    e.push(in.slot);
    e.push(in.pos);
    e.push(list(in.rows));
    e.push(list(in.tokens));
    ins.push(std::move(e));
  }
  j.set("ingests", std::move(ins));
  json::Value ps = json::Value::array();
  for (const Reqs& pass : passes) {
    json::Value p = json::Value::array();
    for (const auto& req : pass) p.push(list({req.slot, req.pos, req.token, req.count}));
    ps.push(std::move(p));
  }
  j.set("passes", std::move(ps));
  json::Value cs = json::Value::array();
  for (const auto& chain : chains) cs.push(list(chain));
  j.set("chains", std::move(cs));
  std::ofstream(job) << j.dump();
  const std::string command = std::string(KELVO_PYTHON_NUMPY) + " " KELVO_SOURCE_DIR "/testdata/mtp_reference.py " +
                              r.m->dir.path() + " " + r.head_dir.path() + " " + job + " " + out;
  return testing::run_reference(command, out);
}

std::vector<int> tokens_of(const std::vector<int>& pass_tokens, const std::vector<int>& rows) {
  std::vector<int> t;
  for (int row : rows) t.push_back(pass_tokens[static_cast<std::size_t>(row)]);
  return t;
}

TEST(Qwen35Mtp, ProposalLogitsMatchAFloat64HeadOverIngestsAndDepths) {
  ASSERT_STRNE(KELVO_PYTHON_NUMPY, "") << "no python3 importing numpy was found when the build was configured";
  struct Case {
    const char* what;
    int experts;
    bool offset_norms;
  };
  for (const Case& c : {Case{"dense MLP", 0, false}, Case{"experts, norms stored as w - 1", 4, true}}) {
    SCOPED_TRACE(c.what);
    fixtures::ModelSpec target;
    target.experts = c.experts;
    target.offset_norms = c.offset_norms;
    auto r = rig({}, target);
    TestQwen35& q = r->q();
    ASSERT_EQ(r->d().depth, 3);
    const int W = kH, R = static_cast<int>(q.draft_features.buf->length() / 4 / W);  // feature rows a round
    // Round 1: slot 0 alone (no pending row: 5 rows from position 0); slot
    // 1's row list and its continuation queued together (the second pairs
    // the first's last row with its first token).
    std::vector<float> features = fill_features(q, 1);
    std::vector<int> tokens = fill_tokens(q, 1);
    const std::vector<int> listed = {9, 3, 12, 4, 5, 11, 2};
    std::vector<RefIngest> ref = {{0, 0, iota_rows(0, 6), tokens_of(tokens, iota_rows(0, 6))},
                                  {1, 0, listed, tokens_of(tokens, listed)},
                                  {1, 7, iota_rows(20, 4), tokens_of(tokens, iota_rows(20, 4))}};
    q.draft_ingest(0, 0, 6, 0);
    q.flush();
    q.draft_ingest_rows(1, 0, listed);
    q.draft_ingest(1, 7, 4, 20);
    q.flush();
    // Round 2: a row list that the proposal's command buffer encodes.
    const std::vector<float> second = fill_features(q, 2);
    features.insert(features.end(), second.begin(), second.end());
    tokens = fill_tokens(q, 2);
    ref.push_back({0, 6, {R + 5, R + 2, R + 7}, tokens_of(tokens, {5, 2, 7})});
    q.draft_ingest_rows(0, 6, {5, 2, 7});

    const Reqs one = {{0, 9, 17, 4}};
    const Reqs two = {{1, 11, 250, 4}, {0, 9, 17, 2}};  // depth 3 for both
    ASSERT_EQ(q.draft_propose_multi(one), std::vector<int>{0});
    EXPECT_TRUE(q.queued_ingests().empty());
    const std::size_t V = static_cast<std::size_t>(q.draft_vocab());
    std::vector<std::vector<float>> got;
    auto chain = [&](int rows) {
      std::vector<int> t;
      for (int o = 0; o < rows; ++o) t.push_back(argmax(q.draft_logits(o), static_cast<int>(V)));
      return t;
    };
    for (int o = 0; o < 3; ++o) got.emplace_back(q.draft_logits(o), q.draft_logits(o) + V);
    const std::vector<int> first_chain = chain(3);
    ASSERT_EQ(q.draft_propose_multi(two), (std::vector<int>{0, 3}));
    EXPECT_EQ(r->d().last_depth, 3);
    EXPECT_EQ(r->d().last_requests, 2);
    for (int o = 0; o < 6; ++o) got.emplace_back(q.draft_logits(o), q.draft_logits(o) + V);
    // The outputs of a request-major row describe its logits; the greedy
    // tokens lie depth-major in `tokens`.
    for (int o = 0; o < 6; ++o) {
      const float* l = q.draft_logits(o);
      const int best = argmax(l, static_cast<int>(V));
      EXPECT_EQ(r->d().tokens.ptr<std::int32_t>()[(o % 3) * 2 + o / 3], best) << o;
      EXPECT_EQ(q.draft_stats(o)->max_logit, l[best]) << o;
      const TextModel::Cand* cands = q.draft_cands(o);
      const auto top = std::max_element(cands, cands + q.draft_stats(o)->count,
                                        [](const auto& a, const auto& b) { return a.logit < b.logit; });
      EXPECT_EQ(top->token, best) << o;
    }
    const std::vector<double> want = reference(*r, features, ref, {one, two}, {first_chain, chain(6)});
    ASSERT_EQ(want.size(), got.size() * V);
    for (std::size_t o = 0; o < got.size(); ++o) {
      expect_matches(got[o].data(), want.data() + o * V, V, "output row " + std::to_string(o));
    }
  }
}

// --- Capture and ingests ------------------------------------------------------------

TEST(Qwen35Mtp, ACapturePassCopiesTheLastLayersRowsIntoTheDraftFeatures) {
  auto r = rig();
  TestQwen35& q = r->q();
  ASSERT_EQ(r->d().target_layers, std::vector<std::int32_t>{3});
  q.set_taps({3});
  Plan p = testing::plan_of({{0, 6, 0}});
  for (int j = 0; j < 6; ++j) {
    p.out_rows.push_back(j);
    p.out_slots.push_back(q.scratch_row(j));
  }
  const std::vector<float> before = fill_features(q, 5);
  q.run(p);  // no capture: the features stay
  EXPECT_EQ(std::memcmp(q.draft_features.ptr<float>(), before.data(), before.size() * 4), 0);
  p.capture = true;
  q.run(p);
  const float* f = q.draft_features.ptr<float>();
  for (int j = 0; j < 6; ++j) {
    EXPECT_EQ(std::memcmp(f + static_cast<std::size_t>(j) * kH, q.tap(q.scratch_row(j), 0), kH * 4), 0) << j;
  }
  EXPECT_EQ(std::memcmp(f + 6 * kH, before.data() + 6 * kH, (before.size() - 6 * kH) * 4), 0);
}

TEST(Qwen35Mtp, AnIngestPairsThePendingRowWithItsFirstTokenAndLeavesItsLastRowPending) {
  struct Case {
    const char* what;
    int pos, count;
    bool pending;          // the slot holds a pending row before
    int first_position;    // of the MTP rows; -1: none
    int rows;              // MTP rows
  };
  for (const Case& c : std::vector<Case>{
           {"5 rows after a pending row", 8, 5, true, 7, 5},
           {"5 rows without one", 8, 5, false, 8, 4},
           {"1 row without one", 8, 1, false, -1, 0},
           {"1 row after one", 8, 1, true, 7, 1},
           {"5 rows at position 0 with a stale pending row", 0, 5, true, 0, 4},
       }) {
    SCOPED_TRACE(c.what);
    auto r = rig();
    TestQwen35& q = r->q();
    Qwen35::Drafter& d = r->d();
    const std::vector<float> features = fill_features(q, 3);
    const std::vector<int> tokens = fill_tokens(q, 3);
    d.pending_valid[1] = c.pending;
    q.draft_ingest(1, c.pos, c.count, 10);
    ASSERT_EQ(q.queued_ingests().size(), 1u);
    EXPECT_EQ(q.queued_ingests()[0].tokens, tokens_of(tokens, iota_rows(10, c.count)));
    const auto t = testing::trace(*r->m, [&](gpu::ComputeEncoder* enc) {
      auto cb = r->m->ctx->queue->command_buffer_with_unretained_references();
      q.encode_pending(*cb, enc);
    });
    int layers = 0, gathers = 0;
    for (const auto& e : t) {
      layers += e.kernel == "attn_prep";
      gathers += e.kernel == "gather_rows";
    }
    EXPECT_EQ(layers, c.rows > 0 ? 1 : 0);
    // One gather a run of rows of one source (a pending row, pass rows),
    // then the pending row's own copy.
    const int f = c.first_position == c.pos - 1 ? 1 : 0;
    EXPECT_EQ(gathers, (c.rows > 0 ? 1 : 0) + (f == 1 && c.rows > 1 ? 1 : 0) + 1);
    for (int k = 0; k < c.rows; ++k) {
      SCOPED_TRACE("MTP row " + std::to_string(k));
      EXPECT_EQ(d.mtp_positions.ptr<std::int32_t>()[k], c.first_position + k);
      EXPECT_EQ(d.mtp_slots.ptr<std::int32_t>()[k], 1);
      EXPECT_EQ(d.mtp_tokens.ptr<std::int32_t>()[k], tokens[static_cast<std::size_t>(10 + k - f + 1)]);
      EXPECT_EQ(d.mtp_maps.ptr<std::int32_t>()[k], k == 0 && f == 1 ? 1 : 10 + k - f);
    }
    EXPECT_TRUE(d.pending_valid[1]);
    EXPECT_FALSE(d.pending_valid[0]);
    // Run for real: the slot's pending row is the hidden row of the last one.
    q.draft_ingest(1, c.pos, c.count, 10);
    q.flush();
    EXPECT_EQ(std::memcmp(d.pending_hidden.ptr<float>() + kH, features.data() + (10 + c.count - 1) * kH, kH * 4), 0);
  }
}

TEST(Qwen35Mtp, IngestsAndCopiesOutOfRangeAreRefusedAndChangeNothing) {
  auto r = rig();
  TestQwen35& q = r->q();
  q.draft_ingest(0, 0, 4, 0);  // stays queued throughout
  struct Case {
    const char* what;
    std::function<void()> call;
  };
  for (const Case& c : std::vector<Case>{
           {"a slot past the head's", [&] { q.draft_ingest(2, 0, 4, 0); }},
           {"positions past the context", [&] { q.draft_ingest(0, kTokens - 3, 4, 0); }},
           {"rows past the pass rows", [&] { q.draft_ingest(0, 0, 4, kRows - 3); }},
           {"a listed row past the pass rows", [&] { q.draft_ingest_rows(0, 0, {kRows}); }},
           {"a copy to a slot past the head's", [&] { q.draft_copy(0, 2, 4); }},
           {"a copy from a negative slot", [&] { q.draft_copy(-1, 1, 4); }},
           {"a copy past the context", [&] { q.draft_copy(0, 1, kTokens + 1); }},
       }) {
    SCOPED_TRACE(c.what);
    EXPECT_THROW(c.call(), std::logic_error);
    ASSERT_EQ(q.queued_ingests().size(), 1u);
  }
}

// --- Proposals ------------------------------------------------------------------------

TEST(Qwen35Mtp, OneDepthServesEveryRequestAndRowsReadRequestMajor) {
  auto r = rig();
  TestQwen35& q = r->q();
  const Qwen35::Drafter& d = r->d();
  EXPECT_EQ(q.draft_block(), 4);
  fill_features(q, 4);
  fill_tokens(q, 4);
  q.draft_ingest(0, 0, 20, 0);
  q.draft_ingest(1, 0, 20, 20);
  struct Case {
    Reqs reqs;
    int depth;
  };
  for (const Case& c : std::vector<Case>{{{{0, 20, 7, 1}}, 1},
                                         {{{0, 20, 7, 2}, {1, 20, 8, 1}}, 1},
                                         {{{0, 20, 7, 4}, {1, 20, 8, 2}}, 3},
                                         {{{0, 20, 7, 4}}, 3}}) {
    SCOPED_TRACE(c.depth);
    std::vector<int> want;
    for (std::size_t i = 0; i < c.reqs.size(); ++i) want.push_back(static_cast<int>(i) * c.depth);
    EXPECT_EQ(q.draft_propose_multi(c.reqs), want);
    EXPECT_EQ(d.last_depth, c.depth);
    EXPECT_EQ(d.last_requests, static_cast<int>(c.reqs.size()));
  }
  // A single request of depth 3: its chain in entries 0, 1, 2, as
  // draft_propose returns it; request-major rows read those depths.
  const std::vector<int> chain = q.draft_propose(0, 20, 7);
  ASSERT_EQ(chain.size(), 3u);
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(d.tokens.ptr<std::int32_t>()[k], chain[static_cast<std::size_t>(k)]);
    EXPECT_EQ(argmax(q.draft_logits(k), q.draft_vocab()), chain[static_cast<std::size_t>(k)]);
  }
  // Two requests at depth 3: depth-major rows 0, 2, 4 are request 0's.
  q.draft_propose_multi({{0, 20, 7, 4}, {1, 20, 8, 4}});
  for (int row = 0; row < 6; ++row) EXPECT_EQ(q.mtp_row(row), std::vector<int>({0, 2, 4, 1, 3, 5})[row]) << row;
  EXPECT_EQ(q.mtp_row(6), 6);
  const u64 V = static_cast<u64>(d.vocab);
  EXPECT_EQ(q.draft_logits(1), d.logits.ptr<const float>() + 2 * V);
  EXPECT_EQ(q.draft_stats(3), d.stats.ptr<const RowStats>() + 1);
  EXPECT_EQ(q.draft_cands(5), reinterpret_cast<const TextModel::Cand*>(d.cands.ptr<const std::uint8_t>() + 5 * 1024));

  // A head of depth 5 (block 6): counts 5 and 2 give depth 4 for both.
  fixtures::MtpSpec deep;
  deep.config = fixtures::draft_tokens_config(json::Value(5));
  auto five = rig(deep);
  EXPECT_EQ(five->q().draft_block(), 6);
  EXPECT_EQ(five->q().draft_propose_multi({{0, 20, 7, 5}, {1, 20, 8, 2}}), (std::vector<int>{0, 4}));
  EXPECT_EQ(five->d().last_depth, 4);
}

TEST(Qwen35Mtp, BadDraftRequestsAreRefusedBeforeAnythingIsWritten) {
  auto r = rig();
  TestQwen35& q = r->q();
  auto small = rig({}, {}, kTokens, 16);
  const Qwen35::Drafter& d = r->d();
  fill_tokens(q, 5);
  q.draft_ingest(0, 0, 4, 0);
  q.draft_propose_multi({{0, 4, 1, 4}, {1, 4, 2, 4}});
  q.draft_ingest(0, 4, 4, 4);  // stays queued while requests are refused
  auto many = [](int n, int count) {
    Reqs v;
    for (int i = 0; i < n; ++i) v.push_back({i % 2, 5, 1, count});
    return v;
  };
  const u64 R = 2 * static_cast<u64>(std::max(kRows, 64)) * 4;
  const u64 table = 64 * 4;
  auto tables = [&] {
    std::vector<std::uint8_t> b;
    for (const metal::GBuf* t : {&d.mtp_tokens, &d.mtp_slots, &d.mtp_positions, &d.mtp_maps}) {
      b.insert(b.end(), t->ptr<std::uint8_t>() + R, t->ptr<std::uint8_t>() + R + table);
    }
    return b;
  };
  const std::vector<std::uint8_t> before = tables();
  struct Case {
    const char* what;
    Rig* rig;
    Reqs reqs;
  };
  for (const Case& c : std::vector<Case>{
           {"no request", r.get(), {}},
           {"22 requests at depth 3", r.get(), many(22, 4)},
           {"more requests than pass rows", small.get(), many(17, 2)},
           {"position 0", r.get(), {{0, 0, 1, 4}}},
           {"a depth past the context", r.get(), {{0, kTokens - 2, 1, 4}}},
           {"a count past the block", r.get(), {{0, 5, 1, 5}}},
           {"a slot past the head's", r.get(), {{2, 5, 1, 4}}},
           {"a negative slot", r.get(), {{-1, 5, 1, 4}}},
           {"a token past the vocabulary", r.get(), {{0, 5, 320, 4}}},
           {"a negative token", r.get(), {{0, 5, -1, 4}}},
       }) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(message_of([&] { c.rig->q().propose_mtp(c.reqs); }), "bad draft request");
    EXPECT_EQ(q.queued_ingests().size(), 1u);
    EXPECT_EQ(d.last_requests, 2);
    EXPECT_EQ(d.last_depth, 3);
    EXPECT_EQ(tables(), before);
  }
  // The limits themselves are accepted: 21 requests of depth 3 (63 rows),
  // 16 requests on 16 pass rows, a count of 1, the last positions.
  EXPECT_EQ(q.draft_propose_multi(many(21, 4)).size(), 21u);
  EXPECT_TRUE(q.queued_ingests().empty());
  EXPECT_EQ(small->q().draft_propose_multi(many(16, 2)).size(), 16u);
  EXPECT_EQ(q.draft_propose_multi({{0, kTokens - 3, 319, 4}, {1, 1, 0, 1}}), (std::vector<int>{0, 3}));
  EXPECT_TRUE(q.draft_propose_multi({}).empty());
}

// --- Chunkings and copies ---------------------------------------------------------------

// `tokens` fed to `slot` from `pos` with capture; the last row's outputs into
// the slot's row.
void feed_captured(TestQwen35& q, int slot, int pos, const std::vector<int>& tokens) {
  Plan p = testing::feed(slot, pos, tokens);
  p.capture = true;
  q.run(p);
}

TEST(Qwen35Mtp, ASequenceIngestedInOtherChunksProposesTheSame) {
  auto r = rig();
  TestQwen35& q = r->q();
  std::vector<int> seq;
  for (int i = 0; i < 20; ++i) seq.push_back((i * 53 + 11) % 320);
  auto part = [&](int a, int b) { return std::vector<int>(seq.begin() + a, seq.begin() + b); };
  // Slot 0: one pass, one ingest.
  feed_captured(q, 0, 0, seq);
  q.draft_ingest(0, 0, 20, 0);
  q.flush();
  // Slot 1: passes of 7, 1 and 12 rows, the last ingested in two parts queued
  // together.
  feed_captured(q, 1, 0, part(0, 7));
  q.draft_ingest(1, 0, 7, 0);
  feed_captured(q, 1, 7, part(7, 8));
  q.draft_ingest(1, 7, 1, 0);
  feed_captured(q, 1, 8, part(8, 20));
  q.draft_ingest_rows(1, 8, {0, 1, 2, 3, 4});
  q.draft_ingest(1, 13, 7, 5);
  ASSERT_EQ(q.draft_propose_multi({{0, 20, 41, 4}, {1, 20, 41, 4}}), (std::vector<int>{0, 3}));
  const std::size_t V = static_cast<std::size_t>(q.draft_vocab());
  for (int k = 0; k < 3; ++k) {
    std::vector<double> want(q.draft_logits(k), q.draft_logits(k) + V);
    expect_matches(q.draft_logits(3 + k), want.data(), V, "depth " + std::to_string(k));
  }
}

TEST(Qwen35Mtp, ACopiedSlotProposesLikeItsSourceAndKeepsItsLaterPositions) {
  auto r = rig();
  TestQwen35& q = r->q();
  Qwen35::Drafter& d = r->d();
  fill_features(q, 6);
  fill_tokens(q, 6);
  q.draft_ingest(0, 0, 13, 0);
  q.draft_ingest(1, 0, 30, 13);
  q.flush();
  const u64 P = 1 * 256 * 2, S = P * kTokens;  // kv heads x head_dim x 2 bytes a position
  auto cache = [&](int slot, int from, int to) {
    std::vector<std::uint8_t> b;
    for (const metal::GBuf* c : {&d.mtp_k, &d.mtp_v}) {
      const auto* p = c->ptr<std::uint8_t>() + static_cast<u64>(slot) * S;
      b.insert(b.end(), p + static_cast<u64>(from) * P, p + static_cast<u64>(to) * P);
    }
    return b;
  };
  auto pending = [&](int slot) {
    const float* p = d.pending_hidden.ptr<float>() + static_cast<u64>(slot) * kH;
    return std::vector<float>(p, p + kH);
  };
  // One token: only the pending row and its flag.
  const std::vector<std::uint8_t> whole = cache(1, 0, kTokens);
  d.pending_valid[1] = false;
  q.draft_copy(0, 1, 1);
  EXPECT_EQ(cache(1, 0, kTokens), whole);
  EXPECT_EQ(pending(1), pending(0));
  EXPECT_TRUE(d.pending_valid[1]);
  // 13 tokens: MTP positions 0 .. 11 and the pending row; a queued ingest of
  // the source lands first.
  q.draft_ingest(0, 13, 1, 40);
  const std::vector<std::uint8_t> later = cache(1, 13, kTokens);
  q.draft_copy(0, 1, 14);
  EXPECT_TRUE(q.queued_ingests().empty());
  EXPECT_EQ(cache(1, 0, 13), cache(0, 0, 13));
  EXPECT_EQ(cache(1, 13, kTokens), later) << "the positions past the copy";
  EXPECT_EQ(pending(1), pending(0));
  ASSERT_EQ(q.draft_propose_multi({{0, 14, 9, 4}, {1, 14, 9, 4}}), (std::vector<int>{0, 3}));
  const std::size_t V = static_cast<std::size_t>(q.draft_vocab());
  for (int k = 0; k < 3; ++k) EXPECT_EQ(std::memcmp(q.draft_logits(k), q.draft_logits(3 + k), V * 4), 0) << k;
}

// --- Speculative greedy ------------------------------------------------------------------

// Speculative greedy on `slot` with drafting slot 0 through trees: the root
// (the last token), the head's chain below it and, beside the chain's first
// draft, the head's second candidate there; a tree verify pass (tapes,
// capture); the accepted path kept (rollback_path) and ingested.
testing::Chain tree_greedy(TestQwen35& q, int slot, const std::vector<int>& prompt, int steps) {
  const int V = q.config.vocab_size;
  testing::Chain c;
  q.reset_slot(slot);
  feed_captured(q, slot, 0, prompt);
  q.draft_ingest(0, 0, static_cast<int>(prompt.size()), 0);
  int t = argmax(q.logits(slot), V), pos = static_cast<int>(prompt.size());
  c.tokens.push_back(t);
  while (static_cast<int>(c.tokens.size()) < steps) {
    const std::vector<int> chain = q.draft_propose(0, pos, t);
    const int n = static_cast<int>(chain.size());
    const TextModel::Cand* cands = q.draft_cands(0);
    std::vector<TextModel::Cand> sorted(cands, cands + q.draft_stats(0)->count);
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.logit > b.logit; });
    // Rows: the root, the chain (each below the one before), the sibling.
    std::vector<int> tokens = {t}, parents = {-1};
    for (int k = 0; k < n; ++k) {
      tokens.push_back(chain[static_cast<std::size_t>(k)]);
      parents.push_back(k);
    }
    tokens.push_back(sorted.at(1).token);
    parents.push_back(0);
    Plan v = testing::feed(slot, pos, tokens);
    v.positions.back() = pos + 1;
    v.parents = parents;
    v.tape = true;
    v.capture = true;
    v.out_rows.clear();
    v.out_slots.clear();
    for (int i = 0; i < static_cast<int>(tokens.size()); ++i) {
      v.out_rows.push_back(i);
      v.out_slots.push_back(q.scratch_row(i));
    }
    q.run(v);
    ++c.steps;
    std::vector<int> path = {0};
    for (;;) {
      const int want = argmax(q.logits(q.scratch_row(path.back())), V);
      int next = -1;
      for (int i = 1; i < static_cast<int>(tokens.size()); ++i) {
        const auto u = static_cast<std::size_t>(i);
        if (parents[u] == path.back() && tokens[u] == want) next = i;
      }
      if (next < 0) break;
      path.push_back(next);
      c.tokens.push_back(want);
    }
    c.accepted += static_cast<int>(path.size()) - 1;
    q.rollback_path(slot, pos, path);
    q.draft_ingest_rows(0, pos, path);
    t = argmax(q.logits(q.scratch_row(path.back())), V);
    c.tokens.push_back(t);
    pos += static_cast<int>(path.size());
  }
  c.tokens.resize(static_cast<std::size_t>(steps));
  return c;
}

TEST(Qwen35Mtp, SpeculativeGreedyChainsAndTreesGiveThePlainGreedyTokens) {
  struct Case {
    const char* what;
    bool clear_margin, alternating;
    int accepted_at_least, accepted_at_most;  // drafts accepted over a run
  };
  for (const Case& c : {Case{"random target, random head", false, false, 0, 3},
                        Case{"agreeing head", true, false, 15, 18},
                        Case{"alternating target, agreeing head", true, true, 15, 18}}) {
    SCOPED_TRACE(c.what);
    fixtures::MtpSpec head;
    head.agreeing = c.clear_margin;
    fixtures::ModelSpec target;
    target.tied = !c.clear_margin;
    auto prepare = [&](TestQwen35& q) {
      if (c.clear_margin) testing::clear_margin_target(q, c.alternating);
    };
    auto r = rig(head, target, 64, 64, prepare);
    TestQwen35& q = r->q();
    std::vector<int> prompt;
    for (int i = 0; i < 12; ++i) prompt.push_back((i * 53 + 11) % 320);
    std::vector<double> margins;
    const std::vector<int> want = testing::plain_greedy(q, 1, prompt, 24, margins);
    // The fixture's precondition: every greedy choice clears the runner-up
    // by more than the passes' differences.
    EXPECT_GT(*std::min_element(margins.begin(), margins.end()), 0.005);
    const testing::Chain chain = testing::speculative_greedy(q, 0, prompt, 24);
    EXPECT_EQ(chain.tokens, want);
    EXPECT_GE(chain.accepted, c.accepted_at_least);
    EXPECT_LE(chain.accepted, c.accepted_at_most);
    const testing::Chain tree = tree_greedy(q, 0, prompt, 24);
    EXPECT_EQ(tree.tokens, want);
    EXPECT_GE(tree.accepted, c.accepted_at_least);
  }
}

}  // namespace
}  // namespace kelvo
