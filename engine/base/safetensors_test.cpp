/*
 * Exercises SafeTensors from the outside by writing small weight files byte by byte into a fresh
 * temporary folder, opening the folder and checking either the index or the exact error text. The
 * builders stack: length_prefix and entry feed st_file, whose result write_file puts on disk.
 * Tables of cases go through open_error, which turns a thrown message into a string, so accepted
 * and refused files are compared in the same way. The TempDir is declared before any SafeTensors
 * of the same test, so mappings are released before their folder is deleted.
 */
#include "engine/base/safetensors.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace kelvo {
namespace {

namespace fs = std::filesystem;

// A folder of its own for each test, removed afterwards.
class TempDir {
 public:
  // mkdtemp overwrites the six X characters in place, so it needs the string's own writable
  // buffer, and tmpl holds the real folder name only after the call. A failure throws because the
  // fatal gtest assertions cannot be used in a constructor.
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "kelvo-st-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  // The error_code overload reports a failed removal through ec instead of throwing, which matters
  // in a destructor: an exception leaving it would end the whole test program.
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Replaces an existing file. The byte count comes from the string, so zero bytes inside it are
// written too. A failed ASSERT_TRUE returns only from this helper; the calling test is marked
// failed but keeps running.
void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
}

// The 8-byte little-endian header length.
std::string length_prefix(std::uint64_t n) {
  std::string out(8, '\0');
  // Shifting gives the low byte first whatever the byte order of the host. For n = 104857601,
  // which is 0x6400001, the bytes are 01 00 40 06 00 00 00 00.
  for (int i = 0; i < 8; ++i) out[static_cast<std::size_t>(i)] = static_cast<char>((n >> (8 * i)) & 0xff);
  return out;
}

// A whole safetensors file: length, header text, data section.
std::string st_file(const std::string& header, const std::string& data) {
  // The prefix is the header's real length, so a file built here cannot fail the length checks by
  // accident. Cases that need a wrong length call length_prefix themselves.
  return length_prefix(header.size()) + header + data;
}

// One header member: "name":{"dtype":...,"shape":...,"data_offsets":[b,e]}.
std::string entry(const std::string& name, const std::string& dtype, const std::string& shape,
                  std::uint64_t begin, std::uint64_t end) {
  // The shape is pasted in as raw JSON, which lets callers pass odd ones such as [2.9] or a quoted
  // number. Name and dtype are not escaped, and the offsets are unsigned, so entries with
  // negative, missing or text offsets are spelled out by hand. The caller adds the outer braces
  // and the commas between members.
  return "\"" + name + "\":{\"dtype\":\"" + dtype + "\",\"shape\":" + shape + ",\"data_offsets\":[" +
         std::to_string(begin) + "," + std::to_string(end) + "]}";
}

// Catches only std::runtime_error, the type that open promises; an exception of another type
// escapes and fails the test. The object is local, so everything it mapped is released on return,
// also after a failed open.
std::string open_error(const std::string& folder) {
  SafeTensors st;
  try {
    st.open(folder);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(SafeTensors, IndexesEveryShardWithItsDtypesShapesAndBytes) {
  TempDir dir;
  std::string data1;
  // Six floats from 0.5 to 5.5 make the 24 bytes of the [2,3] tensor. Element 1 is 1.5, the value
  // read back near the end of the test.
  for (int i = 0; i < 6; ++i) {
    float f = static_cast<float>(i) + 0.5f;
    data1.append(reinterpret_cast<const char*>(&f), 4);
  }
  data1 += std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8);  // BF16 [4]
  data1 += "abc";                                                 // U8 [3]
  // The offsets must follow the order in which data1 was filled: 24 bytes of floats, then 8 up to
  // 32, then 3 up to 35. The metadata member is no tensor, so the two shards together give five.
  const std::string header1 = "{\"__metadata__\":{\"format\":\"pt\"}," +
                              entry("embed", "F32", "[2,3]", 0, 24) + "," +
                              entry("norm", "BF16", "[4]", 24, 32) + "," +
                              entry("bytes", "U8", "[3]", 32, 35) + "}";
  write_file(dir.file("model-00001-of-00002.safetensors"), st_file(header1, data1));

  const std::string data2 = std::string(16, '\x11') + "\x01";
  const std::string header2 = "{" + entry("ids", "I64", "[2]", 0, 16) + "," +
                              entry("flag", "BOOL", "[]", 16, 17) + "}";
  write_file(dir.file("model-00002-of-00002.safetensors"), st_file(header2, data2));
  // Neither is read: the index file is not weights and the extension is case-sensitive.
  write_file(dir.file("model.safetensors.index.json"), "not json");
  write_file(dir.file("junk.SAFETENSORS"), "junk");

  SafeTensors st;
  st.open(dir.path());
  ASSERT_EQ(st.files().size(), 2u);
  EXPECT_EQ(st.files()[0].path, dir.file("model-00001-of-00002.safetensors"));
  EXPECT_EQ(st.files()[1].path, dir.file("model-00002-of-00002.safetensors"));
  // The three checks together pin the mapping to the smallest whole number of pages that holds the
  // file. With 4096-byte pages, a 300-byte file must give 4096, a surplus of 3796.
  const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  for (const MappedFile& f : st.files()) {
    EXPECT_EQ(f.mapped_bytes % page, 0u);
    EXPECT_GE(f.mapped_bytes, f.size);
    EXPECT_LT(f.mapped_bytes - f.size, page);
  }
  EXPECT_EQ(st.files()[0].size, 8 + header1.size() + data1.size());
  EXPECT_EQ(st.tensors().size(), 5u);

  // Here begin is relative to the data section, as in the header, while TensorRef::offset counts
  // from the start of the file. The loop bridges the two by adding 8 and the length of that
  // shard's own header.
  struct Want {
    const char* name;
    const char* dtype;
    std::vector<std::int64_t> shape;
    std::int32_t file;
    std::uint64_t begin, nbytes;
  };
  const Want wants[] = {
      {"embed", "F32", {2, 3}, 0, 0, 24}, {"norm", "BF16", {4}, 0, 24, 8},
      {"bytes", "U8", {3}, 0, 32, 3},     {"ids", "I64", {2}, 1, 0, 16},
      {"flag", "BOOL", {}, 1, 16, 1},
  };
  for (const Want& w : wants) {
    SCOPED_TRACE(w.name);
    const TensorRef* t = st.find(w.name);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->name, w.name);
    EXPECT_EQ(t->dtype, w.dtype);
    EXPECT_EQ(t->shape, w.shape);
    EXPECT_EQ(t->file, w.file);
    const std::uint64_t header_size = w.file == 0 ? header1.size() : header2.size();
    EXPECT_EQ(t->offset, 8 + header_size + w.begin);
    EXPECT_EQ(t->nbytes, w.nbytes);
    // Compares addresses, not contents: get must hand out the same stored entry as find, not a
    // copy.
    EXPECT_EQ(&st.get(w.name), t);
  }
  float second;
  // The data section starts right after a header of arbitrary length, so the floats may be
  // unaligned; memcpy reads them without needing alignment. Four bytes in is the second element.
  std::memcpy(&second, st.data(st.get("embed")) + 4, 4);
  EXPECT_EQ(second, 1.5f);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(st.data(st.get("bytes"))), 3), "abc");
  EXPECT_EQ(st.data(st.get("flag"))[0], 1);

  EXPECT_EQ(st.find("missing"), nullptr);
  try {
    st.get("missing");
    FAIL() << "get of an absent name must throw";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "The model file has no tensor missing");
  }

  // Moving keeps the references valid; closing forgets everything.
  const TensorRef* embed = st.find("embed");
  // The entries must move without being relocated, since the pointer taken from st has to equal
  // the one that moved finds. The source must also be left empty. After the close below, embed
  // dangles and is not used again.
  SafeTensors moved(std::move(st));
  EXPECT_EQ(moved.find("embed"), embed);
  EXPECT_TRUE(st.files().empty());
  moved.close();
  EXPECT_TRUE(moved.files().empty());
  EXPECT_EQ(moved.find("embed"), nullptr);
}

