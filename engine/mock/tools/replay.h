// replay.h: is a replayed deliberation the same run as a recorded one, and
// where does it first differ?
//
//   runtime::replay::Report r = runtime::replay::compare(recorded, replayed);
//   if (!r.identical) ... r.divergence.index, r.divergence.recorded ...
//   std::string line = r.to_json().dump();
//
// Only what a run decides counts: texts, token counts, chosen lines, verdicts
// and the answer. Each event is reduced to its content text (`content`); an
// event whose content is empty (meta, warning, outline, judge, studio events
// and every timing member) is never compared.
//
// Streams. Token deltas of lines that run in parallel interleave differently
// from one run to the next without the run being different, so each content
// event belongs to a stream and the streams are compared one by one:
//
//   event type       stream
//   branch.delta     "line " + compact JSON of `id`
//   propose.delta    "understand"
//   reflect.delta    "answer"
//   anything else    the main stream (name ""): its order is the run's order
//
// Streams are walked in ascending byte order of their names (recorded names
// first, then names only the replay has); the reported divergence is the one
// at the smallest recorded position, the earlier stream winning ties.
//
// Content texts join their pieces with the unit separator 0x1F; `clip` shows
// it as "|" and cuts a text to 240 bytes at a character boundary plus "…".
// Scorer probabilities are compared by key only; their largest difference is
// measured in `max_p_delta` but never makes a divergence.
//
// Nothing here fails: absent members read as null or the empty text.
#pragma once

#include <string>
#include <vector>

#include "engine/protocol/json/json.h"

namespace kelvo::runtime::replay {

// One content event of a first run.
struct Item {
  int index = 0;                        // position in the whole event list, from 0
  const json::Value* event = nullptr;   // the event; points into the compared list
  std::string content;                  // its comparable text, never empty
};

struct Report {
  struct Divergence {
    int index = -1;          // recorded position; -1 when the recorded stream had ended
    std::string phase;       // phase_of the diverging event
    std::string type;        // its type (empty when not a string)
    std::string stream;      // its stream; empty: the main stream
    int stream_tokens = 0;   // tokens matched in that stream before it
    std::string recorded;    // clip(type ": " content), or "(no more events)"
    std::string replayed;    // the same for the replayed side
  };
  struct Stream {
    std::string stream;
    int tokens_matched = 0;
    int tokens_recorded = 0;
    bool identical = true;
  };

  bool identical = true;     // no divergence was found
  int compared = 0;          // content events that matched, over all streams
  int recorded_events = 0;   // content events of the recorded first run
  int replayed_events = 0;   // content events of the replayed first run
  double max_p_delta = 0;    // largest scorer probability difference of matching `score`s
  Divergence divergence;     // meaningful when !identical
  std::vector<Stream> streams;  // the named streams, in comparison order

  // {identical, compared, recorded_events, replayed_events, max_p_delta (6
  // places), divergence (only when not identical; stream and stream_tokens
  // only for a named stream), streams [{stream, identical, tokens_matched,
  // tokens_recorded}]}.
  json::Value to_json() const;
};

// Compares the first runs of two event lists (objects in emission order).
Report compare(const std::vector<json::Value>& recorded, const std::vector<json::Value>& replayed);

// "understand", "lines", "notes", "compare", "answer", "learn" or "result".
std::string phase_of(const json::Value& event);

// The comparable text of an event; empty when the event is not compared.
std::string content(const json::Value& event);

// The content events of the first run: up to and including the first event
// whose type is `result`, `stopped` or `error`.
std::vector<Item> first_run(const std::vector<json::Value>& events);

// 0x1F shown as "|"; longer than 240 bytes: cut at a UTF-8 character
// boundary at or before byte 240, then "…".
std::string clip(std::string text);

}  // namespace kelvo::runtime::replay
