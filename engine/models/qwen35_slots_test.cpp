// Tests of a slot's state outside passes and of rollbacks: snapshots give
// back the same bits and keep the saved-bytes counter exact, forks decode
// like their source, and a rollback after a chain or tree verification
// leaves the slot as if only the kept rows had been fed. The reference is a
// second slot fed the kept rows in one pass (the DeltaNet and attention
// kernels against float64 are the layer tests' part).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/models/qwen35_state_testing.h"

namespace kelvo {
namespace {

using testing::feed;
using testing::logits_of;
using testing::plan_of;
using testing::states;
using testing::TestQwen35;
using u32 = std::uint32_t;
using u64 = std::uint64_t;
using Model = testing::TestModel;
using Plan = metal::PassPlanT<metal::GBuf>;
using Bytes = std::vector<std::uint8_t>;

constexpr int kSlots = 8, kTokens = 320, kRows = 64;

// DeltaNet, attention, DeltaNet, attention.
std::unique_ptr<Model> load(unsigned threads = 2) {
  fixtures::ModelSpec spec;
  spec.layers = 4;
  spec.full_attention_interval = 2;
  spec.draw_codes = true;
  auto m = testing::load_test_model(spec, threads);
  m->q->allocate(kSlots, kTokens, kRows);
  return m;
}

std::vector<int> tokens_from(int n, int seed) {
  std::vector<int> t;
  for (int i = 0; i < n; ++i) t.push_back((i * 53 + seed * 31 + 11) % 320);
  return t;
}

// A prompt of n tokens fed in passes of at most 60 rows.
void prefill(TestQwen35& q, int slot, const std::vector<int>& t) {
  for (std::size_t at = 0; at < t.size(); at += 60) {
    const std::size_t n = std::min<std::size_t>(60, t.size() - at);
    q.run(feed(slot, static_cast<int>(at), std::vector<int>(t.begin() + at, t.begin() + at + n)));
  }
}

// A chain verification of `drafts` on `slot` from `start`: snapshot, tapes,
// every row's outputs into the scratch rows.
Plan chain_verify(TestQwen35& q, int slot, int start, const std::vector<int>& drafts) {
  Plan p = feed(slot, start, drafts);
  p.snapshot = slot;
  p.tape = true;
  p.out_rows.clear();
  p.out_slots.clear();
  for (std::size_t i = 0; i < drafts.size(); ++i) {
    p.out_rows.push_back(static_cast<int>(i));
    p.out_slots.push_back(q.scratch_row(static_cast<int>(i)));
  }
  return p;
}

std::vector<float> as_floats(const Bytes& b) {
  std::vector<float> f(b.size() / 4);
  std::memcpy(f.data(), b.data(), f.size() * 4);
  return f;
}

// Keys then values of `count` positions from `pos` of the slot, every
// attention layer, widened from half precision.
std::vector<float> cache_rows(TestQwen35& q, int slot, int pos, int count) {
  const u64 W = static_cast<u64>(q.config.num_key_value_heads * q.config.head_dim);
  std::vector<float> out;
  for (std::size_t a = 0; a < q.k_cache.size(); ++a) {
    for (const metal::GBuf* cache : {&q.k_cache[a], &q.v_cache[a]}) {
      const auto* h = cache->ptr<const _Float16>() + (static_cast<u64>(slot) * kTokens + static_cast<u64>(pos)) * W;
      for (u64 i = 0; i < static_cast<u64>(count) * W; ++i) out.push_back(static_cast<float>(h[i]));
    }
  }
  return out;
}

void expect_near_rel(const std::vector<float>& got, const std::vector<float>& want, double rel, const std::string& what) {
  SCOPED_TRACE(what);
  ASSERT_EQ(got.size(), want.size());
  double most = 0;
  for (float v : want) most = std::max(most, std::fabs(double{v}));
  for (std::size_t i = 0; i < want.size(); ++i) ASSERT_NEAR(got[i], want[i], rel * (1 + most)) << i;
}

// --- Snapshots and forks ------------------------------------------------------

TEST(Qwen35Slots, SaveDecodeRestoreAndDecodeAgainGivesTheSameBitsAndKeepsTheCounterExact) {
  auto m = load();
  TestQwen35& q = *m->q;
  q.keep_hidden(true);
  const std::vector<int> t = tokens_from(21, 1);
  prefill(q, 2, std::vector<int>(t.begin(), t.begin() + 20));
  ASSERT_EQ(q.saved_bytes_now(), 0u);
  std::shared_ptr<TextModel::SavedState> snap = q.save_state(2, true, nullptr);
  EXPECT_EQ(snap->bytes, q.saved_bytes(true));
  EXPECT_EQ(q.saved_bytes_now(), q.saved_bytes(true));
  EXPECT_EQ(snap->state, states(q, 2)) << "the blob is the DeltaNet parts in layer order";
  const Bytes before = states(q, 2);
  const std::vector<float> logits_before = logits_of(q, 2);
  const std::vector<float> hidden_before(q.hidden(2), q.hidden(2) + q.config.hidden_size);

  q.run(feed(2, 20, {t[20]}));
  const std::vector<float> next = logits_of(q, 2);
  const Bytes after = states(q, 2);
  ASSERT_NE(after, before);
  EXPECT_TRUE(q.restore_state(2, *snap));
  EXPECT_EQ(states(q, 2), before);
  EXPECT_EQ(logits_of(q, 2), logits_before);
  EXPECT_EQ(std::memcmp(q.hidden(2), hidden_before.data(), hidden_before.size() * 4), 0);
  q.run(feed(2, 20, {t[20]}));
  EXPECT_EQ(logits_of(q, 2), next);
  EXPECT_EQ(states(q, 2), after);

  // A second snapshot without outputs, then the first one gone.
  {
    auto plain = q.save_state(2, false, nullptr);
    EXPECT_FALSE(plain->outputs);
    EXPECT_TRUE(plain->logits.empty());
    EXPECT_EQ(q.saved_bytes_now(), q.saved_bytes(true) + q.saved_bytes(false));
    EXPECT_FALSE(q.restore_state(2, *plain));
  }
  EXPECT_EQ(q.saved_bytes_now(), q.saved_bytes(true));
  snap.reset();
  EXPECT_EQ(q.saved_bytes_now(), 0u);
}

TEST(Qwen35Slots, SaveStateReusesASnapshotOnlyItsCallerHolds) {
  auto m = load();
  TestQwen35& q = *m->q;
  prefill(q, 0, tokens_from(12, 2));
  std::shared_ptr<TextModel::SavedState> mine = q.save_state(0, true, nullptr);
  const TextModel::SavedState* address = mine.get();
  // Held by the caller alone: refilled in place, its contribution replaced.
  std::shared_ptr<TextModel::SavedState> again = q.save_state(0, false, mine);
  EXPECT_EQ(again.get(), address);
  mine.reset();
  EXPECT_EQ(q.saved_bytes_now(), q.saved_bytes(false));
  // Shared with another owner: a new snapshot, the shared one untouched.
  std::shared_ptr<TextModel::SavedState> other = again;
  std::shared_ptr<TextModel::SavedState> fresh = q.save_state(0, true, again);
  EXPECT_NE(fresh.get(), address);
  EXPECT_FALSE(other->outputs);
  EXPECT_EQ(q.saved_bytes_now(), q.saved_bytes(false) + q.saved_bytes(true));
}

TEST(Qwen35Slots, TheBlobCountsExactlyTheRecurrentStateOfTwentyFourDeltaNetLayers) {
  fixtures::ModelSpec spec;
  spec.layers = 24;
  spec.full_attention_interval = 0;  // every layer DeltaNet
  spec.draw_codes = true;
  auto m = testing::load_test_model(spec, 1);
  TestQwen35& q = *m->q;
  q.allocate(1, 8, 8);
  const u64 blob = 24 * (4 * 128 * 128 * 4 + (2 * 2 * 128 + 4 * 128) * 12);
  EXPECT_EQ(q.saved_bytes(false), blob);
  EXPECT_EQ(q.saved_bytes(true), blob + 320 * 4 + 1024);
  auto snap = q.save_state(0, false, nullptr);
  EXPECT_EQ(snap->state.size(), blob);
  EXPECT_EQ(q.saved_bytes_now(), blob);
}

TEST(Qwen35Slots, AForkDecodesLikeItsSourceAndAResetSlotStartsAfresh) {
  auto m = load();
  TestQwen35& q = *m->q;
  const std::vector<int> t = tokens_from(31, 3);
  prefill(q, 1, std::vector<int>(t.begin(), t.begin() + 30));
  q.copy_slot(1, 5, 30);
  EXPECT_EQ(states(q, 5), states(q, 1));
  EXPECT_EQ(logits_of(q, 5), logits_of(q, 1));
  EXPECT_EQ(std::memcmp(q.stats(5), q.stats(1), sizeof(RowStats)), 0);
  q.run(feed(1, 30, {t[30]}));
  q.run(feed(5, 30, {t[30]}));
  EXPECT_EQ(logits_of(q, 5), logits_of(q, 1));
  EXPECT_EQ(states(q, 5), states(q, 1));

  // A reset slot fed a prompt equals a slot that never held anything.
  q.reset_slot(5);
  EXPECT_EQ(states(q, 5), Bytes(states(q, 5).size(), 0));
  const std::vector<int> u = tokens_from(9, 4);
  q.run(feed(5, 0, u));
  q.run(feed(6, 0, u));
  EXPECT_EQ(logits_of(q, 5), logits_of(q, 6));
  EXPECT_EQ(states(q, 5), states(q, 6));
}

TEST(Qwen35Slots, RestoreStateRefusesASnapshotOfAnotherShapeAndSkipsAWrongHiddenRow) {
  auto m = load();
  TestQwen35& q = *m->q;
  q.keep_hidden(true);
  prefill(q, 3, tokens_from(10, 5));
  const Bytes before = states(q, 3);
  const std::vector<float> logits_before = logits_of(q, 3);
  struct Case {
    const char* what;
    std::function<void(TextModel::SavedState&)> damage;
  };
  const std::vector<Case> cases = {
      {"a blob one byte short", [](TextModel::SavedState& s) { s.state.pop_back(); }},
      {"a blob one byte long", [](TextModel::SavedState& s) { s.state.push_back(0); }},
      {"logits of another vocabulary", [](TextModel::SavedState& s) { s.logits.resize(100); }},
      {"a short candidate area", [](TextModel::SavedState& s) { s.cands.resize(64); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto snap = q.save_state(0, true, nullptr);  // slot 0 never ran: another state
    c.damage(*snap);
    try {
      q.restore_state(3, *snap);
      ADD_FAILURE() << "restored";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "This saved state does not fit this model.");
    }
    EXPECT_EQ(states(q, 3), before);
    EXPECT_EQ(logits_of(q, 3), logits_before);
  }
  // A hidden row of the wrong length: everything else restored, the kept
  // hidden row left as it was.
  auto snap = q.save_state(0, true, nullptr);
  snap->hidden.resize(7, 1.0f);
  const std::vector<float> hidden_before(q.hidden(3), q.hidden(3) + q.config.hidden_size);
  EXPECT_TRUE(q.restore_state(3, *snap));
  EXPECT_EQ(states(q, 3), states(q, 0));
  EXPECT_EQ(logits_of(q, 3), logits_of(q, 0));
  EXPECT_EQ(std::memcmp(q.hidden(3), hidden_before.data(), hidden_before.size() * 4), 0);
}

TEST(Qwen35Slots, SlotOperationsRefuseIndexesOutsideTheirTablesAndChangeNothing) {
  auto m = load();
  TestQwen35& q = *m->q;
  auto snap = q.save_state(0, false, nullptr);
  q.rollback_path(1, 0, {0, 1});
  struct Case {
    const char* what;
    std::function<void()> call;
  };
  const std::vector<Case> cases = {
      {"reset a slot below 0", [&] { q.reset_slot(-1); }},
      {"reset a slot past the slots", [&] { q.reset_slot(kSlots); }},
      {"copy into a slot past the slots", [&] { q.copy_slot(0, kSlots, 1); }},
      {"copy more tokens than a slot holds", [&] { q.copy_slot(0, 1, kTokens + 1); }},
      {"copy a negative token count", [&] { q.copy_slot(0, 1, -1); }},
      {"save a slot past the slots", [&] { q.save_state(kSlots, true, nullptr); }},
      {"restore into a slot below 0", [&] { q.restore_state(-1, *snap); }},
      {"a chain rollback of 33 rows", [&] { q.rollback(0, 0, 33); }},
      {"a chain rollback past the slot's tokens", [&] { q.rollback(0, kTokens - 2, 3); }},
      {"a chain rollback at a negative position", [&] { q.rollback(0, -1, 1); }},
      {"a path row past the tape", [&] { q.rollback_path(2, 0, {0, 32}); }},
      {"a path row below 0", [&] { q.rollback_path(2, 0, {-1, 3}); }},
      {"a path that does not ascend", [&] { q.rollback_path(2, 0, {3, 2}); }},
      {"a path whose moves reach past the slot", [&] { q.rollback_path(2, kTokens - 2, {0, 5}); }},
      {"a path rollback of a slot past the slots", [&] { q.rollback_path(kSlots, 0, {0}); }},
      {"trimming to 33 rows", [&] { q.trim_pending(1, -1, 33); }},
      {"trimming a chain of 33 rows", [&] { q.trim_chain(1, -1, 0, 33, 2); }},
      {"an output row past the tables", [&] { q.copy_logit_row(0, kSlots + 32); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_THROW(c.call(), std::logic_error);
    ASSERT_EQ(q.queued_rollbacks().size(), 1u);
    EXPECT_EQ(q.queued_rollbacks()[0].count, 2);
  }
}

// --- The rollback queue ------------------------------------------------------

// The records of "rollback segments" and the flags of the replay dispatches
// of a flush, as traced.
struct Applied {
  std::vector<std::vector<std::int32_t>> segments;
  std::vector<gpu::TracedDispatch> trace;
};

Applied flush_traced(Model& m) {
  TestQwen35& q = *m.q;
  m.ctx->device->trace_dispatches(true);
  q.flush();
  m.ctx->device->trace_dispatches(false);
  Applied a;
  a.trace = m.ctx->device->dispatch_trace();
  u64 segments = 0;
  for (const auto& d : a.trace)
    if (d.kernel == "conv_silu") segments = d.grid[1];
  for (u64 i = 0; i < segments; ++i) {
    const auto* s = q.rollback_segments.ptr<std::int32_t>() + 4 * i;
    a.segments.push_back({s[0], s[1], s[2], s[3]});
  }
  return a;
}

TEST(Qwen35Rollback, PathRollbacksShareOneReplayUntilTheirRowsPassThirtyTwo) {
  auto m = load();
  TestQwen35& q = *m->q;
  std::vector<int> ten, twelve, eleven;
  for (int i = 0; i < 10; ++i) ten.push_back(i);
  for (int i = 0; i < 12; ++i) twelve.push_back(10 + i);
  for (int i = 0; i < 11; ++i) eleven.push_back(i);
  q.rollback_path(1, 7, ten);
  q.rollback_path(4, 30, twelve);
  EXPECT_EQ(q.queued_rollbacks().size(), 2u);
  // 10 + 12 + 11 > 32: the first two are applied before the third is queued.
  m->ctx->device->trace_dispatches(true);
  q.rollback_path(6, 3, eleven);
  m->ctx->device->trace_dispatches(false);
  ASSERT_EQ(q.queued_rollbacks().size(), 1u);
  EXPECT_EQ(q.queued_rollbacks()[0].slot, 6);
  const auto t = m->ctx->device->dispatch_trace();
  const auto* s = q.rollback_segments.ptr<std::int32_t>();
  EXPECT_EQ(std::vector<std::int32_t>(s, s + 8), (std::vector<std::int32_t>{1, 0, 10, 7, 4, 10, 12, 30}));
  int conv = 0, delta = 0;
  for (const auto& d : t) {
    const std::vector<u32> w = testing::words(d, d.kernel == "conv_silu" ? 5 : 8);
    if (d.kernel == "conv_silu") {
      ++conv;
      EXPECT_EQ(d.grid[1], 2u);
    } else if (d.kernel == "gated_delta_dk128") {
      ++delta;
      EXPECT_EQ(d.grid[2], 2u * 4);
    } else {
      continue;
    }
    // rt, snapshot, tree, replay, from snapshot.
    EXPECT_EQ(std::vector<u32>(w.begin() + 7, w.begin() + 12), (std::vector<u32>{0, 0, 0, 1, 0}));
  }
  EXPECT_EQ(conv, 2);  // one per DeltaNet layer, in one encoder
  EXPECT_EQ(delta, 2);
  EXPECT_EQ(std::count_if(t.begin(), t.end(), [](const auto& d) { return d.kernel == "kv_move"; }), 0);

  // The same slot again, or after a chain record: applied first.
  q.rollback_path(6, 3, {0});
  EXPECT_EQ(q.queued_rollbacks().size(), 1u);
  EXPECT_EQ(q.queued_rollbacks()[0].count, 1);
}

TEST(Qwen35Rollback, AcceptedRowsOfAPathMoveTheirKeysAndValuesEvenWhereMovesOverlap) {
  auto m = load();
  TestQwen35& q = *m->q;
  const u64 W = static_cast<u64>(q.config.num_key_value_heads * q.config.head_dim);
  // Every cache value names its cache, slot, position and column.
  for (std::size_t a = 0; a < q.k_cache.size(); ++a) {
    for (int kv = 0; kv < 2; ++kv) {
      auto* h = (kv ? q.v_cache[a] : q.k_cache[a]).ptr<_Float16>();
      for (u64 i = 0; i < kSlots * static_cast<u64>(kTokens) * W; ++i)
        h[i] = static_cast<_Float16>(static_cast<float>((i / W) % 1000) + 0.25f * static_cast<float>(i % 4));
    }
  }
  const std::vector<float> before = cache_rows(q, 3, 0, kTokens);
  // Rows [4, 5, 7] at 100: one move {103, 102}.
  q.rollback_path(3, 100, {4, 5, 7});
  Applied a = flush_traced(*m);
  const auto* rows = q.rollback_rows.ptr<std::int32_t>();
  EXPECT_EQ(std::vector<std::int32_t>(rows, rows + 3), (std::vector<std::int32_t>{4, 5, 7}));
  const auto* mv = q.kv_moves.ptr<std::int32_t>();
  EXPECT_EQ(std::vector<std::int32_t>(mv, mv + 2), (std::vector<std::int32_t>{103, 102}));
  int moves = 0;
  for (const auto& d : a.trace) {
    if (d.kernel != "kv_move") continue;
    ++moves;
    EXPECT_EQ(testing::words(d, 3), (std::vector<u32>{3, kTokens, static_cast<u32>(W), 1}));
  }
  EXPECT_EQ(moves, 2);  // one per attention layer
  // Rows [4, 5, 7, 9, 10] at 100: 103 -> 102, 105 -> 103, 106 -> 104; 103 is
  // read before it is written.
  std::vector<float> want = cache_rows(q, 3, 0, kTokens);
  q.rollback_path(3, 100, {4, 5, 7, 9, 10});
  q.flush();
  const std::vector<float> got = cache_rows(q, 3, 0, kTokens);
  const u64 layer_block = static_cast<u64>(kTokens) * W;
  for (u64 block = 0; block < 4; ++block) {  // k, v of both attention layers
    for (auto [src, dst] : {std::pair<u64, u64>{103, 102}, {105, 103}, {106, 104}})
      std::copy_n(before.begin() + block * layer_block + src * W, W, want.begin() + block * layer_block + dst * W);
  }
  EXPECT_EQ(got, want);
  // Other slots untouched.
  EXPECT_EQ(cache_rows(q, 2, 0, kTokens), [&] {
    std::vector<float> other;
    for (std::size_t a = 0; a < q.k_cache.size(); ++a)
      for (int kv = 0; kv < 2; ++kv)
        for (u64 i = 2 * kTokens * W; i < 3 * kTokens * W; ++i)
          other.push_back(static_cast<float>(
              static_cast<_Float16>(static_cast<float>((i / W) % 1000) + 0.25f * static_cast<float>(i % 4))));
    return other;
  }());
}

TEST(Qwen35Rollback, TheMoveKernelReadsEverySourceBeforeWritingWhateverTheOrderOfItsMoves) {
  for (unsigned threads : {1u, 3u}) {
    SCOPED_TRACE(threads);
    auto m = load(threads);
    TestQwen35& q = *m->q;
    const u32 W = static_cast<u32>(q.config.num_key_value_heads * q.config.head_dim);
    auto* k = q.k_cache[0].ptr<std::uint16_t>();
    auto* v = q.v_cache[0].ptr<std::uint16_t>();
    for (u32 p = 0; p < 8; ++p)
      for (u32 c = 0; c < W; ++c) k[(kTokens + p) * W + c] = static_cast<std::uint16_t>(p * 100 + c % 7), v[(kTokens + p) * W + c] = static_cast<std::uint16_t>(p);
    // Listed backwards: applied one after another, 2 -> 1 would read the
    // value 4 -> 2 wrote.
    // The moves of slot 1 in the first attention layer's caches.
    auto move = [&](const std::vector<std::int32_t>& moves) {
      std::memcpy(q.kv_moves.ptr(), moves.data(), moves.size() * 4);
      auto cb = m->ctx->queue->command_buffer();
      gpu::ComputeEncoder* enc = cb->compute_encoder(gpu::DispatchType::kConcurrent);
      enc->set_compute_pipeline_state(m->ctx->pipe("kv_move"));
      enc->set_buffer(q.k_cache[0].buf, 0, 0);
      enc->set_buffer(q.v_cache[0].buf, 0, 1);
      enc->set_buffer(q.kv_moves.buf, 0, 2);
      const u32 n = static_cast<u32>(moves.size() / 2);
      const u32 block[4] = {1, kTokens, W, n};
      enc->set_bytes(block, sizeof block, 3);
      enc->dispatch_threads({W, n, 1}, {256, 1, 1});
      enc->end_encoding();
      cb->commit();
      metal::wait_checked(*cb);
    };
    move({5, 3, 4, 2, 2, 1});
    const u32 want[8] = {0, 2, 4, 5, 4, 5, 6, 7};  // position p now holds old position want[p]
    for (u32 p = 0; p < 8; ++p) {
      for (u32 c = 0; c < W; c += 37) {
        ASSERT_EQ(k[(kTokens + p) * W + c], want[p] * 100 + c % 7) << p << "," << c;
        ASSERT_EQ(v[(kTokens + p) * W + c], want[p]) << p;
      }
    }
    // A position outside the slot fails the command buffer.
    EXPECT_THROW(move({kTokens, 0}), std::runtime_error);
    EXPECT_THROW(move({0, -1}), std::runtime_error);
  }
}

TEST(Qwen35Rollback, TrimmingShortensQueuedRecordsOrQueuesAChainRollbackFromTheMark) {
  auto m = load();
  TestQwen35& q = *m->q;
  const std::vector<int> t = tokens_from(20, 6);
  prefill(q, 0, std::vector<int>(t.begin(), t.begin() + 12));
  // Nothing queued, no chain-verify mark.
  EXPECT_FALSE(q.trim_chain(0, -1, 12, 8, 3));
  EXPECT_FALSE(q.trim_pending(0, -1, 1));
  q.run(chain_verify(q, 0, 12, std::vector<int>(t.begin() + 12, t.begin() + 20)));
  ASSERT_EQ(q.chain_mark_slot, 0);
  ASSERT_EQ(q.chain_mark_pos, 12);
  EXPECT_TRUE(q.trim_chain(0, -1, 12, 8, 8)) << "nothing to trim";
  EXPECT_TRUE(q.queued_rollbacks().empty());
  EXPECT_FALSE(q.trim_chain(0, -1, 12, 8, 0));
  EXPECT_FALSE(q.trim_chain(0, -1, 12, 3, 5));
  EXPECT_FALSE(q.trim_chain(0, -1, 13, 8, 3)) << "the mark is at 12";
  // The mark queues the rollback and is consumed.
  EXPECT_TRUE(q.trim_chain(0, -1, 12, 8, 5));
  ASSERT_EQ(q.queued_rollbacks().size(), 1u);
  EXPECT_TRUE(q.queued_rollbacks()[0].snapshot);
  EXPECT_EQ(q.queued_rollbacks()[0].count, 5);
  EXPECT_EQ(q.chain_mark_slot, -1);
  // The queued record is shortened, never lengthened.
  EXPECT_FALSE(q.trim_chain(0, -1, 12, 8, 6));
  EXPECT_TRUE(q.trim_chain(0, -1, 12, 5, 2));
  EXPECT_EQ(q.queued_rollbacks()[0].count, 2);
  EXPECT_EQ(q.queued_rollbacks()[0].rows, (std::vector<std::int32_t>{0, 1}));
  EXPECT_FALSE(q.trim_pending(0, -1, 1)) << "a chain record is not a path's";
  q.flush();

  // Path records: the slot's last one.
  q.rollback_path(2, 4, {0, 1, 3, 4});
  q.rollback_path(5, 9, {8, 9});
  EXPECT_FALSE(q.trim_pending(2, -1, 5));
  EXPECT_FALSE(q.trim_pending(2, -1, 0));
  EXPECT_TRUE(q.trim_pending(2, -1, 3));
  EXPECT_EQ(q.queued_rollbacks()[0].rows, (std::vector<std::int32_t>{0, 1, 3}));
  EXPECT_EQ(q.queued_rollbacks()[1].count, 2);
  EXPECT_FALSE(q.trim_pending(3, -1, 1));
}

// --- Rollback equals feeding the kept rows --------------------------------------

// Slot 0 verifies 8 drafts after a prompt and rolls back to `keep` rows;
// slot 1, from the same prompt, is fed only the kept rows.
struct ChainCase {
  int prompt;
  bool exact;  // one attention split in both passes: the same bits
};

void chain_rollback_matches_feeding_the_kept_rows(const ChainCase& c) {
  auto m = load();
  TestQwen35& q = *m->q;
  const std::vector<int> t = tokens_from(c.prompt + 9, c.prompt);
  const std::vector<int> prompt(t.begin(), t.begin() + c.prompt);
  const std::vector<int> drafts(t.begin() + c.prompt, t.begin() + c.prompt + 8);
  prefill(q, 7, prompt);
  for (int keep : {0, 3, 8}) {
    SCOPED_TRACE("keep " + std::to_string(keep));
    q.copy_slot(7, 0, c.prompt);
    q.copy_slot(7, 1, c.prompt);
    const Bytes start = states(q, 0);
    q.run(chain_verify(q, 0, c.prompt, drafts));
    ASSERT_NE(states(q, 0), start);
    q.rollback(0, c.prompt, keep);
    if (keep == 0) {
      // The snapshot by blit alone: no dispatch.
      const Applied a = flush_traced(*m);
      EXPECT_TRUE(a.trace.empty());
      EXPECT_EQ(states(q, 0), start);
    } else {
      q.run(feed(1, c.prompt, std::vector<int>(drafts.begin(), drafts.begin() + keep)));
    }
    // The next row of both (the rollback of slot 0 applied by this pass when
    // still queued).
    const int next = t[static_cast<std::size_t>(c.prompt + 8)];
    q.run(feed(0, c.prompt + keep, {next}));
    q.run(feed(1, c.prompt + keep, {next}));
    if (c.exact) {
      EXPECT_EQ(states(q, 0), states(q, 1));
      EXPECT_EQ(logits_of(q, 0), logits_of(q, 1));
    } else {
      expect_near_rel(as_floats(states(q, 0)), as_floats(states(q, 1)), 1e-3, "states");
      expect_near_rel(logits_of(q, 0), logits_of(q, 1), 3e-2, "logits");
    }
  }
}

TEST(Qwen35Rollback, AChainRollbackLeavesTheStatesOfASlotFedOnlyTheKeptRows) {
  chain_rollback_matches_feeding_the_kept_rows({40, true});
}

TEST(Qwen35Rollback, AChainRollbackAtALongContextAgreesWithinTheModelTolerance) {
  chain_rollback_matches_feeding_the_kept_rows({300, false});
}

TEST(Qwen35Rollback, PathRollbacksAfterATreePassEqualFeedingTheAcceptedPaths) {
  auto m = load();
  TestQwen35& q = *m->q;
  // Three sequences after their prompts; tree rows by segment with parents.
  struct Seq {
    int slot, ref, start;
    std::vector<int> parents;  // within the segment
    std::vector<int> path;     // accepted rows within the segment
  };
  const std::vector<Seq> seqs = {{0, 3, 17, {-1, 0, 0, 2, 2, 3}, {0, 2, 3, 5}},
                                 {1, 4, 9, {-1, 0, 1, 0, 3}, {0, 3, 4}},
                                 {2, 5, 12, {-1, 0, 0}, {}}};
  Plan tree;
  for (const Seq& s : seqs) {
    const std::vector<int> t = tokens_from(s.start, s.slot + 10);
    prefill(q, s.slot, t);
    q.copy_slot(s.slot, s.ref, s.start);
    const int first = static_cast<int>(tree.tokens.size());
    tree.segments.push_back({s.slot, first, static_cast<int>(s.parents.size()), s.start});
    for (std::size_t i = 0; i < s.parents.size(); ++i) {
      int depth = 0;
      for (int at = static_cast<int>(i); s.parents[static_cast<std::size_t>(at)] >= 0;
           at = s.parents[static_cast<std::size_t>(at)])
        ++depth;
      tree.tokens.push_back((s.slot * 41 + static_cast<int>(i) * 13 + 3) % 320);
      tree.slots.push_back(s.slot);
      tree.positions.push_back(s.start + depth);
      tree.parents.push_back(s.parents[i] < 0 ? -1 : first + s.parents[i]);
      tree.out_rows.push_back(first + static_cast<int>(i));
      tree.out_slots.push_back(q.scratch_row(first + static_cast<int>(i)));
    }
  }
  tree.tape = true;
  std::vector<Bytes> before;
  for (const Seq& s : seqs) before.push_back(states(q, s.slot));
  q.run(tree);
  for (const Seq& s : seqs) {
    std::vector<int> rows;
    const int first = [&] {
      for (const auto& seg : tree.segments)
        if (seg.slot == s.slot) return seg.first;
      return 0;
    }();
    for (int r : s.path) rows.push_back(first + r);
    q.rollback_path(s.slot, s.start, rows);
  }
  EXPECT_EQ(q.queued_rollbacks().size(), 3u) << "9 rows share one replay";
  q.flush();
  for (std::size_t k = 0; k < seqs.size(); ++k) {
    const Seq& s = seqs[k];
    SCOPED_TRACE("slot " + std::to_string(s.slot));
    if (s.path.empty()) {
      EXPECT_EQ(states(q, s.slot), before[k]);
      continue;
    }
    std::vector<int> accepted;
    const int first = tree.segments[k].first;
    for (int r : s.path) accepted.push_back(tree.tokens[static_cast<std::size_t>(first + r)]);
    q.run(feed(s.ref, s.start, accepted));
    const int n = static_cast<int>(accepted.size());
    expect_near_rel(as_floats(states(q, s.slot)), as_floats(states(q, s.ref)), 1e-4, "DeltaNet states");
    expect_near_rel(cache_rows(q, s.slot, s.start, n), cache_rows(q, s.ref, s.start, n), 1e-2, "keys and values");
    // The next row agrees.
    q.run(feed(s.slot, s.start + n, {7}));
    q.run(feed(s.ref, s.start + n, {7}));
    expect_near_rel(logits_of(q, s.slot), logits_of(q, s.ref), 3e-2, "next logits");
  }
}

// --- Failures -------------------------------------------------------------------

TEST(Qwen35Rollback, AFailedFlushOrPassLosesTheSlotsItMayHaveHalfWritten) {
  auto m = load();
  TestQwen35& q = *m->q;
  const std::vector<int> t = tokens_from(12, 7);
  for (int s : {0, 1, 2, 3}) prefill(q, s, t);
  const char* kLost = "This sequence's state was lost in a failed pass.";
  auto expect_lost = [&](int slot) {
    SCOPED_TRACE("slot " + std::to_string(slot));
    EXPECT_TRUE(q.slot_lost(slot));
    try {
      q.run(feed(slot, 12, {5}));
      ADD_FAILURE() << "ran";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), kLost);
    }
    EXPECT_THROW(q.save_state(slot, false, nullptr), std::runtime_error);
  };
  // A flush whose command buffer fails: its rollbacks' slots.
  q.rollback_path(2, 12, {0, 1});
  m->ctx->device->fail_next_command_buffer("injected");
  EXPECT_THROW(q.flush(), std::runtime_error);
  EXPECT_TRUE(q.queued_rollbacks().empty());
  expect_lost(2);
  EXPECT_FALSE(q.slot_lost(0));
  // A pass whose command buffer fails: its slots and those of the rollbacks
  // it carried.
  q.rollback_path(3, 12, {0});
  m->ctx->device->fail_next_command_buffer("injected");
  try {
    q.run(feed(0, 12, {5}));
    ADD_FAILURE() << "ran";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "GPU error: injected");
  }
  expect_lost(0);
  expect_lost(3);
  EXPECT_FALSE(q.slot_lost(1));
  // Rewriting a slot makes it usable again; a copy of a lost slot is lost.
  auto snap = q.save_state(1, true, nullptr);
  q.copy_slot(0, 1, 12);
  expect_lost(1);
  EXPECT_TRUE(q.restore_state(1, *snap));
  q.reset_slot(0);
  q.copy_slot(1, 3, 12);
  for (int s : {0, 1, 3}) EXPECT_FALSE(q.slot_lost(s)) << s;
  q.run(feed(0, 0, t));
  q.run(feed(3, 12, {5}));
  q.run(feed(1, 12, {5}));
  EXPECT_EQ(logits_of(q, 3), logits_of(q, 1));
}

TEST(Qwen35Rollback, RollbacksStayQueuedWhenTheirCommandBufferIsNeverCommitted) {
  // Qwen4 with an n-gram layer: a chain rollback of a slot whose n-gram state
  // no verify pass saved cannot be recorded.
  fixtures::ModelSpec spec;
  spec.layers = 2;
  spec.full_attention_interval = 2;
  spec.draw_codes = true;
  spec.qwen4.hc_count = 2;
  spec.qwen4.ple_layer = 0;
  spec.experts = 2;
  auto m = testing::load_test_model(spec, 2);
  TestQwen35& q = *m->q;
  q.allocate(2, 16, 16);
  q.rollback(0, 0, 1);
  try {
    q.flush();
    ADD_FAILURE() << "flushed";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "PLE rollback without its snapshot");
  }
  ASSERT_EQ(q.queued_rollbacks().size(), 1u);
  // A pass takes the queue, fails to record it, and puts it back; its
  // slot's n-gram history is as it was.
  const std::vector<std::int32_t> history = q.recent_tokens;
  EXPECT_THROW(q.run(plan_of({{1, 2, 0}})), std::logic_error);
  EXPECT_EQ(q.recent_tokens, history);
  ASSERT_EQ(q.queued_rollbacks().size(), 1u);
  EXPECT_EQ(q.queued_rollbacks()[0].slot, 0);
  EXPECT_FALSE(q.slot_lost(0));
  EXPECT_FALSE(q.slot_lost(1));
}

}  // namespace
}  // namespace kelvo
