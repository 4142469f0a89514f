// machine_probe.cpp: the read, copy and FMA probes on the kernel pool.
//
// The vector loops are compiled per path with function target attributes and
// chosen at run time, so the probe measures the instructions the kernel
// library runs. Work is cut into chunks claimed by whichever pool thread is
// free, so a slow thread costs its share, not a whole slice.
#include "bench/machine_probe.h"

#include <immintrin.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "platform/gpu/kernel_pool.h"

namespace kelvo::bench {
namespace {

// Times five workloads on the pool and turns each into a rate. The constructor fixes the
// instruction path and fills both buffers, and measure then cuts them into chunks indexed by task
// number, so tasks write disjoint ranges and need no lock. Each timed region returns seconds,
// which divide a known count of bytes or flops. The samples are reduced to median, min and max,
// and print_probe lays them out. Buffer a_ must keep the constructor's ones, because the read and
// scan tasks depend on those values.
constexpr std::uint64_t kChunk = 4ull << 20;  // bytes a task reads or copies
// Each accumulator is its own dependency chain: a multiply-add waits only for the previous value
// of the same accumulator, so the other eleven can overlap with it. The flop count in measure uses
// this constant too, so both change together.
constexpr int kFmaAccumulators = 12;

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// --- read --------------------------------------------------------------

float read_scalar(const float* p, std::uint64_t n) {
  // Four separate sums keep one addition from waiting on the one before. A tail of n % 4 floats is
  // not read; measure passes 1048576 floats per chunk, which divides evenly by the 4, 32 and 64 of
  // the three read loops.
  float s0 = 0, s1 = 0, s2 = 0, s3 = 0;
  for (std::uint64_t i = 0; i + 4 <= n; i += 4) {
    s0 += p[i];
    s1 += p[i + 1];
    s2 += p[i + 2];
    s3 += p[i + 3];
  }
  return s0 + s1 + s2 + s3;
}

__attribute__((target("avx2,fma"))) float read_avx2(const float* p, std::uint64_t n) {
  __m256 s0 = _mm256_setzero_ps(), s1 = s0, s2 = s0, s3 = s0;
  for (std::uint64_t i = 0; i + 32 <= n; i += 32) {
    s0 = _mm256_add_ps(s0, _mm256_loadu_ps(p + i));
    s1 = _mm256_add_ps(s1, _mm256_loadu_ps(p + i + 8));
    s2 = _mm256_add_ps(s2, _mm256_loadu_ps(p + i + 16));
    s3 = _mm256_add_ps(s3, _mm256_loadu_ps(p + i + 24));
  }
  float lanes[8];
  _mm256_storeu_ps(lanes, _mm256_add_ps(_mm256_add_ps(s0, s1), _mm256_add_ps(s2, s3)));
  return lanes[0] + lanes[7];
}

__attribute__((target("avx512f"))) float read_avx512(const float* p, std::uint64_t n) {
  __m512 s0 = _mm512_setzero_ps(), s1 = s0, s2 = s0, s3 = s0;
  for (std::uint64_t i = 0; i + 64 <= n; i += 64) {
    s0 = _mm512_add_ps(s0, _mm512_loadu_ps(p + i));
    s1 = _mm512_add_ps(s1, _mm512_loadu_ps(p + i + 16));
    s2 = _mm512_add_ps(s2, _mm512_loadu_ps(p + i + 32));
    s3 = _mm512_add_ps(s3, _mm512_loadu_ps(p + i + 48));
  }
  float lanes[16];  // two lanes feed the sink: the sum only has to be used
  _mm512_storeu_ps(lanes, _mm512_add_ps(_mm512_add_ps(s0, s1), _mm512_add_ps(s2, s3)));
  return lanes[0] + lanes[15];
}

// --- copy --------------------------------------------------------------

void copy_scalar(float* d, const float* s, std::uint64_t n) {
  for (std::uint64_t i = 0; i < n; ++i) d[i] = s[i];
}

// Unlike copy_scalar, the vector copies leave a tail shorter than one step (32 floats here, 64 for
// AVX-512) uncopied, so n has to be a multiple of the step.
__attribute__((target("avx2"))) void copy_avx2(float* d, const float* s, std::uint64_t n) {
  for (std::uint64_t i = 0; i + 32 <= n; i += 32) {
    const __m256 a = _mm256_loadu_ps(s + i), b = _mm256_loadu_ps(s + i + 8);
    const __m256 c = _mm256_loadu_ps(s + i + 16), e = _mm256_loadu_ps(s + i + 24);
    _mm256_storeu_ps(d + i, a);
    _mm256_storeu_ps(d + i + 8, b);
    _mm256_storeu_ps(d + i + 16, c);
    _mm256_storeu_ps(d + i + 24, e);
  }
}

__attribute__((target("avx512f"))) void copy_avx512(float* d, const float* s, std::uint64_t n) {
  for (std::uint64_t i = 0; i + 64 <= n; i += 64) {
    const __m512 a = _mm512_loadu_ps(s + i), b = _mm512_loadu_ps(s + i + 16);
    const __m512 c = _mm512_loadu_ps(s + i + 32), e = _mm512_loadu_ps(s + i + 48);
    _mm512_storeu_ps(d + i, a);
    _mm512_storeu_ps(d + i + 16, b);
    _mm512_storeu_ps(d + i + 32, c);
    _mm512_storeu_ps(d + i + 48, e);
  }
}

// --- fma ---------------------------------------------------------------
// acc = acc x m + c converges to c / (1 - m): values stay normal and finite.

float fma_scalar(std::uint64_t steps) {
  float acc[kFmaAccumulators];
  // With m = 0.999 and c = 0.001 the fixed point is 1, so the starting values 0 to 11 drift
  // towards 1 and never leave that range: 11 becomes 10.99 after one step.
  for (int k = 0; k < kFmaAccumulators; ++k) acc[k] = static_cast<float>(k);
  const float m = 0.999f, c = 0.001f;
  for (std::uint64_t i = 0; i < steps; ++i) {
    for (int k = 0; k < kFmaAccumulators; ++k) acc[k] = acc[k] * m + c;
  }
  float s = 0;
  for (float v : acc) s += v;
  return s;
}

__attribute__((target("avx2,fma"))) float fma_avx2(std::uint64_t steps) {
  __m256 acc[kFmaAccumulators];
  for (int k = 0; k < kFmaAccumulators; ++k) acc[k] = _mm256_set1_ps(static_cast<float>(k));
  const __m256 m = _mm256_set1_ps(0.999f), c = _mm256_set1_ps(0.001f);
  for (std::uint64_t i = 0; i < steps; ++i) {
#pragma GCC unroll 12
    for (int k = 0; k < kFmaAccumulators; ++k) acc[k] = _mm256_fmadd_ps(acc[k], m, c);
  }
  __m256 s = acc[0];
  for (int k = 1; k < kFmaAccumulators; ++k) s = _mm256_add_ps(s, acc[k]);
  // Every lane started from the same broadcast value and had the same operations, so one lane
  // stands for all, and the sum makes it depend on all twelve accumulators.
  return _mm256_cvtss_f32(s);
}

__attribute__((target("avx512f"))) float fma_avx512(std::uint64_t steps) {
  __m512 acc[kFmaAccumulators];
  for (int k = 0; k < kFmaAccumulators; ++k) acc[k] = _mm512_set1_ps(static_cast<float>(k));
  const __m512 m = _mm512_set1_ps(0.999f), c = _mm512_set1_ps(0.001f);
  for (std::uint64_t i = 0; i < steps; ++i) {
#pragma GCC unroll 12
    for (int k = 0; k < kFmaAccumulators; ++k) acc[k] = _mm512_fmadd_ps(acc[k], m, c);
  }
  __m512 s = acc[0];
  for (int k = 1; k < kFmaAccumulators; ++k) s = _mm512_add_ps(s, acc[k]);
  float lanes[16];
  _mm512_storeu_ps(lanes, s);
  return lanes[0] + lanes[15];
}

// Paths are numbered by width, which lets path_of cap a request with a plain min. The AVX2 path
// requires FMA as well, because read_avx2 and fma_avx2 are compiled for both.
int widest_path() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) return 2;
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return 1;
  return 0;
}

