// machine_test.cpp: reading processor and memory facts from /proc texts.
#include "platform/device/machine.h"

#include <cstdio>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

namespace kelvo::platform {
namespace {

// Table-driven checks feed literal /proc texts to the two parsers, then an end-to-end check runs
// query_machine over temporary files. The parser tests touch no disk, so their results do not
// depend on the host. The last test covers the path from file to Machine fields, and then the same
// call with paths that do not exist.
TEST(Machine, CpuinfoValue) {
  const std::string two_cpus =
      "processor\t: 0\nvendor_id\t: AuthenticAMD\nmodel name\t: AMD EPYC 7B13  \n\n"
      "processor\t: 1\nvendor_id\t: Other\nmodel name\t: Second\n";
  struct Row {
    const char* name;
    std::string text;
    const char* key;
    const char* want;
  };
  // Each row pins one parsing rule. For example, "model" must not match the "model name" line, and
  // only the first colon splits, so "model name : A: B" yields "A: B".
  const Row rows[] = {
      {"first match wins, outer blanks trimmed", two_cpus, "model name", "AMD EPYC 7B13"},
      {"vendor", two_cpus, "vendor_id", "AuthenticAMD"},
      {"key compared whole", two_cpus, "model", ""},
      {"no such line (arm64 style)", "processor\t: 0\nBogoMIPS\t: 50.00\n", "model name", ""},
      {"empty text", "", "model name", ""},
      {"value with a colon, no final line break", "model name : A: B", "model name", "A: B"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(cpuinfo_value(r.text, r.key), r.want);
  }
}

TEST(Machine, MeminfoTotal) {
  struct Row {
    const char* text;
    std::uint64_t want;
  };
  // A row wants 0 unless a number that fits 64 bits is followed by kB; "MemTotal: 2 kB" gives 2 *
  // 1024 = 2048.
  const Row rows[] = {
      {"MemTotal:       24682084 kB\nMemFree:  1 kB\n", 24682084ull * 1024},
      {"MemFree: 5 kB\nMemTotal: 2 kB", 2048},
      {"MemTotal: kB\n", 0},
      {"MemTotal: 12 MB\n", 0},
      {"MemTotal: 99999999999999999999 kB\n", 0},  // beyond 64 bits
      {"", 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(meminfo_total_bytes(r.text), r.want);
  }
}

TEST(Machine, QueryReadsBothFilesAndMissingFilesAreUnknown) {
  // These are writable arrays because mkstemp replaces the XXXXXX in place; afterwards they hold
  // the real paths used below.
  char cpu[] = "/tmp/kelvo-cpuinfo-XXXXXX";
  char mem[] = "/tmp/kelvo-meminfo-XXXXXX";
  const int cfd = ::mkstemp(cpu);
  const int mfd = ::mkstemp(mem);
  ASSERT_GE(cfd, 0);
  ASSERT_GE(mfd, 0);
  const std::string c = "vendor_id : GenuineIntel\nmodel name : Test CPU\n";
  const std::string m = "MemTotal: 4 kB\n";
  ASSERT_EQ(::write(cfd, c.data(), c.size()), static_cast<ssize_t>(c.size()));
  ASSERT_EQ(::write(mfd, m.data(), m.size()), static_cast<ssize_t>(m.size()));
  ::close(cfd);
  ::close(mfd);
  const Machine got = query_machine(cpu, mem);
  EXPECT_EQ(got.cpu_name, "Test CPU");
  EXPECT_EQ(got.cpu_vendor, "GenuineIntel");
  EXPECT_EQ(got.memory_bytes, 4096u);
  std::remove(cpu);
  std::remove(mem);

  const Machine none = query_machine("/nonexistent/cpuinfo", "/nonexistent/meminfo");
  EXPECT_EQ(none.cpu_name, "");
  EXPECT_EQ(none.memory_bytes, 0u);
}

}  // namespace
}  // namespace kelvo::platform
