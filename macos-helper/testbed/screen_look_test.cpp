// Looks of the real helper program at the fixture program's windows under a
// private desktop with a large screen (3300 x 2300), and, in this process,
// the latest-look store around a failing look and on a clock the test holds.
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "macos-helper/helper_process_testing.h"
#include "macos-helper/HelperKit/helper_error.h"
#include "macos-helper/looks.h"
#include "macos-helper/screen_act.h"
#include "macos-helper/screen_frame.h"
#include "macos-helper/screen_look.h"
#include "macos-helper/testbed/desktop_testing.h"
#include "platform/imaging/image_decoder.h"
#include "platform/x11/ewmh_display.h"

// Xlib last: its macros (None, Status, Bool ...) would break the headers above.
#include <X11/Xlib.h>

namespace kelvo::helper {
namespace {

using testing::Child;
using testing::HelperProcess;

std::string number(double x) { return std::to_string(static_cast<std::int64_t>(x)); }

class ScreenLook : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    bed_ = testing::start_desktop("3300x2300");
    ASSERT_NE(bed_, nullptr);
    fixture_ = new Child({KELVO_WINDOW_FIXTURE, "look"});
    bare_ = new Child({KELVO_WINDOW_FIXTURE, "bare"}, {"NO_AT_BRIDGE=1"});  // not in the registry
    ASSERT_EQ(fixture_->line(), "up");
    ASSERT_EQ(bare_->line(), "up");
    dir_ = std::filesystem::path(::testing::TempDir()) / ("looks-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    HelperProcess helper(HelperProcess::real());
    helper.send(R"({"id":1,"op":"screen_windows"})");
    const json::Value listed = helper.reply();
    for (const json::Value& w : listed["windows"].items()) windows_[w["title"].as_string()] = w;
    ASSERT_EQ(windows_.size(), 6u);
  }

  static void TearDownTestSuite() {
    for (Child* c : {bare_, fixture_}) {
      if (c) c->end(true);
      delete c;
    }
    if (bed_) bed_->end(false);
    delete bed_;
    std::filesystem::remove_all(dir_);
    ::unsetenv("DISPLAY");
  }

  // One look by a fresh helper; `members` are added to the request. A look
  // reads the picture's text too, which takes long on a loaded machine.
  static json::Value look(const std::string& members, const std::string& dir = dir_.string()) {
    HelperProcess helper(HelperProcess::real());
    helper.send(R"({"id":1,"op":"screen_look","dir":")" + dir + "\"" + members + "}");
    return helper.reply(3 * testing::kHelperTimeoutMs);
  }
  static std::string id_of(const std::string& title) { return number(windows_.at(title)["id"].as_number(0)); }
  static json::Value look_at(const std::string& title, const std::string& more = "") {
    return look(R"(,"windowId":)" + id_of(title) + more);
  }
  // Whether the window list shows "Look document" at `frame`.
  static bool listed_frame_is(const Rect& frame) {
    HelperProcess helper(HelperProcess::real());
    helper.send(R"({"id":1,"op":"screen_windows"})");
    const json::Value listed = helper.reply();
    for (const json::Value& w : listed["windows"].items()) {
      if (w["title"].as_string() == "Look document") return frame_of(w) == frame;
    }
    return false;
  }
  static Rect frame_of(const json::Value& record) {
    const json::Value& f = record["frame"];
    return {f["x"].as_number(0), f["y"].as_number(0), f["w"].as_number(0), f["h"].as_number(0)};
  }

  static inline Child* bed_ = nullptr;
  static inline Child* fixture_ = nullptr;
  static inline Child* bare_ = nullptr;
  static inline std::filesystem::path dir_;
  static inline std::map<std::string, json::Value> windows_;
};

