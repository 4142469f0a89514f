// jpeg_codec.cpp: JPEG pictures through libjpeg.
//
// libjpeg reports errors through its error manager, which here jumps back to
// the setjmp point of `jpeg_run`. As in png_codec.cpp that function owns no
// object with a destructor: the decompressor, the error manager and the output
// live in a `JpegJob` owned by the caller.
//
// Warnings are ignored except those saying that the scans ran out of data
// (the file ends early, or a marker stands where coded rows should be):
// libjpeg would fill the missing rows itself, and a picture with invented rows
// is reported as damaged instead.
#include <cstdio>  // jpeglib.h needs FILE and size_t declared first
#include <jpeglib.h>
#include <jerror.h>

#include <csetjmp>
#include <memory>
#include <new>

#include "platform/imaging/codecs.h"

namespace kelvo::platform::codec {
namespace {

struct JpegJob {
  jpeg_error_mgr errors;  // first member: the error callbacks cast back to the job
  std::jmp_buf jump;
  jpeg_decompress_struct cinfo;
  const std::vector<std::uint8_t>* file = nullptr;
  Native* native = nullptr;
  bool in_scans = false;  // an early end of data now means lost rows
};

[[noreturn]] void fail(j_common_ptr cinfo) {
  std::longjmp(reinterpret_cast<JpegJob*>(cinfo->err)->jump, 1);
}

void message(j_common_ptr cinfo, int level) {
  auto* job = reinterpret_cast<JpegJob*>(cinfo->err);
  const int code = cinfo->err->msg_code;
  if (level < 0 && job->in_scans && (code == JWRN_JPEG_EOF || code == JWRN_HIT_MARKER)) fail(cinfo);
}

void quiet(j_common_ptr) {}

void jpeg_read_all(JpegJob* job) {
  j_decompress_ptr cinfo = &job->cinfo;
  jpeg_mem_src(cinfo, job->file->data(), static_cast<unsigned long>(job->file->size()));
  jpeg_read_header(cinfo, TRUE);
  if (!within_limits(cinfo->image_width, cinfo->image_height)) ERREXIT(cinfo, JERR_IMAGE_TOO_BIG);
  Native& n = *job->native;
  switch (cinfo->jpeg_color_space) {
    case JCS_GRAYSCALE:
      cinfo->out_color_space = JCS_GRAYSCALE;
      n.color_model = kColorModelMonochrome;
      break;
    case JCS_CMYK:
    case JCS_YCCK:
      cinfo->out_color_space = JCS_CMYK;
      n.color_model = kColorModelCmyk;
      break;
    default:
      cinfo->out_color_space = JCS_RGB;
      n.color_model = kColorModelRgb;
      break;
  }
  // From here on coded rows are read: a progressive file is read whole
  // inside jpeg_start_decompress.
  job->in_scans = true;
  jpeg_start_decompress(cinfo);
  const std::size_t row_bytes =
      static_cast<std::size_t>(cinfo->output_width) * static_cast<std::size_t>(cinfo->output_components);
  bool allocated = true;
  try {
    n.pixels.assign(row_bytes * cinfo->output_height, 0);
  } catch (const std::bad_alloc&) {
    allocated = false;
  }
  if (!allocated) ERREXIT(cinfo, JERR_OUT_OF_MEMORY);  // outside the handler: it jumps
  n.width = cinfo->output_width;
  n.height = cinfo->output_height;
  n.bits_per_component = 8;
  n.bits_per_pixel = 8 * cinfo->output_components;
  n.bytes_per_row = row_bytes;
  n.bitmap_info = kAlphaNone;
  n.inverted_cmyk = cinfo->out_color_space == JCS_CMYK && cinfo->saw_Adobe_marker;
  while (cinfo->output_scanline < cinfo->output_height) {
    JSAMPROW row = n.pixels.data() + static_cast<std::size_t>(cinfo->output_scanline) * row_bytes;
    jpeg_read_scanlines(cinfo, &row, 1);
  }
  // Not jpeg_finish_decompress: what follows the last scan is not needed.
}

bool jpeg_run(JpegJob* job) {
  job->cinfo.err = jpeg_std_error(&job->errors);
  job->errors.error_exit = fail;
  job->errors.emit_message = message;
  job->errors.output_message = quiet;
  if (setjmp(job->jump)) {
    jpeg_destroy_decompress(&job->cinfo);
    return false;
  }
  jpeg_create_decompress(&job->cinfo);
  jpeg_read_all(job);
  jpeg_destroy_decompress(&job->cinfo);
  return true;
}

}  // namespace

bool is_jpeg(const std::vector<std::uint8_t>& file) {
  return file.size() >= 3 && file[0] == 0xFF && file[1] == 0xD8 && file[2] == 0xFF;
}

bool jpeg_read_native(const std::vector<std::uint8_t>& file, Native& out) {
  auto job = std::make_unique<JpegJob>();
  job->file = &file;
  job->native = &out;
  return jpeg_run(job.get());
}

}  // namespace kelvo::platform::codec
