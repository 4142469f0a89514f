/*
 * Checks the model fingerprint, the receipt extras and the catalogue lookup against real files on
 * disk. Each test works under a temporary root of its own, writes the files it needs there and
 * compares the resulting JSON by member order, value or dumped text. Most start from the same
 * small model folder and change one thing at a time, so a changed result points at that file.
 * Expected digests are fixed strings or come from the external `sha256sum` command, which keeps
 * them independent of the hashing code under test.
 */
#include "engine/mock/fingerprint.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace kelvo::worker {
namespace {

namespace fs = std::filesystem;

// GoogleTest builds a new fixture object for each test, so no folder or file carries over from one
// test to the next.
class FingerprintTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "kelvo-fp-XXXXXX").string();
    // `mkdtemp` overwrites the X's in place, which is why it gets the string's mutable buffer. If
    // it fails, the assertion leaves `SetUp` before `root_` is set and the test body does not run.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  // `remove_all` deletes symbolic links themselves and does not follow them.
  void TearDown() override { fs::remove_all(root_); }

  std::string path(const std::string& rel) const { return root_ + "/" + rel; }

  // Creates missing parent folders and replaces an existing file, so tests also use it to change
  // one. The stream is a temporary that closes at the end of its statement, so the bytes are
  // written out before the next call reads the file.
  void write(const std::string& rel, const std::string& bytes) {
    fs::create_directories(fs::path(path(rel)).parent_path());
    std::ofstream(path(rel), std::ios::binary) << bytes;
  }

  // A small model folder: four of the five metadata files, weights in two
  // shards, and decoys that must not be counted.
  std::string make_model() {
    write("m/config.json", R"({"hidden_size":8})");
    write("m/tokenizer.json", R"({"model":{}})");
    write("m/tokenizer_config.json", "{}");
    write("m/model.safetensors.index.json", R"({"weight_map":{}})");
    write("m/model-1.safetensors", std::string(1000, 'a'));
    write("m/model-2.safetensors", std::string(234, 'b'));
    write("m/x.safetensors", "12345");            // 13-byte name: counted
    write("m/.safetensors", std::string(50, 'c'));  // 12-byte name: not counted
    write("m/sub/deep.safetensors", "deep");       // not listed recursively
    // A folder whose name ends in the extension passes the name check but is not a regular file,
    // so it adds nothing.
    fs::create_directory(path("m/folder.safetensors"));
    write("outside.bin", std::string(7, 'o'));
    fs::create_symlink(path("outside.bin"), path("m/linked.safetensors"));  // counted
    // The link's target does not exist, so `stat` fails and the entry counts as 0 bytes instead of
    // stopping the sum.
    fs::create_symlink(path("nowhere"), path("m/dangling.safetensors"));
    return path("m");
  }

  std::string root_;
};

// SHA-256 as the coreutils tool prints it.
std::string sha256sum(const std::string& file) {
  // The quotes keep a path with spaces as one argument; the path itself must not contain a single
  // quote.
  const std::string cmd = "sha256sum '" + file + "'";
  std::FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return "popen failed";
  char buf[65] = {};
  // The digest is the first 64 characters of the output, ahead of the file name. A command that
  // fails prints less there, and the shorter text then differs from any real digest.
  const std::size_t n = std::fread(buf, 1, 64, p);
  ::pclose(p);
  return std::string(buf, n);
}

TEST_F(FingerprintTest, Sha256MatchesKnownDigestsAndSha256sum) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* digest;  // empty: ask sha256sum
  };
  std::string big(2621440 + 17, '\0');  // spans three 1 MiB chunks
  // The bytes start 0, 16, 32, 49 and repeat every 2048, so the content varies within a chunk,
  // unlike the case made of one repeated character.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131) >> 3);
  const std::vector<Case> cases = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"two-blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"binary", std::string("\0\xff\x80\n\r", 5), ""},
      {"exactly-one-chunk", std::string(1048576, 'z'), ""},
      {"big", big, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write(c.name, c.bytes);
    const std::string want = *c.digest ? std::string(c.digest) : sha256sum(path(c.name));
    // Guards the expected value itself: "popen failed" or a cut-off output is not 64 characters
    // long.
    EXPECT_EQ(want.size(), 64u);
    EXPECT_EQ(sha256_file(path(c.name)), want);
  }
  EXPECT_EQ(sha256_file(path("missing")), "");
  EXPECT_EQ(sha256_file(root_), "");  // a folder opens but cannot be read
}

