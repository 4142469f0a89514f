// engine.cpp: the base behaviour of the optional `Engine` slots and the
// helpers built on the required ones.
#include "engine/base/engine.h"

#include <cmath>
#include <cstddef>
#include <limits>
#include <stdexcept>

#include "engine/base/tokenizer.h"

namespace kelvo {

Engine::~Engine() = default;

std::pair<std::uint64_t, std::uint64_t> Engine::vision_memory() const { return {0, 0}; }

void Engine::release_vision() {}

std::vector<TokenEvent> Engine::step_draft(std::int32_t seq, const Sampling& sampling,
                                           const std::vector<std::int32_t>& /*drafts*/) {
  return step({StepRequest{seq, sampling, 0}});
}

std::vector<TokenEvent> Engine::step_speculative(std::int32_t seq, const Sampling& sampling) {
  return step({StepRequest{seq, sampling, 0}});
}

bool Engine::feed(std::int32_t seq, const std::vector<std::int32_t>& tokens) {
  return feed(std::vector<Feed>{Feed{seq, tokens}});
}

// The arithmetic is fixed step by step (32-bit differences widened before
// `exp`, a 64-bit sum in label order, the logarithm narrowed before adding
// the maximum) so that both engines and every replay give the same bits.
std::vector<float> Engine::label_logprobs(std::int32_t seq,
                                          const std::vector<std::int32_t>& labels) const {
  std::vector<float> out;
  if (labels.empty()) return out;
  out.reserve(labels.size());
  for (std::int32_t id : labels) out.push_back(logit(seq, id));

  float m = -std::numeric_limits<float>::infinity();
  for (float v : out) {
    if (!std::isnan(v) && v > m) m = v;
  }
  double sum = 0.0;
  for (float v : out) {
    const float d = v - m;
    sum += std::exp(static_cast<double>(d));
  }
  const float z = m + static_cast<float>(std::log(sum));
  for (float& v : out) v = v - z;
  return out;
}

bool Engine::feed_with_images(std::int32_t seq, const std::vector<std::int32_t>& tokens,
                              const std::vector<std::int32_t>& images) {
  const Tokenizer& tok = tokenizer();
  const std::int32_t start = tok.piece_to_id("<|vision_start|>");
  const std::int32_t pad = tok.piece_to_id("<|image_pad|>");
  const std::int32_t end = tok.piece_to_id("<|vision_end|>");
  const bool recognised = start >= 0 && pad >= 0 && end >= 0;

  std::size_t used = 0;  // pictures fed so far
  std::size_t from = 0;  // first token not yet fed
  if (recognised && tokens.size() >= 3) {
    std::size_t i = 0;
    while (i + 2 < tokens.size()) {
      if (tokens[i] != start || tokens[i + 1] != pad || tokens[i + 2] != end) {
        ++i;
        continue;
      }
      if (used == images.size()) {
        throw std::runtime_error("feed_with_images: more picture placeholders than pictures");
      }
      if (i > from) {
        const std::vector<std::int32_t> text(tokens.begin() + from, tokens.begin() + i);
        if (!feed(seq, text)) return false;
      }
      if (!feed_image(seq, images[used++])) return false;
      i += 3;
      from = i;
    }
  }
  if (used < images.size()) {
    throw std::runtime_error("feed_with_images: more pictures than placeholders in the prompt");
  }
  if (from < tokens.size()) {
    return feed(seq, std::vector<std::int32_t>(tokens.begin() + from, tokens.end()));
  }
  return true;
}

bool tree_drafts() {
  static const bool enabled = true;
  return enabled;
}

}  // namespace kelvo
