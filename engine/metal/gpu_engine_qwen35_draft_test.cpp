// The engine drafting through a Qwen3.5 checkpoint's block drafter (tiny,
// generated folders): speculative greedy steps, one sequence and several in
// one tree pass, give exactly the plain greedy tokens with a random drafter,
// an agreeing one and one that agrees every other token; after every step,
// after unstep and in a speculative fork, the sequence's row is the row of a
// fresh sequence fed the committed tokens (rollback equals replay).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/metal/gpu_engine_testing.h"
#include "engine/metal/later_stage_testing.h"
#include "engine/metal/loading.h"
#include "engine/models/testing/clear_margin.h"
#include "engine/models/testing/drafter_folder.h"
#include "engine/models/testing/model_folder.h"
#include "engine/models/testing/temp_dir.h"

namespace kelvo {
namespace {

// Rows of two ways of feeding the same tokens differ by far less than this
// on these models (the quantised products' 8-bit inputs); the row of the
// neighbouring position, what a row kept or dropped wrongly by a rollback
// gives, is an order of magnitude further away.
constexpr double kBound = 7e-2;

// The targets: drawn, or one of the clear-margin rewrites of
// engine/models/testing/clear_margin.h (the next token depends only on the
// last one; with zero layer outputs the drafter proposes the head's choice
// for the mask token's embedding).
enum class Form {
  kRandom,       // drawn target and drafter: drafts almost never right
  kAgreeing,     // the target always continues with 40 and so does the drafter
  kAlternating,  // 7 is followed by 9 and 9 by 7; the drafter proposes one of them
};

// A target of 4 layers (DeltaNet, attention, DeltaNet, attention), codes
// drawn, with a block drafter reading target layers 1 and 3; 8 sequences of
// `context` tokens (256 unless told), 4 of them with drafting slots.
struct Rig {
  fixtures::TempDir dir;
  std::unique_ptr<Engine> engine;
  explicit Rig(Form form, std::int32_t context = 256) {
    fixtures::ModelSpec shape;
    shape.layers = 4;
    shape.full_attention_interval = 2;
    shape.draw_codes = true;
    shape.tied = form == Form::kRandom;
    fixtures::write_model_folder(dir.path(), shape);
    if (form != Form::kRandom) fixtures::clear_margin_target(dir.path(), form == Form::kAlternating);
    fixtures::DrafterSpec d;
    d.target_layers = {1, 3};
    d.sliding_window = 10;
    if (form != Form::kRandom) fixtures::zero_drafter_outputs(d);
    fixtures::write_drafter_folder(dir.file("dflash"), d);
    LoadOptions o;
    o.model_dir = dir.path();
    o.model_id = "tiny";
    o.kernels = KELVO_BIN_DIR "/kelvo.metallib";
    o.context = context;
    o.max_sequences = 8;
    o.drafter = dir.file("dflash");
    o.draft_sequences = 4;
    engine = load_metal_engine(o);
  }
};

Sampling greedy() {
  Sampling p;
  p.temperature = 0;
  return p;
}

std::vector<std::int32_t> prompt_of(int salt) {
  std::vector<std::int32_t> t;
  for (int i = 0; i < 12; ++i) t.push_back((i * 53 + salt * 31 + 11) % 320);
  return t;
}

// Plain tokens computed; the speculative runs stay well inside them.
// Prompts (by salt) whose first kCompared plain choices on the random
// target clear their runners-up by more than 0.05.
constexpr int kSingleSalt = 53;
constexpr int kBatchSalts[] = {13, 45, 26};
constexpr int kSteps = 48;
constexpr int kRun = 10;
constexpr int kCompared = 26;  // at most kRun + 7 + 9 tokens are compared


// kSteps plain greedy tokens after `prompt` on a sequence without a
// drafting slot; the smallest margin of the first kCompared choices over
// their runners-up.
std::vector<std::int32_t> plain_greedy(Engine& e, const std::vector<std::int32_t>& prompt, double& margin) {
  const std::int32_t id = e.create();
  e.end_speculation(id);
  EXPECT_TRUE(e.feed(id, prompt));
  std::vector<std::int32_t> out;
  margin = 1e9;
  for (int s = 0; s < kSteps; ++s) {
    const TokenEvent ev = e.step({{id, greedy(), 0}}).at(0);
    out.push_back(ev.token);
    if (s < kCompared) margin = std::min(margin, double{ev.margin});
  }
  e.release(id);
  return out;
}

double row_distance(Engine& e, std::int32_t a, std::int32_t b) {
  double d = 0, most = 0;
  for (std::int32_t t = 0; t < e.model().vocab_size; ++t) {
    d = std::max(d, std::fabs(double{e.logit(a, t)} - double{e.logit(b, t)}));
    most = std::max(most, std::fabs(double{e.logit(b, t)}));
  }
  return d / (1 + most);
}

// The row of `id` against a fresh sequence's fed its tokens.
void expect_replayed(Engine& e, std::int32_t id) {
  std::vector<std::int32_t> t;
  ASSERT_TRUE(e.tokens(id, t));
  const std::int32_t fresh = e.create();
  e.end_speculation(fresh);
  ASSERT_TRUE(e.feed(fresh, t));
  EXPECT_LE(row_distance(e, id, fresh), kBound) << "after " << t.size() << " tokens";
  e.release(fresh);
}

std::vector<std::int32_t> generated(Engine& e, std::int32_t id, std::size_t prompt) {
  std::vector<std::int32_t> t;
  EXPECT_TRUE(e.tokens(id, t));
  return std::vector<std::int32_t>(t.begin() + static_cast<std::ptrdiff_t>(prompt), t.end());
}

bool is_prefix(const std::vector<std::int32_t>& got, const std::vector<std::int32_t>& want) {
  return got.size() <= want.size() && std::equal(got.begin(), got.end(), want.begin());
}

#define SKIP_WITHOUT_SEQUENCES(rig)                                 \
  do {                                                              \
    const std::string why = testing::missing_stage(*(rig).engine);  \
    if (testing::stage_is_later(why)) GTEST_SKIP() << why;          \
    ASSERT_EQ(why, "");                                             \
  } while (0)

struct Case {
  const char* what;
  Form form;
  int kept_at_least, kept_at_most;  // drafts accepted over one sequence's run
};
const Case kCases[] = {{"random drafter", Form::kRandom, 0, 2},
                       {"agreeing drafter", Form::kAgreeing, 12, kRun + 7},
                       {"every other draft agrees", Form::kAlternating, 3, 12}};

// One sequence through the model's drafter (draft trees on this target),
// checked as rollback = replay after every step; then unstep, and a
// speculative fork that continues like its source.
TEST(GpuEngineQwenDrafter, SpeculativeGreedyIsPlainGreedyAndRollbackIsReplay) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    Rig rig(c.form);
    SKIP_WITHOUT_SEQUENCES(rig);
    Engine& e = *rig.engine;
    const std::vector<std::int32_t> prompt = prompt_of(kSingleSalt);
    double margin = 0;
    const std::vector<std::int32_t> want = plain_greedy(e, prompt, margin);
    // The fixture's precondition: every choice is clear of the runner-up.
    ASSERT_GT(margin, 0.05);

