// brenlow2_run_test.cpp: Brenlow 2 passes over written random models. A
// sequence longer than the local ring fed in passes of 5, 31, 32 and 33 rows
// gives the logits of token-by-token decode (passes of 1 row); several
// sequences in one pass give what each gives alone; after save/restore and
// copy_slot feeding and decoding continue as they do without them; kept
// hidden rows land at their outputs' destinations.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "engine/models/brenlow2_testing.h"
#include "engine/models/testing/brenlow2_folder.h"
#include "engine/models/testing/temp_dir.h"

namespace kelvo {
namespace {

using testing::TestBrenlow2;
using Plan = metal::PassPlanT<metal::GBuf>;
using Row = std::vector<float>;

constexpr int kVocab = 300;

// R = 33 rows per pass, so the local ring holds 33 + 8 = 41 positions and a
// 45-token sequence wraps it.
struct Rig {
  explicit Rig(const fixtures::Brenlow2Spec& spec, int slots = 3, int rows = 33) {
    fixtures::write_brenlow2_folder(dir.path(), spec);
    gpu::DeviceOptions options;
    options.pool_threads = 4;
    ctx = std::make_unique<metal::MetalCtx>(KELVO_BIN_DIR "/kelvo.metallib", gpu::Device::create(options));
    model = std::make_unique<TestBrenlow2>(*ctx, dir.path(), fixtures::brenlow2_config(spec), 0);
    model->allocate(slots, 64, rows);
  }
  Row logits(int row) const { return Row(model->logits(row), model->logits(row) + kVocab); }
  fixtures::TempDir dir;
  std::unique_ptr<metal::MetalCtx> ctx;
  std::unique_ptr<TestBrenlow2> model;
};

fixtures::Brenlow2Spec three_layers() {
  fixtures::Brenlow2Spec s;  // layers 0, 1 local, 2 global; window 8; 4 experts, 2 a row
  s.unpadded_vocab = kVocab;
  return s;
}

std::vector<int> tokens(int n, int salt) {
  std::vector<int> t;
  for (int i = 0; i < n; ++i) t.push_back((i * 37 + salt * 101 + 5) % kVocab);
  return t;
}

struct Piece {
  int slot;
  const std::vector<int>* tokens;
  int from, count;  // positions from .. from + count - 1
};

// One pass of the pieces in order, each piece's last row an output into its
// slot's row.
void pass(TestBrenlow2& m, const std::vector<Piece>& pieces) {
  Plan p;
  for (const Piece& c : pieces) {
    p.segments.push_back({c.slot, static_cast<std::int32_t>(p.tokens.size()), c.count, c.from});
    for (int i = 0; i < c.count; ++i) {
      p.tokens.push_back((*c.tokens)[static_cast<std::size_t>(c.from + i)]);
      p.slots.push_back(c.slot);
      p.positions.push_back(c.from + i);
    }
    p.out_rows.push_back(static_cast<std::int32_t>(p.tokens.size()) - 1);
    p.out_slots.push_back(c.slot);
  }
  m.run(p);
}

// Feeds positions from .. to - 1 of `t` into `slot` (started afresh at 0,
// as the engine starts a sequence) in passes of `chunk` rows; the logits row
// after each pass, by its last position.
std::map<int, Row> feed(Rig& rig, int slot, const std::vector<int>& t, int from, int to, int chunk) {
  if (from == 0) rig.model->reset_slot(slot);
  std::map<int, Row> out;
  for (int at = from; at < to; at += chunk) {
    const int n = std::min(chunk, to - at);
    pass(*rig.model, {{slot, &t, at, n}});
    out[at + n - 1] = rig.logits(slot);
  }
  return out;
}

// max |a - b| / (1 + max |b|).
double distance(const Row& a, const Row& b) {
  double worst = 0, largest = 0;
  for (std::size_t i = 0; i < b.size(); ++i) {
    worst = std::max(worst, std::abs(static_cast<double>(a[i]) - b[i]));
    largest = std::max(largest, std::abs(static_cast<double>(b[i])));
  }
  return worst / (1 + largest);
}

// The kernels reduce each row in a fixed order whatever the row count (the
// tiled forms included), so the rows agree to the bit on these models; the
// bound leaves room for a kernel that orders a reduction by its tile, while
// the row of a neighbouring position is 0.3 or more away (and a kept
// convolution row of another sequence moves a row by 0.01 .. 0.09).
constexpr double kTolerance = 1e-3;

TEST(Brenlow2Run, PrefillInPassesOfAnySizeMatchesTokenByTokenDecode) {
  Rig rig(three_layers());
  const std::vector<int> t = tokens(45, 1);
  const std::map<int, Row> decode = feed(rig, 0, t, 0, 45, 1);
  // The rows of neighbouring positions differ: the comparison can see a
  // position fed twice or skipped.
  EXPECT_GT(distance(decode.at(43), decode.at(44)), 10 * kTolerance);
  for (const int chunk : {5, 31, 32, 33}) {
    const std::map<int, Row> fed = feed(rig, 1, t, 0, 45, chunk);
    for (const auto& [pos, row] : fed) {
      EXPECT_LT(distance(row, decode.at(pos)), kTolerance) << chunk << " " << pos;
    }
  }
}

TEST(Brenlow2Run, TheLoopedModelFedInPassesMatchesDecode) {
  // Two core passes: the second reads the message states and restarts from
  // block slice 1; its controller visits keep their own caches and states.
  fixtures::Brenlow2Spec spec = fixtures::brenlow2_looped();
  spec.unpadded_vocab = kVocab;
  Rig rig(spec, 2);
  const std::vector<int> t = tokens(11, 6);
  const std::map<int, Row> decode = feed(rig, 0, t, 0, 11, 1);
  EXPECT_GT(distance(decode.at(9), decode.at(10)), 10 * kTolerance);
  for (const int chunk : {4, 11}) {
    for (const auto& [pos, row] : feed(rig, 1, t, 0, 11, chunk)) {
      EXPECT_LT(distance(row, decode.at(pos)), kTolerance) << chunk << " " << pos;
    }
  }
}

TEST(Brenlow2Run, SeveralSequencesInOnePassGiveWhatEachGivesAlone) {
  Rig rig(three_layers());
  const std::vector<int> a = tokens(40, 2), b = tokens(40, 3), c = tokens(40, 4);
  // Alone: a 20 + 6 rows, b 3 + 20, c 6 (the shared pass below has 32
  // rows: tiled).
  rig.model->keep_hidden(true);
  std::map<int, Row> alone, alone_hidden;
  const auto hidden = [&](int row) { return Row(rig.model->hidden(row), rig.model->hidden(row) + 2304); };
  rig.model->reset_slot(0);
  pass(*rig.model, {{0, &a, 0, 20}});
  pass(*rig.model, {{0, &a, 20, 6}});
  alone[0] = rig.logits(0);
  alone_hidden[0] = hidden(0);
  rig.model->reset_slot(0);
  pass(*rig.model, {{0, &b, 0, 3}});
  pass(*rig.model, {{0, &b, 3, 20}});
  alone[1] = rig.logits(0);
  alone_hidden[1] = hidden(0);
  rig.model->reset_slot(0);
  pass(*rig.model, {{0, &c, 0, 6}});
  alone[2] = rig.logits(0);
  alone_hidden[2] = hidden(0);
  for (int s = 0; s < 3; ++s) rig.model->reset_slot(s);
  // Together: the same prefixes, then one pass of 6 + 20 + 6 rows.
  pass(*rig.model, {{0, &a, 0, 20}, {1, &b, 0, 3}});
  pass(*rig.model, {{0, &a, 20, 6}, {1, &b, 3, 20}, {2, &c, 0, 6}});
  for (int s = 0; s < 3; ++s) {
    EXPECT_LT(distance(rig.logits(s), alone[s]), kTolerance) << s;
    // The kept hidden row (the head's normalised depth read) went to the
    // output's destination.
    EXPECT_LT(distance(hidden(s), alone_hidden[s]), kTolerance) << s;
    EXPECT_GT(distance(hidden(s), Row(2304, 0.0f)), 0.1) << s;
  }
}

TEST(Brenlow2Run, DecodingContinuesAfterSaveRestoreAndCopySlotAsItDoesWithout) {
  Rig rig(three_layers());
  const std::vector<int> t = tokens(46, 5);
  feed(rig, 0, t, 0, 20, 7);
  TestBrenlow2& m = *rig.model;
  const auto saved = m.save_state(0, true, nullptr);
  m.copy_slot(0, 2, 20);
  // Past the ring's wrap (46 > 41): the plain run overwrites ring indices
  // the restored positions must come back to.
  // Two passes of 13 rows, then decode steps.
  const auto go_on = [&](int slot) {
    std::map<int, Row> rows = feed(rig, slot, t, 20, 43, 13);
    rows.merge(feed(rig, slot, t, 43, 46, 1));
    return rows;
  };
  const std::map<int, Row> plain = go_on(0);
  ASSERT_TRUE(m.restore_state(0, *saved));
  const std::map<int, Row> restored = go_on(0);
  const std::map<int, Row> copied = go_on(2);
  ASSERT_EQ(plain.size(), 5u);
  for (const auto& [pos, row] : plain) {
    EXPECT_EQ(restored.at(pos), row) << pos;
    EXPECT_EQ(copied.at(pos), row) << pos;
  }
}

}  // namespace
}  // namespace kelvo
