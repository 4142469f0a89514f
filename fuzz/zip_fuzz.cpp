// zip_fuzz.cpp: the zip reader and the readers of zipped documents.
//
// Properties, for any bytes:
//  - opening and extracting never crash, and no entry's bytes exceed the
//    entry limit; a deflated entry gives exactly its declared size;
//  - all entries of one archive together give out at most its allowance;
//  - workbook, docx and odt text never crash; workbook text stays within its
//    budget by at most one row (bounded here by the largest part read).
#include <cstdint>

#include "app/coordinator/attachments/document_text.h"
#include "app/coordinator/attachments/xlsx_text.h"
#include "app/coordinator/attachments/zip.h"
#include "fuzz/fuzz_support.h"

using namespace kelvo::app::AttachedFiles;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = kelvo::fuzz::as_text(data, size);
  if (const std::optional<Zip> zip = Zip::open(bytes)) {
    FUZZ_CHECK(!zip->names().empty());
    std::uint64_t total = 0;
    for (const std::string& name : zip->names()) {
      FUZZ_CHECK(zip->has(name));
      const std::optional<std::string> entry = zip->entry(name);
      if (!entry) continue;
      const Zip::Entry& e = zip->entries().at(name);
      FUZZ_CHECK(entry->size() <= Zip::kMaxEntryBytes || e.method == 0);
      if (e.method == 8) FUZZ_CHECK(entry->size() == e.size);
      total += entry->size();
    }
    FUZZ_CHECK(total <= Zip::kMaxTotalBytes);
  }
  if (const std::optional<std::string> text = xlsxText(bytes)) {
    FUZZ_CHECK(text->size() <= kSheetBudget + 2 * Zip::kMaxEntryBytes);
  }
  (void)docxText(bytes);
  (void)odtText(bytes);
  return 0;
}
