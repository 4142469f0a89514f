// sha256.cpp: see sha256.h.
#include "platform/crypto/sha256.h"

#include <openssl/evp.h>

#include <cstdio>
#include <memory>
#include <vector>

namespace kelvo::crypto {

namespace {

// Bounds the memory sha256_file needs, whatever the size of the file.
constexpr std::size_t kChunkBytes = 1048576;

using DigestContext = std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)>;

// A failed allocation and a failed init both give a null context, so callers need a single test.
DigestContext start_sha256() {
  DigestContext ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) ctx.reset();
  return ctx;
}

// The finished digest in hexadecimal; empty when OpenSSL fails.
std::string finish_hex(EVP_MD_CTX* ctx) {
  static constexpr char kDigits[] = "0123456789abcdef";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  if (EVP_DigestFinal_ex(ctx, digest, &length) != 1) return {};
  std::string out;
  out.reserve(2 * length);
  for (unsigned i = 0; i < length; ++i) {
    // High half first: the byte 0xba becomes "ba".
    out.push_back(kDigits[digest[i] >> 4]);
    out.push_back(kDigits[digest[i] & 15]);
  }
  return out;
}

}  // namespace

struct Sha256::Context {
  // Must stay declared before failed, whose initial value is read from it.
  DigestContext digest = start_sha256();
  bool failed = !digest;
};

Sha256::Sha256() : ctx_(std::make_unique<Context>()) {}
// Defined here because unique_ptr needs the complete Context to delete it.
Sha256::~Sha256() = default;

// A failure sticks: later calls return false without touching OpenSSL. The same holds after
// finishHex, which marks the object as failed.
bool Sha256::update(std::span<const std::uint8_t> bytes) {
  if (ctx_->failed) return false;
  if (EVP_DigestUpdate(ctx_->digest.get(), bytes.data(), bytes.size()) != 1) ctx_->failed = true;
  return !ctx_->failed;
}

std::string Sha256::finishHex() {
  if (ctx_->failed) return {};
  ctx_->failed = true;  // spent: a second call gives ""
  return finish_hex(ctx_->digest.get());
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  DigestContext ctx = start_sha256();
  if (!ctx || EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()) != 1) return {};
  return finish_hex(ctx.get());
}

std::string sha256_file(const std::string& path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rb"), std::fclose);
  if (!f) return {};
  DigestContext ctx = start_sha256();
  if (!ctx) return {};
  std::vector<unsigned char> chunk(kChunkBytes);
  std::size_t n;
  // fread returns 0 both at the end of the file and on an error, so the loop alone cannot tell
  // them apart; ferror does that afterwards. A short read is hashed by its real length n.
  while ((n = std::fread(chunk.data(), 1, chunk.size(), f.get())) > 0) {
    if (EVP_DigestUpdate(ctx.get(), chunk.data(), n) != 1) return {};
  }
  // A read error (a folder opened as a file, a failing disk) has no digest.
  if (std::ferror(f.get())) return {};
  return finish_hex(ctx.get());
}

}  // namespace kelvo::crypto
