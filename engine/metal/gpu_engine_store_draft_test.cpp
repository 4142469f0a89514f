// The prefix store on a tiny Qwen3.5 checkpoint that drafts, with a block
// drafter and with a multi-token-prediction head: an entry carries the
// drafting slot's state, so a resumed sequence proposes what the sequence it
// was stored from proposes and what a fresh sequence fed everything
// proposes, also from a new engine over the same folder; an entry written
// for another drafter, or without one, resumes without a drafting slot; a
// damaged drafter section costs the drafting slot, not the prefix.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/base/picture.h"
#include "engine/metal/gpu_engine.h"
#include "engine/metal/later_stage_testing.h"
#include "engine/metal/prefix_store.h"
#include "engine/metal/sealed_format.h"
#include "engine/metal/store_testing.h"
#include "engine/models/qwen35.h"
#include "engine/models/testing/drafter_folder.h"
#include "engine/models/testing/model_folder.h"
#include "engine/models/testing/mtp_folder.h"
#include "engine/models/testing/temp_dir.h"

namespace kelvo {

namespace metal {
extern template class GpuEngineT<Qwen35>;
}  // namespace metal

namespace {

namespace fs = std::filesystem;
using E = store_testing::OpenEngine<Qwen35>;

// Rows of two ways of feeding the same tokens stay within this distance
// (relative to 1 + the largest magnitude) on this model; see the store tests.
constexpr double kBound = 7e-2;

// The drafters the engine may run beside the target.
enum class Drafter { kNone, kBlock, kOtherBlock, kHead, kDeepBlock };
const char* name_of(Drafter d) {
  switch (d) {
    case Drafter::kNone: return "no drafter";
    case Drafter::kBlock: return "block drafter";
    case Drafter::kOtherBlock: return "another block drafter";
    case Drafter::kHead: return "prediction head";
    case Drafter::kDeepBlock: return "deep block drafter";
  }
  return "";
}

// The store tests' target (DeltaNet, attention, DeltaNet, attention) with a
// block drafter reading layers 1 and 3, a second one of another window (a
// different folder key, the same record layout), a prediction head, and a
// block drafter of 8 layers.
struct Folders {
  fixtures::TempDir dir;
  Folders() {
    const fixtures::ModelSpec shape = store_testing::qwen_shape();
    fixtures::write_model_folder(dir.path(), shape);
    fixtures::DrafterSpec d;
    d.target_layers = {1, 3};
    d.sliding_window = 10;
    fixtures::write_drafter_folder(dir.file("dflash"), d);
    d.sliding_window = 12;
    fixtures::write_drafter_folder(dir.file("dflash-other"), d);
    fixtures::write_mtp_folder(dir.file("head"), shape, fixtures::MtpSpec{});
    // 8 KiB of drafter record a position: 80 positions span a whole chunk
    // of a sealed file.
    d.layers = 8;
    d.layer_types.clear();
    for (int l = 0; l < d.layers; ++l) d.layer_types.push_back(l % 2 ? "full_attention" : "sliding_attention");
    fixtures::write_drafter_folder(dir.file("dflash-deep"), d);
    // The same target with a vision tower, in a folder of its own, and its
    // prediction head.
    fixtures::ModelSpec seeing = shape;
    seeing.vision.depth = 2;
    fixtures::write_model_folder(dir.file("seeing"), seeing);
    fixtures::write_mtp_folder(dir.file("seeing/head"), seeing, fixtures::MtpSpec{});
  }
  LoadOptions options(Drafter drafter) const {
    LoadOptions o = store_testing::qwen_options(dir.path(), "");
    o.draft_sequences = 3;
    switch (drafter) {
      case Drafter::kNone: o.drafter = "none"; break;
      case Drafter::kBlock: o.drafter = dir.file("dflash"); break;
      case Drafter::kOtherBlock: o.drafter = dir.file("dflash-other"); break;
      case Drafter::kHead: o.drafter = dir.file("head"); break;
      case Drafter::kDeepBlock: o.drafter = dir.file("dflash-deep"); break;
    }
    return o;
  }
};

// What a drafting slot proposes after its sequence's tokens, given the
// token drawn next: the drafts and the drafter's rows.
struct Proposal {
  std::vector<int> drafts;
  std::vector<std::vector<float>> rows;
};

// The largest distance between two proposals' rows, each relative to
// 1 + the largest magnitude of `want`'s row.
double distance(const Proposal& got, const Proposal& want) {
  EXPECT_EQ(got.rows.size(), want.rows.size());
  double worst = got.rows.size() == want.rows.size() ? 0 : 1e9;
  for (std::size_t r = 0; r < got.rows.size() && r < want.rows.size(); ++r) {
    float most = 0;
    for (float v : want.rows[r]) most = std::max(most, std::fabs(v));
    for (std::size_t t = 0; t < got.rows[r].size(); ++t) {
      worst = std::max(worst, std::fabs(double{got.rows[r][t]} - double{want.rows[r][t]}) / (1 + most));
    }
  }
  return worst;
}

Sampling greedy() {
  Sampling s;
  s.temperature = 0;
  return s;
}

constexpr std::uint8_t kKey[32] = {7, 1, 7, 2, 7, 3};

class PrefixStoreDrafting : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { folders = new Folders; }
  static void TearDownTestSuite() {
    delete folders;
    folders = nullptr;
  }
  // A new engine running `drafter` (the old one destroyed first).
  void load(Drafter drafter) {
    engine.reset();
    engine = std::make_unique<E>(folders->options(drafter));
  }
  // Whether the model makes sequences in this build (else the test skips).
  bool makes_sequences() {
    const std::string why = testing::missing_stage(*engine);
    EXPECT_TRUE(why.empty() || testing::stage_is_later(why)) << why;
    return why.empty();
  }
  std::string dir(const std::string& name = "store") const { return store.file(name); }
  bool open(const std::uint8_t* key = nullptr, const std::string& name = "store") {
    return engine->open_prefix_store(dir(name), 0, key);
  }
  std::string entry(const std::string& name = "store") const {
    return dir(name) + "/" + store_testing::entry_files(dir(name)).at(0);
  }