TEST_F(ScreenLook, ControlsInReadingOrderWithTheirPictureAndTexts) {
  // The walk stops at its time budget, wherever it is: on a loaded machine a
  // look may read only part of the window, so a short one is taken again.
  json::Value reply = look_at("Look controls");
  for (int again = 0; again < 3 && reply["elements"].size() < 10; ++again) reply = look_at("Look controls");
  ASSERT_TRUE(reply["ok"].as_bool(false)) << reply.dump();
  EXPECT_EQ(reply["version"].as_number(0), 1);
  EXPECT_EQ(reply["app"]["pid"].as_number(0), fixture_->pid);
  EXPECT_EQ(reply["app"]["name"].as_string(), "Window-fixture");
  EXPECT_EQ(reply["app"]["bundleId"].as_string(), "app.kelvo.LookFixture");
  EXPECT_EQ(reply["window"]["title"].as_string(), "Look controls");
  EXPECT_EQ(reply["window"].find("url"), nullptr);
  const Rect window = frame_of(windows_.at("Look controls"));
  EXPECT_EQ(frame_of(reply["window"]), window);

  // Reading order, labels, values and states; the window itself is not an
  // element; rows 4 to 20 are scrolled out of sight.
  struct Row {
    const char* role;
    const char* label;
    const char* value;
    bool enabled, secure;
  } rows[] = {
      {"statictext", "QUARTERLY REPORT", "", true, false},
      {"statictext", "Account", "", true, false},
      {"textfield", "Email", "ada@example.com", true, false},
      {"textfield", "Password", "", true, true},  // the placeholder labels it; its text is never carried
      {"button", "Send", "", true, false},
      {"button", "Archive", "", false, false},
      {"checkbox", "Remember me", "1", true, false},
      {"button", "Row 1", "", true, false},
      {"button", "Row 2", "", true, false},
      {"button", "Row 3", "", true, false},
  };
  const json::Value& elements = reply["elements"];
  ASSERT_EQ(elements.size(), std::size(rows)) << elements.dump();
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const json::Value& e = elements[i];
    SCOPED_TRACE(e.dump());
    EXPECT_EQ(e["id"].as_string(), "ax-" + std::to_string(i + 1));
    EXPECT_EQ(e["source"].as_string(), "ax");
    EXPECT_EQ(e["role"].as_string(), rows[i].role);
    EXPECT_EQ(e["label"].as_string(), rows[i].label);
    EXPECT_EQ(e["value"].as_string(), rows[i].value);
    EXPECT_EQ(e["enabled"].as_bool(!rows[i].enabled), rows[i].enabled);
    EXPECT_EQ(e["secure"].as_bool(!rows[i].secure), rows[i].secure);
    const Rect f = frame_of(e);
    EXPECT_GE(f.min_x(), window.min_x());
    EXPECT_LE(f.max_x(), window.max_x());
    EXPECT_GT(f.height, 0);
  }
  // The rows are 40 points high in a 100-point scroll area: the third shows
  // its top 20 points only, cut at the area's edge.
  const Rect row1 = frame_of(elements[7]), row3 = frame_of(elements[9]);
  EXPECT_EQ(row1.width, 200);
  EXPECT_EQ(row1.height, 40);
  EXPECT_EQ(row3.height, 20);
  EXPECT_EQ(row3.max_y(), row1.min_y() + 100);
  EXPECT_EQ(frame_of(elements[4]).min_y(), frame_of(elements[5]).min_y());  // one row: left to right
  EXPECT_LT(frame_of(elements[4]).min_x(), frame_of(elements[5]).min_x());

  // The picture: the whole window at one pixel per point, a real PNG.
  const json::Value& image = reply["image"];
  EXPECT_EQ(image["width"].as_number(0), window.width);
  EXPECT_EQ(image["height"].as_number(0), window.height);
  EXPECT_EQ(image["scale"].as_number(0), 1);
  EXPECT_EQ(image["origin"]["x"].as_number(-1), window.x);
  EXPECT_EQ(image["origin"]["y"].as_number(-1), window.y);
  const std::filesystem::path path = image["path"].as_string();
  EXPECT_EQ(path.parent_path(), dir_);
  const std::string name = path.filename().string();
  EXPECT_TRUE(name.starts_with("look-") && name.ends_with(".png")) << name;
  const auto source = platform::open_image_file(path.string());
  ASSERT_NE(source, nullptr);
  const auto picture = source->image(0);
  ASSERT_NE(picture, nullptr);
  EXPECT_EQ(picture->width(), window.width);
  EXPECT_EQ(picture->height(), window.height);

  // The large label is read from the picture, where the label stands.
  const json::Value* title = nullptr;
  for (const json::Value& t : reply["texts"].items()) {
    if (t["text"].as_string() == "QUARTERLY REPORT") title = &t;
  }
  ASSERT_NE(title, nullptr) << reply["texts"].dump();
  EXPECT_TRUE(intersection(frame_of(*title), frame_of(elements[0])).has_value());
  EXPECT_GT((*title)["confidence"].as_number(0), 0.5);
  EXPECT_EQ(reply["timings"]["walks"].as_number(0), 1);
  EXPECT_GT(reply["timings"]["nodes"].as_number(0), 10);
}

