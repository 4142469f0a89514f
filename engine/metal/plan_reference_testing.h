// plan_reference_testing.h: the memory plan of a model folder as
// testdata/plan_reference.py works it out on its own from config.json and the
// safetensors headers, for the tests of the planner and of the commands that
// answer with it. Test-only; not part of any library.
//
//   json::Value want = testing::reference_plan(folder, options, working_set, memory);
//   want["total_bytes"].as_uint(0);   // the twelve fields in the reply's order
//   testing::reference_plan_here(folder, options);  // on query_device's device
//
// The test target defines KELVO_PYTHON (Debian's interpreter) and
// KELVO_PLAN_REFERENCE (the script's path). Null when the script fails.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "engine/metal/loading.h"
#include "engine/protocol/json/json.h"

namespace kelvo::testing {

inline json::Value reference_plan(const std::string& folder, const json::Value& options,
                                  std::uint64_t working_set, std::uint64_t memory) {
  json::Value dev = json::Value::object();
  dev.set("working_set_bytes", working_set);
  dev.set("memory_bytes", memory);
  const std::string cmd = std::string(KELVO_PYTHON) + " " KELVO_PLAN_REFERENCE " '" + folder + "' '" +
                          options.dump() + "' '" + dev.dump() + "'";
  std::unique_ptr<FILE, int (*)(FILE*)> p(::popen(cmd.c_str(), "r"), &::pclose);
  std::string out;
  char buf[4096];
  for (std::size_t n; p && (n = std::fread(buf, 1, sizeof buf, p.get())) > 0;) out.append(buf, n);
  return json::parse_or_null(out);
}

// The same on this machine's device (query_device), which the engine's own
// plans read.
inline json::Value reference_plan_here(const std::string& folder, const json::Value& options) {
  const DeviceInfo here = query_device();
  return reference_plan(folder, options, here.working_set_bytes, here.memory_bytes);
}

}  // namespace kelvo::testing
