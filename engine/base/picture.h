// picture.h: the engine's picture record, decoding picture files into it, and
// the resizing that vision encoders need.
//
//   RgbImage img;
//   std::string error;
//   if (!decode_image_file(path, img, &error)) ...  // error is a sentence for the user
//   std::int32_t h = 0, w = 0;
//   if (smart_resize(img.height, img.width, 32, 1024, 1024 * 256, h, w)) {
//     RgbImage small = resize_bicubic(img, w, h);
//   }
//
// Decoding goes through the system image decoder (platform/imaging). Pixels in
// the common layouts (8- and 16-bit grey and RGB, with or without alpha, and
// 8-bit indexed) are read directly from the decoder's bytes; any other layout
// is drawn by the decoder into 8-bit RGB, composited over black. Alpha read
// directly is dropped, except that premultiplied colours are divided back.
//
// Every function is free and stateless and may run on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kelvo {

namespace platform {
class ImageSource;  // platform/imaging/image_decoder.h
}  // namespace platform

// A picture: rows top to bottom, pixels left to right, each red, green, blue,
// 8 bits apiece, rows packed. Valid when pixels.size() == width * height * 3.
struct RgbImage {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::vector<std::uint8_t> pixels;
};

// The decoders answer false on failure, leave `out` untouched, and store one
// of these sentences in `*error` when `error` is not null; they never throw:
//   "Bad picture path."                       (empty, or holds a NUL byte)
//   "The picture file could not be opened: " + path
//   "The file is not a picture this device can read."
//   "The picture could not be decoded."       (damaged, truncated, too large)
//   "The picture is empty."
//   "This picture's pixel format cannot be read."
bool decode_image_file(const std::string& path, RgbImage& out, std::string* error);
bool decode_image_bytes(const std::uint8_t* bytes, std::size_t length, RgbImage& out,
                        std::string* error);
// The common tail of both: decodes the first picture of `source` (null counts
// as a source without pictures).
bool decode_image_source(const platform::ImageSource* source, RgbImage& out, std::string* error);

// A target size for a picture of h x w: both sides multiples of `factor`,
// close to the original shape, with an area between the pixel budgets:
//   1. the sides are rounded to the nearest multiple of the factor, ties to
//      even (48 and 80 with factor 32 both become 64);
//   2. over `max_pixels`, both sides shrink by the same ratio and round down
//      to multiples of the factor (at least one factor each);
//   3. otherwise, under `min_pixels`, both sides grow by the same ratio and
//      round up to multiples of the factor.
// False (outputs untouched) when a side or the factor is below 1, or when the
// longer side is more than 200 times the shorter.
bool smart_resize(std::int32_t height, std::int32_t width, std::int32_t factor,
                  std::int64_t min_pixels, std::int64_t max_pixels, std::int32_t& out_height,
                  std::int32_t& out_width);

// The picture resampled to width x height with the Keys cubic (a = -0.5),
// separably, in fixed point with 22 fractional bits; the same size gives a
// copy. REQUIRES: a valid picture, width >= 1, height >= 1.
RgbImage resize_bicubic(const RgbImage& image, std::int32_t width, std::int32_t height);

}  // namespace kelvo
