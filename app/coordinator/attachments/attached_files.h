// attached_files.h: files the user attaches to a question, as plain text,
// and slide decks for the meeting room, as bytes.
//
//   TextResult r = textResult("/home/u/report.pdf");
//   if (const std::string* t = std::get_if<std::string>(&r)) ...      // the text
//   if (const AppError* e = std::get_if<AppError>(&r)) e->code;        // "scanned_pdf", ...
//
// The reader is chosen by the lower-cased extension of the name (the text
// after the last dot of its last path component), the first rule that
// matches deciding:
//   "xls", "ppt"                                  legacy_doc
//   an image, audio, video, archive or program    unsupported (bytes not read)
//   "pdf", or bytes beginning "%PDF"              PDF text (none: scanned_pdf)
//   "xlsx"                                        xlsxText (none: unsupported)
//   "docx", "doc", "rtf", "odt", "html", "htm",
//   "webarchive"                                  document reader (none:
//                                                 legacy_doc for "doc", else
//                                                 unsupported); "doc" needs
//                                                 antiword or catdoc
//   anything else                                 plainText of the first
//                                                 kMaxFileBytes (none: unsupported)
// and every text then: blank gives "empty", more than kMaxChars characters
// (grapheme clusters) is cut to its first kMaxChars, unmarked.
//
// Reason codes and sentences (reasonMessage): scanned_pdf, legacy_doc,
// too_large, empty, unsupported; unreadable and any other code share one
// sentence. Nothing here throws or logs; everything keeps no state and runs on
// the main thread (the PDF and HTML readers set process-wide hooks).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/services/app_error.h"
#include "engine/protocol/json/json.h"

namespace kelvo::app::AttachedFiles {

// The most bytes decoded as plain text; later bytes are ignored.
inline constexpr std::size_t kMaxFileBytes = 8'388'608;
// The most characters (extended grapheme clusters) of text returned.
inline constexpr std::size_t kMaxChars = 200'000;
// The largest file read for text, and the largest decoded `file.read` data.
inline constexpr std::uint64_t kReadLimit = 33'554'432;
// The largest slide deck read.
inline constexpr std::uint64_t kDeckLimit = 41'943'040;

// The text, or the AppError whose code is the reason.
using TextResult = std::variant<std::string, AppError>;

std::string reasonMessage(std::string_view code);
AppError readError(std::string_view code);

// The lower-cased extension of `name` ("" when its last component has no dot).
std::string extensionOf(std::string_view name);

// A file: its size and readability first ("unreadable": no such file, not a
// regular file, not readable; "too_large": above kReadLimit), then the reader
// choice with the file's last path component as the name.
TextResult textResult(const std::filesystem::path& file);
// Bytes already in memory; `name` is used only for its extension.
TextResult textResult(std::string_view bytes, std::string_view name);

std::optional<std::string> text(const std::filesystem::path& file);
std::optional<std::string> text(std::string_view bytes, std::string_view name);

// {"files": [{"name", "text"}...], "skipped": [{"name", "reason"}...]}, both in
// the order of `files`; `name` is the last path component, `reason` a code.
json::Value readPicked(const std::vector<std::filesystem::path>& files);

// {"name", "data"}: the whole file as standard base64 without line breaks; or
// {"name", "error"} with "unreadable" or "too_large" (above kDeckLimit).
json::Value readDeck(const std::filesystem::path& file);

// `file.read`: args {"data": base64 of the bytes, "name": the file name}.
// {"name", "text"} with `name` as sent ("" when absent or not text), or the
// AppError: "unreadable" when `data` is missing, not text or not strict
// base64 (no white space or line breaks), "too_large" above kReadLimit.
std::variant<json::Value, AppError> readBase64(const json::Value& args);

// Open panels. The window provides an OpenPanel (a system file chooser);
// `pick` and `pickDeck` describe the panel and turn its outcome into the reply.
struct PanelRequest {
  bool multiple = false;  // several files may be chosen; folders never
  std::string message;    // the text shown in the panel
  std::string prompt;     // the title of its accept button
  bool folders = false;   // folders only (new ones may be made) instead of files
  // The file types offered, by extension without the dot, in order; empty:
  // any file.
  std::vector<std::string> extensions;
};

class OpenPanel {
 public:
  // Called with the chosen files, or none when the user cancelled.
  using Done = std::function<void(std::optional<std::vector<std::filesystem::path>>)>;
  virtual ~OpenPanel() = default;
  // Shows the panel without a parent window and calls `done` exactly once,
  // later, on the main thread.
  virtual void choose(const PanelRequest& request, Done done) = 0;
};

const PanelRequest& attachPanel();  // "Choose files for Kelvo to read: ...", "Attach"
const PanelRequest& deckPanel();    // "Choose your slides: ...", "Import"

// `file.pick`: the reply gets readPicked of the chosen files, or both lists
// empty when the panel was cancelled.
void pick(OpenPanel& panel, std::function<void(json::Value)> reply);
// `meet.pick`: the reply gets readDeck of the first chosen file, or {} when
// the panel was cancelled or gave no file.
void pickDeck(OpenPanel& panel, std::function<void(json::Value)> reply);

}  // namespace kelvo::app::AttachedFiles
