// bench_brenlow2_load: constructing a Brenlow 2 model (binding every weight
// of a Brenlow-2-Mini-shaped pack to views of the mapped file) plus
// warm_weights, against one sequential read of the same file, measured in
// the same run. The target is a ratio of at most 1.5: binding maps, it does
// not copy. It also checks that the only bytes allocated while binding are
// the unaligned tensor's copy and the message queries.
//
//   bench_brenlow2_load [--dir DIR] [--layers N] [--runs N] [--kernels PATH]
//
// DIR defaults to <build>/model-fixtures/brenlow2-mini; a folder already
// there is reused (delete it to rewrite it). --layers writes a shorter
// model of the same widths (its core shrunk to fit).
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/median_time.h"
#include "engine/metal/metal_ctx.h"
#include "engine/models/brenlow2.h"
#include "engine/models/testing/brenlow2_folder.h"

namespace {

using kelvo::fixtures::Brenlow2Spec;

// Reads the whole file once in 8 MiB pieces; the bytes read.
std::uint64_t read_all(const std::string& path) {
  static std::vector<char> block(8u << 20);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t got = ::read(fd, block.data(), block.size());
    if (got <= 0) break;
    total += static_cast<std::uint64_t>(got);
  }
  ::close(fd);
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = KELVO_BENCH_BUILD_DIR "/model-fixtures/brenlow2-mini";
  std::string kernels;
  int layers = 24, runs = 5;
  for (int i = 1; i < argc; ++i) {
    const bool more = i + 1 < argc;
    if (std::strcmp(argv[i], "--dir") == 0 && more) {
      dir = argv[++i];
    } else if (std::strcmp(argv[i], "--layers") == 0 && more) {
      layers = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--runs") == 0 && more) {
      runs = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--kernels") == 0 && more) {
      kernels = argv[++i];
    } else {
      std::fprintf(stderr, "usage: bench_brenlow2_load [--dir DIR] [--layers N] [--runs N] [--kernels PATH]\n");
      return 2;
    }
  }
  const Brenlow2Spec shape = kelvo::fixtures::brenlow2_mini(layers);
  const std::string file = dir + "/model.safetensors";
  if (!std::filesystem::exists(file)) {
    const auto t0 = std::chrono::steady_clock::now();
    kelvo::fixtures::write_brenlow2_folder(dir, shape);
    std::printf("wrote %s in %.1f s\n", dir.c_str(),
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  const std::uint64_t bytes = std::filesystem::file_size(file);
  const kelvo::json::Value config = kelvo::fixtures::brenlow2_config(shape);

  kelvo::metal::MetalCtx ctx(kelvo::metal::find_metallib(kernels));
  std::uint64_t allocated = 0, expected = 0, weight_bytes = 0;
  const double model_ms = kelvo::bench::median_ms(runs, [&] {
    const std::uint64_t before = ctx.allocated_bytes;
    kelvo::Brenlow2 model(ctx, dir, config, 0);
    model.warm_weights();
    allocated = ctx.allocated_bytes - before;
    weight_bytes = model.weight_bytes();
    expected = 0;
    for (const kelvo::TensorRef* t : model.bound()) {
      if (t->offset % 16 != 0) expected += t->nbytes;
    }
    const std::uint64_t C = static_cast<std::uint64_t>(shape.core_end - shape.core_start);
    expected += static_cast<std::uint64_t>(shape.hidden) * C * 16;
  });
  const double read_ms = kelvo::bench::median_ms(runs, [&] {
    if (read_all(file) != bytes) std::fprintf(stderr, "short read of %s\n", file.c_str());
  });
  const double ratio = model_ms / read_ms;
  std::printf("%-28s %10s %10s\n", "", "ms", "GB/s");
  std::printf("%-28s %10.1f %10.2f\n", "read of the file (reference)", read_ms, bytes / read_ms / 1e6);
  std::printf("%-28s %10.1f %10.2f\n", "construction + warm_weights", model_ms, bytes / model_ms / 1e6);
  std::printf("file %.2f GB, weights %.2f GB; ratio %.3f (target <= 1.5): %s\n", bytes / 1e9, weight_bytes / 1e9,
              ratio, ratio <= 1.5 ? "met" : "MISSED");
  std::printf("allocated while binding %llu bytes, unaligned copies + message queries %llu: %s\n",
              static_cast<unsigned long long>(allocated), static_cast<unsigned long long>(expected),
              allocated == expected ? "no other copies" : "OTHER COPIES");
  return ratio <= 1.5 && allocated == expected ? 0 : 1;
}
