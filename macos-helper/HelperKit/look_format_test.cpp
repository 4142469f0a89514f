/*
 * Checks the rules of a look from role names and labels up to the finished reply. Rule tests run
 * tables of cases through one function, with a trace that tells which case failed. Ordering tests
 * use generated lists, large enough to pass the caps or to break a sort that trusts the
 * comparison. Record and reply tests compare dumped JSON, so a missing, extra or differently
 * rounded member shows up. The inputs are fixed except for the tokens, where only the form and the
 * absence of repeats can be checked.
 */
#include "macos-helper/HelperKit/look_format.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "macos-helper/HelperKit/unicode_text.h"

namespace kelvo::helper {
namespace {

// `n` counts copies, not bytes or characters; zero or less gives an empty string.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Its 120 copies are 360 bytes but 120 characters, which tells a limit on characters from one on
// bytes.
const std::string kAcute = "e\xCC\x81";  // e + U+0301: one character, three bytes

TEST(LookRoles, TablesHoldTheirNames) {
  // A set silently merges a name listed twice, so the exact sizes catch both a duplicate and a
  // lost entry.
  EXPECT_EQ(interactiveRoles().size(), 20u);
  EXPECT_EQ(containerRoles().size(), 25u);
  EXPECT_EQ(editableRoles().size(), 4u);
  EXPECT_EQ(valueRoles().size(), 6u);
  EXPECT_TRUE(containerRoles().contains(""));  // an element without a role is never reported
  // Fields and state controls have to be interactive, or keptFrame would drop them whenever they
  // have no label.
  for (const std::string& r : editableRoles()) EXPECT_TRUE(interactiveRoles().contains(r)) << r;
  for (const std::string& r : valueRoles()) EXPECT_TRUE(interactiveRoles().contains(r)) << r;
  // keptFrame turns containers away before it asks whether a role is interactive, so a role in
  // both tables would never be reported.
  for (const std::string& r : interactiveRoles()) EXPECT_FALSE(containerRoles().contains(r)) << r;
  EXPECT_EQ(windowButtons().size(), 4u);
  EXPECT_EQ(windowButtons().at("AXCloseButton"), "Close window");
  EXPECT_EQ(windowButtons().at("AXMinimizeButton"), "Minimise window");
  EXPECT_EQ(windowButtons().at("AXZoomButton"), "Zoom window");
  EXPECT_EQ(windowButtons().at("AXFullScreenButton"), "Full screen");
}

TEST(LookRoles, RoleNameBySubroleThenRole) {
  struct Case {
    const char* role;
    std::string subrole;
    std::string name;
  };
  // Some literals are split after a hex escape because the escape takes in every hex digit that
  // follows: "\x81Foo" would read the F as part of the number.
  const Case cases[] = {
      {"AXButton", "AXSearchField", "searchfield"},  // the subrole wins whatever the role
      {"AXGroup", "AXSwitch", "switch"},
      {"AXRadioButton", "AXTabButton", "tab"},
      {"AXCheckBox", "AXToggle", "toggle"},
      {"AXStaticText", "AXSomethingElse", "statictext"},
      {"AXStaticText", "axsearchfield", "statictext"},  // subroles compare exactly
      {"AXWebArea", "", "webarea"},
      {"", "", ""},
      {"", "AXCloseButton", ""},
      {"CustomWidget", "", "customwidget"},  // no prefix: only lower-cased
      {"axButton", "", "axbutton"},          // the prefix is upper-case "AX"
      {"AX", "", ""},
      {"AXAXButton", "", "axbutton"},        // one prefix is removed
      {"AX\xC3\x89tiquette", "", "\xC3\xA9tiquette"},  // AXÉtiquette: lower case beyond ASCII
      {"AX\xCC\x81" "Foo", "", "ax\xCC\x81" "foo"},   // "X" + U+0301 is not the character X
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.role) + " / " + c.subrole);
    EXPECT_EQ(roleName(c.role, c.subrole), c.name);
  }
}

