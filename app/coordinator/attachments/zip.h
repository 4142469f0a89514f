// zip.h: a minimal reader of a zip archive held in memory, enough for the
// Office and OpenDocument formats (xlsx, docx, odt).
//
//   std::optional<Zip> zip = Zip::open(bytes);      // none: not an archive we read
//   std::optional<std::string> part = zip->entry("xl/workbook.xml");
//
// Fields read, little-endian, offsets from the start of each record:
//
//   record                    field                         offset  width
//   end of central directory  signature 0x06054b50               0      4
//                             total number of entries           10      2
//                             offset of the central directory   16      4
//   central directory header  signature 0x02014b50               0      4
//                             compression method                10      2
//                             compressed size                   20      4
//                             uncompressed size                 24      4
//                             name length                       28      2
//                             extra field length                30      2
//                             comment length                    32      2
//                             local header offset               42      4
//                             name                              46      name length
//   local file header         signature 0x04034b50               0      4
//                             name length                       26      2
//                             extra field length                28      2
//                             entry data        30 + name + extra length  compressed size
//
// Nothing else is read: no flags, dates, CRC (not verified), disk numbers,
// ZIP64 records or encryption headers. Methods: 0 (stored) and 8 (raw
// deflate, RFC 1951); any other method gives no bytes.
//
// Bounds (the archive's claimed sizes never decide an allocation above them):
//  - an entry is extracted only when its declared uncompressed size is at most
//    kMaxEntryBytes; it is inflated into a buffer of exactly that size, output
//    beyond it is dropped, and a stream that does not fill it gives nothing;
//  - one archive gives out at most kMaxTotalBytes over all its extractions, so
//    a directory that names one compressed part many times cannot make the
//    reader inflate it without end;
//  - an archive whose entries' data overlap (two names over the same bytes, the
//    shape of a zip bomb) is refused as a whole.
//
// Entry names are keys only, never paths: nothing here touches the file
// system. A Zip is a value, thread-compatible; opening and reading never throw.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo::app::AttachedFiles {

class Zip {
 public:
  // The largest uncompressed entry that is extracted: 32 MiB.
  static constexpr std::uint64_t kMaxEntryBytes = 33'554'432;
  // The most bytes one archive gives out over all `entry` calls: 256 MiB.
  static constexpr std::uint64_t kMaxTotalBytes = 268'435'456;

  struct Entry {
    std::uint16_t method = 0;
    std::uint64_t size = 0;    // uncompressed size, as the central directory says
    std::uint64_t packed = 0;  // compressed size
    std::uint64_t offset = 0;  // offset of the local header
  };

  // The archive in `bytes` (copied), or none when the bytes hold no end
  // record, the directory gives no entries, or entries overlap. `allowance`
  // is the most bytes its `entry` calls give out together.
  static std::optional<Zip> open(std::string_view bytes,
                                 std::uint64_t allowance = kMaxTotalBytes);

  // The uncompressed bytes of entry `name`, or none (unknown name, too large,
  // damaged local header or data, unknown method, short stream, or the
  // archive's inflate allowance spent).
  std::optional<std::string> entry(std::string_view name) const;

  bool has(std::string_view name) const { return entries_.count(std::string(name)) != 0; }

  // Entry names in central-directory order (a name given twice is listed
  // twice; `entries` keeps the later header).
  const std::vector<std::string>& names() const { return names_; }
  const std::map<std::string, Entry, std::less<>>& entries() const { return entries_; }

 private:
  Zip() = default;

  std::string bytes_;
  std::map<std::string, Entry, std::less<>> entries_;
  std::vector<std::string> names_;
  std::uint64_t allowance_ = kMaxTotalBytes;
  mutable std::uint64_t extracted_ = 0;  // bytes given out so far, at most allowance_
};

}  // namespace kelvo::app::AttachedFiles
