// help_test.cpp: redaction (home folder, host and user names as words, in
// any letter case, by user-perceived characters; e-mail pieces), which log
// lines a report may show, the excerpt's limits, the write test and the
// system version.
#include "app/coordinator/help.h"

#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "app/services/services_testing.h"

namespace kelvo::app {
namespace {

TEST(Help, Redaction) {
  const Help::Who who{"/home/Ann", "ann", "Orchard"};
  const struct {
    const char* text;
    const char* redacted;
  } rows[] = {
      {"/home/Ann/notes.txt and /HOME/ANN/x", "~/notes.txt and ~/x"},
      {"user ann, ANN and Ann!", "user [user], [user] and [user]!"},
      {"annals planning ann2 2ann ann_x", "annals planning ann2 2ann [user]_x"},
      {"Orchard's ORCHARD orchards", "[mac]'s [mac] orchards"},
      {"mail ann@example.org, now", "mail [email] now"},
      {"write to a.b@c.d, or @handle or x@localhost", "write to [email] or @handle or x@localhost"},
      {"two  spaces  stay", "two  spaces  stay"},
      {"line one ann\nline two ann@x.io", "line one [user]\nline two [email]"},
      {"", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(Help::redact(row.text, who), row.redacted);
  }
  // Names of one or two characters are never replaced; an empty home is
  // not looked for.
  EXPECT_EQ(Help::redact("al is on pc al", Help::Who{"", "al", "pc"}), "al is on pc al");
  // By characters: an accent is part of its letter, an emoji touches nothing.
  const Help::Who accented{"/home/jose\u0301", "jose\u0301", "h\u00e9l\u00e8ne"};
  EXPECT_EQ(Help::redact("JOSE\u0301 and jose here, H\u00c9L\u00c8NE\U0001F600!", accented),
            "[user] and jose here, [mac]\U0001F600!");
  EXPECT_EQ(Help::redact("/home/jose\u0301/a /home/jose/b", accented), "~/a /home/jose/b");
}

TEST(Help, ReplaceCaseInsensitively) {
  EXPECT_EQ(Help::replaceCI("abc", "", "x", true), "abc");
  EXPECT_EQ(Help::replaceCI("aaaa", "aa", "b", false), "bb");  // never overlapping
  EXPECT_EQ(Help::replaceCI("Stra\u00dfe STRASSE", "stra\u00dfe", "X", true), "X STRASSE");
  EXPECT_EQ(Help::replaceCI("x\xff" "ab", "ab", "Y", false), "x\ufffdY");  // repaired first
}

TEST(Help, LogExcerpt) {
  std::string log;
  for (int i = 0; i < 500; ++i) {
    log += "2026-01-01T00:00:00Z ";
    log += i % 5 == 0 ? "voice: line " : "engine: line ";
    log += std::to_string(i) + "\n";
  }
  log += "2026-01-01T00:00:00Z SQL ERROR (step) in: SELECT ann\n";
  log += "2026-01-01T00:00:00Z  \t \n";
  log += "loneword\n";
  const std::string excerpt = Help::logExcerpt(log, Help::Who{"/home/ann", "ann", ""});
  std::vector<std::string> lines;
  std::size_t from = 0;
  for (std::size_t at; (at = excerpt.find('\n', from)) != std::string::npos; from = at + 1) {
    lines.push_back(excerpt.substr(from, at - from));
  }
  lines.push_back(excerpt.substr(from));
  ASSERT_EQ(lines.size(), 160u);
  EXPECT_EQ(lines.back(), "loneword");
  EXPECT_EQ(lines.front(), "2026-01-01T00:00:00Z engine: line 302");  // the last 159 engine lines
  EXPECT_EQ(excerpt.find("voice"), std::string::npos);
  EXPECT_EQ(excerpt.find("SQL"), std::string::npos);

  const std::string longLine = "2026-01-01T00:00:00Z " + std::string(1000, 'e');
  EXPECT_EQ(Help::logExcerpt(longLine + "\n", Help::Who{}), longLine.substr(0, 300));
  EXPECT_EQ(Help::logExcerpt("", Help::Who{}), "");
  EXPECT_FALSE(Help::reportable("2026-01-01T00:00:00Z voice supervisor: started"));
  EXPECT_TRUE(Help::reportable("2026-01-01T00:00:00Z engine: voice"));
}

TEST(Help, WriteTestAndSystemVersion) {
  testing::TempFolder tmp;
  EXPECT_TRUE(Help::writable(tmp.path));
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path));  // the test file is gone
  EXPECT_FALSE(Help::writable(tmp.path + "/missing"));
  EXPECT_FALSE(Help::writable(""));
  EXPECT_TRUE(std::regex_match(Help::systemVersion(), std::regex("Linux [0-9]+\\.[0-9]+\\.[0-9]+")))
      << Help::systemVersion();
}

}  // namespace
}  // namespace kelvo::app
