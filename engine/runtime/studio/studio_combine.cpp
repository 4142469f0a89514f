// studio_combine.cpp: `Deliberator::studio_combine`, several drafts made one.
//
//   note pass    batches of at most 8 forks of the shared prompt, one per
//                draft: one feed, one `generate`, notes harvested, forks
//                released; a batch whose first fork fails ends the pass
//   synthesis    one speculative fork: the notes and the direction in one
//                turn, one stream streamed as studio.delta, studio.branch
//
// Synthesis budgets (texts trimmed before the tests):
//   replacement  (target)            max_tokens when >= 1, else from the target
//                                    (160 .. 2400, as a rewrite)
//   continuation (before or after)   by length: sentence 60, section 600, else
//                                    220; max_tokens is not consulted
//   piece        (none of them)      max_tokens when >= 1, else 900
// then held to the room left in the context (less 64, never below 16).
#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "engine/runtime/prompts/combine_prompts.h"
#include "engine/runtime/prompts/quote.h"
#include "engine/runtime/run_signals.h"
#include "engine/runtime/run_state.h"
#include "engine/runtime/seq_guard.h"
#include "engine/runtime/prompts/sentence_end.h"
#include "engine/runtime/studio/studio_run.h"

namespace kelvo::runtime {
namespace {

using Clock = std::chrono::steady_clock;
using StudioRun = Deliberator::StudioRun;

// Forks of one note batch; the engine reads and decodes at most this many
// notes at once.
constexpr std::size_t kNoteBatch = 8;
// Most tokens of a note; a note ends at its first clean sentence end after
// kNoteMinBytes.
constexpr std::int32_t kNoteTokens = 48;
constexpr std::size_t kNoteMinBytes = 24;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

bool note_stop(Deliberator::Gen& g) {
  const std::string_view trimmed = grammar::trim_view(g.text);
  return trimmed.size() >= kNoteMinBytes && grammar::ends_sentence_clean(trimmed);
}

struct NoteFork {
  std::size_t index = 0;  // the draft's position in the request
  std::string name;       // trimmed; "Draft <index + 1>" when blank
  Deliberator::Gen gen;
};

}  // namespace

void Deliberator::studio_combine(Ctx& ctx, StudioRun& run) {
  const StudioRequest& r = run.request;
  const Clock::time_point notes_start = Clock::now();
  std::vector<grammar::StudioDraft> noted;  // {name, note} for the synthesis turn

  std::size_t next = 0;
  while (next < r.drafts.size()) {
    SeqGuard forks(engine);
    std::vector<NoteFork> batch;
    std::vector<Engine::Feed> feeds;
    while (next < r.drafts.size() && batch.size() < kNoteBatch) {
      const std::int32_t seq = new_seq(run.shared, false, true);
      if (seq < 0) break;  // tried again as the first of the next batch
      forks.seqs.push_back(seq);
      NoteFork& f = batch.emplace_back();
      f.index = next;
      f.name = grammar::trim(r.drafts[next].name);
      if (f.name.empty()) f.name = "Draft " + std::to_string(next + 1);
      f.gen.seq = seq;
      std::vector<std::int32_t> turn = encode(grammar::studio_combine_note_turn(
          static_cast<std::int32_t>(next + 1), f.name));
      run.branch_tokens += static_cast<std::int32_t>(turn.size());
      feeds.push_back({seq, std::move(turn)});
      ++next;
    }
    if (batch.empty()) break;  // not even one fork: the remaining drafts get no note
    feed_all(std::move(feeds));

    std::vector<Gen*> streams;
    for (NoteFork& f : batch) {
      Gen& g = f.gen;
      g.sampling = studio_sampling(options);
      g.sampling.temperature = 0.4f;
      g.sampling.presence_penalty = 0;
      g.sampling.banned = bans;
      g.limit = std::min(answer_limit(g.seq), kNoteTokens);
      g.stop = note_stop;
      streams.push_back(&g);
    }
    generate(ctx, streams, /*with_baseline=*/false);

    for (NoteFork& f : batch) {
      run.written_tokens += f.gen.count;
      ++run.note_forks;
      std::string text = grammar::trim(f.gen.text);
      text = grammar::trim(std::string_view(text).substr(0, text.find('\n')));
      if (text.empty()) continue;
      const auto id = static_cast<std::int32_t>(f.index + 1);
      run.notes.push_back({id, f.name, text});
      noted.push_back({f.name, text});
      json::Value ev = ctx.ev("studio.note");
      ev.set("id", id);
      ev.set("name", f.name);
      ev.set("text", text);
      ctx.emit(ev);
    }
  }
  run.check_s = seconds_since(notes_start);

  if (run.branches.empty()) return;
  StudioRun::Branch& b = run.branches.front();
  b.seq = new_seq(run.shared, /*speculative=*/true, /*need_speculation=*/true);
  if (b.seq < 0) {
    b.status = "failed";
    b.error = "no free sequence";
    return;
  }
  const bool has_before = !grammar::trim_view(r.before).empty();
  const bool has_after = !grammar::trim_view(r.after).empty();
  const bool has_target = !grammar::trim_view(r.target).empty();
  const bool continuation = !has_target && (has_before || has_after);
  std::vector<std::int32_t> turn = encode(grammar::studio_combine_write_turn(
      noted, r.instruction, r.length, continuation, has_before, has_after, has_target));
  b.turn_tokens = static_cast<std::int32_t>(turn.size());
  run.branch_tokens += b.turn_tokens;
  feed_all({{b.seq, std::move(turn)}});

  const Clock::time_point write_start = Clock::now();
  std::int32_t budget = 0;
  if (has_target) {
    budget = r.max_tokens >= 1
                 ? r.max_tokens
                 : studio_passage_limit(static_cast<std::int32_t>(encode(r.target).size()));
  } else if (continuation) {
    budget = studio_length_limit(r.length);
  } else {
    budget = r.max_tokens >= 1 ? r.max_tokens : 900;
  }
  Gen& g = b.gen;
  g.seq = b.seq;
  g.sampling = studio_sampling(options);
  g.sampling.banned = bans;
  g.limit = std::min(budget, answer_limit(b.seq));
  if (continuation) g.stop = studio_length_stop(r.length);
  g.on_delta = studio_delta(ctx, b.id);
  std::vector<Gen*> streams = {&g};
  generate(ctx, streams, /*with_baseline=*/false);
  run.write_s = seconds_since(write_start);

  studio_finish_branch(ctx, engine, run, b, /*tidy_cut=*/true);
}

}  // namespace kelvo::runtime
