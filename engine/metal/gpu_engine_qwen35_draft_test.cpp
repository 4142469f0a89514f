// The engine drafting through a Qwen3.5 checkpoint's block drafter (tiny,
// generated folders): speculative greedy steps, one sequence and several in
// one tree pass, give exactly the plain greedy tokens with a random drafter,
// an agreeing one and one that agrees every other token; after every step,
// after unstep and in a speculative fork, the sequence's row is the row of a
// fresh sequence fed the committed tokens (rollback equals replay). Through
// a multi-token-prediction head: on a Qwen4 checkpoint, whose head chains
// its proposals through the Qwen4 layer pass, speculative greedy is plain
// greedy (random and agreeing head); after every step that verifies drafts
// (the Qwen4 head, the Qwen3.5 head, the block drafter) the drafting slot
// proposes what a fresh sequence's slot fed the committed tokens proposes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/metal/gpu_engine.h"
#include "engine/metal/gpu_engine_testing.h"
#include "engine/metal/later_stage_testing.h"
#include "engine/metal/loading.h"
#include "engine/models/testing/clear_margin.h"
#include "engine/models/testing/drafter_folder.h"
#include "engine/models/qwen35.h"
#include "engine/models/testing/model_folder.h"
#include "engine/models/testing/mtp_folder.h"
#include "engine/models/testing/temp_dir.h"

