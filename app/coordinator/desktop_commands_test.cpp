// The desktop commands and the login item, with a window host that records
// what it is asked to do.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/coordinator/coordinator_testing.h"

namespace kelvo::app::testing {
namespace {

// Drives the coordinator's desktop commands through a Rig and checks both the reply and the
// effect. Desktop sets a recording DesktopHost as the core's ui before each test, commands go in
// through rig.call, and their effects are read back from the host's lists and counter, from
// rig.opened, from the log and from the autostart file. Recordings pile up within a test, so the
// expected lists are whole histories in call order. The login test's steps build on the files left
// by the steps before them.
class DesktopHost final : public PageHost {
 public:
  void send(std::vector<json::Value>) override {}
  void saved() override {}
  AttachedFiles::OpenPanel* openPanel() override { return nullptr; }
  Export::SavePanel* savePanel() override { return nullptr; }
  void attention() override { ++attentions; }
  void setZoom(double scale) override { zooms.push_back(scale); }
  void writeClipboard(const std::string& plain, const std::optional<std::string>& html) override {
    clips.emplace_back(plain, html);
  }
  int attentions = 0;
  std::vector<double> zooms;
  std::vector<std::pair<std::string, std::optional<std::string>>> clips;
};

struct Desktop : ::testing::Test {
  Rig rig{options(KELVO_FAKE_ENGINE, "", false)};
  // The fixture holds its own reference, so the recordings stay readable after a test resets
  // rig.core->ui.
  std::shared_ptr<DesktopHost> host = std::make_shared<DesktopHost>();
  void SetUp() override { rig.core->ui = host; }
  // Refused or malformed arguments must also give one "{}" and no error, so a refusal shows only
  // in the recorded effects.
  void expectEmptyReply(const std::string& name, const std::string& args) {
    const Answer a = rig.call(name, args);
    EXPECT_EQ(a.replies, 1) << name << " " << args;
    EXPECT_FALSE(a.error) << name << " " << args << ": " << a.message();
    EXPECT_EQ(a.text(), "{}") << name << " " << args;
  }
};

TEST_F(Desktop, OnlyWebAndMailAddressesAreOpened) {
  const std::pair<const char*, bool> cases[] = {
      {"https://example.org/a?b=1#c", true},
      {"http://localhost:8080/", true},
      {"mailto:someone@example.org", true},
      {"HTTPS://EXAMPLE.ORG/", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"kelvo-app://ui/index.html", false},
      {"ftp://example.org/", false},
      {"not an address", false},
      {"https://exa mple.org/", false},
      {"", false},
  };
  std::vector<std::string> want;
  for (const auto& [url, opens] : cases) {
    json::Value args = json::Value::object();
    args.set("url", url);
    expectEmptyReply("open.url", jsonString(args));
    // The address is expected exactly as sent: the upper-case HTTPS one must be accepted and also
    // opened without being lowered.
    if (opens) want.push_back(url);
  }
  // A url of the wrong type and a missing one add nothing to rig.opened.
  expectEmptyReply("open.url", R"({"url": 7})");
  expectEmptyReply("open.url", "{}");
  EXPECT_EQ(rig.opened, want);
}

TEST_F(Desktop, TextSizeIsClampedAndDefaultsToOne) {
  // Numbers are held to 0.5 to 2.0, so 5 gives 2.0 and -3 gives 0.5; a string, null or missing
  // scale gives 1.0.
  const std::pair<const char*, double> cases[] = {
      {R"({"scale": 5})", 2.0},     {R"({"scale": 0.1})", 0.5}, {R"({"scale": "big"})", 1.0},
      {R"({"scale": 1.25})", 1.25}, {R"({"scale": 2})", 2.0},   {R"({"scale": 0.5})", 0.5},
      {R"({"scale": -3})", 0.5},    {"{}", 1.0},                {R"({"scale": null})", 1.0},
  };
  std::vector<double> want;
  for (const auto& [args, zoom] : cases) {
    expectEmptyReply("view.text_size", args);
    want.push_back(zoom);
  }
  EXPECT_EQ(host->zooms, want);
}

TEST_F(Desktop, ClipboardAttentionAndLogsFolder) {
  expectEmptyReply("clipboard.write", R"({"text": "plain words"})");
  // Text that is not a string is still written, as an empty string, so the five calls leave five
  // clips.
  expectEmptyReply("clipboard.write", R"({"text": 3})");
  // "plain" wins over "text"; the next call has no "plain" and falls back to "text", and the last
  // has neither and gets "".
  expectEmptyReply("clipboard.write_html", R"({"html": "<b>x</b>", "plain": "x", "text": "t"})");
  expectEmptyReply("clipboard.write_html", R"({"html": "<b>x</b>", "text": "t"})");
  expectEmptyReply("clipboard.write_html", R"({"html": "<i>y</i>"})");
  using Clip = std::pair<std::string, std::optional<std::string>>;
  EXPECT_EQ(host->clips, (std::vector<Clip>{{"plain words", std::nullopt},
                                            {"", std::nullopt},
                                            {"x", "<b>x</b>"},
                                            {"t", "<b>x</b>"},
                                            {"", "<i>y</i>"}}));
  expectEmptyReply("app.attention", "{}");
  EXPECT_EQ(host->attentions, 1);
  expectEmptyReply("app.open_logs", "{}");
  // Fatal, because the next line indexes the list.
  ASSERT_EQ(rig.opened.size(), 1u);
  EXPECT_EQ(rig.opened[0], "file://" + rig.core->paths().logs);
  // Without a window the window's commands still answer and do nothing.
  rig.core->ui.reset();
  for (const char* name : {"app.attention", "clipboard.write", "view.text_size"}) {
    expectEmptyReply(name, "{}");
  }
  // Still the 1 from the call made before the reset, so the detached host was not reached.
  EXPECT_EQ(host->attentions, 1);
}

TEST_F(Desktop, TheLoginSettingWritesAndRemovesTheAutostartEntry) {
  const std::string entry = rig.tmp.path + "/config/autostart/kelvo.desktop";
  rig.call("settings.set", R"({"login": true})");
  ASSERT_TRUE(std::filesystem::exists(entry));
  const std::string text = readFile(entry);
  EXPECT_NE(text.find("[Desktop Entry]\nType=Application\nName=Kelvo\n"), std::string::npos);
  // The program's path has a space and a "$": quoted, "$" escaped, and the
  // escape's backslash doubled for the entry's string form.
  EXPECT_NE(text.find("\nExec=\"" + rig.tmp.path + "/Kelvo \\\\$1/kelvo\"\n"), std::string::npos)
      << text;
  rig.call("settings.set", R"({"login": "yes"})");  // not a boolean: stored only
  EXPECT_TRUE(std::filesystem::exists(entry));
  rig.call("settings.set", R"({"login": false})");
  EXPECT_FALSE(std::filesystem::exists(entry));
  // Here and at the end of the test the argument is the opposite of the expected value, so a mere
  // echo of it would fail.
  EXPECT_FALSE(rig.setting("login").as_bool(true));
  rig.call("settings.set", R"({"login": false})");  // already gone: nothing logged
  EXPECT_TRUE(rig.loggedStarting("login item: ").empty());
  // A folder that cannot be made: logged, the value still stored.
  std::filesystem::remove_all(rig.tmp.path + "/config/autostart");
  // A plain file now holds the folder's name, so the folder cannot be created.
  writeFile(rig.tmp.path + "/config/autostart", "a file where the folder goes");
  rig.call("settings.set", R"({"login": true})");
  EXPECT_EQ(rig.loggedStarting("login item: ").size(), 1u);
  EXPECT_TRUE(rig.setting("login").as_bool(false));
}

}  // namespace
}  // namespace kelvo::app::testing
