// engine_factory.h: making the engine of a `load`, and the device record.
//
// The server's `load`, and the `run` and `verify` tools, make their engine
// with make_engine:
//
//   DeviceInfo device;
//   std::unique_ptr<Engine> engine = make_engine(config, load_request, progress, &device);
//
// With the mock flag it is the scripted mock engine over one options object
// (mock_options_text below); otherwise the engine on the compute device.
//
// Load request fields read here (validated before): model_dir, model_id
// (texts); context, max_sequences, draft_sequences, min_context,
// min_sequences, expert_cache_bytes (numbers, as_int; 32-bit fields keep the
// low 32 bits); mock_options (object). A field that is absent or of another
// kind leaves the default.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "engine/base/engine.h"
#include "engine/protocol/engine_config.h"
#include "engine/protocol/json/json.h"

namespace kelvo {

// The new engine for `request` (caller becomes its sole owner). `progress`
// (may be empty) gets the fraction loaded; `device` (may be null) is filled
// with the device the engine runs on, query_device (the mock leaves it
// alone). Without the mock flag the engine is load_metal_engine's (it reports
// the load's progress). Throws a standard exception with a message for the
// user when the engine cannot be made: "No model folder was given." for an
// empty `model_dir`, else the load's own messages.
std::unique_ptr<Engine> make_engine(const EngineConfig& config, const json::Value& request,
                                    const std::function<void(float)>& progress,
                                    DeviceInfo* device);

// The options text of a mock load: the process's mock options ("{}" when
// empty; anything not a JSON object reads as an empty object), then every
// member of the request's `mock_options` object in order (replacing a key
// already there), then the request's `model_id`, `context` and
// `max_sequences`, each only when the request has the key and the options do
// not. Compact JSON.
std::string mock_options_text(const EngineConfig& config, const json::Value& request);

// Sets min_context, min_sequences (low 32 bits) and expert_cache_bytes (64
// bits) from the request's numbers.
void apply_memory_options(LoadOptions& options, const json::Value& request);

// The device record of replies, keys in this order: name, memory_bytes,
// working_set_bytes, unified_memory, backend, vendor, kind.
//   "Mock device"       backend "",     vendor "",  kind "unknown"
//   "No usable device"  backend "none", vendor "",  kind "unknown"
//   other               backend and vendor from the record ("metal" when the
//                       backend is empty); kind "cpu" for backend "cpu", else
//                       "integrated"
json::Value device_json(const DeviceInfo& device);

}  // namespace kelvo
