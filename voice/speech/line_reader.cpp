// line_reader.cpp: see line_reader.h.
#include "voice/speech/line_reader.h"

#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace kelvo::speech {

// Reads into a growing buffer, hands each complete line on as a view into it and carries the
// unfinished tail over to the next read, so a view holds only until `take` returns.
bool read_lines(int fd, std::size_t chunk, bool trim_last, const std::function<bool(std::string_view)>& take) {
  std::string buffer;
  std::size_t scanned = 0;  // bytes of `buffer` known to hold no line feed
  std::vector<char> bytes(chunk);
  for (;;) {
    const ssize_t n = ::read(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buffer.append(bytes.data(), static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t nl; (nl = buffer.find('\n', scanned)) != std::string::npos; scanned = start) {
      std::string_view line(buffer.data() + start, nl - start);
      start = nl + 1;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (!take(line)) return false;
    }
    buffer.erase(0, start);
    // What is left holds no line feed, so the next search starts at the new bytes: after "ab\ncd"
    // only "cd" stays and scanned is 2.
    scanned = buffer.size();
  }
  if (buffer.empty()) return true;
  std::string_view last(buffer);
  if (trim_last && last.back() == '\r') last.remove_suffix(1);
  return take(last);
}

}  // namespace kelvo::speech
