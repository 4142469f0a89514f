/*
 * Lays attention caches and saved states out as bytes in a sealed container, reads them back, and
 * hashes words into a layout key. A cache record has no header: writer and reader walk the same
 * list of parts in the same order, so the reader must be told how many positions were stored. A
 * saved-state record carries a flag in its head that decides how much follows; its lengths come
 * from the caller's shape or from counts checked before use. Large regions are queued straight
 * into their destination, so a path that has queued reads waits for them before it returns.
 */
#include "engine/models/state_records.h"

#include <cstring>

#include "engine/metal/sealed_reader.h"
#include "engine/metal/sealed_writer.h"

namespace kelvo::records {
namespace {

using u64 = std::uint64_t;

constexpr u64 kFnvPrime = 0x100000001b3ull;

// Reads a u64 count at `at` and checks it against what may follow it.
bool read_count(sealed::Reader& reader, u64& at, u64& count) {
  unsigned char b[8];
  if (!reader.read(b, 8, at)) return false;
  count = 0;
  // From the high byte down, so that b[0] ends in the low bits: bytes 05 01 and six zeros give
  // 261.
  for (int i = 7; i >= 0; --i) count = count << 8 | b[i];
  at += 8;
  return true;
}

bool write_u64(sealed::Writer& writer, u64 v) {
  unsigned char b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(v >> (8 * i));
  return writer.write(b, 8);
}

bool write_floats(sealed::Writer& writer, const std::vector<float>& v) {
  // An empty vector still writes its zero count, because the reader expects a count there.
  return write_u64(writer, v.size()) && (v.empty() || writer.write(v.data(), v.size() * 4));
}

}  // namespace

u64 fnv1a_words(u64 start, const std::vector<u64>& words) {
  u64 h = start;
  for (u64 w : words) {
    for (int i = 0; i < 8; ++i) {
      h ^= (w >> (8 * i)) & 0xff;
      h *= kFnvPrime;
    }
  }
  return h;
}

u64 cache_record_bytes(const std::vector<CachePart>& parts, std::int64_t n) {
  u64 bytes = 0;
  for (const CachePart& p : parts) bytes += p.units(n) * p.unit;
  return bytes;
}

bool write_cache_record(sealed::Writer& writer, const std::vector<CachePart>& parts, int n) {
  for (const CachePart& p : parts) {
    const u64 bytes = p.units(n) * p.unit;
    if (bytes > 0 && !writer.write(p.slot, bytes)) return false;
  }
  return true;
}

bool read_cache_record(sealed::Reader& reader, u64 offset, const std::vector<CachePart>& parts, int stored, int n) {
  // Every range is checked against the payload first, so that a record cut
  // short is refused with the slot untouched (a damaged chunk is found only
  // by reading it, and may leave the slot partly overwritten).
  u64 at = offset;
  for (const CachePart& p : parts) {
    const u64 bytes = p.units(n) * p.unit;
    // Compared by subtraction, once at > size is ruled out, because at + bytes could wrap around.
    if (bytes > 0 && (at > reader.size() || bytes > reader.size() - at)) return false;
    // Advances by what was stored, not by what is taken: with 22 stored, 13 wanted and per 4,
    // three units are read and the next part starts five units on.
    at += p.units(stored) * p.unit;
  }
  at = offset;
  for (const CachePart& p : parts) {
    const u64 bytes = p.units(n) * p.unit;
    if (bytes > 0 && !reader.read_later(p.slot, bytes, at)) {
      // Parts queued earlier still write into the slot, so they must end before the caller gets it
      // back.
      reader.wait();
      return false;
    }
    at += p.units(stored) * p.unit;
  }
  return reader.wait();
}

bool write_saved_record(sealed::Writer& writer, const TextModel::SavedState& saved, const SavedShape& shape) {
  if (saved.state.size() != shape.blob) return false;
  if (saved.outputs && (saved.logits.size() != shape.vocab ||
                        saved.cands.size() != static_cast<u64>(TextModel::kCandCapacity))) {
    return false;
  }
  unsigned char head[8];
  const std::int32_t rope = saved.rope_delta;
  const std::uint32_t outputs = saved.outputs ? 1 : 0;
  std::memcpy(head, &rope, 4);
  std::memcpy(head + 4, &outputs, 4);
  if (!writer.write(head, 8)) return false;
  if (shape.blob > 0 && !writer.write(saved.state.data(), shape.blob)) return false;
  if (!saved.outputs) return true;
  if (!writer.write(saved.logits.data(), shape.vocab * 4)) return false;
  if (!writer.write(&saved.stats, sizeof(RowStats))) return false;
  if (!writer.write(saved.cands.data(), TextModel::kCandAreaBytes)) return false;
  if (!write_floats(writer, saved.hidden)) return false;
  return !shape.taps || write_floats(writer, saved.taps);
}

std::shared_ptr<TextModel::SavedState> read_saved_record(sealed::Reader& reader, u64 offset, const SavedShape& shape,
                                                         const std::shared_ptr<u64>& counter) {
  auto snap = std::make_shared<TextModel::SavedState>();
  snap->state.resize(shape.blob);
  // Queued reads point into the vectors of snap, which are freed on return, so a failure has to
  // wait first.
  auto fail = [&reader]() -> std::shared_ptr<TextModel::SavedState> {
    reader.wait();
    return nullptr;
  };
  unsigned char head[8];
  if (!reader.read(head, 8, offset)) return fail();
  if (shape.blob > 0 && !reader.read_later(snap->state.data(), shape.blob, offset + 8)) return fail();
  std::int32_t rope = 0;
  std::uint32_t outputs = 0;
  std::memcpy(&rope, head, 4);
  std::memcpy(&outputs, head + 4, 4);
  snap->rope_delta = rope;
  snap->outputs = outputs != 0;
  u64 taps = 0;
  if (snap->outputs) {
    snap->logits.resize(shape.vocab);
    snap->cands.resize(TextModel::kCandCapacity);
    // With a blob of 100 bytes and a vocab of 300, counted from offset, the logits start at 108,
    // the stats at 1308, the candidates at 1324 and the hidden count at 2348.
    u64 at = offset + 8 + shape.blob;
    if (shape.vocab > 0 && !reader.read_later(snap->logits.data(), shape.vocab * 4, at)) return fail();
    at += shape.vocab * 4;
    if (!reader.read(&snap->stats, sizeof(RowStats), at)) return fail();
    at += sizeof(RowStats);
    if (!reader.read(snap->cands.data(), TextModel::kCandAreaBytes, at)) return fail();
    at += TextModel::kCandAreaBytes;
    // A count is taken only when it is one the model writes (hidden) or
    // when its values fit in what is left of the payload (taps): a damaged
    // count must not become a huge allocation.
    u64 h = 0;
    if (!read_count(reader, at, h) || (h != 0 && h != shape.hidden)) return fail();
    snap->hidden.resize(h);
    if (h > 0 && !reader.read(snap->hidden.data(), h * 4, at)) return fail();
    at += h * 4;
    if (shape.taps) {
      // Divides what is left instead of multiplying the count: 2^62 taps times 4 would wrap to 0
      // and pass.
      if (!read_count(reader, at, taps) || at > reader.size() || taps > (reader.size() - at) / 4) return fail();
      snap->taps.resize(taps);
      if (taps > 0 && !reader.read(snap->taps.data(), taps * 4, at)) return fail();
    }
    // Cleared before the sum below, so that dropped values are not accounted.
    if (!shape.keep_hidden) snap->hidden.clear();
  }
  // The queued blob and logits are known to be good only after this, so the accounting comes last.
  if (!reader.wait()) return nullptr;
  u64 bytes = shape.blob;
  if (snap->outputs) bytes += shape.vocab * 4 + TextModel::kCandAreaBytes + 4 * snap->hidden.size() + taps * 4;
  snap->account(counter, bytes);
  return snap;
}

}  // namespace kelvo::records
