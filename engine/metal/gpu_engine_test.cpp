// The engine's construction, fit and sequences, over the host-memory family.
#include "engine/metal/gpu_engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/base/gbnf_grammar.h"
#include "engine/metal/gpu_engine_testing.h"
#include "engine/metal/loading.h"
#include "engine/metal/testing/host_model.h"
#include "engine/models/qwen35.h"
#include "engine/models/testing/model_folder.h"
#include "engine/models/testing/temp_dir.h"

namespace kelvo {
namespace {

using testing::HostModel;
using testing::HostSpec;

// The engine with its insides open to the tests. `feed_direct` stands in for
// the feeding stage: one pass over the sequence's slot with the last row's
// output into the slot, then the sequence grows as feeding grows it.
class TestEngine : public metal::GpuEngineT<HostModel> {
 public:
  using GpuEngineT::GpuEngineT;
  HostModel& host() { return *model_; }
  metal::Seq& seq(std::int32_t id) { return *find(id); }
  std::uint64_t budget() const { return checkpoint_budget; }
  const std::vector<std::int32_t>& free_stack() const { return free_slots; }
  const std::vector<std::int32_t>& free_draft_stack() const { return free_draft_slots; }
  const std::string& drafter_folder() const { return drafter_dir; }
  std::uint64_t first_seed_output() { return seq(create()).rng(); }
  bool room(std::uint64_t bytes) { return make_room(bytes); }
  using GpuEngineT::grammar_cands;
  using GpuEngineT::mask_for;

  void feed_direct(std::int32_t id, const std::vector<std::int32_t>& tokens) {
    metal::Seq& s = seq(id);
    metal::PassPlanT<metal::GBuf> plan;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      plan.tokens.push_back(tokens[i]);
      plan.slots.push_back(s.slot);
      plan.positions.push_back(s.length + static_cast<std::int32_t>(i));
    }
    plan.segments.push_back({s.slot, 0, static_cast<std::int32_t>(tokens.size()), s.length});
    plan.out_rows.push_back(static_cast<std::int32_t>(tokens.size()) - 1);
    plan.out_slots.push_back(s.slot);
    model_->run(plan);
    s.length += static_cast<std::int32_t>(tokens.size());
    s.tokens.insert(s.tokens.end(), tokens.begin(), tokens.end());
    s.logits_ready = true;
  }
  // The slot's output row as bytes (logits, statistics, candidates).
  std::vector<std::uint8_t> row(std::int32_t id) {
    return testing::row_bytes(*model_, seq(id).slot, info.vocab_size);
  }
};

using testing::failure;
using testing::Folder;

// --- Construction and fit --------------------------------------------------------

// S(x) = 100,000 x + 1,280 bytes; weights 1,000,000; base = 0.75 cap - 5e8.
HostSpec fit_spec() {
  HostSpec s;
  s.kv_bytes_per_token = 100000;
  s.recurrent_bytes_per_seq = 0;
  s.weight_bytes = 1000000;
  return s;
}

TEST(GpuEngineFit, ContextHalvesBeforeSequencesDrop) {
  const Folder f(fit_spec());
  struct Row {
    std::uint64_t cap;
    std::int32_t ctx, seqs;
  };
  const Row rows[] = {
      {16000000000ull, 8192, 12},  // everything fits
      {4668000000ull, 2048, 12},   // B = 3e9: context halves twice, no sequence dropped
      {2668000000ull, 2048, 7},    // B = 1.5e9: then sequences drop one at a time
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.cap);
    TestEngine e(f.options(r.cap));
    EXPECT_EQ(e.model().context_max, r.ctx);
    EXPECT_EQ(e.model().max_sequences, r.seqs);
    EXPECT_EQ(e.host().allocated, 1);
    EXPECT_EQ(e.host().alloc_slots, r.seqs);
    EXPECT_EQ(e.host().alloc_tokens, r.ctx);
    EXPECT_EQ(e.host().alloc_rows, 512);
    EXPECT_EQ(e.free_sequences(), r.seqs);
    e.check_slots();
  }
}

