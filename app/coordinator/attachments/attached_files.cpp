// attached_files.cpp: limits, the reader choice, file and base64 reading,
// decks and the panels' replies.
#include "app/coordinator/attachments/attached_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "app/coordinator/attachments/base64.h"
#include "app/coordinator/attachments/document_text.h"
#include "app/coordinator/attachments/pdf_text.h"
#include "app/coordinator/attachments/plain_text.h"
#include "app/coordinator/attachments/text_rules.h"
#include "app/coordinator/attachments/xlsx_text.h"

namespace kelvo::app::AttachedFiles {
namespace {

// "doc" is left out of this list because documentText may still read it through a converter; when
// that fails, textResult gives it the same legacy_doc reason.
constexpr std::array<std::string_view, 2> kLegacyKinds = {"xls", "ppt"};
// Entries are lower case and carry no dot, since among compares them exactly with what extensionOf
// returns; "PNG" or ".png" here would match nothing.
constexpr std::array<std::string_view, 16> kUnsupportedKinds = {
    "png", "jpg", "jpeg", "gif", "webp", "bmp", "ico", "mp3",
    "mp4", "wav", "mov", "zip", "7z",   "rar", "exe", "dll"};
// An entry here needs a matching branch in documentText. Without one, the type falls through to
// nullopt there and is answered "unsupported" instead of being tried as plain text.
constexpr std::array<std::string_view, 7> kDocumentTypes = {
    "docx", "doc", "rtf", "odt", "html", "htm", "webarchive"};

template <std::size_t N>
bool among(const std::array<std::string_view, N>& kinds, std::string_view ext) {
  for (std::string_view k : kinds) {
    if (k == ext) return true;
  }
  return false;
}

// The reader of each document type. "doc" (the binary Word format) is read
// only when a converter is installed.
std::optional<std::string> documentText(std::string_view bytes, std::string_view ext) {
  if (ext == "doc") return docText(bytes);
  if (ext == "docx") return docxText(bytes);
  if (ext == "odt") return odtText(bytes);
  if (ext == "rtf") return rtfText(bytes);
  if (ext == "html" || ext == "htm") return htmlText(bytes);
  if (ext == "webarchive") return webArchiveText(bytes);
  // Reached when a type is listed in kDocumentTypes but has no branch above.
  return std::nullopt;
}

// The final step every reader's text passes.
TextResult finish(std::string text) {
  // Blankness is tested before length, so a long run of blank text is reported as empty rather
  // than returned cut.
  if (isBlank(text)) return readError("empty");
  // size() counts bytes, while the limit counts grapheme clusters. A cluster takes at least one
  // byte, so text within 200,000 bytes cannot exceed the limit and skips the costlier counting.
  // For example, 150,000 two-byte letters enter firstCharacters with 300,000 bytes and lose
  // nothing.
  if (text.size() > kMaxChars) return firstCharacters(text, kMaxChars);
  return text;
}

enum class Read { kOk, kUnreadable, kTooLarge };

// The whole of a regular file of at most `limit` bytes. The size is asked of
// the open file, so what is checked is what is read; a file that grows while
// it is read is cut at the size it had.
Read readFile(const std::filesystem::path& file, std::uint64_t limit, std::string& out) {
  // O_NONBLOCK lets the open of a FIFO without a writer return at once instead of hanging the main
  // thread; the file type is checked just after. O_NOCTTY stops a terminal device from becoming
  // the controlling terminal, and O_CLOEXEC keeps the descriptor out of programs started later.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return Read::kUnreadable;
  struct stat st;
  // A folder can be opened read-only without error, so a successful open does not yet prove that
  // there is a regular file to read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Read::kUnreadable;
  }
  // A file of exactly `limit` bytes passes. The check comes before the resize, so an oversized
  // file costs no memory.
  if (static_cast<std::uint64_t>(st.st_size) > limit) {
    ::close(fd);
    return Read::kTooLarge;
  }
  out.resize(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  while (got < out.size()) {
    // read may deliver fewer bytes than asked, so each round continues at offset `got` until the
    // buffer is full or the file ends.
    const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    // A signal arrived before data did; nothing was consumed, so the same read is repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return Read::kUnreadable;
    }
    if (n == 0) break;  // shrank while read: keep what is there
    got += static_cast<std::size_t>(n);
  }
  // Drops the zero bytes that the first resize left behind the data when the file ended early.
  out.resize(got);
  ::close(fd);
  return Read::kOk;
}

std::string lastComponent(const std::filesystem::path& file) { return file.filename().string(); }

// Builds the two-member objects of the replies: the file's name first, then its outcome under
// `key`.
json::Value named(std::string_view name, std::string_view key, json::Value value) {
  json::Value o = json::Value::object();
  o.set("name", name);
  o.set(key, std::move(value));
  return o;
}

}  // namespace

