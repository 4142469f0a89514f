// Tests of attachment reading as the page commands see it: every reason code
// from a committed fixture, the reader choice by name and content, the size
// limits, the plain-text decodings, the character cut, base64 input, decks
// and the panels' replies.
#include "app/coordinator/attachments/attached_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "app/coordinator/attachments/attachments_testing.h"
#include "app/coordinator/attachments/plain_text.h"
#include "app/services/services_testing.h"

namespace kelvo::app::AttachedFiles {
namespace {

using testing::fixture;
using testing::fixturePath;
using kelvo::app::testing::TempFolder;

// "text:<the text>" or "error:<code>"; an error's message must be its reason's.
std::string outcome(const TextResult& r) {
  // The prefix keeps the two outcomes apart: a file whose text is the word "empty" gives
  // "text:empty", not "error:empty".
  if (const std::string* t = std::get_if<std::string>(&r)) return "text:" + *t;
  const AppError& e = std::get<AppError>(r);
  EXPECT_EQ(e.message, reasonMessage(e.code));
  return "error:" + e.code;
}

// A file of `size` zero bytes that takes no disk space.
std::string sparseFile(const std::string& folder, const std::string& name, off_t size) {
  const std::string path = folder + "/" + name;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  EXPECT_GE(fd, 0);
  // Growing an empty file leaves a hole that reads as zeros, so the tests can go past limits of
  // tens of megabytes without writing the data.
  EXPECT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
  return path;
}

std::string writeFile(const std::string& folder, const std::string& name, const std::string& bytes) {
  const std::string path = folder + "/" + name;
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before its path is handed back.
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

// Goes through the overload that takes a path, so opening the file, choosing by its name, the
// reader and the final blank check are tested together.
TEST(AttachedFiles, EveryFixtureGivesItsTextOrReason) {
  TempFolder noConverters;  // ".doc" is then answered without antiword or catdoc
  // Has to live until the loop is done. Being declared after the folder, it is destroyed first, so
  // PATH is restored before the folder object goes.
  testing::PathOf path(noConverters.path);
  struct Case {
    const char* file;
    std::string want;
  } cases[] = {
      {"text.pdf", "text:Hello PDF\n\n\fSecond page\n\n"},
      {"image_only.pdf", "error:scanned_pdf"},
      {"broken.pdf", "error:scanned_pdf"},
      {"old.doc", "error:legacy_doc"},
      {"sheet.xls", "error:legacy_doc"},
      {"photo.png", "error:unsupported"},
      {"nul.txt", "error:unsupported"},
      {"truncated.xlsx", "error:unsupported"},
      {"overlap.xlsx", "error:unsupported"},
      {"no_sheets.xlsx", "error:unsupported"},
      {"truncated.docx", "error:unsupported"},
      {"no_body.docx", "error:unsupported"},
      {"blank.txt", "error:empty"},
      {"zip_bomb.xlsx", "error:empty"},
      {"one_sheet.xlsx", "text:Call the bank\n"},
      {"minutes.odt", "text:Minutes\nFirst point, wrapped\na   b\tc\nd\nitem\n"},
      {"notes.md", "text:# Notes\n\nPlain *text* \u2014 caf\u00e9.\n"},
      {"utf16le.txt", "text:Gr\u00fc\u00dfe \U0001F600\n"},
      {"utf16be.txt", "text:Gr\u00fc\u00dfe \U0001F600\n"},
      {"cp1250.txt", "text:P\u0159\u00edli\u0161 \u017elu\u0165ou\u010dk\u00fd k\u016f\u0148\n"},
      {"latin1.txt", "text:na\u00efve \u0081 caf\u00e9"},
      {"late_nul.txt", "text:" + std::string(8192, 'a') + std::string(1, '\0') + "tail\n"},
      // Web archives: the main resource by its MIME type and charset.
      {"page.webarchive",
       "text:Report\nFish & chips, served hot.\nSecond line\none\ntwo\na\tb\n  kept   as is\n"
       "caf\u00e9\n"},
      {"page1250.webarchive", "text:\u017blu\u0165ou\u010dk\u00fd k\u016f\u0148\n"},
      {"page1250_xml.webarchive", "text:\u017blu\u0165ou\u010dk\u00fd k\u016f\u0148\n"},
      {"notes.webarchive", "text:Gr\u00fc\u00dfe \u00b9\n"},
      {"picture.webarchive", "error:unsupported"},
      {"no_data.webarchive", "error:unsupported"},
      {"array_root.webarchive", "error:unsupported"},
      {"truncated.webarchive", "error:unsupported"},
      {"loop.webarchive", "error:unsupported"},
  };
  // Two cases are a pair: nul.txt is refused for a zero byte, while late_nul.txt, whose zero byte
  // follows 8192 letters, is kept as text with that byte in it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(outcome(textResult(fixturePath(c.file))), c.want);
  }
  // Every reason has its own sentence; unknown codes share unreadable's.
  EXPECT_EQ(reasonMessage("unreadable"), "Kelvo could not read text from this file.");
  // A code without a branch of its own falls through to the last return of reasonMessage.
  EXPECT_EQ(reasonMessage("whatever"), reasonMessage("unreadable"));
  EXPECT_EQ(readError("too_large").message, "This file is too large to read.");
}

TEST(AttachedFiles, TheNameChoosesTheReaderAndPdfBytesAlwaysWin) {
  TempFolder noConverters;
  testing::PathOf path(noConverters.path);
  // The same real PDF is passed under several names below, so a difference in outcome can come
  // from the name alone.
  const std::string pdf = fixture("text.pdf");
  const std::string pdfText = "text:Hello PDF\n\n\fSecond page\n\n";
  // These cases use the overload for bytes in memory. No file of that name has to exist, which
  // makes an empty name or one with a folder in it possible.
  struct Case {
    const char* name;
    std::string bytes;
    std::string want;
  } cases[] = {
      {"REPORT.PDF", pdf, pdfText},
      {"notes.txt", pdf, pdfText},         // the bytes begin "%PDF"
      {"photo.png", pdf, "error:unsupported"},  // the kind decides before the bytes
      {"sheet.XLS", "a,b", "error:legacy_doc"},
      {"slides.ppt", "a,b", "error:legacy_doc"},
      {"old.doc", "not a document", "error:legacy_doc"},
      {"x.rtf", "not a document", "error:unsupported"},
      {"x.webarchive", "bplist00", "error:unsupported"},
      {"x.docx", "not an archive", "error:unsupported"},
      {"x.xlsx", "not an archive", "error:unsupported"},
      {"Makefile", "all:\n\ttrue\n", "text:all:\n\ttrue\n"},
      {"", "no name", "text:no name"},
      {"data.tar.gz", "tar?", "text:tar?"},
      {"dir.pdf/readme", "inside", "text:inside"},  // the extension of the last component
      {"x.csv", "  a,b  \n", "text:  a,b  \n"},     // never trimmed
      {"x.rtf", "{\\rtf1 Hi\\par}", "text:Hi\n"},
      {"x.html", "<p>a</p>", "text:a\n"},
  };
  // The order of the rules shows in the results: "photo.png" is refused although its bytes are a
  // PDF, and "data.tar.gz" has the extension "gz", which is on no list, so its bytes are read as
  // plain text.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(textResult(c.bytes, c.name)), c.want);
  }
  // With several dots the last one counts, and the result is lower case.
  EXPECT_EQ(extensionOf("Report.Final.PDF"), "pdf");
  EXPECT_EQ(extensionOf("README"), "");
}

TEST(AttachedFiles, FilesAreReadUpToTheReadLimit) {
  TempFolder tmp;
  // Exactly at the limit is read (zeros: not text); one byte more is not.
  EXPECT_EQ(outcome(textResult(sparseFile(tmp.path, "at.txt", kReadLimit))), "error:unsupported");
  // The pair brackets the limit. At 33,554,432 bytes the file gets past the size check and it is
  // plainText that refuses the zeros; one byte more stops it before it is read.
  EXPECT_EQ(outcome(textResult(sparseFile(tmp.path, "over.txt", kReadLimit + 1))),
            "error:too_large");
  EXPECT_EQ(outcome(textResult(tmp.path + "/missing.txt")), "error:unreadable");
  // Opening a folder read-only succeeds, so this answer comes from the regular-file check and not
  // from the open.
  EXPECT_EQ(outcome(textResult(tmp.path)), "error:unreadable");  // a folder
  const std::string locked = writeFile(tmp.path, "locked.txt", "secret");
  ::chmod(locked.c_str(), 0);
  // The case is checked only where the mode really blocks reading, as permission bits do not stop
  // root.
  if (::access(locked.c_str(), R_OK) != 0) {  // root reads it anyway
    EXPECT_EQ(outcome(textResult(locked)), "error:unreadable");
  }
  EXPECT_EQ(text(tmp.path + "/missing.txt"), std::nullopt);
  EXPECT_EQ(text(fixturePath("one_sheet.xlsx")), "Call the bank\n");
  EXPECT_EQ(text("abc", "a.txt"), "abc");
  // Empty bytes are blank, which textResult reports as an error; text() drops the reason and
  // returns nothing.
  EXPECT_EQ(text("", "a.txt"), std::nullopt);
}

// Calls plainText directly, without the final step of textResult. That is why empty bytes give
// empty text here instead of the reason "empty".
TEST(AttachedFiles, PlainTextDecodings) {
  // `cut` stands for bytes dropped at the size limit. Inputs that contain zero bytes are built
  // with an explicit length, because a plain literal would end at the first zero.
  struct Case {
    const char* what;
    std::string bytes;
    bool cut;
    std::optional<std::string> want;
  } cases[] = {
      {"UTF-8", "caf\xc3\xa9", false, "caf\u00e9"},
      {"UTF-16 LE by its mark", std::string("\xff\xfeh\0i\0", 6), false, "hi"},
      {"UTF-16 BE by its mark", std::string("\xfe\xff\0h\0i", 6), false, "hi"},
      {"UTF-16 of an odd length fails", std::string("\xff\xfeh\0i", 5), false, std::nullopt},
      {"UTF-16 with a lone surrogate fails", std::string("\xff\xfe\x00\xd8", 4), false,
       std::nullopt},
      {"a zero byte in the sniff window", std::string("ab\0", 3), false, std::nullopt},
      {"a character cut by the limit", "ab\xe2\x82", true, "ab"},
      {"the same bytes, not cut: Windows-1250", "ab\xe2\x82", false, "ab\u00e2\u201a"},
      {"a final Latin-1 letter is not a cut character", "caf\xe9", false, "caf\u00e9"},
      {"a fault before the cut is no cut character", "\xe9tude\xe2\x82", true,
       "\u00e9tude\u00e2\u201a"},
      {"Windows-1250", "\x8a\x9e", false, "\u0160\u017e"},
      {"Latin-1 when Windows-1250 leaves a byte undefined", "\x81\xe9", false, "\u0081\u00e9"},
      {"empty bytes are empty text", "", false, ""},
  };
  // The pair "ab", E2, 82 shows what `cut` changes. E2 opens a three-byte UTF-8 character whose
  // last byte is absent. With `cut` set the two bytes are dropped and "ab" remains; without it the
  // input is not UTF-8, and both bytes are read as Windows-1250 letters.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(plainText(c.bytes, c.cut), c.want);
  }
}

