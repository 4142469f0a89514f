// docx.cpp: the Markdown renderer, the fixed package parts and the stored zip
// writer. See docx.h for the Markdown subset.
#include "app/coordinator/docx/docx.h"

#include <unicode/uchar.h>
#include <zlib.h>

#include <limits>

#include "engine/protocol/json/unicode.h"

namespace kelvo::app::Docx {
namespace {

// Turns Markdown into WordprocessingML and packs it with four fixed parts into an uncompressed
// zip. documentXML cuts the text into lines, picks a block kind for each and gathers plain lines
// until something flushes them; paragraph wraps a block, renderInline splits its text into runs,
// and run escapes and appends them. Markdown text reaches the output through run, so escaping
// happens there once. fromMarkdown then hands the parts to Zip::stored, which builds the local
// entries and the central directory side by side and joins them.
constexpr std::string_view kDeclaration =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)";
// A macro, since adjacent literals join at compile time and a string_view cannot take part in
// that. It has to stay equal to kDeclaration, which opens the document part.
#define KELVO_DECL R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
#define KELVO_OPC "http://schemas.openxmlformats.org/package/2006/"
#define KELVO_REL "http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
#define KELVO_W "http://schemas.openxmlformats.org/wordprocessingml/2006/main"

// Lines joined by "\n", each indented as the format requires; no final line feed.
const char* const kContentTypes =
    KELVO_DECL "\n"
    R"(<Types xmlns=")" KELVO_OPC R"(content-types">)" "\n"
    R"(  <Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)" "\n"
    R"(  <Default Extension="xml" ContentType="application/xml"/>)" "\n"
    R"(  <Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/>)" "\n"
    R"(  <Override PartName="/word/styles.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.styles+xml"/>)" "\n"
    "</Types>";

const char* const kPackageRels =
    KELVO_DECL "\n"
    R"(<Relationships xmlns=")" KELVO_OPC R"(relationships">)" "\n"
    R"(  <Relationship Id="rId1" Type=")" KELVO_REL R"(officeDocument" Target="word/document.xml"/>)" "\n"
    "</Relationships>";

const char* const kDocumentRels =
    KELVO_DECL "\n"
    R"(<Relationships xmlns=")" KELVO_OPC R"(relationships">)" "\n"
    R"(  <Relationship Id="rId1" Type=")" KELVO_REL R"(styles" Target="styles.xml"/>)" "\n"
    "</Relationships>";

// The # operator turns each argument into literal text: KELVO_HEADING(2, 240, 100, 28) gives style
// id Heading2, 240 before, 100 after and size 28. Sizes are half-points, so 28 is 14 pt; spacing
// is in twentieths of a point, so 240 is 12 pt.
#define KELVO_HEADING(n, before, after, size)                                                  \
  R"(  <w:style w:type="paragraph" w:styleId="Heading)" #n R"(">)" "\n"                        \
  R"(    <w:name w:val="heading )" #n R"("/><w:basedOn w:val="Normal"/>)" "\n"                 \
  R"(    <w:pPr><w:keepNext/><w:spacing w:before=")" #before R"(" w:after=")" #after           \
  R"("/></w:pPr>)" "\n"                                                                        \
  R"(    <w:rPr><w:b/><w:sz w:val=")" #size R"("/><w:szCs w:val=")" #size R"("/></w:rPr>)" "\n" \
  "  </w:style>\n"

const char* const kStyles =
    KELVO_DECL "\n"
    R"(<w:styles xmlns:w=")" KELVO_W R"(">)" "\n"
    "  <w:docDefaults>\n"
    "    <w:rPrDefault><w:rPr>\n"
    R"(      <w:rFonts w:ascii="Calibri" w:hAnsi="Calibri" w:cs="Calibri"/>)" "\n"
    R"(      <w:sz w:val="22"/><w:szCs w:val="22"/>)" "\n"
    R"(      <w:color w:val="1F2328"/>)" "\n"
    "    </w:rPr></w:rPrDefault>\n"
    R"(    <w:pPrDefault><w:pPr><w:spacing w:after="140" w:line="276" w:lineRule="auto"/></w:pPr></w:pPrDefault>)" "\n"
    "  </w:docDefaults>\n"
    R"(  <w:style w:type="paragraph" w:default="1" w:styleId="Normal">)" "\n"
    R"(    <w:name w:val="Normal"/>)" "\n"
    "  </w:style>\n"
    KELVO_HEADING(1, 280, 120, 36)
    KELVO_HEADING(2, 240, 100, 28)
    KELVO_HEADING(3, 200, 80, 24)
    "</w:styles>";

#undef KELVO_HEADING
#undef KELVO_DECL
#undef KELVO_OPC
#undef KELVO_REL

// Declaration, <w:document> with the w namespace, <w:body>: 146 bytes.
const std::string kDocumentOpening =
    std::string(kDeclaration) + R"(<w:document xmlns:w=")" KELVO_W R"("><w:body>)";
#undef KELVO_W

// Lengths in twentieths of a point: 11906 by 16838 is 210 by 297 mm, and 1440 is one inch. The
// format wants the section properties as the last child of the body.
constexpr std::string_view kSection =
    R"(<w:sectPr><w:pgSz w:w="11906" w:h="16838"/>)"
    R"(<w:pgMar w:top="1440" w:right="1440" w:bottom="1440" w:left="1440"/></w:sectPr>)";
constexpr std::string_view kClosing = "</w:body></w:document>";

constexpr std::string_view kBoldProps = "<w:rPr><w:b/></w:rPr>";
constexpr std::string_view kItalicProps = "<w:rPr><w:i/></w:rPr>";
constexpr std::string_view kCodeProps =
    R"(<w:rPr><w:rFonts w:ascii="Consolas" w:hAnsi="Consolas"/><w:sz w:val="20"/></w:rPr>)";

// `props` goes in as raw XML, while `text` must arrive unescaped. The preserve attribute keeps
// spaces at a run's edges: "a **b** c" becomes the runs "a ", "b" and " c", which would otherwise
// close up.
void run(std::string& out, std::string_view props, std::string_view text) {
  out += "<w:r>";
  out += props;
  out += R"(<w:t xml:space="preserve">)";
  out += xmlEscape(text);
  out += "</w:t></w:r>";
}

bool isWhiteSpace(char32_t c) { return (text::char_flags(c) & text::kFlagWhiteSpace) != 0; }

// The scalar that ends at byte `end` (exclusive), decoded backwards over
// continuation bytes; U+FFFD for a broken sequence.
char32_t scalarBefore(std::string_view s, std::size_t end) {
  // `end` must be above 0. For "é" (C3 A9) with `end` 2, `start` begins on the continuation byte
  // A9 and steps back to C3; it goes back three bytes at most, the longest tail a character has.
  std::size_t start = end - 1;
  while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
    --start;
  }
  char32_t c;
  int error;
  std::size_t taken = text::utf8_next(s, start, c, error);
  // The forward decode has to stop exactly at `end`. U+FFFD is neither white space nor
  // alphanumeric, so broken bytes stop trimEnd and do not count as part of a word.
  return start + taken == end ? c : U'\uFFFD';
}