// Covers the three steps of clean() and their order: lines are joined, then the ends trimmed, then
// the characters counted and cut.
TEST(LookLabels, CleanJoinsLinesTrimsAndCuts) {
  struct Case {
    std::string name;
    std::string text;
    std::string cleaned;
  };
  // In the case that counts after joining, 60 + 1 + 61 = 122 characters are too many, so 60 a's,
  // the space and 58 b's make the first 119 and the ellipsis the 120th. In the last case 123
  // characters trim to exactly 120, so nothing is cut.
  const Case cases[] = {
      {"120 characters stay whole", repeat("a", 120), repeat("a", 120)},
      {"121 become 119 and an ellipsis", repeat("a", 121), repeat("a", 119) + "\u2026"},
      {"120 clusters of 3 bytes stay whole", repeat(kAcute, 120), repeat(kAcute, 120)},
      {"121 clusters are cut between clusters", repeat(kAcute, 121), repeat(kAcute, 119) + "\u2026"},
      {"two line breaks give one space", "one\n\ntwo", "one two"},
      {"CR LF is one break", "one\r\ntwo", "one two"},
      {"every break character", "a\vb\fc\rd\xC2\x85" "e\u2028f\u2029g", "a b c d e f g"},
      {"spaces, tabs and breaks around a word", " \t\n word \n\t ", "word"},
      {"two spaces between words stay", "two  spaces", "two  spaces"},
      {"a space each side of a break gives three", "a \n b", "a   b"},
      {"Zs characters are trimmed", "\u3000\u00A0word\u2003\u202F", "word"},
      {"inner Zs characters stay", "a\u00A0b", "a\u00A0b"},
      {"a format character is not trimmed", "word\u200B", "word\u200B"},
      {"only breaks", "\n\r\n\u2028", ""},
      {"empty", "", ""},
      {"invalid UTF-8 is repaired", "a\xFF" "b", "a\uFFFD" "b"},
      {"the cut counts after joining", repeat("a", 60) + "\n" + repeat("b", 61), repeat("a", 60) + " " + repeat("b", 58) + "\u2026"},
      {"trimming comes before the cut", "  " + repeat("a", 120) + "\t", repeat("a", 120)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = clean(c.text);
    EXPECT_EQ(got, c.cleaned);
    // Holds for every case, cut or not, and counts characters: the 120 accented ones pass although
    // they take 360 bytes.
    EXPECT_LE(character_count(got), labelCap);
  }
}

// An empty pair of braces in the table is an absent attribute, not an empty text.
TEST(LookLabels, ShownLabelTakesTheFirstPresentText) {
  using O = std::optional<std::string>;
  struct Case {
    std::string name;
    O title, description, value, help, placeholder;
    std::string role, subrole;
    std::string label;
  };
  // The precedence rows fill in several sources at once and take away the winner of the row
  // before, so each step of the search is seen to beat those after it. Typed text appears only in
  // editable roles, where it must never surface as the label.
  const Case cases[] = {
      {"placeholder for an editable field", {}, {}, "typed", {}, "Search", "textfield", "", "Search"},
      {"value for static text", {}, {}, "Total: 4", {}, {}, "statictext", "", "Total: 4"},
      {"close button without texts", {}, {}, {}, {}, {}, "button", "AXCloseButton", "Close window"},
      {"zoom button", {}, {}, {}, {}, {}, "button", "AXZoomButton", "Zoom window"},
      {"title before all", "Save", "Saves", "v", "h", "p", "button", "AXCloseButton", "Save"},
      {"description before value", {}, "Saves", "v", "h", "p", "button", "", "Saves"},
      {"value before help", {}, {}, "v", "h", "p", "button", "", "v"},
      {"editable value skipped for help", {}, {}, "typed", "Type a name", "p", "searchfield", "", "Type a name"},
      {"help before placeholder", {}, {}, {}, "h", "p", "button", "", "h"},
      {"button texts before the title-bar label", {}, {}, {}, {}, "p", "button", "AXMinimizeButton", "p"},
      {"nothing", {}, {}, {}, {}, {}, "button", "", ""},
      {"the label is cleaned", " Save\nall ", {}, {}, {}, {}, "button", "", "Save all"},
      {"cleaned to 120", repeat("x", 130), {}, {}, {}, {}, "statictext", "", repeat("x", 119) + "\u2026"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shownLabel(c.title, c.description, c.value, c.help, c.placeholder, c.role, c.subrole), c.label);
  }
}

// A role must be editable or a value role to carry anything: "button" is interactive, yet its raw
// text is dropped.
TEST(LookLabels, CarriedValueOnlyForEditableAndValueRoles) {
  struct Case {
    std::string role;
    bool secure;
    std::optional<std::string> raw;
    std::string value;
  };
  // The first two rows differ in the secure flag and the text, and the flag alone empties the
  // second. A missing value and a secure one both end as "".
  const Case cases[] = {
      {"textfield", false, "typed", "typed"},
      {"textfield", true, "hunter2", ""},  // a password's text is never carried
      {"textarea", false, std::nullopt, ""},
      {"combobox", false, "a\nb", "a b"},
      {"slider", false, "0.5", "0.5"},
      {"checkbox", false, "1", "1"},
      {"checkbox", false, "0", "0"},
      {"button", false, "pressed", ""},
      {"statictext", false, "Total", ""},
      {"searchfield", false, repeat("q", 121), repeat("q", 119) + "\u2026"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.role + (c.secure ? " secure" : ""));
    EXPECT_EQ(carriedValue(c.role, c.secure, c.raw), c.value);
  }
}

TEST(LookElements, KeptFrameRules) {
  const Rect clip{0, 0, 100, 100};
  // Lies wholly within the clip, so a kept element must come back with exactly this rectangle.
  const Rect inside{10, 10, 20, 10};
  struct Case {
    std::string name;
    std::string role, label, parentLabel;
    std::optional<Rect> frame;
    bool isWindow;
    std::optional<Rect> kept;
  };
  // The half-clipped button spans x -20..20, of which 0..20 is visible, so it comes back at x 0
  // with width 20. The link at x 100 only touches the clip's right edge and shares no area with
  // it. The NaN width fails the size test before any intersection is taken.
  const Case cases[] = {
      {"echo of the parent's label", "statictext", "Hello", "Hello", inside, false, std::nullopt},
      {"same text under another parent label", "statictext", "Hello", "Greeting", inside, false, inside},
      {"canonically equal echo", "statictext", kAcute, "\xC3\xA9", inside, false, std::nullopt},
      {"only static text echoes", "image", "Hello", "Hello", inside, false, inside},
      {"labelled group", "group", "Toolbar", "", inside, false, std::nullopt},
      {"unlabelled button", "button", "", "", inside, false, inside},
      {"unlabelled static text", "statictext", "", "", inside, false, std::nullopt},
      {"labelled image", "image", "Logo", "", inside, false, inside},
      {"no role", "", "Text", "", inside, false, std::nullopt},
      {"the window itself", "button", "x", "", inside, true, std::nullopt},
      {"no frame", "button", "x", "", std::nullopt, false, std::nullopt},
      {"zero width", "button", "x", "", Rect{10, 10, 0, 10}, false, std::nullopt},
      {"zero height", "button", "x", "", Rect{10, 10, 10, 0}, false, std::nullopt},
      {"NaN size", "button", "x", "", Rect{10, 10, std::nan(""), 10}, false, std::nullopt},
      {"half clipped", "button", "x", "", Rect{-20, 10, 40, 10}, false, Rect{0, 10, 20, 10}},
      {"wholly clipped", "button", "x", "", Rect{200, 200, 10, 10}, false, std::nullopt},
      {"touching the clip's edge", "link", "x", "", Rect{100, 0, 10, 10}, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares both whether a frame is kept and its coordinates; whole numbers keep the comparison
    // of doubles exact.
    EXPECT_EQ(keptFrame(c.role, c.label, c.parentLabel, c.frame, clip, c.isWindow), c.kept);
  }
}

TEST(LookOrder, RowsWithinFourPointsReadLeftToRight) {
  struct Case {
    double top_b;
    bool a_first;
  };
  // a is right of b; b's top differs by `top_b`.
  const Case cases[] = {{3, false}, {4, false}, {-3, false}, {5, true}, {4.01, true}, {-5, false}};
  const Rect a{50, 100, 10, 10};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.top_b);
    const Rect b{10, 100 + c.top_b, 10, 10};
    EXPECT_EQ(readingOrder(a, b), c.a_first);
    // The two directions are opposites here because the left edges differ; for identical frames
    // both would be false.
    EXPECT_EQ(readingOrder(b, a), !c.a_first);
  }
}

