// playbook_choice.h: the pure steps of the automatic playbook choice
// (`Deliberator::choose_playbook`, playbook_choice.cpp).
//
// The choice, after the opening's one-line proposal:
//
//   question, proposal -> cue texts Q and QP (case-folded, space-padded)
//   offered playbooks  -> shortlist (seeded and named ones, cue hits counted)
//                      -> sorted: cue hits first, then suggested ones
//                      -> menu: the first k within the labels and `playbook_menu`
//   menu + "None of these" (item k) -> order A (xorshift shuffle), order B
//                      -> two lettered menus on two forks of the trunk, one batch
//                      -> label log-probabilities -> position bias removed
//                      -> weights (suggested, cue hits, learned) -> decision
//
// Every function here is pure; the engine work is in the .cpp.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "engine/runtime/prompts/choice_prompts.h"
#include "engine/runtime/request.h"

namespace kelvo::runtime {

// Heads the first attached file inside a message; attached files take no part
// in cue matching.
inline constexpr std::string_view kAttachedFileMarker = "\n\n[Attached file:";

// One shortlist entry.
struct Cand {
  const Request::Playbook* playbook = nullptr;  // into the request's list
  std::int32_t all_hits = 0;       // cues found in the question with the proposal
  std::int32_t question_hits = 0;  // cues found in the question alone
  std::int64_t index = 0;          // position in the request's list
};

// The two case-folded texts cues are matched in: Q = " " + question + " " and
// QP = " " + question + " " + proposal + " ", where the question is `message`
// cut before its first attached file.
struct CueTexts {
  std::string question;
  std::string with_proposal;
};
CueTexts cue_texts(std::string_view message, std::string_view proposal);

// Whether `cue` occurs in the case-folded `text`. The cue is case-folded and
// trimmed (empty never matches). An occurrence counts when, if the cue starts
// with a word character, the character before it is not one; and, only when
// the untrimmed cue ended with white space and ends with a word character,
// the character after it is not one. So "budget" matches "budgeting" but not
// "subbudget", and "tax " matches "tax" but not "taxes". Word characters:
// ASCII letters and digits, and code points from U+00C0 up except U+00D7,
// U+00F7, U+2000..U+206F and U+3000..U+303F (invalid UTF-8 reads as U+FFFD).
bool cue_matches(std::string_view text, std::string_view cue);

// The playbooks that have a seed and a name that is not blank, in request
// order, with their cue hits, sorted stably by: group (0 with a hit in QP, 1
// suggested, 2 other), question hits descending, all hits descending,
// suggested first, request index.
std::vector<Cand> shortlist(const std::vector<Request::Playbook>& playbooks, const CueTexts& texts);

// The most playbooks the menu shows: one label is kept for "None of these"
// (0 without labels), lowered to `playbook_menu` when that is at least 1.
std::int32_t menu_limit(std::size_t labels, std::int32_t playbook_menu);

// The two display orders of m = k + 1 items. Order A is 0..k shuffled with
// `rng` (Fisher-Yates from the top, j = xorshift step mod (i + 1)); the state
// is advanced k times. Order B is A reversed when m is even, else A rotated
// by m / 2 + 1, so no item keeps its position (for m of at least 2).
struct MenuOrders {
  std::vector<std::int32_t> a;
  std::vector<std::int32_t> b;
};
MenuOrders menu_orders(std::int32_t k, std::uint64_t& rng);

// The options of one menu in `order`: position i has letter "A" + i; item k
// (the number of menu playbooks) is "None of these", the others show their
// playbook's name and summary. `shown` is the item at each position; the
// none letter of `grammar::playbook_menu_turn` is empty, since the none item
// is an option of its own.
struct MenuOptions {
  std::vector<grammar::PlaybookOption> options;
  std::string none_letter;
  std::vector<std::int32_t> shown;
};
MenuOptions menu_options(const std::vector<std::int32_t>& order, const std::vector<Cand>& menu);

// The weights and the decision. `debiased` maps item -> probability (items
// 0..k-1 the menu, k "None of these"; a missing item counts as 0).
struct PlaybookWeights {
  double boost = 1.5;       // suggested playbooks
  double cue_weight = 0.5;  // per question hit, at most 3 counted
  double floor = 0.2;       // least final probability of a chosen playbook
};
struct PlaybookDecision {
  std::vector<double> final;  // k + 1 values summing to 1, or all 0
  std::int32_t best = -1;     // the likeliest playbook item (the earlier on ties); -1 when k is 0
  bool chosen = false;        // final[best] >= floor and > final[k]
};
PlaybookDecision decide_playbook(const std::map<std::int32_t, double>& debiased,
                                 const std::vector<Cand>& menu, const PlaybookWeights& weights);

// The key of a playbook in events: its id, or its name when the id is empty.
std::string playbook_key(const Request::Playbook& playbook);

}  // namespace kelvo::runtime
