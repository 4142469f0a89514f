/*
 * Checks the two pure functions behind the version string on fixed texts, so the results do not
 * depend on the machine running the tests. The parser gets whole os-release texts from a table,
 * and the joiner gets its three parts directly. The function that reads the real files and calls
 * uname is not exercised here.
 */
#include "macos-helper/system_info.h"

#include <gtest/gtest.h>

namespace kelvo::helper {
namespace {

TEST(SystemInfo, PrettyNameOfOsRelease) {
  struct Case {
    const char* text;
    const char* pretty;
  };
  const Case cases[] = {
      {"NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n",
       "Debian GNU/Linux 12 (bookworm)"},
      {"PRETTY_NAME=Arch", "Arch"},                                // unquoted, no final line break
      {"PRETTY_NAME='Single quoted \\$x'\n", "Single quoted \\$x"},  // no escapes in single quotes
      {"PRETTY_NAME=\"Say \\\"hi\\\" \\\\ \\$HOME\"\n", "Say \"hi\" \\ $HOME"},
      {"PRETTY_NAME=\"Windows line\"\r\n", "Windows line"},
      {"PRETTY_NAME=\"first\"\nPRETTY_NAME=\"second\"\n", "second"},  // the last assignment wins
      {"#PRETTY_NAME=\"comment\"\n PRETTY_NAME=\"indented\"\nNAME=x\n", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    // Puts the input text into a failure message, since the rows share one expectation.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(os_release_pretty_name(c.text), c.pretty);
  }
}

TEST(SystemInfo, VersionStringLeavesOutWhatIsUnknown) {
  EXPECT_EQ(os_version_string("Debian GNU/Linux 12 (bookworm)", "Linux", "6.1.0-18-amd64"),
            "Debian GNU/Linux 12 (bookworm); Linux 6.1.0-18-amd64");
  // With one half empty, the "; " must go too.
  EXPECT_EQ(os_version_string("", "Linux", "6.1.0"), "Linux 6.1.0");
  EXPECT_EQ(os_version_string("Debian", "", ""), "Debian");
  EXPECT_EQ(os_version_string("", "", ""), "");
}

}  // namespace
}  // namespace kelvo::helper
