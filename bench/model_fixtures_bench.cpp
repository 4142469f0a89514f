// bench_model_fixtures: writes the real-shape model folders (Qwen3.5-0.8B and
// 2B shapes, codes drawn from a seeded generator) into the build tree, where
// the model benchmarks find them, and reports how fast they were written
// beside a plain sequential write of the same number of bytes to the same
// disk, measured in the same run.
//
//   bench_model_fixtures [--dir DIR] [--keep]
//
// DIR defaults to <build>/model-fixtures; the folders are qwen35-0.8b and
// qwen35-2b. With --keep, folders already written for the same spec are
// reused (ensure_model_folder) and only new ones are timed.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/models/testing/model_folder.h"

namespace {

// Seconds to write `bytes` of a repeating pattern to `path` in 8 MiB pieces,
// with the same stdio path the writer uses, then remove it.
double plain_write(const std::string& path, std::uint64_t bytes) {
  std::vector<unsigned char> block(8u << 20);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<unsigned char>(i * 131);
  const auto start = std::chrono::steady_clock::now();
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return 0;
  for (std::uint64_t done = 0; done < bytes;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), bytes - done));
    if (std::fwrite(block.data(), 1, n, f) != n) break;
    done += n;
  }
  std::fclose(f);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::filesystem::remove(path);
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = KELVO_BENCH_BUILD_DIR "/model-fixtures";
  bool keep = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--dir") == 0 && i + 1 < argc) {
      dir = argv[++i];
    } else if (std::strcmp(argv[i], "--keep") == 0) {
      keep = true;
    } else {
      std::fprintf(stderr, "usage: bench_model_fixtures [--dir DIR] [--keep]\n");
      return 2;
    }
  }
  std::filesystem::create_directories(dir);
  struct Folder {
    const char* name;
    kelvo::fixtures::ModelSpec spec;
  };
  const Folder folders[] = {{"qwen35-0.8b", kelvo::fixtures::qwen35_0_8b()},
                            {"qwen35-2b", kelvo::fixtures::qwen35_2b()}};
  std::printf("%-12s %10s %9s %9s %12s %7s\n", "folder", "MB", "write s", "MB/s", "plain MB/s", "ratio");
  for (const Folder& f : folders) {
    const std::string path = dir + "/" + f.name;
    const kelvo::fixtures::WrittenModel m =
        keep ? kelvo::fixtures::ensure_model_folder(path, f.spec) : kelvo::fixtures::write_model_folder(path, f.spec);
    const double mb = static_cast<double>(m.bytes) / 1e6;
    if (m.seconds == 0) {
      std::printf("%-12s %10.1f %9s (kept)\n", f.name, mb, "-");
      continue;
    }
    const double plain = plain_write(dir + "/plain-write.bin", m.bytes);
    std::printf("%-12s %10.1f %9.2f %9.0f %12.0f %7.2f\n", f.name, mb, m.seconds, mb / m.seconds, mb / plain,
                plain / m.seconds);
  }
  return 0;
}
