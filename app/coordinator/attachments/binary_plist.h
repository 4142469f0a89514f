// binary_plist.h: a strict reader of a binary property list ("bplist00")
// held in memory, enough to look values up by key path.
//
//   std::optional<BinaryPlist> p = BinaryPlist::open(bytes);   // none: not one we read
//   std::optional<BinaryPlist::Ref> main = p->value(p->top(), "WebMainResource");
//   std::optional<std::string_view> body = p->data(*main_data);
//
// Layout, all integers big-endian:
//
//   "bplist00"            8 bytes at offset 0
//   objects               from offset 8, each a marker byte and its payload
//   offset table          numObjects offsets of offsetSize bytes each
//   trailer, last 32      6 unused, offsetSize (1), refSize (1),
//                         numObjects (8), topObject (8), offsetTableOffset (8)
//
//   marker   object     payload
//   0x00     null       -
//   0x08/09  false/true -
//   0x1n     integer    2^n bytes, n <= 3 (0x14, 16 bytes, is also taken)
//   0x2n     real       2^n bytes, n = 2 or 3
//   0x33     date       8 bytes
//   0x4n     data       n bytes
//   0x5n     string     n ASCII bytes
//   0x6n     string     n UTF-16BE code units
//   0x8n     uid        n + 1 bytes
//   0xAn     array      n object refs of refSize bytes
//   0xCn     set        n object refs
//   0xDn     dict       n key refs, then n value refs
//
// A count nibble n of 15 means that an integer object (0x10..0x13, a
// non-negative value) follows the marker and holds the count.
//
// What open checks: the header, the trailer's sizes (1..8 bytes; refs wide
// enough for numObjects), a top object below numObjects, an offset table
// that lies between the objects and the trailer, and every offset in it
// pointing into the object area (before the table). Objects are read only when asked for, and
// what is read is checked: a known marker, a payload that ends before the
// offset table, refs below numObjects, dictionary keys that are strings,
// ASCII strings of 7-bit bytes and UTF-16 strings without lone surrogates.
// Nothing is followed on its own: a lookup reads one container, so refs that
// loop or nest deeply cost nothing. The work of a call is linear in the
// container or value it reads: a key is compared only when its length is the
// sought key's, so many keys that name one long string stay cheap.
//
// A BinaryPlist refers to the caller's bytes, which must outlive it. Reading
// never throws and never allocates more than the strings it gives.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelvo::app::AttachedFiles {

class BinaryPlist {
 public:
  using Ref = std::uint64_t;  // an object's index in the offset table

  enum class Kind { kNull, kBool, kInteger, kReal, kDate, kData, kString, kUid, kArray, kSet, kDict };

  // The property list in `bytes` (not copied), or none when the header,
  // trailer or offset table is not sound.
  static std::optional<BinaryPlist> open(std::string_view bytes);

  Ref top() const { return top_; }
  // The number of objects: refs run from 0 to size() - 1.
  std::uint64_t size() const { return count_; }

  // The kind of object `r`, or none when it is damaged.
  std::optional<Kind> kind(Ref r) const;

  // The bytes of a data object, or none when `r` is not one.
  std::optional<std::string_view> data(Ref r) const;

  // A string object as UTF-8, or none when `r` is not one.
  std::optional<std::string> string(Ref r) const;

  // The value under `key` in dictionary `dict`, or none when `dict` is not a
  // sound dictionary or has no such key (the first match when a key repeats).
  std::optional<Ref> value(Ref dict, std::string_view key) const;

 private:
  struct Object {
    Kind kind;
    bool wide;            // a UTF-16 string
    std::uint64_t count;  // bytes, code units, refs or key-value pairs, by kind
    std::uint64_t body;   // offset of the payload
  };

  BinaryPlist() = default;
  std::optional<Object> object(Ref r) const;
  std::optional<std::uint64_t> ref(std::uint64_t at) const;
  std::optional<std::string> text(const Object& o) const;
  bool sameText(const Object& o, std::string_view ascii) const;

  std::string_view bytes_;
  std::uint64_t refSize_ = 0;
  std::uint64_t offsetSize_ = 0;
  std::uint64_t count_ = 0;
  std::uint64_t top_ = 0;
  std::uint64_t table_ = 0;  // offset of the offset table: where objects end
};

}  // namespace kelvo::app::AttachedFiles
