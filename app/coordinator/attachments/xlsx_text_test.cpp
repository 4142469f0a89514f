// Tests of workbook text: cell rules, row and sheet layout, order, budget and
// the XML reader's safety rules, on committed workbooks and ones built here.
#include "app/coordinator/attachments/xlsx_text.h"

#include <gtest/gtest.h>

#include "app/coordinator/attachments/attachments_testing.h"
#include "app/coordinator/attachments/zip_testing.h"

namespace kelvo::app::AttachedFiles {
namespace {

using testing::fixture;
using testing::zipOf;

std::string worksheet(const std::string& rows, const std::string& prologue = "") {
  return prologue + "<worksheet><sheetData>" + rows + "</sheetData></worksheet>";
}

std::string inlineRow(const std::string& text) {
  return "<row><c t=\"inlineStr\"><is><t>" + text + "</t></is></c></row>";
}

TEST(XlsxText, CommittedWorkbooksGiveTheirPinnedText) {
  struct Case {
    const char* file;
    std::optional<std::string> want;
  } cases[] = {
      // Shared strings with rich and phonetic runs, a padded gap, an index out
      // of range, a blank row, booleans, line breaks and tabs in cells, a far
      // column appended directly, cells out of order or without a reference.
      {"book.xlsx",
       "[Sheet: Budget]\n"
       "Item\tCost\n"
       "Rentph\t1200\n"
       "x\t\ty\n"
       "\tFALSE\tTRUE\ttwo lines\ta b\n"
       "far\n"
       "\tlate\tearly\tfree\n"
       "\n"
       "[Sheet: Notes]\n"
       "Call the bank\n"},
      // One worksheet (its elements prefixed x:): no heading.
      {"one_sheet.xlsx", "Call the bank\n"},
      // sheet1, sheet2, sheet10 by number; sheetA.xml and sheet.xml are not
      // worksheets; without sheet names the entry names head the sheets.
      {"order.xlsx",
       "[Sheet: xl/worksheets/sheet1.xml]\none\n\n"
       "[Sheet: xl/worksheets/sheet2.xml]\ntwo\n\n"
       "[Sheet: xl/worksheets/sheet10.xml]\nten\n"},
      {"no_sheets.xlsx", std::nullopt},
      // The only worksheet declares 64 MiB and is not extracted: no text.
      {"zip_bomb.xlsx", ""},
      {"truncated.xlsx", std::nullopt},
      {"overlap.xlsx", std::nullopt},
      {"letter.docx", std::nullopt},  // an archive, but no worksheet in it
      {"notes.md", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(xlsxText(fixture(c.file)), c.want);
  }
}

TEST(XlsxText, CellColumns) {
  struct Case {
    const char* ref;
    std::optional<std::size_t> want;
  } cases[] = {
      {"A1", 0}, {"Z9", 25}, {"AA3", 26}, {"XFD1", 16'383}, {"B", 1},
      {"ACOF1", 19'999},        // the number 20,000: still a column
      {"ACOG1", std::nullopt},  // 20,001
      {"a1", std::nullopt}, {"1A", std::nullopt}, {"", std::nullopt}, {"$A$1", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ref);
    EXPECT_EQ(cellColumn(c.ref), c.want);
  }
}

TEST(XlsxText, StopsAfterTheRowThatCrossesTheBudget) {
  std::string rows;
  const std::string cell(99, 'v');  // 100 bytes a line
  for (int i = 0; i < 10'000; ++i) rows += inlineRow(cell);
  const std::optional<std::string> text = xlsxText(zipOf({
      {"xl/worksheets/sheet1.xml", worksheet(rows)},
      {"xl/worksheets/sheet2.xml", worksheet(inlineRow("never read"))},
  }));
  ASSERT_TRUE(text);
  const std::string heading = "[Sheet: xl/worksheets/sheet1.xml]\n";
  ASSERT_TRUE(text->starts_with(heading));
  // 800,000 bytes less the heading leave room for 7,999 whole lines and part
  // of the next, which is written whole.
  EXPECT_EQ(text->size(), heading.size() + 8'000 * 100);
  EXPECT_EQ(text->find("never read"), std::string::npos);
  EXPECT_EQ(text->find("sheet2"), std::string::npos);
}

TEST(XlsxText, XmlFaultsKeepWhatCameBeforeAndNothingIsExpanded) {
  struct Case {
    const char* what;
    std::string sheet;
    std::string want;
  } cases[] = {
      {"malformed after a row",
       "<worksheet><sheetData>" + inlineRow("ok") + "<row><c><v>broken", "ok\n"},
      {"not XML at all", "\x01\x02 plain bytes", ""},
      {"a document type without entities is read",
       worksheet(inlineRow("fine"), "<!DOCTYPE worksheet>"), "fine\n"},
      {"an entity declaration stops the parse",
       worksheet(inlineRow("&a;&a;&a;"),
                 "<!DOCTYPE worksheet [<!ENTITY a \"aaaaaaaaaaaaaaaa\">]>"), ""},
      {"an external entity is never loaded",
       worksheet(inlineRow("&x;"),
                 "<!DOCTYPE worksheet [<!ENTITY x SYSTEM \"file:///etc/hostname\">]>"), ""},
      {"an external document type is never loaded",
       worksheet(inlineRow("kept"),
                 "<!DOCTYPE worksheet SYSTEM \"http://127.0.0.1:9/sheet.dtd\">"), "kept\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(xlsxText(zipOf({{"xl/worksheets/sheet1.xml", c.sheet}})), c.want);
  }
}

TEST(XlsxText, MissingOrDamagedPartsReadAsMissing) {
  const std::string sheet = worksheet(
      "<row><c t=\"s\"><v>0</v></c><c t=\"inlineStr\"><is><t>own</t></is></c></row>");
  // Without shared strings a shared-string cell is empty.
  EXPECT_EQ(xlsxText(zipOf({{"xl/worksheets/sheet1.xml", sheet}})), "\town\n");
  // A damaged worksheet is skipped, but still counts for the sheet names.
  const std::string workbook =
      "<workbook><sheets><sheet name=\"First\"/><sheet name=\"Second\"/></sheets></workbook>";
  EXPECT_EQ(xlsxText(zipOf({{"xl/workbook.xml", workbook},
                            {"xl/worksheets/sheet1.xml", sheet, 8, 99'999},
                            {"xl/worksheets/sheet2.xml", worksheet(inlineRow("two"))}})),
            "[Sheet: Second]\ntwo\n");
  // A worksheet listed twice in the directory is read once.
  EXPECT_EQ(xlsxText(zipOf({{"xl/worksheets/sheet1.xml", worksheet(inlineRow("a"))},
                            {"xl/worksheets/sheet1.xml", worksheet(inlineRow("b"))}})),
            "b\n");
}

}  // namespace
}  // namespace kelvo::app::AttachedFiles
