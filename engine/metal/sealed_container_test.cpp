// The sealed container end to end: writer and reader on real files, the
// refusals of tampered, truncated and unreadable files, patching, the bound
// on sealing jobs, and exchange with an independent implementation.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/metal/sealed_crypto.h"
#include "engine/metal/sealed_reader.h"
#include "engine/metal/sealed_testing.h"
#include "engine/metal/sealed_writer.h"

namespace kelvo::sealed {
namespace {

using testing::TempFile;
using testing::payload;

// Drives Writer and Reader over temporary files and checks what they store, return and refuse. The
// fixture holds one key set and one file; seal writes a payload, unseal and opens read it back,
// and tests damage, resize or patch the file along the way. Offsets follow the keyed layout: data
// from kDataOffset, then one 16-byte tag per chunk. Passing null keys selects the plain form,
// which has neither header nor tags. The last test exchanges files with a Python program in both
// directions.
const uint8_t kSecret[32] = {0x4b, 0x65, 0x6c, 0x76, 0x6f, 1, 2, 3, 4, 5, 6, 7, 8};

class SealedContainer : public ::testing::Test {
 protected:
  std::unique_ptr<Keys> keys = derive(kSecret);
  TempFile file;

  // Writes `data` in pieces of `step` bytes and finishes.
  bool seal(const std::vector<uint8_t>& data, const Keys* k, uint64_t window = 0,
            size_t step = 100000) {
    const int fd = file.open_write();
    if (fd < 0) return false;
    bool ok = true;
    {
      // The inner scope destroys the writer before its descriptor is closed.
      Writer w(fd, k, window);
      // The default step of 100000 does not divide the chunk size of 262144, so the third write
      // already spans a chunk edge.
      for (size_t at = 0; at < data.size() && ok; at += step)
        ok = w.write(data.data() + at, std::min(step, data.size() - at));
      ok = ok && w.finish();
    }
    ::close(fd);
    return ok;
  }

  // Opens the file and reads the whole payload; empty on any refusal.
  std::vector<uint8_t> unseal(const Keys* k) {
    const int fd = file.open_read();
    Reader r;
    std::vector<uint8_t> out;
    if (r.open(fd, k)) {
      out.resize(r.size());
      // A failed read clears the buffer, so partly filled data cannot pass for a result.
      if (!r.read(out.data(), out.size(), 0)) out.clear();
    }
    ::close(fd);
    return out;
  }

