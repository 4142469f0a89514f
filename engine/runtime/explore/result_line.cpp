// result_line.cpp: the two services that close a run's answers: the result
// line after a cut answer (`conclude_answer`) and the single-pass baseline
// (`finish_baseline`).
//
// Result line. After an answer that ran into its token limit, when the
// question names the result marker and the answer states no result after it:
//
//   answer ... | "\n\n" marker " " | one line, up to conclude_tokens
//              (no "\n\n" when the answer is empty)
//
// The prefix is fed and streamed as `reflect.delta` {n: 0} before the line is
// decoded; the line stops at its first line break (dropped from the answer,
// though already streamed) or control tag. Nothing is written with fewer
// than 13 free tokens in the sequence; 12 of those stay free.
//
// Baseline life: opened by the opening reply (active, riding along) ->
// decoded inside rounds and note batches while active and unfinished ->
// closed once here (inactive, sequence released, results kept,
// `baseline.done`). Later calls only clear the active flag.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "engine/protocol/json/json.h"
#include "engine/runtime/answer_keys.h"
#include "engine/runtime/decode_loop.h"
#include "engine/runtime/deliberator.h"
#include "engine/runtime/prompt_plan.h"
#include "engine/runtime/prompts/quote.h"
#include "engine/runtime/run_events.h"
#include "engine/runtime/run_state.h"
#include "engine/runtime/text_limits.h"

namespace kelvo::runtime {
namespace {

// Free tokens a result line never takes from the sequence.
constexpr std::int32_t kConcludeKeep = 12;

}  // namespace

bool Deliberator::conclude_answer(Ctx& ctx, std::int32_t seq, std::string& answer,
                                  std::int32_t& tokens) {
  RunState& run = *ctx.state;
  const Request& req = run.request;
  if (!req.conclude || !asks_for_result_line(req.message, req.result_marker)) return false;
  const std::string marker = grammar::trim(req.result_marker);
  if (marker.empty()) return false;
  if (!reason::stated_result(answer, marker).empty()) return false;
  const std::int32_t room = engine.model().context_max - engine.length(seq);
  if (room <= kConcludeKeep) return false;
  const std::int32_t limit = std::min(std::max(req.conclude_tokens, 1), room - kConcludeKeep);

  const std::string prefix = (answer.empty() ? "" : "\n\n") + marker + " ";
  feed_text(seq, prefix);
  run.partial_answer += prefix;
  ctx.emit(reflect_delta_event(ctx, prefix, 0));

  Gen g;
  g.seq = seq;
  const AnswerSampling& as = options.answer_sampling;
  g.sampling.temperature = as.temperature;
  g.sampling.top_p = as.top_p;
  g.sampling.top_k = as.top_k;
  g.sampling.presence_penalty = as.presence_penalty;
  g.sampling.min_p = 0;
  g.sampling.banned = tag_bans;  // the first token may not open a tag
  g.solo = true;
  g.limit = limit;
  g.stop = [this](Gen& s) {
    s.sampling.banned = bans;
    const std::size_t br = s.text.find('\n');
    if (br != std::string::npos) {
      s.text.erase(br);
      return true;
    }
    return cut_at_control_tag(s.text);
  };
  g.on_delta = answer_deltas(ctx);
  std::vector<Gen*> streams = {&g};
  generate(ctx, streams, /*with_baseline=*/false);

  tokens += g.count;
  const std::string line = grammar::trim(g.text);
  if (line.empty()) return false;
  answer = grammar::trim(answer + prefix + line);
  run.answer_concluded = true;
  return true;
}

void Deliberator::finish_baseline(Ctx& ctx, bool finish_now) {
  RunState& run = *ctx.state;
  if (run.baseline_seq < 0) {
    run.baseline_rides = false;
    return;
  }
  Gen& b = run.baseline;
  double alone_ms = 0;
  if (finish_now && !b.done) {
    run.baseline_rides = false;
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<Gen*> streams = {&b};
    generate(ctx, streams, /*with_baseline=*/false);
    alone_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                   .count();
  }
  if (!b.done) return;

  run.baseline_rides = false;
  cut_at_control_tag(b.text);
  run.baseline_text = grammar::trim(b.text);
  run.baseline_tokens = b.count;
  run.baseline_s =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - run.baseline_start).count();
  run.baseline_ok = !b.failed && !run.baseline_text.empty();
  const std::int32_t seq = run.baseline_seq;
  run.baseline_seq = -1;
  engine.release(seq);

  json::Value e = ctx.ev("baseline.done");
  e.set("tokens", run.baseline_tokens);
  e.set("alone_s", std::round(alone_ms) / 1000.0);
  e.set("ok", run.baseline_ok);
  ctx.emit(e);
}

}  // namespace kelvo::runtime
