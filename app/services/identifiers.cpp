// identifiers.cpp: newID from the kernel's random bytes, now from the system
// clock.
#include "app/services/identifiers.h"

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <random>

namespace kelvo::app {
namespace {

// 16 random bytes. getrandom blocks only until the kernel's pool is first
// initialised at boot; should it be missing altogether, the library's
// random device (which has its own sources) fills the bytes.
void randomBytes(std::uint8_t (&out)[16]) {
  std::size_t have = 0;
  while (have < sizeof out) {
    const ssize_t n = ::getrandom(out + have, sizeof out - have, 0);
    if (n > 0) {
      have += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      std::random_device device;
      for (; have < sizeof out; ++have) out[have] = static_cast<std::uint8_t>(device());
    }
  }
}

}  // namespace

std::string newID() {
  std::uint8_t b[16];
  randomBytes(b);
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id(20, '0');
  for (std::size_t i = 0; i < id.size(); ++i) {
    const std::uint8_t byte = b[i / 2];
    id[i] = kHex[i % 2 == 0 ? byte >> 4 : byte & 0x0f];
  }
  return id;
}

double now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace kelvo::app
