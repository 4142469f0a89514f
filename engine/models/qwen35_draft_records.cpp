// qwen35_draft_records.cpp: the prefix-store record of one drafting slot.
//
// Block drafter record of n positions, P = kv_heads x head_dim x 2 bytes a
// position: for each drafter layer in order, positions 0 .. n - 1 of the
// slot's "draft k", then the same positions of its "draft v", as stored
// (n_layers x n x P x 2 bytes in all). A record of `stored` positions read
// with n <= stored takes the first n positions of each part and skips the
// rest, so a layer's v part lies stored x P bytes after its k part.
//
// Multi-token-prediction record of n positions, P' = the target's
// num_key_value_heads x head_dim x 2 bytes a position, W the head's row
// width (hidden_size, or hidden_size x hc_count in the Qwen4 form):
//   offset 0                       (n - 1) x P'  positions 0 .. n - 2 of the slot's "mtp k"
//   (n - 1) x P'                   (n - 1) x P'  the same positions of "mtp v"
//   2 (n - 1) x P'                 W x 4         the slot's pending hidden row (f32)
//   2 (n - 1) x P' + W x 4         4             int32 pending flag, 0 or 1
// (((n - 1) x kv_heads x head_dim + W) x 4 + 4 bytes in all). The pending
// row is the hidden state after the record's last position, so a read of
// fewer positions than stored takes the cache positions only and leaves the
// slot without a pending row.
//
// Layout key: FNV-1a over the words 1, is_mtp, n_layers, kv_heads,
// head_dim, vocab, block, then the target's num_key_value_heads, head_dim
// and hidden_size, each sign-extended to 64 bits. vocab and block are in it
// so that a record never reaches a drafter with another head or block.
//
// The slot and count become addresses: a slot outside the drafting slots, a
// count above the tokens per slot, or (reads) a negative count is answered
// with false before any byte moves; so is a read whose ranges pass the end
// of the container's payload.
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/metal/sealed_reader.h"
#include "engine/metal/sealed_writer.h"
#include "engine/models/qwen35.h"
#include "engine/models/state_records.h"

namespace kelvo {
namespace {

using u64 = std::uint64_t;

u64 word(std::int64_t v) { return static_cast<u64>(v); }

u64 width(int v) { return v > 0 ? static_cast<u64>(v) : 0; }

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

// The prediction head's per-position bytes (of one of its two caches) and
// its row width.
u64 mtp_position_bytes(const Qwen35Config& c) { return width(c.num_key_value_heads) * width(c.head_dim) * 2; }
u64 mtp_width(const Qwen35::Drafter& d, const Qwen35Config& c) {
  return d.qwen4_form ? width(d.hc_width) : width(c.hidden_size);
}

// The head's two cache parts for drafting slot `slot` of caches of `tokens`
// positions.
std::vector<records::CachePart> mtp_parts(const Qwen35::Drafter& d, const Qwen35Config& c, int tokens, int slot) {
  const u64 P = mtp_position_bytes(c), region = width(slot) * width(tokens) * P;
  return {{d.mtp_k.ptr<std::uint8_t>() + region, P, 1}, {d.mtp_v.ptr<std::uint8_t>() + region, P, 1}};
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
  if (drafter->is_mtp) {
    const u64 positions = width(tokens - 1) * mtp_position_bytes(config) * 2;
    return positions + mtp_width(*drafter, config) * 4 + 4;
  }
  return width(drafter->n_layers) * width(tokens) * position_bytes(*drafter) * 2;
}

bool Qwen35::write_draft_cache(sealed::Writer& writer, int slot, int tokens) {
  if (!drafter) return true;
  if (slot < 0 || slot >= drafter->slots || tokens > token_capacity) return false;
  if (tokens < 1) return true;
  flush();
  if (!drafter->is_mtp) {
    return records::write_cache_record(writer, drafter_parts(*drafter, token_capacity, slot), tokens);
  }
  const Drafter& d = *drafter;
  const u64 W = mtp_width(d, config);
  const std::int32_t flag = d.pending_valid[static_cast<std::size_t>(slot)] ? 1 : 0;
  return records::write_cache_record(writer, mtp_parts(d, config, token_capacity, slot), tokens - 1) &&
         writer.write(d.pending_hidden.ptr<std::uint8_t>() + u64(slot) * W * 4, W * 4) && writer.write(&flag, 4);
}

bool Qwen35::read_draft_cache(sealed::Reader& reader, std::uint64_t offset, int stored, int slot, int n) {
  if (!drafter) return true;
  if (slot < 0 || slot >= drafter->slots || n < 0 || n > stored || n > token_capacity) return false;
  if (n == 0) return true;
  flush();
  if (!drafter->is_mtp) {
    return records::read_cache_record(reader, offset, drafter_parts(*drafter, token_capacity, slot), stored, n);
  }
  Drafter& d = *drafter;
  const u64 W = mtp_width(d, config), row = u64(stored - 1) * mtp_position_bytes(config) * 2;
  const auto s = static_cast<std::size_t>(slot);
  // The pending row and flag belong to the record's last position: taken
  // only by a read of every position, and checked against the payload
  // before the cache parts move.
  const bool whole = n == stored;
  if (whole && (offset > reader.size() || row > reader.size() - offset || W * 4 + 4 > reader.size() - offset - row)) {
    return false;
  }
  if (!records::read_cache_record(reader, offset, mtp_parts(d, config, token_capacity, slot), stored - 1, n - 1)) {
    return false;
  }
  if (!whole) {
    d.pending_valid[s] = false;
    return true;
  }
  std::vector<std::uint8_t> hidden(W * 4);
  std::int32_t flag = 0;
  if (!reader.read(hidden.data(), hidden.size(), offset + row) || !reader.read(&flag, 4, offset + row + W * 4)) {
    return false;
  }
  std::memcpy(d.pending_hidden.ptr<std::uint8_t>() + u64(slot) * W * 4, hidden.data(), hidden.size());
  d.pending_valid[s] = flag != 0;
  return true;
}

}  // namespace kelvo
