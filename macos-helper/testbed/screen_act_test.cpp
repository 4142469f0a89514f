// Presses and typing of the real helper program at the fixture program's "Act controls"
// window under a private desktop, and the covered test's window rules.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <functional>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "macos-helper/helper_process_testing.h"
#include "macos-helper/screen_act.h"
#include "macos-helper/testbed/desktop_testing.h"
#include "platform/x11/ewmh_display.h"

// Xlib last: its macros (None, Status, Bool ...) would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>

namespace kelvo::helper {
namespace {

using platform::x11::Bounds;
using platform::x11::WindowInfo;
using testing::Child;
using testing::HelperProcess;

WindowInfo window(std::int64_t pid, Bounds frame, int layer = 0) {
  WindowInfo w;
  w.pid = pid;
  w.frame = frame;
  w.layer = layer;
  w.on_screen = true;
  return w;
}

// The window list's entry of the window `id` once `ready` holds for it
// (within 4 s); none otherwise.
std::optional<WindowInfo> listedWhen(std::uint32_t id, const std::function<bool(const WindowInfo&)>& ready) {
  auto display = platform::x11::EwmhDisplay::open();
  if (!display) return std::nullopt;
  // 20 s: a loaded machine's window manager can take seconds to map and
  // place a window.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  do {
    for (const WindowInfo& w : display->windows_front_to_back()) {
      if (w.id == id && ready(w)) return w;
    }
    ::usleep(10000);
  } while (std::chrono::steady_clock::now() < end);
  return std::nullopt;
}

// Waits (20 s at most) until the window manager no longer lists window
// `id`.
void awaitUnlisted(std::uint32_t id) {
  auto display = platform::x11::EwmhDisplay::open();
  if (!display) return;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  do {
    const std::vector<WindowInfo> all = display->windows_front_to_back();
    if (std::none_of(all.begin(), all.end(), [id](const WindowInfo& w) { return w.id == id; })) return;
    ::usleep(10000);
  } while (std::chrono::steady_clock::now() < end);
}

// True once `pid` owns the window a click at `point` would land on, the
// helper's parent (this process) passed over as the helper passes it: a
// loaded machine's window manager can list a new window before it stacks
// it above the others.
bool topAt(Point point, std::int64_t pid) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  do {
    if (topWindowPid(point, {static_cast<std::int32_t>(::getpid())}) == pid) return true;
    ::usleep(10000);
  } while (std::chrono::steady_clock::now() < end);
  return false;
}

std::uint32_t windowNamed(const std::string& name) {
  auto display = platform::x11::EwmhDisplay::open();
  if (!display) return 0;
  for (const WindowInfo& w : display->windows_front_to_back()) {
    if (w.name == name) return w.id;
  }
  return 0;
}

bool holdsPoint(const Bounds& b, Point p) {
  return b.x <= p.x && b.y <= p.y && p.x < b.x + b.width && p.y < b.y + b.height;
}

Point centreOf(const json::Value& frame) {
  return {frame["x"].as_number(0) + frame["w"].as_number(0) / 2, frame["y"].as_number(0) + frame["h"].as_number(0) / 2};
}

// Moves a window so that its frame's corner lies at (x, y) and waits until
// the window list shows it holding `point`.
bool moveOver(std::uint32_t id, int x, int y, Point point) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return false;
  XMoveWindow(d, id, x, y);
  XSync(d, False);
  XCloseDisplay(d);
  return listedWhen(id, [point](const WindowInfo& w) { return holdsPoint(w.frame, point); }).has_value();
}

