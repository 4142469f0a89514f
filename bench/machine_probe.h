// machine_probe.h: what this machine's compute device can do at best, for the
// model benchmarks to state their figures against.
//
// Three figures, measured on the device's kernel pool (the threads that run
// kernels) with the instruction-set path the kernel library chose:
//
//   read   GB/s (1e9 bytes) summing a buffer of `bytes` floats, every pool
//          thread on its own chunks; reference: glibc's memchr over the same
//          bytes on the same threads (a vector scan that never finds its byte)
//   copy   GB/s copying `bytes` into a second buffer, counting the bytes read
//          and the bytes written (the STREAM convention); reference: memcpy
//          on the same threads and chunks
//   fma    GFLOP/s of float32 fused multiply-adds (2 flops per lane), twelve
//          independent accumulators per thread, nothing from memory
//
// Bandwidth drifts on a shared machine, so a benchmark probes right before
// each timed section and divides by the figures of that probe:
//
//   bench::MachineProbe probe(ctx.device->pool(), ctx.library->isa());
//   const bench::ProbeFigures f = probe.measure();
//   ... timed section ...
//   std::printf("%.2f of read bandwidth\n", bytes_read / seconds / 1e9 / f.read.median);
//
// Every figure is taken `reps` times; a spread ((max - min) / median) above
// kSpreadWarning makes print_probe warn, since every target of the model
// benchmarks is a ratio to these figures.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace kelvo::gpu {
class KernelPool;
}

namespace kelvo::bench {

inline constexpr double kSpreadWarning = 0.10;

struct ProbeFigure {
  double median = 0, min = 0, max = 0;
  double reference = 0;  // the reference's median (0: none)

  double spread() const { return median > 0 ? (max - min) / median : 0; }
  static ProbeFigure of(std::vector<double> samples);
};

struct ProbeFigures {
  ProbeFigure read;  // GB/s
  ProbeFigure copy;  // GB/s, bytes read + bytes written
  ProbeFigure fma;   // GFLOP/s
  std::string isa;
  unsigned threads = 0;
  std::uint64_t bytes = 0;
  int reps = 0;
};

class MachineProbe {
 public:
  // Allocates and touches two buffers of `bytes` (rounded down to 4 KiB).
  // `isa` is the kernel library's path ("avx512", "avx2", "scalar"); an
  // unknown text or a path the processor lacks probes the widest it has.
  MachineProbe(gpu::KernelPool& pool, const std::string& isa, std::uint64_t bytes = 1ull << 30);
  ~MachineProbe();
  MachineProbe(const MachineProbe&) = delete;
  MachineProbe& operator=(const MachineProbe&) = delete;

  ProbeFigures measure(int reps = 7);

 private:
  gpu::KernelPool& pool_;
  int path_;  // 0 scalar, 1 avx2, 2 avx512
  std::string isa_;
  std::uint64_t bytes_;
  float* a_ = nullptr;
  float* b_ = nullptr;
};

// The figures as lines on `out`, with a warning line per figure whose spread
// is above kSpreadWarning.
void print_probe(const ProbeFigures& f, std::FILE* out);

}  // namespace kelvo::bench
