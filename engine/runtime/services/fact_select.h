// fact_select.h: which remembered facts about the user go into a prompt, and
// which remembered facts lie closest to a new one.
//
// Everything works on plain word overlap. A text is reduced to its content
// terms (`terms`: lower-cased words and numbers, English and Polish stop words
// left out, Polish letters folded to ASCII); terms match by a tolerant prefix
// rule (`same_term`); a fact scores the query terms it shares, each weighted by
// how rare it is among the facts (an inverse document frequency).
//
//   Selection s = memory::select(facts, costs, 320, question, history, 1.0);
//   for (std::int32_t i : s.chosen) prompt += facts[i];
//
//   std::vector<std::int32_t> near = memory::nearest(facts, candidate, 3);
//
// All functions are pure and may run on any thread; the stop-word set is built
// once, on first use, and only read afterwards.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/runtime/prompts/chat_frame.h"

namespace kelvo::runtime::memory {

// One query entry; a query holds distinct terms.
struct Weighted {
  std::string term;
  double weight = 0;
};

struct Selection {
  std::vector<std::int32_t> chosen;    // facts for the prompt, ascending
  std::vector<std::int32_t> left_out;  // the others, ascending
  bool by_relevance = false;           // the facts did not all fit and were ranked
  std::vector<double> relevance;       // per fact: overlap with the query; 0 when all fit
};

// The distinct content terms of `text`, in order of first appearance. Terms
// are UTF-8 byte strings: ASCII letters lower-cased, Polish letters folded to
// ASCII, other non-ASCII characters kept as they are; digit groups joined
// ("1,000" and "1 000" give "1000"). A term is kept when it has at least 3
// bytes, or 2 with a digit, is no stop word, and matches no earlier term.
std::vector<std::string> terms(std::string_view text);

// The term-matching rule: byte-equal, or, for two terms without digits, a
// common prefix of at least 6 bytes, or of at least 3 bytes that covers all
// but perhaps the last byte of the shorter term when the lengths differ by at
// most 2 (budget/budgets, team/teams, work/worker; not run/running).
bool same_term(std::string_view a, std::string_view b);

// Per document, the sum over its terms t of w(t) * ln((N + smoothing) / df(t)):
// w the largest weight of a query entry matching t (terms without a positive
// weight add nothing), df the number of documents holding a term matching t.
std::vector<double> overlap(const std::vector<std::vector<std::string>>& documents,
                            const std::vector<Weighted>& query, std::int32_t smoothing);

// The query of `select`: the question's terms with weight 1.0, then the terms
// of the two most recent "user" turns of the history with weight 0.5 (a term
// already present keeps the larger weight).
std::vector<Weighted> query_terms(std::string_view question,
                                  const std::vector<grammar::HistoryTurn>& history);

// Chooses the facts that fit `budget` tokens (`costs` gives each fact's
// tokens, in the order of `facts`). When everything fits every fact is chosen
// as it is; otherwise facts are offered by relevance plus a position bonus
// (position_weight for the first fact falling linearly to 0 for the last) and
// taken greedily while they fit. Every index 0..N-1 ends up in exactly one of
// `chosen` and `left_out`.
Selection select(const std::vector<std::string>& facts, const std::vector<std::int32_t>& costs,
                 std::int32_t budget, std::string_view question,
                 const std::vector<grammar::HistoryTurn>& history, double position_weight);

// Indexes of the facts sharing the most rare terms with `text`, best first, at
// most k: scores above 0, without the tail scoring below half the best.
std::vector<std::int32_t> nearest(const std::vector<std::string>& facts, std::string_view text,
                                  std::int32_t k);

}  // namespace kelvo::runtime::memory
