// The Markdown renderer, the fixed parts, the zip writer, and whole documents
// read back by our zip reader and by unzip, xmllint and pandoc.
#include "app/coordinator/docx/docx.h"

#include <stdio.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "app/coordinator/attachments/zip.h"
#include "app/services/services_testing.h"

namespace kelvo::app::Docx {
namespace {

// Checks the .docx writer from the inside out: rendered blocks against tables of expected XML,
// escaping, the zip layout byte by byte, then whole packages read by other programs. Small
// builders put together the expected runs and paragraphs, and blocks cuts the constant frame from
// documentXML's result so that the tables hold the middle part alone. The frame and the builders
// spell the XML out again instead of using the renderer's constants, so a change there shows up as
// a failure. Tests that need outside tools are skipped where those are missing.
constexpr std::string_view kOpening =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
    R"(<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>)";
constexpr std::string_view kEnd =
    R"(<w:sectPr><w:pgSz w:w="11906" w:h="16838"/><w:pgMar w:top="1440" w:right="1440" )"
    R"(w:bottom="1440" w:left="1440"/></w:sectPr></w:body></w:document>)";

// The blocks of the document part, between the opening and the section.
std::string blocks(std::string_view markdown) {
  // Each call also checks the opening and the closing section, so every table case covers the
  // frame as well.
  std::string xml = documentXML(markdown);
  EXPECT_EQ(xml.substr(0, kOpening.size()), kOpening);
  EXPECT_GE(xml.size(), kOpening.size() + kEnd.size());
  EXPECT_EQ(xml.substr(xml.size() - kEnd.size()), kEnd);
  return xml.substr(kOpening.size(), xml.size() - kOpening.size() - kEnd.size());
}

// This builder and the next three insert the text as given, so a case with "&" or "<" has to write
// its expected text in escaped form.
std::string r(std::string_view text) {
  return R"(<w:r><w:t xml:space="preserve">)" + std::string(text) + "</w:t></w:r>";
}
std::string b(std::string_view text) {
  return R"(<w:r><w:rPr><w:b/></w:rPr><w:t xml:space="preserve">)" + std::string(text) +
         "</w:t></w:r>";
}
std::string i(std::string_view text) {
  return R"(<w:r><w:rPr><w:i/></w:rPr><w:t xml:space="preserve">)" + std::string(text) +
         "</w:t></w:r>";
}
std::string c(std::string_view text) {
  return R"(<w:r><w:rPr><w:rFonts w:ascii="Consolas" w:hAnsi="Consolas"/><w:sz w:val="20"/>)"
         R"(</w:rPr><w:t xml:space="preserve">)" +
         std::string(text) + "</w:t></w:r>";
}
std::string p(const std::string& runs) { return "<w:p>" + runs + "</w:p>"; }
std::string h(int n, const std::string& runs) {
  return R"(<w:p><w:pPr><w:pStyle w:val="Heading)" + std::to_string(n) + R"("/></w:pPr>)" +
         runs + "</w:p>";
}
// The marker is a run of its own, so the expected item has at least two runs when it has text.
std::string item(std::string_view marker, const std::string& runs) {
  return R"(<w:p><w:pPr><w:ind w:left="360"/></w:pPr>)" + r(marker) + runs + "</w:p>";
}
std::string quote(const std::string& runs) {
  return R"(<w:p><w:pPr><w:ind w:left="480"/></w:pPr>)" + runs + "</w:p>";
}
// An empty code line is a paragraph with no run in it, which keeps blank lines inside a fence
// visible.
std::string code(std::string_view line) {
  return R"(<w:p><w:pPr><w:ind w:left="360"/><w:spacing w:after="40"/></w:pPr>)" +
         (line.empty() ? std::string() : c(line)) + "</w:p>";
}
const std::string kRule =
    R"(<w:p><w:pPr><w:pBdr><w:bottom w:val="single" w:sz="6" w:space="4" w:color="D0D7DE"/>)"
    R"(</w:pBdr></w:pPr></w:p>)";

TEST(DocxParts, FixedTextsHaveTheirLengthsAndShape) {
  const auto& parts = fixedParts();
  ASSERT_EQ(parts.size(), 4u);
  const std::pair<std::string_view, std::size_t> expected[] = {
      {"[Content_Types].xml", 570}, {"_rels/.rels", 302},
      {"word/_rels/document.xml.rels", 287}, {"word/styles.xml", 1383}};
  // Compares names by position too, since the package order is part of the promise.
  for (std::size_t k = 0; k < 4; ++k) {
    SCOPED_TRACE(parts[k].first);
    EXPECT_EQ(parts[k].first, expected[k].first);
    EXPECT_EQ(parts[k].second.size(), expected[k].second);
    EXPECT_EQ(parts[k].second.find(R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
                                   "\n"),
              0u);
    EXPECT_NE(parts[k].second.back(), '\n');
    EXPECT_EQ(parts[k].second.find("\r"), std::string::npos);
  }
  // Ties the literal above to the length stated beside kDocumentOpening.
  EXPECT_EQ(kOpening.size(), 146u);
  // The three headings' sizes and spacing, as Word shows them.
  const std::string& styles = parts[3].second;
  // The searched text runs on to the closing styles tag, so it also proves that heading 3 is the
  // last style.
  EXPECT_NE(styles.find("\n    <w:pPr><w:keepNext/><w:spacing w:before=\"200\" w:after=\"80\"/>"
                        "</w:pPr>\n    <w:rPr><w:b/><w:sz w:val=\"24\"/><w:szCs w:val=\"24\"/>"
                        "</w:rPr>\n  </w:style>\n</w:styles>"),
            std::string::npos);
}

TEST(DocxRender, EmptyTextHasNoBlocks) {
  EXPECT_EQ(documentXML(""), std::string(kOpening) + std::string(kEnd));
}

struct BlockCase {
  const char* markdown;
  std::string xml;
};

TEST(DocxRender, BlocksTable) {
  // "- ", "# " and "7. " lose their space to trimming and so end as plain text. In the unclosed
  // fence the last line, three spaces, still gives an empty code paragraph.
  const BlockCase cases[] = {
      {"one\ntwo", p(r("one two"))},
      {"one\n\ntwo", p(r("one")) + p(r("two"))},
      {"  one  \n\t two\u00a0", p(r("one two"))},
      {"**bold\nacross** lines", p(b("bold across") + r(" lines"))},
      {"# Title", h(1, r("Title"))},
      {"## Sub  \n### Third", h(2, r("Sub")) + h(3, r("Third"))},
      {"#Title", p(r("#Title"))},
      {"#### Four", p(r("#### Four"))},
      {"#   spaced   ", h(1, r("spaced"))},
      {"para\n# Head\nafter", p(r("para")) + h(1, r("Head")) + p(r("after"))},
      {"- a\n* b\n\u2022 c", item("\u2022 ", r("a")) + item("\u2022 ", r("b")) +
                                 item("\u2022 ", r("c"))},
      {"3. word", item("3. ", r("word"))},
      {"0042. four digits", item("0042. ", r("four digits"))},
      {"12345. five", p(r("12345. five"))},
      {"a1. letter", p(r("a1. letter"))},
      {"1.2. decimal", p(r("1.2. decimal"))},
      {"- ", p(r("-"))},
      {"# ", p(r("#"))},
      {"7. ", p(r("7."))},
      {"> said **so**", quote(r("said ") + b("so"))},
      {"---\n***\n- - -", kRule + kRule + item("\u2022 ", r("- -"))},
      {"text\n```js\n  if (a < b) **x**\n\n```\nafter",
       p(r("text")) + code("  if (a &lt; b) **x**") + code("") + p(r("after"))},
      {"```\nno end\n   ", code("no end") + code("")},
      {"x\r\ny\r\n\r\nz", p(r("x y")) + p(r("z"))},
      {"lone\rcr", p(r("lone\rcr"))},
      {"Tom & Jerry's <b>", p(r("Tom &amp; Jerry&apos;s &lt;b&gt;"))},
      {"bell\x07here", p(r("bellhere"))},
      {"| a | b |\n![i](x.png) [l](y)", p(r("| a | b | ![i](x.png) [l](y)"))},
  };
  for (const BlockCase& k : cases) {
    SCOPED_TRACE(k.markdown);
    EXPECT_EQ(blocks(k.markdown), k.xml);
  }
  // Compares whole documents, so the line ending must make no difference to joined lines, blank
  // lines or a heading at the end.
  EXPECT_EQ(documentXML("a\r\nb\r\n\r\n# c\r\n"), documentXML("a\nb\n\n# c\n"));
}

TEST(DocxRender, InlineMarksTable) {
  // Cases with a letter or digit before the mark stay text, including the accented letter and the
  // Arabic digit; "(" is neither, so italics open after it.
  const BlockCase cases[] = {
      {"a **b** c", r("a ") + b("b") + r(" c")},
      {"**b**", b("b")},
      {"**** x", r("**** x")},
      {"**open only", r("**open only")},
      {"**a_b_c**", b("a_b_c")},
      {"snake_case_name", r("snake_case_name")},
      {"a *word* b", r("a ") + i("word") + r(" b")},
      {"_under_", i("under")},
      {"x * not italic * y", r("x * not italic * y")},
      {"a*b*c", r("a*b*c")},
      {"\u00e9*b*", r("\u00e9*b*")},
      {"\u0663*b*", r("\u0663*b*")},
      {"(*b*)", r("(") + i("b") + r(")")},
      {"run `a*b*` now", r("run ") + c("a*b*") + r(" now")},
      {"`` empty", r("`` empty")},
      {"`open", r("`open")},
      {"`<&>`", c("&lt;&amp;&gt;")},
  };
  for (const BlockCase& k : cases) {
    SCOPED_TRACE(k.markdown);
    // The table lists runs alone; each case is one line, so one paragraph is wrapped around them
    // here.
    EXPECT_EQ(blocks(k.markdown), p(k.xml));
  }
}

TEST(DocxRender, EscapeTable) {
  // The third case gives its length, 5, because a string_view made from the bare literal would end
  // at the zero byte after "x".
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"\"&'<>", "&quot;&amp;&apos;&lt;&gt;"},
      {"a\tb\nc\rd", "a\tb\nc\rd"},
      {std::string_view("x\0y\x01\x1f", 5), "xy"},
      {"\uFFFE\uFFFF\uFFFD", "\uFFFD"},
      {"caf\u00e9 \U0001F600", "caf\u00e9 \U0001F600"},
      {"bad\xff", "bad\uFFFD"},
  };
  for (auto [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(xmlEscape(in), out);
  }
}

// Builds the value from the highest byte down, so 50 4B 03 04 reads as 0x04034b50. The cast to
// unsigned char keeps bytes from 0x80 up from being sign-extended.
std::uint32_t le32(const std::string& s, std::size_t at) {
  std::uint32_t v = 0;
  for (int k = 3; k >= 0; --k) v = (v << 8) | static_cast<unsigned char>(s[at + k]);
  return v;
}
std::uint32_t le16(const std::string& s, std::size_t at) {
  return static_cast<unsigned char>(s[at]) | (static_cast<unsigned char>(s[at + 1]) << 8);
}

TEST(DocxZip, Crc32) {
  EXPECT_EQ(Zip::crc32(""), 0u);
  // The usual check value of CRC-32 for these nine digits.
  EXPECT_EQ(Zip::crc32("123456789"), 0xCBF43926u);
  EXPECT_EQ(Zip::crc32("The quick brown fox jumps over the lazy dog"), 0x414FA339u);
}

TEST(DocxZip, StoredLayoutByteForByte) {
  // One entry with data and one empty with a non-ASCII name, so the lengths differ and a mixed-up
  // field is noticed.
  std::string z = Zip::stored({{"a.txt", "hello"}, {"\u00e9.xml", ""}});
  // Local header of the first entry.
  EXPECT_EQ(le32(z, 0), 0x04034b50u);
  EXPECT_EQ(le16(z, 4), 10u);
  EXPECT_EQ(le16(z, 6), 0u);
  EXPECT_EQ(le16(z, 8), 0u);
  EXPECT_EQ(le16(z, 10), 0u);
  EXPECT_EQ(le16(z, 12), 0x0021u);
  EXPECT_EQ(le32(z, 14), Zip::crc32("hello"));
  EXPECT_EQ(le32(z, 18), 5u);
  EXPECT_EQ(le32(z, 22), 5u);
  EXPECT_EQ(le16(z, 26), 5u);
  EXPECT_EQ(le16(z, 28), 0u);
  // The 30-byte header is followed by 5 bytes of name and 5 of data, which puts the second header
  // at 40.
  EXPECT_EQ(z.substr(30, 10), "a.txthello");
  // The second entry's name is not ASCII: bit 11 in both headers.
  std::size_t second = 40;
  EXPECT_EQ(le16(z, second + 6), 0x0800u);
  // The checksum of empty data is 0.
  EXPECT_EQ(le32(z, second + 14), 0u);
  // The second name is 6 bytes, two for "é" and four for ".xml", and has no data: 40 + 30 + 6 =
  // 76.
  std::size_t centralAt = second + 30 + 6;
  EXPECT_EQ(le32(z, centralAt), 0x02014b50u);
  EXPECT_EQ(le16(z, centralAt + 4), 20u);
  EXPECT_EQ(le16(z, centralAt + 6), 10u);
  EXPECT_EQ(le16(z, centralAt + 8), 0u);
  EXPECT_EQ(le16(z, centralAt + 14), 0x0021u);
  EXPECT_EQ(le32(z, centralAt + 16), Zip::crc32("hello"));
  EXPECT_EQ(le32(z, centralAt + 42), 0u);
  // A central record is 46 bytes and its name, here 5, so the second one starts at 76 + 51 = 127.
  std::size_t central2 = centralAt + 46 + 5;
  EXPECT_EQ(le16(z, central2 + 8), 0x0800u);
  // The field at 42 points back to the entry's local header: 0 for the first entry, 40 for this
  // one.
  EXPECT_EQ(le32(z, central2 + 42), second);
  // 127 + 46 + 6 = 179, and the closing record of 22 bytes makes the archive 201 bytes long.
  std::size_t end = central2 + 46 + 6;
  ASSERT_EQ(z.size(), end + 22);
  EXPECT_EQ(le32(z, end), 0x06054b50u);
  EXPECT_EQ(le16(z, end + 8), 2u);
  EXPECT_EQ(le16(z, end + 10), 2u);
  // The directory's length, 179 - 76 = 103, without the closing record.
  EXPECT_EQ(le32(z, end + 12), end - centralAt);
  EXPECT_EQ(le32(z, end + 16), centralAt);
  EXPECT_EQ(le16(z, end + 20), 0u);
}

TEST(DocxZip, Limits) {
  // The largest count allowed; the entry added below is the first one too many. Repeated names do
  // not matter, as stored does not compare them.
  std::vector<Zip::Entry> many(65'534, Zip::Entry{"n", ""});
  EXPECT_NO_THROW(Zip::stored(many));
  many.push_back({"n", ""});
  try {
    Zip::stored(many);
    ADD_FAILURE() << "65,535 entries were written";
  } catch (const Failure& f) {
    EXPECT_EQ(f.message, "too many entries for a zip archive");
    EXPECT_STREQ(f.what(), "too many entries for a zip archive");
  }
  // A name of exactly the limit must pass, so the failing case below is off by a single byte.
  EXPECT_NO_THROW(Zip::stored({{std::string(65'534, 'n'), "x"}}));
  try {
    Zip::stored({{std::string(65'535, 'n'), "x"}});
    ADD_FAILURE() << "a 65,535-byte name was written";
  } catch (const Failure& f) {
    EXPECT_EQ(f.message, "the document is too large to save as .docx");
  }
}

// Holds every kind of block and all three inline marks, along with characters that need escaping
// and a non-ASCII heading. The pandoc test lists its paragraphs one by one, so a change here needs
// one there.
const char* kSample =
    "# Trip plan\n"
    "\n"
    "We leave **early** on *Monday*,\n"
    "before the traffic.\n"
    "\n"
    "## Packing & food\n"
    "- tent\n"
    "* stove `v2`\n"
    "3. water\n"
    "0042. maps\n"
    "> Stay on the trail.\n"
    "---\n"
    "```\n"
    "  if (a < b) go();\n"
    "```\n"
    "### Caf\u00e9 notes\n"
    "snake_case stays\n";

TEST(DocxPackage, FiveEntriesReadBackByOurZipReader) {
  std::string bytes = fromMarkdown(kSample);
  auto zip = AttachedFiles::Zip::open(bytes);
  ASSERT_TRUE(zip);
  std::vector<std::string> names;
  for (const auto& [name, data] : fixedParts()) {
    names.push_back(name);
    EXPECT_EQ(zip->entry(name), data);
  }
  EXPECT_EQ(zip->entry("word/document.xml"), documentXML(kSample));
  EXPECT_EQ(zip->names().size(), 5u);
  // Empty Markdown still gives a complete package, with a document part that has no blocks.
  EXPECT_EQ(AttachedFiles::Zip::open(fromMarkdown(""))->names().size(), 5u);
}

// Output and exit status of a shell command.
std::pair<std::string, int> shell(const std::string& command) {
  std::string out;
  FILE* f = ::popen(command.c_str(), "r");
  if (!f) return {"", -1};
  char buf[4096];
  // Reads until the command closes its output; pclose then waits for it and returns its wait
  // status.
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  int status = ::pclose(f);
  // -1 stands for a command that could not be started or was ended by a signal, so it cannot be
  // taken for success.
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

bool haveTool(const char* name) {
  return shell(std::string("command -v ") + name + " >/dev/null 2>&1").second == 0;
}

void writeFile(const std::string& path, std::string_view bytes) {
  // The stream is a temporary, destroyed at the end of this statement, so the file is written out
  // and closed before a command opens it.
  std::ofstream(path, std::ios::binary) << bytes;
}

TEST(DocxPackage, UnzipTestsAndXmllintAcceptsEveryPart) {
  if (!haveTool("unzip") || !haveTool("xmllint")) GTEST_SKIP() << "unzip or xmllint missing";
  app::testing::TempFolder tmp;
  std::string file = tmp.path + "/sample.docx";
  // Adds a control character, quotes and angle brackets to the sample, so a strict XML parser
  // judges the escaping.
  writeFile(file, fromMarkdown(std::string(kSample) + "bell\x07 \"q\" <tag>\n"));
  auto [listing, status] = shell("unzip -t '" + file + "' 2>&1");
  EXPECT_EQ(status, 0) << listing;
  EXPECT_NE(listing.find("No errors detected"), std::string::npos) << listing;
  for (const char* part : {"[Content_Types].xml", "_rels/.rels", "word/_rels/document.xml.rels",
                           "word/styles.xml", "word/document.xml"}) {
    SCOPED_TRACE(part);
    // unzip -p takes a wildcard pattern: "[" is escaped.
    std::string pattern = part;
    if (pattern[0] == '[') pattern = "\\[Content_Types].xml";
    // xmllint runs only if unzip succeeded, and the last redirection belongs to xmllint, so `text`
    // holds the parser's complaints and must be empty.
    auto [text, unz] = shell("unzip -p '" + file + "' '" + pattern + "' > '" + tmp.path +
                             "/part.xml' && xmllint --noout '" + tmp.path + "/part.xml' 2>&1");
    EXPECT_EQ(unz, 0) << text;
    EXPECT_EQ(text, "");
  }
}

TEST(DocxPackage, PandocReadsTheParagraphsInOrder) {
  if (!haveTool("pandoc")) GTEST_SKIP() << "pandoc missing";
  app::testing::TempFolder tmp;
  std::string file = tmp.path + "/sample.docx";
  writeFile(file, fromMarkdown(kSample));
  auto [text, status] = shell("pandoc -f docx -t plain --wrap=none '" + file + "' 2>&1");
  ASSERT_EQ(status, 0) << text;
  // pandoc puts a blank line between blocks and reads our indented paragraphs
  // (items, quotes, code lines) as block quotes, which its plain writer
  // indents by two spaces; the rule, if shown, is a line of dashes.
  std::vector<std::string> paragraphs;
  std::size_t at = 0;
  while (at < text.size()) {
    // A single line feed stays inside its block; two in a row end it. The last block runs to the
    // end of the text.
    std::size_t end = text.find("\n\n", at);
    if (end == std::string::npos) end = text.size();
    std::string block = text.substr(at, end - at);
    while (!block.empty() && block.back() == '\n') block.pop_back();
    // Three or more line feeds in a row leave an empty piece, which is dropped here.
    if (!block.empty()) paragraphs.push_back(block);
    // Skips both line feeds. After the last block this lies past the end and stops the loop.
    at = end + 2;
  }
  // The second entry comes from two lines of the sample, so it also shows that they were joined by
  // one space with their marks gone.
  const std::vector<std::string> expected = {
      "Trip plan",
      "We leave early on Monday, before the traffic.",
      "Packing & food",
      "  • tent",
      "  • stove v2",
      "  3. water",
      "  0042. maps",
      "  Stay on the trail.",
      "  if (a < b) go();",
      "Café notes",
      "snake_case stays",
  };
  std::vector<std::string> got;
  for (const std::string& para : paragraphs) {
    // Skips blocks made only of dashes and spaces; real items contain other characters and are
    // kept.
    if (para.find_first_not_of("- ") == std::string::npos) continue;  // the rule, if shown
    got.push_back(para);
  }
  EXPECT_EQ(got, expected) << text;
}

}  // namespace
}  // namespace kelvo::app::Docx