    const std::int32_t id = e.create();
    ASSERT_TRUE(e.can_speculate(id));
    ASSERT_TRUE(e.feed(id, prompt));
    const EngineStats before = e.stats();
    std::int32_t fork = -1;
    std::size_t forked_at = 0;
    while (e.length(id) < static_cast<std::int32_t>(prompt.size()) + kRun) {
      const std::vector<TokenEvent> ev = e.step_speculative(id, greedy());
      ASSERT_FALSE(ev.empty());
      const std::vector<std::int32_t> got = generated(e, id, prompt.size());
      ASSERT_TRUE(is_prefix(got, want)) << "after " << got.size() << " tokens";
      expect_replayed(e, id);
      if (fork < 0 && got.size() >= 6) {
        fork = e.fork_speculative(id);
        ASSERT_GE(fork, 0);
        EXPECT_TRUE(e.can_speculate(fork));
        forked_at = got.size();
      }
    }
    const EngineStats after = e.stats();
    const std::int64_t kept = after.draft_kept - before.draft_kept;
    EXPECT_GE(kept, c.kept_at_least);
    EXPECT_LE(kept, c.kept_at_most);
    EXPECT_GT(after.verify_passes, before.verify_passes);

    // The fork's own drafting slot holds its source's context: it goes on
    // with the same tokens.
    ASSERT_GE(fork, 0);
    while (e.length(fork) < static_cast<std::int32_t>(prompt.size()) + kRun) {
      ASSERT_FALSE(e.step_speculative(fork, greedy()).empty());
      ASSERT_TRUE(is_prefix(generated(e, fork, prompt.size()), want)) << "forked at " << forked_at;
      expect_replayed(e, fork);
    }
    e.release(fork);

