// enrich.h: a few short points added to a finished answer under a heading,
// each asked as a follow-up on a fork of the answer's sequence, checked by a
// Yes/No reading and kept when it is likely right and says something new
// (`Reasoner::enrich`, `Reasoner::enrich_from`).
//
//   reason::EnrichOptions o;              // four kinds of addition, at most 3 kept
//   reason::Enriched e = reason::Reasoner(engine).enrich(conversation, answer, o);
//   show(e.text);                         // the answer, then "\n\nAlso worth knowing:\n- ..."
//
// The answer itself is never rewritten: `text` is `answer` followed by
// `appendix`. `enrich_from` owns the sequence it is given and releases it on
// every exit, unless `keep_sequence` hands it back in `Enriched::sequence`
// (only on a normal return); the Yes/No readings extend it and cut it back,
// so it holds the same tokens afterwards. An interrupt is no error: the
// answer comes back with what was found so far. `enrich` with a conversation
// throws the conversation check's error and std::runtime_error "enrich: the
// engine has no free sequence"; engine, tokenizer and template errors pass
// through.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/base/engine.h"

namespace kelvo::reason {

// The kinds of addition asked by default, each completing "Add one thing to
// it: ".
extern const std::vector<std::string> kAdditions;

struct EnrichOptions {
  std::vector<std::string> additions;  // empty: kAdditions
  int point_tokens = 90;               // budget of one reply
  int keep = 3;                        // most points appended; below 0 counts as 0
  double min_yes = 0.5;                // least Yes probability; 0 or below: nothing is checked
  std::string heading = "Also worth knowing:";  // written trimmed
  Sampling sampling;                   // of the replies
  bool keep_sequence = false;          // hand the answer's sequence back
};

// One point offered by the reply to one kind of addition.
struct Addition {
  int row = 0;          // index of the kind in the list asked
  std::string text;
  double p_yes = -1.0;  // -1.0: not checked
  bool kept = false;
};

struct Enriched {
  std::string answer;               // as passed in
  std::vector<Addition> additions;  // in the order of the kinds, at most one per kind
  std::string appendix;             // empty when nothing was kept
  std::string text;                 // answer + appendix
  int asked = 0;                    // kinds asked (forks made and written)
  double seconds = 0;
  int tokens = 0;                   // written in the replies
  EngineStats engine;               // of the call (call_stats)
  std::int32_t sequence = -1;       // the answer's sequence with keep_sequence; -1 otherwise
};

// Whether two points say the same thing: both have words (runs of at least 3
// ASCII letters or digits, lower-cased) and they share more than half of the
// smaller set.
bool same_point(const std::string& a, const std::string& b);

}  // namespace kelvo::reason
