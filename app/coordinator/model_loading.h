// model_loading.h: the arithmetic of a model load: how many sequences to
// ask of the engine, how long a load is expected to take, and what a
// self-test measurement keeps.
//
// Sizing. With p = max(max_lines + 4, 6), `plan` is asked for p + 1
// sequences of kContext tokens. The plan leaves room for a spare sequence
// (the retained prefix of the last answer) when
//
//   need = sequence_bytes × (p + 1) + drafter_state_bytes × 7
//   need <= budget_bytes + 1,000,000     with experts streamed from disk
//   need <= 0.9 × budget_bytes           otherwise
//
// and budget_bytes > 0 in a successful reply; then `load` asks p + 1
// sequences and 7 draft sequences, else p and 6. Missing numbers count as 0.
//
// Estimate (whole seconds, shown while loading): the kept load time of the
// model when above 0.5 s, rounded and clamped to 1..300; else 0.5 s per
// 1,000,000,000 bytes of `size_bytes` (3,000,000,000 when unknown), rounded
// and clamped to 3..120.
//
// Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "engine/protocol/json/json.h"

namespace kelvo::app::ModelLoading {

inline constexpr std::int64_t kContext = 8192;
inline constexpr std::int64_t kDrafterStates = 7;
inline constexpr double kSelftestDelay = 3.0;
inline constexpr double kTouchThrottle = 60.0;
inline constexpr double kKeptLoadMinimum = 0.2;  // shorter loads are not kept

struct Sizes {
  std::int64_t planSequences = 0;   // asked in `plan`
  std::int64_t maxSequences = 0;    // asked in `load`
  std::int64_t draftSequences = 0;  // asked in `load`
  bool spare = false;
  bool streamsExperts = false;
  std::int64_t expertCacheBytes = 0;
};

// p = max(maxLines + 4, 6).
std::int64_t baseSequences(std::int64_t maxLines);

// What `load` asks after this `plan` reply (a failure reply included).
Sizes sizesFrom(const json::Value& planReply, std::int64_t maxLines);

// The estimate in whole seconds; `loadSeconds` is the setting (model id ->
// seconds), `entry` the model's catalogue object.
std::int64_t estimate(const json::Value& loadSeconds, const std::string& model,
                      const std::optional<json::Value>& entry);

// The log line of a load: "load <model>: <n> sequences (...)" with the
// expert cache when experts are streamed.
std::string logLine(const std::string& model, const Sizes& sizes);

// The kept entry of a `selftest.done` event: {single_tps, lines_tps, lines,
// prefill_tps, table}, with 0, 0, 4, 0 and {} for what the event lacks.
json::Value selftestEntry(const json::Value& event);

// `max_lines` clamped to 2..8: the lines of a self-test.
std::int64_t selftestLines(std::int64_t maxLines);

}  // namespace kelvo::app::ModelLoading
