// xml_fuzz.cpp: the XML paths of the zipped documents, on XML text itself.
//
// The input is a worksheet, a NUL, then shared strings; both are stored in a
// workbook built here, so every mutation reaches the XML readers rather than
// the zip reader. The worksheet text also goes in as a docx body and an odt
// content part.
//
// Properties, for any bytes:
//  - nothing crashes, hangs or loads anything outside the bytes;
//  - the workbook, docx and odt are always read (their archives are sound);
//  - a worksheet without a single tag gives no text.
#include <cstdint>
#include <string>

#include "app/coordinator/attachments/document_text.h"
#include "app/coordinator/attachments/xlsx_text.h"
#include "app/coordinator/attachments/zip_testing.h"
#include "fuzz/fuzz_support.h"

using namespace kelvo::app::AttachedFiles;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [sheet, shared] = kelvo::fuzz::split_at_nul(kelvo::fuzz::as_text(data, size));
  const std::string book = testing::zipOf({
      {"xl/sharedStrings.xml", std::string(shared), 0},
      {"xl/worksheets/sheet1.xml", std::string(sheet), 0},
  });
  const std::optional<std::string> text = xlsxText(book);
  FUZZ_CHECK(text.has_value());  // the workbook is always readable as an archive
  if (sheet.find('<') == std::string_view::npos) FUZZ_CHECK(text->empty());

  const std::optional<std::string> docx =
      docxText(testing::zipOf({{"word/document.xml", std::string(sheet), 0}}));
  FUZZ_CHECK(docx.has_value());
  const std::optional<std::string> odt =
      odtText(testing::zipOf({{"content.xml", std::string(sheet), 0}}));
  FUZZ_CHECK(odt.has_value());
  return 0;
}
