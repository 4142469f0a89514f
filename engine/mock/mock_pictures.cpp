// mock_pictures.cpp: pictures in the mock engine.
//
// The mock has no vision encoder. A picture is registered with the size plan a
// real engine would make (factor 32: one row per 32 x 32 block of the resized
// picture) and the script hash of its pixel bytes; its "features" are
// pseudo-random rows drawn from that hash, so the same pixels always give the
// same rows. Feeding a picture appends its marker tokens:
//
//   "<|vision_start|>"  "<|image_pad|>" x rows  "<|vision_end|>"
//
// and marks the sequence's first picture position, past which `resume` and
// the prefix store never reuse it.
#include <algorithm>
#include <stdexcept>

#include "engine/base/picture.h"
#include "engine/mock/mock_engine.h"

namespace kelvo::mock {
namespace {

constexpr std::int32_t kPictureFactor = 32;  // pixels per block side
constexpr std::int64_t kBlockPixels = std::int64_t{kPictureFactor} * kPictureFactor;

}  // namespace

bool MockEngine::has_vision() const { return opts_.vision; }

std::int32_t MockEngine::encode_image(const RgbImage& image, const ImageOptions& options) {
  if (!opts_.vision) throw std::runtime_error("This model cannot read pictures.");
  if (image.width <= 0 || image.height <= 0 ||
      image.pixels.size() != static_cast<std::uint64_t>(image.width) * static_cast<std::uint64_t>(image.height) * 3) {
    throw std::runtime_error("encode_image: not an RGB picture.");
  }
  const std::int64_t least_blocks = std::max<std::int64_t>(1, options.min_blocks);
  const std::int64_t most_blocks = std::max<std::int64_t>(options.max_blocks, least_blocks);
  std::int32_t resized_h = 0;
  std::int32_t resized_w = 0;
  if (!smart_resize(image.height, image.width, kPictureFactor, least_blocks * kBlockPixels,
                    most_blocks * kBlockPixels, resized_h, resized_w)) {
    throw std::runtime_error("This picture is too elongated to read (more than 200 to 1).");
  }
  Picture p;
  p.info.width = image.width;
  p.info.height = image.height;
  p.info.resized_width = resized_w;
  p.info.resized_height = resized_h;
  p.info.grid_height = resized_h / kPictureFactor;
  p.info.grid_width = resized_w / kPictureFactor;
  // 64-bit products narrowed as stored: absurd block budgets give absurd
  // counts, never undefined arithmetic.
  const std::int64_t rows = std::int64_t{p.info.grid_height} * p.info.grid_width;
  p.info.rows = static_cast<std::int32_t>(rows);
  p.info.fed_rows = static_cast<std::int32_t>(rows + 2);
  p.info.seconds = 0;
  p.hash = script_hash(std::string_view(reinterpret_cast<const char*>(image.pixels.data()), image.pixels.size()));
  const std::int32_t id = next_picture_++;
  pictures_[id] = p;
  return id;
}

bool MockEngine::image_info(std::int32_t id, ImageInfo& out) const {
  const auto it = pictures_.find(id);
  if (it == pictures_.end()) return false;
  out = it->second.info;
  return true;
}

bool MockEngine::image_features(std::int32_t id, std::vector<float>& out) const {
  const auto it = pictures_.find(id);
  if (it == pictures_.end()) return false;
  const auto rows = static_cast<std::size_t>(std::max(it->second.info.rows, 0));
  out.resize(static_cast<std::size_t>(model_.hidden_size) * rows);
  std::uint64_t x = it->second.hash;
  for (float& v : out) {
    x = xorshift(x);
    v = static_cast<float>(static_cast<std::int64_t>(x % 2001) - 1000) / 1000.0f;
  }
  return true;
}

void MockEngine::release_image(std::int32_t id) { pictures_.erase(id); }

bool MockEngine::feed_image(std::int32_t seq, std::int32_t id) {
  const auto it = pictures_.find(id);
  if (it == pictures_.end()) throw std::runtime_error("feed_image: unknown picture");
  Seq& s = live(seq);
  const std::int32_t rows = std::max(it->second.info.rows, 0);
  const auto length = static_cast<std::int64_t>(s.tokens.size());
  // A picture that could never fit is refused before its tokens are built
  // (`feed` would refuse it too, after building them).
  if (std::int64_t{rows} + 2 > model_.context_max) throw std::runtime_error("mock: context full");
  std::vector<std::int32_t> tokens;
  tokens.reserve(static_cast<std::size_t>(rows) + 2);
  tokens.push_back(tokenizer_.vision_start);
  tokens.insert(tokens.end(), static_cast<std::size_t>(rows), tokenizer_.image_pad);
  tokens.push_back(tokenizer_.vision_end);
  const bool first_picture = s.picture_at < 0;
  if (first_picture) s.picture_at = static_cast<std::int32_t>(length);
  // When nothing of the picture went in (an interrupted or refused feed), the
  // sequence holds no picture and must not say it does.
  auto unmark = [&] {
    if (first_picture && valid(seq) && static_cast<std::int64_t>(live(seq).tokens.size()) == length) {
      live(seq).picture_at = -1;
    }
  };
  try {
    const bool done = feed({Feed{seq, std::move(tokens)}});
    if (!done) unmark();
    return done;
  } catch (...) {
    unmark();
    throw;
  }
}

}  // namespace kelvo::mock
