// raw_io.cpp: whole positional and sequential transfers (see raw_io.h).
#include "engine/metal/raw_io.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace kelvo::rawio {
namespace {

// One loop for all four: `step` moves up to n bytes at done and returns what
// the system call returned.
template <typename Step>
bool transfer_all(size_t length, Step step) {
  size_t done = 0;
  while (done < length) {
    const size_t n = std::min(length - done, kMaxPiece);
    const ssize_t got = step(done, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<size_t>(got);
  }
  return true;
}

}  // namespace

bool pread_all(int fd, void* buffer, size_t length, uint64_t offset) {
  auto* p = static_cast<char*>(buffer);
  return transfer_all(length, [&](size_t done, size_t n) {
    return ::pread(fd, p + done, n, static_cast<off_t>(offset + done));
  });
}

bool pwrite_all(int fd, const void* buffer, size_t length, uint64_t offset) {
  const auto* p = static_cast<const char*>(buffer);
  return transfer_all(length, [&](size_t done, size_t n) {
    return ::pwrite(fd, p + done, n, static_cast<off_t>(offset + done));
  });
}

bool write_all(int fd, const void* buffer, size_t length) {
  const auto* p = static_cast<const char*>(buffer);
  return transfer_all(length, [&](size_t done, size_t n) { return ::write(fd, p + done, n); });
}

bool read_all(int fd, void* buffer, size_t length) {
  auto* p = static_cast<char*>(buffer);
  return transfer_all(length, [&](size_t done, size_t n) { return ::read(fd, p + done, n); });
}

}  // namespace kelvo::rawio
