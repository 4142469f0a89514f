// zip_testing.h: archives built in memory for the zip reader's tests.
//
//   std::string z = testing::zipOf({{"a.txt", "hello"}});             // deflated
//   std::string s = testing::zipOf({{"a.txt", "hello", 0}});          // stored
//   std::string l = testing::zipOf({{"a.txt", "hello", 8, 3}});       // declares 3 bytes
//
// Each entry is a local header and its data, then the central directory and
// the end record with an optional comment. Test-only.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo::app::AttachedFiles::testing {

struct TestEntry {
  std::string name;
  std::string data;                     // the uncompressed bytes
  std::uint16_t method = 8;             // 8: raw deflate of `data`; else `data` as it is
  std::optional<std::uint32_t> size{};  // the declared uncompressed size (default: data's)
};

inline void put16(std::string& s, std::uint32_t v) {
  s += static_cast<char>(v & 0xFF);
  s += static_cast<char>((v >> 8) & 0xFF);
}
inline void put32(std::string& s, std::uint32_t v) {
  put16(s, v & 0xFFFF);
  put16(s, v >> 16);
}

inline std::string rawDeflate(std::string_view in) {
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, in.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// The archive's parts, so tests can cut or change them.
struct TestZip {
  std::string body;       // local headers and data
  std::string directory;  // central directory headers
  std::string end;        // end record and comment
  std::string bytes() const { return body + directory + end; }
};

inline TestZip zipParts(const std::vector<TestEntry>& entries, std::string_view comment = "") {
  TestZip z;
  for (const TestEntry& e : entries) {
    const std::string packed = e.method == 8 ? rawDeflate(e.data) : e.data;
    const std::uint32_t size = e.size.value_or(static_cast<std::uint32_t>(e.data.size()));
    const std::uint32_t offset = static_cast<std::uint32_t>(z.body.size());
    const std::uint32_t crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size())));
    put32(z.body, 0x04034b50);
    put16(z.body, 20); put16(z.body, 0); put16(z.body, e.method);
    put32(z.body, 0); put32(z.body, crc);
    put32(z.body, static_cast<std::uint32_t>(packed.size())); put32(z.body, size);
    put16(z.body, static_cast<std::uint32_t>(e.name.size())); put16(z.body, 0);
    z.body += e.name;
    z.body += packed;

    put32(z.directory, 0x02014b50);
    put16(z.directory, 20); put16(z.directory, 20); put16(z.directory, 0);
    put16(z.directory, e.method);
    put32(z.directory, 0); put32(z.directory, crc);
    put32(z.directory, static_cast<std::uint32_t>(packed.size())); put32(z.directory, size);
    put16(z.directory, static_cast<std::uint32_t>(e.name.size()));
    put16(z.directory, 0); put16(z.directory, 0); put16(z.directory, 0); put16(z.directory, 0);
    put32(z.directory, 0); put32(z.directory, offset);
    z.directory += e.name;
  }
  put32(z.end, 0x06054b50);
  put16(z.end, 0); put16(z.end, 0);
  put16(z.end, static_cast<std::uint32_t>(entries.size()));
  put16(z.end, static_cast<std::uint32_t>(entries.size()));
  put32(z.end, static_cast<std::uint32_t>(z.directory.size()));
  put32(z.end, static_cast<std::uint32_t>(z.body.size()));
  put16(z.end, static_cast<std::uint32_t>(comment.size()));
  z.end += comment;
  return z;
}

inline std::string zipOf(const std::vector<TestEntry>& entries, std::string_view comment = "") {
  return zipParts(entries, comment).bytes();
}

}  // namespace kelvo::app::AttachedFiles::testing
