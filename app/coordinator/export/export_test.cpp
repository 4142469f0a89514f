// The conversation document against goldens, the offered name, the save flow
// through a scripted save panel, and atomic writes under real write failures.
#include "app/coordinator/export/export.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "app/coordinator/attachments/zip.h"
#include "app/coordinator/docx/docx.h"
#include "app/services/services_testing.h"

namespace kelvo::app::Export {
namespace {

namespace fs = std::filesystem;
using app::testing::TempFolder;

// Runs the export code against real files in a temporary folder, a real Store and a save panel
// that answers at once with a preset path. Replies collects what the reply callback receives, and
// one() turns the single reply into text, so that success, cancelling and errors compare as plain
// strings. The tests go from the document through the offered name to saving, and end with a child
// process whose file size is limited.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

json::Value parsed(std::string_view text) {
  json::Value v;
  EXPECT_TRUE(json::parse(text, v)) << text;
  return v;
}

std::string golden(const char* name) {
  return slurp(fs::path(KELVO_EXPORT_TESTDATA) / name);
}

// A save panel that records what it was asked and answers with `answer`.
struct ScriptedPanel : SavePanel {
  std::optional<fs::path> answer;
  std::vector<SaveRequest> asked;
  void save(const SaveRequest& request, Done done) override {
    asked.push_back(request);
    // Calls back before save returns, unlike a real panel, so the tests can read the reply right
    // after the call. An empty answer stands for cancelling.
    done(answer);
  }
};

// The callback holds a pointer to this object, so a Replies has to outlive the export it is passed
// to.
struct Replies {
  std::vector<std::variant<json::Value, AppError>> got;
  Reply reply() {
    return [this](std::variant<json::Value, AppError> r) { got.push_back(std::move(r)); };
  }
  std::string one() {  // the single reply: its JSON text or "error code: message"
    EXPECT_EQ(got.size(), 1u);
    if (got.empty()) return "";
    if (auto* e = std::get_if<AppError>(&got[0])) return "error " + e->code + ": " + e->message;
    return std::get<json::Value>(got[0]).dump();
  }
};

// Each line drives one case of the Perspectives block: a last note that is trimmed to "Cheaper by
// half"; an empty hypothesis with a note whose text is a number; a note of white space alone; and
// a line with no strategy, an unknown status and no notes. In the decision, pros spans several
// lines with blank ones at the end, cons is empty and assumptions is not text, so the last two
// write no entry.
const char* kAnswerMeta = R"({
  "lines": [
    {"strategy": "first-principles", "status": "chosen", "hypothesis": "Take the train",
     "notes": ["old", {"text": "  \n Cheaper by half\t\n"}]},
    {"strategy": "risk-check", "status": "runner_up", "hypothesis": "",
     "notes": [{"text": 7}]},
    {"strategy": "wild-card", "status": "set_aside", "hypothesis": "Walk", "notes": ["  "]},
    {"status": "pending", "notes": []}
  ],
  "decision": {"choice": "Train", "pros": "cheap\n   on time  \n\n", "cons": "",
               "assumptions": 3, "flip": "a strike", "review_date": "2026-12-01"}
})";

TEST(ExportDocument, ConversationMatchesGoldenThroughTheStore) {
  TempFolder tmp;
  Store store(Paths::at(tmp.path + "/sup"), {[](std::string) {}, {}});
  auto conv = store.createConversation("m");
  ASSERT_TRUE(conv);
  std::string id = (*conv)["id"].as_string();
  store.renameConversation(id, "Trip: where/when?");
  store.addMessage(id, "user", "How do I get to *Lyon*?");
  auto answer = store.addMessage(id, "assistant", "Take the **train**.");
  ASSERT_TRUE(answer);
  store.setMeta((*answer)["id"].as_string(), parsed(kAnswerMeta));
  auto plain = store.addMessage(id, "assistant", "Anything else?");
  // The 3 is not an object, so this message gets no Perspectives block although its first line is
  // valid.
  store.setMeta((*plain)["id"].as_string(), parsed(R"({"lines": [{"strategy": "x"}, 3]})"));
  // Any role but user is headed Kelvo, and an empty content still writes its blank lines.
  store.addMessage(id, "system", "");

  ScriptedPanel panel;
  panel.answer = fs::path(tmp.path) / "trip.md";
  Replies replies;
  exportConversation(store, panel, id, replies.reply());
  EXPECT_EQ(replies.one(), R"({"ok":true})");
  ASSERT_EQ(panel.asked.size(), 1u);
  EXPECT_EQ(panel.asked[0].name, "Trip- where-when-.md");
  EXPECT_EQ(panel.asked[0].extensions, (std::vector<std::string>{"docx", "md", "txt"}));
  EXPECT_EQ(slurp(*panel.answer), golden("conversation.md"));
}

