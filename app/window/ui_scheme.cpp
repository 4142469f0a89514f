// ui_scheme.cpp: path resolution and answers of the `kelvo-app` scheme.
#include "app/window/ui_scheme.h"

#include <gio/gio.h>
#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>

namespace kelvo::app {
namespace {

// The resolved form of `path` (symbolic links followed), when it exists.
std::optional<std::string> realPath(const std::string& path) {
  // With a null buffer realpath allocates the result with malloc, so it has to be released with
  // free.
  std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.c_str(), nullptr), &::free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

// Gives 0 to 15, or -1 for a character that is not a hex digit.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string lower(std::string_view text) {
  std::string out(text);
  // tolower is undefined for negative values, so each byte goes through unsigned char first.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

SchemeHandler::Response notFound() {
  SchemeHandler::Response r;
  r.status = 404;
  r.headers = {{"Content-Type", "text/plain"}};
  return r;
}

}  // namespace

std::string SchemeHandler::Response::header(std::string_view name) const {
  // Names are compared exactly, including case, and the first match wins.
  for (const auto& [key, value] : headers) {
    if (key == name) return value;
  }
  return "";
}

SchemeHandler::SchemeHandler(const std::string& root) {
  std::optional<std::string> resolved =
      realPath(std::filesystem::path(root).lexically_normal().string());
  if (!resolved) return;
  rootPath_ = *resolved;
  // The closing slash makes the prefix test in resolve stop at a folder boundary: "/x/ui/" is no
  // prefix of "/x/uiextra/x.html", while "/x/ui" would be.
  if (rootPath_.empty() || rootPath_.back() != '/') rootPath_ += '/';
}

std::string SchemeHandler::pathOf(std::string_view url) {
  const std::size_t colon = url.find(':');
  const std::size_t firstStop = url.find_first_of("/?#");
  std::string_view rest = url;
  // A scheme is present when its ':' comes before any of "/?#".
  if (colon != std::string_view::npos && colon < firstStop) rest = url.substr(colon + 1);
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    const std::size_t end = rest.find_first_of("/?#");
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  const std::size_t end = rest.find_first_of("?#");
  return std::string(end == std::string_view::npos ? rest : rest.substr(0, end));
}

std::optional<std::string> SchemeHandler::percentDecoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // Both digits must lie within the text: in "50%" the sign is at index 2 of 3, and 4 >= 3
      // refuses it.
      if (i + 2 >= text.size()) return std::nullopt;
      const int hi = hexDigit(text[i + 1]);
      const int lo = hexDigit(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // "%2F" gives 2 * 16 + 15 = 47, which is "/".
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    // Catches a raw NUL as well as an escaped one. realpath reads a C string and would otherwise
    // stop there, so "index.html%00.png" would name index.html.
    if (c == '\0') return std::nullopt;
    out += c;
  }
  return out;
}

std::optional<std::string> SchemeHandler::resolve(std::string_view url) const {
  if (rootPath_.empty()) return std::nullopt;
  // Decoding comes before the path is joined and normalised, so "%2e%2e%2f" is treated just like
  // "../".
  std::optional<std::string> path = percentDecoded(pathOf(url));
  if (!path) return std::nullopt;
  if (path->empty() || *path == "/") *path = "/index.html";
  const std::string joined = rootPath_ + path->substr(1);
  // Two steps: ".." is first removed from the text alone, then realpath follows links. The check
  // below has to use this final path, since a link inside the folder can point out of it.
  std::optional<std::string> resolved =
      realPath(std::filesystem::path(joined).lexically_normal().string());
  // The folder itself resolves without a closing slash, so it is shorter than rootPath_ and is
  // refused by the size test.
  if (!resolved || resolved->size() <= rootPath_.size() ||
      resolved->compare(0, rootPath_.size(), rootPath_) != 0) {
    return std::nullopt;
  }
  std::error_code error;
  // The overload with an error code returns false instead of throwing when the file cannot be
  // examined.
  if (!std::filesystem::is_regular_file(*resolved, error)) return std::nullopt;
  return resolved;
}

SchemeHandler::Response SchemeHandler::respond(std::string_view url) const {
  const std::optional<std::string> file = resolve(url);
  if (!file) return notFound();
  std::ifstream in(*file, std::ios::binary);
  if (!in) return notFound();
  std::ostringstream bytes;
  // An empty file inserts nothing and sets the fail bit on bytes, not on in, so it is still
  // answered with 200 and an empty body.
  bytes << in.rdbuf();
  if (in.bad()) return notFound();
  Response r;
  r.status = 200;
  // The type comes from the resolved file, so a link is served with the type of its target.
  r.headers = {{"Content-Type", contentType(mimeType(*file))},
               {"Cache-Control", "no-store"},
               {"Content-Security-Policy", kContentSecurityPolicy}};
  r.body = std::move(bytes).str();
  return r;
}

std::string SchemeHandler::mimeType(std::string_view file) {
  static const std::pair<const char*, const char*> kTable[] = {
      {"html", "text/html"},        {"js", "text/javascript"}, {"css", "text/css"},
      {"svg", "image/svg+xml"},     {"json", "application/json"},
      {"png", "image/png"},         {"woff2", "font/woff2"}};
  // Only the last component is searched for a dot; "dir.v2/noextension" must not yield an
  // extension from its folder.
  const std::string name = std::filesystem::path(std::string(file)).filename().string();
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot + 1 == name.size()) return "application/octet-stream";
  const std::string extension = lower(name.substr(dot + 1));
  for (const auto& [ext, mime] : kTable) {
    if (extension == ext) return mime;
  }
  // The desktop's type database, asked about a data file of that extension.
  const std::string probe = "file." + extension;
  gboolean uncertain = FALSE;
  // With no data passed, the guess rests on the name alone. GLib allocates both this string and
  // the MIME type below, so each is released with g_free.
  std::unique_ptr<gchar, decltype(&g_free)> type(
      g_content_type_guess(probe.c_str(), nullptr, 0, &uncertain), &g_free);
  if (!type) return "application/octet-stream";
  std::unique_ptr<gchar, decltype(&g_free)> mime(g_content_type_get_mime_type(type.get()),
                                                 &g_free);
  if (!mime || *mime.get() == '\0') return "application/octet-stream";
  return mime.get();
}

std::string SchemeHandler::contentType(const std::string& mime) {
  if (mime.rfind("text/", 0) == 0 || mime == "application/json") return mime + "; charset=utf-8";
  return mime;
}

}  // namespace kelvo::app