struct Item {
  // Identifies the item after sorting: 0 to 419 for the others, 1000 to 1029 for the interactive
  // ones.
  int n = 0;
  bool interactive = false;
  Rect frame;
};

TEST(LookOrder, InteractiveElementsSurviveTheCapThenAllAreSorted) {
  // 420 others first in the tree, on the top rows; 30 interactive ones below
  // them, given bottom-up. A cap before the split would keep no interactive
  // element; a sort before the cap would keep the top 400.
  std::vector<Item> items;
  for (int i = 0; i < 420; ++i) items.push_back({i, false, Rect{0, 10.0 * i, 5, 5}});
  for (int i = 0; i < 30; ++i) items.push_back({1000 + i, true, Rect{0, 10000.0 - 10 * i, 5, 5}});
  // Interleave so that given order is not the order of the groups.
  std::vector<Item> given;
  // `i` has already moved on when it is tested, so one interactive item follows every 14th other
  // one: 420 / 14 = 30 places, just enough for all of them. The test also holds at i = 420, so the
  // loop cannot stall on interactive items left over.
  for (std::size_t i = 0, j = 420; i < 420 || j < items.size();) {
    if (i < 420) given.push_back(items[i++]);
    if (j < items.size() && i % 14 == 0) given.push_back(items[j++]);
  }
  ASSERT_EQ(given.size(), 450u);

  // `given` is passed by value and copied, which leaves it whole for the second call below.
  const std::vector<Item> kept = inLookOrder(
      given, [](const Item& it) { return it.interactive; }, [](const Item& it) { return it.frame; });
  ASSERT_EQ(kept.size(), elementCap);
  // The first 370 others (0 .. 369) in reading order, then the 30 interactive
  // ones, lowest on screen last.
  for (int i = 0; i < 370; ++i) EXPECT_EQ(kept[i].n, i) << i;
  // Item 1029 has top 10000 - 290 = 9710 and is the highest of the interactive group, so it comes
  // right after the others; item 1000, at 10000, is last.
  for (int i = 0; i < 30; ++i) EXPECT_EQ(kept[370 + i].n, 1029 - i) << i;

  // Ids come from the position in the sorted list, so they run without gaps from 1 to the cap.
  json::Value records = json::Value::array();
  for (std::size_t i = 0; i < kept.size(); ++i) {
    records.push(elementRecord(i, "button", "", "", kept[i].frame, true, false));
  }
  EXPECT_EQ(records[0]["id"].as_string(), "ax-1");
  EXPECT_EQ(records[399]["id"].as_string(), "ax-400");

  // A smaller cap keeps only interactive ones.
  const std::vector<Item> few = inLookOrder(
      given, [](const Item& it) { return it.interactive; }, [](const Item& it) { return it.frame; }, 10);
  // Thirty interactive items are more than the ten places, so the other group gets none.
  ASSERT_EQ(few.size(), 10u);
  for (const Item& it : few) EXPECT_TRUE(it.interactive);
}

