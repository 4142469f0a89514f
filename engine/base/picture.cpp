// picture.cpp: decoding pictures into RgbImage, the target-size rule and the
// bicubic resampler.
//
// Direct read. The decoder describes its pixels by bits per component (bpc),
// bits per pixel (bpp), bytes per row, a bitmap-info word (alpha kind in bits
// 0-4, float flag 0x100, byte order in bits 12-14) and a colour model. The
// bytes are read as they are when all of these hold, else the decoder draws:
//
//   no float components; bpc 8 or 16; bpp a multiple of bpc
//   model monochrome (0) or RGB (1), or indexed (5) with bpc 8 and bpp 8
//   bpp / bpc == colours + (alpha kind != 0)   colours: 3 for RGB, else 1
//   alpha kind is not 7 (alpha only)
//   the bytes can be copied and hold (height - 1) x bytes per row + width x bpp / 8
//   indexed: a base colour space of 1 or 3 components and a non-empty table
//
// Within a pixel: 8-bit pixels of 4 bytes in 32-bit little-endian order are
// reversed first; a 16-bit component reads as its high byte (the second byte
// in 16-bit little-endian order, else the first); alpha kinds 2, 4 and 6 put
// alpha first, the others after the colours; premultiplied colours (kinds 1
// and 2) are divided back, c' = min(255, (c x 255 + a / 2) / a), black for
// a = 0; other alpha is dropped.
//
// Resampling is Pillow's fixed-point scheme for its bicubic filter, so the
// two give identical bytes (scripts/gen_picture_goldens checks against it).
#include "engine/base/picture.h"

#include <algorithm>
#include <cfenv>
#include <cmath>
#include <limits>
#include <memory>
#include <new>

#include "platform/imaging/image_decoder.h"

