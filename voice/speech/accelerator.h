// accelerator.h: the speech-processor record and the process-wide processor
// choice.
//
// The record, speech-processor.json in a record folder:
//
//   key          JSON type        meaning
//   version      string           not interpreted here
//   recognition  string           processor word of recognition ("cpu", "directml")
//   synthesis    string           processor word of synthesis
//   measured     any              carried through unchanged
//   pending      string or null   "listen" or "speak": a first GPU use under way
//   fault        boolean          a GPU failure was recorded
//
// Reading takes the keys in any order and ignores others; `pending` may be
// missing (null), every other key is required, and a known key given twice
// makes the record invalid. Writing gives the six keys in this order,
// pretty-printed with two-space indentation and no line end after the
// closing brace. The updates never create a record: without a readable
// record they do nothing. Writing failures are silent.
//
// The choice: an optional (recognition, synthesis) pair behind one mutex,
// empty at start; only record_fault sets it, to ("cpu", "cpu").
// processor_status() only tries the mutex, so a status request never waits.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "engine/protocol/json/json.h"

namespace kelvo::accelerator {

inline constexpr std::string_view kRecordFile = "speech-processor.json";

struct Record {
  std::string version;
  std::string recognition;
  std::string synthesis;
  json::Value measured;
  std::optional<std::string> pending;
  bool fault = false;
};

// The record of a text, or none when it is not a valid record.
std::optional<Record> parse(std::string_view text);
// The record's pretty form.
std::string serialize(const Record& record);

std::optional<Record> read(const std::filesystem::path& folder);
// Creates the folder with its parents and writes the file whole.
void write(const std::filesystem::path& folder, const Record& record);

void mark_pending(const std::filesystem::path& folder, std::string_view stage);
void clear_pending(const std::filesystem::path& folder);
// Sets the choice to ("cpu", "cpu"), then marks the record's fault.
void record_fault(const std::filesystem::path& folder);

// {"recognition": w, "synthesis": w} with w "gpu" for "directml" and "cpu"
// otherwise; none when the choice is empty or its mutex is held.
std::optional<json::Value> processor_status();

// A measured action: `ok`, and with all timed runs good the faster one's
// milliseconds.
struct TestResult {
  bool ok = false;
  std::optional<double> ms;
  json::Value to_json() const;  // {"ms": ..., "ok": ...}
};

// Runs `action` once untimed, then twice timed; any failure gives ok false.
template <class Action>
TestResult measure(Action action);

// The lower-cased transcript holds "retrieval" and "articles".
bool transcript_passes(std::string_view transcript);

}  // namespace kelvo::accelerator

// ---- implementation of the template ----
#include <chrono>

namespace kelvo::accelerator {

template <class Action>
TestResult measure(Action action) {
  if (!action()) return {};
  double best = 0;
  for (int i = 0; i < 2; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    const bool ok = action();
    const double ms = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() * 1000.0;
    if (!ok) return {};
    best = i == 0 ? ms : std::min(best, ms);
  }
  return {true, best};
}

}  // namespace kelvo::accelerator
