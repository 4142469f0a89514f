// web_archive.cpp: the text of a web archive's main resource.
//
// A web archive is a property list, binary ("bplist00", what browsers write)
// or XML, whose root dictionary holds
//
//   "WebMainResource"   dictionary: the page itself
//     "WebResourceData"              data: the page's bytes
//     "WebResourceMIMEType"          string: how to read them
//     "WebResourceTextEncodingName"  string, optional: the bytes' charset
//   "WebSubresources", "WebSubframeArchives": pictures, style sheets, frames
//
// Only the main resource is read; subresources and subframes are never
// looked at. HTML (text/html, application/xhtml+xml) goes to the HTML reader
// and every other text/ type to the plain-text reader; other types (a
// picture or a PDF saved as an archive) give none. A named charset is the
// transport's charset: it decides over a meta charset but not over a
// byte-order mark; a name iconv does not know, or bytes that are not valid
// in it, leave the reader's own detection to decide, as if no name were
// given.
#include <cstddef>
#include <vector>

#include "app/coordinator/attachments/attached_files.h"
#include "app/coordinator/attachments/base64.h"
#include "app/coordinator/attachments/binary_plist.h"
#include "app/coordinator/attachments/document_text.h"
#include "app/coordinator/attachments/plain_text.h"
#include "app/coordinator/attachments/xml_events.h"

namespace kelvo::app::AttachedFiles {
namespace {

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The type and subtype of a MIME type, lower-cased, parameters and spaces
// dropped: " Text/HTML; charset=x" -> "text/html".
std::string essence(std::string_view mime) {
  mime = mime.substr(0, mime.find(';'));
  while (!mime.empty() && (mime.front() == ' ' || mime.front() == '\t')) mime.remove_prefix(1);
  while (!mime.empty() && (mime.back() == ' ' || mime.back() == '\t')) mime.remove_suffix(1);
  return lowerAscii(mime);
}

// A charset name as iconv may be given it: letters, digits and ".:_-" only,
// so that no "//" suffix reaches iconv's options.
bool charsetName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == ':' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool byteOrderMark(std::string_view bytes) {
  return bytes.starts_with("\xEF\xBB\xBF") || bytes.starts_with("\xFF\xFE") ||
         bytes.starts_with("\xFE\xFF");
}

// `bytes` as UTF-8 by the named charset, or none when the name does not
// decide (absent, unknown, not valid for the bytes, or a byte-order mark).
std::optional<std::string> byCharset(std::string_view bytes,
                                     const std::optional<std::string>& charset) {
  if (!charset || !charsetName(*charset) || byteOrderMark(bytes)) return std::nullopt;
  return convertToUtf8(bytes, charset->c_str());
}

bool xmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The three fields of the main resource, from either form of the list.
struct MainResource {
  std::string data;
  std::string type;
  std::optional<std::string> charset;
};

std::optional<MainResource> binaryMain(std::string_view bytes) {
  const std::optional<BinaryPlist> plist = BinaryPlist::open(bytes);
  if (!plist) return std::nullopt;
  const std::optional<BinaryPlist::Ref> main = plist->value(plist->top(), "WebMainResource");
  if (!main) return std::nullopt;
  const std::optional<BinaryPlist::Ref> dataRef = plist->value(*main, "WebResourceData");
  const std::optional<BinaryPlist::Ref> typeRef = plist->value(*main, "WebResourceMIMEType");
  if (!dataRef || !typeRef) return std::nullopt;
  const std::optional<std::string_view> data = plist->data(*dataRef);
  std::optional<std::string> type = plist->string(*typeRef);
  if (!data || !type) return std::nullopt;
  MainResource r{std::string(*data), std::move(*type), std::nullopt};
  if (const auto ref = plist->value(*main, "WebResourceTextEncodingName")) {
    r.charset = plist->string(*ref);
    if (!r.charset) return std::nullopt;  // present but not a string: a damaged archive
  }
  return r;
}

// The XML form of a property list, read as a stream:
//
//   <plist version="1.0"><dict>
//     <key>WebMainResource</key>
//     <dict><key>WebResourceData</key><data>PHA+...</data>
//           <key>WebResourceMIMEType</key><string>text/html</string> ...</dict>
//   </dict></plist>
//
// The whole document is checked as a property list (one value in plist; keys
// and values alternating in a dict, keys only there; no elements inside a
// key, string, data, number, date, true or false; no text between elements
// but white space; nesting at most kMaxDepth), but only the text of the
// three main-resource fields is kept. As in the binary form, the first of
// repeated keys counts. <data> is base64 with white space between characters.
class XmlMain : public XmlEvents {
 public:
  static constexpr std::size_t kMaxDepth = 512;

  struct Field {
    std::string element;  // "data", "string", ...; empty when the key is absent
    std::string text;
  };
  Field data, type, charset;
  bool sound = true;  // false once the document broke a rule above

  // True when the root dictionary's "WebMainResource" is a dictionary.
  bool hasMain() const { return mainIsDict_; }

