// office_text.cpp: docx and odt body text, each a zip part read with one
// XmlEvents delegate.
#include <cstdlib>

#include "app/coordinator/attachments/document_text.h"
#include "app/coordinator/attachments/xml_events.h"
#include "app/coordinator/attachments/zip.h"

namespace kelvo::app::AttachedFiles {
namespace {

// word/document.xml: text is in `t` runs; `p` ends a paragraph; `tab`, `br`
// and `cr` are marks of their own. A `tab` inside `tabs` is a tab stop of the
// paragraph's style, not a tab of its text. Deleted text (`delText`) and field
// codes (`instrText`) are other elements and so are left out.
struct DocxBody : XmlEvents {
  std::string out;
  bool inT = false;
  int inTabs = 0;

  void start(std::string_view name, const Attributes&) override {
    if (name == "t") {
      inT = true;
    } else if (name == "tabs") {
      ++inTabs;
    } else if (name == "tab") {
      if (!inTabs) out += '\t';
    } else if (name == "br" || name == "cr") {
      out += '\n';
    } else if (name == "noBreakHyphen") {
      out += "\u2011";
    }
  }
  void characters(std::string_view s) override {
    if (inT) out.append(s);
  }
  void end(std::string_view name) override {
    if (name == "t") {
      inT = false;
    } else if (name == "tabs") {
      --inTabs;
    } else if (name == "p") {
      out += '\n';
    }
  }
};

// content.xml: text is the character data inside `p` and `h` (paragraphs and
// headings, which end in a line feed). As in every OpenDocument text, white
// space in character data collapses to one space and space at a paragraph's
// start is dropped; `s` (with its count `text:c`), `tab` and `line-break` are
// the marks that keep spacing.
struct OdtBody : XmlEvents {
  static constexpr long kMaxSpaces = 1000;

  std::string out;
  int depth = 0;          // open `p` and `h` elements
  bool lastSpace = true;  // the last character written was white space (or none yet)

  void start(std::string_view name, const Attributes& attrs) override {
    if (name == "p" || name == "h") {
      ++depth;
    } else if (!depth) {
      return;
    } else if (name == "s") {
      const char* c = attrs.find("text:c");
      long n = c ? std::strtol(c, nullptr, 10) : 1;
      if (n < 1) n = 1;
      if (n > kMaxSpaces) n = kMaxSpaces;
      out.append(static_cast<std::size_t>(n), ' ');
      lastSpace = true;
    } else if (name == "tab") {
      out += '\t';
      lastSpace = true;
    } else if (name == "line-break") {
      out += '\n';
      lastSpace = true;
    }
  }
  void characters(std::string_view s) override {
    if (!depth) return;
    for (char c : s) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        if (!lastSpace) out += ' ';
        lastSpace = true;
      } else {
        out += c;
        lastSpace = false;
      }
    }
  }
  void end(std::string_view name) override {
    if ((name == "p" || name == "h") && depth > 0) {
      --depth;
      if (!depth) {
        out += '\n';
        lastSpace = true;
      }
    }
  }
};

template <typename Body>
std::optional<std::string> partText(std::string_view bytes, std::string_view part) {
  const std::optional<Zip> zip = Zip::open(bytes);
  if (!zip) return std::nullopt;
  const std::optional<std::string> xml = zip->entry(part);
  if (!xml) return std::nullopt;
  Body body;
  body.parse(*xml);
  return std::move(body.out);
}

}  // namespace

std::optional<std::string> docxText(std::string_view bytes) {
  return partText<DocxBody>(bytes, "word/document.xml");
}

std::optional<std::string> odtText(std::string_view bytes) {
  return partText<OdtBody>(bytes, "content.xml");
}

}  // namespace kelvo::app::AttachedFiles