int path_of(const std::string& isa) {
  const int widest = widest_path();
  // Asking for "avx512" on a processor with only AVX2 and FMA gives min(2, 1) = 1; an unrecognised
  // text starts from the widest path.
  const int asked = isa == "avx512" ? 2 : isa == "avx2" ? 1 : isa == "scalar" ? 0 : widest;
  return std::min(asked, widest);
}

const char* path_name(int path) { return path == 2 ? "avx512" : path == 1 ? "avx2" : "scalar"; }

// A sample is kPasses parallel regions of `tasks` tasks back to back (tens of
// milliseconds, so one scheduling hiccup is a small part of it); seconds per
// region.
constexpr int kPasses = 8;
template <typename F>
double timed_region(gpu::KernelPool& pool, std::uint64_t tasks, F& f) {
  const double start = now();
  // The timing holds only if run returns after its last task has finished; the tasks also capture
  // the caller's locals by reference.
  for (int i = 0; i < kPasses; ++i) pool.run(tasks, f);
  return (now() - start) / kPasses;
}

}  // namespace

// Takes the samples by value because it sorts them. No samples gives an all-zero figure, and an
// even count takes the upper middle: index 2 of 4.
ProbeFigure ProbeFigure::of(std::vector<double> samples) {
  ProbeFigure f;
  if (samples.empty()) return f;
  std::sort(samples.begin(), samples.end());
  f.min = samples.front();
  f.max = samples.back();
  f.median = samples[samples.size() / 2];
  return f;
}

