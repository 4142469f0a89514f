// binary_plist.cpp: the binary property list reader (layout in the header).
#include "app/coordinator/attachments/binary_plist.h"

#include "engine/protocol/json/unicode.h"

namespace kelvo::app::AttachedFiles {
namespace {

// Opens a property list by checking the header, the trailer and the offset table once, then
// answers lookups straight from the caller's bytes. Every later read starts in object(), which
// turns a ref into a kind, a count and a payload offset after proving that the payload ends before
// the table. The accessors and the text and key readers rely on that proof and do no bounds checks
// of their own. So open must come first, and a payload may be read only through an Object that
// object() gave.
constexpr std::string_view kMagic = "bplist00";
constexpr std::uint64_t kTrailerBytes = 32;

// The big-endian unsigned integer of `width` (1..8) bytes at `at`.
// REQUIRES: the bytes are inside `s`.
std::uint64_t bigEndian(std::string_view s, std::uint64_t at, std::uint64_t width) {
  // The cast to unsigned char keeps bytes from 0x80 up from sign-extending over the higher bits.
  // Bytes 01 02 give 1 << 8 | 2 = 258.
  std::uint64_t v = 0;
  for (std::uint64_t i = 0; i < width; ++i) v = v << 8 | static_cast<unsigned char>(s[at + i]);
  return v;
}

// True when `width` bytes can hold every ref below `limit`.
bool wideEnough(std::uint64_t width, std::uint64_t limit) {
  // The width test comes first because shifting a 64-bit value by 64 is undefined. One byte serves
  // a limit of 256, since the highest ref is then 255.
  return width >= 8 || limit <= (std::uint64_t{1} << (8 * width));
}

}  // namespace

std::optional<BinaryPlist> BinaryPlist::open(std::string_view bytes) {
  const std::uint64_t size = bytes.size();
  // The smallest size accepted is 8 + 1 + 32 = 41 bytes, which also keeps the subtraction below
  // from wrapping.
  if (size < kMagic.size() + 1 + kTrailerBytes || !bytes.starts_with(kMagic)) return std::nullopt;
  const std::uint64_t trailer = size - kTrailerBytes;
  BinaryPlist p;
  p.bytes_ = bytes;
  p.offsetSize_ = bigEndian(bytes, trailer + 6, 1);
  p.refSize_ = bigEndian(bytes, trailer + 7, 1);
  p.count_ = bigEndian(bytes, trailer + 8, 8);
  p.top_ = bigEndian(bytes, trailer + 16, 8);
  p.table_ = bigEndian(bytes, trailer + 24, 8);
  if (p.offsetSize_ < 1 || p.offsetSize_ > 8 || p.refSize_ < 1 || p.refSize_ > 8) {
    return std::nullopt;
  }
  if (p.count_ < 1 || p.top_ >= p.count_ || !wideEnough(p.refSize_, p.count_)) return std::nullopt;
  // The table lies after at least one object byte and ends by the trailer
  // (the division keeps numObjects * offsetSize from overflowing).
  if (p.table_ < kMagic.size() + 1 || p.table_ > trailer) return std::nullopt;
  if (p.count_ > (trailer - p.table_) / p.offsetSize_) return std::nullopt;
  // Checking each offset here lets object() read a marker byte without a bounds check: the byte
  // lies before the table.
  for (std::uint64_t i = 0; i < p.count_; ++i) {
    const std::uint64_t at = bigEndian(bytes, p.table_ + i * p.offsetSize_, p.offsetSize_);
    if (at < kMagic.size() || at >= p.table_) return std::nullopt;
  }
  return p;
}

// Reads one object ref stored at `at`. The caller must have shown that refSize_ bytes are there;
// only the ref's value is checked.
std::optional<std::uint64_t> BinaryPlist::ref(std::uint64_t at) const {
  const std::uint64_t r = bigEndian(bytes_, at, refSize_);
  if (r >= count_) return std::nullopt;
  return r;
}

// The marker and extent of object `r`: O(1), contents unread.
std::optional<BinaryPlist::Object> BinaryPlist::object(Ref r) const {
  // Refs may come from a caller as well as from ref(), so the index is checked before it is used
  // to reach into the table.
  if (r >= count_) return std::nullopt;
  std::uint64_t at = bigEndian(bytes_, table_ + r * offsetSize_, offsetSize_);
  const auto marker = static_cast<unsigned char>(bytes_[at++]);
  const unsigned high = marker >> 4;
  const unsigned low = marker & 0x0F;
  Object o{Kind::kNull, false, 0, at};
  std::uint64_t count = low;
  std::uint64_t unit = 1;  // payload bytes per counted item
  bool sized = false;      // a nibble of 15 means an integer count follows
  switch (high) {
    case 0x0:
      if (low == 0x0) return o;
      if (low != 0x8 && low != 0x9) return std::nullopt;
      o.kind = Kind::kBool;
      // A bool has no payload, so its count carries the value: 1 for true, 0 for false.
      o.count = low == 0x9;
      return o;
    case 0x1:
      if (low > 4) return std::nullopt;
      o.kind = Kind::kInteger;
      count = std::uint64_t{1} << low;
      break;
    case 0x2:
      if (low != 2 && low != 3) return std::nullopt;
      o.kind = Kind::kReal;
      count = std::uint64_t{1} << low;
      break;
    case 0x3:
      if (low != 3) return std::nullopt;
      o.kind = Kind::kDate;
      count = 8;
      break;
    case 0x4:
      o.kind = Kind::kData;
      sized = true;
      break;
    case 0x5:
      o.kind = Kind::kString;
      sized = true;
      break;
    case 0x6:
      o.kind = Kind::kString;
      o.wide = true;
      unit = 2;
      sized = true;
      break;
    case 0x8:
      o.kind = Kind::kUid;
      count = low + 1;
      break;
    case 0xA:
    case 0xC:
    case 0xD:
      o.kind = high == 0xA ? Kind::kArray : high == 0xC ? Kind::kSet : Kind::kDict;
      // A dictionary's count is in pairs, each taking a key ref and a value ref. Marker 0xD2 with
      // 1-byte refs means 2 pairs and 4 payload bytes.
      unit = high == 0xD ? 2 * refSize_ : refSize_;
      sized = true;
      break;
    default: return std::nullopt;
  }
  // The count's own bytes are stepped over so that the payload offset lands after them. For 5F 10
  // 14, the low nibble of 0x10 gives a width of 1, the count is 20 and the string starts 3 bytes
  // after its marker.
  if (sized && low == 0x0F) {
    // The marker may be the last byte before the table, which leaves no room for an integer
    // marker.
    if (at >= table_) return std::nullopt;
    const auto intMarker = static_cast<unsigned char>(bytes_[at++]);
    if (intMarker >> 4 != 0x1 || (intMarker & 0x0F) > 3) return std::nullopt;
    const std::uint64_t width = std::uint64_t{1} << (intMarker & 0x0F);
    if (width > table_ - at) return std::nullopt;
    count = bigEndian(bytes_, at, width);
    at += width;
  }
  // The payload ends before the offset table (the division keeps
  // count * unit from overflowing).
  if (at > table_ || count > (table_ - at) / unit) return std::nullopt;
  o.count = count;
  o.body = at;
  return o;
}

std::optional<BinaryPlist::Kind> BinaryPlist::kind(Ref r) const {
  const std::optional<Object> o = object(r);
  if (!o) return std::nullopt;
  return o->kind;
}

std::optional<std::string_view> BinaryPlist::data(Ref r) const {
  const std::optional<Object> o = object(r);
  if (!o || o->kind != Kind::kData) return std::nullopt;
  return bytes_.substr(o->body, o->count);
}

// REQUIRES: `o` is a string object.
std::optional<std::string> BinaryPlist::text(const Object& o) const {
  std::string out;
  if (!o.wide) {
    out = bytes_.substr(o.body, o.count);
    for (const char c : out) {
      if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
    }
    return out;
  }
  out.reserve(o.count);
  for (std::uint64_t i = 0; i < o.count; ++i) {
    std::uint32_t c = static_cast<std::uint32_t>(bigEndian(bytes_, o.body + 2 * i, 2));
    if (c >= 0xDC00 && c < 0xE000) return std::nullopt;  // a low surrogate first
    if (c >= 0xD800 && c < 0xDC00) {
      // A high surrogate in the last unit has no partner, and reading on would leave the payload.
      if (i + 1 == o.count) return std::nullopt;
      const auto low = static_cast<std::uint32_t>(bigEndian(bytes_, o.body + 2 * ++i, 2));
      if (low < 0xDC00 || low >= 0xE000) return std::nullopt;
      // Joins the two halves: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The ++i above
      // has already consumed the second unit.
      c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
    }
    text::append_utf8(out, c);
  }
  return out;
}

// True when string object `o` is the text `ascii` (7-bit): O(ascii.size()).
bool BinaryPlist::sameText(const Object& o, std::string_view ascii) const {
  // The count is in characters for ASCII strings and in code units for UTF-16 ones, so it compares
  // directly with the length of a 7-bit key in either form.
  if (o.count != ascii.size()) return false;
  for (std::uint64_t i = 0; i < o.count; ++i) {
    const std::uint64_t c =
        o.wide ? bigEndian(bytes_, o.body + 2 * i, 2) : bigEndian(bytes_, o.body + i, 1);
    if (c != static_cast<unsigned char>(ascii[i])) return false;
  }
  return true;
}

std::optional<std::string> BinaryPlist::string(Ref r) const {
  const std::optional<Object> o = object(r);
  if (!o || o->kind != Kind::kString) return std::nullopt;
  return text(*o);
}

std::optional<BinaryPlist::Ref> BinaryPlist::value(Ref dict, std::string_view key) const {
  const std::optional<Object> d = object(dict);
  if (!d || d->kind != Kind::kDict) return std::nullopt;
  std::optional<Ref> found;
  for (std::uint64_t i = 0; i < d->count; ++i) {
    const std::optional<Ref> k = ref(d->body + i * refSize_);
    // Values follow all the keys: with 2 pairs and 1-byte refs, the keys are at body + 0 and 1,
    // their values at body + 2 and 3.
    const std::optional<Ref> v = ref(d->body + (d->count + i) * refSize_);
    if (!k || !v) return std::nullopt;
    const std::optional<Object> name = object(*k);
    if (!name || name->kind != Kind::kString) return std::nullopt;
    // The loop runs on after a match, so a bad ref or a non-string key further along still refuses
    // the whole dictionary. Testing `found` first keeps the earliest match.
    if (!found && sameText(*name, key)) found = v;
  }
  return found;
}

}  // namespace kelvo::app::AttachedFiles
