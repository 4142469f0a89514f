// fit.cpp: the Qwen-family memory fit, load progress and checkpoint budget.
#include "engine/metal/fit.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "engine/metal/loading.h"

namespace kelvo::metal {
namespace {

using u64 = std::uint64_t;

std::string whole_mb(double bytes) { return std::to_string(static_cast<std::int64_t>(bytes / 1000000.0)); }

// The floor makes the last step land on min_ctx itself: 5000 with a minimum of 2048 goes 2500,
// then 2048, which ends the callers' loops.
void halve(FitSizes& s, const FitInputs& in) { s.ctx = std::max(s.ctx / 2, in.min_ctx); }

}  // namespace

// Halving the context shrinks only the kv term; rec and 4 V stay, and go away only with a dropped
// sequence.
double FitInputs::S(double x) const {
  return static_cast<double>(rec) + 4.0 * static_cast<double>(V) + x * static_cast<double>(kv);
}

void fit_sizes(const LoadOptions& o, FitInputs& in, FitSizes& s) {
  s.seqs = std::max(o.max_sequences, 2);
  s.ctx = std::max(o.context, 512);
  // A minimum above the request is lowered to it, so the loops never have to grow a size: context
  // 1024 with min_context 2048 gives min_ctx 1024.
  in.min_seqs = std::min(s.seqs, std::max(o.min_sequences, 2));
  in.min_ctx = std::min(s.ctx, std::max(o.min_context, 512));
}

std::string drafter_left_out_line(u64 drafter_bytes) {
  char line[128];
  std::snprintf(line, sizeof line, "[engine] drafter not used: no memory for its %.2f GB beside the model",
                static_cast<double>(drafter_bytes) / 1e9);
  return line;
}

u64 fit_expert_cache(const FitInputs& in, FitSizes& s) {
  if (!in.has_experts || in.expert_cache_option < 0) return 0;
  const double E = static_cast<double>(in.E), L = static_cast<double>(in.L);
  const double D = static_cast<double>(in.D), Wd = static_cast<double>(in.Wd);
  const double dseq = static_cast<double>(in.dseq), sd = static_cast<double>(in.sd);
  // A cache whose min(E, ...) part is 0 streams nothing.
  const auto cache_of = [&](double want) -> u64 {
    const double part = std::min(E, want);
    return part > 0 ? static_cast<u64>(std::max(part, L)) : 0;
  };
  // An explicit cache size bypasses the fit and leaves the sizes untouched.
  if (in.expert_cache_option > 0) return cache_of(static_cast<double>(in.expert_cache_option));
  if (in.L == 0) return 0;
  if (in.base - D - Wd - in.min_ctx * dseq * sd >= E + in.min_seqs * in.S(in.min_ctx)) return 0;

  // A target, not a requirement: the loops give up sizes to reach it but stop at the minimums, and
  // only a room below L fails.
  const double keep = static_cast<double>(std::max(in.E / 4, 2 * in.L));
  const auto room = [&] { return in.base - D - Wd - s.ctx * dseq * sd - s.seqs * in.S(s.ctx); };
  while (room() < keep && s.ctx > in.min_ctx) halve(s, in);
  while (room() < keep && s.seqs > in.min_seqs) --s.seqs;
  double r;
  // Since keep is at least 2 L, a room below L means both loops already ran down to the minimums,
  // which is why the error below can quote them. Dropping the drafter gives back its weights and
  // its per-token state.
  if (room() < L && in.Wd != 0) {
    s.drafter_counted = false;
    s.drafter_dropped = true;
    r = in.base - D - s.seqs * in.S(s.ctx);
  } else {
    r = room();
  }
  if (r < L) {
    throw std::runtime_error(backend_no_fit(DeviceInfo{}) + " (Even with its experts read from disk, at " +
                             std::to_string(in.min_seqs) + " sequences of " + std::to_string(in.min_ctx) +
                             " tokens.)");
  }
  if (s.drafter_dropped) s.drafter_line = drafter_left_out_line(in.Wd);
  return cache_of(r);
}

FitResult fit_sequences(const FitInputs& in, u64 weight_bytes, FitSizes& s) {
  const double B = in.base - static_cast<double>(weight_bytes);
  const double Wd = static_cast<double>(in.Wd);
  const double dseq = static_cast<double>(in.dseq), sd = static_cast<double>(in.sd);
  // Reads drafter_counted from its argument, so the same loops serve the fit with the drafter and
  // the one without.
  const auto shrink = [&](FitSizes& f) {
    const auto too_big = [&] {
      const double drafter = f.drafter_counted ? f.ctx * dseq * sd : 0.0;
      return f.seqs * in.S(f.ctx) + drafter > B - (f.drafter_counted ? Wd : 0.0);
    };
    while (too_big() && f.ctx > in.min_ctx) halve(f, in);
    while (too_big() && f.seqs > in.min_seqs) --f.seqs;
  };
  // These are the sizes as passed in, so reductions made by fit_expert_cache remain.
  const FitSizes asked = s;
  shrink(s);

  FitResult result;
  bool dropped_here = false;
  result.room = B;
  if (s.drafter_counted && in.Wd != 0) {
    if (s.seqs * in.S(s.ctx) <= B - Wd) {
      result.room = B - Wd;
    } else {
      // Left out: the sizes are fitted again without it, from the request's,
      // so that a drafter that is not used never costs context or sequences.
      s = asked;
      s.drafter_counted = false;
      shrink(s);
      dropped_here = true;
    }
  }
  const double need = s.seqs * in.S(s.ctx);
  if (result.room <= 0 || need > result.room) {
    throw std::runtime_error(backend_no_fit(DeviceInfo{}) + " (" + std::to_string(s.seqs) + " sequences of " +
                             std::to_string(s.ctx) + " tokens need " + whole_mb(need) +
                             " MB beside the weights; " + whole_mb(std::max(result.room, 0.0)) +
                             " MB is available.)");
  }
  // Set only after the check, so a load that throws here produces no line.
  if (dropped_here) {
    s.drafter_dropped = true;
    s.drafter_line = drafter_left_out_line(in.Wd);
  }
  return result;
}

// The cap takes over from 32 GiB upwards, where a sixteenth is exactly 2,147,483,648.
u64 checkpoint_budget_for(const DeviceInfo& d) {
  const u64 x = d.working_set_bytes != 0 ? d.working_set_bytes : d.memory_bytes;
  return std::min<u64>(x / 16, 2147483648ull);
}

void LoadProgress::report(float fraction) {
  // Written as a negated comparison so that a NaN fraction is rejected too.
  if (!callback_ || !(fraction > last_)) return;
  // Stored before the call, so a callback that reports again cannot repeat this value.
  last_ = fraction;
  callback_(fraction);
}

}  // namespace kelvo::metal
