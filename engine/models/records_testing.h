// records_testing.h: what the prefix-store record tests share: sealing a
// container written by a callback, and the layout keys printed by
// layout_key_reference.py (an independent hash of the config.json files).
#pragma once

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "engine/metal/sealed_reader.h"
#include "engine/metal/sealed_testing.h"
#include "engine/metal/sealed_writer.h"
#include "engine/models/text_model.h"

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

// Runs check(reader, cut_short) on two containers of what `write` writes:
// one without keys cut 100 bytes short, and one sealed with `keys` with a
// bit flipped halfway.
template <typename Write, typename Check>
void on_damaged_containers(const sealed::Keys* keys, Write write, Check check) {
  for (const sealed::Keys* k : {static_cast<const sealed::Keys*>(nullptr), keys}) {
    SCOPED_TRACE(k ? "damaged chunk" : "cut short");
    sealed::testing::TempFile f;
    ASSERT_TRUE(seal(f, k, write));
    if (k) {
      sealed::testing::flip_bit(f.path(), f.size() / 2, 3);
    } else {
      ASSERT_EQ(::truncate(f.path().c_str(), static_cast<off_t>(f.size() - 100)), 0);
    }
    sealed::Reader reader;
    const int fd = f.open_read();
    ASSERT_TRUE(reader.open(fd, k));
    check(reader, k == nullptr);
    ::close(fd);
  }
}

// A drafter's record writes that must move nothing: a slot outside
// 0 .. slots - 1 or a count above `tokens` is refused, a count below 1
// succeeds without a byte.
inline void expect_draft_write_refusals(TextModel& model, int slots, int tokens) {
  sealed::testing::TempFile out;
  const int fd = out.open_write();
  sealed::Writer w(fd, nullptr, 0);
  EXPECT_FALSE(model.write_draft_cache(w, slots, 4));
  EXPECT_FALSE(model.write_draft_cache(w, -1, 4));
  EXPECT_FALSE(model.write_draft_cache(w, 0, tokens + 1));
  EXPECT_TRUE(model.write_draft_cache(w, 0, 0));
  EXPECT_TRUE(model.write_draft_cache(w, 0, -5));
  EXPECT_EQ(w.written(), 0u);
  ::close(fd);
}

// A drafter record of 10 positions of drafting slot 0 read into slot 1 from
// a container cut short (refused before `state()` changes) or damaged
// (refused).
template <typename State>
void expect_damaged_draft_reads_refused(TextModel& model, const sealed::Keys* keys, State state) {
  const auto before = state();
  on_damaged_containers(
      keys, [&](sealed::Writer& w) { return model.write_draft_cache(w, 0, 10); },
      [&](sealed::Reader& reader, bool cut_short) {
        EXPECT_FALSE(model.read_draft_cache(reader, 0, 10, 1, 10));
        if (cut_short) {
          EXPECT_TRUE(state() == before);
        }
      });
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
