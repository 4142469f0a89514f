// direct_answers.cpp: the direct answer and the clarifying questions of the
// opening, and the finish's answer when every line failed.
//
// direct_answer / clarify_answer, on the trunk (which holds the prompt and the
// opening reply):
//
//   stage 3, mode -> baseline released -> turn fed -> propose.done, direct
//   -> [direct: fan-out offered] -> one stream -> [direct: cut check, result
//   line] -> reflect.done -> result
//
// The turn: a direct answer whose opening reply committed to answering (or a
// clarification) continues the reply after "\n"; otherwise the model is
// asked in a new turn (`direct_now_turn`, its leading "<|im_end|>" dropped
// when the trunk's turn is already closed).
//
// No sequence is made here except the fork of `answer_without_lines`, which a
// guard releases on every way out (StopRun included). Stage 3 is stored
// before anything is decoded, so an answer-now request no longer interrupts.
#include "engine/runtime/explore/direct_answers.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/runtime/explore/between_rounds.h"
#include "engine/runtime/prompts/converge_prompt.h"
#include "engine/runtime/studio/fanout.h"
#include "engine/runtime/prompts/line_prompts.h"
#include "engine/runtime/prompts/quote.h"
#include "engine/runtime/run_events.h"
#include "engine/runtime/run_signals.h"
#include "engine/runtime/run_state.h"
#include "engine/runtime/seq_guard.h"
#include "engine/runtime/text_limits.h"

namespace kelvo::runtime {
namespace {

using Clock = std::chrono::steady_clock;
using Ctx = Deliberator::Ctx;
using Gen = Deliberator::Gen;
using RunState = Deliberator::RunState;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Writes the run's answer in one stream on `seq`: the answer sampling with
// min_p 0 and `first_bans`, single-stream speculation allowed, every piece
// streamed as `reflect.delta`. With `line_bans` the stop rule of the
// opening's answers runs after every token: a token opening a line may not
// contain "[" (tag bans), any other only avoids the turn tokens, and the text
// ends at the first control tag, cut there. With `check_cut` an answer that
// ran out is cut back to a clean end and, unless the stream failed, followed
// by the result line.
void answer_in_one_stream(Deliberator& d, Ctx& ctx, std::int32_t seq, std::int32_t limit,
                          const TokenIdList& first_bans, bool line_bans, bool check_cut) {
  RunState& run = *ctx.state;
  Gen g;
  g.seq = seq;
  g.limit = limit;
  g.solo = true;
  g.sampling = answer_sampling(d.options.answer_sampling, /*presence=*/true, first_bans);
  g.on_delta = answer_deltas(ctx);
  if (line_bans) {
    g.stop = [&d](Gen& s) {
      s.sampling.banned = !s.text.empty() && s.text.back() == '\n' ? d.tag_bans : d.bans;
      return cut_at_control_tag(s.text);
    };
  }
  std::vector<Gen*> streams = {&g};
  d.generate(ctx, streams, false);

  run.answer = grammar::trim(g.text);
  run.answer_tokens = g.count;
  if (!check_cut) return;
  run.answer_cut = ran_out(g.ended, g.failed, g.count, g.limit, g.context_full, run.answer, true);
  if (run.answer_cut && !g.failed) d.conclude_answer(ctx, seq, run.answer, run.answer_tokens);
}

// `reflect.done` of an answer without a basis line; `cut` and `concluded`
// only when set.
json::Value reflect_done(const Ctx& ctx) {
  const RunState& run = *ctx.state;
  json::Value e = ctx.ev("reflect.done");
  e.set("text", run.answer);
  e.set("tokens", run.answer_tokens);
  e.set("basis", json::Value());
  e.set("unedited", false);
  if (run.answer_cut) e.set("cut", true);
  if (run.answer_concluded) e.set("concluded", true);
  return e;
}

// Stage 3 and the run's mode. A direct answer is itself a single-pass answer:
// the baseline goes without results.
void start_answer(Deliberator& d, RunState& run, const char* mode) {
  d.stage.store(Deliberator::kStageConverge);
  run.mode = mode;
  if (run.baseline_seq >= 0) {
    const std::int32_t seq = run.baseline_seq;
    run.baseline_seq = -1;
    d.engine.release(seq);
  }
  run.baseline_rides = false;
}

// `propose.done` (the opening reply as streamed) and `direct`; returns the
// time the answer's writing starts from.
Clock::time_point opening_done(const Ctx& ctx, const char* reason) {
  const RunState& run = *ctx.state;
  json::Value done = ctx.ev("propose.done");
  done.set("text", run.proposal_text);
  done.set("tokens", run.understand_tokens);
  done.set("mode", "answer");
  ctx.emit(done);
  json::Value direct = ctx.ev("direct");
  direct.set("reason", reason);
  ctx.emit(direct);
  return Clock::now();
}

}  // namespace

void Deliberator::direct_answer(Ctx& ctx, const char* reason, bool new_turn) {
  RunState& run = *ctx.state;
  start_answer(*this, run, "direct");

  if (new_turn) {
    std::string turn = grammar::direct_now_turn();
    if (run.trunk_closed) turn = strip_turn_end(turn);
    feed_text(run.trunk, turn);
    run.trunk_closed = false;  // the new assistant turn is open
  } else {
    feed_text(run.trunk, "\n");
  }
  const Clock::time_point t0 = opening_done(ctx, reason);
  const std::int32_t limit = answer_limit(run.trunk);

  if (!fanout(ctx, run.trunk, run.answer, run.answer_tokens)) {
    answer_in_one_stream(*this, ctx, run.trunk, limit, tag_bans, /*line_bans=*/true,
                         /*check_cut=*/true);
  }
  run.converge_s = seconds_since(t0);
  ctx.emit(reflect_done(ctx));
  emit_result(ctx);
}

void Deliberator::clarify_answer(Ctx& ctx) {
  RunState& run = *ctx.state;
  start_answer(*this, run, "clarify");

  feed_text(run.trunk, "\n");
  const Clock::time_point t0 = opening_done(ctx, "clarify");

  answer_in_one_stream(*this, ctx, run.trunk, options.clarify_tokens, bans, /*line_bans=*/true,
                       /*check_cut=*/false);
  run.converge_s = seconds_since(t0);
  ctx.emit(reflect_done(ctx));
  emit_result(ctx);
}

void answer_without_lines(Deliberator& d, Ctx& ctx) {
  RunState& run = *ctx.state;
  run.all_lines_failed = true;
  ctx.emit(warning_event(ctx, "all_lines_failed", warning_message("all_lines_failed")));
  d.stage.store(Deliberator::kStageConverge);

  grammar::ConvergeLine empty;
  empty.seed.origin = "model";
  const std::string prompt = grammar::converge_turn(empty, {}, {}, /*direct=*/true,
                                                    /*blend=*/false, "");
  SeqGuard fork(d.engine);
  fork.seqs.push_back(d.new_seq(run.trunk, /*speculative=*/true, /*need_speculation=*/true));
  const std::int32_t seq = fork.seqs.back();
  if (seq < 0) {
    throw RuntimeError("no_room", "There is not enough free memory to write the answer right now.");
  }

  const Clock::time_point t0 = Clock::now();
  d.feed_text(seq, prompt);
  answer_in_one_stream(d, ctx, seq, d.answer_limit(seq), d.bans, /*line_bans=*/false,
                       /*check_cut=*/true);
  fork.release();

  run.converge_s = seconds_since(t0);
  ctx.emit(reflect_done(ctx));
  d.emit_result(ctx);
}

}  // namespace kelvo::runtime
