// downloads_bench: the model store's download and hashing speed beside the
// command-line tools on the same file, in the same run.
//
// A file of 512 MiB of random bytes is served by the loopback test server.
//   download  DiskModelStore::download of a one-file model, from the call
//             until the job hands the model to verification (the part is
//             written and moved into place); reference: `curl -s -o` of the
//             same address into the same folder.
//   hashing   DiskModelStore::sha256 of the downloaded file (16 MiB chunks);
//             reference: `sha256sum` of the same file. Both read it from the
//             page cache.
// Each figure is the median of several runs; a ratio above 1 means slower.
// Target: each ratio (ours / tool) within 1.2.
//
//   bench_downloads [runs] [MiB]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "app/models/disk_model_store.h"
#include "app/services/json_text.h"
#include "app/services/settings.h"
#include "app/services/test_loop.h"
#include "bench/median_time.h"
#include "platform/http/test_server.h"

namespace {

using namespace kelvo;
using app::DiskModelStore;

int run(const std::string& command) { return std::system(command.c_str()); }

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  const long long mib = argc > 2 ? std::atoll(argv[2]) : 512;
  const long long size = mib << 20;

  char tmpl[] = "/tmp/kelvo-downloads-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const std::string top = tmpl;
  const std::string served = top + "/served.bin";
  {
    std::ofstream out(served, std::ios::binary);
    std::mt19937_64 g(5);
    std::vector<std::uint64_t> block(1 << 17);
    for (long long done = 0; done < size; done += 1 << 20) {
      for (auto& v : block) v = g();
      out.write(reinterpret_cast<const char*>(block.data()), 1 << 20);
    }
  }
  http::TestServer server;
  const std::string path = "/org/m/resolve/main/model.bin";
  server.serveFile(path, served);
  const std::string digest = DiskModelStore::sha256(served).value_or("");

  const app::Paths paths = app::Paths::at(top + "/support");
  paths.ensure();
  const std::string catalog = top + "/catalog.json";
  std::ofstream(catalog) << R"({"models": [{"id": "m", "engine_support": "yes", "size_bytes": )"
                         << size << R"(, "source": {"repo": "org/m", "revision": "main"},
      "files": [{"name": "model.bin", "size": )" << size << R"(, "sha256": ")" << digest
                         << R"("}]}]})";
  app::Settings settings("");
  app::TestLoop loop;
  DiskModelStore::Setup s;
  s.paths = paths;
  s.shippedCatalog = catalog;
  s.hubBase = server.url("/");
  s.protocols = "http";
  s.log = [](std::string) {};
  DiskModelStore store(settings, loop, s);
  bool handedOn = false;
  store.onChange = [&] { handedOn = handedOn || store.activeJobs().empty(); };

  const std::string model = paths.models + "/m/model.bin";
  // Timed by hand: each run's verification finishes outside its time.
  std::vector<double> times;
  for (int i = -1; i < runs; ++i) {
    std::filesystem::remove_all(paths.models + "/m");
    handedOn = false;
    const auto t0 = std::chrono::steady_clock::now();
    store.download("m", false);
    loop.runUntil([&] { return handedOn; }, 600);
    const auto t1 = std::chrono::steady_clock::now();
    if (i >= 0) times.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    loop.runUntil([&] { return store.isInstalled("m"); }, 600);
  }
  std::sort(times.begin(), times.end());
  const double ours = times[times.size() / 2];
  const std::string curlCmd = "curl -s -o '" + top + "/curl.bin' '" + server.url(path) + "'";
  const double tool = bench::median_ms(runs, [&] {
    std::filesystem::remove(top + "/curl.bin");
    run(curlCmd);
  });

  const double hashOurs = bench::median_ms(runs, [&] {
    if (DiskModelStore::sha256(model).value_or("") != digest) std::fprintf(stderr, "wrong digest\n");
  });
  const std::string sumCmd = "sha256sum '" + model + "' > /dev/null";
  const double hashTool = bench::median_ms(runs, [&] { run(sumCmd); });

  const double mb = static_cast<double>(size) / 1e6;
  std::printf("downloads_bench: %lld MiB, median of %d runs\n", mib, runs);
  std::printf("  download  ours %8.1f ms (%6.0f MB/s)  curl      %8.1f ms (%6.0f MB/s)  ratio %.2f\n",
              ours, mb / ours * 1e3, tool, mb / tool * 1e3, ours / tool);
  std::printf("  hashing   ours %8.1f ms (%6.0f MB/s)  sha256sum %8.1f ms (%6.0f MB/s)  ratio %.2f\n",
              hashOurs, mb / hashOurs * 1e3, hashTool, mb / hashTool * 1e3, hashOurs / hashTool);
  std::filesystem::remove_all(top);
  return 0;
}