TEST_F(ScreenLook, RequestsAndFolders) {
  for (const char* dir : {"looks", "", "./looks"}) {
    const json::Value reply = look("", dir);
    EXPECT_EQ(reply["code"].as_string(), "request") << dir;
    EXPECT_EQ(reply["error"].as_string(), "dir must be an absolute folder");
  }
  HelperProcess helper(HelperProcess::real());
  helper.send(R"({"id":1,"op":"screen_look","dir":7})");
  EXPECT_EQ(helper.reply()["code"].as_string(), "request");
  // A folder that does not exist yet is made with its parents.
  const std::filesystem::path deep = dir_ / "a" / "b" / "c";
  const json::Value reply = look(R"(,"windowId":)" + id_of("Look document"), deep.string());
  ASSERT_TRUE(reply["ok"].as_bool(false)) << reply.dump();
  EXPECT_EQ(std::filesystem::path(reply["image"]["path"].as_string()).parent_path(), deep);
  // A folder that cannot be made: the picture is taken, then refused.
  const json::Value refused = look(R"(,"windowId":)" + id_of("Look document"), "/dev/null/looks");
  EXPECT_EQ(refused["code"].as_string(), "capture");
  EXPECT_EQ(refused["error"].as_string(), "The look folder could not be made: Not a directory");
}

TEST_F(ScreenLook, TheWindowInFrontOrByNumber) {
  // The look fixture's controls window to the front: without a number the
  // focused application's front-most window is taken.
  HelperProcess raise(HelperProcess::real());
  raise.send(R"({"id":1,"op":"screen_raise","pid":)" + std::to_string(fixture_->pid) + R"(,"windowId":)" +
             id_of("Look controls") + "}");
  ASSERT_TRUE(raise.reply()["raised"].as_bool(false));
  for (int i = 0; i < 100 && focusedPid() != fixture_->pid; ++i) ::usleep(20000);
  json::Value reply = look("");
  ASSERT_TRUE(reply["ok"].as_bool(false)) << reply.dump();
  EXPECT_EQ(reply["app"]["pid"].as_number(0), fixture_->pid);
  // The focused application excluded: the front-most window of another.
  reply = look(R"(,"excludePids":[)" + std::to_string(fixture_->pid) + "]");
  ASSERT_TRUE(reply["ok"].as_bool(false)) << reply.dump();
  EXPECT_EQ(reply["app"]["pid"].as_number(0), bare_->pid);
  // Every process excluded: nothing in front.
  reply = look(R"(,"excludePids":[)" + std::to_string(fixture_->pid) + "," + std::to_string(bare_->pid) + "]");
  EXPECT_EQ(reply["code"].as_string(), "nothing");
  EXPECT_EQ(reply["error"].as_string(), "No window is in front");

  // Numbers that name no listed window: a minimised one, an excluded
  // process's, and numbers that are no unsigned 32-bit whole number.
  std::string minimised;
  for (const auto& w : platform::x11::EwmhDisplay::open()->windows_front_to_back()) {
    if (w.name == "Minimised") minimised = std::to_string(w.id);
  }
  ASSERT_FALSE(minimised.empty());
  for (const std::string& members :
       {R"(,"windowId":)" + minimised, R"(,"windowId":)" + id_of("Unmatched") + R"(,"excludePids":[)" +
                                            std::to_string(bare_->pid) + "]",
        std::string(R"(,"windowId":4294967296)"), std::string(R"(,"windowId":-1)"),
        std::string(R"(,"windowId":1e300)"), id_of("Unmatched") == "0" ? "" : std::string(R"(,"windowId":0.5)")}) {
    SCOPED_TRACE(members);
    reply = look(members);
    EXPECT_EQ(reply["code"].as_string(), "gone");
    EXPECT_EQ(reply["error"].as_string(), "That window has closed");
  }
  // A number with a fraction names the window of its whole part.
  reply = look(R"(,"windowId":)" + id_of("Unmatched") + ".75");
  EXPECT_EQ(reply["window"]["title"].as_string(), "Unmatched") << reply.dump();
}

