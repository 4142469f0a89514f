// fit_test.cpp: the Qwen-family memory fit on a test plan device (its base
// given), load progress and the checkpoint budget. Sizes are chosen so that
// the numbers can be followed by hand: no recurrent state, no vocabulary
// rows, kv bytes per token as given, so one sequence at x tokens is x x kv.
#include "engine/metal/fit.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kelvo::metal {
namespace {

constexpr const char* kNoFit = "This model does not fit in this Mac's memory. Choose a smaller model.";
constexpr std::uint64_t kWeights = 1000000000ull;

FitInputs inputs(double room_beside_weights, std::uint64_t kv) {
  FitInputs in;
  in.base = static_cast<double>(kWeights) + room_beside_weights;
  in.kv = kv;
  return in;
}

FitSizes sizes(FitInputs& in, std::int32_t context = 8192, std::int32_t sequences = 12) {
  LoadOptions o;
  o.context = context;
  o.max_sequences = sequences;
  FitSizes s;
  fit_sizes(o, in, s);
  return s;
}

std::string failure(const FitInputs& in, FitSizes s) {
  try {
    fit_sequences(in, kWeights, s);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "(fits)";
}

TEST(Fit, ContextHalvesBeforeSequencesDropAndStopsAtTheMinimums) {
  struct Case {
    const char* name;
    double room;
    std::int32_t ctx, seqs;
  } cases[] = {
      {"8192 x 12 fits as asked", 98304000, 8192, 12},
      {"fits only at 2048 x 12: the context halves twice", 30000000, 2048, 12},
      {"2048 x 12 does not fit either: sequences drop one at a time", 13000000, 2048, 6},
      {"exactly at the minimums", 8192000, 2048, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FitInputs in = inputs(c.room, 1000);
    FitSizes s = sizes(in);
    const FitResult r = fit_sequences(in, kWeights, s);
    EXPECT_EQ(s.ctx, c.ctx);
    EXPECT_EQ(s.seqs, c.seqs);
    EXPECT_DOUBLE_EQ(r.room, c.room);
    EXPECT_TRUE(s.drafter_line.empty());
  }
}

TEST(Fit, BelowTheMinimumsTheErrorNamesTheSizesReachedInMillionsOfBytes) {
  // 4 x 2048 x 1500 = 12,288,000 bytes: "12" in 10^6 bytes (11 in MiB).
  FitInputs in = inputs(11900000, 1500);
  EXPECT_EQ(failure(in, sizes(in)),
            std::string(kNoFit) + " (4 sequences of 2048 tokens need 12 MB beside the weights; 11 MB is available.)");
  // A machine with less than the weights: nothing is available.
  FitInputs small = inputs(-300000000.0, 1500);
  EXPECT_EQ(failure(small, sizes(small)),
            std::string(kNoFit) + " (4 sequences of 2048 tokens need 12 MB beside the weights; 0 MB is available.)");
  // Minimums of the request: 1024 tokens, 2 sequences.
  FitInputs low = inputs(1000000, 1500);
  LoadOptions o;
  o.min_context = 1024;
  o.min_sequences = 2;
  FitSizes s;
  fit_sizes(o, low, s);
  EXPECT_EQ(failure(low, s),
            std::string(kNoFit) + " (2 sequences of 1024 tokens need 3 MB beside the weights; 1 MB is available.)");
}

TEST(Fit, TheDrafter) {
  // Counted and kept: its weights and its state for 2 sequences fit.
  FitInputs in = inputs(200000000, 1000);
  in.Wd = 50000000;
  in.sd = 100;
  in.dseq = 2;
  FitSizes kept = sizes(in);
  kept.drafter_counted = true;
  const FitResult r = fit_sequences(in, kWeights, kept);
  EXPECT_TRUE(kept.drafter_counted);
  EXPECT_EQ(kept.ctx, 8192);
  EXPECT_DOUBLE_EQ(r.room, 150000000);
  EXPECT_TRUE(kept.drafter_line.empty());

  // 2.5 GB of drafter beside 100 MB of room: left out with its line, and the
  // sizes fitted as if it had never been counted.
  in.Wd = 2500000000ull;
  FitSizes left = sizes(in);
  left.drafter_counted = true;
  const FitResult without = fit_sequences(in, kWeights, left);
  EXPECT_FALSE(left.drafter_counted);
  EXPECT_TRUE(left.drafter_dropped);
  EXPECT_EQ(left.ctx, 8192);
  EXPECT_EQ(left.seqs, 12);
  EXPECT_DOUBLE_EQ(without.room, 200000000);
  EXPECT_EQ(left.drafter_line, "[engine] drafter not used: no memory for its 2.50 GB beside the model");
  EXPECT_EQ(drafter_left_out_line(1234567890), "[engine] drafter not used: no memory for its 1.23 GB beside the model");
}

TEST(Fit, TheStreamedExpertCache) {
  // 4 GB of experts, 100 MB per layer; 1.5 GB beside 500 MB of other weights.
  FitInputs in = inputs(0, 1000);
  in.base = 2000000000.0;
  in.D = 500000000;
  in.E = 4000000000ull;
  in.L = 100000000;
  in.has_experts = true;
  FitSizes s = sizes(in);
  // keep = max(E / 4, 2L) = 1e9; room at 8192 x 12 = 1.5e9 - 98.304e6 >= keep:
  // no shrinking, the cache is all that room.
  EXPECT_EQ(fit_expert_cache(in, s), 1500000000ull - 98304000ull);
  EXPECT_EQ(s.ctx, 8192);
  EXPECT_EQ(s.seqs, 12);

  struct Option {
    std::int64_t option;
    bool has_experts;
    std::uint64_t L;
    std::uint64_t cache;
  } options[] = {
      {-1, true, 100000000, 0},                    // never stream
      {1, true, 100000000, 100000000},             // at least one layer
      {5000000000, true, 100000000, 4000000000ull},  // at most every expert
      {0, true, 0, 0},                             // no per-expert size
      {3000000000, false, 100000000, 0},           // no experts at all
  };
  for (const Option& o : options) {
    SCOPED_TRACE(o.option);
    FitInputs x = in;
    x.expert_cache_option = o.option;
    x.has_experts = o.has_experts;
    x.L = o.L;
    FitSizes xs = sizes(x);
    EXPECT_EQ(fit_expert_cache(x, xs), o.cache);
  }

  // Everything fits without streaming: 0.
  FitInputs roomy = in;
  roomy.base = 10000000000.0;
  FitSizes rs = sizes(roomy);
  EXPECT_EQ(fit_expert_cache(roomy, rs), 0u);

  // Tight: the context halves to 2048, then sequences drop until the room
  // keeps 1e9: 1.1e9 - n x 2048 x 5000 >= 1e9 at n = 9.
  FitInputs tight = in;
  tight.base = 1600000000.0;
  tight.kv = 5000;
  FitSizes ts = sizes(tight);
  EXPECT_EQ(fit_expert_cache(tight, ts), 1100000000ull - 9ull * 2048 * 5000);
  EXPECT_EQ(ts.ctx, 2048);
  EXPECT_EQ(ts.seqs, 9);

  // Not one layer beside the minimums, the drafter dropped first.
  FitInputs none = in;
  none.base = 600000000.0;
  none.Wd = 50000000;
  FitSizes ns = sizes(none);
  ns.drafter_counted = true;
  try {
    fit_expert_cache(none, ns);
    ADD_FAILURE() << "fitted";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), std::string(kNoFit) +
                                         " (Even with its experts read from disk, at 4 sequences of 2048 tokens.)");
  }
  // The drafter dropped makes the room: its line, and it stays dropped.
  FitInputs dropped = in;
  dropped.base = 700000000.0;
  dropped.Wd = 2000000000ull;
  FitSizes ds = sizes(dropped);
  ds.drafter_counted = true;
  EXPECT_GT(fit_expert_cache(dropped, ds), 0u);
  EXPECT_FALSE(ds.drafter_counted);
  EXPECT_EQ(ds.drafter_line, "[engine] drafter not used: no memory for its 2.00 GB beside the model");
}

TEST(LoadProgressReports, StrictlyIncreasingFromZeroOverTheWeightsToOne) {
  std::vector<float> seen;
  LoadProgress p([&](float f) { seen.push_back(f); });
  p.report(0);
  p.report(0.05f);
  p.weights(0);     // 0.05 again: not reported
  p.weights(0.5f);
  p.weights(0.5f);  // the same fraction again
  p.weights(0.25f); // a step back
  p.weights(1);
  p.report(1);
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0], 0.0f);
  EXPECT_EQ(seen[1], 0.05f);
  EXPECT_EQ(seen[2], 0.05f + 0.75f * 0.5f);
  EXPECT_EQ(seen[3], 0.05f + 0.75f);
  EXPECT_EQ(seen[4], 1.0f);
  LoadProgress silent(nullptr);
  silent.report(0);
  silent.weights(1);
}

TEST(CheckpointBudget, ASixteenthOfThePlanDeviceAtMostTwoGiB) {
  DeviceInfo d;
  d.working_set_bytes = 16000000000ull;
  EXPECT_EQ(checkpoint_budget_for(d), 1000000000ull);
  d.working_set_bytes = 64000000000ull;
  EXPECT_EQ(checkpoint_budget_for(d), 2147483648ull);
  d.working_set_bytes = 0;
  d.memory_bytes = 8000000000ull;
  EXPECT_EQ(checkpoint_budget_for(d), 500000000ull);
}

}  // namespace
}  // namespace kelvo::metal
