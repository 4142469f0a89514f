// run_state.h: the state of one run and the context handed to every stage.
//
// A run state is made by the run entry (or by the studio, which makes its
// own), touched only by the main thread, and owned by the Deliberator for as
// long as the run is kept for follow-ups (`Deliberator::kept`). Each stage of a
// run gets a `Ctx` by reference: the state and the caller's event sink.
//
// The members here are those of the run entry (settings, seed, timing), of
// prompt planning (framing, facts, prompt tokens and prefix reuse), of the
// sequences a run holds and of the batched decode loop (its cost-model copy,
// the riding baseline, the speculation counters and the sampling settings
// seen); the stages that own the other members of a run add them here.
//
// Run events. `Ctx::ev` makes the envelope of every event of a run:
//
//   {"type": <type>, "run": <request.run>, "t": <seconds since start, 3 decimals>}
//
// The emitter appends its members in the catalogue's order (run_events.h) and
// hands the object to `Ctx::emit`, which calls the sink once, synchronously.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "engine/base/engine.h"
#include "engine/protocol/json/json.h"
#include "engine/runtime/prompts/chat_frame.h"
#include "engine/runtime/decode_loop.h"
#include "engine/runtime/deliberator.h"
#include "engine/runtime/services/fact_report.h"
#include "engine/runtime/services/rates.h"
#include "engine/runtime/request.h"
#include "engine/runtime/prompts/seed.h"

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
  bool has_quality = false;  // the yes/no checks were read; kept until the next read
  double answers = 0;      // check values in [0, 1] (1 = good), when `has_quality`
  double sound = 0;
  double specific = 0;
  bool pruned = false;     // set aside between rounds; never ranked again
  bool turn_closed = false;  // the line's assistant turn already ended with "<|im_end|>"
  bool rejected = false;   // set aside by the final ranking, see `reason`
  std::string reason;
  // Reported by the result event's line entries:
  double p_pre_exchange = -1;  // probability before the first exchange of notes; < 0 not measured
};

// The result of ranking the lines (filled by the exploration stages, reported
// by the `score` event).
struct Deliberator::Ranking {
  // The yes/no check results of one line.
  struct Checks {
    double answers = 0;
    double sound = 0;
    double specific = 0;
    double quality = 0;
  };

  std::map<std::int32_t, double> probabilities;  // line id -> probability
  std::string method;
  bool fallback = false;
  double latency_s = 0;
  bool has_checks = false;
  std::map<std::int32_t, Checks> checks;  // line id -> its checks, when `has_checks`
  std::int32_t stable = -1;               // -1 not known, 0 no, 1 yes
  std::int32_t orders = 0;
  json::Value readings = json::Value::array();  // the comparison's readings, one per order
  std::map<std::int32_t, std::string> rejected;  // final ranking: line id -> reason word
};

struct Deliberator::RunState {
  // Five sampling numbers: temperature, top_k, top_p, min_p, presence penalty.
  using SamplingTuple = std::array<float, 5>;

  Request request;  // copy of the run's request; max_lines held to 2..8 on entry
  std::chrono::steady_clock::time_point start;  // `t` of every event counts from here
  std::int32_t trunk = -1;  // the sequence holding the prompt; lines fork from it
  std::vector<Line> lines;
  std::string effort = "balanced";   // resolved: "quick", "balanced" or "deep"
  std::string mode = "deliberation"; // or "direct" / "clarify" when answered at once
  std::int32_t rounds = 2;           // most exploration rounds
  std::int32_t rounds_done = 0;      // number of the last round run
  std::int32_t round_tokens = 256;   // token budget of a round
  bool rounds_cut = false;           // the rounds stopped before `rounds` (budget report)
  json::Value plans = json::Value::array();  // one record per round-planning call, in order
  double budget_s = 12;              // time budget of the run in seconds
  std::int32_t winner = -1;          // id of the winning line
  std::string partial_answer;        // what a stopped run reports
  bool all_lines_failed = false;     // set by the finish when no line could be ranked
  double explore_s = 0;              // seconds spent in the exploration rounds
  EngineStats stats_at_start;        // the engine's statistics when the run started
  bool script_restricted = false;    // the CJK ban is on for this run
  std::string decider = "checks";    // resolved: "checks", "compare" or "both"
  std::int32_t compare_read = 0;     // prompt tokens fed to read comparisons and checks
  double compare_s = 0;              // seconds spent ranking lines
  bool answered_now = false;         // an answer-now request ended the exploration early
  json::Value rates_json;            // the Deliberator's Rates at run start (receipt)
  std::uint64_t seed = 0;            // the run's seed
  json::Value request_json;          // the request record (receipt); null once written

  // --- Framing (Deliberator::frame) ---------------------------------------
  Framing framing;
  std::vector<Seed> seeds;                   // adopted approach seeds, in order
  std::vector<std::string> seeds_left_out;   // names the opening step leaves out
  std::vector<std::string> memory_used;      // ids of the facts put into the prompt
  std::vector<std::string> memory_left_out;  // ids considered and left out
  bool memory_by_relevance = false;          // the facts did not all fit
  std::int32_t brief_tokens = 0;             // tokens of the framed brief
  std::int32_t memory_tokens = 0;            // summed costs of the facts in the prompt
  std::string playbook_id;    // the request's playbook when it brings seeds, else empty
  std::string playbook_name;
  bool playbook_auto = false;  // set by the automatic playbook choice