TEST_F(ScreenLook, MarkedAreasAndScale) {
  const Rect window = frame_of(windows_.at("Look controls"));
  struct Row {
    std::string area;
    Rect pictured;  // origin and size in points (pixels here)
  } rows[] = {
      // 23 points wide: ignored, the whole window is pictured.
      {R"({"x":)" + number(window.x + 10) + R"(,"y":)" + number(window.y + 10) + R"(,"w":23,"h":100})", window},
      // Over the right edge: cut to the window, widened to whole points.
      {R"({"x":)" + number(window.max_x() - 101) + R"(.5,"y":)" + number(window.y + 10) +
           R"(.2,"w":300,"h":50.3})",
       {window.max_x() - 101, window.y + 10, 101, 51}},
      // Wholly outside: ignored.
      {R"({"x":3000,"y":10,"w":100,"h":100})", window},
      // Not an area.
      {R"({"x":10,"y":10,"w":100})", window},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.area);
    const json::Value reply = look_at("Look controls", R"(,"area":)" + row.area);
    ASSERT_TRUE(reply["ok"].as_bool(false)) << reply.dump();
    const json::Value& image = reply["image"];
    EXPECT_EQ(image["origin"]["x"].as_number(0), row.pictured.x);
    EXPECT_EQ(image["origin"]["y"].as_number(0), row.pictured.y);
    EXPECT_EQ(image["width"].as_number(0), row.pictured.width);
    EXPECT_EQ(image["height"].as_number(0), row.pictured.height);
    EXPECT_EQ(frame_of(reply["window"]), window);  // the window's frame, never the area's
  }

  // A 3000 x 2000 window: the longest side becomes 1600 pixels.
  const json::Value big = look_at("Big");
  ASSERT_TRUE(big["ok"].as_bool(false)) << big.dump();
  EXPECT_EQ(frame_of(big["window"]), (Rect{200, 280, 3000, 2000}));
  EXPECT_EQ(big["image"]["width"].as_number(0), 1600);
  EXPECT_EQ(big["image"]["height"].as_number(0), 1067);
  EXPECT_EQ(big["image"]["scale"].as_number(0), 0.533);
  const auto picture = platform::open_image_file(big["image"]["path"].as_string())->image(0);
  ASSERT_NE(picture, nullptr);
  EXPECT_EQ(picture->width(), 1600);
  EXPECT_EQ(picture->height(), 1067);
}

TEST_F(ScreenLook, UnmatchedWindowsHolesAndAddresses) {
  // Not in the registry: no elements and no nodes, but a picture and texts.
  json::Value reply = look_at("Unmatched");
  ASSERT_TRUE(reply["ok"].as_bool(false)) << reply.dump();
  EXPECT_EQ(reply["elements"].size(), 0u);
  EXPECT_EQ(reply["timings"]["nodes"].as_number(-1), 0);
  EXPECT_EQ(reply["window"]["title"].as_string(), "Unmatched");  // the window list's title
  EXPECT_TRUE(std::filesystem::exists(reply["image"]["path"].as_string()));
  bool read = false;
  for (const json::Value& t : reply["texts"].items()) read = read || t["text"].as_string() == "NO TREE HERE";
  EXPECT_TRUE(read) << reply["texts"].dump();

  // An empty box covering 30% of the window walks twice, 25% once.
  struct Row {
    const char* title;
    double hole;
    int walks;
  } rows[] = {{"Hole 30", 0.3, 2}, {"Hole 25", 0.25, 1}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.title);
    ASSERT_EQ(frame_of(windows_.at(row.title)), (Rect{frame_of(windows_.at(row.title)).x, 320, 400, 320}))
        << "the shares assume openbox's frame of 1 + 1 by 20 + 1 points";
    reply = look_at(row.title);
    ASSERT_TRUE(reply["ok"].as_bool(false)) << reply.dump();
    EXPECT_DOUBLE_EQ(reply["timings"]["hole"].as_number(0), row.hole);
    EXPECT_EQ(reply["timings"]["walks"].as_number(0), row.walks);
    EXPECT_GE(reply["timings"]["walk"].as_number(0), row.walks == 2 ? 0.25 : 0.0);
  }

  reply = look_at("Look document");
  ASSERT_TRUE(reply["ok"].as_bool(false)) << reply.dump();
  EXPECT_EQ(reply["window"]["url"].as_string(), "https://example.com/report?id=7");
  EXPECT_EQ(reply["timings"]["web"].as_bool(true), false);
}

