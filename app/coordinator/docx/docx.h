// docx.h: a Word document (.docx, Office Open XML WordprocessingML) from
// Markdown text, written without a document library.
//
//   std::string bytes = Docx::fromMarkdown("# Title\n\nSome **bold** text.");
//
// The package is always five entries, stored uncompressed, in this order:
//   "[Content_Types].xml"            fixed, 570 bytes
//   "_rels/.rels"                    fixed, 302 bytes
//   "word/_rels/document.xml.rels"   fixed, 287 bytes
//   "word/styles.xml"                fixed, 1,383 bytes
//   "word/document.xml"              documentXML of the Markdown
//
// Markdown understood, line by line (lines trimmed of Unicode white space):
// "```" fences (code lines keep their indentation, no inline marks), "# ",
// "## ", "### " headings, "- ", "* ", "• " bullet items, "1. " to "9999. "
// numbered items (the first ". " of the line), "> " quotes, "---" and "***"
// rules, blank lines between paragraphs; other lines join the pending
// paragraph with one space. Inline: **bold**, *italic* and _italic_ (not
// inside a word), `code`; marks do not nest, unclosed marks stay text.
// Lists are indented paragraphs whose marker ("• ", "3. ") is a run of its
// own: the package has no numbering part.
//
// Everything is built in memory; the renderer never fails. Thread-safe (the
// only shared state is zlib's CRC table).
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvo::app::Docx {

// The writer's only failure; its description (what()) is `message`.
struct Failure : std::exception {
  explicit Failure(std::string message_) : message(std::move(message_)) {}
  const char* what() const noexcept override { return message.c_str(); }
  std::string message;
};

inline constexpr const char* kTooManyEntries = "too many entries for a zip archive";
inline constexpr const char* kTooLarge = "the document is too large to save as .docx";

// The bytes of the whole .docx file. Throws Failure (only for a document part
// beyond about 4 GiB).
std::string fromMarkdown(std::string_view markdown);

// The text of "word/document.xml": declaration, <w:document><w:body>, the
// blocks, A4 section properties, </w:body></w:document>, without line breaks.
std::string documentXML(std::string_view markdown);

// XML text with " & ' < > as entities; tab, LF and CR kept; other scalars
// below U+0020 and U+FFFE, U+FFFF dropped.
std::string xmlEscape(std::string_view text);

// The four fixed package parts, by entry name, in package order.
const std::vector<std::pair<std::string, std::string>>& fixedParts();

namespace Zip {

struct Entry {
  std::string name;  // UTF-8; bit 11 is set in the flags when it is not ASCII
  std::string data;
};

// A zip archive of `entries` in the given order, every entry stored (method
// 0), dated 1 January 1980 00:00, no extra fields, comments or ZIP64 records.
// Throws Failure: more than 65,534 entries (kTooManyEntries); an offset, data
// length or section beyond 4,294,967,294 bytes or a name beyond 65,534 bytes
// (kTooLarge).
std::string stored(const std::vector<Entry>& entries);

// CRC-32 as the zip format defines it (ISO 3309, reflected 0xEDB88320,
// initial 0xFFFFFFFF, final complement); empty data gives 0.
std::uint32_t crc32(std::string_view bytes);

}  // namespace Zip
}  // namespace kelvo::app::Docx
