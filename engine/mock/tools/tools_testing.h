// tools_testing.h: small helpers of the run and verify tool tests.
//
//   TempDir dir;                              // /tmp/kelvo-tools-XXXXXX
//   std::string rec = dir.file("run.jsonl");  // removed with the folder
//   SCOPED_TRACE(args_text({"verify", rec}));
//
// Test-only; not part of any library.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kelvo::testing {

// A fresh folder under /tmp; it and the files named through it are removed at
// the end of its life.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/kelvo-tools-XXXXXX";
    EXPECT_NE(::mkdtemp(tmpl), nullptr);
    path = tmpl;
  }
  ~TempDir() {
    for (const std::string& f : files_) ::unlink(f.c_str());
    ::rmdir(path.c_str());
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The path of `name` inside the folder.
  std::string file(const std::string& name) {
    files_.push_back(path + "/" + name);
    return files_.back();
  }

  std::string path;

 private:
  std::vector<std::string> files_;
};

// Arguments as one trace text: "[a][b c][]".
inline std::string args_text(const std::vector<std::string>& args) {
  std::string out;
  for (const std::string& a : args) out += "[" + a + "]";
  return out;
}

}  // namespace kelvo::testing
