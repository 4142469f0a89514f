/*
 * Checks the prefix store at two levels: the record functions on their own, then the store as an
 * engine uses it. The engine tests build sequences from predictable tokens, store them in a folder
 * emptied for the test, and compare the files on disk with the engine's counters and with what
 * resume gives back. Reloading is tested by opening the same folder again, often from a second
 * engine, so that the data can only come from the files. Several tests depend on the order of
 * their stores, because use stamps and supersession follow from it.
 */
#include "engine/mock/mock_prefix_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/base/picture.h"
#include "engine/mock/mock_engine.h"
#include "engine/mock/mock_engine_testing.h"

namespace kelvo::mock {
namespace {

namespace fs = std::filesystem;
using Tokens = std::vector<std::int32_t>;

// Ids repeat after 100 tokens, which keeps them in from .. from + 99. Calls with the same start
// give prefixes of one another, while starts such as 300 and 310 differ at the first token and
// share nothing.
Tokens count_up(std::int32_t n, std::int32_t from = 300) {
  Tokens t;
  for (std::int32_t i = 0; i < n; ++i) t.push_back(from + i % 100);
  return t;
}

// A fresh, empty folder for one test.
std::string fresh_dir(const std::string& name) {
  const fs::path dir = fs::path(testing::TempDir()) / ("mock_store_" + name);
  // The folder is removed and not made again. open_prefix_store creates it when needed; a test
  // that writes files before opening a store has to create it first.
  fs::remove_all(dir);
  return dir.string();
}

// Selects by extension alone, so damaged records are listed too. Directory order is unspecified,
// and sorting lets two listings be compared directly.
std::vector<std::string> record_files(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() == ".klpm") out.push_back(e.path().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const std::string& text) {
  // The unnamed stream is closed at the end of this statement, so the text is in the file before
  // the function returns. An existing file is replaced.
  std::ofstream(path, std::ios::binary) << text;
}

std::vector<std::uint8_t> key_bytes(std::uint8_t first) {
  // The length must be 32, because prefix_key_tag reads that many bytes through a bare pointer.
  std::vector<std::uint8_t> key(32);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(first + i);
  return key;
}

// A live sequence holding `tokens`, with checkpoints made at `checkpoints`.
std::int32_t sequence(MockEngine& e, const Tokens& tokens, const std::vector<std::int32_t>& checkpoints = {}) {
  const std::int32_t s = e.create();
  // Counts the tokens fed so far. The positions in checkpoints must ascend and stay within the
  // tokens, since each step feeds the range from here up to the next one. For 10 tokens and {4, 8}
  // the feeds are 4, 4 and 2 tokens long.
  std::size_t done = 0;
  for (std::int32_t at : checkpoints) {
    e.feed(s, Tokens(tokens.begin() + static_cast<std::ptrdiff_t>(done), tokens.begin() + at));
    e.keep_checkpoint(s);
    done = static_cast<std::size_t>(at);
  }
  e.feed(s, Tokens(tokens.begin() + static_cast<std::ptrdiff_t>(done), tokens.end()));
  return s;
}

// The hashes and the record line, against values worked out independently.
TEST(MockPrefixRecord, Format) {
  EXPECT_EQ(prefix_model_tag("mock", 519), "mock11739934364835997514");
  EXPECT_EQ(prefix_model_tag("other", 519), "mock6231567594843958104");
  EXPECT_EQ(prefix_key_tag(nullptr), 0u);
  const std::vector<std::uint8_t> key = key_bytes(0);
  EXPECT_EQ(prefix_key_tag(key.data()), 17378325586782362257ULL);
  EXPECT_EQ(prefix_file_hash(0, {300, 301, 302}), 8774746326744768794ULL);
  // The key tag enters the hash, so these tokens get a different file name here than in a store
  // without a key.
  EXPECT_EQ(prefix_file_hash(17378325586782362257ULL, {300, 301, 302}), 17704405296068710113ULL);
  EXPECT_EQ(prefix_file_name("mock7", 0, {300, 301, 302}), "mock7-8774746326744768794.klpm");
  EXPECT_EQ(format_prefix_record(0, "mock7", {{300, 301, 302}, {2, 3}}), "KLPM 1 mock7 3 2 300 301 302 2 3\n");
  // With a nonzero tag the key tag comes right after the version, ahead of the model.
  EXPECT_EQ(format_prefix_record(99, "mock7", {{5}, {1}}), "KLPK 1 99 mock7 1 1 5 1\n");
}

// Files that break any rule are not records; the good ones read back.
TEST(MockPrefixRecord, Read) {
  const std::string dir = fresh_dir("read");
  fs::create_directories(dir);
  // The limits are small so that the table can reach them: at most 5 tokens, with ids from 0 to
  // 399.
  const PrefixRecordCheck plain{0, "mock7", 5, 400};
  const PrefixRecordCheck keyed{99, "mock7", 5, 400};
  struct Case {
    const char* text;
    const PrefixRecordCheck* check;
    bool valid;
  };
  // Counts are parsed as unsigned, so a minus sign alone makes one invalid. The huge position
  // count needs no special limit: positions are read one at a time and reading fails when the file
  // ends. The 23-digit token is refused by the overflow test in parse_digits.
  const Case cases[] = {
      {"KLPM 1 mock7 3 2 300 301 302 2 3\n", &plain, true},
      {"KLPM 1 mock7 3 2 300 301 302 2 3", &plain, true},          // no line feed
      {"KLPM 1 mock7 1 1 0 1 trailing words\n", &plain, true},     // the rest is not read
      {"KLPM 1 mock7 5 1 1 2 3 4 5 5\n", &plain, true},            // n = context
      {"KLPK 1 99 mock7 1 1 5 1\n", &keyed, true},
      {"", &plain, false},
      {"KLPM 2 mock7 1 1 5 1\n", &plain, false},                   // version
      {"KLPX 1 mock7 1 1 5 1\n", &plain, false},
      {"KLPK 1 99 mock7 1 1 5 1\n", &plain, false},                // keyed record, plain store
      {"KLPM 1 mock7 1 1 5 1\n", &keyed, false},                   // plain record, keyed store
      {"KLPK 1 98 mock7 1 1 5 1\n", &keyed, false},                // another key
      {"KLPM 1 mock8 1 1 5 1\n", &plain, false},                   // another model
      {"KLPM 1 mock7 0 1 1\n", &plain, false},                     // n = 0
      {"KLPM 1 mock7 1 0 5\n", &plain, false},                     // m = 0
      {"KLPM 1 mock7 6 1 1 2 3 4 5 6 6\n", &plain, false},         // n > context
      {"KLPM 1 mock7 -1 1 5 1\n", &plain, false},                  // n signed
      {"KLPM 1 mock7 1 1 400 1\n", &plain, false},                 // token = vocabulary size
      {"KLPM 1 mock7 1 1 -5 1\n", &plain, false},
      {"KLPM 1 mock7 2 1 5 6 3\n", &plain, false},                 // position > n
      {"KLPM 1 mock7 2 1 5 6 0\n", &plain, false},                 // position 0
      {"KLPM 1 mock7 2 1 5 6\n", &plain, false},                   // positions cut off
      {"KLPM 1 mock7 2 99999999999 5 6 1 2\n", &plain, false},     // more positions than present
      {"KLPM 1 mock7 1 1 5x 1\n", &plain, false},
      {"KLPM 1 mock7 1 1 99999999999999999999999 1\n", &plain, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string path = dir + "/r.klpm";
    write_file(path, c.text);
    PrefixRecord r;
    EXPECT_EQ(read_prefix_record(path, *c.check, r), c.valid);
  }
  PrefixRecord r;
  EXPECT_FALSE(read_prefix_record(dir + "/missing.klpm", plain, r));
  write_file(dir + "/r.klpm", "KLPM 1 mock7 3 2 300 301 302 2 3\n");
  ASSERT_TRUE(read_prefix_record(dir + "/r.klpm", plain, r));
  EXPECT_EQ(r.tokens, (Tokens{300, 301, 302}));
  EXPECT_EQ(r.positions, (std::vector<std::int32_t>{2, 3}));
}

TEST(MockPrefixStore, OpenAndSwitchOff) {
  auto e = make_test_engine("{}");
  const std::int32_t s = sequence(*e, count_up(5));
  EXPECT_TRUE(e->open_prefix_store("", 0, nullptr));
  // An empty folder name is a successful open that leaves the store off, so there is nowhere to
  // write.
  EXPECT_FALSE(e->store_prefix(s));  // off
  // The sequence is looked up before the store is tested for being off, so a bad id throws even
  // now.
  EXPECT_EQ(error_of([&] { e->store_prefix(7); }), "mock: bad sequence");

  const std::string dir = fresh_dir("open");
  const std::string nested = dir + "/a/b";
  EXPECT_TRUE(e->open_prefix_store(nested, 0, nullptr));  // parents created
  EXPECT_TRUE(fs::is_directory(nested));
  EXPECT_TRUE(e->store_prefix(s));

  const std::string file = dir + "/plain-file";
  write_file(file, "x");
  EXPECT_FALSE(e->open_prefix_store(file, 0, nullptr));
  // A path below a plain file cannot be created as a folder, and the folder test after the ignored
  // creation error turns that into a failure.
  EXPECT_FALSE(e->open_prefix_store(file + "/below", 0, nullptr));
  EXPECT_FALSE(e->store_prefix(s));  // the failed open left the store off
  // The record written to the nested folder is still on disk, but opening clears the list before
  // looking at the new folder, so a failed open forgets it.
  EXPECT_EQ(e->stats().store_files, 0);
}

// Which positions a sequence is stored with, and how many of its tokens.
TEST(MockPrefixStore, Positions) {
  struct Case {
    const char* name;
    std::int32_t before_picture;  // tokens fed before a picture; -1: no picture
    std::int32_t length;          // tokens in all, the picture's excluded
    std::vector<std::int32_t> checkpoints;
    bool stored;
    std::vector<std::int32_t> positions;
  };
  // A picture limits what can be stored to checkpoints at or before it, and the sequence's end is
  // then not added as a position. In the row with the picture at 2, the picture takes 3 tokens, so
  // the checkpoint named 4 really lies at 2 + 3 + 2 = 7 and is dropped.
  const Case cases[] = {
      {"no checkpoint", -1, 10, {}, true, {10}},
      {"checkpoints", -1, 10, {4, 8}, true, {4, 8, 10}},
      {"checkpoint at the end", -1, 10, {4, 10}, true, {4, 10}},
      {"picture after a checkpoint", 6, 8, {4}, true, {4}},
      {"picture, checkpoint at it", 6, 8, {4, 6}, true, {4, 6}},
      {"picture, no checkpoint", 6, 8, {}, false, {}},
      {"picture before every checkpoint", 2, 8, {4}, false, {}},
      {"empty sequence", -1, 0, {}, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = fresh_dir("positions");
    auto e = make_test_engine(R"({"vision": true})");
    ASSERT_TRUE(e->open_prefix_store(dir, 0, nullptr));
    const Tokens tokens = count_up(c.length);
    const std::int32_t s = e->create();
    std::int32_t done = 0;
    auto feed_to = [&](std::int32_t n) {
      e->feed(s, Tokens(tokens.begin() + done, tokens.begin() + n));
      done = n;
    };
    for (std::int32_t at : c.checkpoints) {
      // The picture goes in just before the first checkpoint beyond it. Feeding on to that
      // checkpoint moves done past before_picture, which keeps the picture from being fed a second
      // time here or after the loop.
      if (c.before_picture >= 0 && at > c.before_picture && done <= c.before_picture) {
        feed_to(c.before_picture);
        RgbImage img{32, 32, std::vector<std::uint8_t>(32 * 32 * 3, 1)};
        ASSERT_TRUE(e->feed_image(s, e->encode_image(img, {1, 1})));
      }
      feed_to(at);
      ASSERT_TRUE(e->keep_checkpoint(s));
    }
    // Covers pictures that no checkpoint lies beyond, including a checkpoint exactly at the
    // picture, which must be made first.
    if (c.before_picture >= 0 && done <= c.before_picture) {
      feed_to(c.before_picture);
      RgbImage img{32, 32, std::vector<std::uint8_t>(32 * 32 * 3, 1)};
      ASSERT_TRUE(e->feed_image(s, e->encode_image(img, {1, 1})));
    }
    feed_to(c.length);
    EXPECT_EQ(e->store_prefix(s), c.stored);
    const std::vector<std::string> files = record_files(dir);
    ASSERT_EQ(files.size(), c.stored ? 1u : 0u);
    if (!c.stored) continue;
    PrefixRecord r;
    ASSERT_TRUE(read_prefix_record(files[0], {0, prefix_model_tag("mock", e->model().vocab_size), 8192,
                                              e->model().vocab_size},
                                   r));
    EXPECT_EQ(r.positions, c.positions);
    // The stored tokens end at the last position, so those after it are lost: the row with a
    // checkpoint at 4 and a picture at 6 stores 4 tokens. Stored positions never pass the picture,
    // so they index this picture-free list correctly.
    EXPECT_EQ(r.tokens, Tokens(tokens.begin(), tokens.begin() + c.positions.back()));
    EXPECT_EQ(fs::path(files[0]).filename().string(),
              prefix_file_name(prefix_model_tag("mock", e->model().vocab_size), 0, r.tokens));
    const EngineStats st = e->stats();
    EXPECT_EQ(st.store_writes, 1);
    EXPECT_EQ(st.store_bytes_written, static_cast<std::int64_t>(fs::file_size(files[0])));
    EXPECT_EQ(st.store_files, 1);
    EXPECT_EQ(st.store_bytes, st.store_bytes_written);
  }
}

TEST(MockPrefixStore, StoreAgainAndSupersede) {
  const std::string dir = fresh_dir("supersede");
  auto e = make_test_engine("{}");
  ASSERT_TRUE(e->open_prefix_store(dir, 0, nullptr));
  const Tokens ten = count_up(10);

  const std::int32_t six = sequence(*e, Tokens(ten.begin(), ten.begin() + 6));
  ASSERT_TRUE(e->store_prefix(six));
  const std::vector<std::string> first = record_files(dir);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_TRUE(e->store_prefix(six));  // already stored: nothing written
  EXPECT_EQ(e->stats().store_writes, 1);

  // A longer continuation without position 6 does not cover the first record.
  const std::int32_t plain_ten = sequence(*e, ten);
  // The new entry has only position 10. Dropping the 6-token record would lose the restore point
  // at 6, so both stay.
  ASSERT_TRUE(e->store_prefix(plain_ten));
  EXPECT_EQ(record_files(dir).size(), 2u);
  // One that diverges is no continuation at all.
  Tokens other = count_up(10);
  // Changing the fourth token leaves only 3 in common, so neither sequence is a prefix of the
  // other, whatever their positions.
  other[3] = 399;
  ASSERT_TRUE(e->store_prefix(sequence(*e, other, {6})));
  EXPECT_EQ(record_files(dir).size(), 3u);
  // A continuation holding positions 6 and 10 covers both records of `ten`.
  ASSERT_TRUE(e->store_prefix(sequence(*e, ten, {6})));
  const std::vector<std::string> left = record_files(dir);
  EXPECT_EQ(left.size(), 2u);
  EXPECT_EQ(std::count(left.begin(), left.end(), first[0]), 0);
  EXPECT_EQ(e->stats().store_files, 2);
  EXPECT_EQ(e->stats().store_writes, 4);
  // The covering entry answers for its prefixes now.
  EXPECT_TRUE(e->store_prefix(six));
  EXPECT_EQ(e->stats().store_writes, 4);
}

// A store reloads only the records written under the same key and model.
TEST(MockPrefixStore, KeysAndModels) {
  const std::vector<std::uint8_t> key_a = key_bytes(1);
  const std::vector<std::uint8_t> key_b = key_bytes(2);
  struct Case {
    const char* name;
    const char* write_options;
    const std::uint8_t* write_key;
    const char* read_options;
    const std::uint8_t* read_key;
    std::int64_t loaded;
  };
  // A different model id or vocabulary size changes the model tag inside the record. The shorter
  // context leaves the tag alone, but the record's 10 tokens exceed the limit of 8.
  const Case cases[] = {
      {"same key", "{}", key_a.data(), "{}", key_a.data(), 1},
      {"key, then none", "{}", key_a.data(), "{}", nullptr, 0},
      {"key, then another", "{}", key_a.data(), "{}", key_b.data(), 0},
      {"none, then a key", "{}", nullptr, "{}", key_a.data(), 0},
      {"none, then none", "{}", nullptr, "{}", nullptr, 1},
      {"another model id", "{}", nullptr, R"({"model_id": "other"})", nullptr, 0},
      {"another vocabulary", "{}", nullptr, R"({"vision": true})", nullptr, 0},
      {"a shorter context", "{}", nullptr, R"({"context": 8})", nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = fresh_dir("keys");
    {
      // The writer lives only in this block, so the reader has nothing but the folder to load
      // from.
      auto writer = make_test_engine(c.write_options);
      ASSERT_TRUE(writer->open_prefix_store(dir, 0, c.write_key));
      ASSERT_TRUE(writer->store_prefix(sequence(*writer, count_up(10))));
    }
    const std::vector<std::string> files = record_files(dir);
    ASSERT_EQ(files.size(), 1u);
    const std::string before = contents(files[0]);
    EXPECT_EQ(before.substr(0, 4), c.write_key != nullptr ? "KLPK" : "KLPM");
    auto reader = make_test_engine(c.read_options);
    ASSERT_TRUE(reader->open_prefix_store(dir, 0, c.read_key));
    EXPECT_EQ(reader->stats().store_files, c.loaded);
    EXPECT_EQ(record_files(dir), files);  // a refused file stays as it was
    EXPECT_EQ(contents(files[0]), before);
    if (c.loaded == 0) {
      // The reader has no retained sequence either, so a refused record leaves nothing to reuse.
      EXPECT_EQ(reader->resume(count_up(10)).second, 0);
    }
  }
}

TEST(MockPrefixStore, ForeignFilesAreLeftAlone) {
  const std::string dir = fresh_dir("foreign");
  fs::create_directories(dir);
  // The size must equal the test engine's vocabulary, otherwise valid.klpm would be refused as
  // another model's record and would not be trimmed.
  const std::string tag = prefix_model_tag("mock", 519);
  const std::vector<std::pair<std::string, std::string>> files = {
      {"garbage.klpm", "not a record\n"},
      {"cut.klpm", "KLPM 1 " + tag + " 3 1 300 301"},
      {"valid.txt", "KLPM 1 " + tag + " 1 1 300 1\n"},  // not the extension
      {"valid.klpm.bak", "KLPM 1 " + tag + " 1 1 300 1\n"},
      {"valid.klpm", "KLPM 1 " + tag + " 1 1 300 1\n"},
  };
  for (const auto& [name, text] : files) write_file(dir + "/" + name, text);
  // Files are picked by extension without asking whether they are regular files, so this folder is
  // tried as a record and has to be refused.
  fs::create_directories(dir + "/folder.klpm");
  auto e = make_test_engine("{}");
  // A budget of 1 byte is below any record's size, and opening protects no entry. Only loaded
  // entries can be trimmed, so the refused files must survive.
  ASSERT_TRUE(e->open_prefix_store(dir, 1, nullptr));  // over budget: trims the valid one only
  EXPECT_EQ(e->stats().store_files, 0);
  for (const auto& [name, text] : files) {
    SCOPED_TRACE(name);
    EXPECT_EQ(fs::exists(dir + "/" + name), name != "valid.klpm");
    if (name != "valid.klpm") {
      EXPECT_EQ(contents(dir + "/" + name), text);
    }
  }
  EXPECT_TRUE(fs::is_directory(dir + "/folder.klpm"));
}

TEST(MockPrefixStore, Trim) {
  const std::string dir = fresh_dir("trim");
  auto e = make_test_engine("{}");
  // Records of 10 three-digit tokens at one position are all the same size.
  ASSERT_TRUE(e->open_prefix_store(dir, 0, nullptr));
  ASSERT_TRUE(e->store_prefix(sequence(*e, count_up(10, 300))));
  const auto size = static_cast<std::uint64_t>(fs::file_size(record_files(dir)[0]));
  // The measured file has to go, or it would be loaded and trimmed by the next open.
  fs::remove_all(dir);

  // A budget below one file: each new file survives its own trim, older go.
  ASSERT_TRUE(e->open_prefix_store(dir, size - 1, nullptr));
  // The three token ranges share no prefix, so no record supersedes another and trimming alone
  // removes the older ones. The newest stays even though it exceeds the budget by itself.
  for (std::int32_t from : {300, 310, 320}) {
    ASSERT_TRUE(e->store_prefix(sequence(*e, count_up(10, from))));
    EXPECT_EQ(record_files(dir).size(), 1u);
    EXPECT_EQ(e->stats().store_files, 1);
  }
  // Reopened with that budget nothing is protected: every file goes.
  ASSERT_TRUE(e->open_prefix_store(dir, size - 1, nullptr));
  EXPECT_EQ(record_files(dir).size(), 0u);
  EXPECT_EQ(e->stats().store_files, 0);

  // Room for two: the least recently written or reused goes first.
  ASSERT_TRUE(e->open_prefix_store(dir, 2 * size + size / 2, nullptr));
  const std::int32_t a = sequence(*e, count_up(10, 300));
  ASSERT_TRUE(e->store_prefix(a));
  const std::string file_a = record_files(dir)[0];
  ASSERT_TRUE(e->store_prefix(sequence(*e, count_up(10, 310))));
  EXPECT_TRUE(e->store_prefix(a));  // reuse renews A
  // Counting uses from the reopening, A was stamped 1 and then 3, B has 2 and this record C gets
  // 4. B therefore has the lowest stamp.
  ASSERT_TRUE(e->store_prefix(sequence(*e, count_up(10, 320))));  // B goes
  std::vector<std::string> left = record_files(dir);
  EXPECT_EQ(left.size(), 2u);
  EXPECT_EQ(std::count(left.begin(), left.end(), file_a), 1);
  // A resume that reuses A renews it too: the next write drops C.
  EXPECT_EQ(e->resume(count_up(12, 300)).second, 10);
  ASSERT_TRUE(e->store_prefix(sequence(*e, count_up(10, 330))));
  left = record_files(dir);
  EXPECT_EQ(left.size(), 2u);
  EXPECT_EQ(std::count(left.begin(), left.end(), file_a), 1);
}

TEST(MockPrefixStore, ResumeFromTheStore) {
  const std::string dir = fresh_dir("resume");
  const Tokens ten = count_up(10);
  {
    auto writer = make_test_engine("{}");
    ASSERT_TRUE(writer->open_prefix_store(dir, 0, nullptr));
    // The end of the sequence is stored as well, giving positions 4, 8 and 10.
    ASSERT_TRUE(writer->store_prefix(sequence(*writer, ten, {4, 8})));
  }
  auto e = make_test_engine("{}");
  ASSERT_TRUE(e->open_prefix_store(dir, 0, nullptr));
  Tokens want = ten;
  // Position 10 lies beyond the 9 shared tokens and cannot be used, so the entry falls back to 8.
  want[9] = 399;  // shares 9 tokens: position 8 is the best
  const auto [id, reused] = e->resume(want);
  ASSERT_GE(id, 0);
  EXPECT_EQ(reused, 8);
  Tokens held;
  ASSERT_TRUE(e->tokens(id, held));
  EXPECT_EQ(held, Tokens(ten.begin(), ten.begin() + 8));
  EXPECT_EQ(e->checkpoints(id), (std::vector<std::int32_t>{8}));
  EXPECT_TRUE(e->invariants_hold());
  EngineStats st = e->stats();
  EXPECT_EQ(st.resume_hits, 1);
  EXPECT_EQ(st.resume_reused, 8);
  EXPECT_EQ(st.store_reads, 1);
  // Bytes read are counted as 4 for each reused token, here 4 x 8, and not as the size of the
  // file.
  EXPECT_EQ(st.store_bytes_read, 32);

  // A retained sequence of the same length beats the stored entry.
  e->retain(id);
  // A stored position has to be greater than the best retained length. Both offer 8, so the
  // retained sequence is returned and the store is not read.
  const auto again = e->resume(want);
  EXPECT_EQ(again.first, id);
  EXPECT_EQ(again.second, 8);
  EXPECT_EQ(e->stats().store_reads, 1);
  // Nothing shared: a new empty sequence.
  const auto none = e->resume(count_up(5, 350));
  EXPECT_GE(none.first, 0);
  EXPECT_EQ(none.second, 0);

  // Without a checkpoint budget the reused prefix comes without a checkpoint.
  auto lean = make_test_engine(R"({"checkpoint_budget": 0})");
  ASSERT_TRUE(lean->open_prefix_store(dir, 0, nullptr));
  // With the unchanged tokens the whole entry matches, so the position at its end can be used.
  const auto [lean_id, lean_reused] = lean->resume(ten);
  EXPECT_EQ(lean_reused, 10);
  EXPECT_TRUE(lean->checkpoints(lean_id).empty());
}

TEST(MockPrefixStore, WriteFailure) {
  const std::string dir = fresh_dir("write_failure");
  auto e = make_test_engine("{}");
  ASSERT_TRUE(e->open_prefix_store(dir, 0, nullptr));
  ASSERT_TRUE(e->store_prefix(sequence(*e, count_up(4))));
  fs::remove_all(dir);
  // Five tokens are needed here: the stored 4-token entry cannot cover them, so a write is really
  // attempted. Storing the same 4 again would succeed from the list without touching the missing
  // folder.
  EXPECT_FALSE(e->store_prefix(sequence(*e, count_up(5))));
  EXPECT_EQ(e->stats().store_writes, 1);
  // The write fails when the temporary file is opened, before the list or the counters change.
  EXPECT_EQ(e->stats().store_files, 1);  // the list still holds the file it had
}

}  // namespace
}  // namespace kelvo::mock
