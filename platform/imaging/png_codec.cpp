// png_codec.cpp: PNG pictures through libpng.
//
// libpng reports errors by longjmp to the setjmp point of the reading
// function. To keep that well defined in C++, the function that calls setjmp
// (`png_run`) owns no object with a destructor and changes no local it reads
// after the jump: everything it fills lives in a `PngJob` owned by its caller,
// and the only frames a jump crosses are libpng's own and `read_bytes`.
#include <png.h>

#include <csetjmp>
#include <cstring>
#include <new>

#include "platform/imaging/codecs.h"

namespace kelvo::platform::codec {
namespace {

struct PngJob {
  const std::vector<std::uint8_t>* file = nullptr;
  std::size_t at = 0;     // read position in `file`
  bool rgba = false;      // expand to 8-bit RGBA instead of the stored layout
  Native* native = nullptr;
  std::vector<std::uint8_t>* rgba_out = nullptr;
  std::vector<png_bytep> rows;
};

void read_bytes(png_structp png, png_bytep out, std::size_t n) {
  auto* job = static_cast<PngJob*>(png_get_io_ptr(png));
  if (n > job->file->size() - job->at) png_error(png, "truncated");
  std::memcpy(out, job->file->data() + job->at, n);
  job->at += n;
}

[[noreturn]] void fail(png_structp png, png_const_charp /*message*/) { png_longjmp(png, 1); }

void ignore_warning(png_structp, png_const_charp) {}

// Reads the header, sets the transforms for the job's layout, describes the
// result in `native` (stored layout) and reads every row.
void png_read_all(png_structp png, png_infop info, PngJob* job) {
  png_set_user_limits(png, kMaxImageSide, kMaxImageSide);
  png_set_benign_errors(png, 1);  // e.g. an index beyond the palette reads as its entry, black
  png_set_read_fn(png, job, read_bytes);
  png_read_info(png, info);
  const png_uint_32 width = png_get_image_width(png, info);
  const png_uint_32 height = png_get_image_height(png, info);
  if (!within_limits(width, height)) png_error(png, "too large");
  const int color_type = png_get_color_type(png, info);
  const int depth = png_get_bit_depth(png, info);
  const bool transparency = png_get_valid(png, info, PNG_INFO_tRNS) != 0;

  if (job->rgba) {
    png_set_expand(png);
    png_set_scale_16(png);
    png_set_gray_to_rgb(png);
    png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
  } else if (color_type == PNG_COLOR_TYPE_PALETTE) {
    if (depth < 8) png_set_packing(png);
  } else {
    if (depth < 8) png_set_expand_gray_1_2_4_to_8(png);
    if (transparency) png_set_tRNS_to_alpha(png);
  }
  png_set_interlace_handling(png);
  png_read_update_info(png, info);

  const std::size_t row_bytes = png_get_rowbytes(png, info);
  const int channels = png_get_channels(png, info);
  const int out_depth = png_get_bit_depth(png, info);
  std::vector<std::uint8_t>& pixels = job->rgba ? *job->rgba_out : job->native->pixels;
  if (job->rgba && (channels != 4 || out_depth != 8)) png_error(png, "unexpected layout");
  bool allocated = true;
  try {
    pixels.assign(row_bytes * height, 0);
    job->rows.resize(height);
  } catch (const std::bad_alloc&) {
    allocated = false;
  }
  if (!allocated) png_error(png, "out of memory");  // outside the handler: it jumps
  for (png_uint_32 y = 0; y < height; ++y) job->rows[y] = pixels.data() + y * row_bytes;

  if (!job->rgba) {
    Native& n = *job->native;
    n.width = width;
    n.height = height;
    n.bits_per_component = out_depth;
    n.bits_per_pixel = channels * out_depth;
    n.bytes_per_row = row_bytes;
    std::uint32_t alpha = kAlphaNone;
    if (color_type == PNG_COLOR_TYPE_PALETTE) {
      n.color_model = kColorModelIndexed;
      if (transparency) alpha = kAlphaLast;
      png_colorp entries = nullptr;
      int count = 0;
      if (png_get_PLTE(png, info, &entries, &count) != 0 && count > 0) {
        n.palette.base_components = 3;
        for (int i = 0; i < count; ++i) {
          n.palette.table.insert(n.palette.table.end(),
                                 {entries[i].red, entries[i].green, entries[i].blue});
        }
      }
    } else {
      n.color_model = (color_type & PNG_COLOR_MASK_COLOR) != 0 ? kColorModelRgb : kColorModelMonochrome;
      if (channels == 2 || channels == 4) alpha = kAlphaLast;
    }
    n.bitmap_info = alpha | (out_depth == 16 ? kByteOrder16Big : 0);
  }
  // Trailing chunks after the image data are not read: a file cut short
  // after its last row still gives its picture.
  png_read_image(png, job->rows.data());
}

bool png_run(PngJob* job) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, fail, ignore_warning);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_read_all(png, info, job);
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

}  // namespace

bool is_png(const std::vector<std::uint8_t>& file) {
  return file.size() >= 8 && png_sig_cmp(file.data(), 0, 8) == 0;
}

bool png_read_native(const std::vector<std::uint8_t>& file, Native& out) {
  PngJob job;
  job.file = &file;
  job.native = &out;
  return png_run(&job);
}

bool png_read_rgba(const std::vector<std::uint8_t>& file, std::vector<std::uint8_t>& rgba) {
  PngJob job;
  job.file = &file;
  job.rgba = true;
  job.rgba_out = &rgba;
  return png_run(&job);
}

}  // namespace kelvo::platform::codec
