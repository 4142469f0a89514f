// Window list, raise and screen access of the real helper program, under a
// private desktop (testbed.sh) with the fixture program's known windows, a
// window of this test process (the helper's parent) and, for the cases
// without a display, the same program with DISPLAY unset.
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "macos-helper/helper_process_testing.h"
#include "macos-helper/testbed/desktop_testing.h"
#include "macos-helper/window_services.h"
#include "platform/x11/ewmh_display.h"

// Xlib last: its macros (None, Status, Bool ...) would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace kelvo::helper {
namespace {

using testing::Child;
using testing::HelperProcess;

// The active window's owner after a raise.
std::optional<std::int32_t> active_pid_soon(std::int32_t want) {
  std::optional<std::int32_t> pid;
  for (int i = 0; i < 100; ++i) {
    pid = focusedPid();
    if (pid == want) break;
    ::usleep(20000);
  }
  return pid;
}

class WindowServices : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    bed_ = testing::start_desktop("1280x800");
    ASSERT_NE(bed_, nullptr);
    main_ = new Child({KELVO_WINDOW_FIXTURE, "main"});
    second_ = new Child({KELVO_WINDOW_FIXTURE, "second"});
    ASSERT_EQ(main_->line(), "up");
    ASSERT_EQ(second_->line(), "up");
    open_parent_window();
  }

  static void TearDownTestSuite() {
    if (display_) XCloseDisplay(display_);
    display_ = nullptr;
    for (Child* c : {second_, main_}) {
      if (c) c->end(true);
      delete c;
    }
    if (bed_) bed_->end(false);  // end of its input tears the desktop down
    delete bed_;
    ::unsetenv("DISPLAY");
  }

  // A 300 x 300 window of this process, the helper's parent: never listed.
  static void open_parent_window() {
    display_ = XOpenDisplay(nullptr);
    ASSERT_NE(display_, nullptr);
    Window w = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 500, 500, 300, 300, 0, 0,
                                   0xffffff);
    unsigned long pid = static_cast<unsigned long>(::getpid());
    XChangeProperty(display_, w, XInternAtom(display_, "_NET_WM_PID", 0), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<unsigned char*>(&pid), 1);
    XStoreName(display_, w, "Parent window");
    XMapWindow(display_, w);
    XSync(display_, 0);
    parent_window_ = static_cast<std::uint32_t>(w);
    // Wait until the manager lists it.
    for (int i = 0; i < 100 && !listed_by_manager(parent_window_); ++i) ::usleep(20000);
  }

  static bool listed_by_manager(std::uint32_t w) {
    auto display = platform::x11::EwmhDisplay::open();
    for (const auto& info : display->windows_front_to_back())
      if (info.id == w) return true;
    return false;
  }

  static json::Value ask(const std::string& line) {
    HelperProcess helper(HelperProcess::real());
    helper.send(line);
    return helper.reply();
  }

  // The listed windows by title.
  static std::map<std::string, json::Value> by_title(const json::Value& reply) {
    std::map<std::string, json::Value> out;
    for (const json::Value& w : reply["windows"].items()) out[w["title"].as_string()] = w;
    return out;
  }

  static inline Child* bed_ = nullptr;
  static inline Child* main_ = nullptr;
  static inline Child* second_ = nullptr;
  static inline Display* display_ = nullptr;
  static inline std::uint32_t parent_window_ = 0;
};

TEST_F(WindowServices, ListsOnlyLargeVisibleNormalWindowsOfOthers) {
  const json::Value reply = ask(R"({"id":1,"op":"screen_windows"})");
  ASSERT_TRUE(reply["ok"].as_bool(false)) << reply.dump();
  EXPECT_EQ(reply.find("under"), nullptr);
  const auto windows = by_title(reply);
  EXPECT_EQ(windows.size(), 3u) << reply.dump();
  ASSERT_TRUE(windows.count("Fixture main"));
  ASSERT_TRUE(windows.count("Fixture dialog"));  // dialogs are of layer 0
  ASSERT_TRUE(windows.count(""));                // the second process, no title
  for (const char* absent : {"Small", "Clear", "Above", "Parent window"}) {
    EXPECT_EQ(windows.count(absent), 0u) << absent;
  }
  const json::Value& main = windows.at("Fixture main");
  EXPECT_EQ(main["pid"].as_number(0), main_->pid);
  EXPECT_EQ(main["app"].as_string(), "Window-fixture");  // the class of GTK's windows
  EXPECT_EQ(main["bundleId"].as_string(), "app.kelvo.WindowFixture");
  const json::Value& second = windows.at("");
  EXPECT_EQ(second["pid"].as_number(0), second_->pid);
  EXPECT_EQ(second.find("bundleId"), nullptr);
  // The frame holds the client area (400 x 300 at 100, 100) and the frame.
  const json::Value& f = main["frame"];
  EXPECT_LE(f["x"].as_number(0), 100);
  EXPECT_LE(f["y"].as_number(0), 100);
  EXPECT_GE(f["w"].as_number(0), 400);
  EXPECT_GE(f["h"].as_number(0), 300);
}

