// support_folder_test.cpp: which variable names the support folder.
#include "platform/folders/support_folder.h"

#include <gtest/gtest.h>

namespace kelvo::platform {
namespace {

// One table drives support_folder_of directly, so the process environment is neither read nor
// changed. Each row gives the three values, with nullptr for an unset variable, and the folder
// expected from them.
TEST(SupportFolder, FirstUsableVariableWins) {
  struct Row {
    const char* name;
    const char* support;  // KELVO_SUPPORT
    const char* xdg;      // XDG_DATA_HOME
    const char* home;     // HOME
    const char* want;
  };
  // Rows cover both precedence and fall-through: a relative XDG_DATA_HOME with an empty HOME
  // passes every rule by and ends in the empty text.
  const Row rows[] = {
      {"KELVO_SUPPORT over everything", "/sup", "/xdg", "/home/u", "/sup"},
      {"KELVO_SUPPORT taken as it stands", "rel/sup", nullptr, nullptr, "rel/sup"},
      {"empty KELVO_SUPPORT is unset", "", "/xdg", "/home/u", "/xdg/Kelvo"},
      {"absolute XDG_DATA_HOME", nullptr, "/xdg", "/home/u", "/xdg/Kelvo"},
      {"relative XDG_DATA_HOME ignored", nullptr, "rel", "/home/u", "/home/u/.local/share/Kelvo"},
      {"empty XDG_DATA_HOME ignored", nullptr, "", "/home/u", "/home/u/.local/share/Kelvo"},
      {"home only", nullptr, nullptr, "/home/u", "/home/u/.local/share/Kelvo"},
      {"empty HOME is unset", nullptr, "rel", "", ""},
      {"nothing set: no folder", nullptr, nullptr, nullptr, ""},
  };
  for (const Row& row : rows) {
    // Names the row in a failure message, since the loop shares one EXPECT_EQ.
    SCOPED_TRACE(row.name);
    EXPECT_EQ(support_folder_of(row.support, row.xdg, row.home), row.want);
  }
}

}  // namespace
}  // namespace kelvo::platform
