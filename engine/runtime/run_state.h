// run_state.h: the state of one run and the context handed to every stage.
//
// A run state is made by the run entry (or by the studio, which makes its
// own), touched only by the main thread, and owned by the Deliberator for as
// long as the run is kept for follow-ups (`Deliberator::kept`). Each stage of a
// run gets a `Ctx` by reference: the state and the caller's event sink.
//
// The members here are those of the sequences a run holds and of the batched
// decode loop (its cost-model copy, the riding baseline, the speculation
// counters and the sampling settings seen); the stages that own the other
// members of a run add them here.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/protocol/json.h"
#include "engine/runtime/decode_loop.h"
#include "engine/runtime/deliberator.h"
#include "engine/runtime/rates.h"
#include "engine/runtime/request.h"
#include "engine/runtime/seed.h"

namespace kelvo::runtime {

// One line of thought.
struct Deliberator::Line {
  Seed seed;               // the approach the line follows; seed.id is the line's id
  std::int32_t seq = -1;   // the line's sequence; -1 when it has none
  std::string text;        // everything the line has written, all rounds together
  std::vector<std::string> notes;  // one entry per note (the text shown to peers)
  std::vector<std::string> found;  // the found part of each note
  std::vector<std::string> open;   // the open part of each note
  std::vector<float> entropies;    // of every token the line produced
  std::vector<float> logprobs;     // of every token the line produced
  std::int32_t tokens = 0;         // tokens produced, all rounds together
  std::string status;      // how the last generation ended: "ok", "failed", "stopped"
  std::string error;       // "no free sequence", "context full" or an engine message
  bool live = false;       // still takes part in rounds
  double p = 0;            // probability in the last ranking
  double score = 0;        // final score
  double quality = 0;      // check quality, when `has_quality`
  bool has_quality = false;
  bool rejected = false;   // set aside by the final ranking, see `reason`
  std::string reason;
};

struct Deliberator::RunState {
  // Five sampling numbers: temperature, top_k, top_p, min_p, presence penalty.
  using SamplingTuple = std::array<float, 5>;

  Request request;          // copy of the run's request
  std::int32_t trunk = -1;  // the sequence holding the prompt; lines fork from it
  std::vector<Line> lines;
  std::int32_t baseline_seq = -1;  // sequence of the single-pass baseline
  Gen baseline;                    // the single-pass baseline stream
  bool baseline_rides = false;     // the baseline may ride along in the rounds' passes
  Rates rates;                     // the run's own copy of the cost model
  // Speculation counters of the decode loop, reported in the receipt.
  std::int32_t steps = 0;             // batched speculative passes
  std::int32_t plain = 0;             // passes where sizing chose a plain step
  std::int32_t without_baseline = 0;  // speculative passes that left a riding baseline out
  std::int32_t probes = 0;            // speculative passes forced against the prediction
  // Plain predictions so far; every 16th runs a probe instead. Counts across
  // all `generate` calls of the run.
  std::int32_t plain_predictions = 0;
  std::vector<SamplingTuple> sampling_seen;  // distinct settings, in first-use order
};

// The run context: passed by reference to every stage; lives on the entry
// function's stack for the length of the call.
struct Deliberator::Ctx {
  using Sink = std::function<void(const json::Value&)>;

  RunState* state = nullptr;
  // The caller's event sink; null or empty: events are built and dropped.
  const Sink* sink = nullptr;
};

}  // namespace kelvo::runtime
