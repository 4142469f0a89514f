// Tests of the word-processor, web and RTF readers: pinned text of committed
// documents and the marks each format uses for paragraphs, tabs and breaks.
#include "app/coordinator/attachments/document_text.h"

#include <gtest/gtest.h>

#include "app/coordinator/attachments/attachments_testing.h"

namespace kelvo::app::AttachedFiles {
namespace {

using testing::fixture;
using Reader = std::optional<std::string> (*)(std::string_view);

TEST(DocumentText, CommittedDocumentsGiveTheirPinnedText) {
  struct Case {
    const char* file;
    Reader reader;
    std::optional<std::string> want;
  } cases[] = {
      // Tab stops of a style are no tabs; deleted text and field codes are
      // left out; table cells are paragraphs.
      {"letter.docx", &docxText,
       "Dear Ana,\nTotal:\t42 & more\nnext line\nkept\ncell one\ncell two\n\u017b\u00f3\u0142\u0107\n"},
      {"truncated.docx", &docxText, std::nullopt},
      {"no_body.docx", &docxText, std::nullopt},
      {"book.xlsx", &docxText, std::nullopt},
      // White space collapses; text:s, text:tab and text:line-break keep spacing.
      {"minutes.odt", &odtText, "Minutes\nFirst point, wrapped\na   b\tc\nd\nitem\n"},
      {"letter.docx", &odtText, std::nullopt},
      // The head (title, style, script) is not shown; nothing is fetched for
      // the document type, the style sheet or the picture.
      {"page.html", &htmlText,
       "Report\nFish & chips, served hot.\nSecond line\none\ntwo\na\tb\n  kept   as is\ncaf\u00e9\n"},
      // Not UTF-8: the meta charset decides.
      {"page1250.htm", &htmlText, "\u017blu\u0165ou\u010dk\u00fd k\u016f\u0148\n"},
      // Tables, info and generator skipped; the code page of \ansicpg for \'hh;
      // \u with its fallback characters (\uc) skipped; a field's result kept.
      {"memo.rtf", &rtfText,
       "Hello\tworld\nCaf\u00e9 \u017e\u20ac\u2014 done\nlink\nBraces { } and \\ backslash\n"},
      {"notes.md", &rtfText, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(c.reader(fixture(c.file)), c.want);
  }
}

TEST(DocumentText, RtfEdgeCases) {
  struct Case {
    const char* what;
    std::string rtf;
    std::optional<std::string> want;
  } cases[] = {
      {"a surrogate pair in two \\u words", "{\\rtf1\\u-10179?\\u-8704?}", "\U0001F600"},
      {"a lone high surrogate", "{\\rtf1\\u-10179?x}", "\uFFFDx"},
      {"\\u values outside 16 bits", "{\\rtf1\\u8364150?a\\u-40000?b\\u-10179?\\u70000?c}",
       "\uFFFDa\uFFFDb\uFFFD\uFFFDc"},
      {"binary data is skipped whole", "{\\rtf1 a\\bin4 }}}}b}", "ab"},
      {"an ignorable destination", "{\\rtf1{\\*\\unknown secret}shown}", "shown"},
      {"unbalanced groups keep the text", "{\\rtf1 open {group", "open group"},
      {"cut inside a control word", "{\\rtf1 end\\", "end"},
      {"symbols", "{\\rtf1 a\\~b\\-c\\_d}", "a\u00a0bc\u2011d"},
      {"not RTF", "hello {\\rtf1}", std::nullopt},
      {"nesting beyond the limit", "{\\rtf1" + std::string(5000, '{') + "x", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(rtfText(c.rtf), c.want);
  }
}

TEST(DocumentText, HtmlNeedsNoWellFormedness) {
  EXPECT_EQ(htmlText("<p>one<p>two<div>three"), "one\ntwo\nthree\n");
  EXPECT_EQ(htmlText("plain words"), "plain words\n");
  // libxml2 stops at its depth limit; what is read stands, nothing breaks.
  std::string deep = "<p>top</p>";
  for (int i = 0; i < 20'000; ++i) deep += "<span>";
  deep += "bottom";
  EXPECT_EQ(htmlText(deep), "top\n");
  // Latin-1 by detection; the byte after a bare "&" does not slip through raw.
  EXPECT_EQ(htmlText("<p>&\xa8 caf\xe9</p>"), "&\uFFFD caf\u00e9\n");
  // A byte its meta charset leaves undefined: nothing reaches standard error.
  ::testing::internal::CaptureStderr();
  (void)htmlText("<meta charset=\"windows-1250\"><p>a\x81 b</p>");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace kelvo::app::AttachedFiles