namespace kelvo {
namespace {

namespace pf = platform;

void set_error(std::string* error, std::string message) {
  if (error != nullptr) *error = std::move(message);
}

// Reads the decoded bytes directly into `out`; false when the layout is not
// one of those the file comment lists (the caller then draws).
bool read_direct(const pf::DecodedImage& img, std::int32_t w, std::int32_t h, RgbImage& out) {
  const int bpc = img.bits_per_component();
  const int bpp = img.bits_per_pixel();
  const std::size_t row_bytes = img.bytes_per_row();
  const std::uint32_t info = img.bitmap_info();
  const int model = img.color_model();
  const int colours = model == pf::kColorModelRgb ? 3 : 1;
  const std::uint32_t alpha = info & pf::kAlphaMask;
  const std::uint32_t order = info & pf::kByteOrderMask;
  const bool indexed = model == pf::kColorModelIndexed;

  if ((info & pf::kFloatComponents) != 0) return false;
  if (bpc != 8 && bpc != 16) return false;
  if (bpp <= 0 || bpp % bpc != 0) return false;
  if (model != pf::kColorModelMonochrome && model != pf::kColorModelRgb &&
      !(indexed && bpc == 8 && bpp == 8)) {
    return false;
  }
  const int components = bpp / bpc;
  if (components != (alpha != pf::kAlphaNone ? colours + 1 : colours)) return false;
  if (alpha == pf::kAlphaOnly) return false;

  std::vector<std::uint8_t> bytes;
  if (!img.copy_pixels(bytes)) return false;
  const std::size_t pixel_bytes = static_cast<std::size_t>(bpp / 8);
  const auto uw = static_cast<std::size_t>(w);
  const auto uh = static_cast<std::size_t>(h);
  // (h - 1) x row bytes + w x pixel bytes, without overflow.
  if (row_bytes != 0 && uh - 1 > (std::numeric_limits<std::size_t>::max() - uw * pixel_bytes) / row_bytes) {
    return false;
  }
  if (bytes.size() < (uh - 1) * row_bytes + uw * pixel_bytes) return false;

  std::uint8_t palette[256][3] = {};
  if (indexed) {
    const pf::Palette p = img.palette();
    const auto k = static_cast<std::size_t>(p.base_components);
    if ((k != 1 && k != 3) || p.table.size() < k) return false;
    const std::size_t entries = std::min<std::size_t>(p.table.size() / k, 256);
    for (std::size_t i = 0; i < entries; ++i) {
      for (std::size_t c = 0; c < 3; ++c) palette[i][c] = p.table[i * k + (k == 1 ? 0 : c)];
    }
  }

  const bool reverse = bpc == 8 && order == pf::kByteOrder32Little && pixel_bytes == 4;
  const std::size_t high = bpc == 16 && order == pf::kByteOrder16Little ? 1 : 0;
  const bool alpha_first = alpha == pf::kAlphaPremultipliedFirst || alpha == pf::kAlphaFirst ||
                           alpha == pf::kAlphaNoneSkipFirst;
  const bool premultiplied = alpha == pf::kAlphaPremultipliedLast || alpha == pf::kAlphaPremultipliedFirst;
  const int first = alpha_first ? 1 : 0;
  const int alpha_at = alpha_first ? 0 : colours;

  out.width = w;
  out.height = h;
  out.pixels.assign(uw * uh * 3, 0);
  std::uint8_t px[8];  // at most 4 components of 16 bits
  for (std::size_t y = 0; y < uh; ++y) {
    const std::uint8_t* row = bytes.data() + y * row_bytes;
    for (std::size_t x = 0; x < uw; ++x) {
      std::copy_n(row + x * pixel_bytes, pixel_bytes, px);
      if (reverse) std::reverse(px, px + 4);
      auto component = [&](int i) -> std::uint32_t {
        return bpc == 8 ? px[i] : px[2 * static_cast<std::size_t>(i) + high];
      };
      std::uint32_t rgb[3];
      if (indexed) {
        const std::uint8_t* e = palette[component(first)];
        rgb[0] = e[0];
        rgb[1] = e[1];
        rgb[2] = e[2];
      } else if (colours == 3) {
        for (int c = 0; c < 3; ++c) rgb[c] = component(first + c);
      } else {
        rgb[0] = rgb[1] = rgb[2] = component(first);
      }
      if (premultiplied) {
        const std::uint32_t a = component(alpha_at);
        for (std::uint32_t& c : rgb) c = a == 0 ? 0 : std::min<std::uint32_t>(255, (c * 255 + a / 2) / a);
      }
      std::uint8_t* o = out.pixels.data() + (y * uw + x) * 3;
      for (int c = 0; c < 3; ++c) o[c] = static_cast<std::uint8_t>(rgb[c]);
    }
  }
  return true;
}

// The decoder draws the picture over black into 8-bit RGBX; RGB is kept.
bool read_drawn(const pf::DecodedImage& img, std::int32_t w, std::int32_t h, RgbImage& out) {
  const auto uw = static_cast<std::size_t>(w);
  const auto uh = static_cast<std::size_t>(h);
  std::vector<std::uint8_t> rgbx(uw * uh * 4, 0);
  if (!img.draw_rgbx(rgbx.data(), uw * 4)) return false;
  out.width = w;
  out.height = h;
  out.pixels.resize(uw * uh * 3);
  for (std::size_t i = 0; i < uw * uh; ++i) std::copy_n(&rgbx[i * 4], 3, &out.pixels[i * 3]);
  return true;
}

}  // namespace

bool decode_image_source(const platform::ImageSource* source, RgbImage& out, std::string* error) {
  try {
    if (source == nullptr || source->count() == 0) {
      set_error(error, "The file is not a picture this device can read.");
      return false;
    }
    const std::unique_ptr<pf::DecodedImage> img = source->image(0);
    if (!img) {
      set_error(error, "The picture could not be decoded.");
      return false;
    }
    const std::int64_t w = img->width();
    const std::int64_t h = img->height();
    if (w <= 0 || h <= 0) {
      set_error(error, "The picture is empty.");
      return false;
    }
    if (w > std::numeric_limits<std::int32_t>::max() || h > std::numeric_limits<std::int32_t>::max()) {
      set_error(error, "The picture could not be decoded.");
      return false;
    }
    RgbImage result;
    const auto w32 = static_cast<std::int32_t>(w);
    const auto h32 = static_cast<std::int32_t>(h);
    if (!read_direct(*img, w32, h32, result) && !read_drawn(*img, w32, h32, result)) {
      set_error(error, "This picture's pixel format cannot be read.");
      return false;
    }
    out = std::move(result);
    return true;
  } catch (const std::bad_alloc&) {
    set_error(error, "The picture could not be decoded.");
    return false;
  }
}

bool decode_image_file(const std::string& path, RgbImage& out, std::string* error) {
  if (path.empty() || path.find('\0') != std::string::npos) {
    set_error(error, "Bad picture path.");
    return false;
  }
  const std::unique_ptr<pf::ImageSource> source = pf::open_image_file(path);
  if (!source) {
    set_error(error, "The picture file could not be opened: " + path);
    return false;
  }
  return decode_image_source(source.get(), out, error);
}

bool decode_image_bytes(const std::uint8_t* bytes, std::size_t length, RgbImage& out,
                        std::string* error) {
  const std::unique_ptr<pf::ImageSource> source = pf::open_image_bytes(bytes, length);
  return decode_image_source(source.get(), out, error);
}

// --- Target size ---------------------------------------------------------------

namespace {

// A double as a 64-bit integer: NaN gives 0, values beyond the range saturate.
std::int64_t to_int64(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
  if (v <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

// Restores the floating-point rounding mode when it goes out of scope.
class NearestRounding {
 public:
  NearestRounding() : saved_(std::fegetround()) { std::fesetround(FE_TONEAREST); }
  ~NearestRounding() { std::fesetround(saved_); }
  NearestRounding(const NearestRounding&) = delete;
  NearestRounding& operator=(const NearestRounding&) = delete;

 private:
  int saved_;
};

}  // namespace

bool smart_resize(std::int32_t height, std::int32_t width, std::int32_t factor,
                  std::int64_t min_pixels, std::int64_t max_pixels, std::int32_t& out_height,
                  std::int32_t& out_width) {
  if (height < 1 || width < 1 || factor < 1) return false;
  const double h = height;
  const double w = width;
  const double f = factor;
  if (std::max(h, w) / std::min(h, w) > 200) return false;

  std::int64_t hb = 0;
  std::int64_t wb = 0;
  {
    const NearestRounding nearest;
    hb = to_int64(std::nearbyint(h / f)) * factor;
    wb = to_int64(std::nearbyint(w / f)) * factor;
  }
  const __int128 area = static_cast<__int128>(hb) * wb;  // up to about 2^63: past int64
  if (area > max_pixels) {
    const double beta = std::sqrt(h * w / static_cast<double>(max_pixels));
    hb = std::max<std::int64_t>(factor, to_int64(std::floor(h / beta / f)) * factor);
    wb = std::max<std::int64_t>(factor, to_int64(std::floor(w / beta / f)) * factor);
  } else if (area < min_pixels) {
    const double beta = std::sqrt(static_cast<double>(min_pixels) / (h * w));
    hb = to_int64(std::ceil(h * beta / f)) * factor;
    wb = to_int64(std::ceil(w * beta / f)) * factor;
  }
  out_height = static_cast<std::int32_t>(hb);
  out_width = static_cast<std::int32_t>(wb);
  return true;
}

// --- Bicubic resampling ----------------------------------------------------------

namespace {

constexpr int kPrecisionBits = 22;

double cubic(double t) {
  constexpr double a = -0.5;
  if (t < 0) t = -t;
  if (t < 1) return ((a + 2) * t - (a + 3)) * t * t + 1;
  if (t < 2) return (((t - 5) * t + 8) * t - 4) * a;
  return 0;
}

// The taps of one axis: output i reads `count[i]` inputs from `first[i]` with
// the weights at `weights[i * stride]`.
struct Taps {
  std::size_t stride = 0;
  std::vector<std::int32_t> first;
  std::vector<std::int32_t> count;
  std::vector<std::int32_t> weights;
};

Taps make_taps(std::int32_t in_size, std::int32_t out_size) {
  const double scale = static_cast<double>(in_size) / out_size;
  const double filterscale = std::max(scale, 1.0);
  const double support = 2.0 * filterscale;
  Taps t;
  t.stride = static_cast<std::size_t>(std::ceil(support)) * 2 + 1;
  t.first.resize(static_cast<std::size_t>(out_size));
  t.count.resize(static_cast<std::size_t>(out_size));
  t.weights.assign(t.stride * static_cast<std::size_t>(out_size), 0);
  std::vector<double> k(t.stride);
  const double ss = 1.0 / filterscale;
  for (std::int32_t i = 0; i < out_size; ++i) {
    const double center = (i + 0.5) * scale;
    const auto xmin = static_cast<std::int32_t>(std::max(0.0, std::floor(center - support + 0.5)));
    const auto xmax = static_cast<std::int32_t>(std::min<double>(in_size, std::floor(center + support + 0.5)));
    const std::int32_t n = std::max(0, xmax - xmin);
    double sum = 0;
    for (std::int32_t j = 0; j < n; ++j) {
      k[static_cast<std::size_t>(j)] = cubic((j + xmin - center + 0.5) * ss);
      sum += k[static_cast<std::size_t>(j)];
    }
    std::int32_t* w = &t.weights[static_cast<std::size_t>(i) * t.stride];
    for (std::int32_t j = 0; j < n; ++j) {
      const double v = (sum != 0 ? k[static_cast<std::size_t>(j)] / sum : k[static_cast<std::size_t>(j)]) *
                       (1 << kPrecisionBits);
      w[j] = static_cast<std::int32_t>(v < 0 ? v - 0.5 : v + 0.5);  // half away from zero
    }
    t.first[static_cast<std::size_t>(i)] = xmin;
    t.count[static_cast<std::size_t>(i)] = n;
  }
  return t;
}

std::uint8_t clamp_sum(std::int64_t sum) {
  return static_cast<std::uint8_t>(std::clamp<std::int64_t>(sum >> kPrecisionBits, 0, 255));
}

}  // namespace

RgbImage resize_bicubic(const RgbImage& image, std::int32_t width, std::int32_t height) {
  if (width == image.width && height == image.height) return image;
  const auto in_w = static_cast<std::size_t>(image.width);
  const auto out_w = static_cast<std::size_t>(width);
  const bool horizontal = width != image.width;
  const bool vertical = height != image.height;

  // Only the source rows the vertical pass reads are resampled across.
  Taps rows_taps;
  std::int32_t row_from = 0;
  std::int32_t row_to = image.height;
  if (vertical) {
    rows_taps = make_taps(image.height, height);
    row_from = rows_taps.first.front();
    row_to = rows_taps.first.back() + rows_taps.count.back();
    if (row_to < row_from) row_to = row_from;
  }

  const std::vector<std::uint8_t>* across = &image.pixels;  // rows row_from .. row_to - 1
  std::size_t across_w = in_w;
  std::size_t across_first = static_cast<std::size_t>(row_from);
  std::vector<std::uint8_t> mid;
  if (horizontal) {
    const Taps cols = make_taps(image.width, width);
    const auto rows = static_cast<std::size_t>(row_to - row_from);
    mid.assign(rows * out_w * 3, 0);
    for (std::size_t r = 0; r < rows; ++r) {
      const std::uint8_t* src = image.pixels.data() + (r + static_cast<std::size_t>(row_from)) * in_w * 3;
      std::uint8_t* dst = mid.data() + r * out_w * 3;
      for (std::size_t x = 0; x < out_w; ++x) {
        const std::int32_t* w = &cols.weights[x * cols.stride];
        const auto from = static_cast<std::size_t>(cols.first[x]);
        for (std::size_t c = 0; c < 3; ++c) {
          std::int64_t sum = std::int64_t{1} << (kPrecisionBits - 1);
          for (std::int32_t j = 0; j < cols.count[x]; ++j) {
            sum += static_cast<std::int64_t>(w[j]) * src[(from + static_cast<std::size_t>(j)) * 3 + c];
          }
          dst[x * 3 + c] = clamp_sum(sum);
        }
      }
    }
    across = &mid;
    across_w = out_w;
    across_first = 0;
    if (!vertical) {
      RgbImage out;
      out.width = width;
      out.height = height;
      out.pixels = std::move(mid);
      return out;
    }
  }

  RgbImage out;
  out.width = width;
  out.height = height;
  out.pixels.assign(out_w * static_cast<std::size_t>(height) * 3, 0);
  const std::size_t stride = across_w * 3;
  for (std::size_t y = 0; y < static_cast<std::size_t>(height); ++y) {
    const std::int32_t* w = &rows_taps.weights[y * rows_taps.stride];
    const std::size_t from = static_cast<std::size_t>(rows_taps.first[y]) - static_cast<std::size_t>(row_from) +
                             across_first;
    std::uint8_t* dst = out.pixels.data() + y * stride;
    for (std::size_t i = 0; i < stride; ++i) {
      std::int64_t sum = std::int64_t{1} << (kPrecisionBits - 1);
      for (std::int32_t j = 0; j < rows_taps.count[y]; ++j) {
        sum += static_cast<std::int64_t>(w[j]) * (*across)[(from + static_cast<std::size_t>(j)) * stride + i];
      }
      dst[i] = clamp_sum(sum);
    }
  }
  return out;
}

}  // namespace kelvo
