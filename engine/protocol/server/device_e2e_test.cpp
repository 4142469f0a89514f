// device_e2e_test.cpp: build/bin/kelvo-engine without the mock over real
// (tiny, generated) Qwen3.5 and Brenlow 2 checkpoints: a deliberation over
// the pipe from the load to its result and the counters of the passes it
// ran, then (Qwen3.5) recordings of `run --json`, without a drafter, with a
// block drafter and with a multi-token-prediction head (the run then drafts
// and verifies), that `verify` replays as identical.
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/metal/later_stage_testing.h"
#include "engine/metal/loading.h"
#include "engine/models/testing/brenlow2_folder.h"
#include "engine/models/testing/drafter_folder.h"
#include "engine/models/testing/model_folder.h"
#include "engine/models/testing/mtp_folder.h"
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
    spec_.draw_codes = true;
    fixtures::write_model_folder(dir_.path(), spec_);
    LoadOptions o;
    o.model_dir = dir_.path();
    o.kernels = KELVO_BIN_DIR "/kelvo.metallib";
    o.context = 1024;
    o.max_sequences = 2;
    const std::string why = testing::missing_stage(*load_metal_engine(o));
    if (testing::stage_is_later(why)) GTEST_SKIP() << why;
    ASSERT_EQ(why, "");
  }
  fixtures::ModelSpec spec_;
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

// The result event of a recording (one JSON event a line); null when none.
json::Value result_of(const std::string& events) {
  json::Value result;
  std::size_t at = 0;
  while (at < events.size()) {
    std::size_t end = events.find('\n', at);
    if (end == std::string::npos) end = events.size();
    const json::Value ev = json::parse_or_null(events.substr(at, end - at));
    if (ev["type"].as_string("") == "result") result = ev;
    at = end + 1;
  }
  return result;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Recorded {
  std::string skip;      // why the run could not be made in this build
  json::Value result;    // the recorded result event
  json::Value replayed;  // the replay's result event
};

// Records `run --json` over the folder `dir` and replays the recording with
// `verify`, which must find every event identical.
Recorded record_and_verify(const std::string& dir) {
  Recorded r;
  const Ran recorded =
      run_engine({"run", "--model", dir, "--effort", "quick", "--json", "why", "is", "the", "sky", "blue"});
  EXPECT_EQ(recorded.status, 0) << recorded.err;
  if (testing::stage_is_later(recorded.out)) {
    r.skip = recorded.out;
    return r;
  }
  r.result = result_of(recorded.out);
  EXPECT_TRUE(r.result.is_object()) << recorded.out << recorded.err;
  if (!r.result.is_object()) return r;
  const std::string rec = dir + "/run.jsonl", out = dir + "/replayed.jsonl";
  std::ofstream(rec, std::ios::binary) << recorded.out;

  const Ran js = run_engine({"verify", "--model", dir, "--json", "--out", out, rec});
  EXPECT_EQ(js.status, 0) << js.out << js.err;
  const json::Value report = json::parse_or_null(js.out);
  EXPECT_TRUE(report["identical"].as_bool(false)) << js.out;
  EXPECT_EQ(report["replays"].size(), 1u) << js.out;
  EXPECT_EQ(report["replays"][0]["compared"].as_int(0), report["replays"][0]["recorded_events"].as_int(-1));
  r.replayed = result_of(read_file(out));
  return r;
}

TEST_F(DeviceEngine, RecordingOfARunVerifiesAsIdentical) {
  const Recorded r = record_and_verify(dir_.path());
  if (!r.skip.empty()) GTEST_SKIP() << r.skip;
}

// A run over `dir` with a drafter beside the model: its lines draft and
// verify their drafts (the result's engine counters), its recording replays
// identically, and the replay drafted and kept exactly as many tokens as the
// run.
void expect_drafting_run_replayed(const std::string& dir) {
  const Recorded r = record_and_verify(dir);
  if (!r.skip.empty()) GTEST_SKIP() << r.skip;
  const json::Value& ran = r.result["engine_stats"];
  const json::Value& replayed = r.replayed["engine_stats"];
  EXPECT_GT(ran["drafted"].as_int(0), 0) << ran.dump();
  EXPECT_GT(ran["tokens_sampled"].as_int(0), 0) << ran.dump();
  for (const char* key : {"drafted", "draft_kept", "tokens_sampled"}) {
    EXPECT_EQ(replayed[key].as_int(-1), ran[key].as_int(-2)) << key << ": " << ran.dump() << " " << replayed.dump();
  }
}

// A block drafter in the folder's "dflash" folder.
TEST_F(DeviceEngine, RecordingOfASpeculatingRunVerifiesAsIdentical) {
  fixtures::DrafterSpec d;
  d.target_layers = {1, 3};
  d.sliding_window = 10;
  fixtures::write_drafter_folder(dir_.file("dflash"), d);
  expect_drafting_run_replayed(dir_.path());
}

// A multi-token-prediction head in the folder's "mtp" folder (its
// "mtp.safetensors" without a config.json: the default depth).
TEST_F(DeviceEngine, RecordingOfARunDraftingThroughThePredictionHeadVerifiesAsIdentical) {
  fixtures::write_mtp_folder(dir_.file("mtp"), spec_, fixtures::MtpSpec{});
  expect_drafting_run_replayed(dir_.path());
}

}  // namespace
}  // namespace kelvo
