/*
 * Checks picture decoding, target sizes and bicubic resampling against exact expected values.
 * Decoding is exercised from two sides: stored pictures go through the real system decoder by path
 * and by bytes, while a fake source and image feed hand-made pixel layouts straight into
 * decode_image_source. The fake draws a fixed colour, so the output shows whether the bytes were
 * read directly or drawn. The resizing tests are tables of inputs and results, and the bicubic one
 * compares with raw RGB files on disk. Output variables are often filled with marker values first,
 * to show that a failed call leaves them alone.
 */
#include "engine/base/picture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfenv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/imaging/image_decoder.h"

namespace kelvo {
namespace {

using Bytes = std::vector<std::uint8_t>;
namespace pf = platform;

// Ends in a slash, so tests append "decode/" or "resize/" and a file name directly.
const std::string kPictures = std::string(KELVO_TEST_DATA) + "/pictures/";

// A file that cannot be opened records a failure but still returns, with an empty vector, because
// the fatal ASSERT macros cannot be used in a function that returns a value. Callers therefore
// check the size before they index into the result or pass it on as pixels.
Bytes read_bytes(const std::string& path) {
  // Binary mode keeps bytes that look like line ends from being translated on platforms that do
  // so.
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << path;
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// --- Decoding real files ---------------------------------------------------------

// Each fixture beside the RGB bytes it must decode to (scripts/gen_picture_goldens).
TEST(PictureDecode, Fixtures) {
  struct Case {
    const char* file;
    std::int32_t width, height;
    int tolerance;  // most difference per byte
  };
  // The sizes are written out here because the .rgb files are bare pixel bytes: a 5 x 3 and a 3 x
  // 5 picture would both hold 45 bytes.
  const Case cases[] = {
      {"grey8.png", 5, 3, 0},        {"grey16.png", 4, 3, 0},        {"grey2.png", 6, 2, 0},
      {"grey8_trns.png", 4, 2, 0},   {"grey_alpha8.png", 4, 3, 0},   {"grey_alpha16.png", 3, 2, 0},
      {"rgb8.png", 5, 4, 0},         {"rgb16.png", 4, 3, 0},         {"rgb8_adam7.png", 9, 7, 0},
      {"rgba8.png", 4, 4, 0},        {"rgba16.png", 3, 2, 0},        {"palette8.png", 4, 4, 0},
      {"palette4.png", 5, 3, 0},     {"palette_short.png", 6, 2, 0}, {"palette_trns.png", 4, 2, 0},
      {"palette_clear.png", 3, 2, 0},
      // The expected bytes of these two are Pillow's decoding with the same
      // libjpeg, so they agree exactly.
      {"jpeg_grey.jpg", 8, 8, 0},    {"jpeg_rgb.jpg", 16, 8, 0},   {"jpeg_progressive.jpg", 16, 8, 0},
      // Written from the CMYK rule; JPEG loses a little of the flat colour.
      {"jpeg_cmyk.jpg", 8, 8, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = kPictures + "decode/" + c.file;
    // Swaps the extension at the last dot, so decode/grey8.png is compared with decode/grey8.rgb.
    // Two fixtures that differ only in extension would share one .rgb file.
    const std::string stem = path.substr(0, path.rfind('.'));
    const Bytes want = read_bytes(stem + ".rgb");
    const Bytes file = read_bytes(path);

    // The same picture goes through both entry points. Only the result from the path is compared
    // with the expected bytes; the other is held equal to it.
    RgbImage from_file;
    RgbImage from_bytes;
    std::string error;
    ASSERT_TRUE(decode_image_file(path, from_file, &error)) << error;
    ASSERT_TRUE(decode_image_bytes(file.data(), file.size(), from_bytes, &error)) << error;
    EXPECT_EQ(from_file.width, c.width);
    EXPECT_EQ(from_file.height, c.height);
    EXPECT_EQ(from_file.pixels, from_bytes.pixels);
    // Must stop the test on a mismatch, since the loop below indexes both vectors by the expected
    // size.
    ASSERT_EQ(from_file.pixels.size(), want.size());
    int worst = 0;
    for (std::size_t i = 0; i < want.size(); ++i) {
      // The subtraction is done in int, so 3 against 5 gives -2 and then 2 instead of wrapping
      // round to 254.
      worst = std::max(worst, std::abs(int{from_file.pixels[i]} - int{want[i]}));
    }
    EXPECT_LE(worst, c.tolerance);
  }
}

TEST(PictureDecode, PathAndFileErrors) {
  const std::string dir = testing::TempDir() + "picture_decode_errors";
  std::filesystem::create_directories(dir);
  // Opens without trouble but holds no picture, so it must get the message for a source with no
  // pictures and not the one for a file that could not be opened. The stream below is a temporary,
  // so the text is flushed and closed before the decoder reads it.
  const std::string text = dir + "/notes.png";
  { std::ofstream(text) << "these are not pixels"; }
  // Creating the stream is enough to make a file of zero bytes. The braces matter: with
  // parentheses the statement would declare a new variable called empty and create no file.
  const std::string empty = dir + "/empty.png";
  { std::ofstream{empty}; }
  struct Case {
    std::string path;
    std::string message;
  };
  // The second path needs its explicit length of 7, because a plain literal would end at the NUL
  // and become the path "a". A directory counts as a file that cannot be opened. The last row
  // shares its message with a null image, a side beyond 32 bits and a failed allocation.
  const Case cases[] = {
      {"", "Bad picture path."},
      {std::string("a\0b.png", 7), "Bad picture path."},
      {dir + "/missing.png", "The picture file could not be opened: " + dir + "/missing.png"},
      {dir, "The picture file could not be opened: " + dir},
      {text, "The file is not a picture this device can read."},
      {empty, "The file is not a picture this device can read."},
      {kPictures + "decode/huge.png", "The picture could not be decoded."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Marker values that do not form a valid picture. The decoder builds its result in a local and
    // moves it out only on success, so they must survive each failure.
    RgbImage out;
    out.width = 7;
    out.pixels = {1, 2, 3};
    std::string error;
    EXPECT_FALSE(decode_image_file(c.path, out, &error));
    EXPECT_EQ(error, c.message);
    EXPECT_EQ(out.width, 7);  // untouched
    EXPECT_EQ(out.pixels, (Bytes{1, 2, 3}));
    EXPECT_FALSE(decode_image_file(c.path, out, nullptr));  // no message wanted
  }
}

// Every cut and every single-byte change of a good file gives a consistent
// picture or one of the decoder's messages, never a crash; a cut file gives its
// whole picture or nothing.
TEST(PictureDecode, DamagedFiles) {
  for (const char* name : {"rgb8.png", "palette_trns.png", "rgb8_adam7.png", "grey16.png",
                           "jpeg_rgb.jpg", "jpeg_progressive.jpg", "jpeg_cmyk.jpg"}) {
    SCOPED_TRACE(name);
    const Bytes good = read_bytes(kPictures + "decode/" + name);
    // The undamaged decoding is the reference for the cuts: a file that lost its tail may still
    // decode, but only to these exact pixels.
    RgbImage whole;
    ASSERT_TRUE(decode_image_bytes(good.data(), good.size(), whole, nullptr));
    // Success requires a pixel buffer that fits the reported size; a changed byte may alter the
    // size or colours, so only cuts are compared with the whole picture. On failure just two
    // messages are accepted, so a damaged file reported as an empty picture or an unreadable pixel
    // format fails the test.
    auto check = [&](const Bytes& bytes, bool cut) {
      RgbImage out;
      std::string error;
      if (decode_image_bytes(bytes.data(), bytes.size(), out, &error)) {
        EXPECT_EQ(out.pixels.size(), static_cast<std::size_t>(out.width) * out.height * 3);
        if (cut) {
          EXPECT_EQ(out.width, whole.width);
          EXPECT_EQ(out.height, whole.height);
          EXPECT_EQ(out.pixels, whole.pixels);
        }
      } else {
        EXPECT_TRUE(error == "The file is not a picture this device can read." ||
                    error == "The picture could not be decoded.")
            << error;
      }
    };
    // Starts with a cut of length 0 and stops one byte short of the full file, so each input here
    // really is truncated.
    for (std::size_t n = 0; n < good.size(); ++n) {
      SCOPED_TRACE("cut at " + std::to_string(n));
      check(Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n)), true);
    }
    for (std::size_t i = 0; i < good.size(); ++i) {
      SCOPED_TRACE("byte " + std::to_string(i) + " flipped");
      Bytes bad = good;
      // XOR with a non-zero value changes the byte whatever it held, for example 0x00 to 0x5A, so
      // no round repeats the good file.
      bad[i] ^= 0x5A;
      check(bad, false);
    }
  }
  // A null pointer with length 0 is accepted as input and ends as a source without pictures.
  RgbImage out;
  std::string error;
  EXPECT_FALSE(decode_image_bytes(nullptr, 0, out, &error));
  EXPECT_EQ(error, "The file is not a picture this device can read.");
  // The PNG signature alone is enough for the source to count a picture, so the failure comes at
  // the decoding step and carries the other message.
  const Bytes header = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  EXPECT_FALSE(decode_image_bytes(header.data(), header.size(), out, &error));
  EXPECT_EQ(error, "The picture could not be decoded.");
}

// --- The reading rules, over layouts a decoder may report ------------------------

constexpr std::uint8_t kDrawn[3] = {9, 8, 7};  // what the fake decoder draws

// What the fake decoder reports. The defaults describe a 2 x 1 picture of 8-bit RGB with 6 bytes
// per row, but hold no pixel bytes; layout() fills those in. The fields are not checked against
// each other, which lets a case describe a contradictory picture. Clearing copies or draws makes
// that one operation fail.
struct FakeLayout {
  std::int64_t width = 2;
  std::int64_t height = 1;
  int bpc = 8;
  int bpp = 24;
  std::size_t row_bytes = 6;
  std::uint32_t info = pf::kAlphaNone;
  int model = pf::kColorModelRgb;
  Bytes bytes;
  pf::Palette palette;
  bool copies = true;
  bool draws = true;
};

class FakeImage final : public pf::DecodedImage {
 public:
  explicit FakeImage(FakeLayout l) : l_(std::move(l)) {}
  std::int64_t width() const override { return l_.width; }
  std::int64_t height() const override { return l_.height; }
  int bits_per_component() const override { return l_.bpc; }
  int bits_per_pixel() const override { return l_.bpp; }
  std::size_t bytes_per_row() const override { return l_.row_bytes; }
  std::uint32_t bitmap_info() const override { return l_.info; }
  int color_model() const override { return l_.model; }
  pf::Palette palette() const override { return l_.palette; }
  // On failure the caller's vector stays as it was, and read_direct gives up on the false result
  // alone.
  bool copy_pixels(Bytes& out) const override {
    if (l_.copies) out = l_.bytes;
    return l_.copies;
  }
  // The stride is the caller's, width x 4 from read_drawn, and not the layout's own row_bytes.
  // Only three of each four bytes are written, as read_drawn drops the fourth.
  bool draw_rgbx(std::uint8_t* out, std::size_t row_bytes) const override {
    if (!l_.draws) return false;
    for (std::int64_t y = 0; y < l_.height; ++y) {
      for (std::int64_t x = 0; x < l_.width; ++x) {
        std::copy_n(kDrawn, 3, out + static_cast<std::size_t>(y) * row_bytes + static_cast<std::size_t>(x) * 4);
      }
    }
    return true;
  }

 private:
  FakeLayout l_;
};

// The count and the layout are independent, so a source can claim one picture and still return
// null for it, which is how a picture that fails to decode is played.
class FakeSource final : public pf::ImageSource {
 public:
  FakeSource(std::size_t count, std::optional<FakeLayout> layout) : count_(count), layout_(std::move(layout)) {}
  std::size_t count() const override { return count_; }
  // Ignores the index and hands out a fresh image with its own copy of the layout.
  std::unique_ptr<pf::DecodedImage> image(std::size_t) const override {
    if (!layout_) return nullptr;
    return std::make_unique<FakeImage>(*layout_);
  }

 private:
  std::size_t count_;
  std::optional<FakeLayout> layout_;
};

// Treats all the bytes as a single row and leaves the size at 2 x 1. A case with another width,
// more rows or padding changes those fields through with().
FakeLayout layout(int bpc, int bpp, std::uint32_t info, int model, Bytes bytes) {
  FakeLayout l;
  l.bpc = bpc;
  l.bpp = bpp;
  l.info = info;
  l.model = model;
  // Has to come before the move below, which may leave the vector empty.
  l.row_bytes = bytes.size();
  l.bytes = std::move(bytes);
  return l;
}

// Takes the layout by value, so a case can alter one property of a shared base such as rgb8
// without affecting the other cases.
template <typename F>
FakeLayout with(FakeLayout l, F change) {
  change(l);
  return l;
}

// The expected pixels when the picture was drawn: 9, 8, 7 repeated, so drawn(2) is 9, 8, 7, 9, 8,
// 7.
Bytes drawn(std::size_t pixels) {
  Bytes out(pixels * 3);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = kDrawn[i % 3];
  return out;
}

TEST(PictureDecode, DirectReadRules) {
  using namespace pf;
  const FakeLayout rgb8 = layout(8, 24, kAlphaNone, kColorModelRgb, {1, 2, 3, 4, 5, 6});
  const FakeLayout grey16 = layout(16, 16, kAlphaNone, kColorModelMonochrome, {0xA1, 0x01, 0xB2, 0x02});
  // Two entries of three components. Index 1 reads 40, 50, 60, and index 5 reads the part of
  // read_direct's 256-entry palette that stays zero.
  FakeLayout indexed = layout(8, 8, kAlphaNone, kColorModelIndexed, {1, 5});
  indexed.palette = {3, {10, 20, 30, 40, 50, 60}};
  struct Case {
    const char* name;
    FakeLayout layout;
    Bytes want;
  };
  // Two rows test the byte count (height - 1) x row bytes + width x pixel bytes. "rows padded"
  // needs 1 x 5 + 3 = 8 and has 10, so it is read directly, with the second row starting at byte
  // 5; "last row short" needs 1 x 6 + 3 = 9 and has 8, so it is drawn. In the BGRA row, 0, 50,
  // 100, 200 is reversed to alpha 200 and colours 100, 50, 0, then divided to 128, 64, 0. "alpha
  // only" has the right number of components, so only its alpha kind rules it out.
  const Case cases[] = {
      {"rgb 8", rgb8, {1, 2, 3, 4, 5, 6}},
      {"rows padded",
       with(layout(8, 24, kAlphaNone, kColorModelRgb, {1, 2, 3, 0, 0, 4, 5, 6, 0, 0}),
            [](FakeLayout& l) { l.width = 1, l.height = 2, l.row_bytes = 5; }),
       {1, 2, 3, 4, 5, 6}},
      {"grey 16: high byte first", grey16, {0xA1, 0xA1, 0xA1, 0xB2, 0xB2, 0xB2}},
      {"grey 16 little-endian: high byte second",
       layout(16, 16, kByteOrder16Little, kColorModelMonochrome, {0x01, 0xA1, 0x02, 0xB2}),
       {0xA1, 0xA1, 0xA1, 0xB2, 0xB2, 0xB2}},
      {"grey 16 in 32-bit little-endian order: first byte",
       layout(16, 16, kByteOrder32Little, kColorModelMonochrome, {0xA1, 0x01, 0xB2, 0x02}),
       {0xA1, 0xA1, 0xA1, 0xB2, 0xB2, 0xB2}},
      {"alpha last dropped", layout(8, 32, kAlphaLast, kColorModelRgb, {1, 2, 3, 0, 4, 5, 6, 99}),
       {1, 2, 3, 4, 5, 6}},
      {"alpha first dropped", layout(8, 32, kAlphaFirst, kColorModelRgb, {0, 1, 2, 3, 99, 4, 5, 6}),
       {1, 2, 3, 4, 5, 6}},
      {"skip last", layout(8, 32, kAlphaNoneSkipLast, kColorModelRgb, {1, 2, 3, 77, 4, 5, 6, 77}),
       {1, 2, 3, 4, 5, 6}},
      {"skip first", layout(8, 32, kAlphaNoneSkipFirst, kColorModelRgb, {77, 1, 2, 3, 77, 4, 5, 6}),
       {1, 2, 3, 4, 5, 6}},
      {"grey and alpha", layout(8, 16, kAlphaLast, kColorModelMonochrome, {40, 0, 50, 255}),
       {40, 40, 40, 50, 50, 50}},
      // (c x 255 + a / 2) / a: 100 at alpha 200 -> 128, 50 -> 64; above 255 clamps; alpha 0 is black.
      {"premultiplied last",
       with(layout(8, 32, kAlphaPremultipliedLast, kColorModelRgb,
                   {100, 50, 0, 200, 250, 0, 1, 100, 9, 9, 9, 0}),
            [](FakeLayout& l) { l.width = 3; }),
       {128, 64, 0, 255, 0, 3, 0, 0, 0}},
      {"premultiplied first", layout(8, 32, kAlphaPremultipliedFirst, kColorModelRgb,
                                     {200, 100, 50, 0, 0, 9, 9, 9}),
       {128, 64, 0, 0, 0, 0}},
      {"premultiplied first, 32-bit little-endian (BGRA)",
       layout(8, 32, kAlphaPremultipliedFirst | kByteOrder32Little, kColorModelRgb,
              {30, 20, 10, 255, 0, 50, 100, 200}),
       {10, 20, 30, 128, 64, 0}},
      {"32-bit little-endian order leaves 3-byte pixels alone",
       layout(8, 24, kByteOrder32Little, kColorModelRgb, {1, 2, 3, 4, 5, 6}), {1, 2, 3, 4, 5, 6}},
      {"premultiplied 16-bit grey reads high bytes",
       layout(16, 32, kAlphaPremultipliedLast, kColorModelMonochrome, {100, 1, 200, 2, 0, 0, 0, 0}),
       {128, 128, 128, 0, 0, 0}},
      {"indexed", indexed, {40, 50, 60, 0, 0, 0}},  // index 5 lies beyond two entries: black
      {"indexed grey table",
       with(indexed, [](FakeLayout& l) { l.palette = {1, {0, 128, 255}}, l.bytes = {1, 2}; }),
       {128, 128, 128, 255, 255, 255}},
      // Layouts that are drawn instead.
      {"float components", with(rgb8, [](FakeLayout& l) { l.info = kFloatComponents; }), drawn(2)},
      {"5 bits per component", with(rgb8, [](FakeLayout& l) { l.bpc = 5, l.bpp = 15; }), drawn(2)},
      {"32 bits per component", with(rgb8, [](FakeLayout& l) { l.bpc = 32, l.bpp = 96; }), drawn(2)},
      {"pixel not whole components", with(grey16, [](FakeLayout& l) { l.bpp = 24; }), drawn(2)},
      {"CMYK", with(rgb8, [](FakeLayout& l) { l.model = kColorModelCmyk, l.bpp = 32; }), drawn(2)},
      {"no colour space", with(rgb8, [](FakeLayout& l) { l.model = kColorModelNone; }), drawn(2)},
      {"indexed 16-bit", with(indexed, [](FakeLayout& l) { l.bpc = 16, l.bpp = 16; }), drawn(2)},
      {"indexed with alpha", with(indexed, [](FakeLayout& l) { l.info = kAlphaLast; }), drawn(2)},
      {"indexed without base", with(indexed, [](FakeLayout& l) { l.palette = {0, {}}; }), drawn(2)},
      {"indexed empty table", with(indexed, [](FakeLayout& l) { l.palette = {3, {}}; }), drawn(2)},
      {"indexed four-component base",
       with(indexed, [](FakeLayout& l) { l.palette = {4, {1, 2, 3, 4}}; }), drawn(2)},
      {"RGB with an unannounced fourth component", with(rgb8, [](FakeLayout& l) { l.bpp = 32; }),
       drawn(2)},
      {"alpha only",
       layout(8, 16, kAlphaOnly, kColorModelMonochrome, {1, 2, 3, 4}), drawn(2)},
      {"bytes cannot be copied", with(rgb8, [](FakeLayout& l) { l.copies = false; }), drawn(2)},
      {"too few bytes", with(rgb8, [](FakeLayout& l) { l.bytes.pop_back(); }), drawn(2)},
      {"last row short",
       with(layout(8, 24, kAlphaNone, kColorModelRgb, {1, 2, 3, 4, 5, 6, 7, 8}),
            [](FakeLayout& l) { l.width = 1, l.height = 2, l.row_bytes = 6; }),
       drawn(2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FakeSource source(1, c.layout);
    RgbImage out;
    std::string error;
    // Succeeds for the drawn layouts too, since falling back to drawing is not an error; only the
    // pixels tell the two paths apart.
    ASSERT_TRUE(decode_image_source(&source, out, &error)) << error;
    EXPECT_EQ(out.width, c.layout.width);
    EXPECT_EQ(out.height, c.layout.height);
    EXPECT_EQ(out.pixels, c.want);
  }
}

TEST(PictureDecode, SourceErrors) {
  // Both ways must be closed to reach the pixel-format message: the float flag turns away the
  // direct read, and draws = false the fallback.
  FakeLayout undrawable = layout(8, 24, pf::kFloatComponents, pf::kColorModelRgb, {1, 2, 3, 4, 5, 6});
  undrawable.draws = false;
  struct Case {
    const char* name;
    std::size_t count;
    std::optional<FakeLayout> layout;
    std::string message;
  };
  // The order of the checks shows here. "no picture" carries a layout, yet its count of 0 decides
  // first; a zero side is reported before any pixels are asked for.
  const Case cases[] = {
      {"no picture", 0, FakeLayout{}, "The file is not a picture this device can read."},
      {"not decodable", 1, std::nullopt, "The picture could not be decoded."},
      {"no width", 1, with(FakeLayout{}, [](FakeLayout& l) { l.width = 0; }), "The picture is empty."},
      {"no height", 1, with(FakeLayout{}, [](FakeLayout& l) { l.height = 0; }), "The picture is empty."},
      {"cannot be drawn", 1, undrawable, "This picture's pixel format cannot be read."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FakeSource source(c.count, c.layout);
    RgbImage out;
    out.height = 3;
    std::string error;
    EXPECT_FALSE(decode_image_source(&source, out, &error));
    EXPECT_EQ(error, c.message);
    EXPECT_EQ(out.height, 3);
  }
  // A null source is treated like one with a count of 0.
  RgbImage out;
  std::string error;
  EXPECT_FALSE(decode_image_source(nullptr, out, &error));
  EXPECT_EQ(error, "The file is not a picture this device can read.");
}

// --- Target size -----------------------------------------------------------------

TEST(PictureResize, SmartResize) {
  struct Case {
    std::int32_t h, w, factor;
    std::int64_t min_pixels, max_pixels;
    bool ok;
    std::int32_t out_h, out_w;
  };
  // Larger than any area in the rows that use it, so those rows never shrink and show the rounding
  // alone.
  constexpr std::int64_t kBig = std::int64_t{1} << 40;
  // Shrinking 1000 x 2000: rounding gives 992 x 1984, over 262144, so the ratio is sqrt(2000000 /
  // 262144), about 2.762; the sides become 362.0 and 724.1, which round down to 11 and 22 factors,
  // 352 x 704. Growing 10 x 20: rounding gives 0 x 32, so the ratio is sqrt(65536 / 200), about
  // 18.10; the sides become 181.0 and 362.0, which round up to 6 and 12 factors, 192 x 384. With a
  // budget of -5 the square root is NaN, which counts as 0 factors and is then raised to one.
  const Case cases[] = {
      {1, 1, 32, 1024, 262144, true, 32, 32},     // rounds to 0 x 0, below the least count
      {1, 1, 32, 0, 0, true, 0, 0},
      {1, 200, 32, 1024, 262144, true, 32, 480},  // a ratio of 200 is allowed
      {200, 1, 32, 1024, 262144, true, 480, 32},
      {1, 201, 32, 1024, 262144, false, 0, 0},
      {201, 1, 32, 1024, 262144, false, 0, 0},
      {48, 80, 32, 0, kBig, true, 64, 64},        // 1.5 and 2.5 factors: ties to even
      {16, 112, 32, 0, kBig, true, 0, 128},       // 0.5 and 3.5 factors
      {1000, 2000, 32, 1024, 262144, true, 352, 704},      // over the budget: shrinks
      {10, 20, 32, 65536, 262144, true, 192, 384},         // under the least count: grows
      {64, 64, 32, 4096, 4096, true, 64, 64},
      {512, 512, 32, 1024, 1024, true, 32, 32},
      {3000, 4000, 28, 3136, 12845056, true, 2996, 4004},
      {777, 333, 14, 1, 100000, true, 476, 196},
      {100, 100, 32, 0, -5, true, 32, 32},  // a negative budget leaves one factor per side
      {0, 10, 32, 0, kBig, false, 0, 0},
      {10, -1, 32, 0, kBig, false, 0, 0},
      {10, 10, 0, 0, kBig, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.h << "x" << c.w << " f" << c.factor << " [" << c.min_pixels
                                    << ", " << c.max_pixels << "]");
    // The result must not depend on the caller's rounding mode. If smart_resize did not switch to
    // nearest, 80 / 32 = 2.5 would become 3 factors under FE_UPWARD, giving 96 instead of 64, and
    // 48 / 32 = 1.5 would become 1 under FE_TOWARDZERO.
    for (int mode : {FE_TONEAREST, FE_UPWARD, FE_TOWARDZERO}) {
      std::fesetround(mode);
      // A value no row expects, so a refused call that wrote to its outputs would be noticed.
      std::int32_t h = -7;
      std::int32_t w = -7;
      const bool ok = smart_resize(c.h, c.w, c.factor, c.min_pixels, c.max_pixels, h, w);
      EXPECT_EQ(std::fegetround(), mode);  // restored
      // Set back before the remaining checks, so the changed mode reaches neither the next round
      // nor later tests.
      std::fesetround(FE_TONEAREST);
      EXPECT_EQ(ok, c.ok);
      EXPECT_EQ(h, c.ok ? c.out_h : -7);
      EXPECT_EQ(w, c.ok ? c.out_w : -7);
    }
  }
}

// --- Bicubic resampling -----------------------------------------------------------

// Against Pillow's bicubic resize of the same pictures (scripts/gen_picture_goldens):
// byte for byte.
TEST(PictureResize, BicubicMatchesPillow) {
  struct Case {
    const char* source;
    std::int32_t w, h, to_w, to_h;
  };
  // The rows cover each pass alone, both together, and growing one side while shrinking the other
  // (13 x 9 to 26 x 4). Shrinking widens the filter: 13 to 5 is a scale of 2.6, a support of 5.2
  // and room for 2 x 6 + 1 = 13 weights per output pixel. Growing, as in 13 to 29, keeps a support
  // of 2 and room for 5.
  const Case cases[] = {
      {"noise", 13, 9, 5, 4},    {"noise", 13, 9, 29, 17},   {"noise", 13, 9, 7, 9},  // width only
      {"noise", 13, 9, 13, 20},  // height only
      {"noise", 13, 9, 1, 1},    {"noise", 13, 9, 26, 4},    {"gradient", 16, 12, 4, 3},
      {"gradient", 16, 12, 3, 11}, {"gradient", 16, 12, 32, 24}, {"gradient", 16, 12, 16, 5},
      {"stripes", 40, 30, 9, 7}, {"stripes", 40, 30, 40, 1}, {"stripes", 40, 30, 1, 30},
      {"dot", 1, 1, 3, 2},       {"check", 2, 2, 5, 5},      {"check", 2, 2, 1, 3},
  };
  for (const Case& c : cases) {
    char stem[64];
    // Builds the fixture names: noise_13x9 is the source and noise_13x9_to_5x4 the expected
    // result, so a new row needs both files.
    std::snprintf(stem, sizeof stem, "%s_%dx%d", c.source, c.w, c.h);
    char target[96];
    std::snprintf(target, sizeof target, "%s_to_%dx%d", stem, c.to_w, c.to_h);
    SCOPED_TRACE(target);
    RgbImage src;
    src.width = c.w;
    src.height = c.h;
    src.pixels = read_bytes(kPictures + "resize/" + stem + ".rgb");
    // resize_bicubic trusts the stated size and indexes the pixels without checking, so a missing
    // or short fixture has to stop the test here.
    ASSERT_EQ(src.pixels.size(), static_cast<std::size_t>(c.w * c.h * 3));
    // Width comes before height here, the reverse of smart_resize.
    const RgbImage out = resize_bicubic(src, c.to_w, c.to_h);
    EXPECT_EQ(out.width, c.to_w);
    EXPECT_EQ(out.height, c.to_h);
    EXPECT_EQ(out.pixels, read_bytes(kPictures + "resize/" + target + ".rgb"));
  }
}

// Equal sizes return before any weights are computed, so the pixels come back without passing
// through the filter.
TEST(PictureResize, SameSizeIsACopy) {
  RgbImage src;
  src.width = 2;
  src.height = 1;
  src.pixels = {1, 2, 3, 250, 251, 252};
  const RgbImage out = resize_bicubic(src, 2, 1);
  EXPECT_EQ(out.width, 2);
  EXPECT_EQ(out.height, 1);
  EXPECT_EQ(out.pixels, src.pixels);
}

}  // namespace
}  // namespace kelvo
