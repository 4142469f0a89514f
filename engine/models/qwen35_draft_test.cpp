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

#include "engine/models/qwen35_test_model.h"
#include "engine/models/testing/drafter_folder.h"
#include "engine/protocol/json/json.h"

namespace kelvo {
namespace {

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

std::unique_ptr<Rig> rig(const fixtures::DrafterSpec& spec, int tokens = kTokens, int rows = kRows) {
  auto r = std::make_unique<Rig>();
  fixtures::ModelSpec target;
  target.draw_codes = true;
  r->m = testing::load_test_model(target, 2);
  r->m->q->allocate(kSlots, tokens, rows);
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

// Fills every feature row with values drawn from `seed` (spread like
// hidden states) and returns them.
std::vector<float> fill_features(TestQwen35& q, unsigned seed) {
  const u64 n = q.draft_features.buf->length() / 4;
  std::vector<float> v(n);
  std::mt19937 rng(seed);
  std::normal_distribution<float> g(0.0f, 1.0f);
  for (float& f : v) f = g(rng);
  std::memcpy(q.draft_features.ptr<float>(), v.data(), n * 4);
  return v;
}

std::string message_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no exception)";
}

// Within bound x (1 + max |want|), and the reference's top token wherever its
// margin over the runner-up exceeds that. The products' 8-bit inputs and the
// half-precision caches put the drafter's logits within 2e-2 x (1 + max) of
// float64 here; an unrotated key, a block that misses its own later rows or
// a window ignored is off by 1e-1 x (1 + max) or more.
constexpr double kBound = 5e-2;

void expect_matches(const float* got, const double* want, std::size_t n, const std::string& what) {
  SCOPED_TRACE(what);
  double most = 0;
  std::size_t top = 0;
  for (std::size_t i = 0; i < n; ++i) {
    most = std::max(most, std::fabs(want[i]));
    if (want[i] > want[top]) top = i;
  }
  double second = -1e300;
  for (std::size_t i = 0; i < n; ++i)
    if (i != top) second = std::max(second, want[i]);
  const double tol = kBound * (1 + most);
  for (std::size_t i = 0; i < n; ++i) ASSERT_NEAR(got[i], want[i], tol) << i;
  if (want[top] - second > tol) {
    EXPECT_EQ(std::max_element(got, got + n) - got, static_cast<std::ptrdiff_t>(top));
  }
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
  std::ofstream(feat, std::ios::binary)
      .write(reinterpret_cast<const char*>(features.data()), static_cast<std::streamsize>(features.size() * 4));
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
  if (std::system(command.c_str()) != 0) throw std::runtime_error("the reference failed: " + command);
  std::ifstream in(out, std::ios::binary);
  std::vector<double> v;
  double x;
  while (in.read(reinterpret_cast<char*>(&x), sizeof x)) v.push_back(x);
  return v;
}

std::vector<int> iota_rows(int first, int n) {
  std::vector<int> v(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) v[static_cast<std::size_t>(i)] = first + i;
  return v;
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
    EXPECT_EQ(q.draft_cands(o)[0].token, best) << o;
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

}  // namespace
}  // namespace kelvo
