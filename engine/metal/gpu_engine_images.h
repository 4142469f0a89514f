// gpu_engine_images.h: pictures: encoding through the model's vision tower,
// the picture table, and feeding a picture's rows through the pass loop;
// definitions of GpuEngineT<M>, included by gpu_engine_impl.h.
//
// A picture is fed as a start token, one row per feature row (the pad token,
// whose embedding the model replaces with the feature row) and an end token.
// Rotary positions: with d = the picture's start position + 1 + the slot's
// delta before it, feature row k takes (d, d + k / grid_w, d + k mod grid_w)
// and the end token (e, e, e), e = d + max(grid_h, grid_w); the start token is
// an ordinary row. After the pass that completes the picture the slot's delta
// becomes its old delta + max(grid_h, grid_w) - rows, so the next text token
// continues at e + 1.
//
// Refusals (std::runtime_error), all before anything changes:
//   encode_image  "This model cannot read pictures."; "encode_image: not an RGB
//                 picture."; "This picture is too elongated to read (more than
//                 200 to 1)."; the encoder's own errors pass through
//   feed_image    "feed_image: unknown sequence"; "feed_image: unknown picture";
//                 a failed sequence (as feed); a picture token outside the
//                 vocabulary; "The conversation is longer than this model's
//                 context allows."
#pragma once

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

#include "engine/base/picture.h"
#include "engine/metal/gpu_engine.h"
#include "engine/models/vision.h"

namespace kelvo::metal {

template <typename M>
std::int32_t GpuEngineT<M>::encode_image(const RgbImage& image, const ImageOptions& options) {
  Qwen35Vision* vision = model_->vision();
  if (vision == nullptr) throw std::runtime_error("This model cannot read pictures.");
  const std::uint64_t pixels = static_cast<std::uint64_t>(std::max(image.width, 0)) *
                               static_cast<std::uint64_t>(std::max(image.height, 0)) * 3;
  if (image.width < 1 || image.height < 1 || image.pixels.size() != pixels) {
    throw std::runtime_error("encode_image: not an RGB picture.");
  }
  const std::int64_t f = static_cast<std::int64_t>(vision->patch_size()) * vision->merge_size();
  const std::int64_t least = std::max<std::int64_t>(options.min_blocks, 1);
  const std::int64_t most = std::max<std::int64_t>(least, options.max_blocks);
  std::int32_t height = 0, width = 0;
  if (f < 1 || f > INT32_MAX ||
      !smart_resize(image.height, image.width, static_cast<std::int32_t>(f), f * f * least, f * f * most, height,
                    width)) {
    throw std::runtime_error("This picture is too elongated to read (more than 200 to 1).");
  }
  const Qwen35Vision::Encoded e = vision->encode(resize_bicubic(image, width, height));

  Img img;
  img.features = e.features;
  img.info.width = image.width;
  img.info.height = image.height;
  img.info.resized_width = width;
  img.info.resized_height = height;
  img.info.rows = e.rows;
  img.info.grid_height = e.grid_h;
  img.info.grid_width = e.grid_w;
  img.info.fed_rows = e.rows + 2;
  img.info.seconds = e.seconds;
  counters.gpu_seconds += e.seconds;
  img.tokens.reserve(static_cast<std::size_t>(e.rows) + 2);
  img.tokens.push_back(vision->start_token());
  img.tokens.insert(img.tokens.end(), static_cast<std::size_t>(e.rows), vision->pad_token());
  img.tokens.push_back(vision->end_token());
  const std::int32_t id = next_image_id++;
  images.emplace(id, std::move(img));
  return id;
}

template <typename M>
bool GpuEngineT<M>::image_info(std::int32_t id, ImageInfo& out) const {
  const auto it = images.find(id);
  if (it == images.end()) return false;
  out = it->second.info;
  return true;
}

template <typename M>
bool GpuEngineT<M>::image_features(std::int32_t id, std::vector<float>& out) const {
  const auto it = images.find(id);
  const Qwen35Vision* vision = model_->vision();
  if (it == images.end() || vision == nullptr) return false;
  const Img& img = it->second;
  const std::size_t n = static_cast<std::size_t>(img.info.rows) * static_cast<std::size_t>(vision->out_width());
  const float* rows = img.features.template ptr<const float>();
  out.assign(rows, rows + n);
  return true;
}

template <typename M>
void GpuEngineT<M>::release_image(std::int32_t id) {
  images.erase(id);
}

template <typename M>
std::pair<std::uint64_t, std::uint64_t> GpuEngineT<M>::vision_memory() const {
  const Qwen35Vision* vision = model_->vision();
  if (vision == nullptr) return {0, 0};
  return {vision->weight_bytes, vision->copied_bytes};
}

template <typename M>
void GpuEngineT<M>::release_vision() {
  if (Qwen35Vision* vision = model_->vision()) vision->release();
}

template <typename M>
bool GpuEngineT<M>::feed_image(std::int32_t seq, std::int32_t id) {
  Seq* s = find(seq);
  if (s == nullptr) throw std::runtime_error("feed_image: unknown sequence");
  const auto it = images.find(id);
  if (it == images.end()) throw std::runtime_error("feed_image: unknown picture");
  if (s->failed) engine_detail::refuse_failed("feed_image", seq);
  Img& img = it->second;
  // The tower's token ids come from its configuration: one outside the
  // vocabulary would fail the pass half way instead.
  for (std::int32_t t : img.tokens) {
    if (t < 0 || t >= info.vocab_size) {
      throw std::runtime_error("feed_image: token id " + std::to_string(t) + " is outside the vocabulary");
    }
  }
  if (static_cast<std::uint64_t>(s->length) + img.tokens.size() > static_cast<std::uint64_t>(info.context_max)) {
    throw std::runtime_error("The conversation is longer than this model's context allows.");
  }
  Work w;
  w.seq = s;
  w.tokens = &img.tokens;
  w.img = &img;
  w.rope_base = model_->rope_delta(s->slot);
  if (s->picture_start == -1) s->picture_start = s->length;
  std::vector<Work> works{w};
  return run_feeds(works);
}

template <typename M>
void GpuEngineT<M>::add_image_rows(PassPlanT<GBuf>& plan, const Work& w, std::int32_t first, std::int32_t count) {
  const ImageInfo& in = w.img->info;
  const std::int64_t start = static_cast<std::int64_t>(w.seq->length) - static_cast<std::int64_t>(w.done);
  const std::int32_t d = static_cast<std::int32_t>(start + 1 + w.rope_base);
  for (std::int32_t j = 0; j < count; ++j) {
    const std::int64_t i = static_cast<std::int64_t>(w.done) + j;
    const std::int32_t row = first + j;
    if (i == 0) continue;  // the start token: an ordinary row
    if (i <= in.rows) {
      const std::int32_t k = static_cast<std::int32_t>(i - 1);
      auto& spans = plan.images;
      if (!spans.empty() && spans.back().features.buf && spans.back().first + spans.back().count == row) {
        ++spans.back().count;
      } else {
        spans.push_back({row, 1, w.img->features, k});
      }
      plan.image_positions.insert(plan.image_positions.end(), {d, d + k / in.grid_width, d + k % in.grid_width});
    } else {
      const std::int32_t e = d + std::max(in.grid_height, in.grid_width);
      plan.images.push_back({row, 1, GBuf{}, 0});
      plan.image_positions.insert(plan.image_positions.end(), {e, e, e});
    }
  }
}

}  // namespace kelvo::metal
