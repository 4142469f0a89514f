// export.cpp: the conversation document, the offered name, atomic writes and
// the save flow. See export.h for the formats.
#include "app/coordinator/export/export.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unicode/uchar.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "app/coordinator/attachments/text_rules.h"
#include "app/coordinator/docx/docx.h"
#include "engine/protocol/json/unicode.h"

namespace kelvo::app::Export {
namespace {

// Builds the Markdown of a conversation, derives a file name from its title and writes the result
// where the user picks. exportConversation and exportPageText both end in saveText, which offers
// the name, waits for the panel's callback and there chooses Word or plain text by the extension
// picked. writeAtomically does the disk work and reports failure by throwing AppError, which
// saveText turns into the reply. The document helpers append to one string and skip meta values of
// the wrong shape.
bool isWhiteSpace(char32_t c) { return (text::char_flags(c) & text::kFlagWhiteSpace) != 0; }

// `s` without Unicode white space (line breaks included) at both ends.
std::string trimWhiteSpace(std::string_view s) {
  // Each scalar is kept with its byte offset, so the trimming works on whole characters while the
  // result is cut from the original bytes. Invalid bytes count as U+FFFD, which is not white
  // space, and so stay in the result unchanged.
  std::vector<std::pair<std::size_t, char32_t>> scalars;
  for (std::size_t at = 0; at < s.size();) {
    char32_t c;
    int error;
    std::size_t taken = text::utf8_next(s, at, c, error);
    scalars.push_back({at, error == text::kUtf8Ok ? c : U'\uFFFD'});
    at += taken;
  }
  std::size_t first = 0, last = scalars.size();
  while (first < last && isWhiteSpace(scalars[first].second)) ++first;
  while (last > first && isWhiteSpace(scalars[last - 1].second)) --last;
  if (first == last) return {};
  std::size_t from = scalars[first].first;
  std::size_t to = last < scalars.size() ? scalars[last].first : s.size();
  return std::string(s.substr(from, to - from));
}

std::string_view trimSpacesTabs(std::string_view s) {
  std::size_t a = s.find_first_not_of(" \t");
  if (a == std::string_view::npos) return {};
  std::size_t b = s.find_last_not_of(" \t");
  return s.substr(a, b - a + 1);
}

std::string statusLabel(const std::string& status) {
  if (status == "chosen") return " (chosen)";
  if (status == "runner_up") return " (drawn on)";
  if (status == "set_aside") return " (set aside)";
  return "";
}

void perspectives(std::string& out, const json::Value& lines) {
  if (!lines.is_array() || lines.size() == 0) return;
  // The list is checked in full before anything is appended: one entry that is not an object drops
  // the whole block, heading included.
  for (const json::Value& line : lines.items()) {
    if (!line.is_object()) return;
  }
  out += "### Perspectives considered\n\n";
  for (const json::Value& line : lines.items()) {
    std::string strategy = line["strategy"].as_string();
    for (char& ch : strategy) {
      if (ch == '-') ch = ' ';
    }
    out += "- **" + strategy + "**" + statusLabel(line["status"].as_string());
    const std::string& hypothesis = line["hypothesis"].as_string();
    if (!hypothesis.empty()) out += ": " + hypothesis;
    out += "\n";
    const json::Value& notes = line["notes"];
    if (notes.is_array() && notes.size() > 0) {
      // Only the last note is shown, given either as an object with a text or as a bare string;
      // other shapes leave the note empty and write no line.
      const json::Value& last = notes[notes.size() - 1];
      std::string note;
      if (last.is_object() && last["text"].is_string()) {
        note = last["text"].as_string();
      } else if (last.is_string()) {
        note = last.as_string();
      }
      note = trimWhiteSpace(note);
      if (!note.empty()) out += "  - _" + note + "_\n";
    }
  }
  out += "\n";
}

void decisionRecord(std::string& out, const json::Value& decision) {
  if (!decision.is_object()) return;
  static constexpr std::pair<std::string_view, std::string_view> kFields[] = {
      {"Choice", "choice"},
      {"Key pros", "pros"},
      {"Key cons & risks", "cons"},
      {"Assumptions", "assumptions"},
      {"What would change this", "flip"},
      {"Review date", "review_date"},
  };
  out += "### Decision record\n\n";
  for (auto [label, key] : kFields) {
    std::string_view value = decision[key].as_string();
    std::string joined;
    // The continue for an empty piece still goes through the test of more, so a blank last line
    // ends the loop. "cheap\n   on time  \n\n" gives the pieces "cheap", "on time", "" and "",
    // joined as "cheap", a line break, two spaces and "on time".
    for (bool more = true; more;) {
      std::size_t lf = value.find('\n');
      more = lf != std::string_view::npos;
      std::string_view piece = trimSpacesTabs(value.substr(0, lf));
      if (more) value.remove_prefix(lf + 1);
      if (piece.empty()) continue;
      if (!joined.empty()) joined += "\n  ";
      joined += piece;
    }
    if (!joined.empty()) out += "- **" + std::string(label) + ":** " + joined + "\n";
  }
  out += "\n";
}

bool replacedInName(char32_t c) {
  switch (c) {
    case '/': case '\\': case ':': case '*': case '?': case '"': case '<': case '>': case '|':
      return true;
    default: {
      // ICU's general category covers what the list above does not name: Cc such as tab and line
      // break, Cf such as the zero-width space U+200B.
      int type = u_charType(static_cast<UChar32>(c));
      return type == U_CONTROL_CHAR || type == U_FORMAT_CHAR;
    }
  }
}

std::string lowerAscii(std::string s) {
  for (char& ch : s) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return s;
}

[[noreturn]] void fail(int error) { throw AppError("export", std::strerror(error)); }

// Closes the descriptor on every way out of the scope, exceptions included; -1 means there is
// nothing to close.
struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::string conversationTitle(const json::Value& conversation) {
  const json::Value& title = conversation["title"];
  if (title.is_string() && !title.as_string().empty()) return title.as_string();
  return "Conversation";
}

std::string conversationMarkdown(const json::Value& conversation,
                                 const std::vector<json::Value>& messages) {
  std::string out = "# " + conversationTitle(conversation) + "\n\n";
  for (const json::Value& m : messages) {
    out += m["role"].as_string() == "user" ? "## You\n\n" : "## Kelvo\n\n";
    out += m["content"].as_string();
    out += "\n\n";
    const json::Value& meta = m["meta"];
    if (meta.is_object()) {
      perspectives(out, meta["lines"]);
      decisionRecord(out, meta["decision"]);
    }
  }
  return out;
}

std::string fileName(std::string_view suggested, std::string_view fallback) {
  std::string cut = AttachedFiles::firstCharacters(suggested, 120);
  std::string cleaned;
  for (std::size_t at = 0; at < cut.size();) {
    char32_t c;
    int error;
    std::size_t taken = text::utf8_next(cut, at, c, error);
    if (error == text::kUtf8Ok && !replacedInName(c)) {
      cleaned.append(cut, at, taken);
    } else if (error == text::kUtf8Ok) {
      cleaned += '-';
    } else {
      text::append_utf8(cleaned, U'\uFFFD');
    }
    at += taken;
  }
  std::string name = trimWhiteSpace(cleaned);
  // Dots go after white space, so the cleaned name cannot start with a dot and be hidden; a name
  // of dots alone becomes empty and takes the fallback.
  std::size_t a = name.find_first_not_of('.');
  name = a == std::string::npos ? std::string() : name.substr(a, name.find_last_not_of('.') - a + 1);
  return name.empty() ? std::string(fallback) : name;
}

void writeAtomically(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  // The temporary file is hidden beside the target, so the rename stays on one
  // file system and is atomic.
  std::string hidden(1, '.');
  hidden.append(path.filename().string()).append(".XXXXXX");
  std::string temp = (folder / hidden).string();
  Descriptor out;
  // mkostemp replaces the six X in place, so from here on temp holds the real name for the rename
  // and the unlink.
  out.fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (out.fd < 0) fail(errno);
  // Takes the error by value because unlink may change errno, and does not return, since fail
  // throws.
  auto removeTemp = [&temp](int error) {
    ::unlink(temp.c_str());
    fail(error);
  };
  // A new file gets the usual permissions (0666 less the umask); a replaced
  // file keeps its own.
  struct stat existing;
  mode_t mode;
  if (::stat(path.c_str(), &existing) == 0) {
    mode = existing.st_mode & 07777;
  } else {
    // The umask can be read only by setting it, and it belongs to the whole process, so the old
    // value goes back at once. With 022 the mode becomes 0644.
    mode_t mask = ::umask(0);
    ::umask(mask);
    mode = 0666 & ~mask;
  }
  // mkostemp creates the file with mode 0600, so the mode is set here, before the rename makes the
  // file visible under its final name.
  if (::fchmod(out.fd, mode) != 0) removeTemp(errno);
  for (std::size_t done = 0; done < bytes.size();) {
    ssize_t n = ::write(out.fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) removeTemp(errno);
    done += static_cast<std::size_t>(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (::fsync(out.fd) != 0) removeTemp(errno);
  int fd = out.fd;
  // The descriptor is given up before the close, so that the destructor does not close the same
  // number again when removeTemp throws.
  out.fd = -1;
  if (::close(fd) != 0) removeTemp(errno);
  if (::rename(temp.c_str(), path.c_str()) != 0) removeTemp(errno);
  // The rename itself is made durable by syncing the folder; a failure here
  // leaves the whole new file in place, so it is not reported.
  Descriptor dir;
  dir.fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir.fd >= 0) ::fsync(dir.fd);
}

void saveText(SavePanel& panel, std::string text, std::string_view suggested,
              std::string_view fallback, std::string_view extension, Reply reply) {
  SaveRequest request;
  request.name = fileName(suggested, fallback) + "." + std::string(extension);
  request.extensions = {"docx", "md", "txt"};
  // std::function may copy its callable, so the text sits behind a shared pointer and a copy of
  // the callback does not copy the text.
  auto shared = std::make_shared<std::string>(std::move(text));
  panel.save(request, [shared, reply = std::move(reply)](std::optional<std::filesystem::path> chosen) {
    if (!chosen) {
      reply(json::Value::object());
      return;
    }
    std::string ext = chosen->extension().string();
    if (!ext.empty()) ext.erase(0, 1);
    try {
      if (lowerAscii(ext) == "docx") {
        std::string bytes;
        // A conversion failure becomes the same kind of AppError as a failed write, so the one
        // handler below replies to both. Nothing has been written by then.
        try {
          bytes = Docx::fromMarkdown(*shared);
        } catch (const Docx::Failure& f) {
          throw AppError("export", f.message);
        }
        writeAtomically(*chosen, bytes);
      } else {
        writeAtomically(*chosen, *shared);
      }
    } catch (const AppError& e) {
      reply(e);
      return;
    }
    json::Value ok = json::Value::object();
    ok.set("ok", true);
    reply(ok);
  });
}

void exportPageText(SavePanel& panel, const json::Value& args, Reply reply) {
  saveText(panel, args["text"].as_string(), args["name"].as_string(), "Document", "docx",
           std::move(reply));
}

void exportConversation(Store& store, SavePanel& panel, const std::string& convID, Reply reply) {
  std::optional<Store::Row> conversation = store.conversation(convID);
  if (!conversation) {
    reply(AppError("no_conv", "That conversation no longer exists."));
    return;
  }
  std::string title = conversationTitle(*conversation);
  saveText(panel, conversationMarkdown(*conversation, store.messages(convID)), title,
           "Conversation", "md", std::move(reply));
}

}  // namespace kelvo::app::Export
