// final_ranking.cpp: `Deliberator::finish`, the end of a deliberation's
// exploration, and the pure steps from its ranking to the winner.
//
// finish
//   stage 3, answer-now flag and engine interrupt cleared
//   -> no unfailed line with text: answer_without_lines (direct_answers.h)
//   -> baseline stops riding; after an answer-now request an unfinished
//      baseline is dropped (sequence released)
//   -> rank "final" (rejections on) -> run state takes probabilities,
//      method, fallback, stable
//   -> apply_final_ranking -> no candidate: RuntimeError "no_lines"
//   -> winner, lines drawn on, clarity -> `collapse`
//   -> converge(winner, drawn on) -> emit_result
//
// Stage 3 is stored and the answer-now flag cleared before anything is
// decoded, so an answer-now request that arrived during the last round
// cuts neither the final ranking nor the answer short; the reader thread no
// longer raises one in stage 3. A later finish of the same run (after
// think_deeper) recomputes every line's p, score, rejected and reason.
#include "engine/runtime/explore/final_ranking.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "engine/runtime/explore/direct_answers.h"
#include "engine/runtime/line_scoring.h"
#include "engine/runtime/run_events.h"
#include "engine/runtime/run_signals.h"
#include "engine/runtime/run_state.h"

namespace kelvo::runtime {

using Line = Deliberator::Line;

FinalLists apply_final_ranking(std::vector<Line>& lines, const Deliberator::Ranking& ranking,
                               double lambda_h) {
  FinalLists out;
  for (Line& line : lines) {
    auto it = ranking.rejected.find(line.seed.id);
    line.rejected = it != ranking.rejected.end();
    line.reason = line.rejected ? it->second : std::string();
  }
  for (Line& line : lines) {
    if (line.status == "failed" || line.pruned) continue;
    auto it = ranking.probabilities.find(line.seed.id);
    if (it == ranking.probabilities.end()) continue;
    line.p = it->second;
    if (line.rejected) {
      line.score = 0;
      out.rejected.push_back(&line);
      continue;
    }
    const scoring::EntropyStats st = scoring::entropy_stats(line.entropies, line.logprobs, 32);
    line.score = scoring::final_score(line.p, st.mean, st.has_entropy, lambda_h, false, 0);
    out.candidates.push_back(&line);
  }
  std::stable_sort(out.candidates.begin(), out.candidates.end(),
                   [](const Line* a, const Line* b) { return a->score > b->score; });
  for (Line& line : lines) {
    if (!line.pruned) continue;
    line.p = std::isnan(line.p) ? 0.0 : std::max(line.p, 0.0);
    line.score = 0;
    out.pruned.push_back(&line);
  }
  return out;
}

std::vector<std::int32_t> lines_drawn_on(const FinalLists& lists, std::string_view answer_from,
                                         double blend_ratio) {
  std::vector<std::int32_t> out;
  if (lists.candidates.empty()) return out;
  const bool blend = answer_from == "blend";
  const double bar = blend_ratio * lists.candidates.front()->p;
  for (std::size_t i = 1; i < lists.candidates.size(); ++i) {
    const Line* line = lists.candidates[i];
    if (blend || line->p >= bar) out.push_back(line->seed.id);
  }
  return out;
}

std::string final_clarity(const FinalLists& lists, std::int32_t stable) {
  if (stable == 0) return "close";
  std::vector<double> p;
  for (const Line* line : lists.candidates) p.push_back(line->p);
  return scoring::clarity(std::move(p));
}

void ranked_line_json(json::Value& ranked, const Line* line, bool pruned) {
  json::Value x = json::Value::object();
  x.set("id", line->seed.id);
  x.set("p", round4(line->p));
  x.set("score", round4(line->score));
  x.set("pruned", pruned);
  x.set("quality", line->has_quality ? json::Value(round4(line->quality)) : json::Value());
  x.set("rejected", line->rejected);
  x.set("reason", line->rejected ? json::Value(line->reason) : json::Value());
  ranked.push(std::move(x));
}

json::Value collapse_event(const Deliberator::Ctx& ctx, const FinalLists& lists,
                           std::int32_t winner, const std::vector<std::int32_t>& drawn_on,
                           const std::string& clarity) {
  json::Value e = ctx.ev("collapse");
  e.set("winner", winner);
  json::Value blended = json::Value::array();
  for (std::int32_t id : drawn_on) blended.push(id);
  e.set("blended", std::move(blended));
  json::Value ranked = json::Value::array();
  for (const Line* line : lists.candidates) ranked_line_json(ranked, line, false);
  for (const Line* line : lists.rejected) ranked_line_json(ranked, line, false);
  for (const Line* line : lists.pruned) ranked_line_json(ranked, line, true);
  e.set("ranked", std::move(ranked));
  json::Value rejected = json::Value::array();
  for (const Line* line : lists.rejected) rejected.push(line->seed.id);
  e.set("rejected", std::move(rejected));
  e.set("clarity", clarity);
  return e;
}

void Deliberator::finish(Ctx& ctx) {
  RunState& run = *ctx.state;
  stage.store(kStageConverge);
  answer_now.store(false);
  engine.clear_interrupt();

  const bool usable = std::any_of(run.lines.begin(), run.lines.end(), [](const Line& l) {
    return l.status != "failed" && !l.text.empty();
  });
  if (!usable) {
    answer_without_lines(*this, ctx);
    return;
  }

  run.baseline_rides = false;
  if (run.answered_now && run.baseline_seq >= 0 && !run.baseline.done) {
    const std::int32_t seq = run.baseline_seq;
    run.baseline_seq = -1;
    engine.release(seq);
  }

  Ranking ranking = rank(ctx, "final", true);
  run.final_probabilities = ranking.probabilities;
  run.final_method = ranking.method;
  run.final_fallback = ranking.fallback;
  run.final_stable = ranking.stable;

  const FinalLists lists = apply_final_ranking(run.lines, ranking, options.lambda_h);
  if (lists.candidates.empty()) {
    throw RuntimeError("no_lines", "None of the approaches could be compared.");
  }
  run.winner = lists.candidates.front()->seed.id;
  run.drawn_on = lines_drawn_on(lists, run.request.answer_from, options.blend_ratio);
  run.clarity = final_clarity(lists, ranking.stable);
  ctx.emit(collapse_event(ctx, lists, run.winner, run.drawn_on, run.clarity));

  converge(ctx, run.winner, run.drawn_on);
  emit_result(ctx);
}

}  // namespace kelvo::runtime
