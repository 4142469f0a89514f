// state_records.h: what both families' prefix-store records share: the
// FNV-1a layout key, the attention-cache record as a list of per-slot parts,
// and the saved-state record of a TextModel::SavedState.
//
// Saved-state record, little-endian: int32 rope_delta, u32 outputs (0 or 1),
// the state blob (blob bytes); with outputs then the logits (vocab f32), the
// RowStats (16 bytes), the candidate area (1,024 bytes), u64 h and h f32
// hidden values, and with taps u64 t and t f32 tap values.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/models/text_model.h"

namespace kelvo::records {

constexpr std::uint64_t kFnvBasis = 0xcbf29ce484222325ull;

// 64-bit FNV-1a over the eight little-endian bytes of each word, from `start`.
std::uint64_t fnv1a_words(std::uint64_t start, const std::vector<std::uint64_t>& words);

// One part of an attention-cache record: the slot's region starts at `slot`;
// a record of n positions holds n / per units of `unit` bytes of it.
struct CachePart {
  std::uint8_t* slot = nullptr;
  std::uint64_t unit = 0;
  std::uint64_t per = 1;  // positions per unit (1, or the block size of block keys)
  std::uint64_t units(std::int64_t n) const { return n > 0 ? static_cast<std::uint64_t>(n) / per : 0; }
};

std::uint64_t cache_record_bytes(const std::vector<CachePart>& parts, std::int64_t n);
// Appends each part's first n positions; false at the first failed append.
bool write_cache_record(sealed::Writer& writer, const std::vector<CachePart>& parts, int n);
// Queues each part's first n positions of a record of `stored` positions at
// `offset` straight into its slot region; false before any read when a
// range passes the end of the payload, false (after waiting for what was
// queued) when a read cannot be queued, else what `wait` answers.
bool read_cache_record(sealed::Reader& reader, std::uint64_t offset, const std::vector<CachePart>& parts, int stored,
                       int n);

// What a family's saved-state record holds.
struct SavedShape {
  std::uint64_t blob = 0;    // the state blob's bytes
  std::uint64_t vocab = 0;   // logits per row
  std::uint64_t hidden = 0;  // hidden_size: the one non-zero hidden count accepted
  bool keep_hidden = false;  // hidden values are kept after reading
  bool taps = false;         // the record carries a tap count and values
};

// False for a snapshot that does not fit `shape` (a blob, logits row or
// candidate area of another size) before anything is written.
bool write_saved_record(sealed::Writer& writer, const TextModel::SavedState& saved, const SavedShape& shape);
// A new snapshot accounted on `counter`, or none for a failed read or a
// count the record cannot hold (nothing is accounted then).
std::shared_ptr<TextModel::SavedState> read_saved_record(sealed::Reader& reader, std::uint64_t offset,
                                                         const SavedShape& shape,
                                                         const std::shared_ptr<std::uint64_t>& counter);

}  // namespace kelvo::records
