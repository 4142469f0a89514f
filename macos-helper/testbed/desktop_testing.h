// desktop_testing.h: the private desktop (testbed.sh) and child programs for
// the window and look tests. Test-only.
//
//   Child* bed = start_desktop("3300x2300");    // sets DISPLAY and the bus
//   Child fixture({KELVO_WINDOW_FIXTURE, "look"});
//   ASSERT_EQ(fixture.line(), "up");
#pragma once

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "macos-helper/testbed/child_process.h"

namespace kelvo::helper::testing {

// Starts testbed.sh with a screen of `size` and takes its environment into
// this process. Null (and a test failure) when it does not come up; the
// desktop goes when the child's input ends (`end(false)`).
inline Child* start_desktop(const std::string& size) {
  auto* bed = new Child({"/bin/sh", KELVO_TESTBED, size});
  for (std::string l = bed->line(); l != "ready"; l = bed->line()) {
    if (l.empty()) {
      ADD_FAILURE() << "the test bed did not come up";
      bed->end(true);
      delete bed;
      return nullptr;
    }
    const auto eq = l.find('=');
    ::setenv(l.substr(0, eq).c_str(), l.substr(eq + 1).c_str(), 1);
  }
  return bed;
}

}  // namespace kelvo::helper::testing