  static std::vector<std::int32_t> prompt(std::size_t n, std::int32_t salt = 0) {
    return store_testing::prompt(n, salt);
  }
  static std::vector<std::int32_t> joined(std::vector<std::int32_t> a, const std::vector<std::int32_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }
  // A sequence fed `tokens` with a kept checkpoint after each mark.
  std::int32_t grow(const std::vector<std::int32_t>& tokens, const std::vector<std::int32_t>& marks = {}) {
    bool ok = false;
    const std::int32_t id = store_testing::grow(*engine, tokens, marks, ok);
    EXPECT_TRUE(ok);
    return id;
  }
  Proposal propose(std::int32_t id, int token) {
    TextModel& m = engine->text_model();
    const metal::Seq& s = engine->seq(id);
    Proposal p;
    EXPECT_GE(s.draft_slot, 0);
    if (s.draft_slot < 0) return p;
    p.drafts = m.draft_propose(s.draft_slot, s.length, token);
    for (std::size_t r = 0; r < p.drafts.size(); ++r) {
      const float* row = m.draft_logits(static_cast<int>(r));
      p.rows.emplace_back(row, row + m.draft_vocab());
    }
    return p;
  }
  // The target's row of `got` against `want`'s, relative as `distance`.
  double row_distance(std::int32_t got, std::int32_t want) {
    double worst = 0, most = 0;
    for (std::int32_t t = 0; t < engine->model().vocab_size; ++t) most = std::max(most, double{std::fabs(engine->logit(want, t))});
    for (std::int32_t t = 0; t < engine->model().vocab_size; ++t) {
      worst = std::max(worst, std::fabs(double{engine->logit(got, t)} - double{engine->logit(want, t)}) / (1 + most));
    }
    return worst;
  }

