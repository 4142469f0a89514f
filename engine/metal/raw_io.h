// raw_io.h: whole positional reads and writes on a file descriptor.
//
// Each call moves exactly `length` bytes in pieces of at most 1 GiB,
// continuing after partial transfers and retrying after EINTR. A transfer that
// returns 0 (end of file, or a write that makes no progress) or fails with
// anything else gives false. A length of 0 succeeds.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kelvo::rawio {

inline constexpr size_t kMaxPiece = size_t{1} << 30;

bool pread_all(int fd, void* buffer, size_t length, uint64_t offset);
bool pwrite_all(int fd, const void* buffer, size_t length, uint64_t offset);
// At the descriptor's current position.
bool write_all(int fd, const void* buffer, size_t length);
bool read_all(int fd, void* buffer, size_t length);

}  // namespace kelvo::rawio
