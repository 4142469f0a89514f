// rtf_text.cpp: a small Rich Text Format reader that keeps the body text.
//
// What it understands:
//  - groups `{ }`, each with its own state: whether its text is skipped and
//    the `\ucN` count of fallback characters after a `\uN`;
//  - destinations that are not body text are skipped whole: `{\*\...}` and
//    the named tables, pictures, headers, footers and field codes below
//    (a field's shown result, `\fldrslt`, is kept);
//  - `\par`, `\line`, `\sect`, `\page`, `\row` end a line; `\tab`, `\cell`
//    give a tab; `\uN` a Unicode character (UTF-16, pairs joined), then skips
//    N fallback characters; `\'hh` a byte of the document's code page
//    (`\ansicpg`, default 1252); `\binN` skips N bytes of binary data;
//  - the symbols `\\`, `\{`, `\}`, `\~` (no-break space), `\_` (no-break
//    hyphen) and the typographic words (`\emdash`, `\lquote`, ...).
// Anything else is a control word without text. Groups nest at most
// kMaxDepth deep; a deeper document is refused. The reader is one pass, linear
// in the bytes.
#include <iconv.h>

#include <array>
#include <algorithm>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "app/coordinator/attachments/document_text.h"
#include "engine/protocol/json/unicode.h"

namespace kelvo::app::AttachedFiles {
namespace {

constexpr std::size_t kMaxDepth = 1000;

// Destinations whose text is not body text.
bool skippedDestination(std::string_view w) {
  static constexpr std::string_view kNames[] = {
      "fonttbl",   "colortbl",  "stylesheet", "info",        "pict",       "object",
      "header",    "headerl",   "headerr",    "headerf",     "footer",     "footerl",
      "footerr",   "footerf",   "fldinst",    "themedata",   "colorschememapping",
      "datastore", "latentstyles", "listtable", "listoverridetable", "rsidtbl",
      "generator", "xmlnstbl",  "mmathPr",    "filetbl",     "revtbl",     "pgdsctbl",
      "shpinst",   "nonshppict", "footnote",  "annotation",  "atnid",      "atnauthor",
      "bkmkstart", "bkmkend",   "listtext",   "pntext",      "pntxta",     "pntxtb"};
  for (std::string_view n : kNames) {
    if (w == n) return true;
  }
  return false;
}

// UTF-8 of each byte 0x80..0xFF in a single-byte code page; U+FFFD where the
// page leaves a byte undefined or iconv does not know the page.
std::array<std::string, 128> codePage(long number) {
  std::array<std::string, 128> table;
  const std::string name = "CP" + std::to_string(number);
  iconv_t cd = iconv_open("UTF-8", name.c_str());
  for (int b = 0x80; b <= 0xFF; ++b) {
    std::string& out = table[b - 0x80];
    if (cd != reinterpret_cast<iconv_t>(-1)) {
      char in = static_cast<char>(b);
      char buf[8];
      char* ip = &in;
      char* op = buf;
      std::size_t il = 1, ol = sizeof buf;
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
      if (iconv(cd, &ip, &il, &op, &ol) != static_cast<std::size_t>(-1) && il == 0) {
        out.assign(buf, op);
      }
    }
    if (out.empty()) text::append_utf8(out, text::kReplacement);
  }
  if (cd != reinterpret_cast<iconv_t>(-1)) iconv_close(cd);
  return table;
}

struct Group {
  bool skip = false;
  long uc = 1;
};

class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {
    page_ = &pages_.emplace(1252, codePage(1252)).first->second;
  }

  std::optional<std::string> run() {
    if (!in_.starts_with("{\\rtf")) return std::nullopt;
    while (at_ < in_.size()) {
      const char c = in_[at_++];
      if (c == '{') {
        if (stack_.size() >= kMaxDepth) return std::nullopt;
        stack_.push_back(group());
      } else if (c == '}') {
        if (stack_.empty()) break;  // the end of the document
        stack_.pop_back();
        pendingSkip_ = 0;
      } else if (c == '\\') {
        control();
      } else if (c == '\r' || c == '\n') {
        // line breaks of the file are not text
      } else {
        emitByte(static_cast<unsigned char>(c));
      }
    }
    flushSurrogate();
    return std::move(out_);
  }

 private:
  Group& group() {
    static Group outside;
    return stack_.empty() ? outside : stack_.back();
  }

