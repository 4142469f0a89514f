// The kelvo-app scheme without a web view: addresses, the way out of the UI
// folder, MIME types and the exact answers.
#include "app/window/ui_scheme.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/services/services_testing.h"

namespace kelvo::app {
namespace {

using testing::TempFolder;

// Builds a small UI folder in a temporary place and checks what SchemeHandler serves from it, what
// it refuses and with which exact headers. The fixture is set up afresh for each test: ordinary
// files, links that stay inside or lead out, and files beside the folder that must not be
// reachable. The last test needs no folder, as it calls only the static text functions. put
// creates the parent folders first, so a nested path can be written in one call.
void put(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// ui/ with the page's kinds of files, a sub-folder, links in and out, and
// a secret beside the folder.
class UIScheme : public ::testing::Test {
 protected:
  void SetUp() override {
    ui = tmp.path + "/ui";
    put(ui + "/index.html", "<!doctype html><p>index</p>");
    put(ui + "/app.js", "console.log(1)");
    put(ui + "/app.css", "p{}");
    put(ui + "/data.json", "{}");
    // The length is given because the data contains NUL bytes; built from the literal alone, the
    // string would end after 8 bytes instead of 10.
    put(ui + "/pic.png", std::string("\x89PNG\r\n\x1a\n\0\0", 10));
    // An upper-case extension, to show that the type lookup ignores case.
    put(ui + "/LOUD.JS", "x");
    put(ui + "/font.woff2", "w");
    put(ui + "/icon.svg", "<svg/>");
    put(ui + "/notes.txt", "t");
    // An extension chosen to be unknown to the type database as well as to the fixed table.
    put(ui + "/blob.zzqqx", "b");
    put(ui + "/sub/deep.html", "deep");
    put(ui + "/a b.html", "spaced");
    put(tmp.path + "/secret.txt", "secret");
    // The sibling's name begins with "ui", so a prefix test without a closing slash would let it
    // through.
    put(tmp.path + "/uiextra/x.html", "sibling");
    std::filesystem::create_symlink(tmp.path + "/secret.txt", ui + "/out-link");
    // This link leads to the parent of ui, which makes secret.txt reachable by a path without any
    // "..".
    std::filesystem::create_symlink(tmp.path, ui + "/up-folder");
    std::filesystem::create_symlink(ui + "/sub/deep.html", ui + "/in-link.html");
  }

  TempFolder tmp;
  std::string ui;
};

TEST_F(UIScheme, ServesTheFolderByPathWithTheTypeOfItsExtension) {
  SchemeHandler scheme(ui);
  struct Case {
    const char* url;
    const char* body;
    const char* type;
  };
  // The host plays no part, so "other-host" serves the same app.js. "%61pp.js" decodes to
  // "app.js", and "sub/../app.js" stays within the folder once normalised.
  const Case cases[] = {
      {"kelvo-app://ui/", "<!doctype html><p>index</p>", "text/html; charset=utf-8"},
      {"kelvo-app://ui", "<!doctype html><p>index</p>", "text/html; charset=utf-8"},
      {"kelvo-app://ui/index.html?x=1#smoke", "<!doctype html><p>index</p>",
       "text/html; charset=utf-8"},
      {"kelvo-app://other-host/app.js", "console.log(1)", "text/javascript; charset=utf-8"},
      {"kelvo-app://ui/app.css", "p{}", "text/css; charset=utf-8"},
      {"kelvo-app://ui/data.json", "{}", "application/json; charset=utf-8"},
      {"kelvo-app://ui/pic.png", nullptr, "image/png"},
      {"kelvo-app://ui/LOUD.JS", "x", "text/javascript; charset=utf-8"},
      {"kelvo-app://ui/font.woff2", "w", "font/woff2"},
      {"kelvo-app://ui/icon.svg", "<svg/>", "image/svg+xml"},
      // Outside the table: the desktop's type database, else octet-stream.
      {"kelvo-app://ui/notes.txt", "t", "text/plain; charset=utf-8"},
      {"kelvo-app://ui/blob.zzqqx", "b", "application/octet-stream"},
      {"kelvo-app://ui/sub/deep.html", "deep", "text/html; charset=utf-8"},
      {"kelvo-app://ui/sub/../app.js", "console.log(1)", "text/javascript; charset=utf-8"},
      {"kelvo-app://ui/./sub/./deep.html", "deep", "text/html; charset=utf-8"},
      {"kelvo-app://ui/a%20b.html", "spaced", "text/html; charset=utf-8"},
      {"kelvo-app://ui/%61pp.js", "console.log(1)", "text/javascript; charset=utf-8"},
      // A link that stays inside is followed; the type is the target's.
      {"kelvo-app://ui/in-link.html", "deep", "text/html; charset=utf-8"},
  };
  for (const Case& c : cases) {
    const SchemeHandler::Response r = scheme.respond(c.url);
    // An assertion that ends the test, since body and type mean nothing once the status is wrong.
    ASSERT_EQ(r.status, 200) << c.url;
    // The picture has no expected body here because a C string cannot hold its NUL bytes; its
    // length is checked after the loop.
    if (c.body) {
      EXPECT_EQ(r.body, c.body) << c.url;
    }
    EXPECT_EQ(r.header("Content-Type"), c.type) << c.url;
  }
  // All 10 bytes come back, so the NULs and the line-ending bytes pass through unchanged.
  EXPECT_EQ(scheme.respond("kelvo-app://ui/pic.png").body.size(), 10u);
}

TEST_F(UIScheme, AnswersCarryExactlyTheirHeaders) {
  SchemeHandler scheme(ui);
  const SchemeHandler::Response ok = scheme.respond("kelvo-app://ui/app.js");
  const std::vector<std::pair<std::string, std::string>> want = {
      {"Content-Type", "text/javascript; charset=utf-8"},
      {"Cache-Control", "no-store"},
      {"Content-Security-Policy",
       "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
       "img-src 'self' data:; connect-src 'self'; object-src 'none'; base-uri 'none'; "
       "frame-src 'none'"}};
  // Comparing the whole vector fixes the order and also fails on any additional header.
  EXPECT_EQ(ok.headers, want);
  const SchemeHandler::Response missing = scheme.respond("kelvo-app://ui/missing.js");
  EXPECT_EQ(missing.status, 404);
  // A refusal carries neither the cache header nor the security policy.
  EXPECT_EQ(missing.headers,
            (std::vector<std::pair<std::string, std::string>>{{"Content-Type", "text/plain"}}));
  EXPECT_EQ(missing.body, "");
}

TEST_F(UIScheme, NothingOutsideTheFolderNorTheFolderItselfIsServed) {
  SchemeHandler scheme(ui);
  // The escaped forms matter as much as the plain ones: "sub%2f..%2f..%2fsecret.txt" decodes to
  // "sub/../../secret.txt", which climbs one level above the folder.
  const char* const refused[] = {
      "kelvo-app://ui/../secret.txt",
      "kelvo-app://ui/sub/../../secret.txt",
      "kelvo-app://ui/%2e%2e/secret.txt",
      "kelvo-app://ui/%2E%2E%2Fsecret.txt",
      "kelvo-app://ui/sub%2f..%2f..%2fsecret.txt",
      "kelvo-app://ui/..%2fuiextra/x.html",  // a sibling whose name starts like the folder
      "kelvo-app://ui/out-link",              // a link out of the folder
      "kelvo-app://ui/up-folder/secret.txt",  // through a linked folder
      "kelvo-app://ui/index.html%00.png",     // NUL
      "kelvo-app://ui/%00",
      "kelvo-app://ui/.",                     // the folder itself
      "kelvo-app://ui/sub",                   // a folder
      "kelvo-app://ui/sub/",
      "kelvo-app://ui/missing.js",
      "kelvo-app://ui/%zzapp.js",             // a malformed escape
      "kelvo-app://ui/app.js%",
      "kelvo-app://ui/app.js%2",
  };
  // Every refusal looks the same, so the answer does not tell a forbidden file from a missing one.
  for (const char* url : refused) {
    const SchemeHandler::Response r = scheme.respond(url);
    EXPECT_EQ(r.status, 404) << url;
    EXPECT_EQ(r.body, "") << url;
    EXPECT_EQ(r.header("Content-Type"), "text/plain") << url;
  }
  // A link to the folder itself given as the root is resolved first.
  std::filesystem::create_symlink(ui, tmp.path + "/ui-link");
  SchemeHandler linked(tmp.path + "/ui-link");
  // canonical is needed because the temporary folder's own path may run through a link, and
  // rootPath() is fully resolved.
  EXPECT_EQ(linked.rootPath(), std::filesystem::canonical(ui).string() + "/");
  EXPECT_EQ(linked.respond("kelvo-app://ui/app.js").status, 200);
  // No folder: nothing is served.
  EXPECT_EQ(SchemeHandler(tmp.path + "/none").respond("kelvo-app://ui/").status, 404);
}

TEST(UISchemeText, PathsOfAddressesAndPercentDecoding) {
  // pathOf leaves escapes as they are, hence "/%2e%2e/x". "kelvo-app:/direct.js" has a scheme but
  // no host, and "/plain/path.css" has neither.
  const std::pair<const char*, const char*> paths[] = {
      {"kelvo-app://ui/a/b.js?q=1#f", "/a/b.js"}, {"kelvo-app://ui", ""},
      {"kelvo-app://ui?x", ""},                  {"kelvo-app:/direct.js", "/direct.js"},
      {"/plain/path.css", "/plain/path.css"},    {"kelvo-app://ui/%2e%2e/x", "/%2e%2e/x"},
  };
  for (const auto& [url, path] : paths) EXPECT_EQ(SchemeHandler::pathOf(url), path) << url;
  // "%c3%a9" becomes two separate bytes; decoding works on bytes and does not check the encoding.
  EXPECT_EQ(SchemeHandler::percentDecoded("a%20b%2Fc%c3%a9"), "a b/c\xc3\xa9");
  EXPECT_EQ(SchemeHandler::percentDecoded("%00"), std::nullopt);
  EXPECT_EQ(SchemeHandler::percentDecoded("%g0"), std::nullopt);
  // A sign at the very end has no digits after it, so the whole text is refused, not just the
  // sign.
  EXPECT_EQ(SchemeHandler::percentDecoded("50%"), std::nullopt);
  EXPECT_EQ(SchemeHandler::contentType("image/png"), "image/png");
  EXPECT_EQ(SchemeHandler::contentType("application/json"), "application/json; charset=utf-8");
  EXPECT_EQ(SchemeHandler::mimeType("noextension"), "application/octet-stream");
  // The dot in "dir.v2" is passed over, and "HTML" is lower-cased before the table is searched.
  EXPECT_EQ(SchemeHandler::mimeType("dir.v2/Page.HTML"), "text/html");
}

}  // namespace
}  // namespace kelvo::app
