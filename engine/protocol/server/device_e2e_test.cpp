// device_e2e_test.cpp: build/bin/kelvo-engine without the mock over real
// (tiny, generated) Qwen3.5 and Brenlow 2 checkpoints: a deliberation over
// the pipe from the load to its result and the counters of the passes it
// ran, then (Qwen3.5) a recording of `run --json` that `verify` replays as
// identical.
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/metal/later_stage_testing.h"
#include "engine/metal/loading.h"
#include "engine/models/testing/brenlow2_folder.h"
#include "engine/models/testing/model_folder.h"
#include "engine/models/testing/temp_dir.h"
#include "engine/protocol/engine_process_testing.h"
#include "engine/protocol/json/json.h"

namespace kelvo {
namespace {

using testing::EngineProcess;
using testing::Ran;
using testing::run_engine;

// The generated folder. The tests skip while an operation the deliberation
// needs refuses as not available in this build (the model's slot stages, the
// engine's speculative forks): the in-process probe or the run's closing
// error says which.
class DeviceEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    fixtures::ModelSpec spec;
    spec.draw_codes = true;
    fixtures::write_model_folder(dir_.path(), spec);
    LoadOptions o;
    o.model_dir = dir_.path();
    o.kernels = KELVO_BIN_DIR "/kelvo.metallib";
    o.context = 1024;
    o.max_sequences = 2;
    const std::string why = testing::missing_stage(*load_metal_engine(o));
    if (testing::stage_is_later(why)) GTEST_SKIP() << why;
    ASSERT_EQ(why, "");
  }
  fixtures::TempDir dir_;
};

// Loads `dir` in a kelvo-engine process, deliberates to a result and reads
// the pass counters back.
void deliberate_to_result(const std::string& dir) {
  EngineProcess engine({});
  json::Value load = json::Value::object();
  load.set("cmd", "load");
  load.set("id", 1);
  load.set("model_id", "tiny");
  load.set("model_dir", dir);
  load.set("context", 8192);
  load.set("max_sequences", 4);
  ASSERT_TRUE(engine.send(load.dump()));
  std::string got;
  for (;;) {
    ASSERT_TRUE(engine.read_frame(got)) << engine.error_text();
    const json::Value f = json::parse_or_null(got);
    if (f["type"].as_string("") == "load.done") break;
    ASSERT_NE(f["type"].as_string(""), "load.error") << got;
  }

  ASSERT_TRUE(engine.send(R"({"cmd":"deliberate","id":2,"run":"r-1","message":"Why is the sky blue?","effort":"quick","seed":"7"})"));
  bool replied = false;
  json::Value last;
  while (engine.read_frame(got)) {
    const json::Value f = json::parse_or_null(got);
    if (f["id"].as_int(0) == 2) {
      EXPECT_TRUE(f["ok"].as_bool(false)) << got;
      replied = true;
      continue;
    }
    const std::string type = f["type"].as_string("");
    if (type == "result" || type == "error" || type == "stopped") {
      last = f;
      break;
    }
  }
  EXPECT_TRUE(replied);
  if (testing::stage_is_later(last["message"].as_string(""))) GTEST_SKIP() << last["message"].as_string("");
  ASSERT_EQ(last["type"].as_string(""), "result") << last.dump() << engine.error_text();

  ASSERT_TRUE(engine.send(R"({"cmd":"stats","id":3})"));
  json::Value stats;
  while (engine.read_frame(got)) {
    stats = json::parse_or_null(got);
    if (stats["id"].as_int(0) == 3) break;
  }
  ASSERT_TRUE(stats["ok"].as_bool(false)) << stats.dump();
  const json::Value& counters = stats["engine"];
  EXPECT_GT(counters["passes"].as_int(0), 0) << stats.dump();
  EXPECT_GT(counters["tokens_fed"].as_int(0), 0) << stats.dump();
  EXPECT_GT(counters["tokens_sampled"].as_int(0), 0) << stats.dump();
  engine.close_input();
  EXPECT_TRUE(engine.read_end());
  EXPECT_EQ(engine.wait(), 0);
}

TEST_F(DeviceEngine, DeliberatesOverThePipeToAResult) { deliberate_to_result(dir_.path()); }

// The 3-layer Brenlow 2 model (one core pass) with the tiny tokenizer.
TEST(BrenlowDeviceEngine, DeliberatesOverThePipeToAResult) {
  fixtures::TempDir dir;
  fixtures::Brenlow2Spec spec;
  spec.unpadded_vocab = 300;
  fixtures::write_brenlow2_folder(dir.path(), spec);
  deliberate_to_result(dir.path());
}

TEST_F(DeviceEngine, RecordingOfARunVerifiesAsIdentical) {
  const Ran recorded =
      run_engine({"run", "--model", dir_.path(), "--effort", "quick", "--json", "why", "is", "the", "sky", "blue"});
  ASSERT_EQ(recorded.status, 0) << recorded.err;
  if (testing::stage_is_later(recorded.out)) GTEST_SKIP() << recorded.out;
  ASSERT_NE(recorded.out.find("\"type\":\"result\""), std::string::npos) << recorded.out << recorded.err;
  const std::string rec = dir_.file("run.jsonl");
  std::ofstream(rec, std::ios::binary) << recorded.out;

  const Ran js = run_engine({"verify", "--model", dir_.path(), "--json", rec});
  EXPECT_EQ(js.status, 0) << js.out << js.err;
  const json::Value report = json::parse_or_null(js.out);
  EXPECT_TRUE(report["identical"].as_bool(false)) << js.out;
  ASSERT_EQ(report["replays"].size(), 1u) << js.out;
  EXPECT_EQ(report["replays"][0]["compared"].as_int(0), report["replays"][0]["recorded_events"].as_int(-1));
}

}  // namespace
}  // namespace kelvo