TEST_F(WindowServices, ExcludePidsAndTheMendsRows) {
  const std::string second = std::to_string(second_->pid);
  const json::Value reply = ask(R"({"id":1,"op":"screen_windows","excludePids":[)" + second +
                                R"(,"x",null,1e300,-1e300,4294967296,2147483648,-2147483649]})");
  ASSERT_TRUE(reply["ok"].as_bool(false)) << reply.dump();
  const auto windows = by_title(reply);
  EXPECT_EQ(windows.count(""), 0u);
  EXPECT_EQ(windows.count("Fixture main"), 1u);
  // A fraction is cut off.
  const json::Value cut = ask(R"({"id":1,"op":"screen_windows","excludePids":[)" + second + ".7]}");
  EXPECT_EQ(by_title(cut).count(""), 0u);
}

TEST_F(WindowServices, UnderAPoint) {
  const auto windows = by_title(ask(R"({"id":1,"op":"screen_windows"})"));
  const double main_id = windows.at("Fixture main")["id"].as_number(0);
  const double second_id = windows.at("")["id"].as_number(0);
  // The second process's window to the front, over the main window.
  ASSERT_TRUE(ask(R"({"id":1,"op":"screen_raise","pid":)" + std::to_string(second_->pid) + "}")["raised"].as_bool(false));
  ASSERT_EQ(active_pid_soon(second_->pid), second_->pid);
  struct Row {
    const char* at;
    std::optional<double> under;  // none: null
  } rows[] = {
      {R"({"x":350,"y":250})", second_id},  // both windows: the second is in front
      {R"({"x":120,"y":120})", main_id},    // the main window alone
      {R"({"x":1200,"y":700})", std::nullopt},  // the desktop
      {R"({"x":720,"y":120})", std::nullopt},   // the small window is not listed
      {R"({"x":300,"y":200})", second_id},      // left and top edges are inside
      {R"({"x":99.5,"y":120})", std::nullopt},  // just left of the main window
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.at);
    const json::Value reply = ask(std::string(R"({"id":1,"op":"screen_windows","at":)") + row.at + "}");
    ASSERT_NE(reply.find("under"), nullptr) << reply.dump();
    if (row.under) EXPECT_EQ(reply["under"].as_number(0), *row.under);
    else EXPECT_TRUE(reply["under"].is_null());
  }
}

