// The look's pure steps: marked areas, picture sizes and the accessibility
// readers. The look itself is tested under the test bed (testbed/).
#include "macos-helper/screen_look.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "macos-helper/helper_process_testing.h"

namespace kelvo::helper {
namespace {

using testing::js;
using Kind = AttributeValue::Kind;

TEST(ScreenLookSteps, MarkedArea) {
  const Rect window{100, 100, 400, 300};
  struct Row {
    const char* area;
    std::optional<Rect> marked;
  } rows[] = {
      {R"({"x":150,"y":150,"w":100,"h":50})", Rect{150, 150, 100, 50}},
      {R"({"x":150.5,"y":150.2,"w":100,"h":50.3})", Rect{150, 150, 101, 51}},  // widened to whole points
      {R"({"x":450,"y":120,"w":300,"h":30})", Rect{450, 120, 50, 30}},         // cut at the right edge
      {R"({"x":50,"y":50,"w":74,"h":74})", Rect{100, 100, 24, 24}},            // cut to exactly 24
      {R"({"x":50,"y":50,"w":73.5,"h":74})", Rect{100, 100, 24, 24}},          // 23.5 wide, widened to 24: kept
      {R"({"x":100.2,"y":150,"w":22.6,"h":50})", std::nullopt},                // 100.2..122.8 widens to 23 only
      {R"({"x":150,"y":150,"w":23,"h":100})", std::nullopt},                   // 23 points: ignored
      {R"({"x":150,"y":150,"w":100,"h":23})", std::nullopt},
      {R"({"x":600,"y":150,"w":100,"h":100})", std::nullopt},                  // outside
      {R"({"x":500,"y":150,"w":100,"h":100})", std::nullopt},                  // touches the edge only
      {R"({"x":250,"y":250,"w":-100,"h":-100})", Rect{150, 150, 100, 100}},    // spans back
      {R"({"x":150,"y":150,"w":100})", std::nullopt},
      {R"({"x":150,"y":"150","w":100,"h":100})", std::nullopt},
      {R"([150,150,100,100])", std::nullopt},
      {R"(null)", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.area);
    const std::optional<Rect> got = markedArea(js(row.area), window);
    ASSERT_EQ(got.has_value(), row.marked.has_value()) << (got ? got->width : 0);
    if (got) {
      EXPECT_EQ(*got, *row.marked);
    }
  }
  // Numbers that are not finite (no JSON text writes them).
  json::Value infinite = js(R"({"x":150,"y":150,"w":100,"h":100})");
  infinite.set("w", std::numeric_limits<double>::infinity());
  EXPECT_EQ(markedArea(infinite, window), std::nullopt);
  infinite.set("w", std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(markedArea(infinite, window), std::nullopt);
}

TEST(ScreenLookSteps, PictureSizes) {
  struct Row {
    double w, h, scale;  // points and the display's pixels per point
    int width, height;
    double used;
  } rows[] = {
      {800, 600, 2, 1600, 1200, 2},
      {1000, 500, 2, 1600, 800, 1.6},
      {3000, 2000, 1, 1600, 1067, 1600.0 / 3000},
      {3000, 2000, 2, 1600, 1067, 1600.0 / 3000},
      {602, 541, 1, 602, 541, 1},
      {1600, 10, 1, 1600, 10, 1},
      {1601, 0.4, 1, 1600, 1, 1600.0 / 1601},  // never below one pixel
      {24, 30, 1, 24, 30, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.w) + " x " + std::to_string(row.h) + " at " + std::to_string(row.scale));
    const PictureSize s = pictureSize(row.w, row.h, row.scale);
    EXPECT_EQ(s.width, row.width);
    EXPECT_EQ(s.height, row.height);
    EXPECT_DOUBLE_EQ(s.scale, row.used);
  }
}

AttributeValue text(const char* s) {
  AttributeValue v;
  v.kind = Kind::kText;
  v.text = s;
  return v;
}

AttributeValue pair(Kind kind, double x, double y) {
  AttributeValue v;
  v.kind = kind;
  v.x = x;
  v.y = y;
  return v;
}

TEST(ScreenLookSteps, Readers) {
  EXPECT_EQ(string(text("  Send \n")), "Send");
  EXPECT_EQ(string(text(" \t\n")), std::nullopt);
  EXPECT_EQ(string(text("")), std::nullopt);
  AttributeValue number;
  number.kind = Kind::kNumber;
  number.number = 3;
  EXPECT_EQ(string(number), std::nullopt);  // numbers are not text
  AttributeValue url = text("https://example.com");
  url.kind = Kind::kUrl;
  EXPECT_EQ(string(url), std::nullopt);
  EXPECT_EQ(string(AttributeValue{}), std::nullopt);

  EXPECT_EQ(rectangle(pair(Kind::kPoint, 1, 2), pair(Kind::kSize, 3, 4)), (Rect{1, 2, 3, 4}));
  EXPECT_EQ(rectangle(pair(Kind::kSize, 1, 2), pair(Kind::kSize, 3, 4)), std::nullopt);
  EXPECT_EQ(rectangle(pair(Kind::kPoint, 1, 2), AttributeValue{}), std::nullopt);

  // Positions 2 to 6: title, description, value, help, placeholder.
  std::vector<AttributeValue> fetched(10);
  fetched[6] = text("Password");
  EXPECT_EQ(labelOf(fetched, "textfield", "AXSecureTextField"), "Password");
  fetched[4] = text("typed text");
  EXPECT_EQ(labelOf(fetched, "textfield", ""), "Password");  // typed text is never a label
  EXPECT_EQ(labelOf(fetched, "statictext", ""), "typed text");
  fetched[3] = text(" A description ");
  fetched[2] = text("A title");
  EXPECT_EQ(labelOf(fetched, "button", ""), "A title");
  EXPECT_EQ(labelOf(std::vector<AttributeValue>(10), "button", "AXCloseButton"), "Close window");
  EXPECT_EQ(labelOf({}, "button", ""), "");
}

}  // namespace
}  // namespace kelvo::helper
