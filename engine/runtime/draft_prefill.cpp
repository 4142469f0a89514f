// draft_prefill.cpp: pre-filling the prompt of a message while it is typed
// (`Deliberator::prefill_draft`).
//
// While the user types, the stable part of the coming prompt (system turn and
// earlier turns) goes into the retained prefix sequence, and the beginning of
// the new user turn, up to the last complete word, into the draft: a
// speculative fork of the retained prefix. Prompt planning later finds both
// and feeds only the rest.
//
//   retained.seq   [ stable tokens ........ ]
//   draft.seq      [ stable tokens ........ | k x feed_rows tail tokens ]
//                                           ^ draft.base
//
// Invariants on return (also after a cancel or an engine failure):
//  - each sequence holds exactly its `tokens`;
//  - the retained prefix holds a non-empty prefix of the stable tokens, or
//    there is none;
//  - the draft's tokens beyond its base are a whole number of feed passes;
//  - `prefilling` is false and the engine's interrupt is cleared.
//
// Steps, and where each refusal leaves:
//   "off"          retention off                         nothing touched
//   "split"        stable part is no prefix of the whole  no counters
//   "too_long"     stable part within 600 of the context  no counters
//   draft / retained checks (drop what no longer matches)
//   "no_sequence"  no sequence for the prefix or draft    counters updated
//   "no_drafter"   the new sequence cannot speculate      counters updated
//   feed the retained prefix, then the draft (a cancel or interrupt stops
//   either with `cancelled`), then the counters.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "engine/runtime/prompts/chat_frame.h"
#include "engine/runtime/deliberator.h"
#include "engine/runtime/draft_report.h"
#include "engine/runtime/prompts/quote.h"
#include "engine/runtime/request.h"
#include "engine/runtime/run_state.h"

namespace kelvo::runtime {
namespace {

using Ids = std::vector<std::int32_t>;

// Context tokens the stable part (and the draft) must leave free.
constexpr std::int64_t kContextMargin = 600;

bool is_prefix(const Ids& prefix, const Ids& of) {
  return prefix.size() <= of.size() && std::equal(prefix.begin(), prefix.end(), of.begin());
}

std::int32_t size32(const Ids& ids) { return static_cast<std::int32_t>(ids.size()); }

// Clears `prefilling` and the engine's interrupt on every way out.
class PrefillScope {
 public:
  PrefillScope(std::atomic<bool>& flag, Engine& engine) : flag_(flag), engine_(engine) {
    flag_.store(true);
    engine_.clear_interrupt();
  }
  ~PrefillScope() {
    flag_.store(false);
    engine_.clear_interrupt();
  }
  PrefillScope(const PrefillScope&) = delete;
  PrefillScope& operator=(const PrefillScope&) = delete;