  static Folders* folders;
  fixtures::TempDir store;
  std::unique_ptr<E> engine;
};
Folders* PrefixStoreDrafting::folders = nullptr;

// The stored 20 tokens carry a checkpoint at 10. Asking for 15 of them
// resumes at the checkpoint, reading the first 10 positions of the entry's
// drafter record. The source is the stored sequence cut back to what is
// resumed and fed the same rest; the drafting slot it left behind is what
// the resumed sequence gets in the same engine. A sequence of one other
// token at position 3 proposes outside the bound (checked): the bound tells
// a wrong drafter context from a right one.
TEST_F(PrefixStoreDrafting, AResumedSequenceProposesWhatItsSourceAndAFreshSequencePropose) {
  struct Case {
    const std::uint8_t* key;
    bool new_engine;
    std::size_t shared;  // leading tokens of the stored 20 that are asked
    std::int32_t want;   // reused
  };
  const Case cases[] = {
      {nullptr, false, 20, 20},
      {kKey, true, 20, 20},
      {nullptr, false, 15, 10},
      {kKey, true, 15, 10},
  };
  for (Drafter drafter : {Drafter::kBlock, Drafter::kHead}) {
    load(drafter);
    if (!makes_sequences()) GTEST_SKIP() << "the model makes no sequences in this build";
    for (const Case& c : cases) {
      // The head's record keeps the pending row of its last position only:
      // resumed at the checkpoint, its key and value at position 9 are
      // missing (as after a cut), so only whole records are compared.
      if (drafter == Drafter::kHead && c.want != 20) continue;
      SCOPED_TRACE(std::string(name_of(drafter)) + (c.key ? ", sealed" : ", plain") +
                   (c.new_engine ? ", a new engine" : ", the same engine") + ", resumed at " + std::to_string(c.want));
      engine->clear();
      fs::remove_all(dir());
      ASSERT_TRUE(open(c.key));
      const std::vector<std::int32_t> p = prompt(20);
      const std::vector<std::int32_t> all =
          joined(std::vector<std::int32_t>(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(c.shared)), prompt(9, 3));
      const std::vector<std::int32_t> rest(all.begin() + c.want, all.end());
      const std::int32_t source = grow(p, {10});
      ASSERT_TRUE(engine->can_speculate(source));
      ASSERT_TRUE(engine->store_prefix(source));
      if (c.key == nullptr) {
        EXPECT_NE(store_testing::parse_plain(entry()).draft_key, 0u);
      }
      ASSERT_TRUE(engine->truncate(source, c.want));
      ASSERT_TRUE(engine->feed(source, rest));
      const Proposal from_source = propose(source, 40);
      engine->release(source);
      if (c.new_engine) {
        load(drafter);
        ASSERT_TRUE(open(c.key));
      }
      const auto [got, reused] = engine->resume(all);
      ASSERT_EQ(reused, c.want);
      ASSERT_TRUE(engine->can_speculate(got));
      const TextModel& m = engine->text_model();
      EXPECT_EQ(static_cast<std::uint64_t>(engine->stats().store_bytes_read),
                m.cache_bytes(c.want) + m.draft_cache_bytes(c.want) + m.saved_bytes(true));
      ASSERT_TRUE(engine->feed(got, rest));
      const Proposal resumed = propose(got, 40);
      EXPECT_EQ(resumed.drafts, from_source.drafts);
      EXPECT_EQ(distance(resumed, from_source), 0.0);
      const std::int32_t fresh = grow(all);
      EXPECT_LE(distance(resumed, propose(fresh, 40)), kBound);
      engine->release(fresh);
      std::vector<std::int32_t> other = all;
      other[3] += 1;
      const std::int32_t off = grow(other);
      EXPECT_GT(distance(resumed, propose(off, 40)), kBound) << "the fixture tells contexts apart";
      engine->release(off);
      engine->check_slots();
    }
  }
}

// Speculative greedy steps of a resumed sequence (drafting from the loaded
// drafter state, the head's missing position included) give the tokens of
// plain greedy steps on a fresh sequence fed everything, and draft.
TEST_F(PrefixStoreDrafting, AResumedSequenceSpeculatesToThePlainGreedyTokens) {
  for (Drafter drafter : {Drafter::kBlock, Drafter::kHead}) {
    load(drafter);
    if (!makes_sequences()) GTEST_SKIP() << "the model makes no sequences in this build";
    fs::remove_all(dir());
    ASSERT_TRUE(open());
    const std::vector<std::int32_t> p = prompt(20);
    const std::int32_t source = grow(p, {10});
    ASSERT_TRUE(engine->store_prefix(source));
    engine->release(source);
    for (std::size_t shared : {std::size_t{20}, std::size_t{15}}) {
      SCOPED_TRACE(std::string(name_of(drafter)) + ", " + std::to_string(shared) + " stored tokens asked");
      const std::vector<std::int32_t> all =
          joined(std::vector<std::int32_t>(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(shared)), prompt(5, 8));
      std::vector<std::int32_t> want;
      const std::int32_t plain = grow(all);
      engine->end_speculation(plain);
      for (int i = 0; i < 8; ++i) {
        const TokenEvent ev = engine->step({{plain, greedy(), 0}}).at(0);
        ASSERT_GT(ev.margin, 0.05) << "the fixture's choices are clear";
        want.push_back(ev.token);
      }
      engine->release(plain);
      const auto [got, reused] = engine->resume(all);
      ASSERT_GE(reused, 10);
      ASSERT_TRUE(engine->can_speculate(got));
      ASSERT_TRUE(engine->feed(got, std::vector<std::int32_t>(all.begin() + reused, all.end())));
      const std::int64_t drafted = engine->stats().drafted;
      while (engine->length(got) < static_cast<std::int32_t>(all.size() + want.size())) {
        ASSERT_FALSE(engine->step_speculative(got, greedy()).empty());
      }
      std::vector<std::int32_t> held;
      ASSERT_TRUE(engine->tokens(got, held));
      held.resize(all.size() + want.size());
      EXPECT_EQ(std::vector<std::int32_t>(held.begin() + static_cast<std::ptrdiff_t>(all.size()), held.end()), want);
      EXPECT_GT(engine->stats().drafted, drafted);
      engine->release(got);
      engine->check_slots();
    }
  }
}

// An entry's drafter section is read only by the drafter it was written
// for: an entry of another drafter, of an engine without one, or of a
// sequence that held no drafting slot resumes its prefix without a drafting
// slot (and without reading the section), and the prefix is the target's
// right state.
TEST_F(PrefixStoreDrafting, OnlyTheDrafterAnEntryWasWrittenForReadsItsSection) {
  struct Written {
    const char* folder;
    Drafter drafter;
    bool slot;  // the stored sequence held a drafting slot
  };
  const Written written[] = {{"by-none", Drafter::kNone, false},
                             {"by-block", Drafter::kBlock, true},
                             {"by-head", Drafter::kHead, true},
                             {"by-block-without-slot", Drafter::kBlock, false}};
  const std::vector<std::int32_t> p = prompt(20);
  for (const Written& w : written) {
    load(w.drafter);
    if (!makes_sequences()) GTEST_SKIP() << "the model makes no sequences in this build";
    ASSERT_TRUE(open(nullptr, w.folder));
    const std::int32_t id = engine->create();
    if (!w.slot) engine->end_speculation(id);
    ASSERT_TRUE(engine->feed(id, p));
    ASSERT_TRUE(engine->store_prefix(id));
    EXPECT_EQ(store_testing::parse_plain(entry(w.folder)).draft_key != 0, w.slot) << w.folder;
  }
  const std::vector<std::int32_t> all = joined(p, prompt(6, 4));
  for (Drafter reader : {Drafter::kBlock, Drafter::kOtherBlock, Drafter::kHead, Drafter::kNone}) {
    load(reader);
    for (const Written& w : written) {
      SCOPED_TRACE(std::string(w.folder) + ", read with the " + name_of(reader));
      engine->clear();
      ASSERT_TRUE(open(nullptr, w.folder));
      ASSERT_EQ(engine->stats().store_files, 1);
      const bool drafts = w.slot && w.drafter == reader;
      const auto [got, reused] = engine->resume(all);
      ASSERT_EQ(reused, 20);
      EXPECT_EQ(engine->can_speculate(got), drafts);
      const TextModel& m = engine->text_model();
      EXPECT_EQ(static_cast<std::uint64_t>(engine->stats().store_bytes_read),
                m.cache_bytes(20) + (drafts ? m.draft_cache_bytes(20) : 0) + m.saved_bytes(true));
      ASSERT_TRUE(engine->feed(got, std::vector<std::int32_t>(all.begin() + 20, all.end())));
      const std::int32_t fresh = engine->create();
      ASSERT_TRUE(engine->feed(fresh, all));
      EXPECT_LE(row_distance(got, fresh), kBound);
      engine->check_slots();
    }
  }
}

// A drafter section that fails its read costs the resumed sequence its
// drafting slot, not its prefix: the model state before it and the saved
// state after it are whole, so the entry loads and stays listed. A point
// table that places a saved state inside the drafter section is damage: the
// entry is not listed (and stays on disk) for the drafter it was written
// for.
TEST_F(PrefixStoreDrafting, ADamagedDrafterSectionCostsTheDraftingSlotOnly) {
  load(Drafter::kDeepBlock);
  if (!makes_sequences()) GTEST_SKIP() << "the model makes no sequences in this build";
  const TextModel& m = engine->text_model();
  const std::vector<std::int32_t> p = prompt(80);
  ASSERT_TRUE(open(kKey));
  const std::int32_t id = grow(p);
  ASSERT_TRUE(engine->store_prefix(id));
  engine->release(id);
  // A chunk of the sealed file that lies inside the drafter section.
  const std::uint64_t from = metal::store_cache_offset(80, 1) + m.cache_bytes(80), to = from + m.draft_cache_bytes(80);
  const std::uint64_t chunk = (from + sealed::kChunkBytes - 1) / sealed::kChunkBytes;
  ASSERT_LE((chunk + 1) * sealed::kChunkBytes, to) << "the fixture's drafter section holds a whole chunk";
  const std::string path = entry();
  store_testing::flip_byte(path, sealed::kDataOffset + chunk * sealed::kChunkBytes + 1000);
  const std::vector<std::int32_t> all = joined(p, prompt(5, 6));
  const auto [got, reused] = engine->resume(all);
  ASSERT_EQ(reused, 80);
  EXPECT_FALSE(engine->can_speculate(got));
  EXPECT_EQ(engine->stats().store_files, 1);
  EXPECT_TRUE(fs::exists(path));
  engine->check_slots();
  ASSERT_TRUE(engine->feed(got, std::vector<std::int32_t>(all.begin() + 80, all.end())));
  const std::int32_t fresh = grow(all);
  EXPECT_LE(row_distance(got, fresh), kBound);
  engine->release(got);
  engine->release(fresh);

  // Header edits of a plain entry with a drafter section (12 tokens, one
  // point), read by the drafter it was written for and by an engine
  // without one.
  fs::remove_all(dir());
  ASSERT_TRUE(open());
  ASSERT_TRUE(engine->store_prefix(grow(prompt(12))));
  const std::vector<std::uint8_t> good = store_testing::read_bytes(entry());
  const store_testing::Parsed f = store_testing::parse_plain(entry());
  const std::string name = entry();
  using store_testing::put_le;
  const std::size_t point = 56 + 4 * 12 + 8;  // the point's offset field
  const std::int32_t vocab = engine->model().vocab_size;
  struct Case {
    const char* name;
    std::function<void(std::vector<std::uint8_t>&)> edit;
    std::int64_t listed_by_its_drafter, listed_without;
  };
  const Case cases[] = {
      {"unchanged", [](std::vector<std::uint8_t>&) {}, 1, 1},
      {"cache and draft offsets shifted together",
       [&](std::vector<std::uint8_t>& b) {
         put_le(b, 32, f.cache_offset + 4, 8);
         put_le(b, 40, f.draft_offset + 4, 8);
       },
       0, 0},
      {"draft offset not where the model cache ends", [&](std::vector<std::uint8_t>& b) { put_le(b, 40, f.draft_offset - 4, 8); }, 0, 0},
      {"a token at the vocabulary size", [&](std::vector<std::uint8_t>& b) { put_le(b, 56 + 4 * 5, static_cast<std::uint64_t>(vocab), 4); }, 0, 0},
      {"the point inside the drafter section", [&](std::vector<std::uint8_t>& b) { put_le(b, point, f.draft_offset + 16, 8); }, 0, 1},
  };
  for (Drafter reader : {Drafter::kDeepBlock, Drafter::kNone}) {
    if (reader != Drafter::kDeepBlock) load(reader);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", read with " + name_of(reader));
      std::vector<std::uint8_t> bytes = good;
      c.edit(bytes);
      store_testing::write_bytes(name, bytes);
      ASSERT_TRUE(open());
      EXPECT_EQ(engine->stats().store_files, reader == Drafter::kDeepBlock ? c.listed_by_its_drafter : c.listed_without);
      EXPECT_EQ(store_testing::read_bytes(name), bytes) << "left on disk as it was";
    }
  }
}