    // Taking back the last token of a step of two or more leaves the state
    // of the shorter step: the next steps still give the plain tokens.
    for (int tries = 0; tries < 8; ++tries) {
      const std::vector<TokenEvent> ev = e.step_speculative(id, greedy());
      if (ev.size() < 2) continue;
      ASSERT_TRUE(e.unstep(id, 1));
      expect_replayed(e, id);
      break;
    }
    ASSERT_FALSE(e.step_speculative(id, greedy()).empty());
    const std::vector<std::int32_t> got = generated(e, id, prompt.size());
    EXPECT_TRUE(is_prefix(got, want));
    expect_replayed(e, id);
    e.release(id);
  }
}

// Three sequences in one batch speculative step share a tree pass; each
// commits its own plain greedy tokens and keeps its replay's row.
TEST(GpuEngineQwenDrafter, BatchTreesGiveEachSequenceItsPlainGreedyTokens) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    Rig rig(c.form);
    SKIP_WITHOUT_SEQUENCES(rig);
    Engine& e = *rig.engine;
    std::vector<std::vector<std::int32_t>> prompts, wants;
    std::vector<std::int32_t> ids;
    for (int s = 0; s < 3; ++s) {
      prompts.push_back(prompt_of(kBatchSalts[s]));
      double margin = 0;
      wants.push_back(plain_greedy(e, prompts.back(), margin));
      ASSERT_GT(margin, 0.05) << s;
    }
    std::vector<StepRequest> requests;
    for (int s = 0; s < 3; ++s) {
      ids.push_back(e.create());
      ASSERT_TRUE(e.feed(ids.back(), prompts[static_cast<std::size_t>(s)]));
      requests.push_back({ids.back(), greedy(), 0});
    }
    const EngineStats before = e.stats();
    for (int round = 0; round < 5; ++round) {
      const std::vector<std::vector<TokenEvent>> lists = e.step_speculative(requests);
      ASSERT_EQ(lists.size(), 3u);
      for (std::size_t s = 0; s < 3; ++s) {
        SCOPED_TRACE(s);
        ASSERT_FALSE(lists[s].empty());
        ASSERT_TRUE(is_prefix(generated(e, ids[s], prompts[s].size()), wants[s]));
        expect_replayed(e, ids[s]);
      }
    }
    EXPECT_GT(e.stats().verify_passes, before.verify_passes);
    if (c.form == Form::kAgreeing) {
      EXPECT_GT(e.stats().draft_kept, before.draft_kept);
    }
    for (std::int32_t id : ids) e.release(id);
  }
}

// Eight positions before the end of the context a draft tree no longer
// fits: the drafter's block is verified as one chain of 7 drafts; after it
// the drafter has no room for a block and the steps are plain. The tokens
// are the plain ones up to the limit and every step keeps the replay's row.
TEST(GpuEngineQwenDrafter, ChainsNearTheContextLimitGiveThePlainTokens) {
  for (const Case& c : kCases) {
    if (c.form == Form::kRandom) continue;  // its long prompts have close choices
    SCOPED_TRACE(c.what);
    Rig rig(c.form, 64);
    SKIP_WITHOUT_SEQUENCES(rig);
    Engine& e = *rig.engine;
    const std::int32_t limit = e.model().context_max;
    std::vector<std::int32_t> prompt;
    for (std::int32_t i = 0; i < limit - 8; ++i) prompt.push_back((i * 29 + 3) % 320);
    std::vector<std::int32_t> want;
    {
      const std::int32_t id = e.create();
      e.end_speculation(id);
      ASSERT_TRUE(e.feed(id, prompt));
      while (e.length(id) < limit) {
        const TokenEvent ev = e.step({{id, greedy(), 0}}).at(0);
        ASSERT_GT(ev.margin, 0.05);
        want.push_back(ev.token);
      }
      e.release(id);
    }
    const std::int32_t id = e.create();
    ASSERT_TRUE(e.feed(id, prompt));
    const EngineStats before = e.stats();
    while (e.length(id) < limit) {
      ASSERT_FALSE(e.step_speculative(id, greedy()).empty());
      ASSERT_TRUE(is_prefix(generated(e, id, prompt.size()), want));
      if (e.length(id) < limit) expect_replayed(e, id);
    }
    EXPECT_EQ(generated(e, id, prompt.size()), want);
    EXPECT_EQ(e.stats().drafted - before.drafted, 7);
    if (c.form == Form::kAgreeing) {
      EXPECT_EQ(e.stats().draft_kept - before.draft_kept, 7);
    }
    EXPECT_EQ(testing::failure([&] { e.step_speculative(id, greedy()); }),
              "The answer reached this model's context limit.");
    e.release(id);
  }
}

}  // namespace
}  // namespace kelvo
