// doctor_test.cpp: the doctor report over given device records and plans.
#include "engine/protocol/server/doctor.h"

#include <stdio.h>
#include <stdlib.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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
  FILE* out = open_memstream(&buf, &size);
  r.status = doctor_report(out, config, rest, device, [&](const LoadOptions& o) {
    r.planned = o;
    if (!plan) throw std::runtime_error("cannot read config.json");
    return *plan;
  });
  std::fclose(out);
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
  mock.memory_bytes = 17179869184ull;
  mock.working_set_bytes = 12884901888ull;
  MemoryPlan fits;
  fits.weight_bytes = 4'210'000'000ull;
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
    EXPECT_EQ(r.planned.has_value(), !row.planned_dir.empty());
    if (r.planned) {
      EXPECT_EQ(r.planned->model_dir, row.planned_dir);
      EXPECT_EQ(r.planned->context, row.planned_context);
      EXPECT_EQ(r.planned->kernels, "/nowhere/kelvo.metallib");
    }
  }
}

TEST(Doctor, ReadableKernelsAndThisBuildsPlanner) {
  DeviceInfo unknown;  // a machine that says nothing about itself
  const Report r = report(false, "/proc/self/exe", {}, unknown, std::nullopt);
  EXPECT_EQ(r.text,
            "device:      unknown processor\n"
            "memory:      0.0 GB (working set 0.0 GB)\n"
            "kernels:     /proc/self/exe\n");
  EXPECT_THROW(plan_memory_here(LoadOptions{}), std::runtime_error);
}

}  // namespace
}  // namespace kelvo