TEST(GpuEngineFit, BelowTheMinimumsNamesTheSizesReached) {
  const Folder f(fit_spec());
  // B = 500,000,001; 4 x S(2048) = 819,205,120 bytes.
  EXPECT_EQ(failure([&] { TestEngine e(f.options(1334666668ull)); }),
            "This model does not fit in this Mac's memory. Choose a smaller model. (4 sequences of 2048 tokens "
            "need 819 MB beside the weights; 500 MB is available.)");
  // A machine smaller than its weights: "0 MB is available".
  EXPECT_EQ(failure([&] { TestEngine e(f.options(600000000ull)); }),
            "This model does not fit in this Mac's memory. Choose a smaller model. (4 sequences of 2048 tokens "
            "need 819 MB beside the weights; 0 MB is available.)");
}

TEST(GpuEngineFit, DrafterKeptLeftOutThrowingOrAbsent) {
  const Folder f(fit_spec());
  fixtures::TempDir drafters;
  const std::string good = drafters.path() + "/good", big = drafters.path() + "/big";
  const std::string broken = drafters.path() + "/broken", empty = drafters.path() + "/empty";
  json::Value d = json::parse_or_null(R"({"weight_bytes":1000000,"state_bytes":10,"slots":3})");
  testing::write_host_drafter(good, d);
  d.set("weight_bytes", 2500000000ull);
  testing::write_host_drafter(big, d);
  testing::write_host_drafter(broken, json::parse_or_null(R"({"weight_bytes":1000,"throw":"bad drafter file"})"));
  std::filesystem::create_directories(empty);
  struct Row {
    std::string folder;
    std::string line;  // on standard error
    int draft_slots;
    bool counted;
  };
  const Row rows[] = {
      {good, "", 3, true},
      {big, "[engine] drafter not used: no memory for its 2.50 GB beside the model\n", 0, false},
      {broken, "[engine] drafter not used: bad drafter file\n", 0, false},
      {empty, "", 0, false},  // neither layout: no drafter and no line
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.folder);
    LoadOptions o = f.options(4668000000ull);
    o.drafter = r.folder;
    ::testing::internal::CaptureStderr();
    TestEngine e(o);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), r.line);
    EXPECT_EQ(e.model().context_max, 2048);  // a left-out drafter costs no context
    EXPECT_EQ(e.model().max_sequences, 12);
    EXPECT_EQ(e.host().draft_slots(), r.draft_slots);
    EXPECT_EQ(e.free_draft_stack().size(), static_cast<std::size_t>(r.draft_slots));
    EXPECT_EQ(e.drafter_folder(), r.draft_slots > 0 ? r.folder : "");
    if (r.folder == good) {
      // Its budget is what the sequences leave of r = B - Wd = 2,999,000,000.
      EXPECT_EQ(e.host().drafter_sequences, 6);
      EXPECT_EQ(e.host().drafter_budget, 2999000000ull - 12ull * 204801280ull);
      const std::int32_t s = e.create();
      EXPECT_EQ(e.seq(s).draft_slot, 0);
      EXPECT_TRUE(e.can_speculate(s));
    }
    e.check_slots();
  }
}

