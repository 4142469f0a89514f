// xlsx_text.cpp: shared strings, sheet names and sheet rows, each read by one
// XmlEvents delegate per parse.
#include "app/coordinator/attachments/xlsx_text.h"

#include <algorithm>
#include <charconv>
#include <set>
#include <utility>
#include <vector>

#include "app/coordinator/attachments/text_rules.h"
#include "app/coordinator/attachments/xml_events.h"
#include "app/coordinator/attachments/zip.h"

namespace kelvo::app::AttachedFiles {
namespace {

constexpr std::size_t kMaxPadding = 1000;  // a cell is padded only when fewer are needed
// Counted from one, unlike the zero-based result of cellColumn.
constexpr std::size_t kMaxColumnNumber = 20'000;

// A decimal integer with an optional sign and at least one digit, nothing
// else; none when it is not one or does not fit.
std::optional<long long> decimal(std::string_view s) {
  std::size_t at = 0;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    at = 1;
  }
  // from_chars accepts a minus of its own, so without this check "+-5" and "--5" would pass as
  // numbers.
  if (at == s.size() || s[at] < '0' || s[at] > '9') return std::nullopt;
  long long v = 0;
  const auto [end, ec] = std::from_chars(s.data() + at, s.data() + s.size(), v);
  // The end check refuses text after the digits, such as "12x"; the error code catches values too
  // large for long long.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return negative ? -v : v;
}

struct SharedStrings : XmlEvents {
  std::vector<std::string> list;
  bool inSI = false;
  bool inT = false;
  std::string cur;

  void start(std::string_view name, const Attributes&) override {
    if (name == "si") {
      inSI = true;
      cur.clear();
    } else if (name == "t" && inSI) {
      inT = true;
    }
  }
  void characters(std::string_view s) override {
    if (inT) cur.append(s);
  }
  void end(std::string_view name) override {
    if (name == "t") {
      inT = false;
    } else if (name == "si") {
      // Every `si` adds an entry, even an empty one, because cells refer to strings by position.
      list.push_back(std::move(cur));
      cur.clear();
      inSI = false;
    }
  }
};

struct SheetNames : XmlEvents {
  std::vector<std::string> list;

  void start(std::string_view name, const Attributes& attrs) override {
    if (name != "sheet") return;
    if (const char* v = attrs.find("name")) list.emplace_back(v);
  }
};

// Text inside `v` or `t` gathers in `val`, the end of `c` turns it into one entry of `row`, and
// the end of `row` writes the line to `out`. The shared strings are held by reference and must
// outlive the parse.
struct SheetRows : XmlEvents {
  SheetRows(const std::vector<std::string>& shared_, std::size_t budget_)
      : shared(shared_), budget(budget_) {}

  const std::vector<std::string>& shared;
  // What earlier sheets and headings have left of kSheetBudget, possibly 0; the first line written
  // then ends the sheet.
  std::size_t budget;
  std::string out;
  std::vector<std::string> row;
  std::string type;
  std::string val;
  std::optional<std::size_t> col;
  bool inV = false;
  bool inT = false;

  void start(std::string_view name, const Attributes& attrs) override {
    if (name == "row") {
      row.clear();
    } else if (name == "c") {
      const char* t = attrs.find("t");
      type = t ? t : "";
      val.clear();
      const char* r = attrs.find("r");
      // Assigned for every cell, so one without a reference does not inherit the previous cell's
      // column.
      col = r ? cellColumn(r) : std::nullopt;
    } else if (name == "v") {
      inV = true;
    } else if (name == "t") {
      inT = true;
    }
  }
  void characters(std::string_view s) override {
    // Text of other elements, such as a formula in `f`, is left out.
    if (inV || inT) val.append(s);
  }
  void end(std::string_view name) override {
    if (name == "v") {
      inV = false;
    } else if (name == "t") {
      inT = false;
    } else if (name == "c") {
      endCell();
    } else if (name == "row") {
      endRow();
    }
  }

