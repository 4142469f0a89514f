#include "platform/ocr/text_recognizer.h"

#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvo::platform::ocr {
namespace {

// A white picture with `text` drawn in black, 40-pixel sans, its baseline at
// `baseline` pixels from the top; as RGBA.
std::vector<std::uint8_t> picture_with(const char* text, int width, int height, double baseline) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
  cairo_t* cr = cairo_create(s);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
  cairo_set_font_size(cr, 40);
  cairo_move_to(cr, 20, baseline);
  cairo_show_text(cr, text);
  cairo_destroy(cr);
  cairo_surface_flush(s);
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(width) * height * 4);
  const unsigned char* data = cairo_image_surface_get_data(s);
  const int stride = cairo_image_surface_get_stride(s);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const auto px = *reinterpret_cast<const std::uint32_t*>(data + y * stride + x * 4);  // xRGB
      std::uint8_t* q = &rgba[(static_cast<std::size_t>(y) * width + x) * 4];
      q[0] = (px >> 16) & 0xff;
      q[1] = (px >> 8) & 0xff;
      q[2] = px & 0xff;
      q[3] = 255;
    }
  }
  cairo_surface_destroy(s);
  return rgba;
}

// cairo's font caches and fontconfig's configuration are process-wide: free
// them at the end so that the leak checker sees only the code under test.
class FontCaches : public ::testing::Environment {
 public:
  void TearDown() override {
    cairo_debug_reset_static_data();
    FcFini();
  }
};
const auto* const kFontCaches = ::testing::AddGlobalTestEnvironment(new FontCaches);

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// One line near the top of the picture: its box lies high in the lower-left
// unit frame and spans the text's width.
TEST(TextRecognizer, ALineWithItsBoxFromTheLowerLeft) {
  const int w = 640, h = 200;
  const auto rgba = picture_with("QUARTERLY REPORT", w, h, 60);
  const std::vector<Line> lines = recognise_lines(rgba.data(), w, h);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(trimmed(lines[0].text), "QUARTERLY REPORT");
  const Box& b = lines[0].box;
  // Cap height of 40-pixel type is about 29 pixels and the tail of the Q
  // reaches below the baseline: the text spans roughly rows 31 to 66 from
  // the top, so y (bottom edge from the bottom) is about 1 - 66/200 = 0.67
  // and the top edge about 0.85.
  EXPECT_NEAR(b.y, 0.67, 0.03);
  EXPECT_NEAR(b.y + b.height, 0.85, 0.03);
  EXPECT_NEAR(b.x, 20.0 / w, 0.02);
  EXPECT_GT(b.width, 0.5);
  EXPECT_LT(b.x + b.width, 1.0);
  EXPECT_GT(lines[0].confidence, 0.5f);
  EXPECT_LE(lines[0].confidence, 1.0f);
}

TEST(TextRecognizer, NothingInABlankOrEmptyPicture) {
  EXPECT_TRUE(warm());
  const std::vector<std::uint8_t> white(64 * 32 * 4, 255);
  EXPECT_TRUE(recognise_lines(white.data(), 64, 32).empty());
  EXPECT_TRUE(recognise_lines(nullptr, 64, 32).empty());
  EXPECT_TRUE(recognise_lines(white.data(), 0, 32).empty());
}

}  // namespace
}  // namespace kelvo::platform::ocr
