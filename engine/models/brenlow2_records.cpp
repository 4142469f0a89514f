// brenlow2_records.cpp: the prefix-store records of a Brenlow2 slot (format
// in state_records.h). The attention-cache record of n positions is, per
// global visit in visit order, the slot's first n "k cache" positions then
// its first n "v cache" positions; local visits keep rings, which the
// saved-state blob carries instead. A slot outside the allocated slots, or
// a count above n_context (or a negative one, for reads), is answered with
// false before any byte moves.
#include <cstdint>
#include <vector>

#include "engine/models/brenlow2.h"
#include "engine/models/state_records.h"

namespace kelvo {
namespace {

using u64 = std::uint64_t;

// A 32-bit value widened with zeros, as the layout key takes it.
u64 word(std::int32_t v) { return u64{static_cast<std::uint32_t>(v)}; }

u64 width(std::int32_t v) { return v > 0 ? static_cast<u64>(v) : 0; }

}  // namespace

std::uint64_t Brenlow2::layout_key() const {
  const Config& c = config;
  // The convolution floats of one visit, as allocate sizes them.
  const std::int64_t conv = 6 * (std::int64_t{c.hidden_size} + std::int64_t{c.num_key_value_heads} * c.head_dim);
  std::vector<u64> words = {word(c.hidden_size),
                            word(c.num_hidden_layers),
                            word(c.unpadded_vocab_size),
                            word(c.num_attention_heads),
                            word(c.num_key_value_heads),
                            word(c.head_dim),
                            word(c.sliding_window_size),
                            word(c.rel_extent),
                            word(static_cast<std::int32_t>(c.visits.size())),
                            word(c.core_start),
                            word(c.core_end),
                            word(static_cast<std::int32_t>(conv)),
                            2};
  for (std::int32_t l = 0; l < c.num_hidden_layers; ++l) words.push_back(c.is_local(l) ? 1 : 0);
  return records::fnv1a_words(0xbb547e9244d4bde0ull, words);
}

// The record's parts for `slot` over the global visits.
static std::vector<records::CachePart> brenlow2_parts(const Brenlow2Config& c, int context, int slot,
                                                     const std::vector<metal::GBuf>& k,
                                                     const std::vector<metal::GBuf>& v) {
  const u64 kv = width(c.num_key_value_heads) * width(c.head_dim) * 2;
  const u64 region = width(slot) * width(context) * kv;
  std::vector<records::CachePart> parts;
  for (std::size_t i = 0; i < c.visits.size() && i < k.size() && i < v.size(); ++i) {
    if (c.is_local(c.visits[i])) continue;
    parts.push_back({k[i].ptr<std::uint8_t>() + region, kv, 1});
    parts.push_back({v[i].ptr<std::uint8_t>() + region, kv, 1});
  }
  return parts;
}

std::uint64_t Brenlow2::cache_bytes(int tokens) const {
  u64 global = 0;
  for (std::int32_t layer : config.visits) global += config.is_local(layer) ? 0 : 1;
  return global * 4 * width(tokens) * width(config.num_key_value_heads) * width(config.head_dim);
}

bool Brenlow2::write_cache(sealed::Writer& writer, int slot, int tokens) {
  if (slot < 0 || slot >= n_slots || tokens > n_context) return false;
  return records::write_cache_record(writer, brenlow2_parts(config, n_context, slot, k_caches, v_caches), tokens);
}

bool Brenlow2::read_cache(sealed::Reader& reader, std::uint64_t offset, int stored, int slot, int n) {
  if (slot < 0 || slot >= n_slots || n < 0 || stored < n || n_context < n) return false;
  return records::read_cache_record(reader, offset, brenlow2_parts(config, n_context, slot, k_caches, v_caches), stored,
                                    n);
}

static records::SavedShape brenlow2_shape(std::uint64_t blob, const Brenlow2Config& c, bool keep_hidden) {
  records::SavedShape shape;
  shape.blob = blob;
  shape.vocab = width(c.unpadded_vocab_size);
  shape.hidden = width(c.hidden_size);
  shape.keep_hidden = keep_hidden;
  return shape;
}

bool Brenlow2::write_saved(sealed::Writer& writer, const SavedState& saved) {
  return records::write_saved_record(writer, saved, brenlow2_shape(rec_bytes(), config, keep_hidden_on));
}

std::shared_ptr<TextModel::SavedState> Brenlow2::read_saved(sealed::Reader& reader, std::uint64_t offset) {
  auto snap = records::read_saved_record(reader, offset, brenlow2_shape(rec_bytes(), config, keep_hidden_on),
                                         saved_counter);
  if (snap) snap->rope_delta = 0;  // no rotary offset in this family
  return snap;
}

}  // namespace kelvo