// In this process: a failing look leaves the latest look as it was; a
// successful one replaces it with its token and one kept element per record.
TEST_F(ScreenLook, OnlyASuccessfulLookReplacesTheLatest) {
  json::Value request = json::Value::object();
  request.set("dir", dir_.string());
  request.set("windowId", windows_.at("Look controls")["id"]);
  const json::Value first = screenLook(request);
  std::optional<Look> latest = looks().latest();
  ASSERT_TRUE(latest.has_value());
  EXPECT_EQ(latest->token, first["token"].as_string());
  EXPECT_EQ(latest->pid, fixture_->pid);
  EXPECT_EQ(latest->windowFrame, frame_of(windows_.at("Look controls")));
  ASSERT_EQ(latest->refs.size(), first["elements"].size());
  for (const json::Value& e : first["elements"].items()) {
    ASSERT_TRUE(latest->refs.count(e["id"].as_string()));
    EXPECT_TRUE(latest->refs.at(e["id"].as_string()).element);
  }
  // Row 3's clip is the scroll area: 200 x 100.
  EXPECT_EQ(latest->refs.at("ax-10").clip.height, 100);

  json::Value gone = request;
  gone.set("windowId", 4294967296.0);
  EXPECT_THROW(screenLook(gone), HelperError);
  json::Value relative = request;
  relative.set("dir", "looks");
  EXPECT_THROW(screenLook(relative), HelperError);
  EXPECT_EQ(looks().latest()->token, first["token"].as_string());

  json::Value other = request;
  other.set("windowId", windows_.at("Look document")["id"]);
  const json::Value second = screenLook(other);
  EXPECT_EQ(looks().latest()->token, second["token"].as_string());
  EXPECT_NE(second["token"].as_string(), first["token"].as_string());
}

// Frames of a look's elements, in the helper that took the look: the
// element follows its window when the window moves.
TEST_F(ScreenLook, FramesOfTheLatestLook) {
  HelperProcess helper(HelperProcess::real());
  const auto ask = [&helper](const std::string& line) {
    helper.send(line);
    return helper.reply();
  };
  EXPECT_EQ(ask(R"({"id":1,"op":"screen_frame","token":"X","element":"ax-1"})")["code"].as_string(), "stale");
  const json::Value look = ask(R"({"id":2,"op":"screen_look","dir":")" + dir_.string() + R"(","windowId":)" +
                               id_of("Look document") + "}");
  ASSERT_TRUE(look["ok"].as_bool(false)) << look.dump();
  ASSERT_EQ(look["elements"].size(), 1u);  // the label "Report"
  const std::string token = look["token"].as_string();
  const Rect label = frame_of(look["elements"][0]);

  struct Row {
    std::string members;
    std::string code;  // empty: a reply
  } rows[] = {
      {R"("element":"ax-1")", "request"},
      {R"("token":")" + token + R"(")", "request"},
      {R"("token":7,"element":"ax-1")", "request"},
      {R"("token":")" + token + R"(","element":1)", "request"},
      {R"("token":"0F8C5E2A-61B4-4D3C-9A7E-3B2D1C0E9F8A","element":"ax-1")", "stale"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.members);
    const json::Value r = ask(R"({"id":3,"op":"screen_frame",)" + row.members + "}");
    EXPECT_EQ(r["code"].as_string(), row.code);
    EXPECT_EQ(r["error"].as_string(), row.code == "request" ? "token and element are needed"
                                                              : "That look is no longer the latest; look again");
  }
  json::Value r = ask(R"({"id":4,"op":"screen_frame","token":")" + token + R"(","element":"ax-9"})");
  EXPECT_TRUE(r["gone"].as_bool(false)) << r.dump();
  EXPECT_TRUE(r["frame"].is_null());
  EXPECT_FALSE(r["visible"].as_bool(true));
  r = ask(R"({"id":5,"op":"screen_frame","token":")" + token + R"(","element":"ax-1"})");
  EXPECT_FALSE(r["gone"].as_bool(true)) << r.dump();
  EXPECT_TRUE(r["visible"].as_bool(false));
  EXPECT_EQ(frame_of(r), label);

  // The window 100 points to the right and 50 down: the frame follows.
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  const Window w = static_cast<Window>(std::stoul(id_of("Look document")));
  const Rect before = frame_of(windows_.at("Look document"));
  XMoveWindow(d, w, 800, 110);  // north-west gravity: the frame's corner goes there
  XSync(d, False);
  Rect moved;
  for (int i = 0; i < 100; ++i) {
    r = ask(R"({"id":6,"op":"screen_frame","token":")" + token + R"(","element":"ax-1"})");
    moved = frame_of(r);
    if (moved.x == label.x + 100) break;
    ::usleep(20000);
  }
  EXPECT_EQ(before.x, 700);
  EXPECT_EQ(moved, (Rect{label.x + 100, label.y + 50, label.width, label.height})) << r.dump();
  XMoveWindow(d, w, 700, 60);  // back where it was
  XSync(d, False);
  XCloseDisplay(d);
  for (int i = 0; i < 100; ++i) {
    if (listed_frame_is(before)) break;
    ::usleep(20000);
  }
}