  // Reads no payload, so it shows only what open itself checks, not whether the chunks verify.
  bool opens() {
    const int fd = file.open_read();
    Reader r;
    const bool ok = r.open(fd, keys.get());
    ::close(fd);
    return ok;
  }
};

TEST_F(SealedContainer, PayloadSizesRoundTripWithTheirChunkAndTagCounts) {
  struct Case {
    size_t bytes;
    uint64_t chunks;
  } cases[] = {{1, 1}, {262143, 1}, {262144, 1}, {262145, 2}, {3 * 262144 + 5, 4}};
  // The sizes sit just below, on and just above one chunk; the last, 786437 bytes, is three full
  // chunks and 5 bytes in a fourth.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    const auto data = payload(c.bytes, static_cast<uint32_t>(c.bytes));
    ASSERT_TRUE(seal(data, keys.get()));
    EXPECT_EQ(chunk_count(c.bytes), c.chunks);
    // For 262145 bytes that is 4096 + 262145 + 2 * 16 = 266273.
    EXPECT_EQ(file.size(), 4096 + c.bytes + 16 * c.chunks);
    EXPECT_EQ(unseal(keys.get()), data);
    // Without keys the file is the payload byte for byte.
    ASSERT_TRUE(seal(data, nullptr));
    EXPECT_EQ(file.size(), c.bytes);
    EXPECT_EQ(unseal(nullptr), data);
  }
}

TEST_F(SealedContainer, FinishWithNothingWrittenFails) {
  const int fd = file.open_write();
  Writer w(fd, keys.get(), 0);
  // An empty payload is an error, not a container with zero chunks.
  EXPECT_FALSE(w.finish());
  EXPECT_FALSE(w.write("x", 1));  // the writer stays failed
  ::close(fd);
}

TEST_F(SealedContainer, EveryHeaderBitFlipIsRefused) {
  ASSERT_TRUE(seal(payload(1000), keys.get()));
  ASSERT_TRUE(opens());
  for (uint64_t byte = 0; byte < kHeaderBytes; ++byte)
    for (int bit = 0; bit < 8; ++bit) {
      testing::flip_bit(file.path(), byte, bit);
      EXPECT_FALSE(opens()) << "byte " << byte << " bit " << bit;
      // Flipping the same bit again restores it, so each round has a single wrong bit. The final
      // opens() confirms that the file is back to its sealed state and that the flips caused the
      // refusals.
      testing::flip_bit(file.path(), byte, bit);
    }
  EXPECT_TRUE(opens());
}

TEST_F(SealedContainer, ABytePlusOrMinusFailsTheSizeCheck) {
  ASSERT_TRUE(seal(payload(300000), keys.get()));
  const uint64_t size = file.size();
  ASSERT_EQ(::truncate(file.path().c_str(), static_cast<off_t>(size + 1)), 0);
  EXPECT_FALSE(opens());
  // Counted from the original size, so this removes the added byte and the file's own last byte.
  ASSERT_EQ(::truncate(file.path().c_str(), static_cast<off_t>(size - 1)), 0);
  EXPECT_FALSE(opens());
}

TEST_F(SealedContainer, ATamperedChunkOrTagFailsOnlyThatChunkAndReleasesNoPlaintext) {
  const auto data = payload(3 * kChunkBytes);
  // The tag of chunk i starts at tags_at + 16 * i, so 16 + 3 falls inside the tag of chunk 1.
  const uint64_t tags_at = kDataOffset + data.size();
  struct Case {
    const char* name;
    uint64_t offset;
  } cases[] = {{"ciphertext of chunk 1", kDataOffset + kChunkBytes + 77},
               {"tag of chunk 1", tags_at + 16 + 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Sealed afresh for each case, so the flip of the previous case is gone.
    ASSERT_TRUE(seal(data, keys.get()));
    testing::flip_bit(file.path(), c.offset, 2);
    const int fd = file.open_read();
    Reader r;
    // Opening succeeds even with a changed tag; the mismatch shows only when the chunk is read.
    ASSERT_TRUE(r.open(fd, keys.get()));
    std::vector<uint8_t> got(kChunkBytes, 0);
    EXPECT_TRUE(r.read(got.data(), 1000, 5));  // chunk 0 is intact
    EXPECT_EQ(0, std::memcmp(got.data(), data.data() + 5, 1000));
    // Bytes 20 to 29 of the chunk do not include the changed one at 77, but a chunk verifies only
    // as a whole.
    EXPECT_FALSE(r.read(got.data(), 10, kChunkBytes + 20));
    // Deferred: whole chunk (decrypted in place) and part of one (bounced).
    std::fill(got.begin(), got.end(), 0);
    // read_later only accepts the request here; the failed verification is reported by wait.
    ASSERT_TRUE(r.read_later(got.data(), kChunkBytes, kChunkBytes));
    EXPECT_FALSE(r.wait());
    EXPECT_NE(0, std::memcmp(got.data(), data.data() + kChunkBytes, 64));
    ASSERT_TRUE(r.open(fd, keys.get()));  // a new open clears the failure
    std::fill(got.begin(), got.end(), 0);
    ASSERT_TRUE(r.read_later(got.data(), 100, kChunkBytes + 50));
    EXPECT_FALSE(r.wait());
    // A partial read goes through a separate buffer, so on failure the destination keeps its
    // zeros.
    EXPECT_EQ(std::vector<uint8_t>(100, 0), std::vector<uint8_t>(got.begin(), got.begin() + 100));
    ::close(fd);
  }
}

TEST_F(SealedContainer, ReadsAcrossChunkBoundariesEqualTheirHalves) {
  const auto data = payload(4 * kChunkBytes + 999);
  ASSERT_TRUE(seal(data, keys.get(), 0, 77777));
  const int fd = file.open_read();
  Reader r;
  ASSERT_TRUE(r.open(fd, keys.get()));
  ASSERT_EQ(r.size(), data.size());
  const uint64_t edge = 2 * kChunkBytes;
  std::vector<uint8_t> whole(2000), left(1000), right(1000);
  // Covers 1000 bytes on each side of the edge at 524288, so two chunks contribute to one read.
  ASSERT_TRUE(r.read(whole.data(), 2000, edge - 1000));
  ASSERT_TRUE(r.read(left.data(), 1000, edge - 1000));
  ASSERT_TRUE(r.read(right.data(), 1000, edge));
  EXPECT_EQ(0, std::memcmp(whole.data(), left.data(), 1000));
  EXPECT_EQ(0, std::memcmp(whole.data() + 1000, right.data(), 1000));
  EXPECT_EQ(0, std::memcmp(whole.data(), data.data() + edge - 1000, 2000));
  // Ranges outside the payload; a read of nothing.
  EXPECT_FALSE(r.read(whole.data(), 2, data.size() - 1));
  EXPECT_FALSE(r.read_later(whole.data(), 1, data.size()));
  // A length of 0 is accepted even at the very end of the payload.
  EXPECT_TRUE(r.read(whole.data(), 0, data.size()));
  // Many deferred reads at once land before wait returns.
  std::vector<uint8_t> all(data.size());
  // The destination must stay in place until wait. The last request is shortened to the 49575
  // bytes that remain after offset 1000000.
  for (uint64_t at = 0; at < data.size(); at += 100000)
    ASSERT_TRUE(r.read_later(all.data() + at, std::min<uint64_t>(100000, data.size() - at), at));
  EXPECT_TRUE(r.wait());
  EXPECT_EQ(all, data);
  ::close(fd);
}

TEST_F(SealedContainer, PatchesWithinTheWindowReadBackAndOthersFailTheWriter) {
  for (const Keys* k : {static_cast<const Keys*>(keys.get()), static_cast<const Keys*>(nullptr)}) {
    SCOPED_TRACE(k ? "keyed" : "unkeyed");
    auto data = payload(5 * kChunkBytes);
    const uint64_t window = 2 * kChunkBytes + 10;
    const int fd = file.open_write();
    {
      Writer w(fd, k, window);
      ASSERT_TRUE(w.write(data.data(), data.size()));
      const std::string mark = "patched across a chunk edge";
      // The mark is 27 bytes long, so 5 bytes land in chunk 0 and 22 in chunk 1.
      ASSERT_TRUE(w.patch(mark.data(), mark.size(), kChunkBytes - 5));  // written long ago
      ASSERT_TRUE(w.patch("!", 1, 0));
      // The same changes are made to the expected data, which unseal is compared with below.
      std::memcpy(data.data() + kChunkBytes - 5, mark.data(), mark.size());
      data[0] = '!';
      ASSERT_TRUE(w.finish());
    }
    ::close(fd);
    EXPECT_EQ(unseal(k), data);

    // The first patch starts inside the window but ends 2 bytes beyond it; the second ends at 1010
    // when only 1000 bytes were written.
    struct Bad {
      const char* name;
      uint64_t written, offset, length;
    } bad[] = {{"past the window", 4 * kChunkBytes, window - 2, 4},
               {"past what was written", 1000, 990, 20}};
    for (const auto& b : bad) {
      SCOPED_TRACE(b.name);
      const int fd2 = file.open_write();
      Writer w(fd2, k, window);
      ASSERT_TRUE(w.write(data.data(), b.written));
      // The literal has at least 20 bytes, so the longer of the two patches stays within it.
      EXPECT_FALSE(w.patch("abcd....................", b.length, b.offset));
      // A refused patch is final: later writes and finish fail too, so a caller cannot complete a
      // file that lacks a change it asked for.
      EXPECT_FALSE(w.write("x", 1));
      EXPECT_FALSE(w.finish());
      ::close(fd2);
    }
  }
}

TEST_F(SealedContainer, PatchOfASealedChunkFails) {
  const int fd = file.open_write();
  Writer w(fd, keys.get(), 3 * kChunkBytes);  // window larger than what is held
  const auto data = payload(2 * kChunkBytes);
  ASSERT_TRUE(w.write(data.data(), data.size()));
  ASSERT_TRUE(w.finish());  // held chunks are sealed now
  // Offset 0 is inside both the window and the written data, so only the finished state can be the
  // reason for the refusal.
  EXPECT_FALSE(w.patch("x", 1, 0));
  ::close(fd);
}

TEST_F(SealedContainer, FailingDescriptorsGiveFalseWithoutACrash) {
  ASSERT_TRUE(seal(payload(10), keys.get()));
  const int ro = file.open_read();  // writes to it fail with EBADF
  for (const Keys* k : {static_cast<const Keys*>(keys.get()), static_cast<const Keys*>(nullptr)}) {
    Writer w(ro, k, 0);
    const auto data = payload(3 * kChunkBytes);
    const bool wrote = w.write(data.data(), data.size());
    // The error may surface in write or only in finish, so either one satisfies the test.
    EXPECT_FALSE(wrote && w.finish());
  }
  ::close(ro);
  // Reads from a descriptor opened for writing only fail.
  const int wo = ::open(file.path().c_str(), O_WRONLY);
  Reader r;
  EXPECT_FALSE(r.open(wo, keys.get()));
  ::close(wo);
  EXPECT_FALSE(r.open(-1, keys.get()));
  // A file truncated to inside its header.
  ASSERT_EQ(::truncate(file.path().c_str(), 40), 0);
  EXPECT_FALSE(opens());
}

TEST_F(SealedContainer, AHugeSparseClaimIsReadInPiecesAndItsChunksAreRefused) {
  // A header whose tag is right for a 256 GiB payload over a sparse file: the
  // 16 MiB tag table of zeros is read in pieces, and no chunk verifies.
  const uint64_t payload_bytes = uint64_t{1} << 38;
  std::vector<uint8_t> head(kDataOffset, 0);
  std::memcpy(head.data(), kMagic, 4);
  head[4] = 1;
  // The size is stored little-endian from byte 24. 2^38 has a single bit set, which makes byte 28
  // equal to 0x40 and leaves the other seven at 0.
  for (int i = 0; i < 8; ++i) head[24 + i] = static_cast<uint8_t>(payload_bytes >> (8 * i));
  head[32 + 2] = 0x04;  // 262144 little-endian
  // Computed after the fields are filled in, since a tag over an unfinished header would make open
  // refuse the file.
  ASSERT_TRUE(header_tag(*keys, head.data(), head.data() + kHeaderTagOffset));
  const int fd = file.open_write();
  ASSERT_EQ(::pwrite(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
  // Extends the file without writing the payload. 2^38 bytes in chunks of 2^18 are 2^20 chunks,
  // whose 16-byte tags make up the 16 MiB.
  if (::ftruncate(fd, static_cast<off_t>(keyed_file_bytes(payload_bytes))) != 0)
    GTEST_SKIP() << "this file system holds no 256 GiB sparse file";
  Reader r;
  ASSERT_TRUE(r.open(fd, keys.get()));
  EXPECT_EQ(r.size(), payload_bytes);
  uint8_t b[8];
  // Aims at the end of the last chunk, so the reader needs the far end of the tag table as well.
  EXPECT_FALSE(r.read(b, 8, payload_bytes - 8));
  ::close(fd);
}

TEST_F(SealedContainer, SealingJobsInFlightStayWithinTheirBound) {
  const int fd = file.open_write();
  Writer w(fd, keys.get(), 0);
  const auto data = payload(kChunkBytes);
  // Each write is exactly one chunk and the window is 0, so 200 chunks become ready for sealing in
  // quick succession.
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(w.write(data.data(), data.size()));
  ASSERT_TRUE(w.finish());
  // The lower limit shows that jobs were counted at all; without it a peak stuck at 0 would pass.
  EXPECT_GE(w.sealing_peak(), 1);
  EXPECT_LE(w.sealing_peak(), kMaxSealingJobs);
  ::close(fd);
}

// The independent reader and writer (testdata/sealed_reference.py).
std::string reference_command(const std::string& args) {
  return std::string(KELVO_PYTHON) + " " KELVO_SOURCE_DIR "/testdata/sealed_reference.py " + args;
}

std::string secret_hex() {
  std::string out;
  // Two hex digits and the terminating zero that snprintf writes.
  char b[3];
  for (uint8_t c : kSecret) {
    std::snprintf(b, sizeof b, "%02x", c);
    out += b;
  }
  return out;
}

TEST_F(SealedContainer, AnIndependentImplementationReadsAndWritesTheFormat) {
  ASSERT_STRNE(KELVO_PYTHON, "") << "no python3 with the cryptography module was found when "
                                    "the build was configured (scripts/setup installs it)";
  const auto data = payload(2 * kChunkBytes + 12345, 9);
  const std::string plain = file.dir() + "/plain", back = file.dir() + "/back";
  // C++ writes (with a patch), Python reads.
  auto patched = data;
  {
    const int fd = file.open_write();
    Writer w(fd, keys.get(), 16);
    ASSERT_TRUE(w.write(data.data(), data.size()));
    ASSERT_TRUE(w.patch("HEAD", 4, 0));
    // Mirrors the patch in the expected bytes, while data stays unpatched for the opposite
    // direction below.
    std::memcpy(patched.data(), "HEAD", 4);
    ASSERT_TRUE(w.finish());
    ::close(fd);
  }
  ASSERT_EQ(std::system(reference_command("read " + secret_hex() + " " + file.path() + " " + back)
                            .c_str()),
            0);
  std::ifstream in(back, std::ios::binary);
  std::vector<uint8_t> got((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(got, patched);
  // Python writes, C++ reads.
  std::ofstream(plain, std::ios::binary)
      .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  // The temporary stream above is destroyed at the end of its statement, so the plain file is
  // flushed and closed before Python opens it.
  ASSERT_EQ(std::system(reference_command("write " + secret_hex() + " " + plain + " " + file.path())
                            .c_str()),
            0);
  EXPECT_EQ(unseal(keys.get()), data);
  // And Python refuses what the other key sealed.
  const uint8_t other[32] = {9};
  auto other_keys = derive(other);
  ASSERT_TRUE(seal(data, other_keys.get()));
  // The file is sealed under the other secret while the command is given kSecret, so a non-zero
  // status is expected.
  EXPECT_NE(std::system(reference_command("read " + secret_hex() + " " + file.path() + " " + back)
                            .c_str()),
            0);
}

}  // namespace
}  // namespace kelvo::sealed