TEST(GpuEngineConstruct, ProgressInfoAndRecords) {
  HostSpec spec;
  spec.eos_ids = {fixtures::TinyTokenizer::kImEnd, 7, 3};
  const Folder f(spec);
  std::vector<float> seen;
  LoadOptions o = f.options();
  o.model_id = "tiny-1";
  o.progress = [&](float x) { seen.push_back(x); };
  TestEngine e(o);
  EXPECT_EQ(seen, (std::vector<float>{0.0f, 0.05f, 1.0f}));  // no bound weights: no paging reports
  const ModelInfo& m = e.model();
  EXPECT_EQ(m.id, "tiny-1");
  EXPECT_EQ(m.arch, "qwen3_5");
  EXPECT_EQ(m.display_name, "tiny-1");
  EXPECT_EQ(m.vocab_size, 320);
  EXPECT_EQ(m.hidden_size, 64);
  EXPECT_EQ(m.layers, 2);
  EXPECT_EQ(m.weight_bytes, 1000000);
  EXPECT_EQ(m.state_bytes, 12 * (100000 + 1280 + 8192 * 1000));
  // Sorted, once each, with the tokenizer's two end tokens.
  EXPECT_EQ(m.end_tokens, (std::vector<std::int32_t>{3, 7, fixtures::TinyTokenizer::kEndOfText,
                                                     fixtures::TinyTokenizer::kImEnd}));
  EXPECT_EQ(e.host().warmed, 1);
  EXPECT_EQ(e.feed_rows(), 512);
  EXPECT_EQ(e.device().backend, "cpu");
  EXPECT_EQ(e.budget(), 1000000000ull);  // min(X / 16, 2 GiB) of the plan device
  EXPECT_EQ(e.tokenizer().im_end, fixtures::TinyTokenizer::kImEnd);
  EXPECT_FALSE(e.tokenizer().qwen4_chat);
  EXPECT_FALSE(e.has_vision());

  // No callback: the same engine, nothing reported.
  o.progress = nullptr;
  o.model_id.clear();
  TestEngine quiet(o);
  EXPECT_EQ(quiet.model().display_name, "qwen3_5");
  TestEngine small(f.options(8000000000ull));
  EXPECT_EQ(small.budget(), 500000000ull);

  const EngineStats s = e.stats();
  EXPECT_EQ(s.expert_hits, 0);
  EXPECT_EQ(s.expert_cache_size, 0);
  EXPECT_EQ(s.checkpoint_budget, 1000000000);
  EXPECT_EQ(s.checkpoints, 0);

  // With the prefix store closed and nothing retained: nothing is stored, and
  // resume gives a new empty sequence.
  const std::int32_t seq = e.create();
  EXPECT_FALSE(e.store_prefix(seq));
  const auto [fresh, reused] = e.resume({1});
  EXPECT_GE(fresh, 0);
  EXPECT_EQ(reused, 0);
  EXPECT_EQ(e.length(fresh), 0);
}

TEST(GpuEngineConstruct, FailuresPropagate) {
  fixtures::TempDir dir;
  LoadOptions o;
  o.model_dir = dir.path();
  o.kernels = KELVO_BIN_DIR "/kelvo.metallib";
  EXPECT_EQ(failure([&] { TestEngine e(o); }), "Missing config.json in the model folder.");
  HostSpec spec;
  testing::write_host_folder(dir.path(), spec);
  std::filesystem::remove(dir.file("tokenizer.json"));
  EXPECT_NE(failure([&] { TestEngine e(o); }), "no exception");
  o.kernels = dir.path() + "/missing.metallib";
  EXPECT_EQ(failure([&] { TestEngine e(o); }).rfind("Cannot load the engine's GPU kernels (", 0), 0u);
}

TEST(GpuEngineConstruct, SeedsRepeatPerLoadAndFollowReseed) {
  const Folder f;
  TestEngine a(f.options()), b(f.options());
  const std::uint64_t first = a.first_seed_output();
  EXPECT_EQ(b.first_seed_output(), first);
  // The sequence generator is seeded with the engine generator's output,
  // itself seeded with 0x5EED1234 at the end of construction.
  std::mt19937_64 engine_rng(0x5EED1234u);
  EXPECT_EQ(first, std::mt19937_64(engine_rng())());
  b.reseed(77);
  std::mt19937_64 reseeded(77);
  EXPECT_EQ(b.first_seed_output(), std::mt19937_64(reseeded())());
  EXPECT_NE(b.first_seed_output(), a.first_seed_output());
}

// --- Sequences, slots and checkpoints ------------------------------------------------

// An engine of 3 slots (each checked after every operation by `ok`).
struct Seqs : ::testing::Test {
  Folder folder;
  std::unique_ptr<TestEngine> e;
  void SetUp() override {
    LoadOptions o = folder.options();
    o.max_sequences = 3;
    o.min_sequences = 2;
    e = std::make_unique<TestEngine>(o);
  }
  void ok() const { e->check_slots(); }
};

