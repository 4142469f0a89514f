// document_text.h: the plain text of word-processor and web documents, the
// readers that stand in for the system's attributed-string readers.
//
//   docxText(bytes)   Office Open XML text: word/document.xml
//   odtText(bytes)    OpenDocument text: content.xml
//   htmlText(bytes)   HTML through libxml2's HTML parser, with nothing loaded
//                     from outside the bytes (no network, no files)
//   rtfText(bytes)    Rich Text Format, by a reader of our own
//   webArchiveText(bytes)
//                     a web archive (a binary or XML property list): its
//                     main resource, HTML through htmlText, other text
//                     through the plain-text reader, by its MIME type and
//                     charset
//   docText(bytes)    the binary Word format, through antiword or catdoc when
//                     one is installed (none otherwise)
//
// Each gives none when the bytes are not a document of its kind that it can
// read. Paragraphs end in a line feed; tabs and line breaks the document marks
// are kept as "\t" and "\n"; everything that is not body text (styles, fonts,
// pictures, field codes, deleted text, scripts) is left out. Text may be
// blank: the caller decides what blank means. Safe from any thread except
// htmlText and webArchiveText, which set libxml2's process-wide entity loader
// on their first call (main thread); docText and runConverter start a child process and wait for
// it (at most their time limit).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo::app::AttachedFiles {

std::optional<std::string> docxText(std::string_view bytes);
std::optional<std::string> odtText(std::string_view bytes);
std::optional<std::string> htmlText(std::string_view bytes);
std::optional<std::string> rtfText(std::string_view bytes);
std::optional<std::string> webArchiveText(std::string_view bytes);
std::optional<std::string> docText(std::string_view bytes);

// Runs `argv` with a temporary file holding `bytes` as its last argument and
// gives its standard output decoded as plain text, or none when it cannot
// start, fails, or has not finished within `timeoutMs` (it is killed).
// Output past kMaxFileBytes is cut, and the converter then killed.
std::optional<std::string> runConverter(const std::vector<std::string>& argv,
                                        std::string_view bytes, int timeoutMs);

}  // namespace kelvo::app::AttachedFiles
