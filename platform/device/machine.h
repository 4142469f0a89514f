// machine.h: what the host machine says about its processor and memory.
//
// The stand-in for the device query of a GPU platform: on this platform the
// compute device is the processor itself, its memory the machine's. The
// answers come from the kernel's text files:
//
//   /proc/cpuinfo  the first "model name" line (name), the first "vendor_id"
//                  line (vendor); "key<tabs or spaces>: value"
//   /proc/meminfo  "MemTotal:" in kB (memory_bytes = kB * 1024)
//
//   platform::Machine m = platform::query_machine();
//   m.cpu_name;       // "AMD EPYC 7B13 64-Core Processor", or "" when unknown
//
// "Unavailable" is an ordinary answer: a file that cannot be read, or lacks
// the line, leaves the field empty or 0. Never throws except on allocation.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kelvo::platform {

struct Machine {
  std::string cpu_name;           // processor model name; empty when unknown
  std::string cpu_vendor;         // e.g. "GenuineIntel"; empty when unknown
  std::uint64_t memory_bytes = 0; // physical memory; 0 when unknown
};

// The value of the first line of a /proc/cpuinfo text whose key is `key`,
// without the white space around it; empty when there is none.
std::string cpuinfo_value(std::string_view cpuinfo, std::string_view key);

// The "MemTotal:" of a /proc/meminfo text in bytes; 0 when missing or not a
// number of kB.
std::uint64_t meminfo_total_bytes(std::string_view meminfo);

// The first `key:` line of a /proc/meminfo text (e.g. "MemAvailable") in
// bytes; 0 when missing or not a number of kB.
std::uint64_t meminfo_bytes(std::string_view meminfo, std::string_view key);

// The whole of a kernel text file (which reports its size as 0, so it is read
// to its end); empty when it cannot be read.
std::string read_proc_file(const std::string& path);

// Reads both files (paths replaceable for tests).
Machine query_machine(const std::string& cpuinfo_path = "/proc/cpuinfo",
                      const std::string& meminfo_path = "/proc/meminfo");

}  // namespace kelvo::platform