// A top-level window made by this process (the helper's parent in the
// tests) that names `pid` as its owner: kept above, undecorated, and
// letting the pointer through to whatever lies below it (an empty input
// region), so that a click shows where it landed. `overlay` makes it a
// notification, which sits on a layer of its own.
class ClientWindow {
 public:
  ClientWindow(std::int64_t pid, Bounds at, bool overlay, std::optional<double> alpha) : d_(XOpenDisplay(nullptr)) {
    if (!d_) return;
    XSetWindowAttributes a{};
    a.background_pixel = BlackPixel(d_, DefaultScreen(d_));
    id_ = XCreateWindow(d_, DefaultRootWindow(d_), int(at.x), int(at.y), unsigned(at.width), unsigned(at.height), 0,
                        CopyFromParent, InputOutput, CopyFromParent, CWBackPixel, &a);
    XStoreName(d_, id_, "Client window");
    const unsigned long owner = static_cast<unsigned long>(pid);
    XChangeProperty(d_, id_, atom("_NET_WM_PID"), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&owner), 1);
    const Atom above = atom("_NET_WM_STATE_ABOVE");
    XChangeProperty(d_, id_, atom("_NET_WM_STATE"), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&above), 1);
    if (overlay) {
      const Atom type = atom("_NET_WM_WINDOW_TYPE_NOTIFICATION");
      XChangeProperty(d_, id_, atom("_NET_WM_WINDOW_TYPE"), XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&type), 1);
    }
    if (alpha) {
      const unsigned long value = static_cast<unsigned long>(*alpha * 4294967295.0);
      XChangeProperty(d_, id_, atom("_NET_WM_WINDOW_OPACITY"), XA_CARDINAL, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&value), 1);
    }
    const unsigned long motif[5] = {2, 0, 0, 0, 0};  // decorations given: none
    XChangeProperty(d_, id_, atom("_MOTIF_WM_HINTS"), atom("_MOTIF_WM_HINTS"), 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(motif), 5);
    XSizeHints hints{};
    hints.flags = USPosition | USSize | PMinSize | PMaxSize;
    hints.x = int(at.x);
    hints.y = int(at.y);
    hints.width = hints.min_width = hints.max_width = int(at.width);
    hints.height = hints.min_height = hints.max_height = int(at.height);
    XSetWMNormalHints(d_, id_, &hints);
    // The manager shapes its frame after the client's bounding region.
    XShapeCombineRectangles(d_, id_, ShapeBounding, 0, 0, nullptr, 0, ShapeSet, Unsorted);
    XShapeCombineRectangles(d_, id_, ShapeInput, 0, 0, nullptr, 0, ShapeSet, Unsorted);
    XMapWindow(d_, id_);
    XSync(d_, False);
  }
  ~ClientWindow() {
    if (!d_) return;
    if (id_) {
      XDestroyWindow(d_, id_);
      XSync(d_, False);
      // Once this connection closes, the server may hand its window ids to
      // the next one: a window manager that has not yet let go of this
      // window would take the next window of the same id for it (and leave
      // it where this one was managed).
      awaitUnlisted(id());
    }
    XCloseDisplay(d_);
  }
  ClientWindow(const ClientWindow&) = delete;
  ClientWindow& operator=(const ClientWindow&) = delete;

  std::uint32_t id() const { return static_cast<std::uint32_t>(id_); }

 private:
  Atom atom(const char* name) { return XInternAtom(d_, name, False); }

  Display* d_;
  Window id_ = 0;
};

TEST(CoveredTest, TheFrontMostWindowThatCountsAtThePoint) {
  const std::vector<Bounds> screens = {{0, 0, 1000, 800}};
  const Point p{100, 100};
  const Bounds over{50, 50, 200, 200};
  const WindowInfo target = window(7, {0, 0, 500, 500});
  WindowInfo clear = window(8, over);
  clear.alpha = 0;
  WindowInfo faint = window(8, over);
  faint.alpha = 0.1;
  WindowInfo hidden = window(8, over);
  hidden.on_screen = false;
  WindowInfo desktop = window(8, {0, 0, 1000, 800});
  desktop.desktop_element = true;
  WindowInfo ownerless = window(8, over);
  ownerless.pid.reset();
  const struct {
    const char* name;
    WindowInfo front;
    std::optional<std::int32_t> want;
  } rows[] = {
      {"another process's window over it", window(8, over), 8},
      {"an excluded process's", window(9, over), 7},
      {"one beside the point", window(8, {300, 300, 50, 50}), 7},
      {"wholly transparent", clear, 7},
      {"faint but there", faint, 8},
      {"not on screen", hidden, 7},
      {"a desktop element", desktop, 7},
      {"owner unknown", ownerless, 7},
      {"below the normal layer", window(8, over, -1), 7},
      {"a screen saver", window(8, over, kScreenSaverLayer), 7},
      {"a dock over it", window(8, over, platform::x11::kDockLayer), 8},
      {"a full-screen overlay", window(8, {0, 0, 1000, 800}, platform::x11::kPopupLayer), 7},
      {"a full-screen normal window", window(8, {0, 0, 1000, 800}), 8},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(coveringPid({row.front, target}, screens, p, {9}), row.want);
  }
  EXPECT_EQ(coveringPid({target}, screens, {600, 600}, {}), std::nullopt);
  EXPECT_EQ(coveringPid({}, screens, p, {}), std::nullopt);
}

