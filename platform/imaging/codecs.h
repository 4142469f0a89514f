// codecs.h: the file-format decoders behind image_decoder.cpp (internal to
// platform/imaging). Each reads a whole file held in memory; none throws.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/imaging/image_decoder.h"

namespace kelvo::platform::codec {

// A picture decoded in the layout the file stores it in (see the table in
// image_decoder.h).
struct Native {
  std::int64_t width = 0;
  std::int64_t height = 0;
  int bits_per_component = 8;
  int bits_per_pixel = 0;
  std::size_t bytes_per_row = 0;
  std::uint32_t bitmap_info = 0;
  int color_model = kColorModelNone;
  std::vector<std::uint8_t> pixels;  // height rows of bytes_per_row
  Palette palette;                   // indexed pictures only
  bool inverted_cmyk = false;        // JPEG CMYK stored inverted (Adobe marker)
};

bool is_png(const std::vector<std::uint8_t>& file);
bool is_jpeg(const std::vector<std::uint8_t>& file);

// False for damaged or truncated data and for pictures over the size limits.
bool png_read_native(const std::vector<std::uint8_t>& file, Native& out);
// The picture as 8-bit RGBA rows of width x 4 bytes (palettes and
// transparency expanded, 16-bit samples rounded to 8 bits, grey to RGB).
bool png_read_rgba(const std::vector<std::uint8_t>& file, std::vector<std::uint8_t>& rgba);

// A JPEG's pixels: grey, RGB or CMYK, 8 bits per component. A file that ends
// before its last scan line counts as damaged.
bool jpeg_read_native(const std::vector<std::uint8_t>& file, Native& out);

// Whether a width and height are within the decoders' limits.
bool within_limits(std::int64_t width, std::int64_t height);

}  // namespace kelvo::platform::codec
