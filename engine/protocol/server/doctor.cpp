// doctor.cpp: the doctor report.
#include "engine/protocol/server/doctor.h"

#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <stdexcept>

#include "engine/metal/loading.h"

namespace kelvo {
namespace {

// Writes a plain text report on the compute device, the kernels file and, if a model is named, its
// memory plan. cmd_doctor chooses the device record and the real planner; doctor_report reads the
// options, prints line by line and returns the exit status. Device and planner are passed in, so
// the same report can be run over fixed records.
constexpr std::uint64_t kMockMemory = 17179869184ull;      // 16 GiB
constexpr std::uint64_t kMockWorkingSet = 12884901888ull;  // 12 GiB

DeviceInfo mock_device() {
  DeviceInfo d;
  d.name = "Mock device";
  d.memory_bytes = kMockMemory;
  d.working_set_bytes = kMockWorkingSet;
  d.unified_memory = true;
  return d;
}

}  // namespace

int doctor_report(std::FILE* out, const EngineConfig& config, const std::vector<std::string>& rest,
                  const DeviceInfo& device, const MemoryPlanner& plan) {
  std::string model;
  int context = 8192;
  // The bound leaves out the last entry, so rest[++i] always exists. The value is skipped whatever
  // it looks like: "--model --context 5" makes "--context" the model and ignores the 5.
  for (std::size_t i = 0; i + 1 < rest.size(); ++i) {
    if (rest[i] == "--model") {
      model = rest[++i];
    } else if (rest[i] == "--context") {
      context = std::atoi(rest[++i].c_str());
    }
  }

  if (config.mock) {
    std::fprintf(out, "device:      %s\n", device.name.c_str());
    std::fprintf(out, "memory:      %.1f GB (GPU working set %.1f GB)\n", device.memory_bytes / 1e9,
                 device.working_set_bytes / 1e9);
  } else {
    const std::string name = device.name.empty() ? "unknown processor" : device.name;
    const std::string on = device.backend.empty() ? "" : " on " + device.backend;
    std::fprintf(out, "device:      %s%s\n", name.c_str(), on.c_str());
    std::fprintf(out, "memory:      %.1f GB (working set %.1f GB)\n", device.memory_bytes / 1e9,
                 device.working_set_bytes / 1e9);
  }
  // The result only adds "(missing)" to the line; an unreadable kernels file does not change the
  // exit status.
  const bool readable = ::access(config.kernels.c_str(), R_OK) == 0;
  std::fprintf(out, "kernels:     %s%s\n", config.kernels.c_str(), readable ? "" : " (missing)");
  if (model.empty() || config.mock) return 0;

  LoadOptions options;
  options.model_dir = model;
  options.kernels = config.kernels;
  options.context = context;
  std::fprintf(out, "model:       %s\n", model.c_str());
  MemoryPlan p;
  try {
    p = plan(options);
  } catch (const std::exception& e) {
    std::fprintf(out, "plan:        not made: %s\n", e.what());
    return 1;
  }
  std::fprintf(out, "weights:     %.2f GB\n", p.weight_bytes / 1e9);
  std::fprintf(out, "KV / token:  %.1f KB, recurrent state / sequence: %.1f MB\n",
               p.kv_bytes_per_token / 1e3, p.recurrent_bytes_per_seq / 1e6);
  // The count printed is the context that was asked for, even if the planner cut it. The escaped
  // bytes are a dash in UTF-8.
  std::fprintf(out, "total:       %.2f GB at %d tokens per sequence \xE2\x80\x94 %s\n",
               p.total_bytes / 1e9, context, p.fits ? "fits" : "does NOT fit");
  if (!p.note.empty()) std::fprintf(out, "note:        %s\n", p.note.c_str());
  return 0;
}

int cmd_doctor(const EngineConfig& config, const std::vector<std::string>& rest) {
  DeviceInfo device;
  if (config.mock) {
    device = mock_device();
  } else {
    // A failed query is not an error of the report: it goes on with the empty record.
    try {
      device = query_device();
    } catch (const std::exception&) {
      device = DeviceInfo{};  // reported as an unknown processor without memory
    }
  }
  const int status = doctor_report(stdout, config, rest, device, [](const LoadOptions& o) { return plan_memory(o); });
  std::fflush(stdout);
  return status;
}

}  // namespace kelvo
