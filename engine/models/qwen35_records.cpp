// qwen35_records.cpp: the prefix-store records of a Qwen35 slot (format in
// state_records.h). The attention-cache record of n positions is, per
// full-attention layer, the slot's first n "k cache" positions then its
// first n "v cache" positions; Qwen4 adds, per full-attention layer, the
// first n "indexer keys" then the first n / g "indexer block keys" (g the
// indexer's compress ratio, at least 1). Every part moves straight between
// the slot's region of the shared buffer and the container.
//
// The slot and count come from the caller and become addresses: a slot
// outside the allocated slots, or a count above the tokens per slot (or a
// negative one, for reads), is answered with false before any byte moves.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "engine/models/qwen35.h"
#include "engine/models/qwen35_encode.h"
#include "engine/models/state_records.h"

namespace kelvo {
namespace {

using u64 = std::uint64_t;

// A 32-bit value widened with its sign, as the layout key takes it.
u64 word(std::int64_t v) { return static_cast<u64>(v); }

u64 width(int v) { return v > 0 ? static_cast<u64>(v) : 0; }

// Lf: the layers whose index + 1 is a multiple of the interval (none for 0).
std::int64_t full_layers(const Qwen35Config& c) {
  std::int64_t full = 0;
  for (int i = 0; i < c.num_hidden_layers; ++i) {
    if (c.full_attention_interval > 0 && (i + 1) % c.full_attention_interval == 0) ++full;
  }
  return full;
}

}  // namespace

std::uint64_t Qwen35::layout_key() const {
  const Qwen35Config& c = config;
  const std::int64_t full = full_layers(c);
  const std::int64_t channels = 2 * std::int64_t{c.linear_num_key_heads} * c.linear_key_head_dim +
                                std::int64_t{c.linear_num_value_heads} * c.linear_value_head_dim;
  std::vector<u64> words = {1,
                            word(c.hidden_size),
                            word(c.num_hidden_layers),
                            word(c.vocab_size),
                            word(c.num_key_value_heads),
                            word(c.head_dim),
                            word(c.full_attention_interval),
                            word(c.linear_num_key_heads),
                            word(c.linear_num_value_heads),
                            word(c.linear_key_head_dim),
                            word(c.linear_value_head_dim),
                            word(channels),
                            word(full),
                            word(c.num_hidden_layers - full),
                            128,
                            8,
                            16};
  if (c.hc_count >= 1) {
    const bool ngram = c.ple_layer >= 0;
    const std::int64_t part =
        ngram ? std::int64_t{c.ngram_size} *
                        (std::int64_t{c.hc_count} * (c.ple_conv_kernel_size - 1) * c.hidden_size + 1) * 4 -
                    4
              : 0;
    words.insert(words.end(), {4, u64{static_cast<std::uint32_t>(c.hc_count)}, word(ngram ? c.ple_layer + 1 : 0),
                               word(part)});
  }
  return records::fnv1a_words(records::kFnvBasis, words);
}

// The record's parts for `slot` (any slot index for sizes alone).
static std::vector<records::CachePart> qwen35_parts(const Qwen35Config& c, int tokens, int slot,
                                                   const std::vector<metal::GBuf>& k, const std::vector<metal::GBuf>& v,
                                                   const std::vector<metal::GBuf>& ik,
                                                   const std::vector<metal::GBuf>& ibk) {
  const u64 T = width(tokens), s = width(slot);
  const u64 kvw = width(c.num_key_value_heads) * width(c.head_dim) * 2, id = width(c.indexer_head_dim) * 2;
  const u64 g = std::max<u64>(width(c.indexer_compress_ratio), 1);
  auto at = [](const metal::GBuf& b, u64 offset) { return b.ptr<std::uint8_t>() ? b.ptr<std::uint8_t>() + offset : nullptr; };
  std::vector<records::CachePart> parts;
  for (std::size_t a = 0; a < k.size(); ++a) {
    parts.push_back({at(k[a], s * T * kvw), kvw, 1});
    parts.push_back({at(v[a], s * T * kvw), kvw, 1});
  }
  for (std::size_t a = 0; a < ik.size() && a < ibk.size(); ++a) {
    parts.push_back({at(ik[a], s * T * id), id, 1});
    parts.push_back({at(ibk[a], s * (T / g) * id), id, g});
  }
  return parts;
}

std::uint64_t Qwen35::cache_bytes(int tokens) const {
  // From the configuration, so that a model not yet allocated sizes its records too.
  const Qwen35Config& c = config;
  const u64 full = static_cast<u64>(full_layers(c));
  const u64 n = width(tokens);
  const u64 kvw = width(c.num_key_value_heads) * width(c.head_dim);
  u64 bytes = full * n * kvw * 4;
  if (c.hc_count >= 1) {
    const u64 g = std::max<u64>(width(c.indexer_compress_ratio), 1);
    bytes += full * (n + n / g) * width(c.indexer_head_dim) * 2;
  }
  return bytes;
}

bool Qwen35::write_cache(sealed::Writer& writer, int slot, int tokens) {
  if (slot < 0 || slot >= slot_count || tokens > token_capacity) return false;
  flush();
  return records::write_cache_record(
      writer, qwen35_parts(config, token_capacity, slot, k_cache, v_cache, indexer_keys, indexer_block_keys), tokens);
}

bool Qwen35::read_cache(sealed::Reader& reader, std::uint64_t offset, int stored, int slot, int n) {
  if (slot < 0 || slot >= slot_count || n < 0 || stored < n || token_capacity < n) return false;
  flush();
  return records::read_cache_record(
      reader, offset, qwen35_parts(config, token_capacity, slot, k_cache, v_cache, indexer_keys, indexer_block_keys),
      stored, n);
}

static records::SavedShape qwen35_shape(const Qwen35& q, bool hidden_on) {
  records::SavedShape shape;
  shape.blob = q.saved_bytes(false);
  shape.vocab = width(q.config.vocab_size);
  shape.hidden = width(q.config.hidden_size);
  shape.keep_hidden = hidden_on;
  shape.taps = true;
  return shape;
}

bool Qwen35::write_saved(sealed::Writer& writer, const SavedState& saved) {
  return records::write_saved_record(writer, saved, qwen35_shape(*this, hidden_on));
}

std::shared_ptr<TextModel::SavedState> Qwen35::read_saved(sealed::Reader& reader, std::uint64_t offset) {
  return records::read_saved_record(reader, offset, qwen35_shape(*this, hidden_on), saved_counter);
}

}  // namespace kelvo