// The numeric test adds digits of other scripts to the letters: after U+0663 a "*" counts as
// inside a word and opens nothing.
bool alphanumeric(char32_t c) {
  return u_isUAlphabetic(static_cast<UChar32>(c)) ||
         u_getNumericValue(static_cast<UChar32>(c)) != U_NO_NUMERIC_VALUE;
}

// Bytes of the UTF-8 character starting with `lead` (1 for a stray byte).
std::size_t charLength(unsigned char lead) {
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

// Inline marks of one paragraph's text into runs (no nesting).
void renderInline(std::string& out, std::string_view s) {
  // `at` is the scan position and `plain` the start of text not yet written; everything before
  // `plain` is already in `out`. span writes the waiting plain text first, then the marked run,
  // and moves both past the closing mark.
  std::size_t at = 0, plain = 0;
  auto span = [&](std::size_t open, std::size_t innerFrom, std::size_t innerTo, std::size_t next,
                  std::string_view props) {
    if (open > plain) run(out, "", s.substr(plain, open - plain));
    run(out, props, s.substr(innerFrom, innerTo - innerFrom));
    at = plain = next;
  };
  while (at < s.size()) {
    char c = s[at];
    // Tested before the single "*", which would otherwise take the first half of the pair. An
    // unclosed or empty pair falls through: in "**open only" the single-mark test finds the second
    // star directly after the first, rejects it, and both stay text.
    if (s.substr(at, 2) == "**") {
      std::size_t close = s.find("**", at + 2);
      if (close != std::string_view::npos && close > at + 2) {
        span(at, at + 2, close, close + 2, kBoldProps);
        continue;
      }
    }
    if (c == '*' || c == '_') {
      // The character before the mark decides: in snake_case_name each underscore follows an "e",
      // so neither opens italics.
      bool inWord = at > 0 && alphanumeric(scalarBefore(s, at));
      if (!inWord) {
        std::size_t close = s.find(c, at + 1);
        // A space just inside either mark refuses the pair, so "x * not italic * y" stays as it
        // is. The nearest closing mark alone is tried.
        if (close != std::string_view::npos && close > at + 1 && s[at + 1] != ' ' &&
            s[close - 1] != ' ') {
          span(at, at + 1, close, close + 1, kItalicProps);
          continue;
        }
      }
    } else if (c == '`') {
      // The span jumps past the closing backtick, so stars in `a*b*` are not looked at as marks.
      std::size_t close = s.find('`', at + 1);
      if (close != std::string_view::npos && close > at + 1) {
        span(at, at + 1, close, close + 1, kCodeProps);
        continue;
      }
    }
    // Steps over whole characters, so a mark is never tested in the middle of one. A cut-off last
    // character can carry `at` past the end; the loop then stops and the tail is still written
    // from `plain`.
    at += charLength(static_cast<unsigned char>(c));
  }
  if (s.size() > plain) run(out, "", s.substr(plain));
}

std::string_view trimEnd(std::string_view s) {
  while (!s.empty()) {
    char32_t c = scalarBefore(s, s.size());
    if (!isWhiteSpace(c)) break;
    std::string encoded;
    text::append_utf8(encoded, c);
    // The scalar was decoded from a valid sequence, so its encoding is as long as the bytes to
    // drop: two for U+00A0.
    s.remove_suffix(encoded.size());
  }
  return s;
}

std::string_view trim(std::string_view s) {
  // The end goes first, so a line of white space alone is already empty when the front is scanned.
  s = trimEnd(s);
  while (!s.empty()) {
    char32_t c;
    int error;
    std::size_t taken = text::utf8_next(s, 0, c, error);
    if (error != text::kUtf8Ok || !isWhiteSpace(c)) break;
    s.remove_prefix(taken);
  }
  return s;
}

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

void paragraph(std::string& out, std::string_view props, std::string_view marker,
               std::string_view text) {
  // The format needs the paragraph properties before the runs. The marker goes through run instead
  // of renderInline, so it is not searched for marks.
  out += "<w:p>";
  out += props;
  if (!marker.empty()) run(out, "", marker);
  renderInline(out, text);
  out += "</w:p>";
}

constexpr std::string_view kItemProps = R"(<w:pPr><w:ind w:left="360"/></w:pPr>)";
constexpr std::string_view kQuoteProps = R"(<w:pPr><w:ind w:left="480"/></w:pPr>)";
constexpr std::string_view kCodeLineProps =
    R"(<w:pPr><w:ind w:left="360"/><w:spacing w:after="40"/></w:pPr>)";
constexpr std::string_view kRule =
    R"(<w:p><w:pPr><w:pBdr><w:bottom w:val="single" w:sz="6" w:space="4" w:color="D0D7DE"/>)"
    R"(</w:pBdr></w:pPr></w:p>)";

// The digits of a numbered item ("3" of "3. rest"), or empty: 1 to 4 ASCII
// digits directly followed by the line's first ". ".
std::string_view numberOf(std::string_view line) {
  // `dot` is also the number of characters before ". ". In "12345. five" it is 5 and too long; in
  // "1.2. decimal" it is 3, but the "." at index 1 is no digit, so both lines stay paragraph text.
  std::size_t dot = line.find(". ");
  if (dot == 0 || dot == std::string_view::npos || dot > 4) return {};
  for (std::size_t i = 0; i < dot; ++i) {
    if (line[i] < '0' || line[i] > '9') return {};
  }
  return line.substr(0, dot);
}

}  // namespace

