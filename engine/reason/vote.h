// vote.h: the majority over several sampled answers to one question.
//
//   for (Candidate& c : candidates) c.key = reason::result_key(c.text, "Final answer:");
//   reason::Tally t = reason::vote(candidates);
//   const Candidate& best = candidates[t.winner];            // t.winner < 0: empty list
//   const char* grade = reason::agreement_name(t.agreement);  // "agreed", "split", "none"
//
// Answers that say the same thing share an answer key (answer_keys.h:
// "t:01:30", "n:90", "w:eiffel tower", "u:"); the candidates whose samples
// have ended and that have a key vote for it. A clock key and a single-number
// key that state the same quantity vote together: 1.5 (hours) and 90
// (minutes) both go with 1:30. A number that fits two different clock times
// (12 is 12:00 as hours and 0:12 as minutes) says neither, and joins no
// group; so two different clock times never share a group.
//
// Tie-breaks, in order. Within a group, the leader (the candidate that stands
// for the group) is one whose own key is the group's key, then one with a
// stated result, then one that finished by itself, then one from the plain
// prompt, then the higher mean log-probability, then the lower launch index.
// Between groups: more votes, then more plain members, then the higher mean
// tail log-probability, then the group key first in byte order.
//
// Pure functions over their arguments; `vote` writes `group_votes` only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/reason/claim_spans.h"

namespace kelvo::reason {

enum class Agreement : int {
  none = 0,    // fewer than two candidates took part
  agreed = 1,  // the winning group has 2 or more votes and strictly more than any other
  split = 2,   // otherwise
};

// One sampled answer. `vote` reads key, has_result, finished, cut, index,
// mean_logprob, tail_logprob, weight and plain, and writes group_votes.
struct Candidate {
  std::int32_t index = 0;        // launch index of the sample
  std::string variant;           // variant text of the sample's prompt
  std::string text;              // the answer text
  std::string thinking_text;     // the thinking part in thinking mode
  std::string key;               // answer key; empty: the answer has none
  bool has_result = false;       // the answer states a result
  std::int32_t tokens = 0;       // tokens generated
  bool finished = false;         // the sample ended by itself
  bool cut = false;              // the sample was stopped before it ended
  std::int32_t order = -1;       // finishing order; -1: not finished
  double seconds = 0;            // from the start of the call to the sample's end
  double mean_logprob = 0;       // over the sampled tokens
  double tail_logprob = 0;       // over the last sampled tokens
  double weakest_logprob = 0;    // weakest window mean
  double mean_entropy = 0;       // per token
  double margin = -1.0;          // next-token value gap after the result marker; -1: not measured
  std::int32_t group_votes = 0;  // votes of the candidate's group; 0: took no part
  std::int32_t weight = 1;       // votes the candidate carries; below 1 counts as 1
  bool plain = false;            // the sample got the plain prompt
  bool forced = false;           // the result marker was written into the sample
  std::int32_t round = 0;        // round of launch
  std::int32_t filled = 0;       // calculator values written into the sample
  bool accepted = false;         // the caller's acceptance test passed
  std::vector<double> check_yes;  // probability of Yes per check question
  std::vector<SpanSignals> spans;  // signals of the answer's claim spans
};

struct Tally {
  std::int32_t winner = -1;           // index into the list; -1 only for an empty list
  std::int32_t winner_votes = 0;      // 0 when no candidate took part
  std::int32_t runner_up_votes = 0;   // best of the other groups; 0 when there is none
  Agreement agreement = Agreement::none;
};

// The answer key of `text`: that of the result it states after `marker`,
// else that of its last line when the line is at most 160 bytes long (a longer
// one is no answer and gives the empty key).
std::string result_key(const std::string& text, const std::string& marker);

// Groups the candidates that have ended and have a key, sets every
// candidate's `group_votes` and picks the winner. When none takes part the
// winner is the finished candidate with the best mean log-probability (the
// first of equals), else candidate 0.
Tally vote(std::vector<Candidate>& candidates);

// "agreed", "split", and "none" for every other value.
const char* agreement_name(Agreement agreement);

}  // namespace kelvo::reason
