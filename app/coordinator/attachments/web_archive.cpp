// web_archive.cpp: the text of a web archive's main resource.
//
// A web archive is a binary property list whose root dictionary holds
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

#include "app/coordinator/attachments/attached_files.h"
#include "app/coordinator/attachments/binary_plist.h"
#include "app/coordinator/attachments/document_text.h"
#include "app/coordinator/attachments/plain_text.h"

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

}  // namespace

std::optional<std::string> webArchiveText(std::string_view bytes) {
  const std::optional<BinaryPlist> plist = BinaryPlist::open(bytes);
  if (!plist) return std::nullopt;
  const std::optional<BinaryPlist::Ref> main = plist->value(plist->top(), "WebMainResource");
  if (!main) return std::nullopt;
  const std::optional<BinaryPlist::Ref> dataRef = plist->value(*main, "WebResourceData");
  const std::optional<BinaryPlist::Ref> typeRef = plist->value(*main, "WebResourceMIMEType");
  if (!dataRef || !typeRef) return std::nullopt;
  const std::optional<std::string_view> data = plist->data(*dataRef);
  const std::optional<std::string> type = plist->string(*typeRef);
  if (!data || !type) return std::nullopt;
  std::optional<std::string> charset;
  if (const auto ref = plist->value(*main, "WebResourceTextEncodingName")) {
    charset = plist->string(*ref);
    if (!charset) return std::nullopt;  // present but not a string: a damaged archive
  }

  const std::string kind = essence(*type);
  if (kind == "text/html" || kind == "application/xhtml+xml") {
    if (std::optional<std::string> utf8 = byCharset(*data, charset)) return htmlText(*utf8);
    return htmlText(*data);
  }
  if (kind.starts_with("text/")) {
    const bool cut = data->size() > kMaxFileBytes;
    const std::string_view head = data->substr(0, kMaxFileBytes);
    if (std::optional<std::string> utf8 = byCharset(head, charset)) return utf8;
    return plainText(head, cut);
  }
  return std::nullopt;
}

}  // namespace kelvo::app::AttachedFiles
