// Tests of a multi-token-prediction head's prefix-store record, in both
// forms: its layout key against an independent Python FNV-1a, its size, a
// record written from one drafting slot and read back into others whole or
// in part (the pending row and flag only with every position), and the
// refusals that leave the head's state untouched.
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
#include "engine/models/qwen35_state_testing.h"
#include "engine/models/qwen35_test_model.h"
#include "engine/models/records_testing.h"
#include "engine/models/testing/mtp_folder.h"

namespace kelvo {
namespace {

using testing::seal;
using testing::TestQwen35;
using u64 = std::uint64_t;

constexpr std::uint8_t kSecret[32] = {0x6d, 0x74, 0x70, 9, 8, 7, 6, 5, 4, 3};
// Target slots 0 .. 3, drafting slots 0 .. 2, 48 positions each. Both
// targets have 1 key/value head of 256: the head's caches hold 512 bytes a
// position. Rows: 512 floats (Qwen3.5), 2 streams of 512 (Qwen4).
constexpr int kSlots = 4, kDraftSlots = 3, kTokens = 48;
constexpr u64 kP = 256 * 2;

struct Rig {
  std::unique_ptr<testing::TestModel> m;
  fixtures::TempDir head_dir;
  u64 W = 0;
  TestQwen35& q() { return *m->q; }
  Qwen35::Drafter& d() { return *m->q->drafter; }
};

// The four-layer Qwen3.5 test model, or the two-layer Qwen4 one, with a
// head of depth 5.
std::unique_ptr<Rig> rig(bool qwen4) {
  auto r = std::make_unique<Rig>();
  fixtures::ModelSpec target = qwen4 ? testing::two_layer_spec(true) : fixtures::ModelSpec{};
  target.draw_codes = true;
  r->m = testing::load_test_model(target, 2);
  r->m->q->allocate(kSlots, kTokens, 32);
  fixtures::MtpSpec head;
  head.config = fixtures::draft_tokens_config(5);
  fixtures::write_mtp_folder(r->head_dir.path(), target, head);
  if (!r->m->q->load_drafter(r->head_dir.path(), kDraftSlots, 0)) throw std::runtime_error("head not loaded");
  r->W = qwen4 ? 1024 : 512;
  return r;
}

// Everything the record moves, for every drafting slot.
struct State {
  std::vector<std::uint8_t> k, v, hidden;
  std::vector<bool> flags;
  bool operator==(const State&) const = default;
};

std::vector<std::uint8_t> bytes_of(const metal::GBuf& b) {
  const auto* p = b.ptr<std::uint8_t>();
  return {p, p + b.buf->length()};
}

State state_of(Rig& r) {
  return {bytes_of(r.d().mtp_k), bytes_of(r.d().mtp_v), bytes_of(r.d().pending_hidden), r.d().pending_valid};
}

// Bytes that differ from place to place in every cache and row; pending
// rows in slots 0 and 2.
void fill_state(Rig& r) {
  std::uint32_t seed = 11;
  for (const metal::GBuf* b : {&r.d().mtp_k, &r.d().mtp_v, &r.d().pending_hidden}) {
    const std::vector<std::uint8_t> bytes = sealed::testing::payload(b->buf->length(), seed++);
    std::memcpy(b->ptr<std::uint8_t>(), bytes.data(), bytes.size());
  }
  r.d().pending_valid = {true, false, true};
}

// `n` positions of drafting slot `to` taken from slot `from` in both
// caches (n - 1 cache positions); with the pending row, its row and flag too.
State moved(const State& s, int from, int to, int n, bool pending, u64 W) {
  State want = s;
  const u64 region = kTokens * kP;
  for (auto* c : {&want.k, &want.v}) {
    std::copy_n(c->begin() + static_cast<std::ptrdiff_t>(from * region), (n - 1) * kP,
                c->begin() + static_cast<std::ptrdiff_t>(to * region));
  }
  if (pending) {
    std::copy_n(s.hidden.begin() + static_cast<std::ptrdiff_t>(from * W * 4), W * 4,
                want.hidden.begin() + static_cast<std::ptrdiff_t>(to * W * 4));
    want.flags[static_cast<std::size_t>(to)] = s.flags[static_cast<std::size_t>(from)];
  } else {
    want.flags[static_cast<std::size_t>(to)] = false;
  }
  return want;
}

TEST(Qwen35MtpRecords, TheKeyIsTheIndependentHashAndTheSizeCountsPositionsRowAndFlag) {
  for (const bool qwen4 : {false, true}) {
    SCOPED_TRACE(qwen4 ? "Qwen4 form" : "Qwen3.5 form");
    auto r = rig(qwen4);
    TestQwen35& q = r->q();
    const u64 key = q.draft_layout_key();
    EXPECT_EQ(key, testing::reference_key("mtp '" + r->m->dir.file("config.json") + "' '" +
                                          r->head_dir.file("config.json") + "'"));
    r->d().block = 4;
    EXPECT_NE(q.draft_layout_key(), key) << "another depth";
    r->d().block = 6;
    // (n - 1) positions of keys and values, the row, the flag.
    EXPECT_EQ(q.draft_cache_bytes(10), 9 * 2 * kP + r->W * 4 + 4);
    EXPECT_EQ(q.draft_cache_bytes(1), r->W * 4 + 4);
    EXPECT_EQ(q.draft_cache_bytes(0), 0u);
    EXPECT_EQ(q.draft_cache_bytes(-5), 0u);
  }
}

TEST(Qwen35MtpRecords, ARecordReadBackWholeOrInPartMovesItsPositionsAndOnlyWholeItsPendingRow) {
  for (const bool qwen4 : {false, true}) {
    SCOPED_TRACE(qwen4 ? "Qwen4 form" : "Qwen3.5 form");
    auto r = rig(qwen4);
    TestQwen35& q = r->q();
    fill_state(*r);
    const State original = state_of(*r);
    sealed::testing::TempFile file;
    const auto keys = sealed::derive(kSecret);
    constexpr u64 kAt = 100;  // the first record follows other bytes
    u64 second = 0, third = 0;
    ASSERT_TRUE(seal(file, keys.get(), [&](sealed::Writer& w) {
      const std::vector<std::uint8_t> lead = sealed::testing::payload(kAt, 1);
      bool ok = w.write(lead.data(), lead.size()) && q.write_draft_cache(w, 0, 10);
      EXPECT_EQ(w.written(), kAt + q.draft_cache_bytes(10));
      second = w.written();
      ok = ok && q.write_draft_cache(w, 1, 7);  // slot 1 holds no pending row
      third = w.written();
      ok = ok && q.write_draft_cache(w, 2, 1);  // only the row and flag
      EXPECT_EQ(w.written(), third + r->W * 4 + 4);
      return ok;
    }));
    sealed::Reader reader;
    const int fd = file.open_read();
    ASSERT_TRUE(reader.open(fd, keys.get()));
    struct Case {
      const char* what;
      u64 offset;
      int stored, from, to, n;
    };
    for (const Case& c : {Case{"whole, into slot 2", kAt, 10, 0, 2, 10},
                          Case{"six of ten: no pending row", kAt, 10, 0, 1, 6},
                          Case{"a record without a pending row clears the flag", second, 7, 1, 0, 7},
                          Case{"one position: the row alone", third, 1, 2, 1, 1}}) {
      SCOPED_TRACE(c.what);
      // Every slot starts from the filled state (the bytes written), all
      // flags set, so that a read that must clear one shows it.
      fill_state(*r);
      r->d().pending_valid = {true, true, true};
      ASSERT_TRUE(q.read_draft_cache(reader, c.offset, c.stored, c.to, c.n));
      State want = moved(original, c.from, c.to, c.n, c.n == c.stored, r->W);
      for (int s = 0; s < kDraftSlots; ++s) {
        if (s != c.to) want.flags[static_cast<std::size_t>(s)] = true;
      }
      const State got = state_of(*r);
      EXPECT_TRUE(got.k == want.k) << "keys";
      EXPECT_TRUE(got.v == want.v) << "values";
      EXPECT_TRUE(got.hidden == want.hidden) << "pending rows";
      EXPECT_EQ(got.flags, want.flags);
    }
    ::close(fd);
  }
}

// A sequence ingested for real into one drafting slot, its record read back
// into another: the two propose the same logits, bit for bit.
TEST(Qwen35MtpRecords, ASlotReadBackProposesLikeTheSlotItWasWrittenFrom) {
  for (const bool qwen4 : {false, true}) {
    SCOPED_TRACE(qwen4 ? "Qwen4 form" : "Qwen3.5 form");
    auto r = rig(qwen4);
    TestQwen35& q = r->q();
    std::vector<int> seq;
    for (int i = 0; i < 20; ++i) seq.push_back((i * 53 + 11) % 320);
    metal::PassPlanT<metal::GBuf> plan = testing::feed(0, 0, seq);
    plan.capture = true;
    q.run(plan);
    q.draft_ingest(0, 0, 20, 0);
    q.flush();
    sealed::testing::TempFile file;
    const auto keys = sealed::derive(kSecret);
    ASSERT_TRUE(seal(file, keys.get(), [&](sealed::Writer& w) { return q.write_draft_cache(w, 0, 20); }));
    sealed::Reader reader;
    const int fd = file.open_read();
    ASSERT_TRUE(reader.open(fd, keys.get()));
    ASSERT_TRUE(q.read_draft_cache(reader, 0, 20, 2, 20));
    ::close(fd);
    // Depth 3 (count 4) for both requests: rows 0 .. 2 and 3 .. 5.
    ASSERT_EQ(q.draft_propose_multi({{0, 20, 41, 4}, {2, 20, 41, 4}}), (std::vector<int>{0, 3}));
    const std::size_t V = static_cast<std::size_t>(q.draft_vocab());
    for (int k = 0; k < 3; ++k) {
      EXPECT_EQ(std::memcmp(q.draft_logits(k), q.draft_logits(3 + k), V * 4), 0) << "depth " << k;
    }
  }
}

TEST(Qwen35MtpRecords, BadSlotsCountsAndShortContainersAreRefusedWithTheStateUntouched) {
  auto r = rig(false);
  TestQwen35& q = r->q();
  fill_state(*r);
  const State before = state_of(*r);
  sealed::testing::TempFile file;
  ASSERT_TRUE(seal(file, nullptr, [&](sealed::Writer& w) { return q.write_draft_cache(w, 0, 10); }));
  sealed::Reader reader;
  int fd = file.open_read();
  ASSERT_TRUE(reader.open(fd, nullptr));
  struct Case {
    const char* what;
    u64 offset;
    int stored, slot, n;
  };
  for (const Case& c : {Case{"n above stored", 0, 10, 1, 11}, Case{"negative n", 0, 10, 1, -1},
                        Case{"slot past the drafting slots", 0, 10, kDraftSlots, 4},
                        Case{"negative slot", 0, 10, -1, 4},
                        Case{"n above the context", 0, kTokens + 1, 1, kTokens + 1},
                        Case{"positions past the payload", 0, 20, 1, 10},
                        Case{"the row past the payload", 4, 10, 1, 10},
                        Case{"an offset past the payload", 1u << 20, 10, 1, 10}}) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(q.read_draft_cache(reader, c.offset, c.stored, c.slot, c.n));
    EXPECT_TRUE(state_of(*r) == before);
  }
  EXPECT_TRUE(q.read_draft_cache(reader, 0, 10, 1, 0)) << "nothing to read";
  EXPECT_TRUE(state_of(*r) == before);
  ::close(fd);

  testing::expect_draft_write_refusals(q, kDraftSlots, kTokens);

  // A container cut short inside the pending row: refused before any byte
  // moves. One with a damaged chunk: refused.
  const auto keys = sealed::derive(kSecret);
  testing::expect_damaged_draft_reads_refused(q, keys.get(), [&] { return state_of(*r); });
}

}  // namespace
}  // namespace kelvo