  void endCell() {
    std::string cell;
    if (type == "s") {
      const std::optional<long long> i = decimal(trimHorizontal(val));
      // The sign is tested before the cast, since a negative index would turn into a huge one. A
      // bad index still yields an empty cell, so later cells keep their places.
      if (i && *i >= 0 && static_cast<unsigned long long>(*i) < shared.size()) cell = shared[*i];
    } else if (type == "b") {
      cell = trimHorizontal(val) == "1" ? "TRUE" : "FALSE";
    } else {
      cell = val;
    }
    // Tabs and line feeds separate cells and rows in the output, so none may remain inside a cell.
    std::replace(cell.begin(), cell.end(), '\r', ' ');
    std::replace(cell.begin(), cell.end(), '\n', ' ');
    std::replace(cell.begin(), cell.end(), '\t', ' ');
    // With one cell in the row, a reference to column C (2) resizes the row to 2 and the cell
    // lands at index 2. A gap of 999 is filled, one of 1,000 is not. A cell at or before the row's
    // end is simply appended, and the first comparison keeps the unsigned subtraction from
    // wrapping.
    if (col && row.size() < *col && *col - row.size() < kMaxPadding) row.resize(*col);
    row.push_back(std::move(cell));
  }

  void endRow() {
    auto blank = [](const std::string& c) { return trimHorizontal(c).empty(); };
    while (!row.empty() && blank(row.back())) row.pop_back();
    if (row.empty()) return;  // every cell blank: no line at all
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (i) out += '\t';
      out += row[i];
    }
    out += '\n';
    // Checked after the whole line is written, so the text can pass the budget by part of a row
    // but never ends inside one.
    if (out.size() > budget) stop();
  }
};

// "xl/worksheets/sheet<N>.xml" gives N.
std::optional<long long> worksheetNumber(std::string_view name) {
  constexpr std::string_view kPrefix = "xl/worksheets/sheet";
  constexpr std::string_view kSuffix = ".xml";
  if (name.size() < kPrefix.size() + kSuffix.size() || !name.starts_with(kPrefix) ||
      !name.ends_with(kSuffix)) {
    return std::nullopt;
  }
  // For "sheet.xml" the middle is empty and decimal() gives none, as it does for "sheetA.xml".
  return decimal(name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size()));
}

}  // namespace

std::optional<std::size_t> cellColumn(std::string_view ref) {
  if (ref.empty() || ref[0] < 'A' || ref[0] > 'Z') return std::nullopt;
  std::size_t n = 0;
  for (char c : ref) {
    if (c < 'A' || c > 'Z') break;
    // Letters count from 1 to 26, without a zero: "AA" is 1 * 26 + 1 = 27, hence column 26 after
    // the final subtraction.
    n = n * 26 + static_cast<std::size_t>(c - 'A' + 1);
    // Testing at each letter also keeps a very long reference from overflowing n.
    if (n > kMaxColumnNumber) return std::nullopt;
  }
  return n - 1;
}

std::optional<std::string> xlsxText(std::string_view bytes) {
  const std::optional<Zip> zip = Zip::open(bytes);
  if (!zip) return std::nullopt;

  SharedStrings shared;
  if (std::optional<std::string> part = zip->entry("xl/sharedStrings.xml")) shared.parse(*part);
  SheetNames names;
  if (std::optional<std::string> part = zip->entry("xl/workbook.xml")) names.parse(*part);

  // A name the directory gives twice is one entry (the later header): it is
  // read once, at its first place.
  std::vector<std::pair<long long, std::string>> sheets;
  std::set<std::string_view> seen;
  for (const std::string& name : zip->names()) {
    if (const std::optional<long long> n = worksheetNumber(name); n && seen.insert(name).second) {
      sheets.emplace_back(*n, name);
    }
  }
  if (sheets.empty()) return std::nullopt;
  // Numbers can tie, as with sheet1.xml and sheet01.xml; a stable sort leaves those in directory
  // order.
  std::stable_sort(sheets.begin(), sheets.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });

  std::string text;
  for (std::size_t i = 0; i < sheets.size(); ++i) {
    const std::optional<std::string> part = zip->entry(sheets[i].second);
    if (!part) continue;
    // The count includes worksheets that could not be read, so a lone readable one among several
    // still gets its heading.
    if (sheets.size() >= 2) {
      if (!text.empty()) text += '\n';
      text += "[Sheet: ";
      // Names pair with worksheets by position in number order; i also advances past skipped ones,
      // so the later names stay aligned.
      text += i < names.list.size() ? names.list[i] : sheets[i].second;
      text += "]\n";
    }
    // The heading may already have carried the text past the budget, where a bare unsigned
    // subtraction would wrap to a huge allowance.
    SheetRows rows(shared.list, kSheetBudget > text.size() ? kSheetBudget - text.size() : 0);
    rows.parse(*part);
    text += rows.out;
    if (text.size() > kSheetBudget) break;
  }
  return text;
}

}  // namespace kelvo::app::AttachedFiles
