// sha256.h: SHA-256 digests as 64 lower-case hexadecimal characters, the one
// implementation every program links (model-folder fingerprints, embedded
// voice-model checks). OpenSSL's header stays in sha256.cpp.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace kelvo::crypto {

// The digest of `bytes`.
std::string sha256_hex(std::span<const std::uint8_t> bytes);

// The digest of a file's content, read in 1 MiB chunks; the empty text when
// the file cannot be opened or read (a folder opens but cannot be read).
std::string sha256_file(const std::string& path);

}  // namespace kelvo::crypto
