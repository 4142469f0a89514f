// ui_scheme.h: the `kelvo-app` URL scheme that serves the page's files from
// the UI folder, without the web view (the window hands each request's
// address to `respond` and passes the answer on).
//
//   SchemeHandler scheme("/opt/kelvo/bin/ui");
//   SchemeHandler::Response r = scheme.respond("kelvo-app://ui/app.js");
//   // r.status 200, r.headers {Content-Type, Cache-Control, Content-Security-Policy}
//
// Resolution of an address: its path (the host, "ui" in the page's own
// addresses, is not used; query and fragment are cut), percent escapes
// decoded; "" and "/" are "/index.html". The rest after the leading "/" is
// appended to the folder, "." and ".." are removed, symbolic links are
// resolved, and the file is served only when the resolved path lies inside
// the folder's own resolved path and its bytes can be read. Everything else
// (a way out through ".." or a link, the folder itself, a sub-folder, a
// missing file, an escape that decodes to NUL or a malformed escape) is 404
// "text/plain" with an empty body.
//
// Answers are whole files, marked `no-store`, with one fixed content
// security policy: nothing but the folder's own files runs or loads.
//
// Pure apart from reading files; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvo::app {

class SchemeHandler {
 public:
  struct Response {
    int status = 404;
    std::vector<std::pair<std::string, std::string>> headers;  // in order
    std::string body;
    // The value of `name`, "" when absent.
    std::string header(std::string_view name) const;
  };

  static constexpr const char* kScheme = "kelvo-app";
  static constexpr const char* kPageURL = "kelvo-app://ui/index.html";
  static constexpr const char* kContentSecurityPolicy =
      "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
      "img-src 'self' data:; connect-src 'self'; object-src 'none'; base-uri 'none'; "
      "frame-src 'none'";

  // `root`: the UI folder. Its resolved path ends in "/" ("" when the folder
  // does not exist: then every request is 404).
  explicit SchemeHandler(const std::string& root);

  const std::string& rootPath() const { return rootPath_; }

  // The resolved file an address names, when it may be served.
  std::optional<std::string> resolve(std::string_view url) const;
  Response respond(std::string_view url) const;

  // The path of an address, still percent-encoded ("" when it has none).
  static std::string pathOf(std::string_view url);
  // Percent escapes decoded; none for a malformed escape or one that gives
  // NUL.
  static std::optional<std::string> percentDecoded(std::string_view text);
  // By the lower-cased extension of `file`: the fixed table, else the
  // desktop's type database, else "application/octet-stream".
  static std::string mimeType(std::string_view file);
  // The MIME type with "; charset=utf-8" for text/* and application/json.
  static std::string contentType(const std::string& mime);

 private:
  std::string rootPath_;
};

}  // namespace kelvo::app
