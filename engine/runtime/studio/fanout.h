// fanout.h: long answers written in parts.
//
// The final answer (convergence, direct answers) offers its prepared
// sequence to `Deliberator::fanout` (declared in deliberator.h) before it
// writes the answer in one piece:
//
//   std::string answer;
//   std::int32_t tokens = 0;
//   if (delib.fanout(ctx, answer_seq, answer, tokens)) ...  // written in parts
//   else ...                                                // write it as usual
//
// The flow, one file per step:
//   fanout_decision.cpp  yes_probability, fanout_wanted (is it a long piece?),
//                        fanout_outline (the plan, built by logit choices)
//   writer_lanes.cpp     fanout: lanes, writers forked from the plan, refill,
//                        the report; tokens_with_bytes
//   seam_repair.cpp      fanout_seams: yes/no checks of each join, rewrites of
//                        the weakest failing joins
//
// Fan-out report (the `fanout` member of `result`), keys in writing order:
//   mode, [longform | longform_p], [reason], [outline_tokens, outline_s],
//   [error], [planned_tokens], used, [reason], decide_s            (declines)
// (the decision writes "short" and "no_label" before `used`; the reasons
// found later, "no_lanes", "outline" and "below_floor", follow it)
//   mode, [longform | longform_p], outline_tokens, outline_s, used, form,
//   parts, lanes, planned_tokens, part_tokens, failed_parts, writer_tokens,
//   writer_passes, writer_rows, writing_s, writing_tps, seams, seam_checks,
//   seam_failures, seam_repairs, repair_tokens, seam_s, seam_check_s,
//   total_s                                                          (success)
//
// Host work per generated token is bounded: stop rules look only at the
// bytes a token added (plus a marker's length of overlap), and the joined
// answer-so-far is built only when someone can read it (an exception leaving
// the writers, or the end), never per delta.
//
// The helpers below are pure; the members run on the main thread in a run.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/engine.h"
#include "engine/runtime/options.h"

namespace kelvo::runtime {

// Where a writer stops: a part must not run into the next part's header, the
// plan's syntax or the deliberation's control tags.
inline constexpr std::array<std::string_view, 10> kWriterMarkers = {
    "[PART", "[/PART]", "[OUTLINE", "[/OUTLINE]", "[MEASURE]",
    "[/MEASURE]", "[APPROACH", "[FORK]", "[ANSWER]", "[PROPOSE]",
};
// Where a seam rewrite stops.
inline constexpr std::array<std::string_view, 6> kRepairMarkers = {
    "[PART", "[/PART]", "[OUTLINE", "[/OUTLINE]", "[MEASURE]", "[ANSWER]",
};

// The stop rule of a stream that ends at the first of a list of markers: the
// text is cut at that marker's first occurrence. Earlier calls found no
// marker in the text they saw, so each call scans only the bytes added since
// (plus the longest marker's length less one, for a marker that straddles).
// One instance per stream.
class MarkerCut {
 public:
  template <std::size_t N>
  explicit MarkerCut(const std::array<std::string_view, N>& markers)
      : markers_(markers.data()), count_(N) {
    for (std::string_view m : markers) longest_ = std::max(longest_, m.size());
  }
  // True (and `text` cut) when a marker of the list occurs; the earliest in
  // list order wins.
  bool operator()(std::string& text);

 private:
  const std::string_view* markers_;
  std::size_t count_;
  std::size_t longest_ = 0;
  std::size_t scanned_ = 0;  // bytes of the text already known to hold no marker
};

// The answer sampling settings of the plan's streams, the writers and the
// rewrites: temperature, top-p, top-k and, with `presence`, the presence
// penalty (else 0); `banned` for every token until a stop rule swaps it.
Sampling answer_sampling(const AnswerSampling& settings, bool presence, TokenIdList banned);

// The writer's token limit for a part planned at `planned` tokens:
// max(16, min(room, trunc(slack * (scale * planned)) + 32)).
std::int32_t writer_budget(std::int32_t planned, double scale, double slack, std::int32_t room);

// Writers at once: min(setting, 8, available - 1), where `available` counts
// the sequences that can be had and one of them holds the plan. Below 2 the
// answer is not written in parts.
std::int32_t writer_lanes(std::int32_t setting, std::int32_t available);

// A generated coverage sentence made presentable: trimmed; a leading list
// number ("3." or "3)") or bullet ("*" or "-") removed; "…" appended when
// what remains does not end a sentence cleanly.
std::string clean_coverage(std::string_view text);

// --- Seams -------------------------------------------------------------------

// Excerpt windows in bytes: a join is judged on at most this much text from
// each side.
inline constexpr std::size_t kSeamWindowCode = 240;
inline constexpr std::size_t kSeamWindowProse = 360;

// Where the left excerpt of a join begins in `left`: 0 when the part (less
// trailing white space) fits the window; else the start of the first line or
// sentence that begins inside the last `window` bytes, else just after the
// first space there, else the window's start moved forward to a character
// boundary. Always a UTF-8 character boundary.
std::size_t seam_tail_start(std::string_view left, std::size_t window);

// Where the right excerpt of a join ends (exclusive) in `right`: its length
// when the part (from its first non-blank byte) fits the window; else the
// last line or sentence end inside the window, else the last space there,
// else the window's end moved back to a character boundary.
std::size_t seam_head_end(std::string_view right, std::size_t window);

// One join as the repair pick sees it.
struct SeamCandidate {
  double p = -1;           // P(Yes) of the seam question; -1 unread
  bool repairable = false; // failed, and the later part does not open with a heading
};

// The joins to rewrite: repairable ones by p, lowest first (ties keep answer
// order), skipping any next to one already picked, at most `max_repairs`.
// Returned from the last join in answer order to the first, the order in
// which they are applied.
std::vector<std::size_t> pick_repairs(const std::vector<SeamCandidate>& seams,
                                      std::int32_t max_repairs);

// A rewrite of `rewrite_bytes` replaces excerpts of `excerpt_bytes` together
// only when it is not empty and between 0.4 and 2 times as long, both bounds
// included.
bool rewrite_fits(std::size_t rewrite_bytes, std::size_t excerpt_bytes);

}  // namespace kelvo::runtime