TEST_F(ScreenLook, SignaturesOfAWindow) {
  const auto signature = [](const std::string& members) {
    HelperProcess helper(HelperProcess::real());
    helper.send(R"({"id":1,"op":"screen_signature")" + members + "}");
    return helper.reply();
  };
  for (const char* pid : {"", R"(,"pid":0)", R"(,"pid":-3)", R"(,"pid":"12")", R"(,"pid":2147483648)",
                          R"(,"pid":1e300)"}) {
    SCOPED_TRACE(pid);
    const json::Value r = signature(pid);
    EXPECT_EQ(r["code"].as_string(), "request");
    EXPECT_EQ(r["error"].as_string(), "pid is missing");
  }
  const std::string fixture = R"(,"pid":)" + std::to_string(fixture_->pid);
  const std::string bare = R"(,"pid":)" + std::to_string(bare_->pid);
  // No window of that pid, or a window of another process, or a number that
  // names none: gone, and nothing else measured.
  for (const std::string& members : {std::string(R"(,"pid":1)"), fixture + R"(,"windowId":)" + id_of("Unmatched"),
                                     fixture + R"(,"windowId":4294967296)"}) {
    SCOPED_TRACE(members);
    const json::Value r = signature(members);
    ASSERT_TRUE(r["ok"].as_bool(false)) << r.dump();
    EXPECT_TRUE(r["gone"].as_bool(false));
    EXPECT_EQ(r["page"].as_string("x"), "");
    EXPECT_EQ(r["shape"].as_string("x"), "");
    EXPECT_EQ(r.find("seconds"), nullptr);
  }
  // Outside the registry: the window is there, its tree is not.
  json::Value r = signature(bare);
  EXPECT_FALSE(r["gone"].as_bool(true)) << r.dump();
  EXPECT_EQ(r["page"].as_string(), "Unmatched|");
  EXPECT_EQ(r["shape"].as_string("x"), "");
  EXPECT_TRUE(r["seconds"].is_number());
  EXPECT_EQ(r.find("nodes"), nullptr);
  // The document window: its address without the query, and an unchanged
  // window signs the same twice.
  const std::string doc = fixture + R"(,"windowId":)" + id_of("Look document");
  // A loaded machine may show the window before its label is in the tree.
  json::Value first = signature(doc);
  for (int i = 0; i < 100 && first["nodes"].as_number(0) < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    first = signature(doc);
  }
  const json::Value second = signature(doc);
  EXPECT_EQ(first["page"].as_string(), "Look document|https://example.com/report") << first.dump();
  EXPECT_FALSE(first["shape"].as_string().empty());
  EXPECT_EQ(first["shape"].as_string(), second["shape"].as_string());
  EXPECT_EQ(first["nodes"].as_number(0), 2);  // the window and its label
  EXPECT_LT(first["seconds"].as_number(1), 1.0);

  // A dialog of the application focused over its window changes the hash.
  const std::string controls = fixture + R"(,"windowId":)" + id_of("Look controls");
  const json::Value plain = signature(controls);
  ASSERT_FALSE(plain["gone"].as_bool(true)) << plain.dump();
  // The walk stops at its 0.25 s budget, which a loaded machine can reach at
  // different elements: only walks that read as many elements sign alike.
  const json::Value again = signature(controls);
  if (again["nodes"].as_number(-1) == plain["nodes"].as_number(-2)) {
    EXPECT_EQ(plain["shape"].as_string(), again["shape"].as_string()) << plain.dump() << again.dump();
  }
  ::kill(fixture_->pid, SIGUSR1);
  ASSERT_EQ(fixture_->line(), "dialog");
  const json::Value with_dialog = signature(controls);
  EXPECT_NE(with_dialog["shape"].as_string(), plain["shape"].as_string()) << with_dialog.dump();
  EXPECT_EQ(with_dialog["page"].as_string(), "Look controls|");
}

