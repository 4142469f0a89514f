// tevora_helper.cpp: see tevora_helper.h.
#include "voice/speech/tevora_helper.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>

#ifndef KELVO_BUILD_BIN_DIR
#error "KELVO_BUILD_BIN_DIR must name the build's program folder"
#endif

namespace kelvo::tevora_helper {

namespace fs = std::filesystem;

namespace {

bool regular_file(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<fs::path> own_folder() {
  char exe[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return std::nullopt;
  const fs::path self(std::string(exe, static_cast<std::size_t>(n)));
  if (!self.has_parent_path()) return std::nullopt;
  return self.parent_path();
}

}  // namespace

std::optional<fs::path> path() {
  if (const char* chosen = std::getenv("TEVORA_MACOS_HELPER")) {
    if (regular_file(chosen)) return fs::path(chosen);
    return std::nullopt;
  }
  if (auto folder = own_folder()) {
    const fs::path beside = *folder / kHelperProgram;
    if (regular_file(beside)) return beside;
  }
  const fs::path built = fs::path(KELVO_BUILD_BIN_DIR) / kHelperProgram;
  if (regular_file(built)) return built;
  return std::nullopt;
}

bool Helper::present() { return path().has_value(); }

}  // namespace kelvo::tevora_helper