TEST_F(Seqs, SlotsIdsAndEviction) {
  EXPECT_EQ(e->create(), 1);
  ok();
  EXPECT_EQ(e->seq(1).slot, 0);  // slot 0 first
  e->release(1);
  ok();
  EXPECT_EQ(e->create(), 2);  // ids are never reused
  EXPECT_EQ(e->seq(2).slot, 0);  // the last released is reused first
  const std::int32_t b = e->create(), c = e->create();
  ok();
  EXPECT_EQ(e->seq(b).slot, 1);
  EXPECT_EQ(e->seq(c).slot, 2);
  EXPECT_EQ(e->free_sequences(), 0);
  // Every slot live, nothing retained: -1 and nothing changes.
  EXPECT_EQ(e->create(), -1);
  EXPECT_EQ(e->fork(b), -1);
  EXPECT_EQ(e->fork(99), -1);
  ok();
  // Retained sequences count as free; eviction takes the one retained longest ago.
  e->feed_direct(b, {1, 2});
  e->retain(b);
  ok();
  e->retain(c);
  ok();
  EXPECT_EQ(e->length(b), 0);  // a retained sequence is unknown
  EXPECT_EQ(e->retained(), 2);
  EXPECT_EQ(e->free_sequences(), 2);
  EXPECT_EQ(e->fork(b), -1);  // unknown: no eviction
  EXPECT_EQ(e->retained(), 2);
  const std::int32_t d = e->create();
  ok();
  EXPECT_EQ(e->seq(d).slot, 1);  // b's slot
  EXPECT_EQ(e->retained(), 1);
  EXPECT_EQ(e->stats().retained_evicted, 1);
  EXPECT_EQ(e->stats().retained, 1);
  e->forget_retained();
  ok();
  EXPECT_EQ(e->retained(), 0);
  EXPECT_EQ(e->free_sequences(), 1);
  e->release(12345);  // ignored
  ok();
}

TEST_F(Seqs, ForksFedDifferentlyStayIndependent) {
  const std::int32_t a = e->create();
  e->feed_direct(a, {10, 11, 12});
  const auto before = e->row(a);
  const std::int32_t f = e->fork(a);
  ok();
  EXPECT_EQ(e->length(f), 3);
  EXPECT_TRUE(e->seq(f).logits_ready);
  EXPECT_EQ(e->row(f), before);  // the output row came with the state
  EXPECT_EQ(e->seq(f).draft_slot, -1);
  EXPECT_TRUE(e->checkpoints(f).empty());
  e->feed_direct(a, {20});
  e->feed_direct(f, {21});
  EXPECT_EQ(e->host().history(e->seq(a).slot), (std::vector<std::int32_t>{10, 11, 12, 20}));
  EXPECT_EQ(e->host().history(e->seq(f).slot), (std::vector<std::int32_t>{10, 11, 12, 21}));
  EXPECT_NE(e->row(a), e->row(f));
  std::vector<std::int32_t> t;
  EXPECT_TRUE(e->tokens(f, t));
  EXPECT_EQ(t, (std::vector<std::int32_t>{10, 11, 12, 21}));
  EXPECT_FALSE(e->tokens(77, t));
}

TEST_F(Seqs, CheckpointFeedTruncateGivesBackTheSameRow) {
  const std::int32_t s = e->create();
  e->feed_direct(s, {3, 4, 5});
  const auto row = e->row(s);
  ASSERT_TRUE(e->checkpoint(s));
  e->feed_direct(s, {6, 7});
  ASSERT_NE(e->row(s), row);
  e->seq(s).has_drawn = true;
  ASSERT_TRUE(e->truncate(s, 3));
  ok();
  EXPECT_EQ(e->length(s), 3);
  EXPECT_EQ(e->row(s), row);
  EXPECT_TRUE(e->seq(s).logits_ready);
  EXPECT_FALSE(e->seq(s).has_drawn);
  EXPECT_EQ(e->host().history(e->seq(s).slot), (std::vector<std::int32_t>{3, 4, 5}));
  // A checkpoint taken before anything was fed restores "no row".
  const std::int32_t empty = e->create();
  ASSERT_TRUE(e->checkpoint(empty));
  e->feed_direct(empty, {1});
  ASSERT_TRUE(e->truncate(empty, 0));
  EXPECT_FALSE(e->seq(empty).logits_ready);
  EXPECT_GT(e->stats().checkpoint_seconds, 0.0);
}