TEST_F(FingerprintTest, DescribesTheFolder) {
  const std::string dir = make_model();
  const json::Value fp = model_fingerprint(dir);

  std::vector<std::string> keys;
  for (const auto& [k, v] : fp.members()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"folder", "files", "safetensors_bytes", "drafter"}));
  EXPECT_EQ(fp["folder"].as_string(), "m");

  // Present files only, in the fixed order (chat_template.jinja is missing).
  std::vector<std::string> names;
  for (const auto& [name, digest] : fp["files"].members()) {
    names.push_back(name);
    EXPECT_EQ(digest.as_string(), sha256sum(dir + "/" + name)) << name;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"config.json", "tokenizer.json",
                                             "tokenizer_config.json",
                                             "model.safetensors.index.json"}));
  // The two shards, the 5 bytes of `x.safetensors` and the 7 bytes of the linked file make 1246.
  EXPECT_EQ(fp["safetensors_bytes"].as_int(-1), 1000 + 234 + 5 + 7);
  EXPECT_TRUE(fp["drafter"].is_null());

  // Stable: the same folder gives the same text.
  EXPECT_EQ(model_fingerprint(dir).dump(), fp.dump());
  // Both trailing slashes are dropped from the folder name, and repeated slashes inside a path
  // still reach the same files.
  EXPECT_EQ(model_fingerprint(dir + "//").dump(), fp.dump());
}

TEST_F(FingerprintTest, ChangesWithMetadataAndWeightSizeOnly) {
  const std::string dir = make_model();
  const std::string before = model_fingerprint(dir).dump();

  write("m/model-1.safetensors", std::string(1000, 'Z'));  // same size, other bytes
  EXPECT_EQ(model_fingerprint(dir).dump(), before) << "weights are measured, not hashed";

  write("m/tokenizer_config.json", R"({"x":1})");
  const json::Value changed = model_fingerprint(dir);
  EXPECT_NE(changed.dump(), before);
  EXPECT_EQ(changed["files"]["tokenizer_config.json"].as_string(),
            sha256sum(dir + "/tokenizer_config.json"));
  // `before` is dumped text, so it is parsed again to show that the hash of an untouched file
  // stayed the same.
  EXPECT_EQ(changed["files"]["config.json"].dump(),
            json::parse_or_null(before)["files"]["config.json"].dump());

  // Written last but listed fourth, because the order follows `kMetadataFiles` and not the folder.
  write("m/chat_template.jinja", "{{ messages }}");
  const json::Value with_template = model_fingerprint(dir);
  std::vector<std::string> names;
  for (const auto& [name, digest] : with_template["files"].members()) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"config.json", "tokenizer.json",
                                             "tokenizer_config.json", "chat_template.jinja",
                                             "model.safetensors.index.json"}));

  write("m/model-2.safetensors", std::string(235, 'b'));
  EXPECT_EQ(model_fingerprint(dir)["safetensors_bytes"].as_int(-1), 1000 + 235 + 5 + 7);
}

TEST_F(FingerprintTest, Drafter) {
  const std::string dir = make_model();
  write("m/dflash/model.safetensors", std::string(321, 'd'));
  json::Value fp = model_fingerprint(dir);
  // The weights file alone decides whether there is a drafter; without its config the digest is
  // the empty text, not a missing member.
  EXPECT_EQ(fp["drafter"].dump(), R"({"config.json":"","bytes":321})");

  write("m/dflash/config.json", R"({"block_size":16})");
  fp = model_fingerprint(dir);
  EXPECT_EQ(fp["drafter"]["config.json"].as_string(), sha256sum(dir + "/dflash/config.json"));
  EXPECT_EQ(fp["drafter"]["bytes"].as_int(-1), 321);
  // The drafter's weights are not the model's.
  EXPECT_EQ(fp["safetensors_bytes"].as_int(-1), 1000 + 234 + 5 + 7);
}

