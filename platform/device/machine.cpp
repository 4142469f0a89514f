// machine.cpp: the processor and memory facts of the host, from /proc.
#include "platform/device/machine.h"

#include <cstdio>
#include <limits>

namespace kelvo::platform {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// The result is a view into the caller's text, not a copy.
std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// Calls `f(key, value)` for each "key: value" line until it returns true.
template <typename F>
void for_each_field(std::string_view text, F f) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    // The last line may lack a newline; the rest is then set to empty, which ends the loop.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // Only the first colon splits, so a value may contain more of them. Lines without one are
    // skipped.
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (f(trim(line.substr(0, colon)), trim(line.substr(colon + 1)))) return;
  }
}

// The whole file; empty when it cannot be read. /proc files report size 0,
// so read until the end.
std::string read_text(const std::string& path) {
  std::string text;
  std::FILE* f = std::fopen(path.c_str(), "rbe");  // close-on-exec: children never inherit it
  if (f == nullptr) return text;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
  std::fclose(f);
  return text;
}

}  // namespace

// The first match wins, which matters because cpuinfo repeats its keys for each processor. A
// missing key gives the empty text.
std::string cpuinfo_value(std::string_view cpuinfo, std::string_view key) {
  std::string value;
  for_each_field(cpuinfo, [&](std::string_view k, std::string_view v) {
    if (k != key) return false;
    value = std::string(v);
    return true;
  });
  return value;
}

std::uint64_t meminfo_total_bytes(std::string_view meminfo) {
  return meminfo_bytes(meminfo, "MemTotal");
}

// A value of "16 kB" gives 16384. A missing key, no digits or another unit gives 0.
std::uint64_t meminfo_bytes(std::string_view meminfo, std::string_view key) {
  std::uint64_t bytes = 0;
  for_each_field(meminfo, [&](std::string_view k, std::string_view v) {
    if (k != key) return false;
    std::uint64_t kb = 0;
    std::size_t i = 0;
    for (; i < v.size() && v[i] >= '0' && v[i] <= '9'; ++i) {
      const unsigned digit = static_cast<unsigned>(v[i] - '0');
      // Tests before multiplying that neither this step nor the later factor of 1024 can overflow.
      // A number too large ends the search with bytes still 0.
      if (kb > (std::numeric_limits<std::uint64_t>::max() / 1024 - digit) / 10) return true;
      kb = kb * 10 + digit;
    }
    if (i > 0 && trim(v.substr(i)) == "kB") bytes = kb * 1024;
    return true;
  });
  return bytes;
}

std::string read_proc_file(const std::string& path) { return read_text(path); }

// An unreadable file reads as empty text, so its fields come out as empty names or 0 bytes and no
// error is reported.
Machine query_machine(const std::string& cpuinfo_path, const std::string& meminfo_path) {
  Machine m;
  const std::string cpuinfo = read_text(cpuinfo_path);
  m.cpu_name = cpuinfo_value(cpuinfo, "model name");
  m.cpu_vendor = cpuinfo_value(cpuinfo, "vendor_id");
  m.memory_bytes = meminfo_total_bytes(read_text(meminfo_path));
  return m;
}

}  // namespace kelvo::platform