TEST_F(Seqs, RollingCheckpoints) {
  const std::int32_t s = e->create();
  e->feed_direct(s, std::vector<std::int32_t>(10, 1));
  EXPECT_TRUE(e->checkpoint(s));
  const TextModel::SavedState* first = e->seq(s).checkpoints[0].state.get();
  const std::uint64_t first_stamp = e->seq(s).checkpoints[0].stamp;
  EXPECT_TRUE(e->checkpoint(s));  // again at 10: one checkpoint, its own buffer, a fresh stamp
  ASSERT_EQ(e->checkpoints(s), (std::vector<std::int32_t>{10}));
  EXPECT_EQ(e->seq(s).checkpoints[0].state.get(), first);
  EXPECT_GT(e->seq(s).checkpoints[0].stamp, first_stamp);
  e->feed_direct(s, std::vector<std::int32_t>(10, 2));
  EXPECT_TRUE(e->checkpoint(s));  // at 20: only the one at 20, in the old state's memory
  EXPECT_EQ(e->checkpoints(s), (std::vector<std::int32_t>{20}));
  EXPECT_EQ(e->seq(s).checkpoints[0].state.get(), first);
  EXPECT_TRUE(e->seq(s).checkpoints[0].rolling);
  // Kept at 20, the next rolling checkpoint at 30 leaves it as a kept one.
  EXPECT_TRUE(e->keep_checkpoint(s));
  e->feed_direct(s, std::vector<std::int32_t>(10, 3));
  EXPECT_TRUE(e->checkpoint(s));
  EXPECT_EQ(e->checkpoints(s), (std::vector<std::int32_t>{20, 30}));
  EXPECT_TRUE(e->seq(s).checkpoints[0].kept);
  EXPECT_FALSE(e->seq(s).checkpoints[0].rolling);
  EXPECT_EQ(e->stats().checkpoints, 2);
  EXPECT_EQ(e->stats().checkpoint_bytes, static_cast<std::int64_t>(2 * e->host().saved_bytes(true)));
  EXPECT_FALSE(e->checkpoint(99));
  ok();
}

TEST_F(Seqs, TruncateAndNearest) {
  const std::int32_t s = e->create();
  EXPECT_TRUE(e->truncate(s, 0));  // the current length, no checkpoint at all
  for (int i = 0; i < 3; ++i) {
    e->feed_direct(s, std::vector<std::int32_t>(10, i));
    ASSERT_TRUE(e->keep_checkpoint(s));
  }
  e->feed_direct(s, {9});  // length 31, kept checkpoints at 10, 20, 30
  const auto lengths = e->checkpoints(s);
  EXPECT_EQ(lengths, (std::vector<std::int32_t>{10, 20, 30}));
  EXPECT_FALSE(e->truncate(s, 15));  // between checkpoints: nothing changes
  EXPECT_FALSE(e->truncate(s, 40));
  EXPECT_FALSE(e->truncate(99, 0));
  EXPECT_EQ(e->length(s), 31);
  EXPECT_EQ(e->checkpoints(s), lengths);
  EXPECT_EQ(e->truncate_nearest(s, 31), 31);
  EXPECT_EQ(e->truncate_nearest(s, 50), 31);
  EXPECT_EQ(e->truncate_nearest(s, 5), -1);  // below every checkpoint
  EXPECT_EQ(e->truncate_nearest(99, 5), -1);
  EXPECT_EQ(e->checkpoints(s), lengths);
  EXPECT_EQ(e->truncate_nearest(s, 25), 20);  // the longest not longer than 25
  EXPECT_EQ(e->checkpoints(s), (std::vector<std::int32_t>{10, 20}));  // longer ones removed, target kept
  EXPECT_EQ(e->host().history(e->seq(s).slot).size(), 20u);
  EXPECT_TRUE(e->truncate(s, 10));
  EXPECT_EQ(e->checkpoints(s), (std::vector<std::int32_t>{10}));
  EXPECT_EQ(e->seq(s).tokens.size(), 10u);
  EXPECT_TRUE(e->drop_checkpoint(s, 10));
  EXPECT_FALSE(e->drop_checkpoint(s, 10));
  EXPECT_FALSE(e->drop_checkpoint(99, 10));
  EXPECT_TRUE(e->checkpoints(s).empty());
  ok();
}

