// verify.h: `kelvo-engine verify`, a recorded deliberation run again.
//
//   kelvo-engine verify --mock --repeat 3 recordings/r-17.jsonl
//
// A recording holds one run event per line; the first `result` carries the
// receipt (request, seed, settings, model identity, cost model). cmd_verify
// loads the same model (--model, or the receipt's folder name inside the
// models folder), restores the settings and the recorded round budgets,
// replays the request N times through one Deliberator, compares each replay
// with the recording (replay.h), lists the receipt fields that changed and
// prints a text report or one JSON line (--json).
//
// Recording lines that are empty, a lone carriage return, not JSON or not an
// object are skipped; event positions in reports count the kept objects.
//
// Model folder without --model: on the real engine only, the receipt's
// `model.folder` (else `model.id`) inside the models folder, which is
// "<support folder>/models", the support folder being the one every Kelvo
// program shares (platform/folders/support_folder.h: $KELVO_SUPPORT, else
// $XDG_DATA_HOME/Kelvo, else ~/.local/share/Kelvo); none known: no folder.
// The recorded name is used only when it is one plain path component (no "/"
// or "\", not "." or "..", no NUL byte): a recording must not steer the
// replay to a folder elsewhere, so another name asks for --model instead.
//
// Exit status (messages on standard error):
//   0  every replay was identical
//   1  a replay diverged (reported in the output)
//   2  usage text (no arguments, unknown option, no or a second recording);
//      "cannot read PATH"; "PATH has no result with a receipt ..."; the
//      recorded folder name is not plain; "could not load the model: ...";
//      "the receipt has no seed"; the recorded request could not be decoded
//      or a replay failed outright ("the replay failed: ...")
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/base/engine.h"
#include "engine/protocol/json/json.h"
#include "engine/runtime/options.h"
#include "engine/runtime/request.h"

namespace kelvo::worker {

// What the entry point gives the command.
struct VerifyEnv {
  bool mock = false;     // replay on the mock engine
  std::string exe_dir;   // folder of the running executable, links resolved
  // Loads an engine from a load description (the keys of `load`); throws a
  // standard exception whose message explains the failure.
  std::function<std::unique_ptr<Engine>(const json::Value&)> engine_factory;
  // Decodes a deliberation request.
  std::function<runtime::Request(const json::Value&)> request_factory;
};

// The verify command; returns the exit status (above).
int cmd_verify(const VerifyEnv& env, const std::vector<std::string>& args);

// A recording's text read into the parts the replay needs.
struct Recording {
  std::vector<json::Value> events;  // the kept event objects, in order
  // `budget_tokens` (low 32 bits) of each `round.start` before the first
  // `result`, in order; round_tokens is the first of them that is not 0.
  std::vector<std::int32_t> budgets;
  std::int32_t round_tokens = 0;
  std::size_t result = 0;  // index of the first `result` in events; events.size(): none
};

// Splits `text` at line feeds and keeps the lines that are JSON objects
// (header comment), then reads the round budgets and finds the first result.
Recording read_recording(const std::string& text);

// Restores the 27 receipt settings into `options`: each key sets the member
// of the same name only when it holds the member's JSON kind (boolean,
// number; integers keep the low 32 bits of their integer reading).
void apply_settings(runtime::Options& options, const json::Value& settings);

// One line per receipt field that differs between the recorded and the
// replayed receipt: "<label>: recorded X, now Y", strings shown bare, other
// values as compact JSON, absent members as null.
std::vector<std::string> receipt_differences(const json::Value& recorded,
                                             const json::Value& replayed);

// The models folder of a receipt's folder name (rules above); empty when the
// name is empty or no support folder is known. REQUIRES: plain_folder_name.
std::string recorded_model_dir(const std::string& name);

// True when `name` is one path component that names no other folder.
bool plain_folder_name(const std::string& name);

}  // namespace kelvo::worker