TEST(ExportDocument, UntitledConversationAndMissingOne) {
  TempFolder tmp;
  Store store(Paths::at(tmp.path + "/sup"), {[](std::string) {}, {}});
  std::string id = (*store.createConversation("m"))["id"].as_string();
  ScriptedPanel panel;  // cancels
  Replies replies;
  exportConversation(store, panel, id, replies.reply());
  EXPECT_EQ(replies.one(), "{}");
  ASSERT_EQ(panel.asked.size(), 1u);
  EXPECT_EQ(panel.asked[0].name, "Conversation.md");
  EXPECT_EQ(conversationMarkdown(*store.conversation(id), store.messages(id)),
            "# Conversation\n\n");

  Replies missing;
  exportConversation(store, panel, "no-such-id", missing.reply());
  EXPECT_EQ(missing.one(), "error no_conv: That conversation no longer exists.");
  EXPECT_EQ(panel.asked.size(), 1u);  // no panel for a missing conversation
}

TEST(ExportDocument, MetaShapesThatWriteNoBlock) {
  // In the first two, meta itself is not an object; the others have a lines or decision value that
  // the block's writer rejects, the fourth because of its second entry.
  const char* metas[] = {
      R"(null)", R"("text")", R"({"lines": []})", R"({"lines": [{"strategy": "a"}, "b"]})",
      R"({"lines": {"strategy": "a"}})", R"({"decision": "Train"})",
  };
  for (const char* meta : metas) {
    SCOPED_TRACE(meta);
    json::Value row = json::Value::object();
    row.set("role", "assistant");
    row.set("content", "Hi");
    row.set("meta", parsed(meta));
    EXPECT_EQ(conversationMarkdown(json::Value::object(), {row}),
              "# Conversation\n\n## Kelvo\n\nHi\n\n");
  }
  // An empty decision object still writes the heading, and a row without role or content is headed
  // Kelvo with an empty body, which accounts for the four line breaks before the decision heading.
  json::Value row = json::Value::object();
  row.set("meta", parsed(R"({"decision": {}})"));
  EXPECT_EQ(conversationMarkdown(json::Value::object(), {row}),
            "# Conversation\n\n## Kelvo\n\n\n\n### Decision record\n\n\n");
}

TEST(ExportName, OfferedNamesTable) {
  // In ". . ." the outer dots shield the spaces from the white space trimming, and taking the dots
  // off afterwards leaves " . ".
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"Trip: where/when?", "Conversation", "Trip- where-when-"},
      {"a\\b*c\"d<e>f|g", "X", "a-b-c-d-e-f-g"},
      {"...", "Conversation", "Conversation"},
      {". . .", "Conversation", " . "},
      {"  Notes.txt. \u00a0", "X", "Notes.txt"},
      // Line breaks and tabs are controls: replaced before the trimming.
      {"  \n Notes.txt. \t", "X", "- Notes.txt. -"},
      {"", "Document", "Document"},
      {"tab\there\u200bzw", "X", "tab-here-zw"},
      {"caf\u00e9 \U0001F600", "X", "caf\u00e9 \U0001F600"},
  };
  for (const auto& [in, fallback, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(fileName(in, fallback), out);
  }
  // Cut to 120 characters before cleaning: the 121st would have been a dot
  // the trimming removes anyway, and the ":" at 120 is still replaced.
  std::string longName = std::string(119, 'a') + ":" + std::string(30, 'b');
  EXPECT_EQ(fileName(longName, "X"), std::string(119, 'a') + "-");
  std::string accents;
  for (int k = 0; k < 130; ++k) accents += "e\u0301";  // one character, two scalars
  // Each pair takes 1 + 2 bytes in UTF-8, so 120 characters are 360 bytes; counting scalars
  // instead would keep 60 pairs, 180 bytes.
  EXPECT_EQ(fileName(accents, "X").size(), 120u * 3);
}

TEST(ExportSave, ExtensionDecidesTheFormat) {
  TempFolder tmp;
  const std::string text = "# Plan\n\n- **one**\n";
  struct Case {
    const char* file;
    bool docx;
  } cases[] = {{"a.docx", true}, {"b.DOCX", true}, {"c.md", false}, {"d.txt", false},
               {"e", false}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.file);
    ScriptedPanel panel;
    panel.answer = fs::path(tmp.path) / k.file;
    Replies replies;
    // The empty suggestion takes the fallback, and "docx" only shapes the offered name: the format
    // follows the path the panel answers.
    saveText(panel, text, "", "Document", "docx", replies.reply());
    EXPECT_EQ(replies.one(), R"({"ok":true})");
    EXPECT_EQ(panel.asked.at(0).name, "Document.docx");
    std::string written = slurp(*panel.answer);
    if (k.docx) {
      EXPECT_EQ(written, Docx::fromMarkdown(text));
      auto zip = AttachedFiles::Zip::open(written);
      ASSERT_TRUE(zip);
      EXPECT_EQ(zip->entry("word/document.xml"), Docx::documentXML(text));
    } else {
      EXPECT_EQ(written, text);
    }
  }
  // Only the files asked for: no temporary file stays beside them.
  std::size_t files = 0;
  // The bool adds 1 for each regular file; the five cases write five names, so a sixth file would
  // be a leftover.
  for (const auto& e : fs::directory_iterator(tmp.path)) files += e.is_regular_file();
  EXPECT_EQ(files, 5u);
}