  // --- Prompt plan (Deliberator::plan_prompt) ------------------------------
  std::vector<std::int32_t> prompt_tokens;  // stable part followed by the tail
  std::int32_t stable_tokens = -1;          // tokens of the stable part; -1: reuse off
  std::int32_t reused = 0;          // leading prompt tokens a kept sequence holds
  std::int32_t drafted = 0;         // of those, held by the draft beyond the retained prefix
  std::int32_t history_dropped = 0; // earlier turns left out to fit the context
  std::string prefix_miss;          // "off", "split", "none", "changed"; empty: reused
  std::string draft_miss;           // "changed" when a draft existed but was unusable
  std::uint64_t yielded_before = 0; // PrefixStats::yielded at planning time

  // --- Opening reply (Deliberator::understand) ------------------------------
  std::int32_t prompt_count = 0;         // prompt tokens, recorded once the length check passed
  std::uint64_t prompt_fingerprint = 0;  // FNV-1a 64 over the prompt ids, 4 bytes LE each
  bool trunk_closed = false;      // the trunk's assistant turn already ended with "<|im_end|>\n"
  std::string proposal;           // the one-line proposal, trimmed
  std::string proposal_text;      // every `propose.delta` piece, concatenated (the opening reply)
  std::string direct_reason;      // "quick", "model", "memory" or "answer_now" when answered at once
  std::int32_t understand_tokens = 0;  // tokens written by the proposal, name and idea streams
  double understand_s = 0;        // seconds spent in the opening
  std::string fork_source = "model";  // `source` of the `fork` event
  std::chrono::steady_clock::time_point baseline_start;  // when the baseline was forked

  // --- The answer (converge, direct and clarifying answers, result line) ----
  std::string answer;              // the final answer, trimmed
  std::int32_t answer_tokens = 0;  // tokens generated for it (result line included)
  bool answer_cut = false;         // it stopped at its token limit or the context end
  bool answer_concluded = false;   // a result line was appended after a cut answer
  double converge_s = 0;           // seconds spent writing the answer

  // --- Convergence and the result event (converge.cpp, result_event.cpp) ---
  std::int32_t answer_reserve = 1500;  // tokens kept free for the answer (receipt `answer_reserve`)
  std::int32_t basis = -1;        // id of the line the answer was built on; -1 none
  bool unedited = false;          // the answer is the basis line's own text
  bool unknown = false;           // the answer states an unknown result (set by emit_result)
  // Written by other stages, read by the result event:
  std::int32_t note_tokens = 0;   // tokens of all notes the lines wrote (sync points)
  std::int32_t board_tokens = 0;  // tokens fed to the lines as boards of peers' notes
  bool baseline_ok = false;       // the single-pass baseline finished with text
  bool learned = false;           // learning was done or deferred for this run
  std::vector<std::string> suggested_facts;  // the learning report's suggested facts
  json::Value fanout_report;      // the long-answer writer's report; null when not considered

  // --- Final ranking (Deliberator::finish) ----------------------------------
  std::map<std::int32_t, double> final_probabilities;  // line id -> probability
  std::string final_method;        // the final ranking's method (`scorer_used`)
  bool final_fallback = false;     // the final ranking was the heuristic fallback
  std::int32_t final_stable = -1;  // -1 not measured, 0 the two orders disagreed, 1 agreed
  std::vector<std::int32_t> drawn_on;  // ids of the lines the answer draws on, in score order
  std::string clarity;             // "clear", "moderate" or "close"

  std::int32_t baseline_seq = -1;  // sequence of the single-pass baseline
  Gen baseline;                    // the single-pass baseline stream
  bool baseline_rides = false;     // the baseline may ride along in the rounds' passes
  // Rounds and the closed baseline (rounds.cpp, result_line.cpp):
  std::vector<std::int32_t> round_budgets;  // token budget of every round started, in order
  std::string baseline_text;       // the baseline's answer, cut at a control tag and trimmed
  std::int32_t baseline_tokens = 0;  // tokens the baseline stream generated
  double baseline_s = 0;           // seconds from the baseline's fork to its close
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
  // Learning after the run (learning.cpp):
  using FactReport = runtime::FactReport;
  FactReport fact_report;  // candidates, probes and what was kept
};

// The run context: passed by reference to every stage; lives on the entry
// function's stack for the length of the call.
struct Deliberator::Ctx {
  RunState* state = nullptr;
  // The caller's event sink; null or empty: events are built and dropped.
  const Sink* sink = nullptr;

  // A new event object holding `type`, `run` and `t` (seconds since the
  // run's start, rounded half away from zero to the millisecond).
  json::Value ev(const char* type) const;
  // Hands a finished event to the sink, if there is one.
  void emit(const json::Value& event) const {
    if (sink && *sink) (*sink)(event);
  }
};

// Stand-ins for the exploration stages, for tests of the run entry: when the
// Deliberator holds a set (DeliberatorPeer::set_stage_hooks), the run entry
// calls each non-empty hook instead of the member stage of the same name.
struct Deliberator::StageHooks {
  std::function<void(Ctx&)> understand;
  std::function<bool(Ctx&, std::int32_t)> plan_budget;
  std::function<void(Ctx&, std::int32_t)> run_round;
  std::function<void(Ctx&, std::int32_t)> sync_point;
  std::function<void(Ctx&)> finish;
  // The answer's last steps, as `reconverge` calls them (follow_up_runs.cpp).
  std::function<void(Ctx&, std::int32_t, const std::vector<std::int32_t>&)> converge;
  std::function<void(Ctx&)> emit_result;
};

}  // namespace kelvo::runtime
