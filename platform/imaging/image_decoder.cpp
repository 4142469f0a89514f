// image_decoder.cpp: sources over files and bytes, and the decoded pictures
// of the PNG and JPEG codecs (codecs.h).
#include "platform/imaging/image_decoder.h"

#include <sys/stat.h>

#include <cstdio>
#include <new>

#include "platform/imaging/codecs.h"

namespace kelvo::platform {

// Defined out of line so that the vtables of both interfaces have one home here instead of a copy
// in each file that includes the header.
DecodedImage::~DecodedImage() = default;
ImageSource::~ImageSource() = default;

namespace codec {

// The side checks come first and short-circuit, so the product is at most 2^30 and cannot
// overflow. 32768 x 2048 is exactly 2^26 and passes; 32768 x 2049 does not. A zero side passes
// too.
bool within_limits(std::int64_t width, std::int64_t height) {
  return width >= 0 && height >= 0 && width <= kMaxImageSide && height <= kMaxImageSide &&
         width * height <= kMaxImagePixels;
}

}  // namespace codec

namespace {

using File = std::shared_ptr<const std::vector<std::uint8_t>>;

// Over black: a channel c with alpha a becomes c * a / 255, rounded.
std::uint8_t over_black(std::uint32_t c, std::uint32_t a) {
  // Adding 127 before dividing rounds to nearest: c = 200, a = 128 gives 25727 / 255 = 100. With a
  // = 255 the channel comes back unchanged, and the result never exceeds 255.
  return static_cast<std::uint8_t>((c * a + 127) / 255);
}

// Keeps the decoded native pixels and a share of the encoded file. The layout getters and
// copy_pixels answer from the former; drawing a PNG decodes the file a second time, while a JPEG
// is drawn from the native pixels.
class CodecImage final : public DecodedImage {
 public:
  CodecImage(File file, codec::Native native) : file_(std::move(file)), n_(std::move(native)) {}

  std::int64_t width() const override { return n_.width; }
  std::int64_t height() const override { return n_.height; }
  int bits_per_component() const override { return n_.bits_per_component; }
  int bits_per_pixel() const override { return n_.bits_per_pixel; }
  std::size_t bytes_per_row() const override { return n_.bytes_per_row; }
  std::uint32_t bitmap_info() const override { return n_.bitmap_info; }
  int color_model() const override { return n_.color_model; }
  Palette palette() const override { return n_.palette; }

  bool copy_pixels(std::vector<std::uint8_t>& out) const override {
    try {
      out = n_.pixels;
    } catch (const std::bad_alloc&) {
      return false;
    }
    return true;
  }

  bool draw_rgbx(std::uint8_t* out, std::size_t bytes_per_row) const override {
    const auto w = static_cast<std::size_t>(n_.width);
    const auto h = static_cast<std::size_t>(n_.height);
    // Rows may be wider than the picture but not narrower; bytes past w * 4 in a row are not
    // written.
    if (bytes_per_row < w * 4) return false;
    // Native PNG pixels may be palette indices, 16-bit samples or grey with alpha; decoding again
    // to RGBA leaves a single layout to composite.
    if (codec::is_png(*file_)) {
      std::vector<std::uint8_t> rgba;
      try {
        if (!codec::png_read_rgba(*file_, rgba)) return false;
      } catch (const std::bad_alloc&) {
        return false;
      }
      for (std::size_t y = 0; y < h; ++y) {
        for (std::size_t x = 0; x < w; ++x) {
          const std::uint8_t* p = rgba.data() + (y * w + x) * 4;
          std::uint8_t* q = out + y * bytes_per_row + x * 4;
          // Stops at three channels: p[3] is used as the alpha, and the fourth output byte keeps
          // its value.
          for (int c = 0; c < 3; ++c) q[c] = over_black(p[c], p[3]);
        }
      }
      return true;
    }
    // JPEG: opaque grey, RGB or CMYK, 8 bits per component.
    const std::size_t k = static_cast<std::size_t>(n_.bits_per_pixel / 8);
    for (std::size_t y = 0; y < h; ++y) {
      for (std::size_t x = 0; x < w; ++x) {
        const std::uint8_t* p = n_.pixels.data() + y * n_.bytes_per_row + x * k;
        std::uint8_t* q = out + y * bytes_per_row + x * 4;
        if (k == 1) {
          q[0] = q[1] = q[2] = p[0];
        } else if (k == 3) {
          q[0] = p[0];
          q[1] = p[1];
          q[2] = p[2];
        } else {
          // Ink to light: each channel is (1 - ink) x (1 - black). Inverted
          // files store 255 - ink, so the stored values are the light already.
          for (int c = 0; c < 3; ++c) {
            // Plain ink 55 with black 127 gives light 200 and white 128, hence 100. An inverted
            // file stores 200 and 128 directly and reaches the same 100.
            const std::uint32_t light = n_.inverted_cmyk ? p[c] : 255u - p[c];
            const std::uint32_t white = n_.inverted_cmyk ? p[3] : 255u - p[3];
            q[c] = over_black(light, white);
          }
        }
      }
    }
    return true;
  }