TEST(AttachedFiles, LongTextsAreCutToTheirFirstCharacters) {
  // Only the first 8 MiB are decoded; here the cut splits "é".
  std::string big(kMaxFileBytes - 1, 'a');
  // The 8,388,607 letters and the byte C3 fill the limit exactly, so A9 and " tail" are never
  // decoded.
  big += "\xc3\xa9 tail";
  const TextResult r = textResult(big, "big.txt");
  ASSERT_TRUE(std::holds_alternative<std::string>(r));
  // Both limits act in turn: the bytes are first shortened to 8,388,608, then the decoded text to
  // 200,000 characters.
  EXPECT_EQ(std::get<std::string>(r), std::string(kMaxChars, 'a'));

  // Exactly the limit comes back whole; the next check adds one letter and loses it again.
  EXPECT_EQ(std::get<std::string>(textResult(std::string(kMaxChars, 'b'), "x.txt")).size(),
            kMaxChars);
  EXPECT_EQ(std::get<std::string>(textResult(std::string(kMaxChars + 1, 'b'), "x.txt")),
            std::string(kMaxChars, 'b'));
  // Characters are grapheme clusters: "e" and a combining acute are one.
  std::string accents;
  // The `<=` makes one cluster more than the limit. Each is three bytes, "e" followed by CC 81, so
  // 600,003 bytes go in and 600,000 come out. A cut that counted bytes or code points would leave
  // a shorter text.
  for (std::size_t i = 0; i <= kMaxChars; ++i) accents += "e\xcc\x81";
  EXPECT_EQ(std::get<std::string>(textResult(accents, "x.txt")).size(), kMaxChars * 3);
}