TEST_F(Seqs, CutRestoresPendingUnlessPresencePenalty) {
  const std::int32_t s = e->create();
  e->feed_direct(s, {1, 2});
  e->seq(s).pending.tokens = {7, 8};
  e->seq(s).pending.sampling.presence_penalty = 0.5f;
  e->seq(s).picture_start = 1;
  ASSERT_TRUE(e->keep_checkpoint(s));
  e->seq(s).pending.tokens = {9};
  e->seq(s).pending.sampling.presence_penalty = 0.0f;
  e->feed_direct(s, {3});
  ASSERT_TRUE(e->truncate(s, 2));
  EXPECT_TRUE(e->seq(s).pending.tokens.empty());  // the restored sampling had a penalty
  EXPECT_EQ(e->seq(s).pending.sampling.presence_penalty, 0.0f);
  EXPECT_EQ(e->seq(s).picture_start, 1);
  e->seq(s).pending.tokens = {4};
  ASSERT_TRUE(e->checkpoint(s));  // refreshes the kept one at 2 with pending {4}
  e->seq(s).pending.tokens = {5};
  e->feed_direct(s, {6});
  ASSERT_TRUE(e->truncate(s, 2));
  EXPECT_EQ(e->seq(s).pending.tokens, (std::vector<std::int32_t>{4}));
  // A cut to or below the picture's start forgets the picture.
  const std::int32_t p = e->create();
  ASSERT_TRUE(e->checkpoint(p));
  e->feed_direct(p, {1, 2});
  e->seq(p).picture_start = 0;
  ASSERT_TRUE(e->truncate(p, 0));
  EXPECT_EQ(e->seq(p).picture_start, -1);
  ok();
}

TEST_F(Seqs, KeptLimitAndBudget) {
  const std::int32_t s = e->create();
  ASSERT_TRUE(e->set_checkpoint_budget(0));
  EXPECT_FALSE(e->keep_checkpoint(s));  // budget 0
  ASSERT_TRUE(e->set_checkpoint_budget(1u << 30));
  for (int i = 1; i <= 16; ++i) {
    e->feed_direct(s, {i});
    ASSERT_TRUE(e->keep_checkpoint(s));
  }
  EXPECT_EQ(e->checkpoints(s).size(), 16u);
  e->feed_direct(s, {17});
  ASSERT_TRUE(e->keep_checkpoint(s));  // the 17th removes the oldest kept one first
  auto lengths = e->checkpoints(s);
  EXPECT_EQ(lengths.size(), 16u);
  EXPECT_EQ(lengths.front(), 2);
  EXPECT_EQ(lengths.back(), 17);
  EXPECT_EQ(e->stats().checkpoints_dropped, 1);
  // Keeping at a length that has one: no new memory, no limit check.
  EXPECT_TRUE(e->keep_checkpoint(s));
  EXPECT_EQ(e->checkpoints(s).size(), 16u);
  // A budget for 10 states evicts the 6 oldest at once.
  const std::uint64_t one = e->host().saved_bytes(true);
  EXPECT_TRUE(e->set_checkpoint_budget(10 * one));
  lengths = e->checkpoints(s);
  EXPECT_EQ(lengths, (std::vector<std::int32_t>{8, 9, 10, 11, 12, 13, 14, 15, 16, 17}));
  EXPECT_EQ(e->stats().checkpoints_dropped, 7);
  // A rolling checkpoint is never evicted: a budget below it cannot be met.
  const std::int32_t r = e->create();
  e->feed_direct(r, {1});
  ASSERT_TRUE(e->checkpoint(r));
  EXPECT_FALSE(e->set_checkpoint_budget(one / 2));
  EXPECT_TRUE(e->checkpoints(s).empty());
  EXPECT_EQ(e->checkpoints(r), (std::vector<std::int32_t>{1}));
  EXPECT_FALSE(e->keep_checkpoint(s));  // make_room cannot fit a new state
  ok();
}

