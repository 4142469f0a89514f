// Digests of byte strings against published SHA-256 test vectors; files are
// covered beside the model fingerprint that reads them.
#include "platform/crypto/sha256.h"

#include <gtest/gtest.h>

#include <algorithm>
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
    // Fed in uneven pieces (one byte, then 7, then the rest), the same digest.
    Sha256 pieces;
    std::size_t at = 0;
    for (std::size_t n : {std::size_t{1}, std::size_t{7}, c.input.size()}) {
      const std::size_t take = std::min(n, c.input.size() - at);
      EXPECT_TRUE(pieces.update(bytes_of(std::string_view(c.input).substr(at, take))));
      at += take;
    }
    EXPECT_EQ(pieces.finishHex(), c.digest);
    EXPECT_EQ(pieces.finishHex(), "");  // spent
  }
}

TEST(Sha256, EmbeddedZeroBytesCount) {
  const std::string with_zero("a\0b", 3);
  EXPECT_NE(sha256_hex(bytes_of(with_zero)), sha256_hex(bytes_of("ab")));
  EXPECT_EQ(sha256_hex(bytes_of(with_zero)).size(), 64u);
}

}  // namespace
}  // namespace kelvo::crypto