class ScreenAct : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    bed_ = testing::start_desktop("2400x1000");
    ASSERT_NE(bed_, nullptr);
    fixture_ = new Child({KELVO_WINDOW_FIXTURE, "act"});
    other_ = new Child({KELVO_WINDOW_FIXTURE, "main"});  // its "Above" window is kept above
    ASSERT_EQ(fixture_->line(), "up");
    ASSERT_EQ(other_->line(), "up");
    dir_ = std::filesystem::path(::testing::TempDir()) / ("acts-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
  }
  static void TearDownTestSuite() {
    for (Child* c : {other_, fixture_}) {
      if (c) c->end(true);
      delete c;
    }
    if (bed_) bed_->end(false);
    delete bed_;
    std::filesystem::remove_all(dir_);
    ::unsetenv("DISPLAY");
  }

  static inline Child* bed_ = nullptr;
  static inline Child* fixture_ = nullptr;
  static inline Child* other_ = nullptr;
  static inline std::filesystem::path dir_;
};

// A look at "Act controls" through a real helper program, and acts on the
// look's elements by label.
class ActLook {
 public:
  explicit ActLook(const std::filesystem::path& dir, pid_t pid)
      : helper_(HelperProcess::real()), pid_(std::to_string(pid)) {
    json::Value listed = ask(R"({"id":1,"op":"screen_windows"})");
    for (const json::Value& w : listed["windows"].items()) {
      if (w["title"].as_string() == "Act controls") windowId_ = std::to_string(w["id"].as_int(0));
    }
    EXPECT_FALSE(windowId_.empty()) << listed.dump();
    // A look may take long on a loaded machine (its text recognition).
    helper_.send(R"({"id":2,"op":"screen_look","dir":")" + dir.string() + R"(","windowId":)" + windowId_ + "}");
    look_ = helper_.reply(3 * testing::kHelperTimeoutMs);
    EXPECT_TRUE(look_["ok"].as_bool(false)) << look_.dump();
    for (const json::Value& e : look_["elements"].items()) byLabel_[e["label"].as_string()] = e;
  }

  json::Value ask(const std::string& line) {
    helper_.send(line);
    return helper_.reply();
  }
  bool has(const std::string& label) const { return byLabel_.count(label) == 1; }
  const json::Value& element(const std::string& label) const { return byLabel_.at(label); }
  const std::string& pid() const { return pid_; }
  std::string dump() const { return look_.dump(); }

  // The act request for a look element, with `more` members (later keys win).
  json::Value act(const std::string& label, const std::string& more = "") {
    const json::Value& e = byLabel_.at(label);
    return ask(R"({"id":3,"op":"screen_act","kind":"press","token":")" + look_["token"].as_string() +
               R"(","element":")" + e["id"].as_string() + R"(","role":")" + e["role"].as_string() +
               R"(","label":")" + label + R"(","pid":)" + pid_ + R"(,"windowId":)" + windowId_ +
               R"(,"frame":)" + e["frame"].dump() + more + "}");
  }

 private:
  HelperProcess helper_;
  std::string pid_;
  std::string windowId_;
  json::Value look_;
  std::map<std::string, json::Value> byLabel_;
};

