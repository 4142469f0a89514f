// qwen35_draft_records.cpp: the prefix-store record of one drafting slot.
//
// Block drafter record of n positions, P = kv_heads x head_dim x 2 bytes a
// position: for each drafter layer in order, positions 0 .. n - 1 of the
// slot's "draft k", then the same positions of its "draft v", as stored
// (n_layers x n x P x 2 bytes in all). A record of `stored` positions read
// with n <= stored takes the first n positions of each part and skips the
// rest, so a layer's v part lies stored x P bytes after its k part.
//
// Layout key: FNV-1a over the words 1, is_mtp, n_layers, kv_heads,
// head_dim, vocab, block, then the target's num_key_value_heads, head_dim
// and hidden_size, each sign-extended to 64 bits. vocab and block are in it
// so that a record never reaches a drafter with another head or block.
//
// The slot and count become addresses: a slot outside the drafting slots, a
// count above the tokens per slot, or (reads) a negative count is answered
// with false before any byte moves.
//
// The multi-token-prediction head's record (its k/v positions, pending
// hidden row and flag) needs that head's buffers, which this build does not
// have: its transfers refuse with "<operation>: not available in this
// build" instead of writing a record of another layout.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/models/qwen35.h"
#include "engine/models/state_records.h"

namespace kelvo {
namespace {

using u64 = std::uint64_t;

u64 word(std::int64_t v) { return static_cast<u64>(v); }

u64 width(int v) { return v > 0 ? static_cast<u64>(v) : 0; }

[[noreturn]] void no_mtp(const char* operation) {
  throw std::runtime_error(std::string(operation) + ": not available in this build");
}

// Bytes of one position of one drafter cache.
u64 position_bytes(const Qwen35::Drafter& d) { return width(d.n_kv_heads) * width(d.head_dim) * 2; }

// The record's parts for drafting slot `slot` of caches of `tokens` positions.
std::vector<records::CachePart> drafter_parts(const Qwen35::Drafter& d, int tokens, int slot) {
  const u64 P = position_bytes(d), region = width(slot) * width(tokens) * P;
  std::vector<records::CachePart> parts;
  for (std::size_t l = 0; l < d.k_cache.size() && l < d.v_cache.size(); ++l) {
    parts.push_back({d.k_cache[l].ptr<std::uint8_t>() + region, P, 1});
    parts.push_back({d.v_cache[l].ptr<std::uint8_t>() + region, P, 1});
  }
  return parts;
}

}  // namespace

std::uint64_t Qwen35::draft_layout_key() const {
  if (!drafter) return 0;
  const Drafter& d = *drafter;
  return records::fnv1a_words(records::kFnvBasis,
                              {1, d.is_mtp ? 1u : 0u, word(d.n_layers), word(d.n_kv_heads), word(d.head_dim),
                               word(d.vocab), word(d.block), word(config.num_key_value_heads), word(config.head_dim),
                               word(config.hidden_size)});
}

std::uint64_t Qwen35::draft_cache_bytes(int tokens) const {
  if (!drafter || tokens <= 0) return 0;
  if (drafter->is_mtp) no_mtp("draft_cache_bytes");
  return width(drafter->n_layers) * width(tokens) * position_bytes(*drafter) * 2;
}

bool Qwen35::write_draft_cache(sealed::Writer& writer, int slot, int tokens) {
  if (!drafter) return true;
  if (slot < 0 || slot >= drafter->slots || tokens > token_capacity) return false;
  if (tokens < 1) return true;
  if (drafter->is_mtp) no_mtp("write_draft_cache");
  flush();
  return records::write_cache_record(writer, drafter_parts(*drafter, token_capacity, slot), tokens);
}

bool Qwen35::read_draft_cache(sealed::Reader& reader, std::uint64_t offset, int stored, int slot, int n) {
  if (!drafter) return true;
  if (slot < 0 || slot >= drafter->slots || n < 0 || n > stored || n > token_capacity) return false;
  if (n == 0) return true;
  if (drafter->is_mtp) no_mtp("read_draft_cache");
  flush();
  return records::read_cache_record(reader, offset, drafter_parts(*drafter, token_capacity, slot), stored, n);
}

}  // namespace kelvo
