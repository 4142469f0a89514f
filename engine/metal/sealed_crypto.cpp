// sealed_crypto.cpp: AES-256-CTR, HMAC-SHA256 and HKDF-Expand over OpenSSL.
#include "engine/metal/sealed_crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <climits>
#include <cstring>

namespace kelvo::sealed {
namespace {

// Fetched once per process; both objects may be shared by every thread.
EVP_MAC* hmac_algorithm() {
  // A function-local static is initialised under the language's own lock, so racing first callers
  // get one object. A failed fetch is kept as null, and each later MAC in the process then fails
  // too.
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return mac;
}

EVP_CIPHER* ctr_algorithm() {
  static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-CTR", nullptr);
  return cipher;
}

// Low byte first on any host: 262144 (0x40000) becomes 00 00 04 00 00 00 00 00.
void put_u64le(uint8_t* out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

Keys::~Keys() {
  OPENSSL_cleanse(cipher, sizeof cipher);
  OPENSSL_cleanse(tag, sizeof tag);
  OPENSSL_cleanse(name, sizeof name);
}

// The parts are hashed in order with nothing between them, so "ab","c" and "a","bc" give the same
// MAC. A caller with parts of varying length must encode the lengths itself, as chunk_tag does.
bool hmac_sha256(const void* key, size_t key_length, const Bytes* parts, size_t count,
                 uint8_t out[32]) {
  EVP_MAC* mac = hmac_algorithm();
  if (mac == nullptr) return false;
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  if (ctx == nullptr) return false;
  // The parameter keeps a pointer to this array, which must therefore live until EVP_MAC_init has
  // run; size 0 below makes OpenSSL measure the text itself.
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_end()};
  bool ok = EVP_MAC_init(ctx, static_cast<const unsigned char*>(key), key_length, params) == 1;
  for (size_t i = 0; ok && i < count; ++i)
    ok = EVP_MAC_update(ctx, static_cast<const unsigned char*>(parts[i].data),
                        parts[i].size) == 1;
  size_t written = 0;
  ok = ok && EVP_MAC_final(ctx, out, &written, 32) == 1 && written == 32;
  EVP_MAC_CTX_free(ctx);  // frees and cleanses the keyed state
  if (!ok) OPENSSL_cleanse(out, 32);
  return ok;
}

void counter_block(const uint8_t nonce[kNonceBytes], uint64_t blocks,
                   uint8_t out[kNonceBytes]) {
  unsigned carry = 0;
  // Works from the last byte up. Bytes 8 to 15 take the bytes of blocks, and bytes 7 to 0 only
  // pass the carry on. A last byte ff plus 1 gives 0x100: 00 is stored and 1 carried into byte 14.
  for (int i = 15; i >= 0; --i) {
    const unsigned add = i >= 8 ? static_cast<unsigned>((blocks >> (8 * (15 - i))) & 0xFF) : 0;
    const unsigned sum = nonce[i] + add + carry;
    out[i] = static_cast<uint8_t>(sum);
    carry = sum >> 8;
  }
}

bool ctr_chunk(const Keys& keys, const uint8_t nonce[kNonceBytes], uint64_t index,
               uint8_t* data, size_t length) {
  if (length == 0) return true;
  if (length > static_cast<size_t>(INT_MAX)) return false;
  EVP_CIPHER* cipher = ctr_algorithm();
  if (cipher == nullptr) return false;
  uint8_t iv[kNonceBytes];
  // Chunk 3 starts at nonce + 49152, so chunks can be processed alone and in any order.
  counter_block(nonce, index * kBlocksPerChunk, iv);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return false;
  int out = 0, tail = 0;
  // Counter mode XORs a keystream: it can work in place, needs no padding, and must return exactly
  // length bytes.
  const bool ok = EVP_EncryptInit_ex2(ctx, cipher, keys.cipher, iv, nullptr) == 1 &&
                  EVP_EncryptUpdate(ctx, data, &out, data, static_cast<int>(length)) == 1 &&
                  EVP_EncryptFinal_ex(ctx, data + out, &tail) == 1 &&
                  static_cast<size_t>(out + tail) == length;
  EVP_CIPHER_CTX_free(ctx);  // cleanses the key schedule
  return ok;
}

// Nonce, index and length are hashed with the ciphertext, so a tag does not fit the same bytes at
// another index or in a container with another nonce.
bool chunk_tag(const Keys& keys, const uint8_t nonce[kNonceBytes], uint64_t index,
               const uint8_t* ciphertext, size_t length, uint8_t out[kTagBytes]) {
  uint8_t index_le[8], length_le[8], full[32];
  put_u64le(index_le, index);
  put_u64le(length_le, length);
  const Bytes parts[] = {{kChunkLabel.data(), kChunkLabel.size()},
                         {nonce, kNonceBytes},
                         {index_le, 8},
                         {length_le, 8},
                         {ciphertext, length}};
  const bool ok = hmac_sha256(keys.tag, kKeyBytes, parts, 5, full);
  std::memcpy(out, full, kTagBytes);
  OPENSSL_cleanse(full, sizeof full);
  return ok;
}

// Shares its key with chunk_tag; the differing labels at the front keep the two kinds of input
// apart.
bool header_tag(const Keys& keys, const uint8_t header[kHeaderTagOffset], uint8_t out[32]) {
  const Bytes parts[] = {{kHeaderLabel.data(), kHeaderLabel.size()},
                         {header, kHeaderTagOffset}};
  return hmac_sha256(keys.tag, kKeyBytes, parts, 2, out);
}

bool equal_ct(const void* a, const void* b, size_t length) {
  return CRYPTO_memcmp(a, b, length) == 0;
}

void wipe(void* data, size_t length) { OPENSSL_cleanse(data, length); }

bool random_bytes(uint8_t* out, size_t length) {
  return length <= static_cast<size_t>(INT_MAX) &&
         RAND_bytes(out, static_cast<int>(length)) == 1;
}

bool hkdf_expand32(const uint8_t key[kKeyBytes], std::string_view info, uint8_t out[32]) {
  // The block counter of HKDF. One SHA-256 output is already 32 bytes, so a single round with
  // counter 1 is enough.
  const uint8_t one = 0x01;
  const Bytes parts[] = {{info.data(), info.size()}, {&one, 1}};
  return hmac_sha256(key, kKeyBytes, parts, 2, out);
}

std::unique_ptr<Keys> derive(const uint8_t key[kKeyBytes]) {
  auto keys = std::make_unique<Keys>();
  // If a later label fails, returning null destroys the Keys object, which wipes the subkeys
  // already derived.
  if (!hkdf_expand32(key, kCipherLabel, keys->cipher) ||
      !hkdf_expand32(key, kTagLabel, keys->tag) || !hkdf_expand32(key, kNameLabel, keys->name))
    return nullptr;
  return keys;
}

uint64_t keyed_hash(const Keys& keys, const void* data, size_t length) {
  uint8_t full[32];
  const Bytes part{data, length};
  uint64_t value = 0;
  // Byte 7 is shifted in first and byte 0 ends up lowest: 01 02 followed by zeros reads as 0x0201.
  // A failed MAC returns 0.
  if (hmac_sha256(keys.name, kKeyBytes, &part, 1, full))
    for (int i = 7; i >= 0; --i) value = (value << 8) | full[i];
  OPENSSL_cleanse(full, sizeof full);
  return value;
}

}  // namespace kelvo::sealed
