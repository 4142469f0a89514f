// machine_probe_bench.cpp: bench_machine_probe, the machine's read and copy
// bandwidth and float32 FMA peak on the compute device's kernel pool, each
// with its spread over the repetitions of one run (machine_probe.h).
//
// Usage: bench_machine_probe [kernel library path]  (default: kelvo.metallib
// beside it; the library's path decides the probe's instruction set).
// Environment: KELVO_BENCH_POOL replaces the pool size, KELVO_PROBE_MIB the
// buffer size (default 1024), KELVO_BENCH_SCALE scales the repetitions.
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "bench/machine_probe.h"
#include "engine/metal/metal_ctx.h"
#include "platform/gpu/kernel_pool.h"

using namespace kelvo;

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  gpu::DeviceOptions options;
  if (const char* pool = std::getenv("KELVO_BENCH_POOL")) {
    options.pool_threads = static_cast<unsigned>(std::max(1, std::atoi(pool)));
  }
  const std::string kernels = metal::find_metallib(argc > 1 ? argv[1] : "");
  metal::MetalCtx ctx(kernels, gpu::Device::create(options));
  const char* mib_text = std::getenv("KELVO_PROBE_MIB");
  const std::uint64_t mib = mib_text ? std::max(4, std::atoi(mib_text)) : 1024;
  const char* scale_text = std::getenv("KELVO_BENCH_SCALE");
  const double scale = scale_text ? std::max(0.1, std::atof(scale_text)) : 1.0;
  std::printf("device: %s (%s), kernels %s (%s)\n", ctx.device->name().c_str(), ctx.device->backend(),
              kernels.c_str(), ctx.library->isa().c_str());
  bench::MachineProbe probe(ctx.device->pool(), ctx.library->isa(), mib << 20);
  probe.measure(1);  // warm: page tables, frequency
  bench::print_probe(probe.measure(std::max(3, static_cast<int>(9 * scale))), stdout);
  return 0;
}
