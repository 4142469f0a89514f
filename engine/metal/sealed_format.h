// sealed_format.h: the layout of a sealed container file.
//
// A container holds one payload: a byte stream appended by a writer (and
// patched near its start), read back at any offset by a reader. With keys the
// payload is encrypted with AES-256-CTR and authenticated chunk by chunk with
// HMAC-SHA256 (encrypt, then authenticate); without keys the file is the
// plain payload and nothing is checked.
//
// Keyed file, all integers little-endian:
//
//   offset          width        field          content
//   0               4            magic          "KLPX"
//   4               4            version        1
//   8               16           nonce          random; the initial AES counter block
//   24              8            payload_bytes  1 .. 2^50
//   32              4            chunk_bytes    262144
//   36              4            reserved       0
//   40              32           header_tag     HMAC(tag key, kHeaderLabel || bytes 0..39)
//   72              4024         padding        zero, up to offset 4096
//   4096            payload      ciphertext     chunk i at 4096 + i * 262144
//   4096 + payload  16 * chunks  tag table      one 16-byte tag per chunk
//
// Chunk i is encrypted alone with the counter block nonce + i * 16384
// (128-bit big-endian addition, overflow dropped): the block at which one
// keystream over the whole payload stands there, so the ciphertext equals a
// single counter-mode pass. Its tag is the first 16 bytes of
// HMAC(tag key, kChunkLabel || nonce || u64le(i) || u64le(length) || ciphertext).
// A valid file is exactly 4096 + payload + 16 * chunks bytes long, and its
// header is written last, so a file whose writing stopped early is invalid.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kelvo::sealed {

inline constexpr char kMagic[4] = {'K', 'L', 'P', 'X'};
inline constexpr uint32_t kVersion = 1;
inline constexpr uint64_t kChunkBytes = 262144;
inline constexpr uint64_t kBlocksPerChunk = kChunkBytes / 16;  // 16384
inline constexpr uint64_t kHeaderBytes = 72;                   // magic .. header_tag
inline constexpr uint64_t kHeaderTagOffset = 40;
inline constexpr uint64_t kDataOffset = 4096;                  // first ciphertext byte
inline constexpr uint64_t kMaxPayload = uint64_t{1} << 50;
inline constexpr size_t kNonceBytes = 16;
inline constexpr size_t kTagBytes = 16;
inline constexpr size_t kKeyBytes = 32;
inline constexpr int kMaxSealingJobs = 32;  // a writer's chunks queued or running

// Number of chunks of a payload: the last holds the rest (1 .. 262144 bytes).
inline constexpr uint64_t chunk_count(uint64_t payload) {
  return (payload + kChunkBytes - 1) / kChunkBytes;
}

// Length of a keyed file with this payload.
inline constexpr uint64_t keyed_file_bytes(uint64_t payload) {
  return kDataOffset + payload + kTagBytes * chunk_count(payload);
}

}  // namespace kelvo::sealed