// At the third character '1' sorts before '9', so w-100 comes ahead of w-99, against both numeric
// order and the order of writing. TensorRef::file follows that sorted order, so b has index 0.
TEST(SafeTensors, ShardsSortAsByteStrings) {
  TempDir dir;
  write_file(dir.file("w-99.safetensors"), st_file("{" + entry("a", "U8", "[1]", 0, 1) + "}", "x"));
  write_file(dir.file("w-100.safetensors"), st_file("{" + entry("b", "U8", "[1]", 0, 1) + "}", "y"));
  SafeTensors st;
  st.open(dir.path());
  ASSERT_EQ(st.files().size(), 2u);
  EXPECT_EQ(st.files()[0].path, dir.file("w-100.safetensors"));
  EXPECT_EQ(st.files()[1].path, dir.file("w-99.safetensors"));
  EXPECT_EQ(st.get("b").file, 0);
  EXPECT_EQ(st.get("a").file, 1);
}

TEST(SafeTensors, AcceptsTheBoundaryCases) {
  struct Case {
    const char* name;
    std::string header;
    std::string data;
  };
  // Each of these must open without error. The empty tensor shares its start with w yet does not
  // count as overlapping, a range may start where another ends (8 and 8), and [2.9] counts as 2
  // elements. In the last case byte 3 belongs to no tensor, so gaps in the data section are
  // accepted as well.
  const Case cases[] = {
      {"scalar F32 takes exactly 4 bytes", "{" + entry("s", "F32", "[]", 0, 4) + "}", "abcd"},
      {"no shape key means one element", "{\"s\":{\"dtype\":\"I32\",\"data_offsets\":[0,4]}}", "abcd"},
      {"empty tensor in no overlap check",
       "{" + entry("e", "F16", "[0,3]", 0, 0) + "," + entry("w", "U16", "[2]", 0, 4) + "}", "abcd"},
      {"touching ranges", "{" + entry("a", "F64", "[1]", 0, 8) + "," + entry("b", "U64", "[1]", 8, 16) + "}",
       std::string(16, 'z')},
      {"fractional dimensions are truncated", "{" + entry("f", "U8", "[2.9]", 0, 2) + "}", "ab"},
      {"no tensors at all", "{}", ""},
      {"every one-byte dtype",
       "{" + entry("a", "I8", "[1]", 0, 1) + "," + entry("b", "F8_E4M3", "[1]", 1, 2) + "," +
           entry("c", "F8_E5M2", "[1]", 2, 3) + "," + entry("d", "U32", "[1]", 4, 8) + "}",
       "abcdefgh"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case, since open reads every weight file it finds and one left from an
    // earlier case would change the result.
    TempDir dir;
    write_file(dir.file("m.safetensors"), st_file(c.header, c.data));
    EXPECT_EQ(open_error(dir.path()), "(no error)");
  }
}

// Each malformed file, written alone into a folder as "m.safetensors", and the
// message `open` must give; "$F" stands for the file's path, "$D" for the folder.
TEST(SafeTensors, RefusesMalformedFilesWithTheirMessages) {
  const std::string good = "{" + entry("w", "F32", "[2]", 0, 8) + "}";
  struct Case {
    const char* name;
    std::string bytes;
    std::string message;
  };
  // Each file is built to get past the checks before the one it targets. F32 [2] with range 0..4
  // lies inside 8 data bytes, so only the size comparison can refuse it. Shape [3,3] needs 9 bytes
  // where 8 exist. Three dimensions of 2^32 multiply to 2^96, beyond 64 bits, so a wrapped product
  // must not pass. In the nested case the inner range is listed first, so detecting overlap must
  // not depend on header order.
  const Case cases[] = {
      {"shorter than 8 bytes", "12345", "Truncated weights file $F"},
      {"empty file", "", "Truncated weights file $F"},
      {"header above 100 MiB", length_prefix(104857601) + "{}", "Bad header in $F"},
      {"header longer than the file", length_prefix(10) + "{}", "Bad header in $F"},
      {"header not an object", st_file("[1,2]", ""), "Bad header in $F"},
      {"unknown dtype", st_file("{" + entry("w", "F12", "[1]", 0, 1) + "}", "x"),
       "Bad tensor entry w in $F: unknown dtype 'F12'"},
      {"dtype names are case-sensitive", st_file("{" + entry("w", "f32", "[1]", 0, 4) + "}", "xxxx"),
       "Bad tensor entry w in $F: unknown dtype 'f32'"},
      {"entry not an object", st_file("{\"w\":5}", ""), "Bad tensor entry w in $F: unknown dtype ''"},
      {"negative dimension", st_file("{" + entry("w", "U8", "[-1]", 0, 1) + "}", "x"),
       "Bad tensor entry w in $F: bad shape"},
      {"text dimension", st_file("{" + entry("w", "U8", "[\"2\"]", 0, 2) + "}", "xx"),
       "Bad tensor entry w in $F: bad shape"},
      {"shape larger than the data", st_file("{" + entry("w", "U8", "[3,3]", 0, 8) + "}", "12345678"),
       "Bad tensor entry w in $F: shape too large"},
      {"shape that would overflow",
       st_file("{" + entry("w", "U8", "[4294967296,4294967296,4294967296]", 0, 1) + "}", "x"),
       "Bad tensor entry w in $F: shape too large"},
      {"one offset", st_file("{\"w\":{\"dtype\":\"U8\",\"shape\":[1],\"data_offsets\":[0]}}", "x"),
       "Bad tensor entry w in $F: bad data_offsets"},
      {"no offsets", st_file("{\"w\":{\"dtype\":\"U8\",\"shape\":[1]}}", "x"),
       "Bad tensor entry w in $F: bad data_offsets"},
      {"text offset", st_file("{\"w\":{\"dtype\":\"U8\",\"shape\":[1],\"data_offsets\":[\"0\",1]}}", "x"),
       "Bad tensor entry w in $F: bad data_offsets"},
      {"negative begin", st_file("{\"w\":{\"dtype\":\"U8\",\"shape\":[0],\"data_offsets\":[-4,0]}}", "x"),
       "Tensor outside file: w"},
      {"end before begin", st_file("{\"w\":{\"dtype\":\"U8\",\"shape\":[0],\"data_offsets\":[4,2]}}", "xxxx"),
       "Tensor outside file: w"},
      {"end past the data", st_file("{" + entry("w", "U8", "[1]", 4, 5) + "}", "xxxx"),
       "Tensor outside file: w"},
      {"size against dtype and shape", st_file("{" + entry("w", "F32", "[2]", 0, 4) + "}", "xxxxxxxx"),
       "Bad tensor entry w in $F: size does not match dtype and shape"},
      {"same name twice in one header",
       st_file("{" + entry("w", "U8", "[1]", 0, 1) + "," + entry("w", "U8", "[1]", 1, 2) + "}", "xy"),
       "Tensor w appears twice in $D"},
      {"overlapping ranges",
       st_file("{" + entry("a", "F32", "[2]", 0, 8) + "," + entry("b", "F32", "[2]", 4, 12) + "}",
               std::string(12, 'o')),
       "Overlapping tensors in $F"},
      {"a range inside another",
       st_file("{" + entry("a", "U8", "[1]", 4, 5) + "," + entry("b", "U8", "[10]", 0, 10) + "}",
               std::string(10, 'o')),
       "Overlapping tensors in $F"},
      // A shard cut short on disk: its header still promises 8 data bytes.
      {"truncated shard", st_file(good, "1234"), "Tensor outside file: w"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string file = dir.file("m.safetensors");
    write_file(file, c.bytes);
    std::string want = c.message;
    // The folder name is random, so the expected text can be completed only now. Each message
    // holds a placeholder at most once, hence a single replacement of its two characters.
    if (auto at = want.find("$F"); at != std::string::npos) want.replace(at, 2, file);
    if (auto at = want.find("$D"); at != std::string::npos) want.replace(at, 2, dir.path());
    EXPECT_EQ(open_error(dir.path()), want);
  }
}

TEST(SafeTensors, HeaderThatIsNotJsonNamesTheParserError) {
  TempDir dir;
  const std::string file = dir.file("m.safetensors");
  // The length prefix matches these five characters, so the length checks pass and it is the
  // parser that fails.
  write_file(file, st_file("{\"w\":", ""));
  const std::string prefix = "Bad header in " + file + ": ";
  const std::string message = open_error(dir.path());
  // Only the fixed prefix is compared, plus the fact that something follows it; the wording after
  // it belongs to the JSON parser.
  EXPECT_EQ(message.compare(0, prefix.size(), prefix), 0) << message;
  EXPECT_GT(message.size(), prefix.size());
}

TEST(SafeTensors, RefusesFoldersItCannotUse) {
  TempDir dir;
  const std::string plain = dir.file("plain.txt");
  write_file(plain, "x");
  const std::string empty = dir.file("empty");
  fs::create_directory(empty);
  // The folder is not literally empty: it holds an index file, which must not count as weights.
  write_file(empty + "/model.safetensors.index.json", "{}");
  // A weight file that vanished between the listing and the open.
  const std::string dangling = dir.file("dangling");
  fs::create_directory(dangling);
  // The link's target is never created. The listing still shows a matching name, but opening it
  // fails, which reproduces the race without any timing.
  fs::create_symlink(dir.file("gone"), dangling + "/m.safetensors");
  struct Case {
    const char* name;
    std::string folder;
    std::string message;
  };
  const Case cases[] = {
      {"missing folder", dir.file("nope"), "The model folder is missing: " + dir.file("nope")},
      {"a file, not a folder", plain, "The model folder is missing: " + plain},
      {"no weight files", empty, "No model weights (*.safetensors) in " + empty},
      {"weight file gone", dangling, "Cannot map " + dangling + "/m.safetensors"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(open_error(c.folder), c.message);
  }
}

// Paths are sorted, so a.safetensors supplies w first and b.safetensors is the one that collides.
TEST(SafeTensors, NameInTwoShardsFailsAndKeepsWhatWasMapped) {
  TempDir dir;
  write_file(dir.file("a.safetensors"), st_file("{" + entry("w", "U8", "[1]", 0, 1) + "}", "x"));
  write_file(dir.file("b.safetensors"), st_file("{" + entry("w", "U8", "[1]", 0, 1) + "}", "y"));
  SafeTensors st;
  try {
    st.open(dir.path());
    FAIL() << "a name in two shards must fail";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Tensor w appears twice in " + dir.path());
  }
  // Both files were mapped before the second one's header failed.
  EXPECT_EQ(st.files().size(), 2u);
  st.close();
  EXPECT_TRUE(st.files().empty());

  // The same object opens a good folder afterwards.
  fs::remove(dir.file("b.safetensors"));
  // Success here also shows that no entry for w survived the failed open, as a leftover would be
  // reported as a duplicate.
  st.open(dir.path());
  EXPECT_EQ(st.files().size(), 1u);
  EXPECT_NE(st.find("w"), nullptr);
}

// The header is exactly 100 MiB, one byte less than the length refused among the malformed files.
// Trailing spaces are legal JSON whitespace, so padding keeps it parseable. The file really has to
// be that large, because a header longer than its file is refused too.
TEST(SafeTensors, HeaderLengthLimitIsInclusive) {
  TempDir dir;
  const std::uint64_t limit = 104857600;
  std::string header = "{}";
  header.resize(limit, ' ');
  write_file(dir.file("m.safetensors"), st_file(header, ""));
  EXPECT_EQ(open_error(dir.path()), "(no error)");
}

struct ProgressLog {
  std::vector<float> fractions;
  // Static because Progress is a plain function pointer; the log arrives through the user pointer.
  // No lock is needed, as reports come on the thread that called prefault.
  static void record(float f, void* user) { static_cast<ProgressLog*>(user)->fractions.push_back(f); }
};

TEST(SafeTensors, PrefaultTouchesTheTensorsAndEndsAtOne) {
  TempDir dir;
  // Tensors of several pages each, one of them empty.
  const std::uint64_t big = 3 * 1024 * 1024;
  // Tensor a fills 0..3145728, b takes the next 4096 bytes (1024 floats of 4), and e is empty at
  // 0..0.
  std::string header = "{" + entry("a", "U8", "[" + std::to_string(big) + "]", 0, big) + "," +
                       entry("b", "F32", "[1024]", big, big + 4096) + "," + entry("e", "U8", "[0]", 0, 0) + "}";
  write_file(dir.file("m.safetensors"), st_file(header, std::string(big + 4096, '\x5a')));
  SafeTensors st;
  st.open(dir.path());

  ProgressLog log;
  st.prefault({&st.get("a"), &st.get("b"), &st.get("e"), nullptr}, &ProgressLog::record, &log);
  // Only a lower bound, since the number of reports depends on how long the work takes. The last
  // one must be exactly 1, and the loop checks that the fractions never go backwards.
  ASSERT_GE(log.fractions.size(), 2u);
  EXPECT_EQ(log.fractions.back(), 1.0f);
  for (std::size_t i = 0; i < log.fractions.size(); ++i) {
    EXPECT_GE(log.fractions[i], 0.0f);
    EXPECT_LE(log.fractions[i], 1.0f);
    if (i > 0) {
      EXPECT_GE(log.fractions[i], log.fractions[i - 1]);
    }
  }

  // Without a callback it simply returns.
  st.prefault({&st.get("a")});

  // Nothing to touch: the callback is never called.
  ProgressLog none;
  st.prefault({}, &ProgressLog::record, &none);
  // Both calls share one log, so the final check covers an empty list as well as a list whose only
  // tensor has no bytes.
  st.prefault({&st.get("e")}, &ProgressLog::record, &none);
  EXPECT_TRUE(none.fractions.empty());
}

}  // namespace
}  // namespace kelvo