namespace kelvo {

namespace metal {
extern template class GpuEngineT<Qwen35>;
}  // namespace metal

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
constexpr int kSteps = 48;
constexpr int kRun = 10;
constexpr int kCompared = 26;  // at most kRun + 7 + 9 tokens are compared

// `steps` plain greedy tokens after `prompt` on a sequence without a
// drafting slot; the smallest margin of the first `compared` choices over
// their runners-up.
std::vector<std::int32_t> plain_greedy(Engine& e, const std::vector<std::int32_t>& prompt, int steps, int compared,
                                       double& margin) {
  const std::int32_t id = e.create();
  e.end_speculation(id);
  EXPECT_TRUE(e.feed(id, prompt));
  std::vector<std::int32_t> out;
  margin = 1e9;
  for (int s = 0; s < steps; ++s) {
    const TokenEvent ev = e.step({{id, greedy(), 0}}).at(0);
    out.push_back(ev.token);
    if (s < compared) margin = std::min(margin, double{ev.margin});
  }
  e.release(id);
  return out;
}

struct ClearRun {
  std::vector<std::int32_t> prompt, want;
};

// The fixture's precondition: prompts whose first `compared` plain choices
// clear their runners-up by more than 0.05, so that feeding the same tokens
// another way (passes of other sizes, other kernels) cannot change a choice.
// On a drawn target which prompts do depends on the kernels' rounding on
// this machine's instruction set, so the first `count` of the salts from 1
// that qualify are taken (a clear-margin target qualifies at once).
std::vector<ClearRun> clear_runs(Engine& e, int count, int steps, int compared) {
  std::vector<ClearRun> runs;
  for (int salt = 1; salt <= 64 && static_cast<int>(runs.size()) < count; ++salt) {
    const std::vector<std::int32_t> prompt = prompt_of(salt);
    double margin = 0;
    std::vector<std::int32_t> want = plain_greedy(e, prompt, steps, compared, margin);
    if (margin > 0.05) runs.push_back({prompt, std::move(want)});
  }
  EXPECT_EQ(static_cast<int>(runs.size()), count) << "too few prompts with clear greedy choices";
  return runs;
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
    const std::vector<ClearRun> runs = clear_runs(e, 1, kSteps, kCompared);
    ASSERT_EQ(runs.size(), 1u);
    const std::vector<std::int32_t>& prompt = runs[0].prompt;
    const std::vector<std::int32_t>& want = runs[0].want;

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
    for (ClearRun& run : clear_runs(e, 3, kSteps, kCompared)) {
      prompts.push_back(std::move(run.prompt));
      wants.push_back(std::move(run.want));
    }
    ASSERT_EQ(prompts.size(), 3u);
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

// --- Drafting through a multi-token-prediction head, and the drafter's state ---

class OpenEngine : public metal::GpuEngineT<Qwen35> {
 public:
  using GpuEngineT::GpuEngineT;
  const metal::Seq& seq(std::int32_t id) { return *find(id); }
  TextModel& text_model() { return *model_; }
};

enum class Kind {
  kQwen4Head,         // Qwen4 target (2 streams, 2 experts), its head's Qwen4 form
  kQwen4AgreeingHead, // the same, clear-margin target, agreeing head
  kQwen35Head,        // the Qwen3.5 store-test target and its head
  kQwen35Block,       // the same target and a block drafter on layers 1 and 3
};
const char* name_of(Kind k) {
  switch (k) {
    case Kind::kQwen4Head: return "Qwen4, random head";
    case Kind::kQwen4AgreeingHead: return "Qwen4, agreeing head";
    case Kind::kQwen35Head: return "Qwen3.5, head";
    case Kind::kQwen35Block: return "Qwen3.5, block drafter";
  }
  return "";
}

struct DrafterRig {
  fixtures::TempDir dir;
  std::unique_ptr<OpenEngine> engine;
  explicit DrafterRig(Kind kind) {
    fixtures::ModelSpec shape;
    shape.draw_codes = true;
    shape.full_attention_interval = 2;
    const bool qwen4 = kind == Kind::kQwen4Head || kind == Kind::kQwen4AgreeingHead;
    if (qwen4) {
      shape.layers = 2;
      shape.experts = 2;
      shape.qwen4.hc_count = 2;
      shape.qwen4.ple_layer = -1;
      shape.tied = kind != Kind::kQwen4AgreeingHead;
    } else {
      shape.layers = 4;
    }
    fixtures::write_model_folder(dir.path(), shape);
    if (kind == Kind::kQwen4AgreeingHead) fixtures::clear_margin_target4(dir.path(), false);
    LoadOptions o;
    o.model_dir = dir.path();
    o.model_id = "tiny";
    o.kernels = KELVO_BIN_DIR "/kelvo.metallib";
    o.context = 256;
    o.max_sequences = 4;
    o.draft_sequences = 2;
    if (kind == Kind::kQwen35Block) {
      fixtures::DrafterSpec d;
      d.target_layers = {1, 3};
      d.sliding_window = 10;
      fixtures::write_drafter_folder(dir.file("dflash"), d);
      o.drafter = dir.file("dflash");
    } else {
      fixtures::MtpSpec head;
      head.agreeing = kind == Kind::kQwen4AgreeingHead;
      fixtures::write_mtp_folder(dir.file("mtp"), shape, head);
      o.drafter = dir.file("mtp");
    }
    engine = std::make_unique<OpenEngine>(o);
  }
};

// The drafter rows a sequence's drafting slot proposes after its tokens,
// given `token` drawn next.
std::vector<std::vector<float>> proposal(OpenEngine& e, std::int32_t id, int token) {
  TextModel& m = e.text_model();
  const metal::Seq& s = e.seq(id);
  std::vector<std::vector<float>> rows;
  if (s.draft_slot < 0) return rows;
  const std::vector<int> drafts = m.draft_propose(s.draft_slot, s.length, token);
  for (std::size_t r = 0; r < drafts.size(); ++r) {
    const float* row = m.draft_logits(static_cast<int>(r));
    rows.emplace_back(row, row + m.draft_vocab());
  }
  return rows;
}

double proposal_distance(const std::vector<std::vector<float>>& got, const std::vector<std::vector<float>>& want) {
  if (got.size() != want.size() || got.empty()) return 1e9;
  double worst = 0;
  for (std::size_t r = 0; r < got.size(); ++r) {
    float most = 0;
    for (float v : want[r]) most = std::max(most, std::fabs(v));
    for (std::size_t t = 0; t < got[r].size(); ++t) {
      worst = std::max(worst, std::fabs(double{got[r][t]} - double{want[r][t]}) / (1 + most));
    }
  }
  return worst;
}


constexpr int kHeadSteps = 16;

TEST(GpuEngineQwen4Head, SpeculativeGreedyThroughTheHeadIsPlainGreedy) {
  struct Case {
    Kind kind;
    int kept_at_least, kept_at_most;  // drafts accepted over the run
  };
  for (const Case& c : {Case{Kind::kQwen4Head, 0, 4}, Case{Kind::kQwen4AgreeingHead, 10, kHeadSteps}}) {
    SCOPED_TRACE(name_of(c.kind));
    DrafterRig rig(c.kind);
    SKIP_WITHOUT_SEQUENCES(rig);
    OpenEngine& e = *rig.engine;
    ASSERT_TRUE(e.text_model().drafter_is_mtp());
    const std::vector<ClearRun> runs = clear_runs(e, 1, kHeadSteps + 4, kHeadSteps + 4);
    ASSERT_EQ(runs.size(), 1u);
    const std::vector<std::int32_t>& prompt = runs[0].prompt;
    const std::vector<std::int32_t>& want = runs[0].want;
    const std::int32_t id = e.create();
    ASSERT_TRUE(e.can_speculate(id));
    ASSERT_TRUE(e.feed(id, prompt));
    const EngineStats before = e.stats();
    while (e.length(id) < static_cast<std::int32_t>(prompt.size()) + kHeadSteps) {
      ASSERT_FALSE(e.step_speculative(id, greedy()).empty());
      ASSERT_TRUE(is_prefix(generated(e, id, prompt.size()), want));
    }
    const EngineStats after = e.stats();
    EXPECT_GT(after.drafted, before.drafted);
    EXPECT_GE(after.draft_kept - before.draft_kept, c.kept_at_least);
    EXPECT_LE(after.draft_kept - before.draft_kept, c.kept_at_most);
    e.release(id);
  }
}

// After each step that verifies drafts the sequence's target row and its
// drafting slot's proposal are those of a fresh sequence fed the committed
// tokens. The drafts are the plain greedy continuation for the first k
// (k = 0, 1, 2, 3 in turn) and a wrong token after them, so each step keeps
// k drafts and rejects one; then speculative steps with the drafter's own
// drafts. A fresh sequence fed one other token at position 3 proposes
// outside the bound (checked), so the bound tells a wrong drafter state from
// a right one.
TEST(GpuEngineDrafterState, AfterAVerifiedStepTheDrafterHoldsTheReplaysState) {
  for (Kind kind : {Kind::kQwen4Head, Kind::kQwen35Head, Kind::kQwen35Block}) {
    SCOPED_TRACE(name_of(kind));
    DrafterRig rig(kind);
    SKIP_WITHOUT_SEQUENCES(rig);
    OpenEngine& e = *rig.engine;
    const std::vector<ClearRun> runs = clear_runs(e, 1, 16, 16);
    ASSERT_EQ(runs.size(), 1u);
    const std::vector<std::int32_t>& prompt = runs[0].prompt;
    const std::vector<std::int32_t>& want = runs[0].want;
    const std::int32_t id = e.create();
    ASSERT_TRUE(e.can_speculate(id));
    ASSERT_TRUE(e.feed(id, prompt));
    const EngineStats before = e.stats();
    for (int step = 0; step < 7; ++step) {
      SCOPED_TRACE("step " + std::to_string(step));
      const std::size_t done = static_cast<std::size_t>(e.length(id)) - prompt.size();
      if (step < 4) {
        // want[done] is drawn first; the drafts follow it.
        std::vector<std::int32_t> drafts(want.begin() + static_cast<std::ptrdiff_t>(done) + 1,
                                         want.begin() + static_cast<std::ptrdiff_t>(done) + 1 + step);
        drafts.push_back((want[done + 1 + static_cast<std::size_t>(step)] + 1) % 320);
        const std::vector<TokenEvent> ev = e.step_draft(id, greedy(), drafts);
        ASSERT_EQ(ev.size(), static_cast<std::size_t>(step) + 1);
      } else {
        ASSERT_FALSE(e.step_speculative(id, greedy()).empty());
      }
      ASSERT_TRUE(is_prefix(generated(e, id, prompt.size()), want));
      std::vector<std::int32_t> t;
      ASSERT_TRUE(e.tokens(id, t));
      const std::int32_t fresh = e.create();
      ASSERT_TRUE(e.can_speculate(fresh));
      ASSERT_TRUE(e.feed(fresh, t));
      EXPECT_LE(row_distance(e, id, fresh), kBound);
      const std::vector<std::vector<float>> replayed = proposal(e, fresh, 40);
      e.release(fresh);
      EXPECT_LE(proposal_distance(proposal(e, id, 40), replayed), kBound);
      if (step == 0) {
        std::vector<std::int32_t> other = t;
        other[3] = (other[3] + 1) % 320;
        const std::int32_t off = e.create();
        ASSERT_TRUE(e.feed(off, other));
        EXPECT_GT(proposal_distance(proposal(e, off, 40), replayed), kBound) << "the fixture tells states apart";
        e.release(off);
      }
    }
    EXPECT_GE(e.stats().draft_kept - before.draft_kept, 6);
    e.release(id);
  }
}

}  // namespace
}  // namespace kelvo
