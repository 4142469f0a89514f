// html_text.cpp: HTML body text through libxml2's HTML parser.
//
// Nothing is written to standard error, and nothing outside the bytes is
// read: the parser runs with HTML_PARSE_NONET, and the process-wide external
// entity loader is replaced by one that refuses every address, so no DTD,
// entity or other resource is ever loaded from a file or the network
// whatever the document names.
#include <libxml/HTMLparser.h>
#include <libxml/parserInternals.h>
#include <libxml/tree.h>

#include <climits>
#include <cstring>
#include <mutex>

#include "app/coordinator/attachments/document_text.h"
#include "app/coordinator/attachments/plain_text.h"
#include "engine/protocol/json/unicode.h"

namespace kelvo::app::AttachedFiles {
namespace {

xmlParserInputPtr refuseEntity(const char*, const char*, xmlParserCtxtPtr) { return nullptr; }

void quietGeneric(void*, const char*, ...) {}
void quietStructured(void*, xmlErrorPtr) {}

// libxml2's generic and structured error handlers (this thread's) silenced
// for the life of this object. HTML_PARSE_NOERROR covers the parser's own
// messages, not the encoding layer's ("input conversion failed"), which
// would otherwise reach standard error.
class QuietErrors {
 public:
  QuietErrors()
      : generic_(xmlGenericError),
        genericContext_(xmlGenericErrorContext),
        structured_(xmlStructuredError),
        structuredContext_(xmlStructuredErrorContext) {
    xmlSetGenericErrorFunc(nullptr, &quietGeneric);
    xmlSetStructuredErrorFunc(nullptr, &quietStructured);
  }
  ~QuietErrors() {
    xmlSetGenericErrorFunc(genericContext_, generic_);
    xmlSetStructuredErrorFunc(structuredContext_, structured_);
  }
  QuietErrors(const QuietErrors&) = delete;
  QuietErrors& operator=(const QuietErrors&) = delete;

 private:
  xmlGenericErrorFunc generic_;
  void* genericContext_;
  xmlStructuredErrorFunc structured_;
  void* structuredContext_;
};

bool named(const xmlNode* n, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    if (xmlStrcasecmp(n->name, reinterpret_cast<const xmlChar*>(name)) == 0) return true;
  }
  return false;
}

// Elements whose content is not shown.
bool hidden(const xmlNode* n) {
  return named(n, {"head", "script", "style", "noscript", "template", "title"});
}

// Elements that end a line.
bool block(const xmlNode* n) {
  return named(n, {"p", "div", "h1", "h2", "h3", "h4", "h5", "h6", "li", "tr", "table", "ul",
                   "ol", "dl", "dt", "dd", "blockquote", "pre", "section", "article", "header",
                   "footer", "nav", "aside", "main", "figure", "figcaption", "address", "hr",
                   "form", "fieldset", "caption"});
}

struct Writer {
  std::string out;
  bool lastSpace = true;  // white space written last, or nothing yet on this line

  void text(const char* s, bool pre) {
    for (; *s; ++s) {
      const char c = *s;
      if (!pre && (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f')) {
        if (!lastSpace) out += ' ';
        lastSpace = true;
      } else {
        out += c;
        lastSpace = c == '\n';
      }
    }
  }
  void lineEnd() {
    while (!out.empty() && (out.back() == ' ' || out.back() == '\t')) out.pop_back();
    if (!out.empty() && out.back() != '\n') out += '\n';
    lastSpace = true;
  }
};

}  // namespace

std::optional<std::string> htmlText(std::string_view bytes) {
  static std::once_flag once;
  std::call_once(once, [] {
    xmlInitParser();
    xmlSetExternalEntityLoader(&refuseEntity);
  });
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
  // Text that is UTF-8 is read as UTF-8; other bytes are left to the
  // parser's own detection (a byte-order mark or a meta charset).
  const char* encoding = validUtf8(bytes) ? "UTF-8" : nullptr;
  const QuietErrors quiet;
  htmlDocPtr doc = htmlReadMemory(bytes.data(), static_cast<int>(bytes.size()), nullptr, encoding,
                                  HTML_PARSE_NONET | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING |
                                      HTML_PARSE_RECOVER);
  if (!doc) return std::nullopt;
  Writer w;
  int pre = 0;  // open `pre` elements: white space kept as it stands
  const auto close = [&](const xmlNode* e) {
    if (named(e, {"pre"})) --pre;
    if (block(e)) {
      w.lineEnd();
    } else if (named(e, {"td", "th"})) {
      w.out += '\t';
      w.lastSpace = true;
    }
  };
  // An iterative walk: the tree may be deep.
  xmlNode* n = xmlDocGetRootElement(doc);
  while (n) {
    bool descend = false;
    if (n->type == XML_TEXT_NODE || n->type == XML_CDATA_SECTION_NODE) {
      if (n->content) w.text(reinterpret_cast<const char*>(n->content), pre > 0);
    } else if (n->type == XML_ELEMENT_NODE && !hidden(n)) {
      if (named(n, {"br"})) {
        w.out += '\n';
        w.lastSpace = true;
      }
      if (named(n, {"pre"})) ++pre;
      descend = n->children != nullptr;
      if (!descend) close(n);
    }
    if (descend) {
      n = n->children;
      continue;
    }
    // Up until a next sibling, closing each element left.
    while (n && !n->next) {
      n = n->parent;
      if (!n || n->type != XML_ELEMENT_NODE) {
        n = nullptr;
        break;
      }
      close(n);
    }
    if (n) n = n->next;
  }
  xmlFreeDoc(doc);
  // In a document that is not UTF-8, libxml2 passes the raw byte after an
  // "&" that starts no reference into the text; such stray bytes become
  // U+FFFD so the text is UTF-8 throughout.
  if (!validUtf8(w.out)) {
    std::string repaired;
    text::utf8_lossy(w.out, repaired, true);
    return repaired;
  }
  return std::move(w.out);
}

}  // namespace kelvo::app::AttachedFiles
