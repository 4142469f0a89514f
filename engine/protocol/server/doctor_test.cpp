// doctor_test.cpp: the doctor report over given device records and plans.
#include "engine/protocol/server/doctor.h"

#include <stdio.h>
#include <stdlib.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/metal/plan_reference_testing.h"
#include "engine/models/testing/model_folder.h"
#include "engine/models/testing/temp_dir.h"
#include "engine/protocol/engine_process_testing.h"

namespace kelvo {
namespace {

struct Report {
  int status = -1;
  std::string text;
  std::optional<LoadOptions> planned;  // what the planner was asked for
};

Report report(bool mock, const std::string& kernels, const std::vector<std::string>& rest,
              const DeviceInfo& device, const std::optional<MemoryPlan>& plan) {
  EngineConfig config;
  config.mock = mock;
  config.kernels = kernels;
  Report r;
  char* buf = nullptr;
  size_t size = 0;
  // The stream allocates and grows the buffer itself; `buf` and `size` can be relied on only after
  // a flush or close, and the buffer has to be freed here.
  FILE* out = open_memstream(&buf, &size);
  r.status = doctor_report(out, config, rest, device, [&](const LoadOptions& o) {
    // Recorded before the throw, so a case whose plan fails can still check what was asked for. An
    // empty `plan` stands for a model that cannot be planned.
    r.planned = o;
    if (!plan) throw std::runtime_error("cannot read config.json");
    return *plan;
  });
  std::fclose(out);
  // Copied by length after the close and before the free, so the report outlives the buffer.
  r.text.assign(buf, size);
  std::free(buf);
  return r;
}

TEST(Doctor, Report) {
  DeviceInfo cpu;
  cpu.name = "AMD EPYC 7B13";
  cpu.memory_bytes = 33'000'000'000ull;
  cpu.working_set_bytes = 33'000'000'000ull;
  cpu.backend = "cpu";
  DeviceInfo mock;
  mock.name = "Mock device";
  // 17179869184 bytes over 10^9 is 17.18, printed as 17.2 GB; the working set, 12884901888, gives
  // 12.9.
  mock.memory_bytes = 17179869184ull;
  mock.working_set_bytes = 12884901888ull;
  MemoryPlan fits;
  fits.weight_bytes = 4'210'000'000ull;
  // 32768 bytes over 10^3 prints as 32.8 KB, and the 12582912 below over 10^6 as 12.6 MB.
  fits.kv_bytes_per_token = 32'768;
  fits.recurrent_bytes_per_seq = 12'582'912;
  fits.total_bytes = 6'020'000'000ull;
  fits.fits = true;
  MemoryPlan too_big = fits;
  too_big.fits = false;
  too_big.note = "context cut to 2048";

  const std::string cpu_head =
      "device:      AMD EPYC 7B13 on cpu\n"
      "memory:      33.0 GB (working set 33.0 GB)\n"
      "kernels:     /nowhere/kelvo.metallib (missing)\n";
  const std::string plan_lines =
      "weights:     4.21 GB\n"
      "KV / token:  32.8 KB, recurrent state / sequence: 12.6 MB\n";
  struct Row {
    const char* name;
    bool mock;
    std::vector<std::string> rest;
    const DeviceInfo* device;
    std::optional<MemoryPlan> plan;
    int status;
    std::string text;
    std::string planned_dir;  // empty: no plan asked for
    int planned_context;
  };
  // In the row with two models, "/b" replaces "/a", "abc" becomes a context of 0, and the closing
  // "--model" has no value and is ignored. Its total line therefore says 0 tokens, while the cut
  // to 2048 appears only in the note.
  const std::vector<Row> rows = {
      {"mock ignores the model", true, {"--model", "/m/q"}, &mock, fits, 0,
       "device:      Mock device\n"
       "memory:      17.2 GB (GPU working set 12.9 GB)\n"
       "kernels:     /nowhere/kelvo.metallib (missing)\n",
       "", 0},
      {"machine without a model", false, {"--context", "4096"}, &cpu, fits, 0, cpu_head, "", 0},
      {"a plan that fits", false, {"--model", "/m/q"}, &cpu, fits, 0,
       cpu_head + "model:       /m/q\n" + plan_lines +
           "total:       6.02 GB at 8192 tokens per sequence \xE2\x80\x94 fits\n",
       "/m/q", 8192},
      {"the later model, atoi context, a note", false,
       {"--model", "/a", "--context", "abc", "--model", "/b", "--model"}, &cpu, too_big, 0,
       cpu_head + "model:       /b\n" + plan_lines +
           "total:       6.02 GB at 0 tokens per sequence \xE2\x80\x94 does NOT fit\n"
           "note:        context cut to 2048\n",
       "/b", 0},
      {"a plan that cannot be made", false, {"--model", "/m/none"}, &cpu, std::nullopt, 1,
       cpu_head + "model:       /m/none\nplan:        not made: cannot read config.json\n",
       "/m/none", 8192},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Report r = report(row.mock, "/nowhere/kelvo.metallib", row.rest, *row.device, row.plan);
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(r.text, row.text);
    // An empty planned_dir demands that the planner was not called at all, which holds for the
    // mock row and for the row without a model.
    EXPECT_EQ(r.planned.has_value(), !row.planned_dir.empty());
    if (r.planned) {
      EXPECT_EQ(r.planned->model_dir, row.planned_dir);
      EXPECT_EQ(r.planned->context, row.planned_context);
      EXPECT_EQ(r.planned->kernels, "/nowhere/kelvo.metallib");
    }
  }
}

TEST(Doctor, ReadableKernels) {
  // An empty name prints as "unknown processor", an empty backend drops the " on" part, and both
  // sizes print as 0.0.
  DeviceInfo unknown;  // a machine that says nothing about itself
  // /proc/self/exe is the running test program, a file that can be read on Linux, so "(missing)"
  // must not appear. The planner would throw if called, but without a model it is not.
  const Report r = report(false, "/proc/self/exe", {}, unknown, std::nullopt);
  EXPECT_EQ(r.text,
            "device:      unknown processor\n"
            "memory:      0.0 GB (working set 0.0 GB)\n"
            "kernels:     /proc/self/exe\n");
}

// The doctor mode of the real program over a folder of the real 0.8B shapes
// (headers only): the plan lines of the engine's planner, on this machine.
TEST(Doctor, TheProgramPrintsTheModelsPlan) {
  ASSERT_STRNE(KELVO_PYTHON, "") << "no python3 was found when the build was configured";
  fixtures::TempDir dir;
  fixtures::ModelSpec spec = fixtures::qwen35_0_8b();
  spec.tokenizer = fixtures::TokenizerKind::kNone;
  fixtures::write_sparse_model_folder(dir.path(), spec);
  json::Value options = json::Value::object();
  // Has to be the same number as the --context argument below, or the two plans differ.
  options.set("context", 4096);
  const json::Value want = testing::reference_plan_here(dir.path(), options);
  ASSERT_TRUE(want.is_object());

  testing::EngineProcess engine({"doctor", "--model", dir.path(), "--context", "4096"});
  std::string text;
  // The output is taken before the wait, since a child that blocks on a full pipe would never
  // exit.
  ASSERT_TRUE(engine.read_output(text));
  EXPECT_EQ(engine.wait(), 0);
  char lines[1024];
  // The formats repeat those of doctor_report, so both sides round alike. The lines are searched
  // for as one block, which also checks their order and that nothing stands between them. The
  // device, memory and kernels lines depend on the machine and are left out.
  std::snprintf(lines, sizeof lines,
                "model:       %s\n"
                "weights:     %.2f GB\n"
                "KV / token:  %.1f KB, recurrent state / sequence: %.1f MB\n"
                "total:       %.2f GB at 4096 tokens per sequence \xE2\x80\x94 %s\n"
                "note:        %s\n",
                dir.path().c_str(), want["weight_bytes"].as_number(0) / 1e9,
                want["kv_bytes_per_token"].as_number(0) / 1e3, want["recurrent_bytes_per_seq"].as_number(0) / 1e6,
                want["total_bytes"].as_number(0) / 1e9, want["fits"].as_bool(false) ? "fits" : "does NOT fit",
                want["note"].as_string().c_str());
  EXPECT_NE(text.find(lines), std::string::npos) << text;
  // Any machine that runs these tests holds 0.8B at 12 x 4096 tokens.
  EXPECT_NE(text.find(" \xE2\x80\x94 fits\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace kelvo
