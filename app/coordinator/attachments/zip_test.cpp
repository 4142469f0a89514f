// Tests of the zip reader: the end record search, the directory walk, the
// extraction rules and the bounds that keep hostile archives small.
#include "app/coordinator/attachments/zip.h"

#include <gtest/gtest.h>

#include "app/coordinator/attachments/attachments_testing.h"
#include "app/coordinator/attachments/zip_testing.h"

namespace kelvo::app::AttachedFiles {
namespace {

using testing::fixture;
using testing::TestEntry;
using testing::zipOf;
using testing::zipParts;

TEST(Zip, FindsTheEndRecordOnlyWithinACommentsReach) {
  EXPECT_FALSE(Zip::open(std::string(21, '\0')));
  // An end record alone: 22 bytes, but no entries.
  EXPECT_FALSE(Zip::open(zipOf({})));

  const std::string zip = zipOf({{"a.txt", "hello"}});
  ASSERT_TRUE(Zip::open(zip));
  // The longest comment the end record can carry is still searched past.
  EXPECT_TRUE(Zip::open(zipOf({{"a.txt", "hello"}}, std::string(65'535, 'c'))));
  // Bytes after the end record: 65,535 of them are within reach, one more is not.
  EXPECT_TRUE(Zip::open(zip + std::string(65'535, 'x')));
  EXPECT_FALSE(Zip::open(zip + std::string(65'536, 'x')));
  // The record nearest the end wins: a comment that holds an end record
  // pointing nowhere hides the real one.
  std::string fake = zipParts({}).end;
  fake[16] = 0x7F;  // directory offset far past the end
  EXPECT_FALSE(Zip::open(zipOf({{"a.txt", "hello"}}, fake + std::string(30, ' '))));
}

TEST(Zip, ADirectoryCutShortKeepsTheEntriesBeforeTheCut) {
  testing::TestZip z = zipParts({{"one", "1"}, {"two", "2"}, {"three", "3"}});
  // The second header loses its signature: the walk stops there.
  const std::size_t second = 46 + 3;
  z.directory[second] = 'X';
  const std::optional<Zip> zip = Zip::open(z.bytes());
  ASSERT_TRUE(zip);
  EXPECT_EQ(zip->names(), std::vector<std::string>{"one"});
  EXPECT_EQ(zip->entry("one"), "1");

  // A directory whose first header is already broken gives no archive.
  z.directory[0] = 'X';
  EXPECT_FALSE(Zip::open(z.bytes()));
}

TEST(Zip, ExtractsStoredAndDeflatedEntriesByTheirDeclaredSize) {
  const std::string text = "the quick brown fox jumps over the lazy dog, again and again";
  struct Case {
    const char* what;
    TestEntry entry;
    std::optional<std::string> want;
  } cases[] = {
      {"deflated", {"e", text}, text},
      {"stored", {"e", text, 0}, text},
      {"stored ignores the declared size", {"e", text, 0, 3}, text},
      {"declared 0 gives empty bytes", {"e", text, 8, 0}, std::string()},
      {"more than declared is cut", {"e", text, 8, 9}, text.substr(0, 9)},
      {"fewer than declared gives nothing", {"e", text, 8, 100}, std::nullopt},
      {"bzip2 gives nothing", {"e", text, 12}, std::nullopt},
      {"above 32 MiB declared gives nothing", {"e", text, 0, 33'554'433}, std::nullopt},
      {"exactly 32 MiB declared is extracted", {"e", text, 0, 33'554'432}, text},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::optional<Zip> zip = Zip::open(zipOf({c.entry}));
    ASSERT_TRUE(zip);
    EXPECT_EQ(zip->entry("e"), c.want);
  }
}

TEST(Zip, DamagedDataGivesNothingForThatEntryOnly) {
  testing::TestZip z = zipParts({{"bad", std::string(200, 'a') + "tail"}, {"good", "fine"}});
  // Garble the deflate stream of "bad" (its data begins after 30 + 3 bytes).
  for (std::size_t i = 33; i < 40; ++i) z.body[i] = static_cast<char>(0xFF);
  const std::optional<Zip> zip = Zip::open(z.bytes());
  ASSERT_TRUE(zip);
  EXPECT_FALSE(zip->entry("bad"));
  EXPECT_EQ(zip->entry("good"), "fine");
  EXPECT_FALSE(zip->entry("missing"));

  // A local header that is not one, and data that runs past the end.
  testing::TestZip l = zipParts({{"e", "data", 0}});
  l.body[0] = 'X';
  EXPECT_FALSE(Zip::open(l.bytes())->entry("e"));
  testing::TestZip p = zipParts({{"e", "data", 0}});
  p.directory[20] = 100;  // compressed size 100: past the end of the bytes
  EXPECT_FALSE(Zip::open(p.bytes())->entry("e"));
  // Method 8 over no data at all, declaring 5 bytes.
  testing::TestZip e = zipParts({{"e", "", 0, 5}});
  e.body[8] = 8;
  e.directory[10] = 8;
  EXPECT_FALSE(Zip::open(e.bytes())->entry("e"));
}

TEST(Zip, NamesAreKeysOnlyAndALaterHeaderReplacesAnEarlierOne) {
  const std::optional<Zip> zip =
      Zip::open(zipOf({{"../../etc/passwd", "first"}, {"x", "mid"}, {"../../etc/passwd", "second"}}));
  ASSERT_TRUE(zip);
  EXPECT_EQ(zip->names(), (std::vector<std::string>{"../../etc/passwd", "x", "../../etc/passwd"}));
  EXPECT_EQ(zip->entry("../../etc/passwd"), "second");
  // An invalid UTF-8 name is read with U+FFFD in place of the bad byte.
  const std::optional<Zip> bad = Zip::open(zipOf({{"a\xff.txt", "v"}}));
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->entry("a\xEF\xBF\xBD.txt"), "v");
}

TEST(Zip, RefusesEntriesThatShareBytes) {
  testing::TestZip z = zipParts({{"one", "11111"}, {"two", "22222"}});
  // Point the second header at the first local header.
  const std::size_t second = 46 + 3;
  for (int i = 0; i < 4; ++i) z.directory[second + 42 + i] = 0;
  EXPECT_FALSE(Zip::open(z.bytes()));
  EXPECT_FALSE(Zip::open(fixture("overlap.xlsx")));
}

TEST(Zip, BoundsWhatOneArchiveGivesOut) {
  const std::string zeros(1 << 20, '\0');
  const std::optional<Zip> zip = Zip::open(zipOf({{"z", zeros}, {"s", "abc", 0}}), 2 * zeros.size() + 3);
  ASSERT_TRUE(zip);
  EXPECT_TRUE(zip->entry("z"));
  EXPECT_TRUE(zip->entry("z"));
  EXPECT_EQ(zip->entry("s"), "abc");
  EXPECT_FALSE(zip->entry("z"));  // the allowance is spent
  EXPECT_FALSE(zip->entry("s"));

  // The committed bomb declares 64 MiB for one part: refused without inflating.
  const std::optional<Zip> bomb = Zip::open(fixture("zip_bomb.xlsx"));
  ASSERT_TRUE(bomb);
  EXPECT_EQ(bomb->entries().at("xl/worksheets/sheet1.xml").size, 67'108'976u);
  EXPECT_FALSE(bomb->entry("xl/worksheets/sheet1.xml"));
  // A truncated archive has lost its end record.
  EXPECT_FALSE(Zip::open(fixture("truncated.xlsx")));
}

}  // namespace
}  // namespace kelvo::app::AttachedFiles
