// fit.h: the binding memory fit of a Qwen-family load, and the small rules
// the engine's constructor shares with it (load progress, checkpoint budget).
//
// The plan (loading.h) estimates; the constructor fits, on the same plan
// device and base, computing in bytes only (nothing is allocated to test a
// size; the model is allocated once, at the final size):
//
//   FitSizes sizes = FitSizes::from(options, counted_drafter);
//   u64 cache = fit_expert_cache(in, sizes);        // before the model is built
//   ... the model is built with `cache`, its weights paged in ...
//   FitResult r = fit_sequences(in, model.weight_bytes(), sizes);
//   model.allocate(sizes.seqs, sizes.ctx, 512);
//
// Context is halved (ctx = max(ctx / 2, min_ctx)) before any sequence is
// dropped (seqs - 1), and the loops stop at the request's minimums. Every
// comparison is in double: a small machine's negative room stays negative.
//
// Does-not-fit errors (std::runtime_error), opening with backend_no_fit:
//   "... (Even with its experts read from disk, at <min_seqs> sequences of <min_ctx> tokens.)"
//   "... (<seqs> sequences of <ctx> tokens need <MB> MB beside the weights; <MB> MB is available.)"
// with MB = bytes / 1,000,000, truncated. A drafter that does not fit is left
// out with the line (for standard error)
//   "[engine] drafter not used: no memory for its <GB> GB beside the model"
// (GB = bytes / 10^9, two decimals), the load going on without it. A drafter
// left out by fit_sequences leaves the sizes as if it had never been counted
// (the loops run again from the request's sizes), so an unused drafter never
// costs context or sequences.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "engine/base/engine.h"

namespace kelvo::metal {

// What the fit reads of the folder, the request and the plan device.
struct FitInputs {
  double base = 0;             // plan_base of the plan device
  std::uint64_t E = 0, D = 0;  // expert weights, other counted weights (weight split)
  std::uint64_t L = 0;         // the experts of one layer (bytes per expert x experts)
  std::uint64_t Wd = 0, sd = 0;  // drafter weights, drafter state per token (0, 0: none)
  std::uint64_t dseq = 0;        // min(max(draft_sequences, 0), 2)
  std::uint64_t kv = 0, rec = 0, V = 0;
  std::int32_t min_seqs = 0, min_ctx = 0;
  bool has_experts = false;            // the configuration has num_experts >= 1
  std::int64_t expert_cache_option = 0;  // LoadOptions::expert_cache_bytes

  // One sequence's state at context x.
  double S(double x) const;
};

// The sizes the loops move, and whether the drafter is still counted.
struct FitSizes {
  std::int32_t seqs = 0, ctx = 0;
  bool drafter_counted = false;
  bool drafter_dropped = false;  // left out for memory (a line was produced)
  // The "[engine] drafter not used: " line when the drafter was left out; the
  // constructor prints it to standard error once, at the moment the Part's
  // order prints it (after the fit's check passes).
  std::string drafter_line;
};

struct FitResult {
  double room = 0;  // r: the bytes beside the weights for the sequences (and the drafter)
};

// seqs, ctx, min_seqs and min_ctx of a request (the plan's clamps).
void fit_sizes(const LoadOptions& options, FitInputs& in, FitSizes& sizes);

// The streamed-expert cache bytes for construction (0: every expert
// resident). May halve the context, drop sequences and drop the drafter;
// throws the first does-not-fit error when not even one layer's experts fit.
std::uint64_t fit_expert_cache(const FitInputs& in, FitSizes& sizes);

// The fit with the model's real resident bytes: the loops, the drafter
// decision and the check; throws the second does-not-fit error.
FitResult fit_sequences(const FitInputs& in, std::uint64_t weight_bytes, FitSizes& sizes);

// The drafter's line for its weights.
std::string drafter_left_out_line(std::uint64_t drafter_bytes);

// min(X / 16, 2,147,483,648), X the plan device's working set or its memory.
std::uint64_t checkpoint_budget_for(const DeviceInfo& plan_device);

// The load's progress reports: strictly increasing (a value is passed on only
// when above the last one, which starts below 0); nothing without a callback.
class LoadProgress {
 public:
  explicit LoadProgress(std::function<void(float)> callback) : callback_(std::move(callback)) {}
  void report(float fraction);
  // 0.05 + 0.75 f: the weights' share of the load.
  void weights(float f) { report(0.05f + 0.75f * f); }

 private:
  std::function<void(float)> callback_;
  float last_ = -1.0f;
};

}  // namespace kelvo::metal
