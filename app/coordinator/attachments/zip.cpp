// zip.cpp: the end record search, the central directory walk, the overlap
// check and one-shot extraction (zlib raw inflate, windowBits -15).
#include "app/coordinator/attachments/zip.h"

#include <zlib.h>

#include <algorithm>
#include <climits>

#include "engine/protocol/json/unicode.h"

namespace kelvo::app::AttachedFiles {
namespace {

constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kLocalSignature = 0x04034b50;
constexpr std::size_t kEndBytes = 22;
constexpr std::size_t kCentralBytes = 46;
constexpr std::size_t kLocalBytes = 30;
constexpr std::size_t kMaxComment = 65'535;

// Callers check that the field lies inside `b`.
std::uint16_t u16(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                    static_cast<unsigned char>(b[at + 1]) << 8);
}
std::uint32_t u32(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(u16(b, at)) | static_cast<std::uint32_t>(u16(b, at + 2)) << 16;
}

// Where the data of the entry whose local header is at `offset` begins, or
// none when that header is not inside the bytes or not a local header.
std::optional<std::uint64_t> dataStart(std::string_view b, std::uint64_t offset) {
  if (offset > b.size() || b.size() - offset < kLocalBytes) return std::nullopt;
  if (u32(b, offset) != kLocalSignature) return std::nullopt;
  return offset + kLocalBytes + u16(b, offset + 26) + u16(b, offset + 28);
}

// True when two entries claim some of the same bytes. Each entry spans its
// local header and its data; an entry whose local header is damaged spans its
// fixed header part alone (it gives no bytes anyway, but must not hide under
// another entry's data).
bool overlapping(std::string_view b, const std::map<std::string, Zip::Entry, std::less<>>& entries) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;
  spans.reserve(entries.size());
  for (const auto& [name, e] : entries) {
    const std::optional<std::uint64_t> data = dataStart(b, e.offset);
    spans.emplace_back(e.offset, data ? *data + e.packed : e.offset + kLocalBytes);
  }
  std::sort(spans.begin(), spans.end());
  for (std::size_t i = 1; i < spans.size(); ++i) {
    if (spans[i].first < spans[i - 1].second) return true;
  }
  return false;
}

// Inflates the raw deflate stream `in` into exactly `size` bytes; output
// beyond `size` is dropped. Gives none unless the buffer fills completely.
std::optional<std::string> inflateExactly(std::string_view in, std::uint64_t size) {
  std::string out(size, '\0');
  z_stream z{};
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return std::nullopt;
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(size);  // at most kMaxEntryBytes
  // avail_in is 32 bits wide; an entry's packed size is read from a 32-bit
  // field, but feed it in steps to stay clear of the limit on any build.
  std::size_t fed = 0;
  int rc = Z_OK;
  while (z.avail_out > 0) {
    if (z.avail_in == 0 && fed < in.size()) {
      const std::size_t step = std::min<std::size_t>(in.size() - fed, UINT_MAX / 2);
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data() + fed));
      z.avail_in = static_cast<uInt>(step);
      fed += step;
    }
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) break;
    if (rc != Z_OK) break;  // damaged data, or no progress possible (input spent)
  }
  inflateEnd(&z);
  if (z.avail_out != 0) return std::nullopt;
  return out;
}

}  // namespace

std::optional<Zip> Zip::open(std::string_view bytes, std::uint64_t allowance) {
  if (bytes.size() < kEndBytes) return std::nullopt;
  // The end record nearest the end of the bytes, within a comment's reach.
  const std::size_t lowest = bytes.size() > kEndBytes + kMaxComment
                                 ? bytes.size() - kEndBytes - kMaxComment
                                 : 0;
  std::optional<std::size_t> end;
  for (std::size_t at = bytes.size() - kEndBytes;; --at) {
    if (u32(bytes, at) == kEndSignature) {
      end = at;
      break;
    }
    if (at == lowest) break;
  }
  if (!end) return std::nullopt;

  Zip zip;
  zip.allowance_ = allowance;
  zip.bytes_.assign(bytes);
  const std::string_view b = zip.bytes_;
  const std::size_t count = u16(b, *end + 10);
  std::uint64_t at = u32(b, *end + 16);
  for (std::size_t i = 0; i < count; ++i) {
    if (at > b.size() || b.size() - at < kCentralBytes) break;
    if (u32(b, at) != kCentralSignature) break;
    const std::size_t nameLength = u16(b, at + 28);
    if (b.size() - at - kCentralBytes < nameLength) break;
    Entry e;
    e.method = u16(b, at + 10);
    e.packed = u32(b, at + 20);
    e.size = u32(b, at + 24);
    e.offset = u32(b, at + 42);
    std::string name;
    text::utf8_lossy(b.substr(at + kCentralBytes, nameLength), name, true);
    zip.entries_.insert_or_assign(name, e);
    zip.names_.push_back(std::move(name));
    at += kCentralBytes + nameLength + u16(b, at + 30) + u16(b, at + 32);
  }
  if (zip.entries_.empty()) return std::nullopt;
  if (overlapping(b, zip.entries_)) return std::nullopt;
  return zip;
}

std::optional<std::string> Zip::entry(std::string_view name) const {
  const auto it = entries_.find(name);
  if (it == entries_.end()) return std::nullopt;
  const Entry& e = it->second;
  if (e.size > kMaxEntryBytes) return std::nullopt;
  const std::string_view b = bytes_;
  const std::optional<std::uint64_t> start = dataStart(b, e.offset);
  if (!start || *start > b.size() || b.size() - *start < e.packed) return std::nullopt;
  const std::string_view data = b.substr(*start, e.packed);
  switch (e.method) {
    case 0:  // stored: the bytes as they are, whatever the declared size
      if (data.size() > allowance_ - extracted_) return std::nullopt;
      extracted_ += data.size();
      return std::string(data);
    case 8:
      if (e.size == 0) return std::string();
      if (data.empty()) return std::nullopt;
      if (e.size > allowance_ - extracted_) return std::nullopt;
      extracted_ += e.size;
      return inflateExactly(data, e.size);
    default:
      return std::nullopt;
  }
}

}  // namespace kelvo::app::AttachedFiles
