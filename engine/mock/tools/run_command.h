// run_command.h: `kelvo-engine run`, one deliberation from the command line.
//
//   kelvo-engine run --mock what is life
//   kelvo-engine run --model ~/models/qwen --judge --json "why is the sky blue"
//
// cmd_run loads the model (or the mock engine), optionally calibrates it
// (--selftest), builds one request (run id "cli") from the options, an
// advisor catalogue (--catalog advisors.json, --advisor ID) and a file of
// remembered facts (--memory facts.json), deliberates, optionally asks the
// judge (--judge) and prints the event stream with the transcript printer.
// The engine-wide options (--mock, --kernels, --mock-options) were taken out
// by the entry point.
//
// Argument rules: an option with a value takes the next argument whatever it
// looks like, and an empty text at the end of the list; the number readers
// are atoi/atoll/atof (so a missing value is 0); the last of a repeated
// option wins; any other argument that is empty or does not begin with "-" is
// a word of the question (joined by single spaces); any other "-" argument is
// a usage error. Option words (effort, decider, ...) are not checked: the
// deliberation decides what an unknown word means.
//
// advisors.json: {"advisors": [{id, name, playbooks: [ids], brief, memory,
// seeds ...}], "playbooks": [{id, ...playbook keys}]}. facts.json: an array of
// {id?, text} objects or bare texts. Unreadable or malformed files read as
// null and add nothing.
//
// Exit status (messages go to standard error, the transcript to standard
// output):
//   0  the run ended (also stopped, or the judge skipped), or --json mode
//   1  "could not load the model: ..."; an `error` event in transcript mode;
//      the self-test, the deliberation or the judge failed outright
//      ("selftest failed: ...", "the deliberation failed: ...", "the judge
//      failed: ...")
//   2  the usage text (no arguments, unknown option, seed invalid or 0, no
//      question, no model folder without --mock); "no advisor ID in FILE"
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/protocol/engine_config.h"
#include "engine/protocol/json/json.h"
#include "engine/runtime/request.h"

namespace kelvo {

// The settings read from the arguments of `run`.
struct RunArgs {
  std::string model;                 // --model
  std::string effort = "balanced";   // --effort
  bool effort_given = false;         // --effort came before a --clarify
  std::int32_t max_lines = 4;        // --max-lines; also the self-test's line count
  std::int32_t context = 8192;       // --context
  std::int32_t sequences = 0;        // --sequences; 0: not sent
  std::int32_t min_context = 0;      // --min-context; 0: not sent
  std::int32_t min_sequences = 0;    // --min-sequences; 0: not sent
  long long expert_cache_mb = 0;     // --expert-cache-mb; negative: never stream
  bool exchange = true;              // --no-exchange
  bool json = false;                 // --json
  bool selftest = false;             // --selftest
  double latency_ms = 0;             // --latency
  std::string decider = "checks";    // --decider
  std::string answer_from = "best";  // --answer-from
  bool judge = false;                // --judge
  std::string fanout = "off";        // --fanout
  std::string clarify = "off";       // --clarify: "auto"
  std::string catalog;               // --catalog
  std::string advisor;               // --advisor
  bool auto_playbooks = true;        // --no-auto-playbooks
  std::uint64_t seed = 0;            // --seed
  std::string memory;                // --memory
  bool learn = false;                // --learn
  std::string fact_checks = "on";    // --fact-checks
  std::string question;              // the words, joined by single spaces

  bool usage = false;  // the arguments are a usage error (status 2)
};

// Reads the arguments by the rules above; `usage` marks an unknown option, or
// a seed that does not parse or is 0. An empty question is not checked here.
RunArgs read_run_args(const std::vector<std::string>& args);

// The load request: model_dir, model_id ("mock" without a folder, else the
// folder's last component, empty after a trailing separator), context, then
// max_sequences, min_context, min_sequences when above 0 and
// expert_cache_bytes when --expert-cache-mb is not 0 (-1 when negative, else
// MiB * 1,048,576).
json::Value run_load_request(const RunArgs& a);

// The options text of a mock load with --latency above 0: {"latency_ms":L}
// with L in fixed notation with six decimals.
std::string latency_mock_options(double latency_ms);

// The request (run "cli") from the settings, the catalogue and the facts
// (null when none was given or the file did not parse). Sets `missing_advisor`
// when --advisor names no advisor of the catalogue.
runtime::Request run_request(const RunArgs& a, const json::Value& catalog, const json::Value& facts,
                             bool& missing_advisor);

// The run command; returns the exit status (above).
int cmd_run(EngineConfig config, const std::vector<std::string>& args);

}  // namespace kelvo