TEST(LookOrder, ChainsOfNearRowsSortSafelyAndStably) {
  // Tops 0, 3, 6 ... each within 4 points of the next: the comparison is not
  // transitive. Every index must come back exactly once; items on identical
  // frames, which the comparison never orders, keep their given order.
  std::vector<Rect> frames;
  // There are 500 different tops from 0 to 1497, each used six times, with left edges scattered
  // over 0..399. Neighbouring tops count as one row while distant ones do not, which is what makes
  // the order intransitive.
  for (int i = 0; i < 3000; ++i) {
    const double top = 3.0 * (i % 500);
    const double left = (i * 7919) % 400;
    frames.push_back(Rect{left, top, 10, 10});
  }
  // These get the indices 3000 to 3199, by which the stability check below finds them.
  for (int i = 0; i < 200; ++i) frames.push_back(Rect{5, 5, 1, 1});  // one frame, 200 times
  const std::vector<std::size_t> order = stable_merge_order(
      frames.size(), [&](std::size_t a, std::size_t b) { return readingOrder(frames[a], frames[b]); });
  ASSERT_EQ(order.size(), frames.size());
  std::vector<std::size_t> sorted = order;
  std::sort(sorted.begin(), sorted.end());
  // Once sorted, the result has to read 0, 1, 2 and so on; a lost or repeated index would break
  // the run.
  for (std::size_t i = 0; i < sorted.size(); ++i) ASSERT_EQ(sorted[i], i);
  // Holds the index last seen plus one, so 0 can mean that none has been seen yet. Rising values
  // show that equal frames kept their given order.
  std::size_t last_equal = 0;
  for (std::size_t k : order) {
    if (k >= 3000) {
      EXPECT_GT(k + 1, last_equal);
      last_equal = k + 1;
    }
  }

  // Where the rows are far apart the comparison is a strict weak order, and
  // the result is the standard stable sort's.
  std::vector<Rect> rows;
  // Tops are multiples of 10, so two rows are either level or at least 10 points apart, never
  // within the tolerance of 4 but unequal. The pattern repeats after 200 items, so the 777 hold
  // identical frames and stability counts here too.
  for (int i = 0; i < 777; ++i) rows.push_back(Rect{double((i * 31) % 50), 10.0 * ((i * 13) % 40), 1, 1});
  std::vector<std::size_t> expected(rows.size());
  // Starting from the indices in rising order makes a stable sort leave ties by index, the result
  // the merge sort has to match.
  for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = i;
  std::stable_sort(expected.begin(), expected.end(),
                   [&](std::size_t a, std::size_t b) { return readingOrder(rows[a], rows[b]); });
  EXPECT_EQ(stable_merge_order(rows.size(),
                               [&](std::size_t a, std::size_t b) { return readingOrder(rows[a], rows[b]); }),
            expected);
}