TEST(AttachedFiles, Base64InputIsStrict) {
  // A null argument leaves its key out altogether, which is how the cases express missing data or
  // a missing name.
  const auto args = [](json::Value data, json::Value name) {
    json::Value a = json::Value::object();
    if (!data.is_null()) a.set("data", std::move(data));
    if (!name.is_null()) a.set("name", std::move(name));
    return a;
  };
  // Puts both outcomes into one string: the bare code for an error, or "ok:" and the dumped reply.
  const auto code = [](const std::variant<json::Value, AppError>& r) {
    const AppError* e = std::get_if<AppError>(&r);
    return e ? e->code : "ok:" + std::get<json::Value>(r).dump();
  };
  struct Case {
    const char* what;
    json::Value args;
    std::string want;
  } cases[] = {
      {"text with its name", args("aGVsbG8=", "a.txt"), "ok:{\"name\":\"a.txt\",\"text\":\"hello\"}"},
      {"no name: the empty name", args("aGVsbG8=", nullptr), "ok:{\"name\":\"\",\"text\":\"hello\"}"},
      {"a name that is no text", args("aGVsbG8=", 5), "ok:{\"name\":\"\",\"text\":\"hello\"}"},
      {"one byte", args("YQ==", "a.txt"), "ok:{\"name\":\"a.txt\",\"text\":\"a\"}"},
      {"two bytes", args("YWI=", "a.txt"), "ok:{\"name\":\"a.txt\",\"text\":\"ab\"}"},
      {"three bytes", args("YWJj", "a.txt"), "ok:{\"name\":\"a.txt\",\"text\":\"abc\"}"},
      // FB FF BF: not UTF-8, so Windows-1250 reads them.
      {"the last two characters of the alphabet", args("+/+/", "a.bin"),
       "ok:{\"name\":\"a.bin\",\"text\":\"\u0171\u02d9\u017c\"}"},
      {"three padding characters", args("A===", "a.txt"), "unreadable"},
      {"padding alone", args("====", "a.txt"), "unreadable"},
      {"a line break inside", args("aGVs\nbG8=", "a.txt"), "unreadable"},
      {"a space inside", args("aGVs bG8=", "a.txt"), "unreadable"},
      {"padding in the middle", args("aG==bG8=", "a.txt"), "unreadable"},
      {"a length not a multiple of 4", args("aGVsbG8", "a.txt"), "unreadable"},
      {"data missing", args(nullptr, "a.txt"), "unreadable"},
      {"data not text", args(12, "a.txt"), "unreadable"},
      {"the reader's reason", args("JVBERi0=", "x.pdf"), "scanned_pdf"},
      {"empty data is an empty file", args("", "a.txt"), "empty"},
  };
  // "A===" and "====" fail because at most two trailing "=" count as padding, so a third stays in
  // the body, where it is no alphabet character. "JVBERi0=" decodes to "%PDF-", which reaches the
  // PDF reader but holds no text.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(code(readBase64(c.args)), c.want);
  }
  // Decoded bytes above the read limit (all zero bytes: "AAAA" is 3 of them).
  const std::string over((kReadLimit / 3 + 1) * 4, 'A');
  EXPECT_EQ(code(readBase64(args(over, "big.txt"))), "too_large");
}

