// advisors_file.h: the advisor catalogue advisors.json, and the advisor and
// playbook members of a turn request made from the stored rows and the
// catalogue.
//
// The file is one JSON object with two arrays:
//
//   {"advisors":  [{"id": "coach", "name": "Coach", "brief": "...",
//                   "seeds": ["Start from the goal", ...],
//                   "playbooks": ["plan", ...], "look": "teal"}, ...],
//    "playbooks": [{"id": "plan", "name": "Plan", "summary": "...",
//                   "seeds": [...], "answer_shape": "...",
//                   "cues": ["schedule", "steps"]}, ...]}
//
// An advisor's index in `advisors` is its position. Entries without a text
// `id` are skipped; a text key holding another kind counts as missing;
// `seeds` and `playbooks` are stored whatever their kind (database.h,
// Store::seedBuiltins). The page receives the whole object unchanged, so
// it may carry further keys.
//
//   json::Value catalog = readAdvisorCatalog(path);
//   store.seedBuiltins(catalog);
//   if (auto a = turnAdvisor(store, catalog, advisorID)) request.set("advisor", *a);
//
// The turn members hold exactly what the engine's `deliberate` accepts:
// seeds are {name, idea} objects (a text seed becomes {name: its first five
// words, idea: the text}), and the lists are cut to the engine's limits:
// kTurnSeeds seeds, kTurnFacts facts, kTurnPlaybooks playbooks and
// kTurnCues cues per playbook. The stored rows keep their own form.
//
// Pure functions of their arguments and the Store's rows; main loop only
// (the Store's rule).
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "app/services/database.h"
#include "engine/protocol/json/json.h"

namespace kelvo::app {

constexpr std::size_t kTurnSeeds = 8;
constexpr std::size_t kTurnFacts = 20;
constexpr std::size_t kTurnPlaybooks = 32;
constexpr std::size_t kTurnCues = 32;

// The catalogue at `path`; an empty object when the file is missing,
// unreadable, not JSON or not an object.
json::Value readAdvisorCatalog(const std::string& path);

// The first entry of the catalogue's `list` ("advisors" or "playbooks")
// whose `id` equals `id` as a text (an entry without a text id matches a
// missing id, given as null); nullptr when none.
const json::Value* catalogEntry(const json::Value& catalog, std::string_view list,
                                const json::Value& id);

// A playbook row's display name: its non-empty `name`, else the catalogue
// entry's text `name`, else "".
std::string playbookName(const Store::Row& playbook, const json::Value& catalog);

// Seeds as the engine takes them: each text becomes {name: its first five
// words joined by single spaces, idea: the text}; an object with a text
// `idea` keeps it, with its text `name` or the idea's first five words.
// Blank ideas and anything else are left out. At most kTurnSeeds, in
// order; an empty array when `seeds` is not an array.
json::Value turnSeeds(const json::Value& seeds);

// The request's `advisor` {id, name, brief, memory, seeds} for a stored
// advisor: name from the row, else the catalogue, else "personal"; memory
// the first kTurnFacts facts of Store::memory as {id, text}. Absent when
// no advisor has that id.
std::optional<json::Value> turnAdvisor(Store& store, const json::Value& catalog,
                                       const std::string& advisorID);

// The request's `playbook` {id, name, seeds, answer_shape}; absent when no
// playbook has that id.
std::optional<json::Value> turnPlaybook(Store& store, const json::Value& catalog,
                                        const std::string& playbookID);

// The request's `playbooks`: {id, name, summary, seeds, answer_shape,
// suggested, cues, learned_weight} per stored playbook, in the Store's
// order. `advisor` is the advisor row (its `playbooks` mark the suggested
// ones), `weights` playbook id -> learned weight (an empty object for
// none). Beyond kTurnPlaybooks, the suggested playbooks are kept first and
// the rest fill up in the Store's order; the list stays in that order.
json::Value turnPlaybooks(Store& store, const json::Value& catalog,
                          const std::optional<Store::Row>& advisor, const json::Value& weights);

}  // namespace kelvo::app
