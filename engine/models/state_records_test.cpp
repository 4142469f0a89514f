// Tests of the prefix-store records of both families: layout keys against an
// independent Python FNV-1a over the config.json, the record sizes, a slot
// written after a prefix with saved records at two points and read back into
// other slots that then decode exactly as the original did from each point,
// and the refusals (indexes, counts, short or damaged containers).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/metal/sealed_keys.h"
#include "engine/metal/sealed_reader.h"
#include "engine/metal/sealed_testing.h"
#include "engine/metal/sealed_writer.h"
#include "engine/models/brenlow2_testing.h"
#include "engine/models/qwen35_state_testing.h"
#include "engine/models/records_testing.h"
#include "engine/models/testing/brenlow2_folder.h"
#include "engine/models/testing/temp_dir.h"

namespace kelvo {
namespace {

using testing::feed;
using testing::logits_of;
using testing::seal;
using testing::TestQwen35;
using u64 = std::uint64_t;
using Saved = std::shared_ptr<TextModel::SavedState>;

constexpr std::uint8_t kSecret[32] = {0x6b, 0x65, 0x79, 7, 6, 5, 4, 3, 2, 1};
// In the round trips slot 0 is the source, slots 1 and 2 take what is read back and slot 3 holds a
// fork; 64 tokens leave room beyond the 23 decoded.
constexpr int kSlots = 4, kTokens = 64;

// With hc 0 the spec stays a plain Qwen3.5 one and ple_layer is ignored; a positive hc switches
// the Qwen4 settings on, with ple_layer -1 for no n-gram layer.
fixtures::ModelSpec qwen_spec(int hc, int ple_layer) {
  fixtures::ModelSpec spec;
  spec.layers = 2;
  // Two layers at interval 2 leave one attention layer with a cache, which the size checks below
  // count on.
  spec.full_attention_interval = 2;
  spec.draw_codes = true;
  if (hc > 0) {
    spec.qwen4.hc_count = hc;
    spec.qwen4.ple_layer = ple_layer;
    spec.experts = 2;
  }
  return spec;
}

std::unique_ptr<testing::TestModel> load_qwen(int hc, int ple_layer) {
  auto m = testing::load_test_model(qwen_spec(hc, ple_layer), 2);
  m->q->allocate(kSlots, kTokens, 32);
  return m;
}

// Members are destroyed in reverse order, so the model goes before the context it was built on,
// and the folder goes last.
struct Brenlow {
  fixtures::TempDir dir;
  std::unique_ptr<metal::MetalCtx> ctx;
  std::unique_ptr<testing::TestBrenlow2> model;
};

// 3 layers (0, 1 local, 2 global), core 1..2: visits 0, 1, 2.
std::unique_ptr<Brenlow> load_brenlow() {
  auto b = std::make_unique<Brenlow>();
  fixtures::Brenlow2Spec spec;
  spec.unpadded_vocab = 300;
  // The tests that use this model never run it: they ask for keys and sizes, or fill its buffers
  // by hand.
  fixtures::write_brenlow2_sparse_folder(b->dir.path(), spec, {});
  gpu::DeviceOptions options;
  options.pool_threads = 2;
  b->ctx = std::make_unique<metal::MetalCtx>(KELVO_BIN_DIR "/kelvo.metallib", gpu::Device::create(options));
  b->model = std::make_unique<testing::TestBrenlow2>(*b->ctx, b->dir.path(), fixtures::brenlow2_config(spec), 0);
  b->model->allocate(kSlots, kTokens, 16);
  return b;
}

// The path is put in single quotes because reference_key hands the whole string to a shell.
u64 python_key(const std::string& family, const std::string& folder) {
  return testing::reference_key(family + " '" + folder + "/config.json'");
}

// Repeatable ids below 300, the vocabulary size given to the Brenlow 2 specs. Seed 4 starts 57,
// 94, 131; as 37 shares no factor with 300, no id repeats within the first 300.
std::vector<int> tokens_from(int n, int seed) {
  std::vector<int> t;
  for (int i = 0; i < n; ++i) t.push_back((i * 37 + seed * 13 + 5) % 300);
  return t;
}

// --- Layout keys and sizes -------------------------------------------------------

TEST(StateRecords, LayoutKeysEqualTheIndependentHashOfEachConfigAndDifferBetweenLayouts) {
  struct Case {
    const char* name;
    int hc, ple_layer;
  };
  std::vector<u64> keys;
  for (const Case& c : {Case{"qwen3.5", 0, -1}, Case{"qwen4 without n-gram layer", 2, -1},
                        Case{"qwen4 with n-gram layer", 2, 0}, Case{"qwen4, 3 streams", 3, -1}}) {
    SCOPED_TRACE(c.name);
    // No allocate call is needed here: the key depends on the layout, not on the slots.
    auto m = testing::load_test_model(qwen_spec(c.hc, c.ple_layer), 2);
    const u64 key = m->q->layout_key();
    EXPECT_EQ(key, python_key("qwen35", m->dir.path()));
    keys.push_back(key);
  }
  auto b = load_brenlow();
  EXPECT_EQ(b->model->layout_key(), python_key("brenlow2", b->dir.path()));
  keys.push_back(b->model->layout_key());
  // Five keys give ten pairs; two equal keys would let a record of one layout pass for another's.
  for (std::size_t i = 0; i < keys.size(); ++i) {
    for (std::size_t j = i + 1; j < keys.size(); ++j) EXPECT_NE(keys[i], keys[j]) << i << " " << j;
  }
}

TEST(StateRecords, AQwen35KeyNamesHcCountButNoOtherQwen4SettingAndSizesFollowTheConfig) {
  auto m = testing::load_test_model(qwen_spec(0, -1), 2);
  TestQwen35& q = *m->q;
  // The config is edited in place below and put back from this copy, since the key and the sizes
  // are computed from its current values.
  const Qwen35Config kept = q.config;
  const u64 key = q.layout_key();
  q.config.indexer_head_dim = 64;
  q.config.indexer_compress_ratio = 8;
  q.config.ngram_size = 5;
  q.config.ple_layer = 0;
  q.config.ple_conv_kernel_size = 3;
  EXPECT_EQ(q.layout_key(), key) << "Qwen4 settings of a Qwen3.5 checkpoint";
  // Even the smallest non-zero stream count has to change the key, so it is hashed whatever the
  // other Qwen4 settings hold.
  q.config.hc_count = 1;
  EXPECT_NE(q.layout_key(), key);

  q.config = kept;
  EXPECT_EQ(q.cache_bytes(-5), 0u);
  EXPECT_EQ(q.cache_bytes(0), 0u);
  // Worked size: 12 layers, each with a key and a value cache of 2 heads x 256 values x 2 bytes,
  // make 12 x 2 x 1024 = 24,576 bytes per position.
  q.config.num_hidden_layers = 12;
  q.config.full_attention_interval = 1;
  q.config.num_key_value_heads = 2;
  q.config.head_dim = 256;
  EXPECT_EQ(q.cache_bytes(1), 24576u);
  EXPECT_EQ(q.cache_bytes(10), 245760u);
  q.config = kept;

  // Qwen4: the indexer keys of every position and one block key per 4.
  auto m4 = testing::load_test_model(qwen_spec(2, -1), 2);
  const Qwen35Config& c = m4->q->config;
  // The factor 4 is two caches, keys and values, of two bytes per value.
  const u64 kv = static_cast<u64>(c.num_key_value_heads * c.head_dim) * 4;
  const u64 id = static_cast<u64>(c.indexer_head_dim) * 2;
  ASSERT_EQ(c.indexer_compress_ratio, 4);
  // Seven positions hold seven indexer keys but one block key, as 7 / 4 rounds down and an
  // unfinished block is not stored.
  EXPECT_EQ(m4->q->cache_bytes(7), 7 * kv + (7 + 1) * id);
  EXPECT_EQ(m4->q->cache_bytes(-5), 0u);

  auto b = load_brenlow();
  const auto& bc = b->model->config;
  EXPECT_EQ(b->model->cache_bytes(-5), 0u);
  // The factor 4 again covers both caches at two bytes a value; the two local visits add nothing
  // here, as their rings travel in the saved state.
  EXPECT_EQ(b->model->cache_bytes(3), 3u * 4 * static_cast<u64>(bc.num_key_value_heads * bc.head_dim))
      << "one global visit";
}

// --- Round trips ------------------------------------------------------------------

// A slot fed a prefix with snapshots at two points, written to a keyed
// container (cache record of the whole prefix, then both saved records),
// then read into other slots up to each point and restored from that
// point's record: the next token decodes to the original's logits.
TEST(StateRecords, AQwen35OrQwen4SlotReadBackUpToEitherCheckpointDecodesExactlyAsTheOriginal) {
  struct Case {
    const char* name;
    int hc, ple_layer;
  };
  for (const Case& c : {Case{"qwen3.5", 0, -1}, Case{"qwen4", 2, -1}, Case{"qwen4 with the n-gram layer", 2, 0}}) {
    SCOPED_TRACE(c.name);
    auto m = load_qwen(c.hc, c.ple_layer);
    TestQwen35& q = *m->q;
    // Hidden rows are compared below, and read_saved_record drops them unless the shape says to
    // keep them.
    q.keep_hidden(true);
    // One token more than the last point, so that a next token exists at index 22.
    const std::vector<int> t = tokens_from(23, c.hc + 1);
    // Neither point is a multiple of 4, so with Qwen4 both end inside a block: 13 positions have
    // three finished block keys and 22 have five.
    const int points[2] = {13, 22};
    Saved saved[2];
    std::vector<float> next[2];
    int at = 0;
    for (int i = 0; i < 2; ++i) {
      // The first pass feeds tokens 0 to 12 and the second 13 to 21, so slot 0 goes on from its
      // own state.
      q.run(feed(0, at, std::vector<int>(t.begin() + at, t.begin() + points[i])));
      at = points[i];
      saved[i] = q.save_state(0, true, nullptr);
      // The original's next token from here, on a fork of it.
      q.copy_slot(0, 3, at);
      // The extra token goes to the fork, which leaves slot 0 at the point itself for the next
      // pass.
      q.run(feed(3, at, {t[static_cast<std::size_t>(at)]}));
      next[i] = logits_of(q, 3);
    }
    // The two original snapshots stay alive and counted to the end of the case, so this is the
    // baseline for the checks after each read.
    const u64 counted = q.saved_bytes_now();

    sealed::testing::TempFile file;
    const auto keys = sealed::derive(kSecret);
    // Entry 0 stays 0, where the cache record starts; entries 1 and 2 are the starts of the saved
    // records.
    u64 offsets[3] = {};
    ASSERT_TRUE(seal(file, keys.get(), [&](sealed::Writer& w) {
      if (!q.write_cache(w, 0, 22)) return false;
      EXPECT_EQ(w.written(), q.cache_bytes(22));
      for (int i = 0; i < 2; ++i) {
        // Taken before the write, because the container keeps no index and read_saved needs the
        // exact start.
        offsets[i + 1] = w.written();
        if (!q.write_saved(w, *saved[i])) return false;
      }
      return true;
    }));
    sealed::Reader r;
    const int fd = file.open_read();
    ASSERT_TRUE(r.open(fd, keys.get()));
    for (int i = 0; i < 2; ++i) {
      const int slot = 1 + i;
      // The stored count stays 22 even when 13 positions are wanted, because it fixes where each
      // part begins in the record.
      ASSERT_TRUE(q.read_cache(r, 0, 22, slot, points[i]));
      Saved back = q.read_saved(r, offsets[i + 1]);
      ASSERT_TRUE(back);
      EXPECT_EQ(back->bytes, q.saved_bytes(true));
      EXPECT_EQ(back->state, saved[i]->state);
      EXPECT_EQ(back->logits, saved[i]->logits);
      EXPECT_EQ(back->hidden, saved[i]->hidden);
      // The snapshot read in the previous pass is already gone, so each pass sees the baseline
      // plus exactly one.
      EXPECT_EQ(q.saved_bytes_now(), counted + q.saved_bytes(true));
      EXPECT_TRUE(q.restore_state(slot, *back));
      // Checked before anything is decoded in this slot, so these logits can come only from the
      // snapshot.
      EXPECT_EQ(logits_of(q, slot), saved[i]->logits);
      // The same token at the same position as the fork was given, t[13] or t[22].
      q.run(feed(slot, points[i], {t[static_cast<std::size_t>(points[i])]}));
      // Exact equality of floats, not closeness: the slot must hold the same bits for the decode
      // to repeat.
      EXPECT_EQ(logits_of(q, slot), next[i]) << "from point " << points[i];
    }
    ::close(fd);
  }
}

// Qwen4 by bytes: slot 0's caches, indexer keys and block keys filled with
// distinct bytes, the record of 22 positions read into other slots with 13
// and 22 positions: exactly the first n positions (n / 4 blocks) of every
// part arrive, nothing past them, and the saved record brings back the
// n-gram state.
TEST(StateRecords, AQwen4RecordReadBackTakesTheFirstPositionsOfEveryPartAndTheNGramState) {
  auto m = load_qwen(2, 0);
  TestQwen35& q = *m->q;
  const Qwen35Config& c = q.config;
  // Here kv is the bytes of one position in a single cache, half of what the size test above calls
  // kv.
  const u64 kv = static_cast<u64>(c.num_key_value_heads * c.head_dim) * 2, id = static_cast<u64>(c.indexer_head_dim) * 2;
  ASSERT_EQ(c.indexer_compress_ratio, 4);
  ASSERT_EQ(q.indexer_keys.size(), q.k_cache.size());
  struct Part {
    const metal::GBuf* buf;
    u64 unit, per;
  };
  // One entry per buffer with its unit size and the positions per unit, so that the loops below
  // treat position keys and block keys alike.
  std::vector<Part> parts;
  for (std::size_t a = 0; a < q.k_cache.size(); ++a) {
    parts.push_back({&q.k_cache[a], kv, 1});
    parts.push_back({&q.v_cache[a], kv, 1});
    parts.push_back({&q.indexer_keys[a], id, 1});
    parts.push_back({&q.indexer_block_keys[a], id, 4});
  }
  std::uint32_t seed = 11;
  for (const Part& p : parts) {
    // Fills slot 0's whole region, 64 units or 16 for block keys. Each part has its own seed, so
    // bytes that land in the wrong part do not match.
    const std::vector<std::uint8_t> bytes = sealed::testing::payload(kTokens / p.per * p.unit, seed++);
    std::memcpy(p.buf->ptr<std::uint8_t>(), bytes.data(), bytes.size());
  }
  const u64 ple = q.ple_conv_bytes();
  // Without this check an empty n-gram state would make the comparisons below prove nothing about
  // it.
  ASSERT_GT(ple, 0u);
  const std::vector<std::uint8_t> ple_bytes = sealed::testing::payload(ple, 5);
  std::memcpy(q.ple_conv_state.ptr<std::uint8_t>(), ple_bytes.data(), ple);
  q.recent_tokens[0] = 17;
  q.recent_tokens[1] = 29;
  Saved snap = q.save_state(0, false, nullptr);

  sealed::testing::TempFile file;
  const auto keys = sealed::derive(kSecret);
  ASSERT_TRUE(seal(file, keys.get(), [&](sealed::Writer& w) {
    // The result is kept instead of returned at once, so that the size is checked before the saved
    // record adds to it.
    const bool cache = q.write_cache(w, 0, 22);
    EXPECT_EQ(w.written(), q.cache_bytes(22));
    return cache && q.write_saved(w, *snap);
  }));
  sealed::Reader r;
  const int fd = file.open_read();
  ASSERT_TRUE(r.open(fd, keys.get()));
  for (const int n : {13, 22}) {
    SCOPED_TRACE(n);
    const int slot = n == 13 ? 1 : 2;
    ASSERT_TRUE(q.read_cache(r, 0, 22, slot, n));
    for (std::size_t i = 0; i < parts.size(); ++i) {
      const std::uint8_t* base = parts[i].buf->ptr<std::uint8_t>();
      // For block keys and n = 13 the region is 16 units and 3 are taken; for n = 22, 5 are taken.
      // Slot s starts s regions into the buffer.
      const u64 region = kTokens / parts[i].per * parts[i].unit, taken = static_cast<u64>(n) / parts[i].per * parts[i].unit;
      EXPECT_EQ(std::memcmp(base + slot * region, base, taken), 0) << "part " << i;
      // The next unit must differ from slot 0's, which shows that the read stopped at n although
      // the record holds more or the source goes on.
      EXPECT_NE(std::memcmp(base + slot * region + taken, base + taken, parts[i].unit), 0) << "part " << i;
    }
    // The saved record follows the cache record directly, so its start depends on the 22 stored
    // positions and not on n.
    Saved back = q.read_saved(r, q.cache_bytes(22));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->state, snap->state);
    q.restore_state(slot, *back);
    // Saving the slot again shows that the state reached the slot's buffers and not just the
    // snapshot object.
    EXPECT_EQ(q.save_state(slot, false, nullptr)->state, snap->state);
  }
  ::close(fd);
}

TEST(StateRecords, ABrenlow2SlotReadBackTakesItsGlobalPositionsAndItsSnapshot) {
  auto b = load_brenlow();
  testing::TestBrenlow2& m = *b->model;
  const u64 kv = static_cast<u64>(m.config.num_key_value_heads * m.config.head_dim) * 2;
  ASSERT_EQ(m.config.visits.size(), 3u);
  // Slot 0's caches and convolution state filled with distinct bytes.
  for (std::size_t v = 0; v < 3; ++v) {
    // A local visit keeps local_len positions per slot and a global one all 64, so the fill has to
    // be sized per visit.
    const u64 positions = m.config.is_local(m.config.visits[v]) ? static_cast<u64>(m.local_len) : kTokens;
    for (const metal::GBuf* cache : {&m.k_caches[v], &m.v_caches[v]}) {
      // Seeds run 7 and 8 for the first visit, 9 and 10 for the second, 11 and 12 for the third,
      // so no two caches hold the same pattern.
      const std::uint32_t seed = static_cast<std::uint32_t>(v * 2 + (cache == &m.k_caches[v] ? 7 : 8));
      const std::vector<std::uint8_t> bytes = sealed::testing::payload(positions * kv, seed);
      std::memcpy(cache->ptr<std::uint8_t>(), bytes.data(), bytes.size());
    }
  }
  const std::vector<std::uint8_t> conv = sealed::testing::payload(m.config.visits.size() * m.conv_floats * 4, 3);
  std::memcpy(m.conv_state.ptr<std::uint8_t>(), conv.data(), conv.size());
  // Nothing was fed, so the length is set by hand before the snapshot that must carry it.
  m.slot_len[0] = 20;
  Saved snap = m.save_state(0, false, nullptr);

  sealed::testing::TempFile file;
  const auto keys = sealed::derive(kSecret);
  u64 saved_at = 0;
  ASSERT_TRUE(seal(file, keys.get(), [&](sealed::Writer& w) {
    const bool cache = m.write_cache(w, 0, 20);
    EXPECT_EQ(w.written(), m.cache_bytes(20));
    saved_at = w.written();
    return cache && m.write_saved(w, *snap);
  }));
  sealed::Reader r;
  const int fd = file.open_read();
  ASSERT_TRUE(r.open(fd, keys.get()));
  // Half of the 20 stored positions go into slot 2.
  ASSERT_TRUE(m.read_cache(r, 0, 20, 2, 10));
  // The global visit (layer 2): positions 0..9 of both caches, nothing after.
  const u64 slot_bytes = static_cast<u64>(kTokens) * kv;
  for (const metal::GBuf* cache : {&m.k_caches[2], &m.v_caches[2]}) {
    const std::uint8_t* base = cache->ptr<std::uint8_t>();
    // Slot 2 starts two whole slots of 64 positions into the buffer, while slot 0's bytes at the
    // base are the reference.
    EXPECT_EQ(std::memcmp(base + 2 * slot_bytes, base, 10 * kv), 0);
    EXPECT_NE(std::memcmp(base + 2 * slot_bytes + 10 * kv, base + 10 * kv, kv), 0);
  }
  Saved back = m.read_saved(r, saved_at);
  ASSERT_TRUE(back);
  // The snapshot was saved without outputs, so the record ends after the state blob and the
  // optional vectors stay empty.
  EXPECT_FALSE(back->outputs);
  EXPECT_TRUE(back->logits.empty() && back->hidden.empty() && back->taps.empty() && back->cands.empty());
  EXPECT_EQ(back->state, snap->state);
  EXPECT_EQ(back->bytes, m.saved_bytes(false));
  m.restore_state(2, *back);
  // The length comes from the snapshot, 20, and not from the 10 positions read above.
  EXPECT_EQ(m.slot_len[2], 20);
  EXPECT_EQ(m.save_state(2, false, nullptr)->state, snap->state);
  ::close(fd);
}

// A written Brenlow 2 model (random weights; 3 layers, the last global):
// slot 0 fed a prefix, saved at 13 and 22, its record of 22 positions read
// into other slots up to either point and restored from that point's saved
// record (the local rings and convolution rows): the next token decodes to
// the original's logits.
TEST(StateRecords, ABrenlow2SlotReadBackUpToEitherCheckpointDecodesExactlyAsTheOriginal) {
  fixtures::TempDir dir;
  fixtures::Brenlow2Spec spec;
  spec.unpadded_vocab = 300;
  // This test decodes, so it needs a folder with real weight values, unlike load_brenlow.
  fixtures::write_brenlow2_folder(dir.path(), spec);
  gpu::DeviceOptions options;
  options.pool_threads = 2;
  metal::MetalCtx ctx(KELVO_BIN_DIR "/kelvo.metallib", gpu::Device::create(options));
  testing::TestBrenlow2 m(ctx, dir.path(), fixtures::brenlow2_config(spec), 0);
  m.allocate(kSlots, kTokens, 16);
  const int V = 300;
  // Returns a copy of the row, so that it can be compared after later runs.
  const auto logits = [&](int slot) { return std::vector<float>(m.logits(slot), m.logits(slot) + V); };
  const std::vector<int> t = tokens_from(23, 4);
  const int points[2] = {13, 22};
  Saved saved[2];
  std::vector<float> next[2];
  int at = 0;
  m.reset_slot(0);
  for (int i = 0; i < 2; ++i) {
    m.run(feed(0, at, std::vector<int>(t.begin() + at, t.begin() + points[i])));
    at = points[i];
    saved[i] = m.save_state(0, true, nullptr);
    m.copy_slot(0, 3, at);
    m.run(feed(3, at, {t[static_cast<std::size_t>(at)]}));
    next[i] = logits(3);
  }
  // If both points gave the same logits, a slot restored from the wrong point could pass
  // unnoticed.
  EXPECT_NE(next[0], next[1]);

  sealed::testing::TempFile file;
  const auto keys = sealed::derive(kSecret);
  u64 offsets[2] = {};
  ASSERT_TRUE(seal(file, keys.get(), [&](sealed::Writer& w) {
    bool ok = m.write_cache(w, 0, 22);
    for (int i = 0; i < 2; ++i) {
      offsets[i] = w.written();
      // After a failed write the later ones are skipped, and the false result fails the seal.
      ok = ok && m.write_saved(w, *saved[i]);
    }
    return ok;
  }));
  sealed::Reader r;
  const int fd = file.open_read();
  ASSERT_TRUE(r.open(fd, keys.get()));
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE("from point " + std::to_string(points[i]));
    const int slot = 1 + i;
    // Clears the slot first, so that what it decodes from comes from the two records.
    m.reset_slot(slot);
    ASSERT_TRUE(m.read_cache(r, 0, 22, slot, points[i]));
    Saved back = m.read_saved(r, offsets[i]);
    ASSERT_TRUE(back);
    ASSERT_TRUE(m.restore_state(slot, *back));
    m.run(feed(slot, points[i], {t[static_cast<std::size_t>(points[i])]}));
    EXPECT_EQ(logits(slot), next[i]);
  }
  ::close(fd);
}

