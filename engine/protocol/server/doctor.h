// doctor.h: `kelvo-engine doctor`, what the engine would run on.
//
//   kelvo-engine doctor [--model DIR] [--context N] [--mock]
//
// Prints on standard output (GB = 10^9 bytes, KB 10^3, MB 10^6), no JSON;
// the desktop application shows the text unchanged in its system check:
//
//   device:      <name> on <backend>           ("Mock device" with --mock;
//                                              no " on" part without a backend)
//   memory:      15.6 GB (working set 15.6 GB)
//   kernels:     <path>[ (missing)]
//   model:       <folder as given>             only with --model, without --mock
//   weights:     4.21 GB
//   KV / token:  32.8 KB, recurrent state / sequence: 12.6 MB
//   total:       6.02 GB at 8192 tokens per sequence — fits | does NOT fit
//   note:        <note>                        only when the plan has one
//
// The device is the machine's own compute device (query_device): its
// processor and memory, both reported as they are. The mock device is the
// fixed record of the mock engine, whose memory line keeps the GPU wording:
// "memory:      17.2 GB (GPU working set 12.9 GB)".
//
// The rest list is scanned for "--model" DIR (the last wins) and "--context"
// N (atoi; default 8192); anything else is ignored, as is either option as
// the last entry.
//
// Exit status: 0 the report was printed; 1 the model's memory plan could not
// be made: the lines so far (model line included) stand, then
// "plan:        not made: <why>".
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "engine/base/engine.h"
#include "engine/protocol/engine_config.h"

namespace kelvo {

// Plans a model's memory; throws a standard exception when it cannot.
using MemoryPlanner = std::function<MemoryPlan(const LoadOptions&)>;

// The report for `device` and `rest` written to `out` by `plan`; returns the
// exit status.
int doctor_report(std::FILE* out, const EngineConfig& config, const std::vector<std::string>& rest,
                  const DeviceInfo& device, const MemoryPlanner& plan);

// The doctor mode: the mock device record with --mock, else the machine's
// device (query_device); the engine's plan_memory; standard output.
int cmd_doctor(const EngineConfig& config, const std::vector<std::string>& rest);

}  // namespace kelvo
