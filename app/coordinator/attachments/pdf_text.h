// pdf_text.h: the text of a PDF document through poppler-cpp.
//
//   std::optional<std::string> t = pdfText(bytes);   // pages joined by U+000C
//
// Pages are read in order while the UTF-16 length of the page texts read so
// far is at most kPdfPageBudget (so the text may pass it by one page); a page
// without text counts as the empty text. None when the bytes do not open as a
// PDF document, when it is locked, or when the text is blank (a scanned
// image): the caller reports "scanned_pdf" then. Text is in reading order.
// poppler's diagnostics are silenced (an attachment never writes to the
// terminal). Main thread only: poppler's error hook is process-wide.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kelvo::app::AttachedFiles {

inline constexpr std::size_t kPdfPageBudget = 200'000;

std::optional<std::string> pdfText(std::string_view bytes);

}  // namespace kelvo::app::AttachedFiles