 protected:
  void start(std::string_view name, const Attributes&) override {
    if (stack_.empty()) {
      if (name != "plist") return fail();
      stack_.emplace_back(Element::kPlist);
      return;
    }
    Frame& parent = stack_.back();
    const Element e = element(name);
    if (e == Element::kUnknown || stack_.size() >= kMaxDepth) return fail();
    Frame child{e};
    switch (parent.element) {
      case Element::kPlist:
        if (parent.children++ != 0 || e == Element::kKey) return fail();
        if (e == Element::kDict) child.role = Role::kRoot;
        break;
      case Element::kArray:
        if (e == Element::kKey) return fail();
        break;
      case Element::kDict:
        if ((parent.children++ % 2 == 0) != (e == Element::kKey)) return fail();
        if (e == Element::kKey) {
          child.keepText = parent.role != Role::kOther;
          parent.key.clear();
        } else {
          roleOf(parent, child, name);
        }
        break;
      default: return fail();  // no elements inside a key or a scalar
    }
    stack_.push_back(std::move(child));
  }

  void end(std::string_view) override {
    if (stack_.empty()) return fail();
    Frame done = std::move(stack_.back());
    stack_.pop_back();
    if (done.element == Element::kDict && done.children % 2 != 0) return fail();  // a key alone
    if (done.element == Element::kPlist && done.children != 1) return fail();
    if (done.element == Element::kKey && done.keepText) stack_.back().key = std::move(done.text);
    if (done.field) done.field->text = std::move(done.text);
  }

  void characters(std::string_view text) override {
    if (stack_.empty()) return;
    Frame& f = stack_.back();
    switch (f.element) {
      case Element::kPlist:
      case Element::kDict:
      case Element::kArray:
      case Element::kTrue:
      case Element::kFalse:
        for (char c : text) {
          if (!xmlSpace(c)) return fail();
        }
        break;
      default:
        // Keys are kept up to the longest name looked for, plus one byte.
        if (f.keepText && f.text.size() <= 64) f.text.append(text.substr(0, 65 - f.text.size()));
        if (f.field && f.field->element == "data") {
          // Base64 is kept without its white space, as it will be decoded.
          for (char c : text) {
            if (!xmlSpace(c)) f.text += c;
          }
        } else if (f.field) {
          f.text.append(text);
        }
        break;
    }
  }

 private:
  enum class Element { kUnknown, kPlist, kDict, kArray, kKey, kScalar, kTrue, kFalse };
  enum class Role { kOther, kRoot, kMain };

  struct Frame {
    explicit Frame(Element e) : element(e) {}
    Element element;
    Role role = Role::kOther;    // a dict: the root or the main resource
    std::size_t children = 0;    // child elements so far
    std::string key;             // a root or main dict: the last key read
    bool keepText = false;       // a key of the root or main dict
    Field* field = nullptr;      // a value kept as a main-resource field
    std::string text;
  };

  static Element element(std::string_view name) {
    if (name == "dict") return Element::kDict;
    if (name == "array") return Element::kArray;
    if (name == "key") return Element::kKey;
    if (name == "true") return Element::kTrue;
    if (name == "false") return Element::kFalse;
    if (name == "string" || name == "data" || name == "integer" || name == "real" ||
        name == "date") {
      return Element::kScalar;
    }
    return Element::kUnknown;
  }

  // The value `child` (element `name`) of dict `parent`, after its key.
  void roleOf(const Frame& parent, Frame& child, std::string_view name) {
    if (parent.role == Role::kRoot && parent.key == "WebMainResource" && !mainSeen_) {
      mainSeen_ = true;
      mainIsDict_ = child.element == Element::kDict;
      if (mainIsDict_) child.role = Role::kMain;
      return;
    }
    if (parent.role != Role::kMain) return;
    Field* f = parent.key == "WebResourceData"               ? &data
               : parent.key == "WebResourceMIMEType"         ? &type
               : parent.key == "WebResourceTextEncodingName" ? &charset
                                                             : nullptr;
    if (!f || !f->element.empty()) return;
    f->element = std::string(name);
    if (child.element == Element::kScalar) child.field = f;
  }

  void fail() {
    sound = false;
    stop();
  }

  std::vector<Frame> stack_;
  bool mainSeen_ = false;
  bool mainIsDict_ = false;
};

std::optional<MainResource> xmlMain(std::string_view bytes) {
  XmlMain xml;
  if (!xml.parse(bytes) || !xml.sound || !xml.hasMain()) return std::nullopt;
  if (xml.data.element != "data" || xml.type.element != "string") return std::nullopt;
  const std::optional<std::size_t> length = base64Length(xml.data.text);
  if (!length) return std::nullopt;
  MainResource r{decodeBase64(xml.data.text, *length), std::move(xml.type.text), std::nullopt};
  if (!xml.charset.element.empty()) {
    if (xml.charset.element != "string") return std::nullopt;
    r.charset = std::move(xml.charset.text);
  }
  return r;
}

}  // namespace

std::optional<std::string> webArchiveText(std::string_view bytes) {
  const std::optional<MainResource> main =
      bytes.starts_with("bplist") ? binaryMain(bytes) : xmlMain(bytes);
  if (!main) return std::nullopt;
  const std::string_view data = main->data;
  const std::string kind = essence(main->type);
  if (kind == "text/html" || kind == "application/xhtml+xml") {
    if (std::optional<std::string> utf8 = byCharset(data, main->charset)) return htmlText(*utf8);
    return htmlText(data);
  }
  if (kind.starts_with("text/")) {
    const bool cut = data.size() > kMaxFileBytes;
    const std::string_view head = data.substr(0, kMaxFileBytes);
    if (std::optional<std::string> utf8 = byCharset(head, main->charset)) return utf8;
    return plainText(head, cut);
  }
  return std::nullopt;
}

}  // namespace kelvo::app::AttachedFiles
