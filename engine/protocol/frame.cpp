// frame.cpp: reading and writing length-prefixed frames on a descriptor.
#include "engine/protocol/frame.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>

namespace kelvo::worker {
namespace {

// Waits until `fd` has input (or a condition that read will report). False
// once `*stop` is true. Without `stop` it returns at once: the read blocks.
bool wait_readable(int fd, const std::atomic<bool>* stop) {
  if (stop == nullptr) return true;
  for (;;) {
    if (stop->load()) return false;
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, kFramePollMs);
    if (r > 0) return true;
    if (r == 0 || errno == EINTR) continue;
    return true;  // the wait failed: let the read report the error
  }
}

// Reads exactly `n` bytes; false at end of input, on a read error or on stop.
bool read_exact(int fd, char* dst, std::size_t n, const std::atomic<bool>* stop) {
  while (n > 0) {
    if (!wait_readable(fd, stop)) return false;
    const ssize_t got = ::read(fd, dst, n);
    if (got > 0) {
      dst += got;
      n -= static_cast<std::size_t>(got);
    } else if (got < 0 && errno == EINTR) {
      continue;
    } else {
      return false;
    }
  }
  return true;
}

bool write_all(int fd, const char* src, std::size_t n) {
  while (n > 0) {
    const ssize_t put = ::write(fd, src, n);
    if (put > 0) {
      src += put;
      n -= static_cast<std::size_t>(put);
    } else if (put < 0 && errno == EINTR) {
      continue;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

int read_frame_ex(int fd, std::string& out, const std::atomic<bool>* stop) {
  out.clear();
  unsigned char header[4];
  if (!read_exact(fd, reinterpret_cast<char*>(header), sizeof header, stop)) return kFrameClosed;
  const std::uint32_t length = frame_length(header);
  if (length > kMaxFrameBytes) return kFrameTooLarge;
  out.reserve(std::min<std::size_t>(length, kFramePieceBytes));
  std::size_t done = 0;
  while (done < length) {
    const std::size_t piece = std::min<std::size_t>(length - done, kFramePieceBytes);
    out.resize(done + piece);
    if (!read_exact(fd, out.data() + done, piece, stop)) {
      out.clear();
      return kFrameClosed;
    }
    done += piece;
  }
  return kFrameRead;
}

bool write_frame(int fd, std::string_view text) {
  assert(text.size() <= kMaxFrameBytes);
  const auto n = static_cast<std::uint32_t>(text.size());
  const char header[4] = {static_cast<char>(n & 0xff), static_cast<char>(n >> 8 & 0xff),
                          static_cast<char>(n >> 16 & 0xff), static_cast<char>(n >> 24 & 0xff)};
  return write_all(fd, header, sizeof header) && write_all(fd, text.data(), text.size());
}

}  // namespace kelvo::worker
