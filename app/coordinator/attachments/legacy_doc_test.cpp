// Tests of the ".doc" converters, run for real as child processes: stand-in
// antiword and catdoc scripts on a PATH of their own.
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "app/coordinator/attachments/attached_files.h"
#include "app/coordinator/attachments/attachments_testing.h"
#include "app/coordinator/attachments/document_text.h"
#include "app/services/services_testing.h"

namespace kelvo::app::AttachedFiles {
namespace {

using kelvo::app::testing::TempFolder;
using testing::PathOf;

// Writes small shell scripts that play the converters and checks what comes back, first through
// textResult with PATH pointing at one folder at a time, then through runConverter with full
// script paths. The scripts call cat, sleep, head and tr by absolute path, so they work whatever
// PATH holds.
void script(const std::string& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  ::chmod(path.c_str(), 0700);
}

// Flattens either alternative to a tagged string, so one comparison covers both the kind of result
// and its text or code.
std::string outcome(const TextResult& r) {
  if (const std::string* t = std::get_if<std::string>(&r)) return "text:" + *t;
  return "error:" + std::get<AppError>(r).code;
}

TEST(LegacyDoc, ConvertersAreTriedInTurnAndMissingOnesGiveLegacyDoc) {
  TempFolder none, first, second;
  // antiword gets "-m UTF-8.txt -w 0 FILE", catdoc "-d utf-8 -w FILE".
  script(first.path + "/antiword", "[ \"$1$2$3$4\" = '-mUTF-8.txt-w0' ] || exit 3\n"
                                   "printf 'antiword:'; /bin/cat \"$5\"");
  // A failing exit status makes docText drop this converter and go on to catdoc.
  script(second.path + "/antiword", "exit 1");
  script(second.path + "/catdoc", "[ \"$1$2$3\" = '-dutf-8-w' ] || exit 3\n"
                                  "printf 'catdoc:'; /bin/cat \"$4\"");
  {
    PathOf path(none.path);
    EXPECT_EQ(outcome(textResult("body", "old.doc")), "error:legacy_doc");
  }
  {
    PathOf path(first.path);
    EXPECT_EQ(outcome(textResult("body", "old.doc")), "text:antiword:body");
  }
  {
    PathOf path(second.path);
    // The upper-case name shows that the extension is matched without regard to case.
    EXPECT_EQ(outcome(textResult("body", "OLD.DOC")), "text:catdoc:body");
  }
  {
    // A converter's blank output is a blank document.
    TempFolder blank;
    // Blank output with exit status 0 still counts as success in docText, so the blank text itself
    // leads to "empty" rather than "legacy_doc".
    script(blank.path + "/antiword", "printf '  \\n'");
    PathOf path(blank.path);
    EXPECT_EQ(outcome(textResult("body", "old.doc")), "error:empty");
  }
}

TEST(LegacyDoc, SlowConvertersAreKilledAndLongOutputIsCut) {
  TempFolder tmp;
  // With exec, sleep takes over the shell's process, so the kill reaches it directly and no child
  // is left running.
  script(tmp.path + "/slow", "exec /bin/sleep 30");
  script(tmp.path + "/chatty", "/usr/bin/head -c 9000000 /dev/zero | /usr/bin/tr '\\000' a");
  // Octal 351 is byte 0xE9, "é" in Latin-1 and not valid UTF-8 on its own, so the output has to be
  // decoded rather than passed through.
  script(tmp.path + "/latin1", "printf 'caf\\351'");
  EXPECT_EQ(runConverter({tmp.path + "/slow"}, "x", 200), std::nullopt);
  const std::optional<std::string> chatty = runConverter({tmp.path + "/chatty"}, "x", 60'000);
  ASSERT_TRUE(chatty);
  EXPECT_EQ(*chatty, std::string(kMaxFileBytes, 'a'));
  EXPECT_EQ(runConverter({tmp.path + "/latin1"}, "x", 60'000), "caf\u00e9");
  EXPECT_EQ(runConverter({tmp.path + "/missing"}, "x", 60'000), std::nullopt);
}

}  // namespace
}  // namespace kelvo::app::AttachedFiles
