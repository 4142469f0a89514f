// tevora_helper.h: finding the macOS helper executable, the
// tevora-macos-helper program that serves Neural Engine speech.
//
// path():
//   1. TEVORA_MACOS_HELPER set: its value when it names an existing regular
//      file, else none (nothing else is tried);
//   2. else "tevora-macos-helper" in the running program's own folder, when
//      it is a regular file;
//   3. else "tevora-macos-helper" in the build's program folder (build/bin,
//      fixed when the voice process is built: a developer build's output),
//      when it is a regular file;
//   4. else none.
//
// Thread safety: may be called from any thread; the environment and the
// disk are read at each call.
#pragma once

#include <filesystem>
#include <optional>

namespace kelvo::tevora_helper {

inline constexpr const char* kHelperProgram = "tevora-macos-helper";

std::optional<std::filesystem::path> path();

// The client of one helper process. Only the executable test lives here so
// far.
class Helper {
 public:
  // path() finds an executable (no Helper is looked at).
  static bool present();
};

}  // namespace kelvo::tevora_helper
