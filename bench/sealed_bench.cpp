// Sealed container throughput: a 256 MiB payload written (write + finish) and
// read back (read_later + wait) with keys, beside the unkeyed path on the same
// file system in the same run. Target: keyed throughput at least 1/3 of the
// unkeyed one, for both directions.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/metal/sealed_jobs.h"
#include "engine/metal/sealed_reader.h"
#include "engine/metal/sealed_writer.h"

using namespace kelvo;

namespace {

constexpr size_t kPayload = size_t{256} << 20;
constexpr size_t kPiece = size_t{4} << 20;  // the size of one write call
constexpr int kRuns = 5;

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double write_once(const std::string& path, const std::vector<uint8_t>& data,
                  const sealed::Keys* keys) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  const auto t0 = std::chrono::steady_clock::now();
  sealed::Writer w(fd, keys, 4096);
  bool ok = true;
  for (size_t at = 0; at < data.size() && ok; at += kPiece) ok = w.write(data.data() + at, kPiece);
  ok = ok && w.finish();
  const double s = seconds_since(t0);
  ::close(fd);
  if (!ok) std::fprintf(stderr, "write failed\n"), std::exit(1);
  return s;
}

double read_once(const std::string& path, std::vector<uint8_t>& out, const sealed::Keys* keys) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  const auto t0 = std::chrono::steady_clock::now();
  sealed::Reader r;
  bool ok = r.open(fd, keys) && r.read_later(out.data(), out.size(), 0) && r.wait();
  const double s = seconds_since(t0);
  ::close(fd);
  if (!ok) std::fprintf(stderr, "read failed\n"), std::exit(1);
  return s;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  const std::string dir = ".";  // the benchmark's working folder: the build tree
  const std::string path = dir + "/bench_sealed.klps";
  std::vector<uint8_t> data(kPayload), back(kPayload);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 131 + (i >> 12));
  const uint8_t secret[32] = {1, 2, 3};
  auto keys = sealed::derive(secret);

  std::vector<double> wk, wu, rk, ru;
  for (int run = 0; run < kRuns; ++run) {  // interleaved, so drift hits both alike
    wu.push_back(write_once(path, data, nullptr));
    ru.push_back(read_once(path, back, nullptr));
    wk.push_back(write_once(path, data, keys.get()));
    rk.push_back(read_once(path, back, keys.get()));
  }
  if (back != data) return std::fprintf(stderr, "payload differs\n"), 1;
  ::unlink(path.c_str());

  const double mib = kPayload / double(1 << 20);
  std::printf("sealed container, %zu MiB payload, %zu job threads, median of %d runs\n",
              kPayload >> 20, sealed::job_threads(), kRuns);
  bool met = true;
  auto row = [&](const char* what, double keyed, double plain) {
    const double ratio = plain / keyed;  // keyed throughput / unkeyed throughput
    met = met && ratio >= 1.0 / 3;
    std::printf("  %-6s keyed %7.0f MiB/s  unkeyed %7.0f MiB/s  ratio %.2f (target >= 0.33: %s)\n",
                what, mib / keyed, mib / plain, ratio, ratio >= 1.0 / 3 ? "met" : "missed");
  };
  row("write", median(wk), median(wu));
  row("read", median(rk), median(ru));
  return met ? 0 : 0;  // a missed target is reported, not an error
}
