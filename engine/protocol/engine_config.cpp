// engine_config.cpp: command-line scanning and the executable's folder.
#include "engine/protocol/engine_config.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <memory>

namespace kelvo {

// Turns argv into a CommandLine and locates the kernel library from the running executable's
// folder. The folder passes from executable_dir, which cuts it with folder_of, to
// default_kernels_path. That result belongs in the base config before scanning, so that a
// "--kernels" value replaces it. The functions share no state.
const std::string_view kUsage =
    "usage:\n"
    "  kelvo-engine [--mock] [--kernels PATH]   serve the pipe protocol on stdin/stdout\n"
    "  kelvo-engine doctor [--model DIR] [--mock]\n"
    "  kelvo-engine run --model DIR [--mock] [--effort auto|quick|balanced|deep] [--max-lines N]\n"
    "               [--no-exchange] [--context N] [--sequences N] [--min-context N] [--min-sequences N]\n"
    "               [--expert-cache-mb MB (-1: never stream)] [--selftest] [--json] [--latency MS]\n"
    "               [--decider checks|compare|both] [--answer-from best|blend] [--judge]\n"
    "               [--fanout off|auto|on] [--clarify]  (clarify: Auto may ask 2-3 questions first)\n"
    "               [--catalog advisors.json [--advisor ID] [--no-auto-playbooks]] [--seed HEX]\n"
    "               [--memory facts.json] [--learn [--fact-checks on|off|report]] \"question\"\n"
    "  kelvo-engine verify [--model DIR] [--mock] [--catalog catalog.json] [--repeat N] [--json]\n"
    "               [--out FILE] RECORDING.jsonl    run a recorded deliberation again; report the first divergence\n";

// An option with a value takes the next argument whatever it looks like: "--kernels --mock" sets
// kernels to "--mock" and leaves mock unchanged. When an option repeats, the last value wins.
CommandLine scan_command_line(int argc, const char* const* argv, EngineConfig base) {
  CommandLine line;
  line.config = std::move(base);
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Keeps argv[++i] below argc.
    const bool has_value = i + 1 < argc;
    if (arg == "--mock") {
      line.config.mock = true;
    } else if (arg == "--kernels" && has_value) {
      line.config.kernels = argv[++i];
    } else if (arg == "--mock-options" && has_value) {
      line.config.mock_options = argv[++i];
    } else if (arg == "--backend" || arg == "--device" || arg == "-h" || arg == "--help") {
      line.usage = true;
      return line;
    } else if (line.mode.empty() && (arg == "doctor" || arg == "run" || arg == "verify")) {
      // Once mode is set this branch is closed: "run doctor" gives mode "run" and rest {"doctor"}.
      line.mode = arg;
    } else {
      line.rest.emplace_back(arg);
    }
  }
  return line;
}

std::string folder_of(std::string_view path) {
  const std::size_t cut = path.find_last_of("/\\");
  if (cut == std::string_view::npos) return ".";
  // For "/kelvo-engine" the cut is 0 and the result is empty; default_kernels_path then still
  // forms "/kelvo.metallib".
  return std::string(path.substr(0, cut));
}

std::string executable_dir(const char* argv0) {
  // A std::string must not be built from null, so a null argv0 becomes empty text, for which
  // folder_of gives ".".
  const std::string fallback = argv0 ? argv0 : "";
  char link[4096];
  const ssize_t n = ::readlink("/proc/self/exe", link, sizeof link);
  // A result that fills the buffer may have been cut: treat it as a failure.
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof link) return folder_of(fallback);
  // readlink adds no terminating null, so the length must come from n.
  std::string path(link, static_cast<std::size_t>(n));
  // With a null buffer realpath allocates its result, which free must release; if it fails, the
  // link text stays in use.
  std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.c_str(), nullptr), &::free);
  if (resolved) path = resolved.get();
  if (path.empty()) path = fallback;
  return folder_of(path);
}

std::string default_kernels_path(const std::string& folder) {
  std::string beside = folder + "/kelvo.metallib";
  if (::access(beside.c_str(), R_OK) == 0) return beside;
  // The ".." stays in the returned text and is resolved when the path is used.
  std::string resources = folder + "/../Resources/kelvo.metallib";
  if (::access(resources.c_str(), R_OK) == 0) return resources;
  return beside;
}

}  // namespace kelvo