// Answers inside choose, so the replies are there as soon as pick or pickDeck returns. The request
// is copied so that a test can look at it after the call, and the answer stays set until a test
// changes it.
struct FakePanel : OpenPanel {
  std::optional<std::vector<std::filesystem::path>> answer;
  PanelRequest seen;
  int shown = 0;
  void choose(const PanelRequest& request, Done done) override {
    seen = request;
    ++shown;
    done(answer);
  }
};

TEST(AttachedFiles, PickedFilesAndDecks) {
  TempFolder tmp;
  const std::string big = sparseFile(tmp.path, "huge.log", kReadLimit + 1);
  FakePanel panel;
  // The oversized file stands between two readable ones, which shows that reading goes on after a
  // failure and that both lists keep the order of choice.
  panel.answer = std::vector<std::filesystem::path>{fixturePath("notes.md"), big,
                                                    fixturePath("one_sheet.xlsx")};
  std::vector<std::string> replies;
  pick(panel, [&](json::Value v) { replies.push_back(v.dump()); });
  EXPECT_TRUE(panel.seen.multiple);
  EXPECT_EQ(panel.seen.prompt, "Attach");
  EXPECT_EQ(panel.seen.message,
            "Choose files for Kelvo to read: text, Markdown, CSV, code, PDF, Word or Excel");
  panel.answer.reset();  // cancelled
  pick(panel, [&](json::Value v) { replies.push_back(v.dump()); });
  // An ASSERT, because the lines below index into the vector and must not run if a reply is
  // absent.
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0],
            "{\"files\":[{\"name\":\"notes.md\",\"text\":\"# Notes\\n\\nPlain *text* \u2014 "
            "caf\u00e9.\\n\"},{\"name\":\"one_sheet.xlsx\",\"text\":\"Call the bank\\n\"}],"
            "\"skipped\":[{\"name\":\"huge.log\",\"reason\":\"too_large\"}]}");
  EXPECT_EQ(replies[1], "{\"files\":[],\"skipped\":[]}");

  replies.clear();
  // A made-up five-byte file is enough, since a deck's content is not examined. The byte FF is not
  // valid UTF-8 and shows that the bytes are encoded without passing through a text decoder.
  const std::string deck = writeFile(tmp.path, "slides.pptx", std::string("PK\3\4\xff", 5));
  panel.answer = std::vector<std::filesystem::path>{deck};
  pickDeck(panel, [&](json::Value v) { replies.push_back(v.dump()); });
  EXPECT_FALSE(panel.seen.multiple);
  EXPECT_EQ(panel.seen.prompt, "Import");
  EXPECT_EQ(panel.seen.message, "Choose your slides: PowerPoint, PDF, Markdown or text");
  // An empty selection and a cancelled panel reach pickDeck as different values, an empty vector
  // and no vector, yet both must give {}.
  panel.answer = std::vector<std::filesystem::path>{};  // no file
  pickDeck(panel, [&](json::Value v) { replies.push_back(v.dump()); });
  panel.answer.reset();  // cancelled
  pickDeck(panel, [&](json::Value v) { replies.push_back(v.dump()); });
  EXPECT_EQ(replies, (std::vector<std::string>{
                         "{\"name\":\"slides.pptx\",\"data\":\"UEsDBP8=\"}", "{}", "{}"}));

  // A failed deck still carries its name, so the reply tells which file could not be read.
  EXPECT_EQ(readDeck(tmp.path + "/gone.pptx").dump(),
            "{\"name\":\"gone.pptx\",\"error\":\"unreadable\"}");
  EXPECT_EQ(readDeck(sparseFile(tmp.path, "over.pdf", kDeckLimit + 1)).dump(),
            "{\"name\":\"over.pdf\",\"error\":\"too_large\"}");
  // A deck of exactly the limit is read whole: 4 base64 characters per 3 bytes.
  const json::Value at = readDeck(sparseFile(tmp.path, "at.pdf", kDeckLimit));
  // For 41,943,040 bytes this is 13,981,014 groups, or 55,924,056 characters. Adding 2 before
  // dividing rounds up, so the last, incomplete group is counted.
  EXPECT_EQ(at["data"].as_string().size(), (kDeckLimit + 2) / 3 * 4);
}

}  // namespace
}  // namespace kelvo::app::AttachedFiles