TEST(ExportSave, PageTextArgumentsAreReadLeniently) {
  TempFolder tmp;
  const std::pair<const char*, const char*> cases[] = {
      {R"({})", "Document.docx"},
      {R"({"name": 5, "text": ["x"]})", "Document.docx"},
      {R"({"name": "Essay: draft 2", "text": "Body"})", "Essay- draft 2.docx"},
  };
  for (const auto& [args, offered] : cases) {
    SCOPED_TRACE(args);
    ScriptedPanel panel;
    // The .md answer keeps the text as it is, so the file shows what was read from the arguments:
    // nothing in the first two cases, as a missing text and an array both read as "".
    panel.answer = fs::path(tmp.path) / "out.md";
    Replies replies;
    exportPageText(panel, parsed(args), replies.reply());
    EXPECT_EQ(replies.one(), R"({"ok":true})");
    ASSERT_EQ(panel.asked.size(), 1u);
    EXPECT_EQ(panel.asked[0].name, offered);
    EXPECT_EQ(slurp(*panel.answer), parsed(args)["text"].as_string());
  }
}

TEST(ExportSave, WriteFailuresReplyExportAndLeaveNothing) {
  TempFolder tmp;
  std::ofstream(tmp.path + "/file") << "x";
  // The first two fail when the temporary file is created, since the folder is missing or is a
  // file. The last gets as far as the rename, which cannot put a file over a folder.
  const std::pair<std::string, std::string> cases[] = {
      {tmp.path + "/missing/a.md", "No such file or directory"},
      {tmp.path + "/file/a.md", "Not a directory"},
      {tmp.path, "Is a directory"},
  };
  for (const auto& [path, message] : cases) {
    SCOPED_TRACE(path);
    ScriptedPanel panel;
    panel.answer = path;
    Replies replies;
    saveText(panel, "text", "n", "Document", "md", replies.reply());
    EXPECT_EQ(replies.one(), "error export: " + message);
  }
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(tmp.path)) ++entries;
  EXPECT_EQ(entries, 1u);  // only "file"
}

TEST(ExportSave, ReplacingKeepsTheModeAndANewFileFollowsTheUmask) {
  TempFolder tmp;
  fs::path old = fs::path(tmp.path) / "old.md";
  std::ofstream(old) << "previous";
  fs::permissions(old, fs::perms(0640));
  writeAtomically(old, "new");
  EXPECT_EQ(slurp(old), "new");
  EXPECT_EQ(static_cast<int>(fs::status(old).permissions()), 0640);
  // With umask 022 a new file gets 0666 & ~022 = 0644. umask returns the earlier value, which is
  // put back after the write.
  mode_t mask = ::umask(022);
  writeAtomically(fs::path(tmp.path) / "fresh.md", "");
  ::umask(mask);
  EXPECT_EQ(static_cast<int>(fs::status(fs::path(tmp.path) / "fresh.md").permissions()), 0644);
}

// A write cut short by the file-size limit (in a child, so the limit stays
// there): the error is reported and the earlier file is untouched and alone.
TEST(ExportSave, AShortWriteNeverLeavesAPartialFile) {
  TempFolder tmp;
  fs::path target = fs::path(tmp.path) / "doc.docx";
  std::ofstream(target) << "the earlier version";
  // The child's result comes back through this pipe, since its memory is a copy that the parent
  // does not see.
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipeFds[0]);
    ::signal(SIGXFSZ, SIG_IGN);
    // With SIGXFSZ ignored, a write past the limit returns EFBIG instead of ending the process.
    // The first write stops short at 4096 bytes and the next one fails, so the write loop and the
    // clean-up both run.
    rlimit limit{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    ScriptedPanel panel;
    panel.answer = target;
    std::string result;
    saveText(panel, std::string(100'000, 'w'), "doc", "Document", "docx",
             [&](std::variant<json::Value, AppError> r) {
               if (auto* e = std::get_if<AppError>(&r)) result = e->code + ": " + e->message;
             });
    (void)!::write(pipeFds[1], result.data(), result.size());
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  std::string result;
  char buf[256];
  // read returns 0 once no write end is open, so the parent has to close its own copy first, or
  // this loop would not end.
  for (ssize_t n; (n = ::read(pipeFds[0], buf, sizeof buf)) > 0;) result.append(buf, n);
  ::close(pipeFds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(result, "export: File too large");
  EXPECT_EQ(slurp(target), "the earlier version");
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(tmp.path)) ++entries;
  EXPECT_EQ(entries, 1u);
}

}  // namespace
}  // namespace kelvo::app::Export
