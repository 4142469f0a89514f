// sealed_keys.h: the keys of sealed containers and the keyed file-name hash.
//
//   auto keys = sealed::derive(secret);          // 32 caller-supplied bytes
//   uint64_t name = sealed::keyed_hash(*keys, data, n);
//
// Keys are owned by whoever derived them; writers and readers only borrow a
// pointer (which may be null: an unkeyed container). Keys are never logged or
// written anywhere, and are wiped when destroyed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "engine/metal/sealed_format.h"

namespace kelvo::sealed {

struct Keys {
  uint8_t cipher[kKeyBytes] = {};  // AES-256 key of the payload
  uint8_t tag[kKeyBytes] = {};     // HMAC-SHA256 key of chunk and header tags
  uint8_t name[kKeyBytes] = {};    // HMAC-SHA256 key of keyed_hash

  Keys() = default;
  Keys(const Keys&) = delete;
  Keys& operator=(const Keys&) = delete;
  ~Keys();  // wipes all three keys with a wipe the compiler may not remove
};

// The three subkeys by HKDF-Expand (SHA-256) of `key` (32 bytes), each with its
// own label: HMAC-SHA256(key, label || 0x01). Null when the MAC is unavailable.
std::unique_ptr<Keys> derive(const uint8_t key[kKeyBytes]);

// The first 8 bytes, little-endian, of HMAC-SHA256 under the name key.
uint64_t keyed_hash(const Keys& keys, const void* data, size_t length);

}  // namespace kelvo::sealed
