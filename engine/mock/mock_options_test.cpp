/*
 * Checks how JSON text becomes a MockOptions value, without building an engine. Unusable texts
 * must give the defaults; a table then sets a key per row and reads back the field it lands in,
 * covering truncation, narrowing, clamps and wrong JSON kinds. A last test covers strings and real
 * numbers.
 */
#include "engine/mock/mock_options.h"

#include <gtest/gtest.h>

#include <string>

namespace kelvo::mock {
namespace {

TEST(MockOptions, EmptyBrokenAndNonObjectTextsGiveTheDefaults) {
  // The last two texts differ in kind: the array is valid JSON but not an object, while the object
  // with a missing value is broken and must not yield a partly read result.
  for (const char* text : {"", "{}", "not json", "[1, 2]", "{\"context\": }"}) {
    SCOPED_TRACE(text);
    const MockOptions o = read_mock_options(text);
    EXPECT_EQ(o.context, 8192);
    EXPECT_EQ(o.max_sequences, 12);
    EXPECT_EQ(o.feed_rows, 512);
    EXPECT_EQ(o.seed, 1u);
    EXPECT_EQ(o.model_id, "mock");
    EXPECT_EQ(o.checkpoint_bytes, 1048576u);
    EXPECT_EQ(o.checkpoint_budget, 2147483648u);
    EXPECT_TRUE(o.hidden_states);
    EXPECT_FALSE(o.vision);
    EXPECT_EQ(o.sim_scale, 1.0);
    EXPECT_EQ(o.reply, std::string(kDefaultReply));
    EXPECT_FALSE(o.repeat);
  }
}

// Each row sets one key and checks the field it lands in.
TEST(MockOptions, NumbersTypesAndClamps) {
  struct Row {
    const char* json;
    // A plain function pointer, so the accessors below must be lambdas without captures. They
    // widen every field to one signed type, which lets a single table hold bools, 32-bit and
    // 64-bit fields.
    std::int64_t (*field)(const MockOptions&);
    std::int64_t want;
  };
  auto context = [](const MockOptions& o) -> std::int64_t { return o.context; };
  auto rows = [](const MockOptions& o) -> std::int64_t { return o.feed_rows; };
  auto seed = [](const MockOptions& o) -> std::int64_t { return static_cast<std::int64_t>(o.seed); };
  auto bytes = [](const MockOptions& o) -> std::int64_t { return static_cast<std::int64_t>(o.checkpoint_bytes); };
  // The cast keeps values up to INT64_MAX intact, which is the highest a budget read through
  // as_int can reach.
  auto budget = [](const MockOptions& o) -> std::int64_t { return static_cast<std::int64_t>(o.checkpoint_budget); };
  auto speculate = [](const MockOptions& o) -> std::int64_t { return o.speculate; };
  auto hidden = [](const MockOptions& o) -> std::int64_t { return o.hidden_states; };
  auto vision = [](const MockOptions& o) -> std::int64_t { return o.vision; };
  auto record = [](const MockOptions& o) -> std::int64_t { return o.record_feeds; };
  const Row table[] = {
      {R"({"context": 2048})", context, 2048},
      {R"({"context": 2.9})", context, 2},
      {R"({"context": -3.7})", context, -3},
      {R"({"context": "4096"})", context, 8192},       // a string is never a number
      {R"({"context": 4294969344})", context, 2048},   // 2^32 + 2048: the low 32 bits
      {R"({"context": 1, "context": 77})", context, 77},  // the last duplicate wins
      {R"({"feed_rows": 0})", rows, 1},
      {R"({"feed_rows": -9})", rows, 1},
      {R"({"seed": 0})", seed, 1},
      {R"({"seed": 1})", seed, 1},
      {R"({"seed": 99})", seed, 99},
      {R"({"checkpoint_bytes": 0})", bytes, 1},
      {R"({"checkpoint_budget": -5})", budget, 0},
      {R"({"checkpoint_budget": 1e300})", budget, INT64_MAX},  // saturates
      {R"({"speculate": 4})", speculate, 4},
      {R"({"hidden_states": 0})", hidden, 1},  // only the JSON value false turns them off
      {R"({"hidden_states": false})", hidden, 0},
      {R"({"vision": 1})", vision, 0},  // only the JSON value true turns it on
      {R"({"vision": true})", vision, 1},
      {R"({"record_feeds": "yes"})", record, 0},
  };
  for (const Row& row : table) {
    SCOPED_TRACE(row.json);
    EXPECT_EQ(row.field(read_mock_options(row.json)), row.want);
  }
}

TEST(MockOptions, TextsAndReals) {
  // Here feed_us_per_token is a string, so it stays at 0 even though its text looks like a number.
  const MockOptions o = read_mock_options(
      R"({"model_id": "m2", "reply": "", "repeat": true, "latency_ms": 6, "sim_scale": 0.5,
          "feed_us_per_token": "20"})");
  EXPECT_EQ(o.model_id, "m2");
  EXPECT_EQ(o.reply, "");  // an empty reply stays empty
  EXPECT_TRUE(o.repeat);
  EXPECT_EQ(o.latency_ms, 6.0);
  EXPECT_EQ(o.sim_scale, 0.5);
  EXPECT_EQ(o.feed_us_per_token, 0.0);
  // A number is not converted to text: reply 7 leaves the default reply, unlike the empty string
  // above, which replaces it.
  EXPECT_EQ(read_mock_options(R"({"model_id": 5, "reply": 7})").reply, std::string(kDefaultReply));
}

}  // namespace
}  // namespace kelvo::mock
