// engine_config.h: the process settings of kelvo-engine and the command line
// that fills them.
//
// kelvo-engine has four modes: without a mode word it serves the pipe protocol
// on standard input and output; "doctor", "run" and "verify" are the others.
// Every mode receives an `EngineConfig` by value.
//
//   EngineConfig base;
//   base.kernels = default_kernels_path(executable_dir(argv[0]));
//   CommandLine line = scan_command_line(argc, argv, base);
//   if (line.usage) ...   // write kUsage to standard error, exit status 2
//
// Scanning compares each argument exactly, from argv[1] on:
//
//   argument                               effect
//   "--mock"                               config.mock = true
//   "--kernels" VALUE                      config.kernels = VALUE (consumed)
//   "--mock-options" VALUE                 config.mock_options = VALUE (consumed)
//   "--backend" "--device" "-h" "--help"   usage = true; scanning stops
//   "doctor" "run" "verify" (first one)    mode
//   anything else                          appended to rest, in order
//
// "--kernels" or "--mock-options" as the last argument has no value and goes to
// `rest`. The three options are taken out wherever they stand, also after the
// mode word; a second mode word and every option of a mode land in `rest`.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kelvo {

struct EngineConfig {
  bool mock = false;         // build the mock engine instead of the GPU engine
  std::string kernels;       // path of the GPU kernel library file
  std::string mock_options;  // JSON object text of mock options, as given
};

// The mock options that serve mode uses when "--mock" came without any (an
// empty text counts as absent).
inline constexpr std::string_view kDefaultMockOptions =
    "{\"latency_ms\":6,\"feed_us_per_token\":20}";

// The usage text (980 bytes), written unchanged to standard error.
extern const std::string_view kUsage;

// What the command line asks for.
struct CommandLine {
  EngineConfig config;            // the base settings with the options applied
  std::string mode;               // "doctor", "run", "verify", or empty: serve
  std::vector<std::string> rest;  // arguments no rule took, in order
  bool usage = false;             // the usage text was asked for
};

// Scans argv[1] .. argv[argc - 1] by the table above, starting from `base`.
CommandLine scan_command_line(int argc, const char* const* argv, EngineConfig base);

// The folder of the running executable, without a trailing separator: the
// resolved path of /proc/self/exe, else `argv0` (see folder_of).
std::string executable_dir(const char* argv0);

// Everything before the last "/" or "\\" of `path`; "." when it has neither.
std::string folder_of(std::string_view path);

// The kernel library path when "--kernels" is not given: "kelvo.metallib" in
// `folder` when readable, else "../Resources/kelvo.metallib" from `folder` when
// readable, else the first one anyway.
std::string default_kernels_path(const std::string& folder);

}  // namespace kelvo
