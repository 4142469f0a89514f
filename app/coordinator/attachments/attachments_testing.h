// attachments_testing.h: the fixtures of the attachment tests.
//
//   std::string bytes = fixture("book.xlsx");   // testdata/, made by
//                                               // scripts/gen_attachment_fixtures
// Test-only.
#pragma once

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace kelvo::app::AttachedFiles::testing {

// PATH set to one folder for the life of this object: which ".doc"
// converters exist is then the test's choice, not the machine's.
struct PathOf {
  explicit PathOf(const std::string& folder) {
    if (const char* p = std::getenv("PATH")) old = p;
    ::setenv("PATH", folder.c_str(), 1);
  }
  ~PathOf() { ::setenv("PATH", old.c_str(), 1); }
  PathOf(const PathOf&) = delete;
  PathOf& operator=(const PathOf&) = delete;
  std::string old;
};

inline std::string fixturePath(const std::string& name) {
  return std::string(KELVO_SOURCE_DIR) + "/testdata/" + name;
}

inline std::string fixture(const std::string& name) {
  std::ifstream in(fixturePath(name), std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace kelvo::app::AttachedFiles::testing
