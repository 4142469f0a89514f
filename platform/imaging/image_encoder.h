// image_encoder.h: writing pictures to files, the stand-in for ImageIO's
// image destinations. PNG through libpng (its header stays in
// png_writer.cpp).
//
//   if (!platform::write_png_file("/looks/look-1.png", rgba, 800, 600)) ...
//
// Thread-compatible: distinct calls may run on distinct threads at once.
// Nothing here throws.
#pragma once

#include <cstdint>
#include <string>

namespace kelvo::platform {

// Writes `rgba` (8-bit red, green, blue, alpha, not premultiplied; `height`
// rows of `width` x 4 bytes, top row first) as an 8-bit RGBA PNG file at
// `path`. The file is created exclusively: false when it already exists, when
// it cannot be created, or when the write does not complete (the partial file
// is then removed). Width and height must be 1 to 32768.
bool write_png_file(const std::string& path, const std::uint8_t* rgba, int width, int height);

}  // namespace kelvo::platform
