// loading.h: the device query, the memory plan of a model folder and the
// engine's load entry.
//
// Before a model is loaded the application asks whether it fits (`plan`,
// `doctor --model`); to load it, the pipe server calls load_metal_engine.
//
//   DeviceInfo d = query_device();          // the compute device, never throws
//   MemoryPlan p = plan_memory(options);    // reads config.json and headers only
//   std::unique_ptr<Engine> e = load_engine(options);
//
// A plan is an estimate made without touching the device: it opens the
// folder's safetensors to read their headers, allocates nothing, and never
// throws because a model is too large (it answers `fits` false with the
// numbers). The binding fit happens when the engine is constructed, on the
// same plan device and with the same base.
//
// Plan device and base (signed quantities, computed in double):
//   avail = the device's working set, or its memory when the working set is 0
//   memory_cap != 0:    the plan device's working set is min(avail, cap)
//   reserve_bytes != 0: base = avail - reserve - pass_scratch_bytes
//   otherwise:          base = 0.75 x avail - 500,000,000
// A small machine has less than the weights: a negative base stays negative
// through every comparison and is clamped to 0 only where a byte count is
// reported (budget_bytes). Both options are 0 on every path of the protocol.
//
// The plan's one-line note ("MB" = bytes >> 20):
//   "weights W MB, state S MB for <seqs> sequences of <ctx> tokens"
//   [; experts (E MB) read from disk through a cache of C MB]
//   [; the drafter's weights (D MB) counted | ; the drafter left out (no memory for its D MB)]
//   [; n-gram tables (N MB) read from disk as needed, not counted]
//
// Threads: every function may be called from any thread; none keeps state.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/base/engine.h"
#include "engine/base/model_config.h"
#include "engine/protocol/json/json.h"

namespace kelvo {

// The compute device: the processor's model name (empty when unknown),
// backend "cpu", the processor's vendor, the physical memory as both memory
// and working set (buffers are host memory), unified memory. Never throws
// except on allocation. The LoadOptions form ignores its argument.
DeviceInfo query_device();
DeviceInfo query_device(const LoadOptions& options);
// Exactly the one device of query_device.
std::vector<DeviceInfo> list_devices();

// The plan of a model folder: a top-level "model_type" of "brenlow2_loop"
// goes to the Brenlow 2 plan, anything else (a missing key too, and the same
// text only inside "text_config") to the Qwen-family plan. Throws the
// read_json messages, the configuration checks' messages and the safetensors
// reader's messages unchanged.
MemoryPlan plan_memory(const LoadOptions& options);

// The engine of a model folder, by config.json's top-level "model_type", on
// the compute device: GpuEngineT<Brenlow2> for "brenlow2_loop", else
// GpuEngineT<Qwen35>. Throws read_json's messages, and the construction's.
std::unique_ptr<Engine> load_metal_engine(const LoadOptions& options);
// `backend` empty, "auto" or "metal": load_metal_engine; anything else throws
// "This build of the engine has no <backend> backend.".
std::unique_ptr<Engine> load_engine(const LoadOptions& options);

// "This model does not fit in this Mac's memory. Choose a smaller model.":
// the opening of every does-not-fit error (the device is not consulted).
std::string backend_no_fit(const DeviceInfo& device);

// The parsed JSON file at `path`. Throws "Missing <name> in the model
// folder." when it cannot be opened and "Unreadable <name>: <parser text>"
// when it does not parse; <name> is the last component of the path.
json::Value read_json(const std::string& path);

// Scratch bytes of one model pass of 512 rows (W the widest activation, M the
// widest expert product, k the experts per token):
//   8 R (2W + max(W, M)) + [experts] R k (4 (H + I_e) + 16) + [hc] 20 R H hc
std::uint64_t pass_scratch_bytes(const Qwen35Config& config);

struct Brenlow2Config;

namespace metal {

// Rows of one Qwen-family pass.
inline constexpr std::uint64_t kQwenPassRows = 512;

// The drafter folder of a load, empty for none: `drafter` "none" gives none,
// another non-empty text is taken as it is; empty looks beside the model:
// model_dir/dflash when that folder exists, else model_dir/mtp when it holds
// mtp.safetensors, else model_dir/dflash all the same (a missing folder costs
// 0, which callers treat as no drafter). `mtp_only` (Qwen4 checkpoints)
// empties any result whose folder lacks mtp.safetensors.
std::string drafter_folder(const LoadOptions& options);
std::string drafter_folder(const LoadOptions& options, bool mtp_only);

// The device every memory decision reads: `device` with its working set
// lowered to memory_cap when that is non-zero (see the top of this file).
DeviceInfo plan_device(const DeviceInfo& device, const LoadOptions& options);
// The working set of a plan device, or its memory when that is 0.
double available_bytes(const DeviceInfo& plan_device);
// The bytes available for weights and everything else (may be negative).
double plan_base(const DeviceInfo& plan_device, const LoadOptions& options, std::uint64_t scratch);

// The Qwen-family plan (Qwen3.5 and Qwen4 checkpoints), on query_device's
// device or on a given one (tests, the engine's own fit).
MemoryPlan plan_memory(const LoadOptions& options);
MemoryPlan plan_memory(const LoadOptions& options, const DeviceInfo& device);

// The Brenlow 2 plan of a folder whose parsed config.json is `config`, on
// query_device's device or on a given one. The configuration is read and
// checked as the model does (its messages); the weights are the tensors
// named "model.llm."; per sequence ctx x kv_bytes_per_token +
// fixed_bytes_per_seq (1024-row passes); an overhead of 4 (seqs + 32) V +
// 600,000,000 bytes (V the unpadded vocabulary) joins the total. It fits when
// min_seqs sequences of min_ctx tokens fit in the budget.
MemoryPlan plan_memory_brenlow(const LoadOptions& options, const json::Value& config);
MemoryPlan plan_memory_brenlow(const LoadOptions& options, const json::Value& config, const DeviceInfo& device);
// The overhead the Brenlow 2 plan adds for `seqs` sequences (the logits rows
// of the slots and the scratch rows, and the pass buffers); with a reserve
// the engine's base subtracts it as the plan's does.
std::uint64_t looped_overhead_bytes(const Brenlow2Config& config, std::int32_t seqs);

}  // namespace metal
}  // namespace kelvo