TEST_F(WindowServices, RaiseRequestsAndTheParent) {
  struct Row {
    std::string line;
    std::string code;  // empty: raised false
  } rows[] = {
      {R"({"id":1,"op":"screen_raise"})", "request"},
      {R"({"id":1,"op":"screen_raise","pid":0})", "request"},
      {R"({"id":1,"op":"screen_raise","pid":-5})", "request"},
      {R"({"id":1,"op":"screen_raise","pid":"12"})", "request"},
      {R"({"id":1,"op":"screen_raise","pid":2147483648})", "request"},
      {R"({"id":1,"op":"screen_raise","pid":1e300})", "request"},
      {R"({"id":1,"op":"screen_raise","pid":)" + std::to_string(::getpid()) + "}", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    const json::Value reply = ask(row.line);
    if (row.code.empty()) {
      EXPECT_TRUE(reply["ok"].as_bool(false)) << reply.dump();
      EXPECT_FALSE(reply["raised"].as_bool(true));
    } else {
      EXPECT_EQ(reply["code"].as_string(), row.code);
      EXPECT_EQ(reply["error"].as_string(), "pid is missing");
    }
  }
}

TEST_F(WindowServices, RaiseBringsTheWindowToTheFront) {
  const auto windows = by_title(ask(R"({"id":1,"op":"screen_windows"})"));
  const std::string main_pid = std::to_string(main_->pid);
  const std::string second_pid = std::to_string(second_->pid);
  const std::string dialog_id = std::to_string(int64_t(windows.at("Fixture dialog")["id"].as_number(0)));

  json::Value reply = ask(R"({"id":1,"op":"screen_raise","pid":)" + second_pid + "}");
  ASSERT_TRUE(reply["ok"].as_bool(false)) << reply.dump();
  EXPECT_TRUE(reply["raised"].as_bool(false));
  EXPECT_EQ(active_pid_soon(second_->pid), second_->pid);

  // The dialog by its number; then a window number of another application
  // raises none of this one's windows, and numbers beyond 32 bits match none.
  for (const std::string& id : {dialog_id, std::to_string(parent_window_), std::string("4294967296"),
                                std::string("-1"), std::string("1e300")}) {
    SCOPED_TRACE(id);
    reply = ask(R"({"id":1,"op":"screen_raise","pid":)" + main_pid + R"(,"windowId":)" + id + "}");
    ASSERT_TRUE(reply["ok"].as_bool(false)) << reply.dump();
    EXPECT_TRUE(reply["raised"].as_bool(false));  // the application came to the front
  }
  EXPECT_EQ(active_pid_soon(main_->pid), main_->pid);
  const json::Value front = ask(R"({"id":1,"op":"screen_windows"})");
  ASSERT_GE(front["windows"].size(), 1u);
  EXPECT_EQ(front["windows"][0]["pid"].as_number(0), main_->pid);

  // A window by its number, below another window of its application: the
  // dialog to the front (the application's top window), then the second
  // process, then the main window by number. Only the matched accessible
  // window brings the main window over the dialog.
  const std::uint32_t main_id = std::uint32_t(windows.at("Fixture main")["id"].as_number(0));
  ask(R"({"id":1,"op":"screen_raise","pid":)" + main_pid + R"(,"windowId":)" + dialog_id + "}");
  ask(R"({"id":1,"op":"screen_raise","pid":)" + second_pid + "}");
  ASSERT_EQ(active_pid_soon(second_->pid), second_->pid);
  reply = ask(R"({"id":1,"op":"screen_raise","pid":)" + main_pid + R"(,"windowId":)" +
              std::to_string(main_id) + "}");
  EXPECT_TRUE(reply["raised"].as_bool(false));
  std::optional<std::uint32_t> active;
  for (int i = 0; i < 100; ++i) {
    active = platform::x11::EwmhDisplay::open()->active_window();
    if (active == main_id) break;
    ::usleep(20000);
  }
  EXPECT_EQ(active, main_id);
}

TEST(WindowMatch, FrameDifferencesBelowFourPoints) {
  const Rect listed{100, 100, 400, 300};
  struct Row {
    const char* name;
    Rect candidate;
    bool matches;
  } rows[] = {
      {"same", {100, 100, 400, 300}, true},
      {"x 3 off", {103, 100, 400, 300}, true},
      {"x 4 off", {104, 100, 400, 300}, false},
      {"y -3.9", {100, 96.1, 400, 300}, true},
      {"width 4 more", {100, 100, 404, 300}, false},
      {"height 3 less", {100, 100, 400, 297}, true},
      {"height 4 less", {100, 100, 400, 296}, false},
      {"negative width spans the same", {500, 100, -400, 300}, true},
      {"NaN", {NAN, 100, 400, 300}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(matchingWindow({row.candidate}, listed).has_value(), row.matches);
  }
  // Only the first match counts.
  EXPECT_EQ(matchingWindow({{0, 0, 10, 10}, {101, 101, 401, 301}, listed}, listed), 1u);
}

TEST_F(WindowServices, AccessUnderTheDesktop) {
  const json::Value reply = ask(R"({"id":1,"op":"screen_access"})");
  EXPECT_TRUE(reply["screen"].as_bool(false)) << reply.dump();
  EXPECT_TRUE(reply["accessibility"].as_bool(false)) << reply.dump();
  // Granted: the answer leaves the asked mark alone.
  const std::string config = std::string(::testing::TempDir()) + "/granted-config";
  std::filesystem::remove_all(config);
  ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  for (const char* which : {"screen", "accessibility"}) {
    const json::Value r = ask(std::string(R"({"id":1,"op":"screen_access_request","which":")") + which + "\"}");
    EXPECT_TRUE(r["asked"].as_bool(false));
    EXPECT_TRUE(r["granted"].as_bool(false)) << r.dump();
    EXPECT_EQ(r.find("shown"), nullptr);
  }
  EXPECT_FALSE(std::filesystem::exists(config));
  ::unsetenv("XDG_CONFIG_HOME");
}

// Without a display (DISPLAY unset, for this test only).
class NoDisplay : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* d = std::getenv("DISPLAY")) saved_ = d;
    ::unsetenv("DISPLAY");
    config_ = std::string(::testing::TempDir()) + "/no-display-config";
    std::filesystem::remove_all(config_);
    ::setenv("XDG_CONFIG_HOME", config_.c_str(), 1);
  }
  void TearDown() override {
    if (!saved_.empty()) ::setenv("DISPLAY", saved_.c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    std::filesystem::remove_all(config_);
  }
  std::string saved_, config_;
};

