// records_testing.h: what the prefix-store record tests share: sealing a
// container written by a callback, and the layout keys printed by
// layout_key_reference.py (an independent hash of the config.json files).
#pragma once

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "engine/metal/sealed_testing.h"
#include "engine/metal/sealed_writer.h"

namespace kelvo::testing {

// Writes with `write` into a fresh container, finished; false on any failure.
template <typename Write>
bool seal(const sealed::testing::TempFile& file, const sealed::Keys* keys, Write write) {
  const int fd = file.open_write();
  sealed::Writer w(fd, keys, 0);
  const bool ok = write(w) && w.finish();
  ::close(fd);
  return ok;
}

// The key layout_key_reference.py prints for `args` (its mode and quoted
// config paths); 0 when it prints none.
inline std::uint64_t reference_key(const std::string& args) {
  const std::string command = std::string(KELVO_PYTHON) + " " KELVO_SOURCE_DIR "/layout_key_reference.py " + args;
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return 0;
  char line[64] = {};
  const bool got = std::fgets(line, sizeof line, pipe) != nullptr;
  EXPECT_EQ(::pclose(pipe), 0) << command;
  return got ? std::stoull(line) : 0;
}

}  // namespace kelvo::testing
