// main.cpp: kelvo-engine's entry point.
//
// Reads the command line, finds the GPU kernel library and runs one mode:
// serving the pipe protocol (no mode word), "doctor", "run" or "verify".
//
// Exit status: 0 serve mode ended normally (end of input or shutdown);
// 2 the usage text was written, or a mode that this build does not have yet;
// 3 serve mode read a frame header over the size limit.
#include <csignal>
#include <cstdio>
#include <utility>

#include "engine/protocol/engine_config.h"
#include "engine/protocol/log.h"
#include "engine/protocol/server.h"

namespace {

int usage() {
  std::fwrite(kelvo::kUsage.data(), 1, kelvo::kUsage.size(), stderr);
  return 2;
}

int serve(kelvo::EngineConfig config) {
  if (config.mock && config.mock_options.empty()) {
    config.mock_options = kelvo::kDefaultMockOptions;
  }
  kelvo::log("serving the pipe protocol%s", config.mock ? " (mock engine)" : "");
  kelvo::Server server(std::move(config));
  return server.run();
}

}  // namespace

int main(int argc, char** argv) {
  // A write to a closed standard output must fail with EPIPE (the server then
  // sets stdout_gone) instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);

  kelvo::EngineConfig base;
  base.kernels = kelvo::default_kernels_path(kelvo::executable_dir(argc > 0 ? argv[0] : ""));
  kelvo::CommandLine line = kelvo::scan_command_line(argc, argv, std::move(base));
  if (line.usage) return usage();
  if (!line.mode.empty()) {
    std::fprintf(stderr, "kelvo-engine: %s is not available yet\n", line.mode.c_str());
    return 2;
  }
  if (!line.rest.empty()) return usage();
  return serve(std::move(line.config));
}
