// The window as a person sees it: the real `kelvo` program on a private
// desktop (Xvfb, a session bus, openbox), its page on the mock engine.
//
// The smoke scenario is the page's own (#smoke): app.info, a conversation,
// a chat turn until `result`, conv.get, run.recording, a studio compose
// until `studio.result`, an unknown call; it sets the page's title, which
// the window's title follows, to PASS or FAIL. The test then keeps a picture
// of the window (tests/kelvo-window.png in the build folder) showing the
// lines of thought and the streamed answer, and quits the program the way
// the desktop does (SIGTERM), which keeps the window's frame for the next
// launch.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "app/services/json_text.h"
#include "app/services/services_testing.h"
#include "macos-helper/testbed/desktop_testing.h"
#include "platform/imaging/image_encoder.h"
#include "platform/x11/ewmh_display.h"
#include "platform/x11/window_capture.h"

// Last: Xlib's macros would rename the test framework's words.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#undef None
#undef Bool
#undef Status

namespace kelvo::app {
namespace {

namespace x11 = kelvo::platform::x11;
using helper::testing::Child;

// WebKit on a virtual screen: software drawing, no compositing; leaks of
// the desktop libraries at exit are theirs, not the program's.
const std::vector<std::string> kWebEnv = {
    "WEBKIT_DISABLE_COMPOSITING_MODE=1", "LIBGL_ALWAYS_SOFTWARE=1",
    "WEBKIT_DISABLE_DMABUF_RENDERER=1", "GDK_BACKEND=x11", "NO_AT_BRIDGE=1",
    "ASAN_OPTIONS=detect_leaks=0"};

// The program's window (by its process), once `ready` holds for it.
std::optional<x11::WindowInfo> waitWindow(pid_t pid, double seconds,
                                          const std::function<bool(const x11::WindowInfo&)>& ready) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto display = x11::EwmhDisplay::open()) {
      for (const x11::WindowInfo& w : display->windows_front_to_back()) {
        if (w.pid == pid && w.on_screen && ready(w)) return w;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return std::nullopt;
}

// Types into window `id` (focused first), as a person does: each key
// pressed and released, with Control held around them when `control`.
void type(std::uint32_t id, const std::vector<KeySym>& keys, bool control) {
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  XSetInputFocus(display, id, RevertToParent, CurrentTime);
  XSync(display, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const KeyCode ctrl = XKeysymToKeycode(display, XK_Control_L);
  if (control) XTestFakeKeyEvent(display, ctrl, 1, 0);
  for (KeySym key : keys) {
    const KeyCode code = XKeysymToKeycode(display, key);
    XTestFakeKeyEvent(display, code, 1, 0);
    XTestFakeKeyEvent(display, code, 0, 0);
  }
  if (control) XTestFakeKeyEvent(display, ctrl, 0, 0);
  XSync(display, 0);
  XCloseDisplay(display);
}

void shortcut(std::uint32_t id, KeySym key) { type(id, {key}, true); }


// The first line a command prints ("" when none).
std::string firstLine(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return "";
  char buf[256] = {};
  const bool read = std::fgets(buf, sizeof buf, pipe) != nullptr;
  ::pclose(pipe);
  std::string out = read ? buf : "";
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Polls `command` until its first line is `want` (60 s at most); the last
// line read.
std::string waitLine(const std::string& command, const std::string& want) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::string got = firstLine(command);
  while (got != want && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    got = firstLine(command);
  }
  return got;
}

// The status of `program` once it has ended by itself (-1 when it is
// still running after `seconds`).
int ended(Child& program, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  int status = 0;
  while (::waitpid(program.pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  program.pid = -1;
  program.end(false);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Ends the program as the desktop's quit does; its exit status.
int quit(Child& program) {
  ::kill(program.pid, SIGTERM);
  int status = 0;
  ::waitpid(program.pid, &status, 0);
  program.pid = -1;
  program.end(false);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class Window : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { desktop = helper::testing::start_desktop("1440x900"); }
  static void TearDownTestSuite() {
    if (desktop) desktop->end(false);
    delete desktop;
    desktop = nullptr;
  }
  void SetUp() override {
    if (!desktop) GTEST_SKIP() << "no private desktop";
    support = tmp.path + "/support";
    std::filesystem::create_directories(support);
    testing::writeFile(support + "/settings.json", R"({"mock": true, "max_lines": 3})");
  }
  Child start(const std::vector<std::string>& args = {}) {
    std::vector<std::string> argv = {std::string(KELVO_BIN_DIR) + "/kelvo"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env = kWebEnv;
    env.push_back("KELVO_SUPPORT=" + support);
    return Child(argv, env);
  }
  std::string log() { return testing::readFile(support + "/logs/kelvo.log"); }
  // The width and height of the frame the program kept (0, 0 when none).
  std::pair<std::int64_t, std::int64_t> keptSize() {
    const std::optional<json::Value> kept = parseJSON(testing::readFile(support + "/window.json"));
    if (!kept) return {0, 0};
    const json::Value& frame = (*kept)["KelvoMainWindow"];
    return {frame["width"].as_int(0), frame["height"].as_int(0)};
  }
  // The window with its ordinary title, once the program shows it.
  std::optional<x11::WindowInfo> shown(const Child& program) {
    return waitWindow(program.pid, 120, [](const x11::WindowInfo& w) { return w.name == "Kelvo"; });
  }

  static Child* desktop;
  testing::TempFolder tmp;
  std::string support;
};
Child* Window::desktop = nullptr;

TEST_F(Window, TheSmokeScenarioPassesAndTheWindowShowsTheThinking) {
  Child program = start({"--smoke"});
  ASSERT_GT(program.pid, 0);
  const auto done = waitWindow(program.pid, 240, [](const x11::WindowInfo& w) {
    return w.name == "PASS" || w.name == "FAIL";
  });
  ASSERT_TRUE(done.has_value()) << log();

  // The picture (kept whatever the outcome, to look at): the lines' columns
  // and the answer are drawn by now (the scenario waited for the run's end
  // and then ran the studio call).
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const x11::Bounds frame = done->frame;
  const x11::Capture shot = x11::capture_window(
      done->id, frame, static_cast<int>(frame.width), static_cast<int>(frame.height));
  ASSERT_TRUE(shot.ok) << shot.error;
  const std::string png = std::string(KELVO_TEST_DIR_PATH) + "/kelvo-window.png";
  std::filesystem::remove(png);
  ASSERT_TRUE(platform::write_png_file(png, shot.picture.rgba.data(),
                                                shot.picture.width, shot.picture.height));
  // Not a blank window: text and columns make many distinct colours.
  std::set<std::uint32_t> colours;
  const auto& px = shot.picture.rgba;
  for (std::size_t i = 0; i + 3 < px.size(); i += 4 * 7) {
    colours.insert(px[i] << 16 | px[i + 1] << 8 | px[i + 2]);
  }
  EXPECT_GT(colours.size(), 50u) << png;
  EXPECT_EQ(done->name, "PASS") << log();
  EXPECT_EQ(log().find("interface error"), std::string::npos) << log();
  EXPECT_GE(frame.width, 1280);

  EXPECT_EQ(quit(program), 0) << log();
  EXPECT_EQ(keptSize(), (std::pair<std::int64_t, std::int64_t>(1280, 820)));
  EXPECT_NE(log().find("Kelvo quit"), std::string::npos) << log();
}

TEST_F(Window, ASecondLaunchRestoresTheFrameAndTheWindowKeepsItsMinimum) {
  testing::writeFile(support + "/window.json",
                     R"({"KelvoMainWindow": {"x": 60, "y": 50, "width": 900, "height": 640}})");
  Child program = start();
  const auto restored = shown(program);
  ASSERT_TRUE(restored.has_value()) << log();
  // The frame includes the window manager's decorations.
  EXPECT_GE(restored->frame.width, 900);
  EXPECT_LE(restored->frame.width, 900 + 20);
  EXPECT_GE(restored->frame.height, 640);
  EXPECT_LE(restored->frame.height, 640 + 60);
  EXPECT_EQ(quit(program), 0) << log();
  EXPECT_EQ(keptSize(), (std::pair<std::int64_t, std::int64_t>(900, 640)));

  // A kept frame below the minimum is not used: the window comes up at its
  // first-launch size.
  testing::writeFile(support + "/window.json",
                     R"({"KelvoMainWindow": {"x": 0, "y": 0, "width": 300, "height": 200}})");
  Child again = start();
  const auto small = shown(again);
  ASSERT_TRUE(small.has_value()) << log();
  EXPECT_GE(small->frame.width, 1280);
  EXPECT_EQ(quit(again), 0) << log();
}

// Ctrl+N is the menu's "New Chat": the page, told by the menu event, makes
// a conversation, also right after its web process was killed and the page
// reloaded; a question sent from the box is stopped by Ctrl+.; Ctrl+W closes the window after the page's save flush, and
// closing the window quits the program cleanly.
TEST_F(Window, ShortcutsReachThePageAndClosingTheWindowQuits) {
  Child program = start();
  const auto window = shown(program);
  ASSERT_TRUE(window.has_value()) << log();
  const std::string sql = "sqlite3 -readonly '" + support + "/kelvo.sqlite' ";
  const std::string count = sql + "'SELECT count(*) FROM conversations'";
  const std::string answer = sql + "\"SELECT status FROM messages WHERE role = 'assistant'\"";
  shortcut(window->id, XK_n);
  EXPECT_EQ(waitLine(count, "1"), "1") << log();

  // A question typed into the box and sent with Return, then Ctrl+. (the
  // menu's "Stop") while the lines think: the answer ends "stopped".
  type(window->id, {XK_w, XK_h, XK_y, XK_Return}, false);
  EXPECT_EQ(waitLine(answer, "running"), "running") << log();
  shortcut(window->id, XK_period);
  EXPECT_EQ(waitLine(answer, "stopped"), "stopped") << log();

  // The page's web process dies: the page is loaded again, and a menu
  // command chosen meanwhile waits for the new page's ui.ready.
  const std::string web = firstLine("pgrep -P " + std::to_string(program.pid) + " -f WebKitWebProcess");
  ASSERT_FALSE(web.empty());
  ::kill(std::stoi(web), SIGKILL);
  // The command is chosen once the program knows the page is gone (before
  // that it goes to the dead page, as any event sent at that instant would).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (log().find("web content process ended; reloading") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_NE(log().find("web content process ended; reloading"), std::string::npos) << log();
  shortcut(window->id, XK_n);
  EXPECT_EQ(waitLine(count, "2"), "2") << log();

  shortcut(window->id, XK_w);
  EXPECT_EQ(ended(program, 30), 0) << log();
  EXPECT_NE(log().find("Kelvo quit"), std::string::npos) << log();
  EXPECT_EQ(keptSize(), (std::pair<std::int64_t, std::int64_t>(1280, 820)));
}

// A support folder that cannot be made: the alert "Kelvo could not start"
// instead of the window; dismissing it ends the program with status 1.
TEST_F(Window, AProgramThatCannotStartSaysSoAndEnds) {
  testing::writeFile(tmp.path + "/plain", "a file where a folder would be needed");
  support = tmp.path + "/plain/Kelvo";
  Child program = start();
  const auto alert = shown(program);
  ASSERT_TRUE(alert.has_value());
  EXPECT_LT(alert->frame.width, 720);  // the alert, not the main window
  type(alert->id, {XK_Return}, false);
  EXPECT_EQ(ended(program, 30), 1);
  EXPECT_EQ(testing::readFile(tmp.path + "/plain"), "a file where a folder would be needed");
}

}  // namespace
}  // namespace kelvo::app