// Only the name is compared in the table, so these paths need not exist. For "/" the trimming
// stops at one character, and nothing follows that separator, which gives the empty name.
TEST_F(FingerprintTest, FolderNames) {
  struct Case {
    std::string path;
    std::string folder;
  } cases[] = {
      {"/models/qwen//", "qwen"}, {"/models/qwen", "qwen"}, {"qwen", "qwen"},
      {"/", ""},                  {"C:\\models\\q\\", "q"}, {"a/b\\c", "c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const json::Value fp = model_fingerprint(c.path);
    EXPECT_EQ(fp["folder"].as_string(), c.folder);
  }
  // A folder that does not exist: nothing read, nothing counted.
  EXPECT_EQ(model_fingerprint(path("none")).dump(),
            R"({"folder":"none","files":{},"safetensors_bytes":0,"drafter":null})");
}

TEST_F(FingerprintTest, ReceiptExtra) {
  const std::string dir = make_model();
  EXPECT_EQ(receipt_extra(true, dir).dump(), R"({"engine":{"backend":"mock"}})");
  EXPECT_EQ(receipt_extra(true, "").dump(), R"({"engine":{"backend":"mock"}})");
  // The compiler text contains a closing parenthesis followed by a quote, which would end a plain
  // raw string early; hence the `j` delimiter.
  EXPECT_EQ(receipt_extra(false, "").dump(),
            R"j({"engine":{"backend":"metal","metal_compiler":"Apple metal version 32023.921 (metalfe-32023.921.6)"}})j");
  const json::Value real = receipt_extra(false, dir);
  EXPECT_EQ(real["engine"]["backend"].as_string(), "metal");
  EXPECT_EQ(real["model"].dump(), model_fingerprint(dir).dump());
}

TEST_F(FingerprintTest, MatchCatalog) {
  const json::Value recorded = json::parse_or_null(
      R"({"folder":"m","files":{"config.json":"c1","tokenizer.json":"t1","tokenizer_config.json":"k1"}})");
  struct Case {
    const char* name;
    std::string catalog;  // file content; "-" for no file
    std::string match;    // dump of the result
  };
  // Matches the recording on two files. The third, `model.safetensors`, is absent from the
  // recording and so counts neither for nor against the entry.
  const std::string hit =
      R"({"id":"qwen","source":{"repo":"org/qwen","revision":"abc"},"files":[{"name":"config.json","sha256":"c1"},{"name":"tokenizer.json","sha256":"t1"},{"name":"model.safetensors","sha256":"w"}]})";
  // An entry needs two equal hashes and no different one. In "first qualifying entry wins", the
  // entry "bad" has one mismatch and is passed over, then `hit` is returned with 2 matches
  // although "later" would reach 3: catalogue order decides, not the best score.
  const std::vector<Case> cases = {
      {"two matches", R"({"version":3,"models":[)" + hit + "]}",
       R"({"catalog_version":3,"id":"qwen","repo":"org/qwen","revision":"abc","files_matched":2})"},
      {"only config in common",
       R"({"version":3,"models":[{"id":"a","files":[{"name":"config.json","sha256":"c1"},{"name":"other","sha256":"t1"}]}]})",
       "null"},
      {"two matches and a difference",
       R"({"version":3,"models":[{"id":"a","files":[{"name":"config.json","sha256":"c1"},{"name":"tokenizer.json","sha256":"t1"},{"name":"tokenizer_config.json","sha256":"XX"}]}]})",
       "null"},
      {"first qualifying entry wins",
       R"({"version":"v","models":[{"id":"bad","files":[{"name":"config.json","sha256":"c0"}]},)" + hit +
           R"(,{"id":"later","files":[{"name":"config.json","sha256":"c1"},{"name":"tokenizer.json","sha256":"t1"},{"name":"tokenizer_config.json","sha256":"k1"}]}]})",
       R"({"catalog_version":"v","id":"qwen","repo":"org/qwen","revision":"abc","files_matched":2})"},
      {"missing members copied as null",
       R"({"models":[{"files":[{"name":"config.json","sha256":"c1"},{"name":"tokenizer_config.json","sha256":"k1"},{"name":"tokenizer.json","sha256":"t1"}]}]})",
       R"({"catalog_version":null,"id":null,"repo":null,"revision":null,"files_matched":3})"},
      {"absent sha256 is a mismatch",
       R"({"models":[{"id":"a","files":[{"name":"config.json","sha256":"c1"},{"name":"tokenizer.json","sha256":"t1"},{"name":"tokenizer_config.json"}]}]})",
       "null"},
      {"not JSON", "{models:", "null"},
      {"no file", "-", "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = path(std::string("catalog-") + c.name + ".json");
    // `write` adds the root itself, so it gets only the file name, while `match_catalog` gets the
    // full path.
    if (c.catalog != "-") write(fs::path(file).filename().string(), c.catalog);
    EXPECT_EQ(match_catalog(recorded, file).dump(), c.match);
  }

  // A recording without a config.json hash matches nothing.
  write("catalog.json", R"({"version":3,"models":[)" + hit + "]}");
  // The first two recordings have no usable `config.json` hash, and in the last two `files` is not
  // an object; `match_catalog` returns null for them before it looks at an entry.
  for (const char* model : {R"({"files":{"tokenizer.json":"t1"}})",
                            R"({"files":{"config.json":"","tokenizer.json":"t1"}})",
                            R"({"files":[]})", "null"}) {
    SCOPED_TRACE(model);
    EXPECT_TRUE(match_catalog(json::parse_or_null(model), path("catalog.json")).is_null());
  }
}

}  // namespace
}  // namespace kelvo::worker