// --- Refusals ----------------------------------------------------------------------

TEST(StateRecords, IndexesAndCountsOutsideTheSlotsAreRefusedBeforeAnyByteMoves) {
  auto m = load_qwen(0, -1);
  TestQwen35& q = *m->q;
  auto b = load_brenlow();
  sealed::testing::TempFile file;
  // Without keys and with both models' records one after the other; the refused reads below all
  // start at offset 0.
  ASSERT_TRUE(seal(file, nullptr, [&](sealed::Writer& w) { return q.write_cache(w, 0, 8) && b->model->write_cache(w, 0, 8); }));
  sealed::Reader r;
  const int fd = file.open_read();
  ASSERT_TRUE(r.open(fd, nullptr));
  // Covers all four slots of the first key cache, two bytes per value, so a stray write into any
  // of them shows up.
  const u64 cache_bytes = static_cast<u64>(kSlots) * kTokens * q.config.num_key_value_heads * q.config.head_dim * 2;
  const std::vector<std::uint8_t> before(q.k_cache[0].ptr<std::uint8_t>(), q.k_cache[0].ptr<std::uint8_t>() + cache_bytes);
  struct Case {
    const char* name;
    int stored, slot, n;
  };
  for (TextModel* model : {static_cast<TextModel*>(&q), static_cast<TextModel*>(b->model.get())}) {
    // Each case breaks a different rule. In the last one n equals stored, so the rule that n may
    // not exceed stored is not what refuses it.
    for (const Case& c : {Case{"n above stored", 8, 1, 9}, Case{"negative n", 8, 1, -1}, Case{"negative stored", -1, 1, 0},
                          Case{"slot past the slots", 8, kSlots, 4}, Case{"negative slot", 8, -1, 4},
                          Case{"n above the slot's tokens", kTokens + 1, 1, kTokens + 1}}) {
      SCOPED_TRACE(c.name);
      EXPECT_FALSE(model->read_cache(r, 0, c.stored, c.slot, c.n));
    }
    // A fresh container for each model, so that a written count of 0 speaks for that model's
    // refusals alone.
    sealed::testing::TempFile out;
    const int wfd = out.open_write();
    sealed::Writer w(wfd, nullptr, 0);
    EXPECT_FALSE(model->write_cache(w, kSlots, 4));
    EXPECT_FALSE(model->write_cache(w, -1, 4));
    EXPECT_FALSE(model->write_cache(w, 0, kTokens + 1));
    EXPECT_EQ(w.written(), 0u);
    EXPECT_TRUE(model->write_cache(w, 0, -5)) << "a negative count writes nothing";
    EXPECT_EQ(w.written(), 0u);
    ::close(wfd);
  }
  EXPECT_EQ(std::memcmp(before.data(), q.k_cache[0].ptr<std::uint8_t>(), before.size()), 0);
  // n = stored reads every part whole.
  EXPECT_TRUE(q.read_cache(r, 0, 8, 1, 8));
  ::close(fd);
}

