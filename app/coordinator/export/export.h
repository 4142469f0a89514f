// export.h: a conversation saved as Markdown, and texts saved where the user
// picks, as a Word document (.docx) or as UTF-8 text (any other extension).
//
//   Export::exportConversation(store, panel, convID, reply);   // conv.export
//   Export::saveText(panel, text, name, "Document", "docx", reply);  // studio/meet.export
//
// Replies (exactly once): {"ok": true} when the file was written; {} when the
// user cancelled the panel; AppError "no_conv" for a missing conversation
// (before any panel), "export" when the .docx conversion or the write failed,
// with the failure's description.
//
// Conversation document, in order:
//   "# " title "\n\n"                        (title, or "Conversation")
//   per message, oldest first:
//     "## You\n\n" or "## Kelvo\n\n", content "\n\n"
//     "### Perspectives considered\n\n" entries "\n"   (meta.lines: objects only)
//       "- **" strategy ("-" as " ") "**" status label [": " hypothesis] "\n"
//       ["  - _" last note "_\n"]
//     "### Decision record\n\n" entries "\n"            (meta.decision object)
//       "- **" label ":** " value lines joined by "\n  " "\n"
//
// Files are written atomically: a temporary file beside the target, flushed
// to disk, then renamed over it; a failed write removes the temporary file and
// leaves whatever was at the path untouched. Main thread only.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/services/app_error.h"
#include "app/services/database.h"
#include "engine/protocol/json/json.h"

namespace kelvo::app::Export {

using Reply = std::function<void(std::variant<json::Value, AppError>)>;

// What the save panel shows: the name field's text ("Trip.md"), the allowed
// file types by extension in order ("docx", "md", "txt"; no others), the
// extension shown.
struct SaveRequest {
  std::string name;
  std::vector<std::string> extensions;
};

// The window's save panel (GtkFileChooserNative in the window's code).
class SavePanel {
 public:
  // Called with the confirmed path, or none when the user cancelled.
  using Done = std::function<void(std::optional<std::filesystem::path>)>;
  virtual ~SavePanel() = default;
  // Shows the panel without blocking the window and calls `done` exactly once,
  // later, on the main thread.
  virtual void save(const SaveRequest& request, Done done) = 0;
};

// The conversation's title when it is a non-empty string, else "Conversation".
std::string conversationTitle(const json::Value& conversation);

// The Markdown document of a conversation row and its message rows (decoded,
// as Store::messages gives them).
std::string conversationMarkdown(const json::Value& conversation,
                                 const std::vector<json::Value>& messages);

// The offered file name (without extension): the first 120 characters of
// `suggested`, each / \ : * ? " < > | and each Cc or Cf scalar replaced by
// "-", trimmed of white space then of "." at both ends; `fallback` when empty.
std::string fileName(std::string_view suggested, std::string_view fallback);

// Writes `bytes` to `path` atomically. Throws AppError "export" with the
// system's description of the failure.
void writeAtomically(const std::filesystem::path& path, std::string_view bytes);

void saveText(SavePanel& panel, std::string text, std::string_view suggested,
              std::string_view fallback, std::string_view extension, Reply reply);

// `studio.export` and `meet.export` with {"name", "text"}: saveText with the
// text and the name ("" when absent or not text), fallback "Document",
// extension "docx".
void exportPageText(SavePanel& panel, const json::Value& args, Reply reply);

void exportConversation(Store& store, SavePanel& panel, const std::string& convID, Reply reply);

}  // namespace kelvo::app::Export
