// Known-answer tests of the container's cipher, MAC and key derivation, and
// the counter arithmetic of chunked encryption.
#include "engine/metal/sealed_crypto.h"

#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/metal/sealed_testing.h"

namespace kelvo::sealed {
namespace {

// Two digits make one byte, so "0bff" gives 0b and ff; an odd last digit is ignored.
std::vector<uint8_t> hex(std::string_view s) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < s.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
  return out;
}

TEST(SealedCrypto, AesCtrMatchesNistVector) {
  // NIST SP 800-38A, F.5.5 CTR-AES256.Encrypt.
  Keys keys;
  // Only the cipher key is set, because ctr_chunk uses no other; the tag and name keys stay zero.
  const auto key = hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
  std::memcpy(keys.cipher, key.data(), 32);
  const auto nonce = hex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
  auto data = hex(
      "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
      "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
  // Index 0 adds nothing to the nonce, so the vector's initial counter is used as it stands. The
  // 64 bytes cover four blocks and thus three counter steps.
  ASSERT_TRUE(ctr_chunk(keys, nonce.data(), 0, data.data(), data.size()));
  EXPECT_EQ(data, hex("601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c5"
                      "2b0930daa23de94ce87017ba2d84988ddfc9c58db67aada613c2dd08457941a6"));
}

TEST(SealedCrypto, HmacMatchesRfc4231) {
  // The keys are 20, 4 and 131 bytes long. The last is longer than SHA-256's 64-byte block, so
  // HMAC has to hash it before use.
  struct Case {
    std::string key, data, mac;
  } cases[] = {
      {std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    uint8_t out[32];
    const Bytes part{c.data.data(), c.data.size()};
    ASSERT_TRUE(hmac_sha256(c.key.data(), c.key.size(), &part, 1, out));
    EXPECT_EQ(std::vector<uint8_t>(out, out + 32), hex(c.mac));
  }
}

TEST(SealedCrypto, ExpandMatchesRfc5869) {
  // Test case 1: the first 32 bytes of OKM are T(1) = HMAC(PRK, info || 0x01).
  const auto prk = hex("077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5");
  const auto info = hex("f0f1f2f3f4f5f6f7f8f9");
  uint8_t out[32];
  // The info bytes are binary and have no terminator, so the view is built with an explicit
  // length.
  ASSERT_TRUE(hkdf_expand32(prk.data(),
                            {reinterpret_cast<const char*>(info.data()), info.size()}, out));
  EXPECT_EQ(std::vector<uint8_t>(out, out + 32),
            hex("3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf"));
}

// The lengths are written by hand next to the literals. A count one too small would silently cut
// the final zero byte off the header and chunk labels and change every tag, which the two back()
// checks catch.
TEST(SealedCrypto, LabelsHaveTheirFixedLengths) {
  EXPECT_EQ(kCipherLabel.size(), 28u);
  EXPECT_EQ(kTagLabel.size(), 26u);
  EXPECT_EQ(kNameLabel.size(), 27u);
  EXPECT_EQ(kHeaderLabel.size(), 14u);
  EXPECT_EQ(kChunkLabel.size(), 11u);
  EXPECT_EQ(kHeaderLabel.back(), '\0');
  EXPECT_EQ(kChunkLabel.back(), '\0');
}

// The rows cover a carry into the next byte, a carry from the low 8 bytes into the high ones, a
// wrap to zero, and a wrap that leaves a rest: 2^128 - 16 + 16415 is 16399, or 0x400f.
TEST(SealedCrypto, CounterBlockCarriesAndWraps) {
  struct Case {
    const char *nonce, *want;
    uint64_t blocks;
  } cases[] = {
      {"000000000000000000000000000000ff", "00000000000000000000000000000100", 1},
      {"00000000000000ffffffffffffffffff", "00000000000001000000000000003fff", 16384},
      {"ffffffffffffffffffffffffffffffff", "00000000000000000000000000000000", 1},
      {"fffffffffffffffffffffffffffffff0", "0000000000000000000000000000400f", 16415},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nonce);
    uint8_t out[16];
    counter_block(hex(c.nonce).data(), c.blocks, out);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 16), hex(c.want));
  }
}

TEST(SealedCrypto, ChunkByChunkEqualsOnePassAcrossTheCounterWrap) {
  uint8_t secret[32] = {7};
  auto keys = derive(secret);
  ASSERT_NE(keys, nullptr);
  // The counter passes 2^128 inside the second chunk.
  auto nonce = hex("ffffffffffffffffffffffffffff8010");
  // 100 bytes short of three chunks, so the last one holds 262044 bytes and ends inside an AES
  // block.
  const auto plain = testing::payload(3 * kChunkBytes - 100);

  std::vector<uint8_t> chunked = plain;
  for (uint64_t i = 0; i * kChunkBytes < plain.size(); ++i) {
    const size_t n = std::min<size_t>(kChunkBytes, plain.size() - i * kChunkBytes);
    ASSERT_TRUE(ctr_chunk(*keys, nonce.data(), i, chunked.data() + i * kChunkBytes, n));
  }
  std::vector<uint8_t> one(plain.size());
  // The reference calls OpenSSL directly with one context over the whole payload, so it does not
  // depend on counter_block or on the split into chunks.
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int out = 0;
  ASSERT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_256_ctr(), nullptr, keys->cipher, nonce.data()), 1);
  ASSERT_EQ(EVP_EncryptUpdate(ctx, one.data(), &out, plain.data(), static_cast<int>(plain.size())),
            1);
  EVP_CIPHER_CTX_free(ctx);
  EXPECT_EQ(chunked, one);
}

TEST(SealedCrypto, DerivedKeysAndNameHashDependOnEveryInput) {
  // The two secrets differ in their first byte only; the other 31 are zero.
  uint8_t a[32] = {1}, b[32] = {2};
  auto ka = derive(a), kb = derive(b);
  ASSERT_TRUE(ka && kb);
  // Subkeys of one secret must differ from each other, which here only the labels bring about.
  EXPECT_NE(std::memcmp(ka->cipher, ka->tag, 32), 0);
  EXPECT_NE(std::memcmp(ka->tag, ka->name, 32), 0);
  EXPECT_NE(std::memcmp(ka->cipher, kb->cipher, 32), 0);
  const std::string x = "prefix", y = "prefiy";
  // A second derivation from the same secret must give the same hash, or names would not be found
  // again by a new Keys object.
  EXPECT_EQ(keyed_hash(*ka, x.data(), x.size()), keyed_hash(*derive(a), x.data(), x.size()));
  EXPECT_NE(keyed_hash(*ka, x.data(), x.size()), keyed_hash(*ka, y.data(), y.size()));
  EXPECT_NE(keyed_hash(*ka, x.data(), x.size()), keyed_hash(*kb, x.data(), x.size()));
}

}  // namespace
}  // namespace kelvo::sealed