std::string xmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t at = 0; at < s.size();) {
    char32_t c;
    int error;
    std::size_t taken = text::utf8_next(s, at, c, error);
    switch (c) {
      case '"': out += "&quot;"; break;
      case '&': out += "&amp;"; break;
      case '\'': out += "&apos;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\t': case '\n': case '\r': out += static_cast<char>(c); break;
      default:
        // This break leaves the switch, not the loop, so the dropped character is still stepped
        // over below.
        if (c < 0x20 || c == 0xFFFE || c == 0xFFFF) break;
        // Valid UTF-8 passes byte for byte; a broken sequence becomes U+FFFD,
        // so the part stays well-formed.
        if (error == text::kUtf8Ok) {
          out.append(s.substr(at, taken));
        } else {
          text::append_utf8(out, U'\uFFFD');
        }
    }
    at += taken;
  }
  return out;
}

std::string documentXML(std::string_view markdown) {
  std::string body = kDocumentOpening;
  // Views into `text`, which is filled before the first one is taken and must stay unchanged until
  // the last flush.
  std::vector<std::string_view> pending;
  // Joins the lines before the inline marks are read, so bold may open on one line and close on
  // the next. Each other kind of block calls this first; without it the block would land ahead of
  // the paragraph above it.
  auto flush = [&] {
    if (pending.empty()) return;
    std::string joined;
    for (std::size_t i = 0; i < pending.size(); ++i) {
      if (i) joined += ' ';
      joined += pending[i];
    }
    paragraph(body, "", "", joined);
    pending.clear();
  };

  // CRLF becomes LF; a lone CR stays in its line.
  std::string text;
  text.reserve(markdown.size());
  for (std::size_t i = 0; i < markdown.size(); ++i) {
    if (markdown[i] == '\r' && i + 1 < markdown.size() && markdown[i + 1] == '\n') continue;
    text += markdown[i];
  }

  bool inCode = false;
  std::string_view rest = text;
  // The last line is handled even without a line feed, as substr with npos takes the whole rest.
  // Text that ends in a line feed gives one more empty line, which flushes or, in an open fence,
  // adds an empty code paragraph.
  for (bool more = true; more;) {
    std::size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    more = lf != std::string_view::npos;
    if (more) rest.remove_prefix(lf + 1);

    // `right` keeps the indentation that code lines need, while `t` decides the kind of block.
    std::string_view right = trimEnd(line);
    std::string_view t = trim(line);
    // Comes before the code test, or a fence could never be closed. Anything after the backticks,
    // such as "js", is dropped.
    if (startsWith(t, "```")) {
      flush();
      inCode = !inCode;
      continue;
    }
    // Nothing is pending here, because the opening fence flushed; code paragraphs can go straight
    // to the body.
    if (inCode) {
      body += "<w:p>";
      body += kCodeLineProps;
      if (!right.empty()) run(body, kCodeProps, right);
      body += "</w:p>";
      continue;
    }
    // Each prefix ends in a space, so "#### Four" and "#Title" match none, and a bare "# " is
    // trimmed to "#" and stays text. The two arrays are matched by index.
    static constexpr std::string_view kHeadings[] = {"### ", "## ", "# "};
    static constexpr std::string_view kStyleNames[] = {"Heading3", "Heading2", "Heading1"};
    bool heading = false;
    for (int h = 0; h < 3 && !heading; ++h) {
      if (startsWith(t, kHeadings[h])) {
        flush();
        std::string props = R"(<w:pPr><w:pStyle w:val=")" + std::string(kStyleNames[h]) +
                            R"("/></w:pPr>)";
        paragraph(body, props, "", trim(t.substr(kHeadings[h].size())));
        heading = true;
      }
    }
    if (heading) continue;
    if (t.empty()) {
      flush();
    } else if (startsWith(t, "- ") || startsWith(t, "* ") || startsWith(t, "\u2022 ")) {
      flush();
      // The bullet U+2022 takes three bytes in UTF-8, four with its space.
      std::size_t marker = startsWith(t, "\u2022 ") ? 4 : 2;
      paragraph(body, kItemProps, "\u2022 ", trim(t.substr(marker)));
    } else if (std::string_view digits = numberOf(t); !digits.empty()) {
      flush();
      // The 2 skips the ". " that numberOf found. The digits are copied as text, so "0042. maps"
      // keeps its zeros.
      paragraph(body, kItemProps, std::string(digits) + ". ", trim(t.substr(digits.size() + 2)));
    } else if (startsWith(t, "> ")) {
      flush();
      paragraph(body, kQuoteProps, "", trim(t.substr(2)));
    } else if (t == "---" || t == "***") {
      // The whole line must match: "- - -" was already taken above as a bullet item with the text
      // "- -".
      flush();
      body += kRule;
    } else {
      pending.push_back(t);
    }
  }
  flush();
  body += kSection;
  body += kClosing;
  return body;
}

