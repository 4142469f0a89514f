// mock_options.h: the mock engine's options, read from one JSON object.
//
// The mock engine and its scripted model read the same options object; each
// takes its own keys and ignores the rest. Reading never fails: a text that is
// not JSON, a value that is not an object, a missing key or a value of another
// JSON kind all leave the default below.
//
//   mock::MockOptions o = mock::read_mock_options(R"({"context": 2048})");
//
// Number rules: any JSON number is accepted; an integral one is used exactly,
// any other is truncated toward zero and saturates at the 64-bit limits
// (json::Value::as_int). Fields marked 32-bit keep the low 32 bits of that
// 64-bit value. Clamps are applied while reading, so every field holds the
// value the engine uses.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kelvo::json {
class Value;
}  // namespace kelvo::json

namespace kelvo::mock {

// The built-in reply of the reply script when the options give none.
inline constexpr std::string_view kDefaultReply =
    "This is the mock engine's reply. It writes the same short answer every time.";

struct MockOptions {
  double latency_ms = 0;         // without sim_t1_ms: least duration of every `step`
  double feed_us_per_token = 0;  // `feed` sleeps 64 times this before each block of 64 tokens
  std::int32_t feed_rows = 512;  // rows per simulated feed pass; at least 1
  std::uint64_t seed = 1;        // sampling generator start; 0 reads as 1
  std::int32_t context = 8192;   // tokens per sequence
  std::int32_t max_sequences = 12;
  std::string model_id = "mock";
  std::int32_t fit_context = 0;    // in (0, context): reported context_max instead
  std::int32_t fit_sequences = 0;  // in (0, max_sequences): slots and reported max_sequences
  bool record_feeds = false;       // keep the decoded text of every feeding order
  std::int32_t speculate = 0;      // tokens per speculative step; 0 or below: off
  std::int32_t draft_slots = 0;    // most sequences holding a draft slot; 0 or below: all
  double sim_t1_ms = 0;     // above 0: simulated device time on; cost of a one-row pass
  double sim_row_ms = 0;    // per further row of a pass, for the first 8 rows
  double sim_cliff_ms = 0;  // once when a feed pass has more than 8 rows
  double sim_wide_ms = 0;   // per row beyond 8 in a feed pass
  double sim_ctx_ms = 0;    // per row and per 1000 tokens of context
  double sim_scale = 1;     // multiplies every simulated pass time
  bool hidden_states = true;  // only the JSON value false turns them off
  bool vision = false;        // adds the picture tokens to the vocabulary
  std::int32_t taps = 0;      // readable taps of `tap_state`
  std::uint64_t checkpoint_bytes = 1048576;     // charged per checkpoint; at least 1
  std::uint64_t checkpoint_budget = 2147483648; // negative reads as 0; 0: no kept checkpoints
  std::string reply = std::string(kDefaultReply);  // reply script only
  bool repeat = false;                              // reply script only
};

// Reads the options from a parsed value (anything but an object gives every
// default) or from a JSON text (an empty text counts as "{}").
MockOptions read_mock_options(const json::Value& options);
MockOptions read_mock_options(std::string_view text);

}  // namespace kelvo::mock