// The code of the HelperError that `op` throws, or "" when it answers.
std::string errorOf(json::Value (*op)(const json::Value&), const json::Value& request) {
  try {
    op(request);
  } catch (const HelperError& e) {
    return e.code;
  }
  return "";
}

// In this process, on a clock the test holds: a look can be framed and acted
// on until it is 300 s old; a signature's walk of a large tree stops at 500
// elements.
TEST_F(ScreenLook, LooksAgeAndWalksEndOnTheStoresClock) {
  using std::chrono::microseconds;
  std::atomic<std::int64_t> now{3'600'000'000};  // microseconds
  looks().set_clock([&] { return ActClock::time_point(microseconds(now.load())); });
  struct Reset {
    ~Reset() { looks().set_clock({}); }
  } reset;

  json::Value request = json::Value::object();
  request.set("dir", dir_.string());
  request.set("windowId", windows_.at("Look document")["id"]);
  const json::Value look = screenLook(request);
  ASSERT_EQ(look["elements"].size(), 1u) << look.dump();  // the label "Report"
  const json::Value& label = look["elements"][0];
  const std::string ids =
      R"({"token":")" + look["token"].as_string() + R"(","element":")" + label["id"].as_string() + "\"";
  const json::Value frameRequest = json::parse_or_null(ids + "}");
  // A role other than the look's: refused as moved once the look is found
  // to be the latest, before anything is pressed.
  const json::Value actRequest = json::parse_or_null(ids + R"(,"kind":"press","role":"checkbox","label":")" +
                                                     label["label"].as_string() + R"(","pid":)" +
                                                     std::to_string(fixture_->pid) + R"(,"frame":)" +
                                                     label["frame"].dump() + "}");
  const std::int64_t taken = now.load();
  const struct {
    std::int64_t age;  // microseconds since the look
    const char* act;   // the act's error code
    bool stale;
  } ages[] = {{0, "moved", false}, {299'999'999, "moved", false}, {300'000'000, "stale", true},
              {86'400'000'000, "stale", true}};
  for (const auto& row : ages) {
    SCOPED_TRACE(row.age);
    now = taken + row.age;
    EXPECT_EQ(errorOf(screenAct, actRequest), row.act);
    if (row.stale) {
      EXPECT_EQ(errorOf(screenFrame, frameRequest), "stale");
    } else {
      const json::Value frame = screenFrame(frameRequest);
      EXPECT_FALSE(frame["gone"].as_bool(true)) << frame.dump();
      EXPECT_TRUE(frame["visible"].as_bool(false));
    }
  }

  // A tree of 2,000 controls: while time stands still the walk stops at
  // 500 elements; on the helper program's own clock it stops there or at
  // its 0.25 s budget, whichever comes first.
  Child many({KELVO_WINDOW_FIXTURE, "many"});
  ASSERT_EQ(many.line(), "up");
  const std::string pid = R"("pid":)" + std::to_string(many.pid);
  const json::Value r = screenSignature(json::parse_or_null("{" + pid + "}"));
  EXPECT_EQ(r["nodes"].as_number(0), 500) << r.dump();
  EXPECT_EQ(r["seconds"].as_number(1), 0);
  HelperProcess helper(HelperProcess::real());
  helper.send(R"({"id":1,"op":"screen_signature",)" + pid + "}");
  const json::Value timed = helper.reply();
  const double nodes = timed["nodes"].as_number(0), seconds = timed["seconds"].as_number(0);
  // (Finding the window element of so large an application can itself use
  // up the budget: then no element is read.)
  EXPECT_TRUE(nodes == 500 || (nodes < 500 && seconds >= 0.25)) << timed.dump();
  // The budget ends the walk after the element read when it ran out; on a
  // loaded machine one accessibility call can itself take most of a second.
  EXPECT_LT(seconds, 3.0);
  many.end(true);
}

}  // namespace
}  // namespace kelvo::helper