TEST_F(Seqs, MakeRoomPrefersRetainedAndDropsSharedStates) {
  const std::uint64_t one = e->host().saved_bytes(true);
  const std::int32_t live = e->create(), old = e->create();
  e->feed_direct(live, {1});
  ASSERT_TRUE(e->keep_checkpoint(live));  // the oldest stamp of all
  e->feed_direct(old, {2});
  ASSERT_TRUE(e->checkpoint(old));  // rolling; retain makes it kept
  e->seq(old).has_drawn = true;
  e->retain(old);
  ok();
  EXPECT_EQ(e->stats().checkpoints, 2);
  ASSERT_TRUE(e->set_checkpoint_budget(2 * one));
  ASSERT_TRUE(e->room(one));  // room for one more state: one victim
  EXPECT_EQ(e->checkpoints(live), (std::vector<std::int32_t>{1}));  // the retained one went first
  EXPECT_EQ(e->stats().checkpoints, 1);
  // Two checkpoints sharing one saved state leave together, counted once.
  const std::int32_t f = e->fork(live);
  metal::Seq& copy = e->seq(f);
  copy.checkpoints.push_back(e->seq(live).checkpoints[0]);
  ok();
  ASSERT_TRUE(e->set_checkpoint_budget(0));
  EXPECT_TRUE(e->checkpoints(live).empty());
  EXPECT_TRUE(e->checkpoints(f).empty());
  EXPECT_EQ(e->stats().checkpoints_dropped, 2);
  EXPECT_EQ(e->stats().checkpoint_bytes, 0);
}

TEST_F(Seqs, RetainKeepsStateAndFlags) {
  const std::int32_t s = e->create();
  e->feed_direct(s, {1, 2, 3});
  ASSERT_TRUE(e->checkpoint(s));
  e->seq(s).last.valid = true;
  e->seq(s).last.rows = {1};
  e->seq(s).has_drawn = true;
  e->retain(s);
  ok();
  EXPECT_EQ(e->length(s), 0);
  EXPECT_EQ(e->retained(), 1);
  EXPECT_EQ(e->stats().checkpoints, 1);
  // A sequence whose token list went out of step is released instead.
  const std::int32_t t = e->create();
  e->feed_direct(t, {1});
  e->seq(t).tokens.clear();
  e->retain(t);
  ok();
  EXPECT_EQ(e->retained(), 1);
  EXPECT_EQ(e->free_sequences(), 3);
  e->retain(99);  // unknown: nothing
  ok();
}

// A model with a drafter of 2 slots: creating takes them, forks never do, and
// a new sequence may take one back from a retained entry.
TEST(GpuEngineDraftSlots, CreateForkRetainAndTakeBack) {
  const Folder f;
  fixtures::TempDir drafter;
  testing::write_host_drafter(drafter.path(), json::parse_or_null(R"({"weight_bytes":1000,"slots":2})"));
  LoadOptions o = f.options();
  o.drafter = drafter.path();
  o.max_sequences = 4;
  TestEngine e(o);
  const std::int32_t a = e.create(), b = e.create();
  e.check_slots();
  EXPECT_EQ(e.seq(a).draft_slot, 0);
  EXPECT_EQ(e.seq(b).draft_slot, 1);
  const std::int32_t c = e.create();
  EXPECT_EQ(e.seq(c).draft_slot, -1);
  EXPECT_TRUE(e.seq(c).wants_draft);
  EXPECT_FALSE(e.can_speculate(c));
  const std::int32_t fa = e.fork(a);
  EXPECT_EQ(e.seq(fa).draft_slot, -1);
  EXPECT_FALSE(e.seq(fa).wants_draft);
  e.check_slots();
  e.retain(b);
  e.retain(a);
  e.release(fa);
  e.release(c);
  e.check_slots();
  // No drafter slot free: the least recently retained entry holding one (b) gives its up.
  const std::int32_t d = e.create();
  e.check_slots();
  EXPECT_EQ(e.seq(d).draft_slot, 1);
  EXPECT_EQ(e.retained(), 2);
  EXPECT_EQ(e.stats().retained_evicted, 0);
  e.forget_retained();
  e.check_slots();
  EXPECT_EQ(e.free_draft_stack(), (std::vector<std::int32_t>{0}));
}

