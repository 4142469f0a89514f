// coordinator_bench.cpp: the page-event road of long chat runs on the real
// `kelvo-engine --mock` (pacing on: its default latency and feed times).
//
// For each run it measures, in the same run:
//   engine   the run's own seconds (the result's timings.total_s, else the
//            wall time from send to the stored answer): the reference;
//   host     the main loop's seconds inside the coordinator's event routing
//            (engine frame parsed -> recording line, answer, merged page
//            event) plus the page batches' delivery;
//   cpu      the whole application process's CPU seconds over the run
//            (reader threads parsing frames, main loop, log included);
// and reports events per second, host microseconds per event, and the
// ratios host / engine and cpu / engine. Target: the application adds less
// than 5% to the engine's time.
//
//   build-bench/bin/bench_coordinator [runs]     (default 3)
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/coordinator/coordinator.h"
#include "app/services/glib_loop.h"
#include "app/services/json_text.h"

namespace {

using namespace kelvo;
using namespace kelvo::app;
using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double cpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Page final : PageHost {
  void send(std::vector<json::Value> batch) override {
    const Clock::time_point start = Clock::now();
    ++batches;
    events += batch.size();
    for (const json::Value& ev : batch) {
      if (ev["kind"].as_string("") == "run" && ev["ev"]["type"].as_string("") == "result") {
        result = ev["ev"];
      }
    }
    spent += Clock::now() - start;
  }
  void saved() override {}
  AttachedFiles::OpenPanel* openPanel() override { return nullptr; }
  Export::SavePanel* savePanel() override { return nullptr; }
  std::size_t batches = 0, events = 0;
  Clock::duration spent{};
  json::Value result;
};

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const std::filesystem::path bin = std::filesystem::canonical("/proc/self/exe").parent_path();
  char pattern[] = "/tmp/kelvo-bench-XXXXXX";
  const char* folder = ::mkdtemp(pattern);
  if (folder == nullptr) return 1;
  const std::string support = std::string(folder) + "/support";
  std::filesystem::create_directories(support);
  {
    FILE* f = std::fopen((support + "/settings.json").c_str(), "w");
    std::fputs(R"({"mock": true, "max_lines": 8, "judge": "off", "keep_loaded_min": 0})", f);
    std::fclose(f);
  }

  GLibLoop loop;
  Coordinator::Setup setup;
  setup.paths = Paths::at(support);
  setup.engine = (bin / "kelvo-engine").string();
  setup.voice.executable = std::string(folder) + "/none";
  setup.voice.support = support;
  setup.voice.log = [](std::string) {};
  setup.log = [](std::string) {};
  Coordinator core(loop, setup);
  auto page = std::make_shared<Page>();
  core.ui = page;

  std::size_t routed = 0;
  Clock::duration routing{};
  auto route = core.engine().onEvent;
  core.engine().onEvent = [&](const json::Value& ev) {
    const Clock::time_point start = Clock::now();
    route(ev);
    routing += Clock::now() - start;
    ++routed;
  };

  // One pass of the loop drives everything (the loop runs once): a poll
  // every 10 ms moves through ready -> send -> answer stored -> last batch,
  // once per run, then quits.
  std::printf("%-4s %8s %8s %10s %10s %12s %9s %9s\n", "run", "events", "batches", "engine s",
              "events/s", "host us/ev", "host %", "cpu %");
  std::vector<double> hostShares, cpuShares;
  enum class Phase { ready, answer, batch } phase = Phase::ready;
  int done = 0;
  std::string conv, message;
  double cpu0 = 0;
  Clock::time_point start;
  bool failed = false;
  const auto sendOne = [&] {
    json::Value args = json::Value::object();
    args.set("conv", conv);
    args.set("effort", "deep");
    args.set("text", "Write a long, careful comparison of three ways to plan a garden, run " +
                         std::to_string(done) + ", with the trade-offs of each in detail.");
    routed = 0;
    routing = {};
    page->events = page->batches = 0;
    page->spent = {};
    page->result = json::Value();
    cpu0 = cpuSeconds();
    start = Clock::now();
    core.handle("chat.send", args, [&](std::optional<json::Value> r, std::optional<AppError> e) {
      if (e) std::fprintf(stderr, "send failed: %s\n", e->message.c_str());
      if (r) message = (*r)["message"]["id"].as_string("");
    });
    phase = Phase::answer;
  };
  loop.every(0.01, [&] {
    if (failed || done == runs) return;
    if (phase == Phase::ready) {
      if (core.engine().state() != EngineSupervisor::State::ready) return;
      if (conv.empty()) {
        core.handle("conv.create", json::Value::object(),
                    [&](std::optional<json::Value> r, std::optional<AppError>) {
                      conv = (*r)["id"].as_string("");
                    });
      }
      sendOne();
    } else if (phase == Phase::answer) {
      if (!core.runs().empty()) return;  // cheap: no query while the run goes on
      const std::optional<Store::Row> row = core.store().message(message);
      const std::string status = row ? (*row)["status"].as_string("") : "gone";
      if (status == "running") return;
      if (status != "done") {
        std::fprintf(stderr, "the run did not finish: %s\n", row ? jsonString(*row).c_str() : "gone");
        failed = true;
        loop.quit();
        return;
      }
      phase = Phase::batch;
    } else if (page->result.is_object()) {
      const double wall = seconds(Clock::now() - start);
      const double cpu = cpuSeconds() - cpu0;
      const json::Value& total = page->result["timings"]["total_s"];
      const double engine = total.is_number() && total.as_number(0) > 0 ? total.as_number(0) : wall;
      const double host = seconds(routing + page->spent);
      hostShares.push_back(100.0 * host / engine);
      cpuShares.push_back(100.0 * cpu / engine);
      std::printf("%-4d %8zu %8zu %10.3f %10.0f %12.2f %8.2f%% %8.2f%%\n", done + 1, routed,
                  page->batches, engine, static_cast<double>(routed) / engine,
                  1e6 * host / static_cast<double>(std::max<std::size_t>(routed, 1)),
                  hostShares.back(), cpuShares.back());
      if (++done == runs) {
        loop.quit();
      } else {
        phase = Phase::ready;
      }
    }
  });
  core.start();
  loop.run();
  if (failed) return 1;
  std::sort(hostShares.begin(), hostShares.end());
  std::sort(cpuShares.begin(), cpuShares.end());
  std::printf("median: host %.2f%%, whole application cpu %.2f%% of the engine's time "
              "(target < 5%%)\n",
              hostShares[hostShares.size() / 2], cpuShares[cpuShares.size() / 2]);
  core.quit();
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  return 0;
}
