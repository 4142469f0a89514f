// services_testing.h: small helpers of the application's tests.
//
//   TempFolder tmp;                              // /tmp/kelvo-app-XXXXXX
//   Paths p = Paths::at(tmp.path + "/sup");      // removed with the folder
//   std::string text = readFile(p.logs + "/kelvo.log");
//
// Test-only; not part of any library.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace kelvo::app::testing {

// A fresh folder under `base` (/tmp unless told), removed with everything
// in it at the end.
struct TempFolder {
  explicit TempFolder(const std::string& base = "/tmp") {
    std::string name = base + "/kelvo-app-XXXXXX";
    EXPECT_NE(::mkdtemp(name.data()), nullptr);
    path = name;
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  std::string path;
};

// The whole file; empty when it cannot be read.
inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// The permission bits of `path`; -1 when it does not exist.
inline int modeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

inline bool isFolder(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace kelvo::app::testing
