// mock_prefix_store.h: the record files of the mock engine's prefix store.
//
// A stored prompt prefix is one file in the store folder, named
//   <model tag>-<file name hash>.klpm        e.g. mock1234567890-987654321.klpm
// holding one line of ASCII, fields separated by single spaces, ending with a
// line feed:
//
//   field        content
//   tag          "KLPK" when the store has a key, "KLPM" when not
//   version      "1"
//   key tag      only after "KLPK": the store's key tag, unsigned decimal
//   model        the model tag: "mock" and an unsigned decimal 64-bit number
//   n            token count, unsigned decimal, at least 1
//   m            position count, unsigned decimal, at least 1
//   tokens       n signed decimal token ids, each in 0 .. vocabulary size - 1
//   positions    m signed decimal restore positions, each in 1 .. n
//
//   KLPM 1 mock1469598103934665603 3 2 12 7 40 2 3
//
// Hashes (all modulo 2^64, P = the FNV prime 1099511628211, S = the script
// hash start 0x14650FB0739D0383):
//   model tag        FNV-1a of the model id from S, XOR the vocabulary size
//                    widened with its sign
//   file name hash   from key tag XOR S: h = (h XOR token as unsigned 32-bit) x P
//                    for each stored token
//   key tag          FNV-1a of the 32 key bytes from kPrefixKeyStart, then bit 0
//                    set (so a keyed store's tag is never 0); 0 without a key.
//                    The key itself is never written.
// Changing any of these makes every stored file unreadable: keep them fixed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo::mock {

// The key tag's start value ("KLPMKEY1" in ASCII).
inline constexpr std::uint64_t kPrefixKeyStart = 0x4B4C504D4B455931ULL;

// The parts of a record that vary from file to file.
struct PrefixRecord {
  std::vector<std::int32_t> tokens;
  std::vector<std::int32_t> positions;  // as stored
};

// What a record must match to be read: the store's and the model's.
struct PrefixRecordCheck {
  std::uint64_t key_tag = 0;
  std::string model_tag;
  std::int32_t context_max = 0;  // most tokens
  std::int32_t vocab_size = 0;
};

std::uint64_t prefix_key_tag(const std::uint8_t* key);  // key: null or 32 bytes
std::string prefix_model_tag(std::string_view model_id, std::int32_t vocab_size);
std::uint64_t prefix_file_hash(std::uint64_t key_tag, const std::vector<std::int32_t>& tokens);
// "<model tag>-<file name hash>.klpm"
std::string prefix_file_name(const std::string& model_tag, std::uint64_t key_tag,
                             const std::vector<std::int32_t>& tokens);
// The record's line, line feed included.
std::string format_prefix_record(std::uint64_t key_tag, const std::string& model_tag,
                                 const PrefixRecord& record);
// Reads the record in the file at `path`; false when the file cannot be read
// or any field breaks the layout or `check`. Reads only as far as the record
// goes: bytes after the last position are not looked at.
bool read_prefix_record(const std::string& path, const PrefixRecordCheck& check, PrefixRecord& out);

}  // namespace kelvo::mock
