// sha256.h: SHA-256 digests as 64 lower-case hexadecimal characters, the one
// implementation every program links (model-folder fingerprints, embedded
// voice-model checks). OpenSSL's header stays in sha256.cpp.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace kelvo::crypto {

// A digest fed piece by piece, for data that is never held whole (a model
// file hashed in chunks, with progress between them).
//
//   Sha256 h;
//   while (read a chunk) h.update(chunk);
//   std::string hex = h.finishHex();     // the digest text; the object is spent
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  // False once OpenSSL has failed: the digest is then the empty text.
  bool update(std::span<const std::uint8_t> bytes);
  // The digest of everything fed, or "" after a failure; call once.
  std::string finishHex();

 private:
  struct Context;
  std::unique_ptr<Context> ctx_;
};

// The digest of `bytes`.
std::string sha256_hex(std::span<const std::uint8_t> bytes);

// The digest of a file's content, read in 1 MiB chunks; the empty text when
// the file cannot be opened or read (a folder opens but cannot be read).
std::string sha256_file(const std::string& path);

}  // namespace kelvo::crypto