std::string reasonMessage(std::string_view code) {
  if (code == "scanned_pdf") {
    return "No selectable text was found in this PDF (it may be a scanned image).";
  }
  if (code == "legacy_doc") {
    return "Older Office formats (.doc, .xls, .ppt) are not supported. Save as .docx or .xlsx "
           "first.";
  }
  if (code == "too_large") return "This file is too large to read.";
  if (code == "empty") return "This file appears to be empty.";
  if (code == "unsupported") {
    return "This file type is not supported. Attach text, Markdown, CSV, PDF, Word (.docx) or "
           "Excel (.xlsx).";
  }
  return "Kelvo could not read text from this file.";
}

// Takes the sentence from the code itself, so an error's code and message cannot disagree.
AppError readError(std::string_view code) { return AppError(std::string(code), reasonMessage(code)); }

// Cutting at the last slash first keeps a dot in a folder name from counting: "dir.pdf/readme"
// becomes "readme" and gives "". A trailing dot also gives "", and a leading dot counts as a
// separator, so ".bashrc" gives "bashrc".
std::string extensionOf(std::string_view name) {
  const std::size_t slash = name.rfind('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "";
  std::string ext(name.substr(dot + 1));
  for (char& c : ext) {
    // Lowers ASCII letters by hand, so the result does not depend on the locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext;
}

TextResult textResult(std::string_view bytes, std::string_view name) {
  const std::string ext = extensionOf(name);
  if (among(kLegacyKinds, ext)) return readError("legacy_doc");
  if (among(kUnsupportedKinds, ext)) return readError("unsupported");
  // The content test comes after the two refusal lists, so PDF bytes named "photo.png" are still
  // refused, while the same bytes named "notes.txt" are read as a PDF.
  if (ext == "pdf" || bytes.starts_with("%PDF")) {
    std::optional<std::string> t = pdfText(bytes);
    if (!t) return readError("scanned_pdf");
    return finish(std::move(*t));
  }
  if (ext == "xlsx") {
    std::optional<std::string> t = xlsxText(bytes);
    if (!t) return readError("unsupported");
    return finish(std::move(*t));
  }
  if (among(kDocumentTypes, ext)) {
    std::optional<std::string> t = documentText(bytes, ext);
    if (!t) return readError(ext == "doc" ? "legacy_doc" : "unsupported");
    return finish(std::move(*t));
  }
  // Noted before the bytes are shortened, because plainText cannot tell from the shortened view
  // whether a broken last character comes from the limit or from the file.
  const bool cut = bytes.size() > kMaxFileBytes;
  std::optional<std::string> t = plainText(bytes.substr(0, kMaxFileBytes), cut);
  if (!t) return readError("unsupported");
  return finish(std::move(*t));
}

TextResult textResult(const std::filesystem::path& file) {
  std::string bytes;
  // Size and readability are settled before the name is looked at, so an oversized "photo.png" is
  // reported as too_large, not unsupported.
  switch (readFile(file, kReadLimit, bytes)) {
    case Read::kUnreadable: return readError("unreadable");
    case Read::kTooLarge: return readError("too_large");
    case Read::kOk: break;
  }
  return textResult(bytes, lastComponent(file));
}

std::optional<std::string> text(const std::filesystem::path& file) {
  TextResult r = textResult(file);
  if (std::string* t = std::get_if<std::string>(&r)) return std::move(*t);
  return std::nullopt;
}

std::optional<std::string> text(std::string_view bytes, std::string_view name) {
  TextResult r = textResult(bytes, name);
  if (std::string* t = std::get_if<std::string>(&r)) return std::move(*t);
  return std::nullopt;
}

json::Value readPicked(const std::vector<std::filesystem::path>& files) {
  json::Value read = json::Value::array();
  json::Value skipped = json::Value::array();
  // A file that fails goes to `skipped` with its code and the loop goes on, so one bad file does
  // not cost the user the others.
  for (const std::filesystem::path& file : files) {
    const std::string name = lastComponent(file);
    TextResult r = textResult(file);
    if (std::string* t = std::get_if<std::string>(&r)) {
      read.push(named(name, "text", std::move(*t)));
    } else {
      skipped.push(named(name, "reason", std::get<AppError>(r).code));
    }
  }
  json::Value o = json::Value::object();
  o.set("files", std::move(read));
  o.set("skipped", std::move(skipped));
  return o;
}

json::Value readDeck(const std::filesystem::path& file) {
  const std::string name = lastComponent(file);
  std::string bytes;
  switch (readFile(file, kDeckLimit, bytes)) {
    case Read::kUnreadable: return named(name, "error", "unreadable");
    case Read::kTooLarge: return named(name, "error", "too_large");
    case Read::kOk: break;
  }
  // No reader is chosen for a deck: its bytes are passed on whatever the extension, and an empty
  // file gives an empty `data` rather than an error.
  return named(name, "data", encodeBase64(bytes));
}

std::variant<json::Value, AppError> readBase64(const json::Value& args) {
  const json::Value& data = args["data"];
  if (!data.is_string()) return readError("unreadable");
  // The decoded size is worked out from the text alone, so malformed or oversized data is turned
  // away before the output is allocated.
  const std::optional<std::size_t> length = base64Length(data.as_string());
  if (!length) return readError("unreadable");
  if (*length > kReadLimit) return readError("too_large");
  const std::string bytes = decodeBase64(data.as_string(), *length);
  const json::Value& nameArg = args["name"];
  // With an empty name there is no extension, so the bytes are read as plain text unless they
  // begin with "%PDF".
  const std::string name = nameArg.is_string() ? nameArg.as_string() : std::string();
  TextResult r = textResult(bytes, name);
  if (AppError* e = std::get_if<AppError>(&r)) return std::move(*e);
  return named(name, "text", std::move(std::get<std::string>(r)));
}

const PanelRequest& attachPanel() {
  // Static, so the returned reference stays valid after the call. The empty last member offers
  // files of any type; the reader choice sorts them out afterwards.
  static const PanelRequest r{
      true, "Choose files for Kelvo to read: text, Markdown, CSV, code, PDF, Word or Excel",
      "Attach", false, {}};
  return r;
}

const PanelRequest& deckPanel() {
  static const PanelRequest r{false, "Choose your slides: PowerPoint, PDF, Markdown or text",
                              "Import", false, {}};
  return r;
}

void pick(OpenPanel& panel, std::function<void(json::Value)> reply) {
  // The reply is moved into the callback because the panel may answer after pick has returned.
  panel.choose(attachPanel(), [reply = std::move(reply)](auto chosen) {
    reply(readPicked(chosen ? *chosen : std::vector<std::filesystem::path>{}));
  });
}

void pickDeck(OpenPanel& panel, std::function<void(json::Value)> reply) {
  panel.choose(deckPanel(), [reply = std::move(reply)](auto chosen) {
    // An empty selection is answered here too, since front() on an empty vector is undefined.
    if (!chosen || chosen->empty()) return reply(json::Value::object());
    reply(readDeck(chosen->front()));
  });
}

}  // namespace kelvo::app::AttachedFiles
