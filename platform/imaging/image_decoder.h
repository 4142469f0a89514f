// image_decoder.h: the system image decoder, the stand-in for ImageIO and
// CoreGraphics.
//
// Picture reading in engine/base is written against a decoder that opens a
// source (a file or bytes), makes its first image, and describes that image's
// decoded pixels by their layout: bits per component, bits per pixel, bytes
// per row, a bitmap-info word (alpha kind and byte order), a colour model and,
// for indexed pictures, a palette. The reader takes bytes in layouts it knows
// directly and asks the decoder to draw anything else into 8-bit RGB.
//
//   std::unique_ptr<platform::ImageSource> src = platform::open_image_file(path);
//   if (src && src->count() > 0) {
//     std::unique_ptr<platform::DecodedImage> img = src->image(0);
//     ...  img->bits_per_pixel(), img->copy_pixels(bytes), img->draw_rgbx(...)
//   }
//
// The constants keep CoreGraphics' numbering so that the layout rules read the
// same on every platform. On Linux the decoders are libpng (PNG) and libjpeg
// (JPEG); their headers stay in this folder's .cpp files. Layouts reported:
//
//   file                         model       bpc    bpp        alpha   order
//   PNG grey (1, 2, 4 bits)      monochrome  8      8          none    -      (scaled to 8 bits)
//   PNG grey 8 / 16              monochrome  8/16   bpc        none    16-bit big
//   PNG grey + alpha             monochrome  8/16   2 x bpc    last    16-bit big
//   PNG RGB                      RGB         8/16   3 x bpc    none    16-bit big
//   PNG RGB + alpha              RGB         8/16   4 x bpc    last    16-bit big
//   PNG grey or RGB + tRNS       as above, with an alpha channel (last)
//   PNG palette (1 .. 8 bits)    indexed     8      8          none    -      (one index per byte)
//   PNG palette + tRNS           indexed     8      8          last    -      (so it is drawn)
//   JPEG grey / colour           mono / RGB  8      8 / 24     none    -
//   JPEG CMYK, YCCK              CMYK        8      32         none    -      (so it is drawn)
//
// Alpha in PNG is never premultiplied. Drawing composites over black and
// ignores gamma and colour profiles: pixels are taken as sRGB.
//
// Limits: a picture whose width or height exceeds 32768 or whose pixel count
// exceeds 2^26 is not decoded (`image` answers null), so that a small damaged
// file cannot make the reader allocate gigabytes.
//
// Threads: every object is thread-compatible; distinct objects may be used on
// distinct threads at once. Nothing here throws; failures are null or false.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kelvo::platform {

// Colour-space models (CGColorSpaceModel).
inline constexpr int kColorModelNone = -1;  // the image has no colour space
inline constexpr int kColorModelMonochrome = 0;
inline constexpr int kColorModelRgb = 1;
inline constexpr int kColorModelCmyk = 2;
inline constexpr int kColorModelIndexed = 5;

// Bitmap-info word (CGBitmapInfo): alpha kind in the low five bits, a flag for
// float components, the byte order in bits 12 to 14.
inline constexpr std::uint32_t kAlphaMask = 0x1F;
inline constexpr std::uint32_t kAlphaNone = 0;
inline constexpr std::uint32_t kAlphaPremultipliedLast = 1;
inline constexpr std::uint32_t kAlphaPremultipliedFirst = 2;
inline constexpr std::uint32_t kAlphaLast = 3;
inline constexpr std::uint32_t kAlphaFirst = 4;
inline constexpr std::uint32_t kAlphaNoneSkipLast = 5;
inline constexpr std::uint32_t kAlphaNoneSkipFirst = 6;
inline constexpr std::uint32_t kAlphaOnly = 7;
inline constexpr std::uint32_t kFloatComponents = 0x100;
inline constexpr std::uint32_t kByteOrderMask = 0x7000;
inline constexpr std::uint32_t kByteOrder16Little = 0x1000;
inline constexpr std::uint32_t kByteOrder32Little = 0x2000;
inline constexpr std::uint32_t kByteOrder16Big = 0x3000;
inline constexpr std::uint32_t kByteOrder32Big = 0x4000;

// Most pixels and most side length of a picture the decoders accept.
inline constexpr std::int64_t kMaxImagePixels = std::int64_t{1} << 26;
inline constexpr std::int64_t kMaxImageSide = 32768;

// The colour table of an indexed picture.
struct Palette {
  int base_components = 0;          // components of the base colour space; 0: no base space
  std::vector<std::uint8_t> table;  // entries one after another, `base_components` bytes each
};

// One decoded picture and the layout of its pixel bytes.
class DecodedImage {
 public:
  virtual ~DecodedImage();
  virtual std::int64_t width() const = 0;
  virtual std::int64_t height() const = 0;
  virtual int bits_per_component() const = 0;
  virtual int bits_per_pixel() const = 0;
  virtual std::size_t bytes_per_row() const = 0;
  virtual std::uint32_t bitmap_info() const = 0;
  virtual int color_model() const = 0;  // kColorModel*; kColorModelNone without a colour space
  // The pixel bytes, rows from top to bottom, each `bytes_per_row` apart.
  // False when they cannot be had.
  virtual bool copy_pixels(std::vector<std::uint8_t>& out) const = 0;
  // The colour table; meaningful only for the indexed model.
  virtual Palette palette() const = 0;
  // Draws the picture, composited over black, into `out`: height rows of
  // `bytes_per_row` bytes, 8-bit red, green, blue and a fourth byte left as
  // it was. False when the picture cannot be drawn.
  virtual bool draw_rgbx(std::uint8_t* out, std::size_t bytes_per_row) const = 0;
};

// A picture file or buffer as the decoder sees it.
class ImageSource {
 public:
  virtual ~ImageSource();
  // Pictures in the source: 1 for a PNG or JPEG, 0 for anything else.
  virtual std::size_t count() const = 0;
  // The picture at `index`, decoded; null when it cannot be decoded (damaged
  // or truncated data, unsupported variants, over the size limits).
  virtual std::unique_ptr<DecodedImage> image(std::size_t index) const = 0;
};

// A source over the file at `path`; null when the file cannot be read (it
// does not exist, it is a folder, reading fails).
std::unique_ptr<ImageSource> open_image_file(const std::string& path);
// A source over a copy of the bytes; null only when `bytes` is null with a
// non-zero length.
std::unique_ptr<ImageSource> open_image_bytes(const std::uint8_t* bytes, std::size_t length);

}  // namespace kelvo::platform