MachineProbe::MachineProbe(gpu::KernelPool& pool, const std::string& isa, std::uint64_t bytes)
    : pool_(pool), path_(path_of(isa)), isa_(path_name(path_)), bytes_(bytes / 4096 * 4096) {
  // With less than one chunk there would be no tasks and no bytes to divide by the time. The check
  // comes before any mapping, so there is nothing to release.
  if (bytes_ < kChunk) throw std::invalid_argument("machine probe: buffers below one chunk");
  for (float** p : {&a_, &b_}) {
    void* m = mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) throw std::runtime_error("machine probe: cannot map the buffers");
    // Only a hint, so its result is ignored. It comes before the first touch so that the page
    // faults in the fill can already use huge pages.
    madvise(m, bytes_, MADV_HUGEPAGE);
    *p = static_cast<float*>(m);
  }
  // Touch every page on the pool, as a kernel's first pass would.
  const std::uint64_t chunks = bytes_ / kChunk, per = kChunk / 4;
  // The writes matter: reading untouched anonymous memory would hit the shared zero page instead
  // of the buffer's own memory.
  auto fill = [&](std::uint64_t t) {
    for (std::uint64_t i = 0; i < per; ++i) {
      a_[t * per + i] = 1.0f;
      b_[t * per + i] = 0.0f;
    }
  };
  pool_.run(chunks, fill);
}

MachineProbe::~MachineProbe() {
  munmap(a_, bytes_);
  munmap(b_, bytes_);
}

