// mock_options.cpp: reading the mock options object.
#include "engine/mock/mock_options.h"

#include "engine/protocol/json/json.h"

namespace kelvo::mock {
namespace {

// A 64-bit integer option narrowed to 32 bits by keeping the low bits.
std::int32_t low32(const json::Value& v, std::int32_t fallback) {
  if (!v.is_number()) return fallback;
  // Narrowing through the unsigned type wraps modulo 2^32: 4294969344 gives 2048, and 1e300, first
  // saturated to the 64-bit maximum, gives -1.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(v.as_int(0)));
}

}  // namespace

// Starts from the defaults and passes each field's current value as the fallback, so a missing key
// or wrong kind leaves it unchanged.
MockOptions read_mock_options(const json::Value& o) {
  MockOptions m;
  if (!o.is_object()) return m;
  m.latency_ms = o["latency_ms"].as_number(m.latency_ms);
  m.feed_us_per_token = o["feed_us_per_token"].as_number(m.feed_us_per_token);
  m.feed_rows = low32(o["feed_rows"], m.feed_rows);
  // Clamping must follow the narrowing: 4294967296 is positive, but its low 32 bits are 0.
  if (m.feed_rows < 1) m.feed_rows = 1;
  m.seed = static_cast<std::uint64_t>(o["seed"].as_int(static_cast<std::int64_t>(m.seed)));
  if (m.seed == 0) m.seed = 1;
  m.context = low32(o["context"], m.context);
  m.max_sequences = low32(o["max_sequences"], m.max_sequences);
  m.model_id = o["model_id"].as_string(m.model_id);
  m.fit_context = low32(o["fit_context"], m.fit_context);
  m.fit_sequences = low32(o["fit_sequences"], m.fit_sequences);
  m.record_feeds = o["record_feeds"].as_bool(m.record_feeds);
  m.speculate = low32(o["speculate"], m.speculate);
  m.draft_slots = low32(o["draft_slots"], m.draft_slots);
  m.sim_t1_ms = o["sim_t1_ms"].as_number(m.sim_t1_ms);
  m.sim_row_ms = o["sim_row_ms"].as_number(m.sim_row_ms);
  m.sim_cliff_ms = o["sim_cliff_ms"].as_number(m.sim_cliff_ms);
  m.sim_wide_ms = o["sim_wide_ms"].as_number(m.sim_wide_ms);
  m.sim_ctx_ms = o["sim_ctx_ms"].as_number(m.sim_ctx_ms);
  m.sim_scale = o["sim_scale"].as_number(m.sim_scale);
  m.hidden_states = o["hidden_states"].as_bool(m.hidden_states);
  m.vision = o["vision"].as_bool(m.vision);
  m.taps = low32(o["taps"], m.taps);
  // This fallback and the budget's below repeat the defaults in MockOptions; change both places
  // together.
  const std::int64_t bytes = o["checkpoint_bytes"].as_int(1048576);
  // The test runs on the signed value, because a negative one cast first would become a huge
  // unsigned charge.
  m.checkpoint_bytes = bytes < 1 ? 1 : static_cast<std::uint64_t>(bytes);
  const std::int64_t budget = o["checkpoint_budget"].as_int(2147483648LL);
  m.checkpoint_budget = budget < 0 ? 0 : static_cast<std::uint64_t>(budget);
  m.reply = o["reply"].as_string(m.reply);
  m.repeat = o["repeat"].as_bool(false);
  return m;
}

MockOptions read_mock_options(std::string_view text) {
  if (text.empty()) text = "{}";
  // Text that fails to parse becomes a non-object value, which the overload above turns into the
  // defaults.
  return read_mock_options(json::parse_or_null(text));
}

}  // namespace kelvo::mock
