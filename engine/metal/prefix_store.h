// prefix_store.h: the prefix store's file format, keys and file handling,
// apart from the engine that fills and reads the entries.
//
// An entry is one file "%016llx-%016llx.klps" (the model key, then the token
// hash) in the store folder: a sealed container (sealed_format.h) when the
// store has keys, else the plain payload. The payload, little-endian:
//
//   offset          width          field
//   0               4              magic "KLPS"
//   4               4              version: 2 sealed, 1 plain
//   8               8              model key
//   16              8              draft key (0: no drafter section)
//   24              4              token count N, 1 .. context_max
//   28              4              point count P, 1 .. 1024
//   32              8              cache offset = 56 + 4N + 16P
//   40              8              draft offset = cache offset + cache_bytes(N)
//   48              8              payload bytes
//   56              4N             tokens (int32)
//   56 + 4N         16P            StorePoint records, lengths increasing
//   cache offset                   the model's cache of N positions
//   draft offset                   the drafter's cache of N positions (draft key != 0)
//   point offsets                  one saved state per point
//
// While written the file is ".tmp-<pid>-<n>" in the same folder, created
// exclusively (never through a symbolic link) with mode 0600, and renamed
// into place once whole; folders the store creates are 0700. Entries hold
// the user's prompts, in the clear in a plain store.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace kelvo::metal {

// One resumable point of an entry; the same 16 bytes in memory and in the file.
struct StorePoint {
  std::int32_t length = 0;      // tokens covered
  std::int32_t has_logits = 0;  // nonzero: the saved state holds the next-token logits
  std::uint64_t offset = 0;     // payload offset of the saved state
};
static_assert(sizeof(StorePoint) == 16);

// Recency of an entry: the file's modification time, nanoseconds kept.
using StoreTime = std::filesystem::file_time_type;

// One file of the prefix store.
struct StoreEntry {
  std::string path;
  std::vector<std::int32_t> tokens;
  std::vector<StorePoint> points;
  std::uint64_t cache_offset = 0, draft_offset = 0;
  std::uint64_t file_bytes = 0;  // the file's size, else the payload bytes
  bool has_draft = false;        // carries a drafter section of the engine's drafter
  StoreTime last_use{};
};

inline constexpr std::uint64_t kStoreHeaderBytes = 56;
inline constexpr std::uint32_t kStoreMaxPoints = 1024;
inline constexpr std::uint32_t kStoreVersionSealed = 2, kStoreVersionPlain = 1;

struct StoreHeader {
  std::uint32_t version = 0;
  std::uint64_t model_key = 0, draft_key = 0;
  std::uint32_t tokens = 0, points = 0;
  std::uint64_t cache_offset = 0, draft_offset = 0, payload_bytes = 0;
};

// 56 bytes, magic included.
void encode_store_header(const StoreHeader& h, std::uint8_t out[kStoreHeaderBytes]);
// False unless the bytes begin with the magic.
bool decode_store_header(const std::uint8_t in[kStoreHeaderBytes], StoreHeader& h);
// Where the model cache begins: after the header, tokens and point table.
inline std::uint64_t store_cache_offset(std::uint64_t tokens, std::uint64_t points) {
  return kStoreHeaderBytes + 4 * tokens + 16 * points;
}

// 64-bit FNV-1a: bytes mixed one by one, numbers as their 8 little-endian bytes.
std::uint64_t fnv_bytes(std::uint64_t h, const void* data, std::size_t length);
std::uint64_t fnv_u64(std::uint64_t h, std::uint64_t v);

// Every token as a 64-bit number (the token's 32 bits, high half 0), then the count.
std::uint64_t token_key(const std::vector<std::int32_t>& tokens);
// The folder's "*.safetensors" (name bytes each as a 64-bit number, then the
// size; sorted by name), then the bytes of "config.json" and, when `full`,
// of "model.safetensors.index.json" and "tokenizer.json". Missing files add
// nothing.
std::uint64_t dir_key(const std::string& folder, bool full);
// The tokens as 4N little-endian bytes (the keyed store's name hash input).
std::vector<std::uint8_t> token_bytes(const std::vector<std::int32_t>& tokens);

// "%016llx-%016llx.klps"
std::string store_file_name(std::uint64_t model_key, std::uint64_t token_hash);

// Creates `folder` and its missing parents with mode 0700 (errors ignored);
// true when it then is a directory.
bool make_private_folder(const std::string& folder);
// A regular file opened read-only, never through a symbolic link; -1 otherwise.
int open_store_file(const std::string& path);
// A new file opened write-only with mode 0600: exclusive creation, never
// through a symbolic link; -1 when the name exists or creation fails.
int create_store_temp(const std::string& path);
// Drops the file's pages from the page cache (the store's reads and writes
// pass through once).
void drop_cached_pages(int fd);

StoreTime store_now();
StoreTime store_mtime(const struct stat& st);
// Sets the file's modification time (not following a symbolic link); errors ignored.
void set_store_mtime(const std::string& path, StoreTime t);

}  // namespace kelvo::metal