TEST(LookRecords, RectRoundsHalvesAwayOrOutward) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    Rect r;
    bool outward;
    const char* record;
  };
  // Outward, the first rectangle ends at 40.9 and 61.1, so from 10 and 20 it needs 31 and 42. In
  // the row with -infinity, max x minus x is NaN and the width becomes 0. 1e19 lies beyond the
  // signed 64-bit range and becomes 0, while -9.2e18 still fits and is kept.
  const Case cases[] = {
      {{10.5, 20.5, 30.4, 40.6}, false, R"({"x":11,"y":21,"w":30,"h":41})"},
      {{10.5, 20.5, 30.4, 40.6}, true, R"({"x":10,"y":20,"w":31,"h":42})"},
      {{-0.5, -2.5, 1.5, 2.5}, false, R"({"x":-1,"y":-3,"w":2,"h":3})"},
      {{-0.5, -2.5, 1.0, 1.0}, true, R"({"x":-1,"y":-3,"w":2,"h":2})"},
      {{10, 20, 30, 40}, true, R"({"x":10,"y":20,"w":30,"h":40})"},
      {{10, 0, -4, 2}, false, R"({"x":6,"y":0,"w":4,"h":2})"},  // a negative width spans leftwards
      {{std::nan(""), inf, 1e300, -1e19}, false, R"({"x":0,"y":0,"w":0,"h":0})"},
      {{-inf, 1e19, 5, 5}, true, R"({"x":0,"y":0,"w":0,"h":0})"},
      {{-9.2e18, 0, 1, 1}, false, R"({"x":-9200000000000000000,"y":0,"w":1,"h":1})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record);
    EXPECT_EQ(rect(c.r, c.outward).dump(), c.record);
  }
}

TEST(LookRecords, ElementRecordHasExactlyItsMembers) {
  // The halves in the frame show that an element is rounded to nearest (10.5 gives 11) and not
  // outward, and the two flags differ so that a swap would be noticed.
  EXPECT_EQ(elementRecord(0, "textfield", "Name", "Ada", Rect{10.5, 20.5, 30.4, 40.6}, false, true).dump(),
            R"({"id":"ax-1","source":"ax","role":"textfield","label":"Name","value":"Ada",)"
            R"("frame":{"x":11,"y":21,"w":30,"h":41},"enabled":false,"secure":true})");
}

