// The host-memory test family: what the engine tests of this and later
// stages rely on.
#include "engine/metal/testing/host_model.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "engine/metal/sealed_reader.h"
#include "engine/metal/sealed_writer.h"
#include "engine/models/testing/temp_dir.h"

namespace kelvo::testing {
namespace {

using Plan = metal::PassPlanT<metal::GBuf>;

// Drives HostModel by hand-built plans, with no engine around it, and compares its rows, histories
// and byte counts with values worked out in the tests. A test makes a fresh Host, whose model is
// already allocated, then passes plans from chain() or written out by hand to run. Output rows
// share one index space: the slots come first (0 to 2 here), scratch rows after them. Queued
// rollbacks show in a history only after flush or another pass, so the order of calls matters.
struct Host {
  fixtures::TempDir dir;
  std::unique_ptr<metal::MetalCtx> ctx;
  std::unique_ptr<HostModel> m;
  explicit Host(int slots = 3) {
    write_host_folder(dir.path(), HostSpec{});
    ctx = std::make_unique<metal::MetalCtx>(KELVO_BIN_DIR "/kelvo.metallib");
    // The model takes its sizes from this object, not from the config.json just written. The 100
    // recurrent bytes are what the snapshot accounting test adds up.
    const json::Value config = json::parse_or_null(
        R"({"vocab_size":320,"hidden_size":64,"num_hidden_layers":2,"host":{"recurrent_bytes_per_seq":100}})");
    m = std::make_unique<HostModel>(*ctx, dir.path(), config, 0);
    m->allocate(slots, 64, 16);
  }
};

// Rows of one slot from `pos` on, every row's output wanted into `dest(i)`.
Plan chain(int slot, int pos, const std::vector<std::int32_t>& tokens, int first_dest = -1) {
  Plan p;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    p.tokens.push_back(tokens[i]);
    p.slots.push_back(slot);
    p.positions.push_back(pos + static_cast<int>(i));
    p.out_rows.push_back(static_cast<int>(i));
    // Without first_dest the rows of the chain share the slot's own output row, so the last one
    // stays: {4, 5, 6} leaves the row after 6. With first_dest 3, token i goes to row 3 + i and
    // the slot's row is untouched.
    p.out_slots.push_back(first_dest < 0 ? slot : first_dest + static_cast<int>(i));
  }
  p.segments.push_back({slot, 0, static_cast<int>(tokens.size()), pos});
  return p;
}

// A copy, so it still holds the old values after later passes rewrite the model's row.
std::vector<float> row_of(const HostModel& m, int row) {
  return std::vector<float>(m.logits(row), m.logits(row) + 320);
}

TEST(HostModel, RowsFollowTheHistoryWithTies) {
  Host h;
  HostModel& m = *h.m;
  m.run(chain(0, 0, {4, 5, 6}));
  m.run(chain(1, 0, {4, 5, 6}));
  EXPECT_EQ(row_of(m, 0), row_of(m, 1));  // same history, same row
  m.run(chain(2, 0, {4, 5, 7}));
  EXPECT_NE(row_of(m, 0), row_of(m, 2));
  for (int t = 0; t < 320; ++t) EXPECT_EQ(m.logits(0)[t], host_logit({4, 5, 6}, t));

  const RowStats& s = *m.stats(0);
  const std::vector<float> l = row_of(m, 0);
  // Recomputes the softmax in double: log_norm is the log of the summed exponentials, entropy the
  // sum of -p log p. Both get a tolerance, while the maximum must match exactly.
  double sum = 0, ent = 0;
  for (float v : l) sum += std::exp(static_cast<double>(v));
  for (float v : l) {
    const double p = std::exp(static_cast<double>(v)) / sum;
    ent -= p * std::log(p);
  }
  EXPECT_EQ(s.max_logit, *std::max_element(l.begin(), l.end()));
  EXPECT_NEAR(s.log_norm, std::log(sum), 1e-5);
  EXPECT_NEAR(s.entropy, ent, 1e-5);
  ASSERT_EQ(s.count, 64u);
  // The 64 highest logits, equal ones by lower id; many ties among them.
  std::vector<int> ids(320);
  for (int i = 0; i < 320; ++i) ids[static_cast<std::size_t>(i)] = i;
  // ids starts in ascending order and the sort is stable, so equal logits keep the lower id first.
  std::stable_sort(ids.begin(), ids.end(), [&](int a, int b) { return l[a] > l[b]; });
  int ties = 0;
  for (std::uint32_t i = 0; i < s.count; ++i) {
    EXPECT_EQ(m.cands(0)[i].token, ids[i]);
    EXPECT_EQ(m.cands(0)[i].logit, l[static_cast<std::size_t>(ids[i])]);
    if (i > 0 && m.cands(0)[i].logit == m.cands(0)[i - 1].logit) ++ties;
  }
  // Five possible values in descending order change at most 4 times over 63 neighbouring pairs, so
  // at least 59 pairs tie.
  EXPECT_GT(ties, 32);

  // Scratch rows follow the slots; copy_logit_row copies the whole row.
  EXPECT_EQ(m.scratch_row(2), 5);
  // Continues slot 0 at position 3, after its three tokens. Row 3 gets the output after 8, row 4
  // the one after 8, 9.
  m.run(chain(0, 3, {8, 9}, m.scratch_row(0)));
  EXPECT_EQ(m.logits(4)[9], host_logit({4, 5, 6, 8, 9}, 9));
  m.copy_logit_row(m.scratch_row(1), 1);
  EXPECT_EQ(row_of(m, 1), row_of(m, 4));
  EXPECT_EQ(m.cands(1)[0].token, m.cands(4)[0].token);
}

TEST(HostModel, ChainAndPathRollbacks) {
  Host h;
  HostModel& m = *h.m;
  m.run(chain(0, 0, {1, 2}));
  // A chain verification of 4 rows at position 2, keeping 1.
  Plan v = chain(0, 2, {3, 4, 5, 6}, m.scratch_row(0));
  v.tape = true;
  v.snapshot = 0;
  m.run(v);
  EXPECT_EQ(m.history(0), (std::vector<std::int32_t>{1, 2, 3, 4, 5, 6}));
  // Only queues the cut: 2 + 1 = 3 tokens remain once flush applies it.
  m.rollback(0, 2, 1);
  m.flush();
  EXPECT_EQ(m.history(0), (std::vector<std::int32_t>{1, 2, 3}));

  // A tree at position 3: root 10 with children 11 and 12; 13 under 12.
  Plan t;
  t.tokens = {10, 11, 12, 13};
  t.slots = {0, 0, 0, 0};
  // Position is the start plus the depth in the tree, so the siblings 11 and 12 share position 4.
  t.positions = {3, 4, 4, 5};
  // Parents are row indexes in this plan, -1 for the root. Token 13 names row 2, so its context
  // runs through 12 and skips 11.
  t.parents = {-1, 0, 0, 2};
  t.tape = true;
  t.out_rows = {0, 1, 2, 3};
  t.out_slots = {3, 4, 5, 6};
  m.run(t);
  EXPECT_EQ(m.history(0), (std::vector<std::int32_t>{1, 2, 3}));  // a tree writes no history
  EXPECT_EQ(m.logits(6)[7], host_logit({1, 2, 3, 10, 12, 13}, 7));  // each row sees its ancestors
  EXPECT_EQ(m.logits(4)[7], host_logit({1, 2, 3, 10, 11}, 7));
  m.rollback_path(0, 3, {0, 2, 3});
  // Shortens the queued path 10, 12, 13 to 10, 12 before it reaches the history.
  EXPECT_TRUE(m.trim_pending(0, -1, 2));
  EXPECT_FALSE(m.trim_pending(0, -1, 3));  // only 2 rows left
  EXPECT_FALSE(m.trim_pending(1, -1, 1));  // nothing pending there
  // The pass is on slot 1, yet it also applies what is queued for slot 0.
  m.run(chain(1, 0, {1}));  // rollbacks apply before the next pass
  EXPECT_EQ(m.history(0), (std::vector<std::int32_t>{1, 2, 3, 10, 12}));
}

TEST(HostModel, PlansAreRecordedAndAPassCanFail) {
  Host h;
  HostModel& m = *h.m;
  m.run(chain(0, 0, {1, 2}));
  m.fail_next_pass = true;
  EXPECT_THROW(m.run(chain(0, 2, {3})), std::runtime_error);
  // The failing plan is recorded too, so a test can see what was attempted.
  ASSERT_EQ(m.plans.size(), 2u);
  EXPECT_EQ(m.plans[1].tokens, (std::vector<std::int32_t>{3}));
  EXPECT_EQ(m.history(0), (std::vector<std::int32_t>{1, 2}));  // the failed pass changed nothing
  // The failure flag clears itself, and position 2 is still the next one in slot 0, so the same
  // chain now succeeds.
  m.run_passes({chain(0, 2, {3}), chain(1, 0, {9})});
  EXPECT_EQ(m.plans.size(), 4u);
  EXPECT_EQ(m.history(0).size(), 3u);
  Plan bad = chain(0, 0, {1});
  // One token with no position is a malformed plan, told apart from a failed pass by its
  // logic_error.
  bad.positions.clear();
  EXPECT_THROW(m.run(bad), std::logic_error);
}

TEST(HostModel, SnapshotsAccountingAndRecords) {
  Host h;
  HostModel& m = *h.m;
  m.run(chain(0, 0, {1, 2, 3}));
  const std::vector<float> row = row_of(m, 0);
  std::shared_ptr<TextModel::SavedState> with = m.save_state(0, true, nullptr);
  std::shared_ptr<TextModel::SavedState> bare = m.save_state(0, false, nullptr);
  EXPECT_EQ(m.saved_bytes(true), 100u + 4 * 320);
  // 1380 bytes with the output row plus 100 without it, 1480 in all.
  EXPECT_EQ(m.saved_bytes_now(), m.saved_bytes(true) + m.saved_bytes(false));
  TextModel::SavedState* reused = bare.get();
  bare = m.save_state(0, false, bare);  // sole owner: refilled in place
  EXPECT_EQ(bare.get(), reused);
  EXPECT_EQ(m.saved_bytes_now(), m.saved_bytes(true) + m.saved_bytes(false));

  // Records round trip: the state and the cache of the first 2 positions.
  fixtures::TempDir files;
  const std::string path = files.file("state");
  const int wfd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(wfd, 0);
  {
    sealed::Writer w(wfd, nullptr, 0);
    // The saved state goes first and the cache behind it; the read offset further down depends on
    // this order.
    ASSERT_TRUE(m.write_saved(w, *with));
    ASSERT_TRUE(m.write_cache(w, 0, 2));
    ASSERT_TRUE(w.finish());
  }
  ::close(wfd);
  EXPECT_EQ(m.cache_bytes(2), 8u);

  // Moves slot 0 on to four tokens, so the restore has something to undo.
  m.run(chain(0, 3, {4}));
  EXPECT_TRUE(m.restore_state(0, *with));
  EXPECT_EQ(m.history(0), (std::vector<std::int32_t>{1, 2, 3}));
  EXPECT_EQ(row_of(m, 0), row);
  // False here means that no output row came back, not that the restore failed: the history is
  // still replaced.
  EXPECT_FALSE(m.restore_state(1, *bare));  // no output row: the slot's row stays
  EXPECT_EQ(m.history(1), (std::vector<std::int32_t>{1, 2, 3}));

  const int rfd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(rfd, 0);
  sealed::Reader r;
  ASSERT_TRUE(r.open(rfd, nullptr));
  const std::uint64_t before = m.saved_bytes_now();
  std::shared_ptr<TextModel::SavedState> back = m.read_saved(r, 0);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(m.saved_bytes_now(), before + m.saved_bytes(true));
  EXPECT_EQ(back->state, with->state);
  EXPECT_EQ(back->logits, with->logits);
  EXPECT_TRUE(m.restore_state(2, *back));
  EXPECT_EQ(row_of(m, 2), row);
  // Where the cache starts: the length of the saved state written before it, with 12 bytes for its
  // three tokens and 320 * 4 for the logits. It must follow any change to that layout.
  const std::uint64_t cache_at = 9 + 12 + 320 * 4 + TextModel::kCandAreaBytes + sizeof(RowStats);
  EXPECT_TRUE(m.read_cache(r, cache_at, 2, 1, 2));
  EXPECT_EQ(m.history(1), (std::vector<std::int32_t>{1, 2}));
  EXPECT_FALSE(m.read_cache(r, cache_at, 2, 1, 3));  // more than was stored
  ::close(rfd);
  back.reset();
  with.reset();
  bare.reset();
  // The count drops as the last owner of a state lets go, so a leaked snapshot would show here.
  EXPECT_EQ(m.saved_bytes_now(), 0u);
}

TEST(HostModel, ScriptedDrafter) {
  Host h;
  HostModel& m = *h.m;
  EXPECT_FALSE(m.has_drafter());
  EXPECT_TRUE(m.draft_propose(0, 0, 1).empty());
  fixtures::TempDir d;
  write_host_drafter(d.path(), json::parse_or_null(R"({"slots":2,"block":3,"proposals":[7,8,9]})"));
  ASSERT_TRUE(m.load_drafter(d.path(), 6, 1234));
  EXPECT_EQ(m.drafter_sequences, 6);
  EXPECT_EQ(m.drafter_budget, 1234u);
  EXPECT_EQ(m.draft_slots(), 2);
  EXPECT_EQ(m.draft_block(), 3);
  // A block of 3 yields two proposals. At position 0 the indexes are 1 and 2, hence 8 and 9.
  EXPECT_EQ(m.draft_propose(0, 0, 1), (std::vector<int>{8, 9}));  // proposals[(p + 1 + k) mod 3]
  EXPECT_EQ(m.draft_cands(1)[0].token, 9);
  // The result is the first draft row of each request. The first asks for 3 and fills rows 0 and
  // 1, so the second starts at row 2.
  EXPECT_EQ(m.draft_propose_multi({{0, 1, 5, 3}, {1, 0, 5, 2}}), (std::vector<int>{0, 2}));
  EXPECT_EQ(m.draft_cands(2)[0].token, 8);
  EXPECT_THROW(m.draft_propose_multi({{0, 1, 5, 4}}), std::runtime_error);  // above the block
  fixtures::TempDir broken;
  write_host_drafter(broken.path(), json::parse_or_null(R"({"throw":"no drafter here"})"));
  EXPECT_THROW(m.load_drafter(broken.path(), 1, 1), std::runtime_error);
  fixtures::TempDir none;
  // A folder without drafter.json is no error: loading answers false and the cost is zero, whereas
  // the scripted failure above throws.
  EXPECT_FALSE(m.load_drafter(none.path(), 1, 1));
  EXPECT_EQ(HostModel::drafter_cost(none.path(), HostConfig{}), (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
}

}  // namespace
}  // namespace kelvo::testing
