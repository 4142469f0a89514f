// Feeding and decoding over a real (tiny, generated) Qwen3.5 checkpoint:
// prefill cut into chunks, in one feed and as forced steps agree within the
// model's tolerance; eight sequences stepped together draw what each draws
// alone; the greedy continuation is the float64 reference's wherever its
// margin is clear; caller drafts verified along a chain commit the plain
// greedy tokens and leave the state a replay has.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/metal/later_stage_testing.h"
#include "engine/metal/loading.h"
#include "engine/models/testing/model_folder.h"
#include "engine/models/testing/reference.h"
#include "engine/models/testing/temp_dir.h"

namespace kelvo {
namespace {

// The engine's rows against float64: the quantised products' 8-bit inputs
// put logits 2e-2 .. 5.3e-2 x (1 + max |logit|) from the reference on these
// models over the first 40 positions (the model's pass tests say where the
// distance comes from); the row of the neighbouring position, what a
// position fed twice or skipped would give, is 7.7e-1 x (1 + max) away or
// more.
constexpr double kBound = 7e-2;

// Four layers (DeltaNet, attention, DeltaNet, attention) with codes drawn
// directly, so rows have clear winners; eight sequences of 1,024 tokens.
struct Tiny {
  fixtures::TempDir dir;
  std::unique_ptr<Engine> engine;
  Tiny() {
    fixtures::ModelSpec spec;
    spec.layers = 4;
    spec.full_attention_interval = 2;
    spec.draw_codes = true;
    fixtures::write_model_folder(dir.path(), spec);
    LoadOptions o;
    o.model_dir = dir.path();
    o.model_id = "tiny";
    o.kernels = KELVO_BIN_DIR "/kelvo.metallib";
    o.context = 1024;
    o.max_sequences = 8;
    o.drafter = "none";
    engine = load_metal_engine(o);
  }
  std::vector<float> row(std::int32_t seq) const {
    std::vector<float> r;
    for (std::int32_t t = 0; t < engine->model().vocab_size; ++t) r.push_back(engine->logit(seq, t));
    return r;
  }
  std::vector<double> reference(const std::vector<std::vector<int>>& seqs) const {
    return fixtures::reference_logits(KELVO_PYTHON_NUMPY, KELVO_QWEN35_REFERENCE, dir.path(),
                                      dir.file("reference.f64"), seqs);
  }
};

#define SKIP_WITHOUT_SEQUENCES(tiny)                            \
  do {                                                          \
    const std::string why = testing::missing_stage(*(tiny).engine); \
    if (testing::stage_is_later(why)) {                         \
      GTEST_SKIP() << why;                                      \
    }                                                           \
    ASSERT_EQ(why, "");                                         \
  } while (0)

std::vector<std::int32_t> tokens(int n, int salt, std::int32_t vocab) {
  std::vector<std::int32_t> t;
  for (int i = 0; i < n; ++i) t.push_back((i * 53 + salt * 31 + 11) % vocab);
  return t;
}

Sampling greedy() {
  Sampling p;
  p.temperature = 0;
  return p;
}

double most_of(const double* v, std::size_t n) {
  double m = 0;
  for (std::size_t i = 0; i < n; ++i) m = std::max(m, std::fabs(v[i]));
  return m;
}

// The best token of a reference row and its margin over the runner-up.
std::pair<int, double> best_of(const double* v, std::size_t n) {
  const int top = static_cast<int>(std::max_element(v, v + n) - v);
  double second = -1e300;
  for (std::size_t i = 0; i < n; ++i)
    if (static_cast<int>(i) != top) second = std::max(second, v[i]);
  return {top, v[top] - second};
}

TEST(GpuEngineQwenFeed, ChunksOneFeedAndForcedStepsAgreeWithTheReference) {
  Tiny tiny;
  SKIP_WITHOUT_SEQUENCES(tiny);
  Engine& e = *tiny.engine;
  const std::size_t V = static_cast<std::size_t>(e.model().vocab_size);
  // Longer than one 512-row pass, so the one feed and the 512-token chunks
  // are two passes.
  const std::vector<std::int32_t> prompt = tokens(60, 0, e.model().vocab_size);
  const std::vector<double> want = tiny.reference({std::vector<int>(prompt.begin(), prompt.end())});
  ASSERT_EQ(want.size(), prompt.size() * V);
  const double* last = want.data() + (prompt.size() - 1) * V;
  const double tol = kBound * (1 + most_of(last, V));

  struct Way {
    const char* name;
    std::size_t chunk;  // 0: forced steps after the first token
  };
  for (const Way& w : {Way{"one feed", prompt.size()}, Way{"chunks of 512", 512}, Way{"chunks of 7", 7},
                       Way{"chunks of 1", 1}, Way{"forced steps", 0}}) {
    SCOPED_TRACE(w.name);
    const std::int32_t id = e.create();
    if (w.chunk == 0) {
      ASSERT_TRUE(e.feed(id, {prompt[0]}));
      for (std::size_t i = 1; i < prompt.size(); ++i) {
        Sampling p = greedy();
        p.forced = prompt[i];
        ASSERT_EQ(e.step({{id, p, 0}}).at(0).token, prompt[i]);
      }
    } else {
      for (std::size_t i = 0; i < prompt.size(); i += w.chunk) {
        const std::size_t n = std::min(w.chunk, prompt.size() - i);
        ASSERT_TRUE(e.feed(id, std::vector<std::int32_t>(prompt.begin() + static_cast<std::ptrdiff_t>(i),
                                                          prompt.begin() + static_cast<std::ptrdiff_t>(i + n))));
      }
    }
    const std::vector<float> got = tiny.row(id);
    for (std::size_t t = 0; t < V; ++t) ASSERT_NEAR(got[t], last[t], tol) << t;
    const auto [top, margin] = best_of(last, V);
    if (margin > 2 * tol) {
      EXPECT_EQ(e.step({{id, greedy(), 0}}).at(0).token, top);
    }
    e.release(id);
  }
}

TEST(GpuEngineQwenStep, EightTogetherDrawWhatEachDrawsAloneAndTheReferenceContinues) {
  Tiny tiny;
  SKIP_WITHOUT_SEQUENCES(tiny);
  Engine& e = *tiny.engine;
  const std::size_t V = static_cast<std::size_t>(e.model().vocab_size);
  constexpr std::size_t kSeqs = 8, kSteps = 8;
  std::vector<std::vector<std::int32_t>> prompts;
  for (std::size_t k = 0; k < kSeqs; ++k) prompts.push_back(tokens(5 + 3 * static_cast<int>(k), static_cast<int>(k) + 1, e.model().vocab_size));

  // What one run drew: the tokens and the row each was drawn from.
  struct Run {
    std::vector<std::int32_t> tokens;
    std::vector<std::vector<float>> rows;
  };
  std::vector<Run> together(kSeqs), alone(kSeqs);
  // Together: one feed of all eight prompts (one pass), then steps of eight rows.
  std::vector<std::int32_t> ids;
  std::vector<Engine::Feed> feeds;
  for (std::size_t k = 0; k < kSeqs; ++k) {
    ids.push_back(e.create());
    feeds.push_back({ids.back(), prompts[k]});
  }
  const std::int64_t passes = e.stats().passes;
  ASSERT_TRUE(e.feed(feeds));
  EXPECT_EQ(e.stats().passes, passes + 1);
  for (std::size_t s = 0; s < kSteps; ++s) {
    std::vector<StepRequest> q;
    for (std::size_t k = 0; k < kSeqs; ++k) {
      together[k].rows.push_back(tiny.row(ids[k]));
      q.push_back({ids[k], greedy(), 0});
    }
    const std::vector<TokenEvent> ev = e.step(q);
    ASSERT_EQ(ev.size(), kSeqs);
    for (std::size_t k = 0; k < kSeqs; ++k) {
      EXPECT_EQ(ev[k].seq, ids[k]);
      together[k].tokens.push_back(ev[k].token);
    }
  }
  EXPECT_EQ(e.stats().decode_passes, static_cast<std::int64_t>(kSteps));
  for (std::int32_t id : ids) e.release(id);
  // Alone: each prompt by itself in a fresh sequence.
  for (std::size_t k = 0; k < kSeqs; ++k) {
    const std::int32_t id = e.create();
    ASSERT_TRUE(e.feed(id, prompts[k]));
    for (std::size_t s = 0; s < kSteps; ++s) {
      alone[k].rows.push_back(tiny.row(id));
      alone[k].tokens.push_back(e.step({{id, greedy(), 0}}).at(0).token);
    }
    e.release(id);
  }

  // The reference follows the tokens drawn together: its row at position
  // len - 1 + s is the one step s drew from. Every row is within the bound;
  // where the reference's margin exceeds twice the row's distance from it,
  // the draw is the reference's best token. Alone follows together up to its
  // first row whose margin does not clear the two runs' distance.
  std::vector<std::vector<int>> seqs;
  for (std::size_t k = 0; k < kSeqs; ++k) {
    std::vector<int> t(prompts[k].begin(), prompts[k].end());
    t.insert(t.end(), together[k].tokens.begin(), together[k].tokens.end());
    seqs.push_back(t);
  }
  const std::vector<double> want = tiny.reference(seqs);
  const auto distance = [&](const std::vector<float>& a, const auto& b) {
    double d = 0;
    for (std::size_t t = 0; t < V; ++t) d = std::max(d, std::fabs(double{a[t]} - double{b[t]}));
    return d;
  };
  std::size_t offset = 0, decided = 0;
  for (std::size_t k = 0; k < kSeqs; ++k) {
    SCOPED_TRACE("sequence " + std::to_string(k));
    bool parted = false;
    for (std::size_t s = 0; s < kSteps; ++s) {
      SCOPED_TRACE("step " + std::to_string(s));
      const double* ref = want.data() + (offset + prompts[k].size() - 1 + s) * V;
      const std::vector<float>& row = together[k].rows[s];
      const double d = distance(row, ref);
      ASSERT_LE(d, kBound * (1 + most_of(ref, V)));
      const auto [top, margin] = best_of(ref, V);
      if (margin > 2 * d) {
        ++decided;
        EXPECT_EQ(together[k].tokens[s], top);
      }
      if (parted) continue;
      const double apart = distance(alone[k].rows[s], row);
      std::vector<double> wide(row.begin(), row.end());
      if (best_of(wide.data(), V).second <= 2 * apart) {
        parted = true;  // the runs may draw differently from here on
        continue;
      }
      EXPECT_EQ(alone[k].tokens[s], together[k].tokens[s]);

    }
    offset += seqs[k].size();
  }
  ASSERT_EQ(offset * V, want.size());
  // Enough of the fixture's rows have clear winners for the draws to be
  // checked (27 of the 64).
  EXPECT_GE(decided, kSeqs * kSteps / 4);
}


// Caller drafts on the tiny checkpoint: right, wrong and mixed chains commit
// what plain greedy steps draw, and after each step, after unstep and after
// the step that follows either, the sequence's row is a fresh sequence's fed
// the committed tokens, within the model's bound (rollback equals replay).
TEST(GpuEngineQwenSpeculative, DraftsCommitPlainGreedyAndRollbackEqualsReplay) {
  Tiny tiny;
  SKIP_WITHOUT_SEQUENCES(tiny);
  Engine& e = *tiny.engine;
  const std::vector<std::int32_t> prompt = tokens(20, 35, e.model().vocab_size);
  std::vector<std::int32_t> want;
  std::vector<double> margins;  // of the row each plain token was drawn from
  {
    const std::int32_t id = e.create();
    ASSERT_TRUE(e.feed(id, prompt));
    for (int s = 0; s < 8; ++s) {
      const TokenEvent ev = e.step({{id, greedy(), 0}}).at(0);
      want.push_back(ev.token);
      margins.push_back(ev.margin);
    }
    e.release(id);
  }
  const auto row_distance = [&](std::int32_t a, std::int32_t b) {
    double d = 0, most = 0;
    for (std::int32_t t = 0; t < e.model().vocab_size; ++t) {
      d = std::max(d, std::fabs(double{e.logit(a, t)} - double{e.logit(b, t)}));
      most = std::max(most, std::fabs(double{e.logit(b, t)}));
    }
    return d / (1 + most);
  };
  const auto replayed = [&](std::int32_t id) {
    std::vector<std::int32_t> t;
    EXPECT_TRUE(e.tokens(id, t));
    const std::int32_t fresh = e.create();
    EXPECT_TRUE(e.feed(fresh, t));
    EXPECT_LE(row_distance(id, fresh), kBound);
    e.release(fresh);
  };
  // The plain draws this test leans on are clear (margins of the engine's rows).
  // A clear-margin prompt: the first five plain draws win by more than 0.3,
  // above the distance two ways of feeding the same tokens show here.
  for (std::size_t s = 0; s < 5; ++s) ASSERT_GT(margins[s], 0.3) << s;
  const std::int32_t other = want[2] == 7 ? 8 : 7;
  struct Case {
    const char* name;
    std::vector<std::int32_t> drafts;
    std::size_t committed;
  };
  for (const Case& c : {Case{"right", {want[1], want[2], want[3]}, 4}, Case{"first wrong", {other, want[2]}, 1},
                        Case{"one right then wrong", {want[1], other, want[3]}, 2}}) {
    SCOPED_TRACE(c.name);
    const std::int32_t id = e.create();
    ASSERT_TRUE(e.feed(id, prompt));
    const std::vector<TokenEvent> ev = e.step_draft(id, greedy(), c.drafts);
    ASSERT_EQ(ev.size(), c.committed);
    for (std::size_t i = 0; i < ev.size(); ++i) EXPECT_EQ(ev[i].token, want[i]) << i;
    replayed(id);
    // The state behind the row too: the next step's row is a replay's.
    EXPECT_EQ(e.step({{id, greedy(), 0}}).at(0).token, want[c.committed]);
    replayed(id);
    if (c.committed == 4) {
      e.release(id);
      const std::int32_t again = e.create();
      ASSERT_TRUE(e.feed(again, prompt));
      ASSERT_EQ(e.step_draft(again, greedy(), c.drafts).size(), 4u);
      ASSERT_TRUE(e.unstep(again, 2));
      EXPECT_EQ(e.length(again), static_cast<std::int32_t>(prompt.size()) + 2);
      replayed(again);
      EXPECT_EQ(e.step({{again, greedy(), 0}}).at(0).token, want[2]);
      replayed(again);
      e.release(again);
      continue;
    }
    e.release(id);
  }
}

}  // namespace
}  // namespace kelvo