ProbeFigures MachineProbe::measure(int reps) {
  ProbeFigures out;
  out.isa = isa_;
  out.threads = pool_.size();
  out.bytes = bytes_;
  out.reps = reps;
  // Only whole chunks are filled and measured. A 10 MiB buffer gives 2 chunks, so gb counts 8 MiB
  // and the last 2 MiB stay unused.
  const std::uint64_t chunks = bytes_ / kChunk, per = kChunk / 4;
  const double gb = static_cast<double>(chunks * kChunk) / 1e9;
  std::atomic<std::uint64_t> sink{0};

  auto read = [&](std::uint64_t t) {
    const float* p = a_ + t * per;
    const float s = path_ == 2 ? read_avx512(p, per) : path_ == 1 ? read_avx2(p, per) : read_scalar(p, per);
    // The sum of ones is positive, so this never fires, but the comparison uses the result and
    // keeps the compiler from dropping the loop.
    if (s == -1.0f) sink.fetch_add(1);
  };
  auto scan = [&](std::uint64_t t) {
    // 1.0f is the bytes 00 00 80 3f: a byte of 1 never occurs.
    if (std::memchr(a_ + t * per, 1, kChunk) != nullptr) sink.fetch_add(1);
  };
  auto copy = [&](std::uint64_t t) {
    const float* s = a_ + t * per;
    float* d = b_ + t * per;
    if (path_ == 2) {
      copy_avx512(d, s, per);
    } else if (path_ == 1) {
      copy_avx2(d, s, per);
    } else {
      copy_scalar(d, s, per);
    }
  };
  auto memcopy = [&](std::uint64_t t) { std::memcpy(b_ + t * per, a_ + t * per, kChunk); };

  // FMA: about half a millisecond per task on the widest path.
  const std::uint64_t tasks = 8ull * pool_.size(), steps = 200000;
  const int lanes = path_ == 2 ? 16 : path_ == 1 ? 8 : 1;
  // On path 2 with 4 threads: 32 tasks x 200000 steps x 12 accumulators x 16 lanes x 2 flops =
  // 2.4576 GFLOP per region.
  const double gflop = 2.0 * lanes * kFmaAccumulators * static_cast<double>(steps * tasks) / 1e9;
  auto fma = [&](std::uint64_t) {
    const float s = path_ == 2 ? fma_avx512(steps) : path_ == 1 ? fma_avx2(steps) : fma_scalar(steps);
    if (s == -1.0f) sink.fetch_add(1);
  };

  std::vector<double> r, rr, c, cr, f;
  for (int i = 0; i < reps; ++i) {  // interleaved, so a drift hits all alike
    r.push_back(gb / timed_region(pool_, chunks, read));
    rr.push_back(gb / timed_region(pool_, chunks, scan));
    c.push_back(2 * gb / timed_region(pool_, chunks, copy));
    cr.push_back(2 * gb / timed_region(pool_, chunks, memcopy));
    f.push_back(gflop / timed_region(pool_, tasks, fma));
  }
  out.read = ProbeFigure::of(r);
  // Set after the assignment above, which replaces the whole figure, including its reference.
  out.read.reference = ProbeFigure::of(rr).median;
  out.copy = ProbeFigure::of(c);
  out.copy.reference = ProbeFigure::of(cr).median;
  out.fma = ProbeFigure::of(f);
  return out;
}

void print_probe(const ProbeFigures& f, std::FILE* out) {
  std::fprintf(out, "machine probe: %u pool threads, path %s, %llu MiB buffers, %d repetitions\n",
               f.threads, f.isa.c_str(), static_cast<unsigned long long>(f.bytes >> 20), f.reps);
  struct Row {
    const char* name;
    const char* unit;
    const ProbeFigure* figure;
    const char* reference;
  } rows[] = {{"read", "GB/s", &f.read, "memchr"},
              {"copy", "GB/s", &f.copy, "memcpy"},
              {"fma", "GFLOP/s", &f.fma, nullptr}};
  for (const Row& row : rows) {
    const ProbeFigure& p = *row.figure;
    std::fprintf(out, "  %-5s %10.2f %-8s (min %.2f, max %.2f, spread %4.1f%%)", row.name, p.median, row.unit,
                 p.min, p.max, 100 * p.spread());
    // The fma row has no reference, and the check on p.reference avoids dividing by zero when no
    // samples were taken.
    if (row.reference != nullptr && p.reference > 0) {
      std::fprintf(out, "  reference %s %.2f %s, ratio %.3f", row.reference, p.reference, row.unit,
                   p.median / p.reference);
    }
    std::fputc('\n', out);
  }
  // A second pass keeps the warnings below the finished table. A median of 100 with min 95 and max
  // 107 spreads 0.12 and warns; exactly 0.10 does not.
  for (const Row& row : rows) {
    if (row.figure->spread() > kSpreadWarning) {
      std::fprintf(out,
                   "WARNING: the %s figure spreads %.1f%% over its repetitions (above %.0f%%): "
                   "ratios to it are uncertain by as much\n",
                   row.name, 100 * row.figure->spread(), 100 * kSpreadWarning);
    }
  }
}

}  // namespace kelvo::bench
