/*
 * Checks the decoder through its public interface, using picture files from the test data folder
 * and small buffers in memory. One test compares the reported layout, palette and pixel size of
 * each kind of file with a table. Another separates inputs that yield no source from sources that
 * yield no picture, and the last checks which bytes drawing may touch.
 */
#include "platform/imaging/image_decoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvo::platform {
namespace {

// Ends in a slash, so file names are appended directly and the string alone names a folder, which
// the Sources test uses.
const std::string kDecode = std::string(KELVO_TEST_DATA) + "/pictures/decode/";

// The layout each kind of file is reported in decides whether the picture
// reader takes its bytes directly or has it drawn.
TEST(ImageDecoder, ReportedLayouts) {
  // row_bytes ties in with bpp: 15 bytes at 24 bits are 5 pixels. palette_entries of 0 means that
  // no colour table is expected.
  struct Case {
    const char* file;
    int model, bpc, bpp;
    std::uint32_t info;
    std::size_t row_bytes;
    int palette_entries;
  };
  const Case cases[] = {
      {"grey8.png", kColorModelMonochrome, 8, 8, kAlphaNone, 5, 0},
      {"grey2.png", kColorModelMonochrome, 8, 8, kAlphaNone, 6, 0},  // widened to a byte
      {"grey16.png", kColorModelMonochrome, 16, 16, kByteOrder16Big, 8, 0},
      {"grey8_trns.png", kColorModelMonochrome, 8, 16, kAlphaLast, 8, 0},
      {"grey_alpha16.png", kColorModelMonochrome, 16, 32, kAlphaLast | kByteOrder16Big, 12, 0},
      {"rgb8.png", kColorModelRgb, 8, 24, kAlphaNone, 15, 0},
      {"rgb16.png", kColorModelRgb, 16, 48, kByteOrder16Big, 24, 0},
      {"rgba8.png", kColorModelRgb, 8, 32, kAlphaLast, 16, 0},
      {"palette4.png", kColorModelIndexed, 8, 8, kAlphaNone, 5, 3},  // one index per byte
      {"palette_trns.png", kColorModelIndexed, 8, 8, kAlphaLast, 4, 4},
      {"jpeg_grey.jpg", kColorModelMonochrome, 8, 8, kAlphaNone, 8, 0},
      {"jpeg_rgb.jpg", kColorModelRgb, 8, 24, kAlphaNone, 48, 0},
      {"jpeg_cmyk.jpg", kColorModelCmyk, 8, 32, kAlphaNone, 32, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const auto source = open_image_file(kDecode + c.file);
    // An assertion rather than an expectation, because the following lines dereference the
    // pointer. A failure here also skips the remaining cases.
    ASSERT_TRUE(source);
    ASSERT_EQ(source->count(), 1u);
    EXPECT_FALSE(source->image(1));
    const auto image = source->image(0);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->color_model(), c.model);
    EXPECT_EQ(image->bits_per_component(), c.bpc);
    EXPECT_EQ(image->bits_per_pixel(), c.bpp);
    EXPECT_EQ(image->bitmap_info(), c.info);
    EXPECT_EQ(image->bytes_per_row(), c.row_bytes);
    const Palette p = image->palette();
    EXPECT_EQ(p.base_components, c.palette_entries > 0 ? 3 : 0);
    // Three bytes per entry: palette4.png with 3 entries has a table of 9 bytes.
    EXPECT_EQ(p.table.size(), static_cast<std::size_t>(c.palette_entries) * 3);
    std::vector<std::uint8_t> bytes;
    ASSERT_TRUE(image->copy_pixels(bytes));
    EXPECT_EQ(bytes.size(), c.row_bytes * static_cast<std::size_t>(image->height()));
  }
}

TEST(ImageDecoder, Sources) {
  EXPECT_FALSE(open_image_file(kDecode + "missing.png"));
  EXPECT_FALSE(open_image_file(kDecode));  // a folder
  EXPECT_FALSE(open_image_bytes(nullptr, 3));
  // A GIF signature is neither PNG nor JPEG, so the source opens but holds no picture.
  const std::vector<std::uint8_t> text = {'G', 'I', 'F', '8', '9', 'a'};
  const auto other = open_image_bytes(text.data(), text.size());
  ASSERT_TRUE(other);
  EXPECT_EQ(other->count(), 0u);
  EXPECT_FALSE(other->image(0));
  const auto huge = open_image_file(kDecode + "huge.png");
  ASSERT_TRUE(huge);
  // The size limit shows only when decoding: the file opens and counts as a picture.
  EXPECT_EQ(huge->count(), 1u);
  EXPECT_FALSE(huge->image(0));  // over the size limits
}

// Drawing keeps the fourth byte of every pixel and the bytes past each row.
TEST(ImageDecoder, DrawLeavesPadding) {
  // The source is a temporary that is gone after this statement, so the drawing below also relies
  // on the image outliving it.
  const auto image = open_image_file(kDecode + "palette_clear.png")->image(0);
  ASSERT_TRUE(image);
  std::vector<std::uint8_t> out(2 * 20, 0xEE);
  ASSERT_TRUE(image->draw_rgbx(out.data(), 20));
  for (std::size_t y = 0; y < 2; ++y) {
    for (std::size_t i = 0; i < 20; ++i) {
      // The picture is 3 pixels wide: bytes 0 to 11 hold pixels, of which 3, 7 and 11 are fourth
      // bytes, and 12 to 19 are padding.
      const bool colour = i < 12 && i % 4 != 3;
      EXPECT_EQ(out[y * 20 + i], colour ? 0 : 0xEE) << y << " " << i;  // fully clear: black
    }
  }
  // One byte less than the 3 x 4 = 12 a row needs.
  EXPECT_FALSE(image->draw_rgbx(out.data(), 11));  // rows too short
}

}  // namespace
}  // namespace kelvo::platform