TEST_F(ScreenAct, PressesByActionOrByAClickAndRefusesWhatChanged) {
  ActLook look(dir_, fixture_->pid);
  for (const char* label : {"Send", "Account", "Top", "Heading"}) {
    ASSERT_TRUE(look.has(label)) << label << " " << look.dump();
  }
  const std::string pid = look.pid();
  const auto act = [&look](const std::string& label, const std::string& more = "") {
    return look.act(label, more);
  };

  // The button's own action: no click is posted, the button reports it.
  json::Value r = act("Send");
  ASSERT_TRUE(r["ok"].as_bool(false)) << r.dump();
  EXPECT_TRUE(r["acted"].as_bool(false));
  EXPECT_EQ(r["how"].as_string(), "press");
  EXPECT_EQ(r["frame"].dump(), look.element("Send")["frame"].dump());
  EXPECT_EQ(fixture_->line(), "clicked Send");

  // A label has no action: a click at its centre reaches its box.
  r = act("Account");
  ASSERT_TRUE(r["ok"].as_bool(false)) << r.dump();
  EXPECT_EQ(r["how"].as_string(), "click");
  EXPECT_EQ(fixture_->line(), "clicked Account");

  // Scrolled mostly out of sight since the look (by less than the drift
  // limit): a button's action still presses it; the label is clicked at the
  // centre of the part still in sight (the list's top edge down).
  ::kill(fixture_->pid, SIGUSR1);
  ASSERT_EQ(fixture_->line(), "scrolled");
  r = act("Top");
  EXPECT_EQ(r["how"].as_string(), "press") << r.dump();
  EXPECT_EQ(fixture_->line(), "clicked Top");
  r = act("Heading");
  EXPECT_EQ(r["how"].as_string(), "click") << r.dump();
  const json::Value& look_frame = look.element("Heading")["frame"];
  EXPECT_EQ(r["frame"]["y"].as_int(0), look_frame["y"].as_int(-1));
  EXPECT_LT(r["frame"]["h"].as_int(99), look_frame["h"].as_int(0));

  const struct {
    const char* label;
    std::string more;
    const char* code;
    const char* error;
  } refusals[] = {
      {"Send", R"(,"token":"other")", "stale", "That look is no longer the latest; look again"},
      {"Send", R"(,"element":"ax-99")", "gone", "That control was not in the look"},
      {"Send", R"(,"role":"checkbox")", "moved", "That control has changed since the look"},
      {"Send", R"(,"frame":{"x":2000,"y":900,"w":10,"h":10})", "moved",
       "That control has changed since the look"},
      {"Send", R"(,"excludePids":[)" + pid + "]", "refused", "Tevora does not act on its own windows"},
      {"Send", R"(,"kind":"push")", "request",
       "token, element, kind (press or type), role, label, frame and pid are needed"},
  };
  for (const auto& row : refusals) {
    SCOPED_TRACE(row.more);
    r = act(row.label, row.more);
    EXPECT_EQ(r["code"].as_string(), row.code) << r.dump();
    EXPECT_EQ(r["error"].as_string(), row.error);
  }

  // Another process's window kept above, moved over the label: the click
  // is refused and nothing reaches the label's box (the next line is the
  // button's).
  const std::uint32_t above = windowNamed("Above");
  ASSERT_NE(above, 0u);
  ASSERT_TRUE(moveOver(above, 1800, 420, centreOf(look.element("Account")["frame"])));
  r = act("Account");
  EXPECT_EQ(r["code"].as_string(), "failed") << r.dump();
  EXPECT_EQ(r["error"].as_string(), "Another window covers that control");
  EXPECT_EQ(act("Send")["how"].as_string(), "press");
  EXPECT_EQ(fixture_->line(), "clicked Send");
  EXPECT_TRUE(moveOver(above, 950, 100, {1000, 150}));
}

