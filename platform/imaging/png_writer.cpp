// png_writer.cpp: PNG files through libpng.
//
// libpng reports errors by longjmp to the setjmp point; as in png_codec.cpp,
// the function that calls setjmp (`png_write_all`) owns no object with a
// destructor and reads no local it changes after the jump.
#include <fcntl.h>
#include <png.h>
#include <unistd.h>

#include <csetjmp>
#include <cstdio>
#include <vector>

#include "platform/imaging/image_decoder.h"
#include "platform/imaging/image_encoder.h"

namespace kelvo::platform {
namespace {

[[noreturn]] void fail(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void ignore_warning(png_structp, png_const_charp) {}

// True when every row went out and the file was flushed.
bool png_write_all(std::FILE* file, const std::uint8_t* rgba, int width, int height, png_bytep* rows) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, fail, ignore_warning);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_init_io(png, file);
  png_set_compression_level(png, 3);  // pictures are written per look: speed over size
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
               PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  for (int y = 0; y < height; ++y) {
    rows[y] = const_cast<png_bytep>(rgba + static_cast<std::size_t>(y) * width * 4);
  }
  png_set_rows(png, info, rows);
  png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

bool write_png_file(const std::string& path, const std::uint8_t* rgba, int width, int height) {
  if (rgba == nullptr || width < 1 || height < 1 || width > kMaxImageSide || height > kMaxImageSide) return false;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  std::FILE* file = ::fdopen(fd, "wb");
  if (file == nullptr) {
    ::close(fd);
    ::unlink(path.c_str());
    return false;
  }
  std::vector<png_bytep> rows(static_cast<std::size_t>(height));
  bool ok = png_write_all(file, rgba, width, height, rows.data());
  ok = std::fflush(file) == 0 && ok;
  ok = ::fsync(fd) == 0 && ok;
  ok = std::fclose(file) == 0 && ok;
  if (!ok) ::unlink(path.c_str());
  return ok;
}

}  // namespace kelvo::platform