TEST_F(NoDisplay, EveryOpAnswersAsWithoutPermission) {
  HelperProcess helper(HelperProcess::real());
  helper.send(R"({"id":1,"op":"screen_access"})");
  helper.send(R"({"id":2,"op":"screen_windows","at":{"x":1,"y":1}})");
  helper.send(R"({"id":3,"op":"screen_raise","pid":1})");
  helper.send(R"({"id":4,"op":"screen_raise","pid":)" + std::to_string(::getpid()) + "}");
  helper.send(R"({"id":5,"op":"screen_raise","pid":-5})");
  std::map<std::int64_t, json::Value> replies;
  for (int i = 0; i < 5; ++i) {
    json::Value r = helper.reply();
    ASSERT_TRUE(r.is_object());
    replies[std::int64_t(r["id"].as_number(0))] = r;
  }
  EXPECT_FALSE(replies[1]["screen"].as_bool(true));
  EXPECT_FALSE(replies[1]["accessibility"].as_bool(true));
  EXPECT_EQ(replies[2]["code"].as_string(), "permission");
  EXPECT_EQ(replies[2]["error"].as_string(), "Screen Recording is not allowed for Tevora");
  EXPECT_EQ(replies[2]["which"].as_string(), "screen");
  EXPECT_EQ(replies[3]["code"].as_string(), "permission");
  EXPECT_EQ(replies[3]["error"].as_string(), "Accessibility is not allowed for Tevora");
  EXPECT_EQ(replies[3]["which"].as_string(), "accessibility");
  EXPECT_TRUE(replies[4]["ok"].as_bool(false));
  EXPECT_FALSE(replies[4]["raised"].as_bool(true));
  EXPECT_EQ(replies[5]["error"].as_string(), "pid is missing");
}

TEST_F(NoDisplay, PromptThenSettingsAlsoAfterARestart) {
  const auto request = [](const char* which) {
    return std::string(R"({"id":1,"op":"screen_access_request","which":")") + which + "\"}";
  };
  for (const char* which : {"Screen", "ACCESSIBILITY", "", "screen "}) {
    HelperProcess helper(HelperProcess::real());
    helper.send(request(which));
    const json::Value r = helper.reply();
    EXPECT_EQ(r["code"].as_string(), "request") << which;
    EXPECT_EQ(r["error"].as_string(), "which is screen or accessibility");
  }
  {
    HelperProcess helper(HelperProcess::real());
    helper.send(R"({"id":1,"op":"screen_access_request","which":7})");  // not a text: ""
    EXPECT_EQ(helper.reply()["code"].as_string(), "request");
  }
  for (const char* which : {"screen", "accessibility"}) {
    SCOPED_TRACE(which);
    std::vector<std::string> shown;
    for (int run = 0; run < 2; ++run) {  // a second helper process: the marks persist
      HelperProcess helper(HelperProcess::real());
      for (int i = 0; i < 2; ++i) {
        helper.send(request(which));
        const json::Value r = helper.reply();
        EXPECT_TRUE(r["asked"].as_bool(false));
        EXPECT_FALSE(r["granted"].as_bool(true));
        shown.push_back(r["shown"].as_string());
      }
    }
    EXPECT_EQ(shown, (std::vector<std::string>{"prompt", "settings", "settings", "settings"}));
  }
  EXPECT_TRUE(std::filesystem::exists(config_ + "/app.tevora.macos-helper/defaults.ini"));
}

}  // namespace
}  // namespace kelvo::helper

namespace kelvo::helper {
namespace {

// Without a display a look fails on screen recording first (accessibility is
// missing too), and the recogniser still warms: it needs no permission.
TEST_F(NoDisplay, LookNeedsTheScreenFirstWarmNeedsNothing) {
  HelperProcess helper(HelperProcess::real());
  helper.send(R"({"id":1,"op":"screen_look","dir":"/tmp/never-made-by-a-look"})");
  helper.send(R"({"id":2,"op":"screen_warm"})");
  std::map<std::int64_t, json::Value> replies;
  for (int i = 0; i < 2; ++i) {
    json::Value r = helper.reply();
    ASSERT_TRUE(r.is_object());
    replies[std::int64_t(r["id"].as_number(0))] = r;
  }
  EXPECT_EQ(replies[1]["code"].as_string(), "permission");
  EXPECT_EQ(replies[1]["which"].as_string(), "screen");
  EXPECT_EQ(replies[1]["error"].as_string(), "Screen Recording is not allowed for Tevora");
  EXPECT_FALSE(std::filesystem::exists("/tmp/never-made-by-a-look"));
  EXPECT_TRUE(replies[2]["ok"].as_bool(false)) << replies[2].dump();
  EXPECT_TRUE(replies[2]["seconds"].is_number());
  EXPECT_GT(replies[2]["seconds"].as_number(0), 0);
}

}  // namespace
}  // namespace kelvo::helper
