// sealed_testing.h: temporary files and payloads for the container's tests
// (test code only).
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kelvo::sealed::testing {

// A file in a fresh temporary folder, removed with it.
class TempFile {
 public:
  TempFile() {
    char dir[] = "/tmp/kelvo-sealed-XXXXXX";
    dir_ = ::mkdtemp(dir);
    path_ = dir_ + "/c.klps";
  }
  ~TempFile() {
    std::string cmd = "rm -rf '" + dir_ + "'";
    (void)std::system(cmd.c_str());
  }
  const std::string& path() const { return path_; }
  const std::string& dir() const { return dir_; }
  int open_write() const { return ::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600); }
  int open_read() const { return ::open(path_.c_str(), O_RDONLY); }
  uint64_t size() const {
    struct stat st;
    return ::stat(path_.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  }

 private:
  std::string dir_, path_;
};

// Deterministic bytes that differ at every offset within a chunk.
inline std::vector<uint8_t> payload(size_t n, uint32_t seed = 1) {
  std::vector<uint8_t> out(n);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x);
  }
  return out;
}

// Flips one bit of a file in place.
inline void flip_bit(const std::string& path, uint64_t offset, int bit) {
  const int fd = ::open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  uint8_t b = 0;
  ASSERT_EQ(::pread(fd, &b, 1, static_cast<off_t>(offset)), 1);
  b ^= static_cast<uint8_t>(1u << bit);
  ASSERT_EQ(::pwrite(fd, &b, 1, static_cast<off_t>(offset)), 1);
  ::close(fd);
}

}  // namespace kelvo::sealed::testing
