// drafter_test.cpp: the block drafter's cache and attention kernels at any
// part count, and the rows they refuse before writing anything. Their
// arithmetic is checked against a float64 drafter by the model tests.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/models/kernels/kernel_harness.h"

// Declared by hand and not through a header, so these signatures must be kept in step with the
// exported kernels.
extern "C" int kelvo_k_dkv_write(const kelvo_kernel_call* call);
extern "C" int kelvo_k_dattn_hd128(const kelvo_kernel_call* call);

namespace kelvo::kernels {
namespace {

using testing::bytes_of;
using testing::Launch;
using u32 = std::uint32_t;

// Two query heads share each key head. The 5 rows are fewer than the largest part count tried, 8,
// while the 2 x 12 cache cells are more.
constexpr u32 kHeads = 4, kKvh = 2, kCtx = 12, kSlots = 2, kRows = 5;

// Copied as raw bytes into the row table binding, so it must keep the layout of the kernels' own
// record.
struct Rec {
  u32 slot;
  std::int32_t pos, end;
  u32 zero;
};

// The fixed seed makes each call give the same values, which runs with separately built launches
// rely on when their results are compared.
std::vector<float> drawn(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> g(0.0f, 1.0f);
  std::vector<float> v(n);
  for (float& f : v) f = g(rng);
  return v;
}

std::vector<std::uint8_t> block(u32 rows, bool sliding, u32 window, bool table) {
  const float theta = 1e4f, eps = 1e-6f, scale = 0.088f;
  // Words 3 to 5 are placeholders until the float bits are copied in below. Slot 1, first position
  // 3 and block start 3 matter only with the table flag clear, and each launch here sets it.
  u32 w[14] = {kHeads, kKvh, 128, 0, 0, 0, kCtx, 1, 3, 3, rows, sliding ? 1u : 0u, window, table ? 1u : 0u};
  std::memcpy(w + 3, &theta, 4);
  std::memcpy(w + 4, &eps, 4);
  std::memcpy(w + 5, &scale, 4);
  return std::vector<std::uint8_t>(reinterpret_cast<std::uint8_t*>(w), reinterpret_cast<std::uint8_t*>(w) + 56);
}

// Rows 0 and 3 both write slot 1, position 4: the later row wins.
std::vector<Rec> table_rows() { return {{1, 4, 9, 0}, {0, 0, 3, 0}, {0, 2, 3, 0}, {1, 4, 9, 0}, {1, 8, 9, 0}}; }

Launch kv_launch(const std::vector<Rec>& recs, const std::vector<std::uint8_t>& params) {
  Launch l;
  const std::size_t KV = kKvh * 128, cache = kSlots * kCtx * KV;
  std::vector<std::uint16_t> k_norm(128, 0x3F80);  // 1.0
  // The bindings stand in the order of the kernel's argument table. The caches start from fixed
  // byte patterns, so a stray write to a cell that no row names can show up when whole buffers are
  // compared.
  l.bindings = {bytes_of(drawn(kRows * KV, 1)), bytes_of(drawn(kRows * KV, 2)), bytes_of(k_norm),
                std::vector<std::uint8_t>(cache * 2, 0x11), std::vector<std::uint8_t>(cache * 2, 0x22), params,
                bytes_of(recs)};
  // Bindings 3 and 4, the two caches, are the ones the kernel writes.
  l.outputs = {false, false, false, true, true, false, false};
  // 256 threads in groups of 128 make one threadgroup for each of the 2 kv heads.
  l.threads[0] = kKvh * 128;
  l.threads[1] = kRows;
  l.group_size[0] = 128;
  return l;
}

Launch attn_launch(const std::vector<Rec>& recs, const std::vector<std::uint8_t>& params) {
  Launch l;
  const std::size_t KV = kKvh * 128, cache = kSlots * kCtx * KV;
  std::vector<std::uint16_t> halves(cache);
  std::mt19937 rng(3);
  // The values run from 0x3000, which is 0.125, to 0x3BFF, just under 1, so no infinity or NaN
  // gets into the caches.
  for (auto& h : halves) h = static_cast<std::uint16_t>(0x3000 + rng() % 0x0C00);  // small positive halves
  l.bindings = {bytes_of(drawn(kRows * kHeads * 128, 4)), bytes_of(halves), bytes_of(halves),
                std::vector<std::uint8_t>(kRows * kHeads * 128 * 4, 0x33), params, bytes_of(recs)};
  l.outputs = {false, false, false, true, false, false};
  l.threads[0] = kHeads * 128;
  l.threads[1] = kRows;
  l.group_size[0] = 128;
  return l;
}

// Runs the kernel on a fresh launch for each part count, since a run writes its results into the
// bindings, and compares each binding byte for byte with the one-part run. A failed ASSERT leaves
// only this helper, not the test that called it.
void expect_same_at_every_part_count(Launch (*make)(const std::vector<Rec>&, const std::vector<std::uint8_t>&),
                                     const std::vector<std::uint8_t>& params, kelvo_kernel_fn kernel) {
  std::vector<std::vector<std::uint8_t>> first;
  // 3 parts cannot share 5 rows evenly, and 8 parts leave some without a row.
  for (std::uint32_t parts : {1u, 3u, 8u}) {
    Launch l = make(table_rows(), params);
    std::string error;
    ASSERT_TRUE(testing::run_kernel(kernel, l, parts, &error)) << error;
    if (first.empty()) first = l.bindings;
    for (std::size_t i = 0; i < l.bindings.size(); ++i) EXPECT_EQ(l.bindings[i], first[i]) << parts << " parts";
  }
}

TEST(DrafterKernels, CacheWritesAndBlockAttentionGiveTheSameBitsAtEveryPartCount) {
  expect_same_at_every_part_count(kv_launch, block(kRows, false, 0, true), kelvo_k_dkv_write);
  // With window 3 the rows whose block ends at 9 see positions 6 to 8 instead of 0 to 8; those
  // ending at 3 see 0 to 2 either way.
  for (bool sliding : {false, true}) {
    expect_same_at_every_part_count(attn_launch, block(kRows, sliding, 3, true), kelvo_k_dattn_hd128);
  }
  // Of two rows naming one cell the later one's key is stored.
  Launch twice = kv_launch(table_rows(), block(kRows, false, 0, true));
  std::vector<Rec> last_only = table_rows();
  last_only[0] = {0, 11, 12, 0};  // row 0 elsewhere: only row 3 writes slot 1, position 4
  Launch once = kv_launch(last_only, block(kRows, false, 0, true));
  std::string error;
  ASSERT_TRUE(testing::run_kernel(kelvo_k_dkv_write, twice, 8, &error)) << error;
  ASSERT_TRUE(testing::run_kernel(kelvo_k_dkv_write, once, 8, &error)) << error;
  // Slot 1, position 4 is cell 16, and a cell is 2 x 128 halves of 2 bytes, so it starts at byte
  // 8192.
  const std::size_t cell = (1 * kCtx + 4) * kKvh * 128 * 2;
  // Rows 0 and 3 carry different drawn keys, so the bytes would differ if row 0 had won. Only the
  // key cache is compared.
  EXPECT_EQ(std::memcmp(twice.bindings[3].data() + cell, once.bindings[3].data() + cell, kKvh * 128 * 2), 0);
}

TEST(DrafterKernels, RowsOutsideTheCachesAndBadHeadLayoutsFailBeforeAnyWrite) {
  struct Case {
    const char* what;
    std::vector<Rec> recs;
    std::vector<std::uint8_t> params;
    bool attention;
    const char* message;
  };
  std::vector<Rec> ok = table_rows();
  // The record cases below replace row 4, the last, so a kernel that stored rows as it checked
  // them would already have written the four good ones.
  auto with = [&](std::size_t r, Rec rec) {
    std::vector<Rec> v = ok;
    v[r] = rec;
    return v;
  };
  std::vector<std::uint8_t> no_kv = block(kRows, false, 0, true);
  // Byte 4 is the low byte of word 1 on a little-endian machine, and the count of 2 fits in it;
  // byte 8 below is likewise the low byte of word 2.
  no_kv[4] = 0;  // kv heads 0
  std::vector<std::uint8_t> wide = block(kRows, false, 0, true);
  wide[8] = 64;  // head width 64
  // The two block end cases sit right on the limits: 13 is one past the context of 12, and an end
  // of 8 leaves out the row's own position 8.
  for (const Case& c : std::vector<Case>{
           {"a slot past the caches", with(4, {2, 1, 2, 0}), block(kRows, false, 0, true), false,
            "dkv_write: row outside the caches"},
           {"a position past the context", with(4, {0, 12, 12, 0}), block(kRows, false, 0, true), false,
            "dkv_write: row outside the caches"},
           {"a negative position", with(4, {0, -1, 2, 0}), block(kRows, false, 0, true), true,
            "dattn_hd128: row outside the caches"},
           {"a block end past the context", with(4, {0, 8, 13, 0}), block(kRows, false, 0, true), true,
            "dattn_hd128: a block end outside the caches"},
           {"a block end at the row", with(4, {0, 8, 8, 0}), block(kRows, false, 0, true), true,
            "dattn_hd128: a block end outside the caches"},
           {"no kv heads", ok, no_kv, false, "dkv_write: bad head layout"},
           {"a head width of 64", ok, wide, true, "dattn_hd128: bad head layout"},
       }) {
    SCOPED_TRACE(c.what);
    Launch l = c.attention ? attn_launch(c.recs, c.params) : kv_launch(c.recs, c.params);
    const std::vector<std::vector<std::uint8_t>> before = l.bindings;
    std::string error;
    EXPECT_FALSE(testing::run_kernel(c.attention ? kelvo_k_dattn_hd128 : kelvo_k_dkv_write, l, 3, &error));
    EXPECT_EQ(error, c.message);
    // All bindings are compared, outputs included, so each of the 3 parts has to refuse the call
    // before it writes.
    EXPECT_EQ(l.bindings, before);
  }
}

}  // namespace
}  // namespace kelvo::kernels
