// The prefix store and `resume`, driven through the Engine interface, on the
// host-memory family's records and again on a tiny generated Qwen3.5
// checkpoint's: which points a sequence stores, when an entry is written
// again or only touched, which prefix `resume` takes, that a resumed prefix
// fed the rest gives what feeding everything gives (also from a new engine
// over the same folder), key modes, trimming by recency across reopenings,
// and entries damaged after they were listed.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "engine/metal/gpu_engine.h"
#include "engine/metal/later_stage_testing.h"
#include "engine/metal/store_testing.h"
#include "engine/metal/testing/host_model.h"
#include "engine/models/qwen35.h"
#include "engine/models/testing/model_folder.h"
#include "engine/models/testing/temp_dir.h"

namespace kelvo {

namespace metal {
extern template class GpuEngineT<Qwen35>;
extern template class GpuEngineT<testing::HostModel>;
}  // namespace metal

namespace {

namespace fs = std::filesystem;
using store_testing::OpenEngine;
using store_testing::Parsed;

// The host family: rows are exact functions of the slot's history.
struct HostRig {
  using Model = testing::HostModel;
  static constexpr double kBound = 0.0;  // bit-identical
  fixtures::TempDir dir;
  HostRig() { testing::write_host_folder(dir.path(), testing::HostSpec{}); }
  LoadOptions options() const {
    LoadOptions o;
    o.model_dir = dir.path();
    o.kernels = KELVO_BIN_DIR "/kelvo.metallib";
    o.memory_cap = 16000000000ull;
    o.drafter = "none";
    return o;
  }
};

// Four layers (DeltaNet, attention, DeltaNet, attention). Rows of the
// engine stay within 7e-2 x (1 + max |logit|) of the float64 reference on
// this model; a resumed row is held to the same distance from a fresh one.
struct QwenRig {
  using Model = Qwen35;
  static constexpr double kBound = 7e-2;
  fixtures::TempDir dir;
  QwenRig() { fixtures::write_model_folder(dir.path(), store_testing::qwen_shape()); }
  LoadOptions options() const { return store_testing::qwen_options(dir.path(), "none"); }
};

constexpr std::uint8_t kKeyA[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                    17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
constexpr std::uint8_t kKeyB[32] = {9};

template <typename Rig>
class PrefixStore : public ::testing::Test {
 protected:
  using E = OpenEngine<typename Rig::Model>;

  void SetUp() override {
    engine = std::make_unique<E>(rig.options());
    const std::string why = testing::missing_stage(*engine);
    if (testing::stage_is_later(why)) GTEST_SKIP() << why;
    ASSERT_EQ(why, "");
  }
  // The engine destroyed and a new one made over the same model folder.
  void reload() {
    engine.reset();
    engine = std::make_unique<E>(rig.options());
  }
  std::string folder() const { return store.file("store"); }
  bool open(std::uint64_t budget = 0, const std::uint8_t* key = nullptr) {
    return engine->open_prefix_store(folder(), budget, key);
  }

  // n prompt tokens inside the vocabulary; `salt` tells prompts apart.
  static std::vector<std::int32_t> prompt(std::size_t n, std::int32_t salt = 0) {
    return store_testing::prompt(n, salt);
  }
  // A sequence fed `tokens` with a kept checkpoint after each mark.
  std::int32_t grow(const std::vector<std::int32_t>& tokens, const std::vector<std::int32_t>& marks = {}) {
    bool ok = false;
    const std::int32_t id = store_testing::grow(*engine, tokens, marks, ok);
    EXPECT_TRUE(ok);
    return id;
  }
  // Stores `tokens` (kept checkpoints at `marks`) and lets the sequence go.
  void store_prompt(const std::vector<std::int32_t>& tokens, const std::vector<std::int32_t>& marks = {}) {
    const std::int32_t id = grow(tokens, marks);
    ASSERT_TRUE(engine->store_prefix(id));
    engine->release(id);
  }
  std::vector<float> row(std::int32_t id) const {
    std::vector<float> r;
    for (std::int32_t t = 0; t < engine->model().vocab_size; ++t) r.push_back(engine->logit(id, t));
    return r;
  }
  void expect_same_row(std::int32_t got, std::int32_t want) const {
    const std::vector<float> a = row(got), b = row(want);
    if (Rig::kBound == 0.0) {
      EXPECT_EQ(a, b);
      return;
    }
    float most = 0;
    for (float v : b) most = std::max(most, std::fabs(v));
    for (std::size_t t = 0; t < a.size(); ++t) ASSERT_NEAR(a[t], b[t], Rig::kBound * (1 + most)) << "token " << t;
  }
  std::vector<std::string> files() const { return store_testing::entry_files(folder()); }
  std::int64_t reads() const { return engine->stats().store_reads; }

  Rig rig;
  fixtures::TempDir store;
  std::unique_ptr<E> engine;
};

using Rigs = ::testing::Types<HostRig, QwenRig>;
TYPED_TEST_SUITE(PrefixStore, Rigs);

TYPED_TEST(PrefixStore, StoredPointsAreTheCheckpointsAndTheFullLength) {
  struct Case {
    const char* name;
    std::vector<std::int32_t> marks;
    std::vector<std::int32_t> want;
  };
  const Case cases[] = {
      {"no checkpoints: one point at the length", {}, {12}},
      {"a checkpoint inside", {5}, {5, 12}},
      {"the last checkpoint at the full length: no extra point", {5, 12}, {5, 12}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    this->engine->clear();
    fs::remove_all(this->folder());
    ASSERT_TRUE(this->open());
    const std::vector<std::int32_t> p = this->prompt(12);
    this->store_prompt(p, c.marks);
    const std::vector<std::string> names = this->files();
    ASSERT_EQ(names.size(), 1u);
    const Parsed f = store_testing::parse_plain(this->folder() + "/" + names[0]);
    EXPECT_EQ(f.tokens, p);
    EXPECT_EQ(f.lengths(), c.want);
    for (const auto& pt : f.points) EXPECT_NE(pt.has_logits, 0) << pt.length;
    const EngineStats st = this->engine->stats();
    EXPECT_EQ(st.store_writes, 1);
    EXPECT_EQ(st.store_files, 1);
    const auto size = static_cast<std::int64_t>(fs::file_size(this->folder() + "/" + names[0]));
    EXPECT_EQ(st.store_bytes_written, size);
    EXPECT_EQ(st.store_bytes, size);
  }
}

TYPED_TEST(PrefixStore, StoringTwiceTouchesTheEntryAndALongerPrefixReplacesIt) {
  ASSERT_TRUE(this->open());
  const std::vector<std::int32_t> p = this->prompt(16);
  const std::int32_t id = this->grow(std::vector<std::int32_t>(p.begin(), p.begin() + 8));
  ASSERT_TRUE(this->engine->checkpoint(id));
  ASSERT_TRUE(this->engine->keep_checkpoint(id));
  ASSERT_TRUE(this->engine->store_prefix(id));
  const std::vector<std::string> first = this->files();
  ASSERT_EQ(first.size(), 1u);
  const std::string path = this->folder() + "/" + first[0];
  store_testing::set_mtime(path, 1000);

  ASSERT_TRUE(this->engine->store_prefix(id));
  EXPECT_EQ(this->files(), first);
  EXPECT_EQ(this->engine->stats().store_writes, 1);
  EXPECT_GT(store_testing::mtime(path), 1000.0);

  // The longer file covers the point at 8 with logits: the old file goes.
  ASSERT_TRUE(this->engine->feed(id, std::vector<std::int32_t>(p.begin() + 8, p.end())));
  ASSERT_TRUE(this->engine->store_prefix(id));
  const std::vector<std::string> now = this->files();
  ASSERT_EQ(now.size(), 1u);
  EXPECT_NE(now[0], first[0]);
  EXPECT_EQ(store_testing::parse_plain(this->folder() + "/" + now[0]).lengths(), (std::vector<std::int32_t>{8, 16}));
  EXPECT_EQ(this->engine->stats().store_files, 1);
  EXPECT_EQ(this->engine->stats().store_writes, 2);
}

TYPED_TEST(PrefixStore, ResumeTakesTheLongestUsablePrefix) {
  enum class Kept { kNone, kFull, kAtEight };
  // What keeps the logits from the stored full-length point: nothing, a row
  // that is not ready, or speculation pending at the checkpoint there.
  enum class NoLogits { kNo, kRowNotReady, kPending };
  struct Case {
    const char* name;
    NoLogits no_logits;
    Kept retained;      // a retained sequence of the same prompt
    std::size_t extra;  // asked tokens past the stored 16
    std::int32_t want;
    std::int64_t loads;
    bool row_ready;     // the resumed sequence's row (checked when nothing is retained)
  };
  const Case cases[] = {
      {"a full point with logits covers every asked token", NoLogits::kNo, Kept::kNone, 0, 16, 1, true},
      {"a full point without logits gives way to a shorter one", NoLogits::kRowNotReady, Kept::kNone, 0, 8, 1, true},
      {"a point without logits serves when tokens remain", NoLogits::kRowNotReady, Kept::kNone, 4, 16, 1, false},
      {"a point under pending speculation loads without its row", NoLogits::kPending, Kept::kNone, 4, 16, 1, false},
      {"a point under pending speculation never covers all", NoLogits::kPending, Kept::kNone, 0, 8, 1, true},
      {"a retained sequence of equal length beats the stored entry", NoLogits::kNo, Kept::kFull, 4, 16, 0, true},
      {"a longer stored point beats a shorter retained one", NoLogits::kNo, Kept::kAtEight, 4, 16, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    this->engine->clear();
    fs::remove_all(this->folder());
    ASSERT_TRUE(this->open());
    const std::vector<std::int32_t> p = this->prompt(16);
    const std::int32_t id =
        this->grow(p, c.no_logits == NoLogits::kPending ? std::vector<std::int32_t>{8, 16} : std::vector<std::int32_t>{8});
    if (c.no_logits == NoLogits::kRowNotReady) this->engine->seq(id).logits_ready = false;
    if (c.no_logits == NoLogits::kPending) this->engine->seq(id).checkpoints.back().pending.tokens = {3};
    ASSERT_TRUE(this->engine->store_prefix(id));
    if (c.retained == Kept::kAtEight) {
      ASSERT_TRUE(this->engine->truncate(id, 8));
    }
    if (c.retained == Kept::kNone) {
      this->engine->release(id);
    } else {
      this->engine->retain(id);
    }
    std::vector<std::int32_t> asked = p;
    const std::vector<std::int32_t> more = this->prompt(c.extra, 7);
    asked.insert(asked.end(), more.begin(), more.end());
    const auto [got, reused] = this->engine->resume(asked);
    ASSERT_GE(got, 0);
    EXPECT_EQ(reused, c.want);
    EXPECT_EQ(this->reads(), c.loads);
    std::vector<std::int32_t> held;
    ASSERT_TRUE(this->engine->tokens(got, held));
    EXPECT_EQ(held, std::vector<std::int32_t>(asked.begin(), asked.begin() + c.want));
    EXPECT_EQ(this->engine->stats().resume_hits, 1);
    EXPECT_EQ(this->engine->stats().resume_reused, c.want);
    if (c.retained == Kept::kNone) {
      // The loaded state is the one checkpoint held, counted as what it holds.
      EXPECT_EQ(this->engine->seq(got).logits_ready, c.row_ready);
      TextModel& m = this->engine->text_model();
      EXPECT_EQ(static_cast<std::uint64_t>(this->engine->stats().checkpoint_bytes), m.saved_bytes(c.row_ready));
      EXPECT_EQ(static_cast<std::uint64_t>(this->engine->stats().store_bytes_read),
                m.cache_bytes(c.want) + m.saved_bytes(c.row_ready));
    }
    this->engine->check_slots();
  }
}

TYPED_TEST(PrefixStore, ARetainedSequenceIsForkedAtACheckpointWhenASlotIsFree) {
  struct Case {
    const char* name;
    bool slot_free;
    std::int32_t retained_after;  // the source stays retained only when forked
  };
  for (const Case& c : {Case{"a free slot: forked", true, 1}, Case{"no free slot: cut back", false, 0}}) {
    SCOPED_TRACE(c.name);
    this->engine->clear();
    const std::vector<std::int32_t> p = this->prompt(16);
    const std::int32_t id = this->grow(p, {8});
    this->engine->retain(id);
    std::vector<std::int32_t> held;  // live sequences taking every free slot
    while (!c.slot_free && this->engine->free_sequences() > this->engine->retained()) {
      held.push_back(this->engine->create());
    }
    std::vector<std::int32_t> asked(p.begin(), p.begin() + 8);
    const std::vector<std::int32_t> rest = this->prompt(6, 5);
    asked.insert(asked.end(), rest.begin(), rest.end());
    const auto [got, reused] = this->engine->resume(asked);
    ASSERT_GE(got, 0);
    EXPECT_EQ(reused, 8);
    EXPECT_EQ(this->engine->retained(), c.retained_after);
    EXPECT_EQ(this->engine->checkpoints(got), std::vector<std::int32_t>{8});
    this->engine->check_slots();
    ASSERT_TRUE(this->engine->feed(got, rest));
    for (std::int32_t h : held) this->engine->release(h);
    const std::int32_t fresh = this->grow(asked);
    this->expect_same_row(got, fresh);
    if (c.slot_free) {
      // The source still resumes whole.
      const auto again = this->engine->resume(p);
      EXPECT_EQ(again.second, 16);
    }
  }
}

TYPED_TEST(PrefixStore, AFailedLoadFallsBackToItsCandidateAfterEvictingAnother) {
  ASSERT_TRUE(this->open(0, kKeyA));
  const std::vector<std::int32_t> p = this->prompt(16);
  this->store_prompt(p);
  // Retained: an older unrelated sequence, then the candidate (p's first 8).
  this->engine->retain(this->grow(this->prompt(5, 9)));
  this->engine->retain(this->grow(std::vector<std::int32_t>(p.begin(), p.begin() + 8)));
  std::vector<std::int32_t> held;
  while (this->engine->free_sequences() > this->engine->retained()) held.push_back(this->engine->create());
  const std::string path = this->folder() + "/" + this->files().at(0);
  store_testing::flip_byte(path, fs::file_size(path) - 200);
  // The load evicts the older retained sequence for its slot, then fails.
  const auto [got, reused] = this->engine->resume(p);
  ASSERT_GE(got, 0);
  EXPECT_EQ(reused, 8);
  std::vector<std::int32_t> tokens;
  ASSERT_TRUE(this->engine->tokens(got, tokens));
  EXPECT_EQ(tokens, std::vector<std::int32_t>(p.begin(), p.begin() + 8));
  EXPECT_EQ(this->engine->retained(), 0);
  EXPECT_EQ(this->engine->stats().retained_evicted, 1);
  EXPECT_FALSE(fs::exists(path));
  this->engine->check_slots();
}

TYPED_TEST(PrefixStore, AResumedPrefixFedTheRestMatchesFeedingEverything) {
  struct Case {
    const char* name;
    const std::uint8_t* key;
    bool new_engine;
  };
  const Case cases[] = {
      {"plain, same engine", nullptr, false},
      {"sealed, same engine", kKeyA, false},
      {"plain, a new engine over the folder", nullptr, true},
      {"sealed, a new engine over the folder", kKeyA, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    this->engine->clear();
    fs::remove_all(this->folder());
    ASSERT_TRUE(this->open(0, c.key));
    const std::vector<std::int32_t> p = this->prompt(20);
    this->store_prompt(p, {10});
    if (c.new_engine) {
      this->reload();
      ASSERT_TRUE(this->open(0, c.key));
      ASSERT_EQ(this->engine->stats().store_files, 1);
    }
    struct Ask {
      std::size_t shared;  // leading tokens of p
      std::int32_t want;   // reused
    };
    for (const Ask& a : {Ask{20, 20}, Ask{15, 10}}) {
      std::vector<std::int32_t> all(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(a.shared));
      const std::vector<std::int32_t> rest = this->prompt(9, 3);
      all.insert(all.end(), rest.begin(), rest.end());
      const auto [got, reused] = this->engine->resume(all);
      ASSERT_GE(got, 0);
      ASSERT_EQ(reused, a.want);
      ASSERT_TRUE(this->engine->feed(got, std::vector<std::int32_t>(all.begin() + reused, all.end())));
      const std::int32_t fresh = this->grow(all);
      this->expect_same_row(got, fresh);
      this->engine->release(got);
      this->engine->release(fresh);
    }
    EXPECT_EQ(this->reads(), 2);
  }
}

TYPED_TEST(PrefixStore, KeyModesListOnlyTheirOwnFiles) {
  struct Case {
    const char* name;
    const std::uint8_t* written;
    const std::uint8_t* reopened;
    std::int64_t listed;
  };
  const Case cases[] = {
      {"sealed, reopened plain", kKeyA, nullptr, 0},
      {"sealed, reopened with another key", kKeyA, kKeyB, 0},
      {"sealed, reopened with its key", kKeyA, kKeyA, 1},
      {"plain, reopened sealed", nullptr, kKeyA, 0},
      {"plain, reopened plain", nullptr, nullptr, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(this->folder());
    ASSERT_TRUE(this->open(0, c.written));
    this->store_prompt(this->prompt(6));
    const std::vector<std::string> before = this->files();
    ASSERT_TRUE(this->open(0, c.reopened));
    EXPECT_EQ(this->engine->stats().store_files, c.listed);
    if (c.listed == 0) {
      // Files the store does not list count toward no budget: never trimmed.
      ASSERT_TRUE(this->open(1, c.reopened));
      EXPECT_EQ(this->files(), before);
    }
  }
}

TYPED_TEST(PrefixStore, TrimmingDropsTheLeastRecentlyUsedAndNeverTheNewFile) {
  ASSERT_TRUE(this->open());
  const std::vector<std::int32_t> a = this->prompt(10, 1), b = this->prompt(10, 2), c = this->prompt(10, 3);
  this->store_prompt(a);
  const std::string file_a = this->files()[0];
  const std::uint64_t one = static_cast<std::uint64_t>(this->engine->stats().store_bytes);
  this->store_prompt(b);
  std::vector<std::string> ab = this->files();
  const std::string file_b = ab[0] == file_a ? ab[1] : ab[0];
  // A used after B: B is the least recently used when C brings the total over.
  ASSERT_TRUE(this->open(one * 5 / 2));
  const auto [got, reused] = this->engine->resume(a);
  ASSERT_EQ(reused, 10);
  this->engine->release(got);
  this->store_prompt(c);
  std::vector<std::string> now = this->files();
  EXPECT_EQ(now.size(), 2u);
  EXPECT_TRUE(std::count(now.begin(), now.end(), file_a));
  EXPECT_FALSE(std::count(now.begin(), now.end(), file_b));

  // The order survives a new engine: C is now the oldest of the two.
  this->reload();
  ASSERT_TRUE(this->open());
  const auto again = this->engine->resume(a);
  ASSERT_EQ(again.second, 10);
  this->reload();
  ASSERT_TRUE(this->open(one * 3 / 2));
  EXPECT_EQ(this->files(), std::vector<std::string>{file_a});

  // Nothing is kept when the store opens; a new file over the budget on its
  // own stays, and the next one replaces it.
  ASSERT_TRUE(this->open(1));
  EXPECT_TRUE(this->files().empty());
  this->store_prompt(this->prompt(14, 4));
  const std::vector<std::string> alone = this->files();
  EXPECT_EQ(alone.size(), 1u);
  this->store_prompt(this->prompt(14, 5));
  now = this->files();
  ASSERT_EQ(now.size(), 1u);
  EXPECT_NE(now, alone);
}

TYPED_TEST(PrefixStore, AnEntryDamagedAfterListingFailsItsLoadAndIsDeleted) {
  enum class Damage { kTruncated, kAltered };
  struct Case {
    const char* name;
    Damage damage;
    bool retained;  // a retained sequence of the first 8 tokens to fall back on
    std::int32_t want;
  };
  const Case cases[] = {
      {"truncated, back to the retained sequence", Damage::kTruncated, true, 8},
      {"altered, back to the retained sequence", Damage::kAltered, true, 8},
      {"truncated, a new sequence", Damage::kTruncated, false, 0},
      {"altered, a new sequence", Damage::kAltered, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    this->engine->clear();
    fs::remove_all(this->folder());
    ASSERT_TRUE(this->open(0, kKeyA));
    const std::vector<std::int32_t> p = this->prompt(16);
    const std::int32_t id = this->grow(p, {8});
    ASSERT_TRUE(this->engine->store_prefix(id));
    ASSERT_TRUE(this->engine->truncate(id, 8));
    if (c.retained) {
      this->engine->retain(id);
    } else {
      this->engine->release(id);
    }
    const std::string path = this->folder() + "/" + this->files().at(0);
    const std::uint64_t size = fs::file_size(path);
    if (c.damage == Damage::kTruncated) {
      fs::resize_file(path, size - 100);
    } else {
      store_testing::flip_byte(path, size - 200);  // in the last chunk, past the listed header
    }
    const auto [got, reused] = this->engine->resume(p);
    ASSERT_GE(got, 0);
    EXPECT_EQ(reused, c.want);
    EXPECT_EQ(this->engine->length(got), c.want);
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(this->engine->stats().store_files, 0);
    EXPECT_EQ(this->reads(), 0);
    this->engine->check_slots();
  }
  // Damaged before the store opens: not listed, and left as it is.
  fs::remove_all(this->folder());
  ASSERT_TRUE(this->open(0, kKeyA));
  this->store_prompt(this->prompt(6));
  const std::string path = this->folder() + "/" + this->files().at(0);
  store_testing::flip_byte(path, 4096 + 3);
  ASSERT_TRUE(this->open(0, kKeyA));
  EXPECT_EQ(this->engine->stats().store_files, 0);
  EXPECT_TRUE(fs::exists(path));
}

}  // namespace
}  // namespace kelvo
