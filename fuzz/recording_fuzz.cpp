// recording_fuzz.cpp: the reader of the recordings `kelvo-engine verify`
// replays, and what verify reads from the receipt before the replay.
//
// Input: the recording's text (JSON lines, one run event per line).
// Properties:
//  - reading never fails; every kept event is an object;
//  - the parts agree with the events: `result` is the first event whose type
//    is "result" (or the count), `budgets` holds one entry per "round.start"
//    before it and `round_tokens` is the first of them that is not 0;
//  - the events written back one compact line each (the --out file) read
//    back as the same events and parts (budgets beyond 2^53 excepted);
//  - a receipt compared with itself has no differences; restoring its
//    settings, the folder-name check and the seed reading do not fail.
#include <cstdint>
#include <string>

#include "engine/mock/tools/verify.h"
#include "engine/protocol/json/json.h"
#include "engine/protocol/request_decode.h"
#include "engine/runtime/options.h"
#include "fuzz/fuzz_support.h"

using namespace kelvo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(fuzz::as_text(data, size));
  const worker::Recording rec = worker::read_recording(text);

  FUZZ_CHECK(rec.result <= rec.events.size());
  std::size_t starts = 0;
  std::int32_t first_budget = 0;
  for (std::size_t i = 0; i < rec.result; ++i) {
    const json::Value& ev = rec.events[i];
    FUZZ_CHECK(ev.is_object());
    const std::string& type = ev["type"].as_string();
    FUZZ_CHECK(type != "result");
    if (type != "round.start") continue;
    FUZZ_CHECK(starts < rec.budgets.size());
    if (first_budget == 0) first_budget = rec.budgets[starts];
    ++starts;
  }
  FUZZ_CHECK(starts == rec.budgets.size());
  FUZZ_CHECK(rec.round_tokens == first_budget);
  if (rec.result < rec.events.size())
    FUZZ_CHECK(rec.events[rec.result]["type"].as_string() == "result");

  std::string written;
  for (const json::Value& ev : rec.events) written += ev.dump() + "\n";
  const worker::Recording again = worker::read_recording(written);
  FUZZ_CHECK(again.events.size() == rec.events.size());
  for (std::size_t i = 0; i < rec.events.size(); ++i)
    FUZZ_CHECK(again.events[i].dump() == rec.events[i].dump());
  FUZZ_CHECK(again.result == rec.result && again.budgets.size() == rec.budgets.size());
  // A budget reads the same back unless it is a fraction of 2^53 or more: its
  // shortest text then has no fraction and reads back as an exact integer.
  bool exact = true;
  for (std::size_t i = 0, k = 0; i < rec.result; ++i) {
    const json::Value& ev = rec.events[i];
    if (ev["type"].as_string() != "round.start") continue;
    const double b = ev["budget_tokens"].as_number(0);
    if (b >= 9007199254740992.0 || b <= -9007199254740992.0) {
      exact = false;
    } else {
      FUZZ_CHECK(again.budgets[k] == rec.budgets[k]);
    }
    ++k;
  }
  if (exact) FUZZ_CHECK(again.round_tokens == rec.round_tokens);

  if (rec.result == rec.events.size()) return 0;
  const json::Value& receipt = rec.events[rec.result]["receipt"];
  FUZZ_CHECK(worker::receipt_differences(receipt, receipt).empty());
  runtime::Options options;
  worker::apply_settings(options, receipt["settings"]);
  const json::Value& model = receipt["model"];
  const json::Value& named = model["folder"].is_string() ? model["folder"] : model["id"];
  (void)worker::plain_folder_name(named.as_string());
  (void)hash::parse_hex64(receipt["seed"].as_string());
  return 0;
}