 private:
  std::atomic<bool>& flag_;
  Engine& engine_;
};

}  // namespace

DraftReport Deliberator::prefill_draft(const Request& request, const StopTest& cancel) {
  DraftReport report;
  if (!options.prefix_retention || !request.retain_prefix) {
    report.skipped = "off";
    return report;
  }
  PrefillScope scope(prefilling, engine);
  const auto start = std::chrono::steady_clock::now();

  // The framing the question will get, so that the system turn is the one its
  // prompt will begin with.
  RunState run;
  run.request = request;
  frame(run);
  const grammar::PromptParts parts =
      grammar::prompt_parts(request.context_record, request.history, request.message, run.framing);
  const Ids stable = encode(parts.stable);
  const Ids whole = encode(parts.stable + parts.tail);
  if (stable.size() >= whole.size() || !is_prefix(stable, whole)) {
    report.skipped = "split";
    return report;
  }
  const std::int32_t n_stable = size32(stable);
  const std::int64_t context = engine.model().context_max;
  const std::int32_t rows = std::max(1, engine.feed_rows());

  // Of the tail, only whole feed passes of the tokens that the typed words
  // already fix, and never so many that the prompt nears the context end.
  Ids draft_ids = stable;
  const std::string tail = grammar::draft_tail(request.message);
  if (!tail.empty()) {
    const Ids typed = encode(tail);
    const std::size_t room = whole.size() - stable.size();
    std::size_t match = 0;
    while (match < typed.size() && match < room && typed[match] == whole[stable.size() + match]) {
      ++match;
    }
    std::int64_t extra = rows * (static_cast<std::int64_t>(match) / rows);
    while (extra > 0 && n_stable + extra + kContextMargin >= context) extra -= rows;
    if (extra > 0) {
      draft_ids.insert(draft_ids.end(), whole.begin() + n_stable,
                       whole.begin() + n_stable + static_cast<std::ptrdiff_t>(extra));
    }
  }
  if (n_stable + kContextMargin >= context) {
    report.skipped = "too_long";
    return report;
  }

  // A draft stays only while it extends this stable part and, once something
  // was typed, while it is a prefix of what the draft should now hold.
  if (draft.seq >= 0) {
    const bool matches = draft.base == n_stable && is_prefix(stable, draft.tokens) &&
                         (grammar::trim_view(request.message).empty() ||
                          is_prefix(draft.tokens, draft_ids));
    if (!matches) drop_draft(/*yielded=*/false, /*used=*/false);
  }
  if (retained.seq >= 0 && !is_prefix(retained.tokens, stable)) {
    drop_draft(/*yielded=*/false, /*used=*/false);
    drop_retained(/*yielded=*/false);
  }
  report.reused = draft.seq >= 0      ? size32(draft.tokens)
                  : retained.seq >= 0 ? size32(retained.tokens)
                                      : 0;

  // Feeding. An engine failure while a sequence is fed leaves its contents
  // unknown: that sequence is given up before the failure goes on, so no
  // later prompt plan trusts tokens it may not hold.
  auto feed = [&](std::int32_t seq, const Ids& ids, std::int32_t from, bool is_draft) {
    try {
      return feed_chunks(seq, ids, from, size32(ids), cancel, report.read);
    } catch (...) {
      if (is_draft) {
        drop_draft(/*yielded=*/false, /*used=*/false);
      } else {
        drop_draft(/*yielded=*/false, /*used=*/false);
        drop_retained(/*yielded=*/false);
      }
      std::lock_guard<std::mutex> lock(mutex);
      prefix_stats_.retained = size32(retained.tokens);
      throw;
    }
  };

  [&] {
    if (retained.seq < 0) {
      const std::int32_t seq = engine.create();
      if (seq < 0) {
        report.skipped = "no_sequence";
        return;
      }
      if (engine.can_speculate(seq)) {
        speculative_prefix = true;
      } else if (speculative_prefix) {
        engine.release(seq);
        report.skipped = "no_drafter";
        return;
      }
      retained = Retained{seq, {}};
    }

    if (retained.tokens.size() < stable.size()) {
      const std::int32_t before = report.read;
      const bool whole_fed = feed(retained.seq, stable, size32(retained.tokens), false);
      report.extended = report.read - before;
      const std::int32_t held = std::min(engine.length(retained.seq), n_stable);
      retained.tokens.assign(stable.begin(), stable.begin() + held);
      if (retained.tokens.empty()) drop_retained(/*yielded=*/false);
      if (!whole_fed) {
        report.cancelled = true;
        return;
      }
    }

    if (draft_ids.size() > stable.size()) {
      if (draft.seq < 0) {
        const std::int32_t seq = engine.fork_speculative(retained.seq);
        if (seq < 0) {
          report.skipped = "no_sequence";
          return;
        }
        if (engine.can_speculate(seq) != engine.can_speculate(retained.seq)) {
          engine.release(seq);
          report.skipped = "no_drafter";
          return;
        }
        draft = Draft{seq, stable, n_stable};
      }
      const bool whole_fed = feed(draft.seq, draft_ids, size32(draft.tokens), true);
      const std::int32_t held = std::min(engine.length(draft.seq), size32(draft_ids));
      draft.tokens.assign(draft_ids.begin(), draft_ids.begin() + held);
      // A part-pass extension would not line up with the passes the question's
      // own feed makes; it is not worth keeping.
      if ((size32(draft.tokens) - draft.base) % rows != 0) {
        drop_draft(/*yielded=*/false, /*used=*/false);
      }
      if (!whole_fed) report.cancelled = true;
    }
  }();

  if (draft.seq >= 0) {
    report.cached_tokens = size32(draft.tokens);
    report.drafted = size32(draft.tokens) - draft.base;
  } else if (retained.seq >= 0) {
    report.cached_tokens = size32(retained.tokens);
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::lock_guard<std::mutex> lock(mutex);
  ++prefix_stats_.drafts;
  prefix_stats_.draft_read += static_cast<std::uint64_t>(report.read);
  prefix_stats_.extended += static_cast<std::uint64_t>(report.extended);
  prefix_stats_.retained = size32(retained.tokens);
  prefix_stats_.draft = report.drafted;
  if (report.read > 0) {
    rates_.observe_feed(report.read, seconds, report.reused + report.read / 2, engine.feed_rows());
  }
  return report;
}

}  // namespace kelvo::runtime
