// engine_factory_test.cpp: the engine of a load, the mock options merge and
// the device record.
#include "engine/protocol/server/engine_factory.h"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/metal/loading.h"
#include "platform/device/machine.h"

namespace kelvo {
namespace {

EngineConfig mock_config(std::string options) {
  EngineConfig c;
  c.mock = true;
  c.mock_options = std::move(options);
  return c;
}

// Compares the dumped text, so each row pins the order of the keys as well as their values.
TEST(MockOptionsText, MergeOrder) {
  struct Row {
    const char* name;
    const char* process;  // --mock-options
    const char* request;
    const char* want;
  };
  // In the replace-and-append row, prefer goes from 2 to 0 but keeps its second place, and judge,
  // being new, lands at the end. In the model settings row, max_sequences stays 3 because the
  // process options already have it, and model_dir and min_context are not among the copied keys.
  const Row rows[] = {
      {"no options at all", "", R"({"cmd":"load"})", "{}"},
      {"process options kept", R"({"latency_ms":6,"feed_us_per_token":20})", R"({})",
       R"({"latency_ms":6,"feed_us_per_token":20})"},
      {"request members replace and append in order", R"({"latency_ms":6,"prefer":2})",
       R"({"mock_options":{"prefer":0,"judge":"tie"}})", R"({"latency_ms":6,"prefer":0,"judge":"tie"})"},
      {"the options' context wins over the request's",  "",
       R"({"context":8192,"mock_options":{"context":2048}})", R"({"context":2048})"},
      {"model settings copied when the options lack them", R"({"max_sequences":3})",
       R"({"model_id":"m","context":4096,"max_sequences":8,"model_dir":"/x","min_context":256})",
       R"({"max_sequences":3,"model_id":"m","context":4096})"},
      {"a process text that is not an object reads as empty", "[1]", R"({"model_id":"m"})",
       R"({"model_id":"m"})"},
      {"a process text that is not JSON reads as empty", "{nope", R"({})", "{}"},
      {"mock_options that is not an object adds nothing", "", R"({"mock_options":[1]})", "{}"},
      {"a null request key is still a key", "", R"({"context":null})", R"({"context":null})"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(mock_options_text(mock_config(r.process), json::parse_or_null(r.request)), r.want);
  }
}

TEST(MakeEngine, MockBranch) {
  std::vector<float> progress;
  DeviceInfo device;
  // A marker value: it survives only if the mock branch never writes to the record.
  device.name = "untouched";
  const std::unique_ptr<Engine> e = make_engine(
      mock_config(R"({"latency_ms":0})"),
      json::parse_or_null(R"({"model_id":"m-7","context":8192,"mock_options":{"context":2048}})"),
      [&](float f) { progress.push_back(f); }, &device);
  ASSERT_NE(e, nullptr);
  // The request gives 8192 at its top level and 2048 in mock_options. The inner value reaches the
  // engine, which shows that the merged text is what the mock is built from.
  EXPECT_EQ(e->model().context_max, 2048);
  EXPECT_EQ(e->model().id, "m-7");
  // Comparing the whole vector checks that there was exactly one call, not just that the last
  // fraction was 1.
  EXPECT_EQ(progress, std::vector<float>{1.0f});
  EXPECT_EQ(device.name, "untouched");
  // No progress callback is fine.
  EXPECT_NE(make_engine(mock_config(""), json::Value::object(), nullptr, nullptr), nullptr);
}

TEST(MakeEngine, DeviceBranchFailsWithTheUsersMessage) {
  struct Row {
    const char* request;
    const char* message;
    // Tells on which side of query_device the failure came: the folder check throws before it, the
    // load itself after it.
    bool device_filled;
  };
  const Row rows[] = {
      {R"({})", "No model folder was given.", false},
      {R"({"model_dir":""})", "No model folder was given.", false},
      {R"({"model_dir":"/nowhere","context":4096})", "Missing config.json in the model folder.", true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.request);
    DeviceInfo device;
    try {
      // A default EngineConfig takes the device branch, and the null progress shows that a failing
      // load needs no callback.
      make_engine(EngineConfig{}, json::parse_or_null(r.request), nullptr, &device);
      // Reached only when nothing was thrown. It records a failure without leaving the loop, so
      // the remaining rows still run.
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), r.message);
    }
    // The record is created afresh for each row, so an empty backend means that it was never
    // filled.
    EXPECT_EQ(device.backend, r.device_filled ? "cpu" : "");
  }
}

// The three members cover the three cases: a number too wide for its 32-bit field, a value of the
// wrong kind, and a 64-bit field given in exponent form.
TEST(MemoryOptions, NumbersOnly) {
  LoadOptions o;
  apply_memory_options(o, json::parse_or_null(
                              R"({"min_context":4294968320,"min_sequences":"2","expert_cache_bytes":5e9})"));
  EXPECT_EQ(o.min_context, 1024);  // low 32 bits
  EXPECT_EQ(o.min_sequences, 4);   // a string leaves the default
  // Above 2^32, so a cut to 32 bits would show here as 705032704.
  EXPECT_EQ(o.expert_cache_bytes, 5000000000);
}

TEST(DeviceRecord, BackendVendorAndKind) {
  struct Row {
    DeviceInfo device;
    const char* want;
  };
  DeviceInfo mock;
  mock.name = "Mock device";
  mock.memory_bytes = 17179869184ull;
  mock.working_set_bytes = 12884901888ull;
  mock.backend = "metal";  // the record's own fields are not read for these names
  // Only the name is set, so the expected zeros and the true unified_memory are the defaults of
  // DeviceInfo.
  DeviceInfo none;
  none.name = "No usable device";
  DeviceInfo cpu;
  cpu.name = "AMD EPYC";
  cpu.memory_bytes = 1024;
  cpu.working_set_bytes = 1024;
  cpu.backend = "cpu";
  cpu.vendor = "AuthenticAMD";
  // The backend stays empty to exercise the fallback to "metal", and unified_memory is set against
  // its default to show that it is copied from the record.
  DeviceInfo gpu;
  gpu.name = "Apple M3";
  gpu.unified_memory = false;
  gpu.vendor = "Apple";
  // Has no effect on the output: device_json works out its kind text from the name and the
  // backend, not from this field.
  gpu.kind = 2;
  const Row rows[] = {
      {mock, R"({"name":"Mock device","memory_bytes":17179869184,"working_set_bytes":12884901888,)"
             R"("unified_memory":true,"backend":"","vendor":"","kind":"unknown"})"},
      {none, R"({"name":"No usable device","memory_bytes":0,"working_set_bytes":0,)"
             R"("unified_memory":true,"backend":"none","vendor":"","kind":"unknown"})"},
      {cpu, R"({"name":"AMD EPYC","memory_bytes":1024,"working_set_bytes":1024,)"
            R"("unified_memory":true,"backend":"cpu","vendor":"AuthenticAMD","kind":"cpu"})"},
      {gpu, R"({"name":"Apple M3","memory_bytes":0,"working_set_bytes":0,)"
            R"("unified_memory":false,"backend":"metal","vendor":"Apple","kind":"integrated"})"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.device.name);
    EXPECT_EQ(device_json(r.device).dump(), r.want);
  }
}

// Runs against the real host, so it compares with what platform::query_machine reports instead of
// fixed values. It expects the processor to be the device, with the backend "cpu".
TEST(DeviceRecord, TheMachineReportsItselfTruthfully) {
  const DeviceInfo d = query_device();
  const platform::Machine m = platform::query_machine();
  EXPECT_EQ(d.name, m.cpu_name);
  EXPECT_EQ(d.vendor, m.cpu_vendor);
  EXPECT_EQ(d.memory_bytes, m.memory_bytes);
  EXPECT_GT(d.memory_bytes, 0u);  // every Linux machine has /proc/meminfo
  EXPECT_EQ(d.backend, "cpu");
  // Carries the real record through to the reply, where a non-empty backend must pass unchanged
  // and not turn into "metal".
  const json::Value j = device_json(d);
  EXPECT_EQ(j["backend"].as_string(), "cpu");
  EXPECT_EQ(j["vendor"].as_string().find("Apple"), std::string::npos);
}

}  // namespace
}  // namespace kelvo
