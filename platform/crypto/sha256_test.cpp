// Digests of byte strings against published SHA-256 test vectors; files are
// covered beside the model fingerprint that reads them.
#include "platform/crypto/sha256.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace kelvo::crypto {
namespace {

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(Sha256, KnownVectors) {
  struct Case {
    std::string input;
    const char* digest;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input.substr(0, 60));
    EXPECT_EQ(sha256_hex(bytes_of(c.input)), c.digest);
  }
}

TEST(Sha256, EmbeddedZeroBytesCount) {
  const std::string with_zero("a\0b", 3);
  EXPECT_NE(sha256_hex(bytes_of(with_zero)), sha256_hex(bytes_of("ab")));
  EXPECT_EQ(sha256_hex(bytes_of(with_zero)).size(), 64u);
}

}  // namespace
}  // namespace kelvo::crypto
