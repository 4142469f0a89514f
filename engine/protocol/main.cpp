// main.cpp: kelvo-engine's entry point.
//
// Reads the command line, finds the GPU kernel library and runs one mode:
// serving the pipe protocol (no mode word), "doctor", "run" or "verify".
//
// Exit status: 0 serve mode ended normally (end of input or shutdown);
// 2 the usage text was written; 3 serve mode read a frame header over the
// size limit; the modes return their own (doctor.h, run_command.h, verify.h).
#include <csignal>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "engine/mock/tools/run_command.h"
#include "engine/mock/tools/verify.h"
#include "engine/protocol/server/doctor.h"
#include "engine/protocol/engine_config.h"
#include "engine/protocol/server/engine_factory.h"
#include "engine/protocol/log.h"
#include "engine/protocol/request_decode.h"
#include "engine/protocol/server/server.h"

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

// verify loads through make_engine with this process's settings, without
// progress reports or a device record, and decodes requests as the pipe does.
int verify(const kelvo::EngineConfig& config, const char* argv0,
           const std::vector<std::string>& rest) {
  kelvo::worker::VerifyEnv env;
  env.mock = config.mock;
  env.exe_dir = kelvo::executable_dir(argv0);
  env.engine_factory = [config](const kelvo::json::Value& load) {
    return kelvo::make_engine(config, load, {}, nullptr);
  };
  env.request_factory = [](const kelvo::json::Value& request) {
    return kelvo::worker::request_from(request);
  };
  return kelvo::worker::cmd_verify(env, rest);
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
  if (line.mode == "doctor") return kelvo::cmd_doctor(line.config, line.rest);
  if (line.mode == "run") return kelvo::cmd_run(line.config, line.rest);
  if (line.mode == "verify") return verify(line.config, argc > 0 ? argv[0] : "", line.rest);
  if (!line.rest.empty()) return usage();
  return serve(std::move(line.config));
}