// A saved record with outputs whose counts are written by hand.
std::vector<std::uint8_t> saved_record(const TestQwen35& q, u64 hidden, u64 taps, u64 hidden_values) {
  // The zeroed front is the 8-byte head, the state blob, the logits, 16 bytes of stats and 1,024
  // of candidates, in the order read_saved_record walks them.
  std::vector<std::uint8_t> b(8 + q.saved_bytes(false) + static_cast<u64>(q.config.vocab_size) * 4 + 16 + 1024, 0);
  // Byte 4 is the low byte of the little-endian outputs flag; without it the reader would stop
  // after the blob and never reach the counts.
  b[4] = 1;
  auto put = [&b](u64 v) {
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  put(hidden);
  // The number of values is separate from the count, so a case can claim more than it writes.
  b.resize(b.size() + hidden_values * 4, 0);
  put(taps);
  b.resize(b.size() + 16, 0);  // four tap values
  return b;
}

TEST(StateRecords, ASavedRecordWithACountItCannotHoldOrAShortOrDamagedContainerGivesNoSnapshot) {
  auto m = load_qwen(0, -1);
  TestQwen35& q = *m->q;
  q.keep_hidden(true);
  const u64 H = static_cast<u64>(q.config.hidden_size);
  struct Case {
    const char* name;
    u64 hidden, taps, hidden_values;
    bool taken;
  };
  // In the second case the three values are really there, so the count itself is refused. Five
  // taps are one more than the four written, and 2^62 times 4 wraps to 0 in 64 bits, which a check
  // on the product would miss.
  for (const Case& c : {Case{"hidden count 268,435,457", 268435457, 0, 0, false},
                        Case{"hidden count neither 0 nor hidden_size", 3, 0, 3, false},
                        Case{"tap count past the payload", H, 5, H, false},
                        Case{"tap count 2^62", H, u64{1} << 62, H, false},
                        Case{"hidden row and four taps", H, 4, H, true}, Case{"no hidden row", 0, 4, 0, true}}) {
    SCOPED_TRACE(c.name);
    sealed::testing::TempFile file;
    const std::vector<std::uint8_t> record = saved_record(q, c.hidden, c.taps, c.hidden_values);
    ASSERT_TRUE(seal(file, nullptr, [&](sealed::Writer& w) { return w.write(record.data(), record.size()); }));
    sealed::Reader r;
    const int fd = file.open_read();
    ASSERT_TRUE(r.open(fd, nullptr));
    Saved back = q.read_saved(r, 0);
    EXPECT_EQ(back != nullptr, c.taken);
    if (back) {
      EXPECT_EQ(back->hidden.size(), c.hidden);
      EXPECT_EQ(back->taps.size(), c.taps);
      // No other snapshot is alive in this loop, so the total must equal this one alone.
      EXPECT_EQ(q.saved_bytes_now(), back->bytes);
    } else {
      EXPECT_EQ(q.saved_bytes_now(), 0u);
    }
    ::close(fd);
  }

  // A real record cut short (plain container) or with one damaged chunk (keyed).
  q.run(feed(0, 0, tokens_from(9, 4)));
  Saved snap = q.save_state(0, true, nullptr);
  // The original snapshot is counted from here on, so a refused read has to leave this figure, not
  // 0.
  const u64 counted = q.saved_bytes_now();
  const auto keys = sealed::derive(kSecret);
  testing::on_damaged_containers(
      keys.get(), [&](sealed::Writer& w) { return q.write_cache(w, 0, 9) && q.write_saved(w, *snap); },
      [&](sealed::Reader& r, bool) {
        // The saved record starts right after the nine cached positions, as it was written.
        EXPECT_FALSE(q.read_saved(r, q.cache_bytes(9)));
        EXPECT_EQ(q.saved_bytes_now(), counted) << "no counted snapshot";
      });
}

}  // namespace
}  // namespace kelvo
