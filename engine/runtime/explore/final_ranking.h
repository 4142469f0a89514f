// final_ranking.h: from the final ranking to the winner and the lines the
// answer draws on (`Deliberator::finish`, final_ranking.cpp).
//
//   FinalLists lists = apply_final_ranking(run.lines, ranking, options.lambda_h);
//   std::int32_t winner = lists.candidates.front()->seed.id;   // when not empty
//   run.drawn_on = lines_drawn_on(lists, run.request.answer_from, options.blend_ratio);
//   run.clarity = final_clarity(lists, ranking.stable);
//
// What each line gets (written by apply_final_ranking):
//
//   line                                     p                   score          list
//   failed, or pruned, or not ranked         -                   -              -
//   ranked and rejected                      its probability     0              rejected
//   ranked, not rejected                     its probability     p x (1 - lambda_h x min(1, H / ln 20))
//                                                                (p without entropies) candidates
//   pruned (in addition to the above)        max(latest p, 0)    0              pruned
//
// `rejected` and `reason` are set on every line from the ranking's rejected
// map. Candidates are sorted by score, higher first, equal scores in run
// order; the other two lists keep run order. The pointers point into the
// lines they were made from.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/protocol/json/json.h"
#include "engine/runtime/deliberator.h"

namespace kelvo::runtime {

struct FinalLists {
  std::vector<Deliberator::Line*> candidates;  // by score, higher first
  std::vector<Deliberator::Line*> rejected;    // run order
  std::vector<Deliberator::Line*> pruned;      // run order
};

// Writes `p`, `score`, `rejected` and `reason` on the lines from the final
// ranking (table above) and returns the three lists.
FinalLists apply_final_ranking(std::vector<Deliberator::Line>& lines,
                               const Deliberator::Ranking& ranking, double lambda_h);

// The candidates after the winner that the answer draws on, in candidate
// order: all of them when `answer_from` is "blend", else those whose
// probability is at least `blend_ratio` x the winner's. Empty without
// candidates.
std::vector<std::int32_t> lines_drawn_on(const FinalLists& lists, std::string_view answer_from,
                                         double blend_ratio);

// `scoring::clarity` of the candidates' probabilities; "close" whenever the
// two comparison orders chose different lines (`stable` 0).
std::string final_clarity(const FinalLists& lists, std::int32_t stable);

// Appends {id, p, score, pruned, quality, rejected, reason} for `line` to
// the `ranked` array of the `collapse` event; `quality` is null unless the
// checks were read, `reason` null unless rejected.
void ranked_line_json(json::Value& ranked, const Deliberator::Line* line, bool pruned);

// The `collapse` event: {winner, blended, ranked, rejected, clarity}.
json::Value collapse_event(const Deliberator::Ctx& ctx, const FinalLists& lists,
                           std::int32_t winner, const std::vector<std::int32_t>& drawn_on,
                           const std::string& clarity);

}  // namespace kelvo::runtime
