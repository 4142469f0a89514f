// xlsx_text.h: the text of an Office Open XML workbook, each worksheet as
// tab-separated rows.
//
//   std::optional<std::string> t = xlsxText(bytes);
//   // one sheet:  "a\tb\n1\t2\n"
//   // two sheets: "[Sheet: Budget]\n<rows>\n[Sheet: Notes]\n<rows>"
//
// Parts read: "xl/sharedStrings.xml" (the shared strings: each `si` is the
// concatenation of every `t` inside it), "xl/workbook.xml" (sheet names, in
// order, from each `sheet` element's `name`) and every
// "xl/worksheets/sheet<N>.xml", N a decimal integer, in ascending order of N.
//
// A row is written when one of its cells is not blank: blank cells at its end
// are dropped, the rest joined by tabs and ended by a line feed. Cell text:
// type "s" the shared string at the index (empty when out of range), type "b"
// "TRUE" for 1 else "FALSE", any other type the value as written; CR, LF and
// tab inside become spaces. A cell whose reference (B7) lies beyond the row's
// end by fewer than 1,000 columns is preceded by empty cells up to its column.
//
// Text stops growing once it holds more than kSheetBudget UTF-8 bytes: the
// worksheet stops after the row that crossed it, later worksheets are not
// read. A damaged part reads as missing; malformed XML keeps what was read
// before the fault. Pure function, safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kelvo::app::AttachedFiles {

inline constexpr std::size_t kSheetBudget = 800'000;

// The workbook's text, or none when the bytes are not an archive that Zip
// reads or hold no worksheet. The text may be empty.
std::optional<std::string> xlsxText(std::string_view bytes);

// The zero-based column of a cell reference ("A1" 0, "AA3" 26), or none when
// it does not begin with an upper-case letter or its letters pass 20,000.
std::optional<std::size_t> cellColumn(std::string_view ref);

}  // namespace kelvo::app::AttachedFiles