TEST(LookRecords, ScreenBoxFlipsTheRecognisersY) {
  const Rect box = screenBox(Rect{0.25, 0.5, 0.5, 0.25}, Rect{100, 200, 400, 800});
  // The upper edge of the box is at 0.75, so it starts 0.25 * 800 = 200 below y 200. The fractions
  // are exact in binary, so comparing the doubles for equality is sound.
  EXPECT_EQ(box, (Rect{200, 400, 200, 200}));
  // The whole unit square must give back the picture's own rectangle, also on a display with
  // negative coordinates.
  EXPECT_EQ(screenBox(Rect{0, 0, 1, 1}, Rect{-50, -20, 10, 10}), (Rect{-50, -20, 10, 10}));
}

TEST(LookRecords, TextRecordsSortBeforeTheCap) {
  // 350 texts given bottom-up: the 300 topmost are kept, numbered top-down.
  std::vector<FoundText> found;
  // A cap before the sort would keep t349 down to t50 instead of t0 to t299.
  for (int i = 349; i >= 0; --i) {
    // Built by append: g++ 12 at -O3 warns falsely on "t" + std::string.
    std::string text = std::string(1, 't').append(std::to_string(i));
    found.push_back({Rect{1.25, 10.0 * i + 0.5, 3.5, 2}, std::move(text), 0.5f});
  }
  const json::Value records = textRecords(found);
  ASSERT_EQ(records.size(), ocrTextCap);
  for (int i = 0; i < 300; ++i) {
    EXPECT_EQ(records[i]["id"].as_string(), std::string("ocr-").append(std::to_string(i + 1)));
    EXPECT_EQ(records[i]["text"].as_string(), std::string("t").append(std::to_string(i)));
  }
  // Text 0 spans x 1.25..4.75 and y 0.5..2.5; from the floored corner (1, 0) it takes a width of 4
  // and a height of 3 to cover it.
  EXPECT_EQ(records[0]["frame"].dump(), R"({"x":1,"y":0,"w":4,"h":3})");  // outward

  struct Case {
    float confidence;
    double shown;
  };
  // 0.875 and 0.125 are exact as floats, so they scale to true halves, 87.5 and 12.5, and show the
  // rounding away from zero. 0.994 gives 99.4 and goes down.
  const Case cases[] = {{0.875f, 0.88}, {0.125f, 0.13}, {1.0f, 1.0}, {0.0f, 0.0}, {0.994f, 0.99}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.confidence);
    // Longer than labelCap, so passing the text through `clean` by mistake would show.
    const std::string long_text = repeat("w", 200);  // texts are never shortened
    const json::Value one = textRecords({{Rect{0, 0, 1, 1}, long_text, c.confidence}});
    EXPECT_EQ(one[0]["confidence"].as_number(-1), c.shown);
    EXPECT_EQ(one[0]["text"].as_string(), long_text);
    EXPECT_EQ(one[0].size(), 4u);
  }
}

// Sets neither the bundle id nor the URL and leaves both lists empty, so a test can add just what
// it wants to see.
LookReplyArgs sample_look() {
  LookReplyArgs a;
  a.token = "0F8C5E2A-61B4-4D3C-9A7E-3B2D1C0E9F8A";
  a.appName = "Mail";
  a.pid = 412;
  a.title = "Inbox";
  a.windowFrame = Rect{0.5, 25, 1920, 1080};
  a.imagePath = "/tmp/look.png";
  a.imageWidth = 1600;
  a.imageHeight = 900;
  // The fraction in x needs rounding to three decimals, and the width differs from the pixel
  // width, so the scale is not simply 1.
  a.pictured = Rect{12.3456, -7, 1920, 1080};
  // 2026-12-16T03:15:13.9Z
  a.capturedAt = std::chrono::system_clock::time_point(std::chrono::milliseconds(1797390913900LL));
  // Filled by position in the order LookTimings declares its fields; moving a field there would
  // shift these values. The fractions are exact in binary and are expected back unrounded.
  a.timings = LookTimings{0.25, 0.125, 0.5, 0.0625, 2, 6000, 120, true, 0.75};
  return a;
}

