// Tests of a block drafter's prefix-store record: its layout key against an
// independent Python FNV-1a over the two config.json files, its size, a
// shorter read of a longer record, a target slot and its drafting slot
// written after a prefix and read back into other slots that then decode and
// propose exactly as the originals did, and the refusals.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "engine/metal/sealed_keys.h"
#include "engine/metal/sealed_reader.h"
#include "engine/metal/sealed_testing.h"
#include "engine/metal/sealed_writer.h"
#include "engine/models/logits_testing.h"
#include "engine/models/qwen35_state_testing.h"
#include "engine/models/records_testing.h"
#include "engine/models/testing/drafter_folder.h"

namespace kelvo {
namespace {

using testing::feed;
using testing::logits_of;
using testing::seal;
using testing::TestQwen35;
using u64 = std::uint64_t;
using Saved = std::shared_ptr<TextModel::SavedState>;

constexpr std::uint8_t kSecret[32] = {0x64, 0x72, 0x61, 9, 8, 7, 6, 5, 4, 3};
// Target slots 0 .. 3 and drafting slots 0 .. 2, 48 positions each; the
// drafter (2 layers, 2 key/value heads of 128) stores 512 bytes a position
// in each of its caches.
constexpr int kSlots = 4, kDraftSlots = 3, kTokens = 48;
constexpr u64 kP = 2 * 128 * 2;

struct Rig {
  std::unique_ptr<testing::TestModel> m;
  fixtures::TempDir drafter_dir;
  TestQwen35& q() { return *m->q; }
  Qwen35::Drafter& d() { return *m->q->drafter; }
};

std::unique_ptr<Rig> rig() {
  auto r = std::make_unique<Rig>();
  fixtures::ModelSpec target;
  target.draw_codes = true;
  r->m = testing::load_test_model(target, 2);
  r->m->q->allocate(kSlots, kTokens, 32);
  fixtures::DrafterSpec spec;
  spec.target_layers = {1, 3};
  fixtures::write_drafter_folder(r->drafter_dir.path(), spec);
  if (!r->m->q->load_drafter(r->drafter_dir.path(), kDraftSlots, 0)) throw std::runtime_error("drafter not loaded");
  return r;
}

// Every drafter cache of every drafting slot, layer by layer, k then v.
std::vector<std::uint8_t> caches(Rig& r) {
  std::vector<std::uint8_t> b;
  for (std::size_t l = 0; l < r.d().k_cache.size(); ++l) {
    for (const metal::GBuf* c : {&r.d().k_cache[l], &r.d().v_cache[l]}) {
      const auto* p = c->ptr<std::uint8_t>();
      b.insert(b.end(), p, p + kDraftSlots * kTokens * kP);
    }
  }
  return b;
}

// Fills every drafter cache with bytes that differ from place to place.
void fill_caches(Rig& r) {
  std::uint32_t seed = 3;
  for (std::size_t l = 0; l < r.d().k_cache.size(); ++l) {
    for (const metal::GBuf* c : {&r.d().k_cache[l], &r.d().v_cache[l]}) {
      const std::vector<std::uint8_t> bytes = sealed::testing::payload(kDraftSlots * kTokens * kP, seed++);
      std::memcpy(c->ptr<std::uint8_t>(), bytes.data(), bytes.size());
    }
  }
}

// --- Layout key and sizes ----------------------------------------------------------

TEST(Qwen35DraftRecords, TheKeyIsTheIndependentHashAndMovesWithTheRecordsLayoutOnly) {
  auto r = rig();
  TestQwen35& q = r->q();
  Qwen35::Drafter& d = r->d();
  const u64 key = q.draft_layout_key();
  EXPECT_EQ(key, testing::reference_key("draft '" + r->m->dir.file("config.json") + "' '" +
                                        r->drafter_dir.file("config.json") + "'"));
  struct Case {
    const char* what;
    std::int32_t* field;
    std::int32_t value;
    bool moves;
  };
  for (const Case& c : {Case{"output head rows", &d.vocab, 256, true}, Case{"block", &d.block, 4, true},
                        Case{"drafter layers", &d.n_layers, 3, true}, Case{"drafter kv heads", &d.n_kv_heads, 4, true},
                        Case{"drafter head_dim", &d.head_dim, 64, true},
                        Case{"target kv heads", &q.config.num_key_value_heads, 4, true},
                        Case{"target head_dim", &q.config.head_dim, 64, true},
                        Case{"target hidden_size", &q.config.hidden_size, 1024, true},
                        Case{"drafter query heads", &d.n_heads, 8, false},
                        Case{"drafter intermediate", &d.intermediate, 1024, false},
                        Case{"sliding window", &d.sliding_window, 7, false},
                        Case{"drafting slots", &d.slots, 1, false},
                        Case{"target vocabulary", &q.config.vocab_size, 1000, false},
                        Case{"target layers", &q.config.num_hidden_layers, 8, false}}) {
    SCOPED_TRACE(c.what);
    const std::int32_t kept = *c.field;
    *c.field = c.value;
    EXPECT_EQ(q.draft_layout_key() != key, c.moves);
    *c.field = kept;
  }
  d.is_mtp = true;
  EXPECT_NE(q.draft_layout_key(), key) << "a prediction head";
  d.is_mtp = false;

  // 2 layers x 4 positions x 512 bytes x (k, v).
  EXPECT_EQ(q.draft_cache_bytes(4), 8192u);
  EXPECT_EQ(q.draft_cache_bytes(1), 2048u);
  EXPECT_EQ(q.draft_cache_bytes(0), 0u);
  EXPECT_EQ(q.draft_cache_bytes(-3), 0u);

  // Without a drafter: no key, no bytes, nothing written or read.
  auto plain = testing::load_test_model(fixtures::ModelSpec{});
  plain->q->allocate(1, 16, 8);
  EXPECT_EQ(plain->q->draft_layout_key(), 0u);
  EXPECT_EQ(plain->q->draft_cache_bytes(5), 0u);
  sealed::testing::TempFile file;
  ASSERT_TRUE(seal(file, nullptr, [&](sealed::Writer& w) {
    EXPECT_TRUE(plain->q->write_draft_cache(w, 0, 5));
    EXPECT_EQ(w.written(), 0u);
    return w.write("x", 1);
  }));
  sealed::Reader reader;
  const int fd = file.open_read();
  ASSERT_TRUE(reader.open(fd, nullptr));
  EXPECT_TRUE(plain->q->read_draft_cache(reader, 0, 5, 0, 5));
  ::close(fd);
}

// --- Reads of part of a record ---------------------------------------------------------

TEST(Qwen35DraftRecords, ARecordOfTenPositionsReadWithSixTakesEachLayersFirstSixKeysAndValues) {
  auto r = rig();
  TestQwen35& q = r->q();
  fill_caches(*r);
  sealed::testing::TempFile file;
  const auto keys = sealed::derive(kSecret);
  constexpr u64 kAt = 100;  // the record follows other bytes
  ASSERT_TRUE(seal(file, keys.get(), [&](sealed::Writer& w) {
    const std::vector<std::uint8_t> lead = sealed::testing::payload(kAt, 1);
    const bool ok = w.write(lead.data(), lead.size()) && q.write_draft_cache(w, 0, 10);
    EXPECT_EQ(w.written(), kAt + q.draft_cache_bytes(10));
    return ok;
  }));
  sealed::Reader reader;
  const int fd = file.open_read();
  ASSERT_TRUE(reader.open(fd, keys.get()));
  struct Case {
    int slot, n;
  };
  for (const Case& c : {Case{2, 6}, Case{1, 10}}) {
    SCOPED_TRACE("n = " + std::to_string(c.n));
    const std::vector<std::uint8_t> prior = caches(*r);
    ASSERT_TRUE(q.read_draft_cache(reader, kAt, 10, c.slot, c.n));
    // Per cache: slot c.slot's first n positions are slot 0's; everything
    // else is as it was.
    std::vector<std::uint8_t> want = prior;
    const u64 region = kTokens * kP, per_cache = kDraftSlots * region;
    for (u64 cache = 0; cache < want.size() / per_cache; ++cache) {
      std::copy_n(prior.begin() + static_cast<std::ptrdiff_t>(cache * per_cache), c.n * kP,
                  want.begin() + static_cast<std::ptrdiff_t>(cache * per_cache + c.slot * region));
    }
    const std::vector<std::uint8_t> got = caches(*r);
    for (u64 cache = 0; cache < want.size() / per_cache; ++cache) {
      for (int s = 0; s < kDraftSlots; ++s) {
        const u64 at = cache * per_cache + s * region;
        EXPECT_EQ(std::memcmp(got.data() + at, want.data() + at, region), 0)
            << (cache % 2 ? "v" : "k") << " of layer " << cache / 2 << ", slot " << s;
      }
    }
  }
  ::close(fd);
}

// --- Round trip ----------------------------------------------------------------------

int argmax(const float* l, int n) { return static_cast<int>(std::max_element(l, l + n) - l); }

// Target slot 0 is fed a prefix in two passes that capture features, which
// drafting slot 0 ingests; saved records at 13 and 22. One keyed container
// holds the target's cache record of 22 positions, both saved records and
// the drafter record of 22 positions. Read into target and drafting slot
// 1 + i up to point i (and restored from its saved record), the copies
// decode the next token to the original's logits and propose the
// original's drafts with the same logits bits.
TEST(Qwen35DraftRecords, ASlotAndItsDraftingSlotReadBackDecodeAndProposeAsTheOriginals) {
  auto r = rig();
  TestQwen35& q = r->q();
  const int V = q.config.vocab_size, DV = q.draft_vocab();
  std::vector<int> t;
  for (int i = 0; i < 23; ++i) t.push_back((i * 53 + 11) % V);
  const int points[2] = {13, 22};
  Saved saved[2];
  std::vector<float> next[2], draft_logits[2];
  std::vector<int> drafts[2];
  int next_token[2] = {};
  int at = 0;
  for (int i = 0; i < 2; ++i) {
    auto pass = feed(0, at, std::vector<int>(t.begin() + at, t.begin() + points[i]));
    pass.capture = true;
    q.run(pass);
    q.draft_ingest(0, at, points[i] - at, 0);
    at = points[i];
    saved[i] = q.save_state(0, true, nullptr);
    next_token[i] = argmax(q.logits(0), V);
    // The original drafter's proposal from here (its block lies past the
    // prefix; the next ingest overwrites it).
    drafts[i] = q.draft_propose(0, at, next_token[i]);
    for (int o = 0; o < 7; ++o) draft_logits[i].insert(draft_logits[i].end(), q.draft_logits(o), q.draft_logits(o) + DV);
    // The original target's next step, on a fork of it.
    q.copy_slot(0, 3, at);
    q.run(feed(3, at, {next_token[i]}));
    next[i] = logits_of(q, 3);
  }
  ASSERT_EQ(drafts[0].size(), 7u);

  sealed::testing::TempFile file;
  const auto keys = sealed::derive(kSecret);
  u64 saved_at[2] = {}, draft_at = 0;
  ASSERT_TRUE(seal(file, keys.get(), [&](sealed::Writer& w) {
    bool ok = q.write_cache(w, 0, 22);
    for (int i = 0; i < 2; ++i) {
      saved_at[i] = w.written();
      ok = ok && q.write_saved(w, *saved[i]);
    }
    draft_at = w.written();
    ok = ok && q.write_draft_cache(w, 0, 22);
    EXPECT_EQ(w.written(), draft_at + q.draft_cache_bytes(22));
    return ok;
  }));
  sealed::Reader reader;
  const int fd = file.open_read();
  ASSERT_TRUE(reader.open(fd, keys.get()));
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE("from point " + std::to_string(points[i]));
    const int slot = 1 + i;
    ASSERT_TRUE(q.read_cache(reader, 0, 22, slot, points[i]));
    Saved back = q.read_saved(reader, saved_at[i]);
    ASSERT_TRUE(back);
    ASSERT_TRUE(q.restore_state(slot, *back));
    ASSERT_TRUE(q.read_draft_cache(reader, draft_at, 22, slot, points[i]));
    EXPECT_EQ(argmax(q.logits(slot), V), next_token[i]);
    EXPECT_EQ(q.draft_propose(slot, points[i], next_token[i]), drafts[i]);
    for (int o = 0; o < 7; ++o) {
      EXPECT_EQ(std::memcmp(q.draft_logits(o), draft_logits[i].data() + static_cast<std::size_t>(o) * DV,
                            static_cast<std::size_t>(DV) * 4),
                0)
          << "draft row " << o;
    }
    q.run(feed(slot, points[i], {next_token[i]}));
    EXPECT_EQ(logits_of(q, slot), next[i]);
  }
  ::close(fd);
}

// --- Refusals ------------------------------------------------------------------------

TEST(Qwen35DraftRecords, BadSlotsCountsAndShortContainersAreRefusedWithTheCachesUntouched) {
  auto r = rig();
  TestQwen35& q = r->q();
  fill_caches(*r);
  const std::vector<std::uint8_t> before = caches(*r);
  sealed::testing::TempFile file;
  ASSERT_TRUE(seal(file, nullptr, [&](sealed::Writer& w) { return q.write_draft_cache(w, 0, 10); }));
  sealed::Reader reader;
  int fd = file.open_read();
  ASSERT_TRUE(reader.open(fd, nullptr));
  struct Case {
    const char* what;
    int stored, slot, n;
  };
  for (const Case& c : {Case{"n above stored", 10, 1, 11}, Case{"negative n", 10, 1, -1},
                        Case{"negative stored", -1, 1, 0}, Case{"slot past the drafting slots", 10, kDraftSlots, 4},
                        Case{"negative slot", 10, -1, 4}, Case{"n above the context", kTokens + 1, 1, kTokens + 1},
                        Case{"a record past the payload", 20, 1, 10}}) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(q.read_draft_cache(reader, 0, c.stored, c.slot, c.n));
    EXPECT_TRUE(caches(*r) == before);
  }
  EXPECT_FALSE(q.read_draft_cache(reader, 8, 10, 1, 10)) << "an offset that runs the record past the payload";
  EXPECT_TRUE(q.read_draft_cache(reader, 0, 10, 1, 0)) << "nothing to read";
  EXPECT_TRUE(caches(*r) == before);
  ::close(fd);

  testing::expect_draft_write_refusals(q, kDraftSlots, kTokens);

  // A container cut short: refused before any byte moves. One with a
  // damaged chunk: refused (the bytes of sound chunks may have arrived).
  const auto keys = sealed::derive(kSecret);
  testing::expect_damaged_draft_reads_refused(q, keys.get(), [&] { return caches(*r); });
}

}  // namespace
}  // namespace kelvo