// Built on the first call, once even with several threads, and kept until the program ends, so
// callers may hold the reference.
const std::vector<std::pair<std::string, std::string>>& fixedParts() {
  static const std::vector<std::pair<std::string, std::string>> parts = {
      {"[Content_Types].xml", kContentTypes},
      {"_rels/.rels", kPackageRels},
      {"word/_rels/document.xml.rels", kDocumentRels},
      {"word/styles.xml", kStyles},
  };
  return parts;
}

std::string fromMarkdown(std::string_view markdown) {
  std::vector<Zip::Entry> entries;
  for (const auto& [name, data] : fixedParts()) entries.push_back({name, data});
  // This name must equal the one in kContentTypes and the target in kPackageRels, by which a
  // reader finds the document.
  entries.push_back({"word/document.xml", documentXML(markdown)});
  return Zip::stored(entries);
}

namespace Zip {
namespace {

// One below the largest value of a 32-bit field, with the next two one below that of a 16-bit
// field; the all-ones values tell a reader to look for ZIP64 records, which are not written.
constexpr std::uint64_t kMaxField = 4'294'967'294;
constexpr std::size_t kMaxEntries = 65'534;
constexpr std::size_t kMaxName = 65'534;

// Low byte first whatever the machine's own order, as zip requires: 0x04034b50 comes out as 50 4B
// 03 04.
void put16(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}
void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

}  // namespace

std::uint32_t crc32(std::string_view bytes) {
  // zlib's crc32 is the ISO 3309 CRC of the zip format; it takes at most
  // UINT_MAX bytes per call.
  uLong crc = ::crc32(0L, Z_NULL, 0);
  while (!bytes.empty()) {
    std::size_t n = std::min<std::size_t>(bytes.size(), std::numeric_limits<uInt>::max());
    crc = ::crc32(crc, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(n));
    bytes.remove_prefix(n);
  }
  return static_cast<std::uint32_t>(crc);
}

std::string stored(const std::vector<Entry>& entries) {
  if (entries.size() > kMaxEntries) throw Failure(kTooManyEntries);
  std::string local, central;
  for (const Entry& e : entries) {
    // Taken before the header is added, because the central record must point at the header's
    // first byte.
    std::uint64_t offset = local.size();
    if (offset > kMaxField || e.data.size() > kMaxField || e.name.size() > kMaxName) {
      throw Failure(kTooLarge);
    }
    std::uint32_t crc = crc32(e.data);
    std::uint32_t flags = 0;
    for (unsigned char b : e.name) {
      if (b >= 0x80) flags = 0x0800;
    }
    // This cast and the next lose nothing, since both lengths were checked above.
    auto size = static_cast<std::uint32_t>(e.data.size());
    auto nameLength = static_cast<std::uint32_t>(e.name.size());

    // A local header is 30 bytes, then the name and the data. The fields' order and widths are the
    // format, so a put16 or put32 added or lost shifts all that follows.
    put32(local, 0x04034b50);
    put16(local, 10);
    put16(local, flags);
    put16(local, 0);       // stored
    put16(local, 0);       // 00:00
    put16(local, 0x0021);  // 1 January 1980
    put32(local, crc);
    put32(local, size);
    put32(local, size);
    put16(local, nameLength);
    put16(local, 0);
    local += e.name;
    local += e.data;

    // Repeats the local header's flags, checksum, sizes and name length; the two copies must
    // agree. It takes 46 bytes and the name.
    put32(central, 0x02014b50);
    // Made by version 2.0, while the next field asks for 1.0 to extract, the same as in the local
    // header.
    put16(central, 20);
    put16(central, 10);
    put16(central, flags);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0x0021);
    put32(central, crc);
    put32(central, size);
    put32(central, size);
    put16(central, nameLength);
    for (int i = 0; i < 4; ++i) put16(central, 0);  // extra, comment, disk, internal
    put32(central, 0);                              // external attributes
    put32(central, static_cast<std::uint32_t>(offset));
    central += e.name;
  }
  // The loop checks the offset before each entry, so the last entry's bytes are counted only here.
  if (local.size() > kMaxField || central.size() > kMaxField) throw Failure(kTooLarge);

  std::string archive = std::move(local);
  // Read before the directory is appended, so it is the length of the local part and the place
  // where the directory starts.
  std::uint32_t centralOffset = static_cast<std::uint32_t>(archive.size());
  archive += central;
  put32(archive, 0x06054b50);
  put16(archive, 0);
  put16(archive, 0);
  // The count goes in twice: entries on this disk and entries in all, equal for an archive in one
  // piece.
  put16(archive, static_cast<std::uint32_t>(entries.size()));
  put16(archive, static_cast<std::uint32_t>(entries.size()));
  put32(archive, static_cast<std::uint32_t>(central.size()));
  put32(archive, centralOffset);
  put16(archive, 0);
  return archive;
}

}  // namespace Zip
}  // namespace kelvo::app::Docx