TEST(LookReply, BuildsVersionOneWithRoundedImageNumbers) {
  LookReplyArgs a = sample_look();
  const json::Value reply = lookReply(a);
  EXPECT_EQ(reply.size(), 9u);
  EXPECT_EQ(reply["version"].dump(), "1");
  EXPECT_EQ(reply["token"].as_string(), a.token);
  // The exact text shows that an unknown bundle id is left out, not written as null.
  EXPECT_EQ(reply["app"].dump(), R"({"name":"Mail","pid":412})");
  EXPECT_EQ(reply["window"].dump(), R"({"title":"Inbox","frame":{"x":1,"y":25,"w":1920,"h":1080}})");
  // 1600 / 1920 is 0.8333 and becomes 0.833; 12.3456 becomes 12.346.
  EXPECT_EQ(reply["image"].dump(),
            R"({"path":"/tmp/look.png","width":1600,"height":900,"scale":0.833,"origin":{"x":12.346,"y":-7}})");
  EXPECT_EQ(reply["elements"].dump(), "[]");
  EXPECT_EQ(reply["texts"].dump(), "[]");
  EXPECT_EQ(reply["capturedAt"].as_string(), "2026-12-16T03:15:13Z");
  EXPECT_EQ(reply["timings"].dump(),
            R"({"total":0.25,"capture":0.125,"ocr":0.5,"walk":0.0625,"walks":2,"nodes":6000,)"
            R"("webNodes":120,"web":true,"hole":0.75})");

  a.bundleId = "com.apple.mail";
  a.url = "https://mail.example/inbox?folder=3#top";
  a.elements.push(elementRecord(0, "button", "Send", "", Rect{1, 2, 3, 4}, true, false));
  // 1600 / 0 is infinite as a double, which the reply has to write as 0 because JSON has no
  // infinity.
  a.pictured = Rect{0, 0, 0, 100};  // no width: no scale to give
  const json::Value full = lookReply(a);
  EXPECT_EQ(full["app"]["bundleId"].as_string(), "com.apple.mail");
  EXPECT_EQ(full["window"]["url"].as_string(), "https://mail.example/inbox?folder=3#top");  // query kept
  EXPECT_EQ(full["elements"].size(), 1u);
  EXPECT_EQ(full["image"]["scale"].dump(), "0");
}

TEST(LookReply, CapturedAtIsUtcToTheSecond) {
  using std::chrono::milliseconds;
  using std::chrono::system_clock;
  struct Case {
    long long ms;
    const char* text;
  };
  // The row for 2000 is a leap day in a century year, which exists only because 2000 divides by
  // 400. The negative time floors to one second before the epoch; cutting towards zero would show
  // 1970.
  const Case cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {1797390913900LL, "2026-12-16T03:15:13Z"},  // 13.9 s shows 13
      {951782400000LL, "2000-02-29T00:00:00Z"},
      {-500, "1969-12-31T23:59:59Z"},             // the fraction is dropped downwards
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(internetTime(system_clock::time_point(milliseconds(c.ms))), c.text);
  }
}

TEST(LookReply, TokensAreUpperCaseVersionFourUuids) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string t = lookToken();
    ASSERT_EQ(t.size(), 36u) << t;
    for (std::size_t k = 0; k < t.size(); ++k) {
      // The dashes of the 8-4-4-4-12 form fall after 8, 12, 16 and 20 digits, each moved on by the
      // dashes before it.
      if (k == 8 || k == 13 || k == 18 || k == 23) {
        EXPECT_EQ(t[k], '-') << t;
      } else {
        // Lower-case digits fail here on purpose, since tokens are promised in upper case.
        EXPECT_TRUE((t[k] >= '0' && t[k] <= '9') || (t[k] >= 'A' && t[k] <= 'F')) << t;
      }
    }
    // Position 14 opens the third group and is the high half of byte 6, where the version is
    // written.
    EXPECT_EQ(t[14], '4') << t;
    // Position 19 opens the fourth group, the high half of byte 8. Its top bits are fixed at 10,
    // which leaves 1000 to 1011, the digits 8, 9, A and B.
    EXPECT_NE(std::string("89AB").find(t[19]), std::string::npos) << t;
    seen.insert(t);
  }
  // A set drops repeats, so 50 entries mean 50 different tokens; with 122 random bits in each, a
  // chance repeat is out of all likelihood.
  EXPECT_EQ(seen.size(), 50u);
}

}  // namespace
}  // namespace kelvo::helper