// Twelve picture rows after `before` text tokens, on the target with a
// vision tower and its prediction head: only what comes before the picture
// is stored, from checkpoints alone, and an entry of the checkpoints at 3 and
// 6 resumes at 6 as a fresh sequence fed those 6 tokens.
TEST_F(PrefixStoreDrafting, OnlyWhatComesBeforeTheFirstPictureIsStored) {
  const std::vector<store_testing::PictureCase> cases = store_testing::picture_cases();
  LoadOptions o = folders->options(Drafter::kNone);
  o.model_dir = folders->dir.file("seeing");
  o.drafter = folders->dir.file("seeing/head");
  engine.reset();
  engine = std::make_unique<E>(o);
  if (!makes_sequences()) GTEST_SKIP() << "the model makes no sequences in this build";
  ASSERT_TRUE(engine->has_vision());
  RgbImage img;
  img.width = 128;
  img.height = 96;
  img.pixels.assign(128 * 96 * 3, 90);
  for (const store_testing::PictureCase& c : cases) {
    SCOPED_TRACE(c.name);
    engine->clear();
    fs::remove_all(dir());
    ASSERT_TRUE(open());
    const std::vector<std::int32_t> text = prompt(static_cast<std::size_t>(c.before));
    const std::int32_t id = grow(text, c.marks);
    ASSERT_TRUE(engine->can_speculate(id));
    const std::int32_t picture = engine->encode_image(img, ImageOptions{12, 12});
    ASSERT_TRUE(engine->feed_image(id, picture));
    ASSERT_TRUE(engine->feed(id, prompt(3, 40)));
    if (c.mark_after) {
      ASSERT_TRUE(engine->checkpoint(id));
      ASSERT_TRUE(engine->keep_checkpoint(id));
    }
    EXPECT_EQ(engine->store_prefix(id), !c.want.empty());
    engine->release(id);
    engine->release_image(picture);
    const std::vector<std::string> names = store_testing::entry_files(dir());
    if (c.want.empty()) {
      EXPECT_TRUE(names.empty());
      continue;
    }
    ASSERT_EQ(names.size(), 1u);
    const store_testing::Parsed f = store_testing::parse_plain(entry());
    EXPECT_EQ(f.lengths(), c.want);
    const std::int32_t n = c.want.back();
    EXPECT_EQ(f.tokens, std::vector<std::int32_t>(text.begin(), text.begin() + n));
    if (c.want.size() < 2) continue;
    // The head's pending row is that of the sequence's last position, after
    // the picture: the entry carries no drafter section.
    EXPECT_EQ(f.draft_key, 0u);
    const auto [got, reused] =
        engine->resume(joined(std::vector<std::int32_t>(text.begin(), text.begin() + n), prompt(2, 9)));
    ASSERT_EQ(reused, n);
    EXPECT_FALSE(engine->can_speculate(got));
    const std::int32_t fresh = grow(std::vector<std::int32_t>(text.begin(), text.begin() + n));
    EXPECT_LE(row_distance(got, fresh), kBound);
    engine->check_slots();
  }
}

}  // namespace
}  // namespace kelvo