// Windows over the label's centre that do not cover it, and one that does,
// made by this process: the helper's parent's own window, a full-screen
// overlay on a layer above the normal one (not wholly transparent), and the
// same overlay a point short of the whole screen. A click passes through
// them all to the label's box; a covered control gets no click at all.
TEST_F(ScreenAct, SkipsTheParentsWindowAndFullScreenOverlays) {
  ActLook look(dir_, fixture_->pid);
  ASSERT_TRUE(look.has("Account")) << look.dump();
  const Point point = centreOf(look.element("Account")["frame"]);
  const Bounds screen{0, 0, 2400, 1000};
  const Bounds around{std::floor(point.x) - 50, std::floor(point.y) - 50, 100, 100};
  const struct {
    const char* name;
    std::int64_t owner;
    Bounds at;
    bool overlay;
    std::optional<double> alpha;
    bool covers;
  } rows[] = {
      {"the helper's parent's window", ::getpid(), around, false, std::nullopt, false},
      {"a full-screen overlay", other_->pid, screen, true, 0.3, false},
      {"an overlay short of the screen", other_->pid, {0, 0, 2400, 999}, true, 0.3, true},
      {"another process's window", other_->pid, around, false, 1.0, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ClientWindow over(row.owner, row.at, row.overlay, row.alpha);
    const std::optional<WindowInfo> listed = listedWhen(over.id(), [&](const WindowInfo& w) {
      return w.on_screen && w.frame.x == row.at.x && w.frame.y == row.at.y && w.frame.width == row.at.width &&
             w.frame.height == row.at.height;
    });
    ASSERT_TRUE(listed.has_value()) << "the window is not listed where it was put";
    ASSERT_NE(listed->layer, platform::x11::kNormalLayer);
    if (row.covers) {
      ASSERT_TRUE(topAt(point, other_->pid)) << "the window is not stacked over the control";
    }
    const json::Value r = look.act("Account");
    if (row.covers) {
      EXPECT_EQ(r["error"].as_string(), "Another window covers that control") << r.dump();
    } else {
      EXPECT_EQ(r["how"].as_string(), "click") << r.dump();
    }
    ASSERT_EQ(look.act("Send")["how"].as_string(), "press");
    std::string line = fixture_->line();
    if (!row.covers) {
      EXPECT_EQ(line, "clicked Account");
      if (line == "clicked Account") line = fixture_->line();
    }
    EXPECT_EQ(line, "clicked Send");
  }
}

TEST(TypingChunks, SixteenUnitsAtATimeNeverSplittingAPair) {
  const std::u16string forty(40, u'a');
  const std::u16string pairAt16 = std::u16string(15, u'a') + u"\U0001F600" + u"bc";
  const struct {
    const char* name;
    std::u16string text;
    std::vector<std::size_t> sizes;
  } rows[] = {
      {"forty ASCII units", forty, {16, 16, 8}},
      {"a pair beginning at unit 16", pairAt16, {15, 4}},
      {"sixteen units", std::u16string(16, u'a'), {16}},
      {"seventeen units", std::u16string(17, u'a'), {16, 1}},
      {"a pair ending at unit 16", std::u16string(14, u'a') + u"\U0001F600" + u"b", {16, 1}},
      {"nothing", u"", {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::size_t> sizes;
    std::u16string joined;
    for (const std::u16string& chunk : typingChunks(row.text)) {
      sizes.push_back(chunk.size());
      joined += chunk;
    }
    EXPECT_EQ(sizes, row.sizes);
    EXPECT_EQ(joined, row.text);
  }
}

TEST_F(ScreenAct, TypesIntoAFieldReplacingItsText) {
  ActLook look(dir_, fixture_->pid);
  for (const char* label : {"Name", "Code"}) ASSERT_TRUE(look.has(label)) << label << " " << look.dump();
  const auto type = [&look](const std::string& label, const std::string& text) {
    return look.act(label, R"(,"kind":"type","text":")" + text + R"(")");
  };

  // Forty UTF-16 units (chunks of 15, 16 and 9: a surrogate pair begins at
  // unit 16), with characters outside Latin-1: the old text is gone.
  const std::string text = "Grace Hopper 52\U0001F600 wrote compilers \u00e9\u2192 ok!";
  json::Value r = type("Name", text);
  ASSERT_TRUE(r["ok"].as_bool(false)) << r.dump();
  EXPECT_EQ(r["how"].as_string(), "type");
  EXPECT_TRUE(r["typed"].as_bool(false)) << r.dump();
  EXPECT_EQ(r["frame"].dump(), look.element("Name")["frame"].dump());
  ::kill(fixture_->pid, SIGUSR2);
  EXPECT_EQ(fixture_->line(), "Name " + text);

  // A field that reformats what it is given: typed, but not as given.
  r = type("Code", "abc");
  ASSERT_TRUE(r["ok"].as_bool(false)) << r.dump();
  EXPECT_EQ(r["how"].as_string(), "type");
  EXPECT_FALSE(r["typed"].as_bool(true)) << r.dump();

  // A field whose value cannot be read: nothing is selected, the text goes
  // in at the caret, and whether it arrived is not known.
  ASSERT_TRUE(look.has("Sketch")) << look.dump();
  r = type("Sketch", "xyz");
  ASSERT_TRUE(r["ok"].as_bool(false)) << r.dump();
  EXPECT_EQ(r["how"].as_string(), "type");
  ASSERT_NE(r.find("typed"), nullptr);
  EXPECT_TRUE(r["typed"].is_null()) << r.dump();
  ::kill(fixture_->pid, SIGHUP);
  EXPECT_EQ(fixture_->line(), "Sketch xyz");

  // The type steps refuse what changed as the press steps do.
  r = look.act("Name", R"(,"kind":"type","text":"x","role":"button")");
  EXPECT_EQ(r["code"].as_string(), "moved") << r.dump();
}

// A field that does not take the focus when asked gets a click, which
// another process's window over it refuses: no key is sent either.
TEST_F(ScreenAct, RefusesTheFocusClickOnACoveredField) {
  ActLook look(dir_, fixture_->pid);
  ASSERT_TRUE(look.has("Memo")) << look.dump();
  const std::uint32_t above = windowNamed("Above");
  ASSERT_NE(above, 0u);
  const Point memo = centreOf(look.element("Memo")["frame"]);
  ASSERT_TRUE(moveOver(above, int(memo.x) - 100, int(memo.y) - 100, memo));
  const json::Value r = look.act("Memo", R"(,"kind":"type","text":"x")");
  EXPECT_EQ(r["code"].as_string(), "failed") << r.dump();
  EXPECT_EQ(r["error"].as_string(), "Another window covers that control");
  ASSERT_TRUE(moveOver(above, 950, 100, {1000, 150}));
  // Uncovered, the click is made and the field still refuses the focus.
  const json::Value again = look.act("Memo", R"(,"kind":"type","text":"x")");
  EXPECT_EQ(again["error"].as_string(), "The field did not take the focus") << again.dump();
}

TEST_F(ScreenAct, ClicksNothingOnAControlWhollyOutOfSight) {
  ActLook look(dir_, fixture_->pid);
  for (const char* label : {"Note", "Memo"}) ASSERT_TRUE(look.has(label)) << label << " " << look.dump();
  // Moved by less than the drift limit, but past the window's edge: a click
  // at its centre would land on whatever lies there now.
  ::kill(fixture_->pid, SIGWINCH);
  ASSERT_EQ(fixture_->line(), "moved");
  // The label has no action of its own; the entry does not take the focus.
  for (const auto& [label, more] : {std::pair{"Note", ""}, std::pair{"Memo", R"(,"kind":"type","text":"x")"}}) {
    SCOPED_TRACE(label);
    const json::Value r = look.act(label, more);
    EXPECT_EQ(r["code"].as_string(), "moved") << r.dump();
    EXPECT_EQ(r["error"].as_string(), "That control has changed since the look");
  }
  EXPECT_EQ(look.act("Send")["how"].as_string(), "press");
  EXPECT_EQ(fixture_->line(), "clicked Send");  // and no click reached anything before it
}

}  // namespace
}  // namespace kelvo::helper
