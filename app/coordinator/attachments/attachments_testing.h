// attachments_testing.h: the fixtures of the attachment tests.
//
//   std::string bytes = fixture("book.xlsx");   // testdata/, made by
//                                               // scripts/gen_attachment_fixtures
// Test-only.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace kelvo::app::AttachedFiles::testing {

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
