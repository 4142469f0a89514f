// document_text.h: the plain text of word-processor and web documents, the
// readers that stand in for the system's attributed-string readers.
//
//   docxText(bytes)   Office Open XML text: word/document.xml
//   odtText(bytes)    OpenDocument text: content.xml
//   htmlText(bytes)   HTML through libxml2's HTML parser, with nothing loaded
//                     from outside the bytes (no network, no files)
//   rtfText(bytes)    Rich Text Format, by a reader of our own
//
// Each gives none when the bytes are not a document of its kind that it can
// read. Paragraphs end in a line feed; tabs and line breaks the document marks
// are kept as "\t" and "\n"; everything that is not body text (styles, fonts,
// pictures, field codes, deleted text, scripts) is left out. Text may be
// blank: the caller decides what blank means. Pure functions, safe from any
// thread except htmlText, which sets libxml2's process-wide entity loader on
// its first call (main thread).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kelvo::app::AttachedFiles {

std::optional<std::string> docxText(std::string_view bytes);
std::optional<std::string> odtText(std::string_view bytes);
std::optional<std::string> htmlText(std::string_view bytes);
std::optional<std::string> rtfText(std::string_view bytes);

}  // namespace kelvo::app::AttachedFiles