// The engine's grammar candidates read the sequence's row, its seen tokens and
// the engine's vocabulary, masks and counters.
TEST_F(Seqs, GrammarCandidatesOfASequencesRow) {
  const std::int32_t s = e->create();
  e->feed_direct(s, {1, 2, 3});
  Sampling p;
  p.temperature = 0;
  p.banned = std::make_shared<const std::vector<std::int32_t>>(std::vector<std::int32_t>{'b'});
  const GrammarState g(compile_grammar("root ::= [ab]+\n", "root"), "");
  std::vector<metal::C> out;
  e->grammar_cands(e->seq(s), p, e->seq(s).slot, g, out);
  ASSERT_EQ(out.size(), 1u);
  // The best of the row among the tokens made of a's.
  float best = -1e9f;
  std::int32_t want = -1;
  for (std::int32_t t = 0; t < e->model().vocab_size; ++t) {
    const std::string bytes = e->tokenizer().token_bytes(t);
    if (bytes.empty() || bytes.find_first_not_of('a') != std::string::npos) continue;
    const float l = e->host().logits(e->seq(s).slot)[t];
    if (l > best) best = l, want = t;
  }
  EXPECT_EQ(out[0].token, want);
  EXPECT_EQ(out[0].logit, best);
  EXPECT_EQ(e->mask_for(p.banned), e->mask_for(p.banned));  // one cached mask per list
  EXPECT_GT(e->stats().grammar_seconds, 0.0);
}

TEST(GpuEngineDraftSlots, CheckerFindsALostSlot) {
  const Folder f;
  TestEngine e(f.options());
  const std::int32_t s = e.create();
  e.seq(s).slot = 1;  // slot 0 lost, slot 1 held twice
  EXPECT_EQ(failure([&] { e.check_slots(); }), "slot 0 is held 0 times");
}

}  // namespace
}  // namespace kelvo

namespace kelvo {

namespace metal {
extern template class GpuEngineT<Qwen35>;
}  // namespace metal

namespace {

// The engine over a real (tiny, generated) Qwen3.5 checkpoint: the weights
// are paged in with their progress, the fit settles, and sequences take the
// model's slots through its slot operations.
TEST(GpuEngineQwen, LoadsATinyCheckpoint) {
  fixtures::TempDir dir;
  fixtures::write_model_folder(dir.path(), fixtures::ModelSpec{});
  LoadOptions o;
  o.model_dir = dir.path();
  o.model_id = "tiny";
  o.kernels = KELVO_BIN_DIR "/kelvo.metallib";
  o.context = 1024;
  o.max_sequences = 2;
  std::vector<float> seen;
  o.progress = [&](float f) { seen.push_back(f); };
  std::unique_ptr<Engine> e = load_metal_engine(o);
  ASSERT_GE(seen.size(), 4u);
  EXPECT_EQ(seen.front(), 0.0f);
  EXPECT_EQ(seen[1], 0.05f);
  EXPECT_EQ(seen.back(), 1.0f);
  EXPECT_TRUE(std::adjacent_find(seen.begin(), seen.end(), std::greater_equal<float>()) == seen.end());
  EXPECT_EQ(seen[seen.size() - 2], 0.8f);  // the prefault's end: 0.05 + 0.75
  EXPECT_EQ(e->model().context_max, 1024);
  EXPECT_EQ(e->model().max_sequences, 2);
  EXPECT_EQ(e->model().display_name, "tiny");
  EXPECT_EQ(e->free_sequences(), 2);
  const std::int32_t seq = e->create();
  ASSERT_GE(seq, 0);
  EXPECT_GE(e->fork(seq), 0);
  EXPECT_EQ(e->free_sequences(), 0);
  dynamic_cast<metal::GpuEngineT<Qwen35>&>(*e).check_slots();
}

}  // namespace
}  // namespace kelvo
