// sealed_crypto.h: the cipher and MAC steps of the sealed container (internal
// to the container's code and its tests). OpenSSL stays in the .cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/metal/sealed_keys.h"

namespace kelvo::sealed {

// The five labels of the format, fixed once: the derivation labels (28, 26 and
// 27 bytes), the header label and the chunk label (a short text and its zero
// byte: 14 and 11 bytes).
inline constexpr std::string_view kCipherLabel{"kelvo prefix store cipher v1", 28};
inline constexpr std::string_view kTagLabel{"kelvo prefix store tags v1", 26};
inline constexpr std::string_view kNameLabel{"kelvo prefix store names v1", 27};
inline constexpr std::string_view kHeaderLabel{"KLPX header 1\0", 14};
inline constexpr std::string_view kChunkLabel{"KLPX chunk\0", 11};

// HMAC-SHA256 over the concatenation of `count` byte ranges; false when the
// MAC fails. The MAC state is wiped before returning.
struct Bytes {
  const void* data;
  size_t size;
};
bool hmac_sha256(const void* key, size_t key_length, const Bytes* parts, size_t count,
                 uint8_t out[32]);

// HKDF-Expand (SHA-256) of 32 bytes: HMAC(key, info || 0x01).
bool hkdf_expand32(const uint8_t key[kKeyBytes], std::string_view info, uint8_t out[32]);

// nonce + blocks as 128-bit big-endian numbers, overflow past the top byte
// dropped.
void counter_block(const uint8_t nonce[kNonceBytes], uint64_t blocks,
                   uint8_t out[kNonceBytes]);

// Encrypts (or decrypts: the same operation) chunk `index` in place with
// AES-256-CTR from the counter block nonce + index * 16384.
bool ctr_chunk(const Keys& keys, const uint8_t nonce[kNonceBytes], uint64_t index,
               uint8_t* data, size_t length);

// The 16-byte tag of chunk `index` over its ciphertext.
bool chunk_tag(const Keys& keys, const uint8_t nonce[kNonceBytes], uint64_t index,
               const uint8_t* ciphertext, size_t length, uint8_t out[kTagBytes]);

// The 32-byte header tag over the first 40 bytes of the header.
bool header_tag(const Keys& keys, const uint8_t header[kHeaderTagOffset], uint8_t out[32]);

// Constant-time comparison; a wipe the compiler keeps; secure random bytes.
bool equal_ct(const void* a, const void* b, size_t length);
void wipe(void* data, size_t length);
bool random_bytes(uint8_t* out, size_t length);

}  // namespace kelvo::sealed