 private:
  File file_;
  codec::Native n_;
};

// Holds the encoded bytes and decodes anew on each image() call, caching nothing.
class CodecSource final : public ImageSource {
 public:
  explicit CodecSource(File file) : file_(std::move(file)) {}

  std::size_t count() const override {
    // Judged by file type alone, so a damaged or oversized picture still counts as 1 and fails in
    // image().
    return codec::is_png(*file_) || codec::is_jpeg(*file_) ? 1 : 0;
  }

  std::unique_ptr<DecodedImage> image(std::size_t index) const override {
    if (index != 0 || count() == 0) return nullptr;
    try {
      codec::Native native;
      // The count() check above leaves only PNG and JPEG, so whatever is not PNG goes to the JPEG
      // reader.
      const bool ok = codec::is_png(*file_) ? codec::png_read_native(*file_, native)
                                            : codec::jpeg_read_native(*file_, native);
      if (!ok) return nullptr;
      // The image shares ownership of the file bytes, so it stays usable after its source is
      // destroyed.
      return std::make_unique<CodecImage>(file_, std::move(native));
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
  }

 private:
  File file_;
};

}  // namespace

std::unique_ptr<ImageSource> open_image_file(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return nullptr;
  struct stat st {};
  // Opening a folder for reading can succeed, so the file type has to be checked explicitly.
  if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) {
    std::fclose(f);
    return nullptr;
  }
  auto bytes = std::make_shared<std::vector<std::uint8_t>>();
  bool ok = true;
  try {
    // The size only spares reallocations; the loop below reads until fread returns 0, whatever
    // length was reported.
    bytes->reserve(static_cast<std::size_t>(st.st_size));
    std::uint8_t chunk[65536];
    std::size_t got = 0;
    while ((got = std::fread(chunk, 1, sizeof chunk, f)) > 0) bytes->insert(bytes->end(), chunk, chunk + got);
    // fread returns 0 both at the end and on an error; without this check a partly read file would
    // pass as whole.
    ok = std::ferror(f) == 0;
  } catch (const std::bad_alloc&) {
    // Falls through to the shared fclose rather than returning, so the handle is closed on this
    // path too.
    ok = false;
  }
  std::fclose(f);
  if (!ok) return nullptr;
  return std::make_unique<CodecSource>(std::move(bytes));
}

std::unique_ptr<ImageSource> open_image_bytes(const std::uint8_t* bytes, std::size_t length) {
  if (bytes == nullptr && length != 0) return nullptr;
  try {
    // The source owns this copy, so the caller may free or change its buffer once the call
    // returns.
    auto copy = std::make_shared<std::vector<std::uint8_t>>(bytes, bytes + length);
    return std::make_unique<CodecSource>(std::move(copy));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace kelvo::platform