  // Text of the current group, unless it is skipped or is a fallback
  // character of a `\u` just read.
  bool takeFallback() {
    if (pendingSkip_ > 0) {
      --pendingSkip_;
      return true;
    }
    return false;
  }
  void emit(std::string_view s) {
    if (takeFallback() || group().skip) return;
    flushSurrogate();
    out_.append(s);
  }
  void emitByte(unsigned char b) {
    if (b < 0x80) {
      const char c = static_cast<char>(b);
      emit(std::string_view(&c, 1));
    } else {
      emit((*page_)[b - 0x80]);
    }
  }
  void emitUnit(long unit) {
    if (group().skip) return;
    // \u takes a signed 16-bit value; anything outside it names no
    // character (and would not encode as UTF-8).
    if (unit < -32768 || unit > 65535) {
      flushSurrogate();
      text::append_utf8(out_, text::kReplacement);
      return;
    }
    if (unit < 0) unit += 65536;
    const char32_t u = static_cast<char32_t>(unit);
    if (u >= 0xD800 && u <= 0xDBFF) {
      flushSurrogate();
      high_ = u;
      return;
    }
    if (u >= 0xDC00 && u <= 0xDFFF) {
      if (high_) {
        text::append_utf8(out_, 0x10000 + ((high_ - 0xD800) << 10) + (u - 0xDC00));
        high_ = 0;
      } else {
        text::append_utf8(out_, text::kReplacement);
      }
      return;
    }
    flushSurrogate();
    text::append_utf8(out_, u == 0 ? text::kReplacement : u);
  }
  void flushSurrogate() {
    if (high_) text::append_utf8(out_, text::kReplacement);
    high_ = 0;
  }

  static bool letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  void control() {
    if (at_ >= in_.size()) return;
    const char c = in_[at_];
    if (!letter(c)) {
      ++at_;
      symbol(c);
      return;
    }
    const std::size_t begin = at_;
    while (at_ < in_.size() && letter(in_[at_]) && at_ - begin < 32) ++at_;
    const std::string_view word = in_.substr(begin, at_ - begin);
    bool hasParam = false;
    long param = 0;
    const std::size_t numberAt = at_;
    if (at_ < in_.size() && (in_[at_] == '-' || (in_[at_] >= '0' && in_[at_] <= '9'))) {
      ++at_;
      while (at_ < in_.size() && in_[at_] >= '0' && in_[at_] <= '9' && at_ - numberAt < 11) ++at_;
      hasParam = true;
      param = std::strtol(std::string(in_.substr(numberAt, at_ - numberAt)).c_str(), nullptr, 10);
    }
    if (at_ < in_.size() && in_[at_] == ' ') ++at_;  // the delimiter space
    controlWord(word, hasParam, param);
  }

  void symbol(char c) {
    switch (c) {
      case '\\': case '{': case '}': emit(std::string_view(&c, 1)); break;
      case '~': emit("\u00a0"); break;
      case '_': emit("\u2011"); break;
      case '\n': case '\r': emit("\n"); break;  // a backslash before a line break is \par
      case '*': group().skip = true; break;
      case '\'': {
        if (in_.size() - at_ >= 2 && hex(in_[at_]) >= 0 && hex(in_[at_ + 1]) >= 0) {
          emitByte(static_cast<unsigned char>(hex(in_[at_]) * 16 + hex(in_[at_ + 1])));
          at_ += 2;
        }
        break;
      }
      default: break;  // \- optional hyphen, \| and others: no text
    }
  }

  void controlWord(std::string_view w, bool hasParam, long param) {
    if (skippedDestination(w)) {
      group().skip = true;
      return;
    }
    if (w == "bin") {
      // Binary data: skipped whole, never read as text.
      const std::size_t n = hasParam && param > 0 ? static_cast<std::size_t>(param) : 0;
      at_ += std::min(n, in_.size() - at_);
      return;
    }
    if (w == "u" && hasParam) {
      if (!takeFallback()) emitUnit(param);
      pendingSkip_ = group().uc;
      return;
    }
    if (w == "uc" && hasParam) {
      group().uc = param < 0 ? 0 : std::min(param, 16L);
      return;
    }
    if (w == "ansicpg" && hasParam) {
      // Each page is built once; a document naming many pages keeps the
      // ones it named first.
      auto it = pages_.find(param);
      if (it == pages_.end() && pages_.size() < kMaxPages) {
        it = pages_.emplace(param, codePage(param)).first;
      }
      if (it != pages_.end()) page_ = &it->second;
      return;
    }
    if (w == "par" || w == "line" || w == "sect" || w == "page" || w == "row") return emit("\n");
    if (w == "tab" || w == "cell") return emit("\t");
    if (w == "emdash") return emit("\u2014");
    if (w == "endash") return emit("\u2013");
    if (w == "bullet") return emit("\u2022");
    if (w == "lquote") return emit("\u2018");
    if (w == "rquote") return emit("\u2019");
    if (w == "ldblquote") return emit("\u201c");
    if (w == "rdblquote") return emit("\u201d");
    if (w == "emspace") return emit("\u2003");
    if (w == "enspace") return emit("\u2002");
    // Any other word: formatting, no text; it counts as one fallback
    // character after a \u.
    takeFallback();
  }

  std::string_view in_;
  std::size_t at_ = 0;
  std::vector<Group> stack_;
  static constexpr std::size_t kMaxPages = 8;
  std::map<long, std::array<std::string, 128>> pages_;
  const std::array<std::string, 128>* page_ = nullptr;
  std::string out_;
  long pendingSkip_ = 0;  // fallback characters still to skip after a \u
  char32_t high_ = 0;     // a high surrogate waiting for its low half
};

}  // namespace

std::optional<std::string> rtfText(std::string_view bytes) { return Reader(bytes).run(); }

}  // namespace kelvo::app::AttachedFiles
