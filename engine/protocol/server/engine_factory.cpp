// engine_factory.cpp: make_engine with its mock branch, and the device record.
#include "engine/protocol/server/engine_factory.h"

#include <cstdint>
#include <stdexcept>

#include "engine/metal/loading.h"
#include "engine/mock/kelvo_script.h"

namespace kelvo {
namespace {

// Going through unsigned types drops the high half by modular arithmetic instead of clamping:
// 4294968320 is 2^32 + 1024 and comes out as 1024, while 2147483648 comes out negative.
std::int32_t low32(std::int64_t v) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(v)));
}

// The caller passes the field already holding its default, and only a number overwrites it.
void read_int32(const json::Value& request, const char* key, std::int32_t& field) {
  const json::Value& v = request[key];
  if (v.is_number()) field = low32(v.as_int(0));
}

}  // namespace

std::string mock_options_text(const EngineConfig& config, const json::Value& request) {
  json::Value options = json::parse_or_null(config.mock_options.empty() ? "{}" : config.mock_options);
  // The test is on the kind, not on parse success: "[1]" parses well but is an array, and the
  // merge below needs an object to set keys on.
  if (!options.is_object()) options = json::Value::object();
  // Must run before the loop below, which fills only keys that are still lacking. That order lets
  // a context inside mock_options win over the request's own.
  for (const json::Member& m : request["mock_options"].members()) options.set(m.first, m.second);
  for (const char* key : {"model_id", "context", "max_sequences"}) {
    // Presence is tested with find, so a key whose value is null counts as present on both sides.
    if (request.find(key) != nullptr && options.find(key) == nullptr) options.set(key, request[key]);
  }
  return options.dump();
}

void apply_memory_options(LoadOptions& options, const json::Value& request) {
  read_int32(request, "min_context", options.min_context);
  read_int32(request, "min_sequences", options.min_sequences);
  const json::Value& cache = request["expert_cache_bytes"];
  if (cache.is_number()) options.expert_cache_bytes = cache.as_int(0);
}

std::unique_ptr<Engine> make_engine(const EngineConfig& config, const json::Value& request,
                                    const std::function<void(float)>& progress,
                                    DeviceInfo* device) {
  // Returns before the folder check and the device query, so a mock load needs no model_dir.
  if (config.mock) {
    const std::string text = mock_options_text(config, request);
    // Calling an empty std::function throws, hence the test.
    if (progress) progress(1.0f);
    return make_kelvo_mock_engine(text);
  }
  LoadOptions options;
  options.model_dir = request["model_dir"].as_string("");
  options.model_id = request["model_id"].as_string("");
  options.kernels = config.kernels;
  read_int32(request, "max_sequences", options.max_sequences);
  read_int32(request, "context", options.context);
  read_int32(request, "draft_sequences", options.draft_sequences);
  apply_memory_options(options, request);
  options.progress = progress;
  // Thrown before the device query, so this failure leaves the caller's record as it was.
  if (options.model_dir.empty()) throw std::runtime_error("No model folder was given.");
  // Filled ahead of the load, so the caller has the device even when load_metal_engine throws.
  if (device != nullptr) *device = query_device();
  return load_metal_engine(options);
}

json::Value device_json(const DeviceInfo& device) {
  const bool mock = device.name == "Mock device";
  const bool none = device.name == "No usable device";
  json::Value j = json::Value::object();
  j.set("name", device.name);
  j.set("memory_bytes", device.memory_bytes);
  j.set("working_set_bytes", device.working_set_bytes);
  j.set("unified_memory", device.unified_memory);
  if (mock || none) {
    j.set("backend", mock ? "" : "none");
    j.set("vendor", "");
    j.set("kind", "unknown");
  } else {
    j.set("backend", device.backend.empty() ? std::string("metal") : device.backend);
    j.set("vendor", device.vendor);
    // Tests the record's raw backend, so an empty one, reported as "metal" above, gives
    // "integrated".
    j.set("kind", device.backend == "cpu" ? "cpu" : "integrated");
  }
  return j;
}

}  // namespace kelvo
