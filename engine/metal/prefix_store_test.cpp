// The prefix store's files over the host-memory family: the entry name, the
// key of a model folder, what a sequence with a picture can store, entries
// with a drafter section, the folder and file modes, symbolic links planted
// at the temporary name or under an entry's name, and damaged headers, which
// are never listed and stay on disk as they are.
#include "engine/metal/prefix_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/base/picture.h"
#include "engine/metal/gpu_engine.h"
#include "engine/metal/gpu_engine_testing.h"
#include "engine/metal/store_testing.h"
#include "engine/metal/testing/host_model.h"
#include "engine/models/testing/model_folder.h"
#include "engine/models/testing/temp_dir.h"
#include "engine/protocol/json/json.h"

namespace kelvo {

namespace metal {
// Suppresses implicit instantiation here, so the test must be linked with the object that
// instantiates the engine for HostModel.
extern template class GpuEngineT<testing::HostModel>;
}  // namespace metal

namespace {

namespace fs = std::filesystem;
using Engine = store_testing::OpenEngine<testing::HostModel>;
using store_testing::get_le;
using store_testing::put_le;
using store_testing::read_bytes;
using testing::Folder;
using testing::ramp;

// A second FNV-1a of a number, written apart from fnv_u64, so that the expected file name does not
// come from the code under test.
std::uint64_t fnv(std::uint64_t h, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) h = (h ^ ((v >> (8 * i)) & 0xFF)) * 0x100000001b3ull;
  return h;
}

// Creates a sequence and feeds `tokens` in pieces cut at `marks`, keeping a checkpoint after each
// piece. With six tokens and marks {3} it feeds tokens 0 to 2, keeps a checkpoint at length 3,
// then feeds tokens 3 to 5. Marks must ascend and stay within the token count, since they are used
// as iterator offsets unchecked.
std::int32_t fed(Engine& e, const std::vector<std::int32_t>& tokens, const std::vector<std::int32_t>& marks = {}) {
  const std::int32_t id = e.create();
  std::size_t at = 0;
  for (std::int32_t m : marks) {
    EXPECT_TRUE(e.feed(id, std::vector<std::int32_t>(tokens.begin() + at, tokens.begin() + m)));
    EXPECT_TRUE(e.checkpoint(id));
    EXPECT_TRUE(e.keep_checkpoint(id));
    at = static_cast<std::size_t>(m);
  }
  // Skipped when the last mark is the token count, so no empty feed is made.
  if (at < tokens.size()) {
    EXPECT_TRUE(e.feed(id, std::vector<std::int32_t>(tokens.begin() + at, tokens.end())));
  }
  return id;
}

TEST(PrefixStoreFiles, ThePlainEntryIsNamedByTheModelKeyAndTheTokenKey) {
  const Folder folder;
  Engine e(folder.options());
  fixtures::TempDir store;
  // Opened with a null last argument, the store writes plain entries, which is what lets
  // parse_plain read the file and the version below be 1.
  ASSERT_TRUE(e.open_prefix_store(store.path(), 0, nullptr));
  const std::vector<std::int32_t> t = {7, 300, 12};
  ASSERT_TRUE(e.store_prefix(fed(e, t)));
  const std::vector<std::string> names = store_testing::entry_files(store.path());
  ASSERT_EQ(names.size(), 1u);
  // Each token as a 64-bit number (its 32 bits, high half 0), then the count.
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (std::int32_t v : t) h = fnv(h, static_cast<std::uint32_t>(v));
  h = fnv(h, t.size());
  // The model key is taken from the entry's own header, so the name is checked for agreement with
  // the content it labels.
  const store_testing::Parsed f = store_testing::parse_plain(store.file(names[0]));
  char want[64];
  std::snprintf(want, sizeof want, "%016llx-%016llx.klps", static_cast<unsigned long long>(f.model_key),
                static_cast<unsigned long long>(h));
  EXPECT_EQ(names[0], want);
  EXPECT_EQ(h, metal::token_key(t));
  EXPECT_EQ(f.magic, "KLPS");
  EXPECT_EQ(f.version, 1u);
  EXPECT_EQ(f.draft_key, 0u);
  // Three tokens and one point: 56 + 12 + 16 = 84, which puts the draft offset at 84 + 12 = 96.
  EXPECT_EQ(f.cache_offset, 56u + 4 * 3 + 16);
  EXPECT_EQ(f.draft_offset, f.cache_offset + 4 * 3);  // the host cache: 4 bytes a position
  // A plain entry is the bare payload, so the header's count must equal the size on disk.
  EXPECT_EQ(f.payload_bytes, fs::file_size(store.file(names[0])));
}

// Takes both forms of the key before and after one edit of a small model folder. The two flags of
// a case say whether the full key and the short key must move; the short one leaves out the
// tokenizer and the index file.
TEST(PrefixStoreFiles, TheFolderKeyFollowsWeightsAndConfigurationAndTheFullFiles) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> edit;
    bool full_changes, short_changes;
  };
  const auto write = [](const std::string& path, const std::string& text) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    std::fputs(text.c_str(), f);
    std::fclose(f);
  };
  // The edits start from the folder built in the loop below. The size case grows b.safetensors
  // from 4 to 5 bytes; the rename keeps the size and changes only the name; the index file does
  // not exist beforehand, so creating it moves the full key alone.
  const Case cases[] = {
      {"another config.json", [&](const std::string& d) { write(d + "/config.json", "{\"b\":1}"); }, true, true},
      {"another tokenizer.json", [&](const std::string& d) { write(d + "/tokenizer.json", "[1]"); }, true, false},
      {"a weight file of another size", [&](const std::string& d) { write(d + "/b.safetensors", "12345"); }, true,
       true},
      {"a weight file renamed", [&](const std::string& d) { fs::rename(d + "/b.safetensors", d + "/c.safetensors"); },
       true, true},
      {"a file of another kind", [&](const std::string& d) { write(d + "/notes.txt", "x"); }, false, false},
      {"an index file", [&](const std::string& d) { write(d + "/model.safetensors.index.json", "{}"); }, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case, so that edits do not add up.
    fixtures::TempDir d;
    write(d.file("config.json"), "{\"a\":1}");
    write(d.file("tokenizer.json"), "[]");
    write(d.file("a.safetensors"), "abc");
    write(d.file("b.safetensors"), "abcd");
    const std::uint64_t full = metal::dir_key(d.path(), true), part = metal::dir_key(d.path(), false);
    c.edit(d.path());
    EXPECT_EQ(metal::dir_key(d.path(), true) != full, c.full_changes);
    EXPECT_EQ(metal::dir_key(d.path(), false) != part, c.short_changes);
  }
  // Neither folder exists, so nothing is mixed in: both calls return the starting value, whatever
  // the path and the `full` flag.
  EXPECT_EQ(metal::dir_key("/nonexistent/kelvo", true), metal::dir_key("/nonexistent/other", false));
}

// Twelve picture rows (128 x 96 pixels) after `before` text tokens.
TEST(PrefixStoreFiles, OnlyWhatComesBeforeTheFirstPictureIsStored) {
  // The cases give the text length before the picture, the checkpoints kept in that text, whether
  // one more is kept after the picture, and the point lengths the entry should hold. An empty
  // `want` means nothing can be stored.
  const std::vector<store_testing::PictureCase> cases = store_testing::picture_cases();
  testing::HostSpec spec;
  spec.vision = true;
  const Folder folder(spec);
  for (const store_testing::PictureCase& c : cases) {
    SCOPED_TRACE(c.name);
    Engine e(folder.options());
    fixtures::TempDir store;
    ASSERT_TRUE(e.open_prefix_store(store.path(), 0, nullptr));
    const std::vector<std::int32_t> text = ramp(static_cast<std::size_t>(c.before));
    const std::int32_t id = fed(e, text, c.marks);
    RgbImage img;
    img.width = 128;
    img.height = 96;
    img.pixels.assign(128 * 96 * 3, 90);
    const std::int32_t picture = e.encode_image(img, ImageOptions{12, 12});
    ASSERT_TRUE(e.feed_image(id, picture));
    ASSERT_TRUE(e.feed(id, ramp(3, 40)));
    // This checkpoint covers picture rows, whose content the token list of an entry cannot
    // express, so it must not show up among the stored lengths.
    if (c.mark_after) {
      ASSERT_TRUE(e.checkpoint(id));
      ASSERT_TRUE(e.keep_checkpoint(id));
    }
    // With nothing to store, the call has to return false and also leave no entry file behind.
    EXPECT_EQ(e.store_prefix(id), !c.want.empty());
    const std::vector<std::string> names = store_testing::entry_files(store.path());
    if (c.want.empty()) {
      EXPECT_TRUE(names.empty());
      continue;
    }
    ASSERT_EQ(names.size(), 1u);
    const store_testing::Parsed f = store_testing::parse_plain(store.file(names[0]));
    EXPECT_EQ(f.lengths(), c.want);
    // The stored tokens stop at the last stored point, which can be short of the whole text before
    // the picture.
    EXPECT_EQ(f.tokens, std::vector<std::int32_t>(text.begin(), text.begin() + c.want.back()));
  }
}

TEST(PrefixStoreFiles, AnEntryCarriesTheDrafterItWasWrittenWith) {
  // Two drafter folders told apart by their config.json (their layouts agree).
  const Folder folder;
  fixtures::TempDir one, other, store;
  // The same layout for both drafters means that only the key can tell them apart. config.json is
  // written after the helper has run, so these bytes are the ones the key sees.
  for (const auto* d : {&one, &other}) {
    json::Value spec = json::parse_or_null(R"({"weight_bytes":1000,"state_bytes":10,"slots":2})");
    testing::write_host_drafter(d->path(), spec);
    std::FILE* f = std::fopen(d->file("config.json").c_str(), "wb");
    std::fputs(d == &one ? "{\"drafter\":1}" : "{\"drafter\":2}", f);
    std::fclose(f);
  }
  LoadOptions o = folder.options();
  o.drafter = one.path();
  {
    // The inner scope destroys this engine before the next ones are made, so what they resume must
    // come from the file.
    Engine e(o);
    ASSERT_TRUE(e.open_prefix_store(store.path(), 0, nullptr));
    const std::int32_t id = fed(e, ramp(10));
    // Makes sure the sequence has drafter state to save before the entry is written; the nonzero
    // draft key below depends on it.
    ASSERT_TRUE(e.can_speculate(id));
    ASSERT_TRUE(e.store_prefix(id));
  }
  const std::string path = store.file(store_testing::entry_files(store.path()).at(0));
  EXPECT_NE(store_testing::parse_plain(path).draft_key, 0u);

  struct Case {
    const char* name;
    std::string drafter;
    bool speculates;
  };
  // Both engines open the same store. An entry written with another drafter must stay usable for
  // the text model and lose only its drafter section.
  for (const Case& c : {Case{"the same drafter", one.path(), true}, Case{"another drafter", other.path(), false}}) {
    SCOPED_TRACE(c.name);
    o.drafter = c.drafter;
    Engine e(o);
    ASSERT_TRUE(e.open_prefix_store(store.path(), 0, nullptr));
    ASSERT_EQ(e.stats().store_files, 1);
    const auto [id, reused] = e.resume(ramp(12));
    // The ten stored tokens begin the twelve asked for, so ten are reused and two remain to be
    // fed. This holds for either drafter.
    ASSERT_EQ(reused, 10);
    EXPECT_EQ(e.can_speculate(id), c.speculates);
    e.check_slots();
  }
}

TEST(PrefixStoreFiles, ASequenceWhoseLastPassFailedIsNotStored) {
  const Folder folder;
  Engine e(folder.options());
  fixtures::TempDir store;
  ASSERT_TRUE(e.open_prefix_store(store.path(), 0, nullptr));
  const std::int32_t id = fed(e, ramp(6));
  // Makes the model's next pass fail, so the feed below throws after six tokens were already taken
  // in.
  static_cast<testing::HostModel&>(e.text_model()).fail_next_pass = true;
  EXPECT_NE(testing::failure([&] { e.feed(id, ramp(3, 50)); }), "no exception");
  // The failure rules out the whole sequence, including the six tokens that were fed without error
  // before it.
  EXPECT_FALSE(e.store_prefix(id));
  EXPECT_TRUE(store_testing::entry_files(store.path()).empty());
  // The same tokens fed whole store.
  const std::int32_t ok = fed(e, ramp(6));
  // The refusal belongs to the failed sequence; the engine and its open store go on working for a
  // new one.
  EXPECT_TRUE(e.store_prefix(ok));
}

TEST(PrefixStoreFiles, FoldersAreCreatedPrivateAndEntriesReadableByTheOwnerOnly) {
  const Folder folder;
  Engine e(folder.options());
  fixtures::TempDir root;
  // Three levels are missing at once, so the modes of the parents are tested along with the store
  // folder's own.
  const std::string dir = root.file("a/b/store");
  ASSERT_TRUE(e.open_prefix_store(dir, 0, nullptr));
  for (const std::string& d : {root.file("a"), root.file("a/b"), dir}) {
    // Compares all permission bits, so any group or other access fails the test as surely as a
    // missing owner bit.
    EXPECT_EQ(fs::status(d).permissions() & fs::perms::all, fs::perms::owner_all) << d;
  }
  ASSERT_TRUE(e.store_prefix(fed(e, ramp(5))));
  const std::string entry = dir + "/" + store_testing::entry_files(dir).at(0);
  EXPECT_EQ(fs::status(entry).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // A path that is a file, not a folder.
  EXPECT_FALSE(e.open_prefix_store(entry, 0, nullptr));
}

// Plants a symbolic link where the engine will create its temporary file. Exclusive creation must
// fail on the existing name, leaving both the link and the file it points to as they were.
TEST(PrefixStoreFiles, ALinkAtTheTemporaryNameIsLeftAlone) {
  const Folder folder;
  Engine e(folder.options());
  fixtures::TempDir store, elsewhere;
  ASSERT_TRUE(e.open_prefix_store(store.path(), 0, nullptr));
  const std::string victim = elsewhere.file("victim");
  { std::FILE* f = std::fopen(victim.c_str(), "wb"); std::fputs("keep me", f); std::fclose(f); }
  // The first temporary name of this engine.
  const std::string planted = store.file(".tmp-" + std::to_string(::getpid()) + "-1");
  fs::create_symlink(victim, planted);
  const std::int32_t id = fed(e, ramp(5));
  // The call reports failure instead of removing what is in the way or writing through it.
  EXPECT_FALSE(e.store_prefix(id));
  EXPECT_TRUE(fs::is_symlink(planted));
  EXPECT_EQ(read_bytes(victim), (std::vector<std::uint8_t>{'k', 'e', 'e', 'p', ' ', 'm', 'e'}));
  EXPECT_TRUE(store_testing::entry_files(store.path()).empty());
  // The next name is free.
  EXPECT_TRUE(e.store_prefix(id));
  EXPECT_EQ(store_testing::entry_files(store.path()).size(), 1u);
  EXPECT_TRUE(fs::is_symlink(planted));
}

// Writes one good entry, then damages copies of it one way at a time and opens a store on each. A
// damaged file must be left out of the count, and trimming to a tiny budget must not delete or
// rewrite it.
TEST(PrefixStoreFiles, DamagedHeadersAreNotListedAndStayOnDisk) {
  const Folder folder;
  Engine e(folder.options());
  fixtures::TempDir made;
  ASSERT_TRUE(e.open_prefix_store(made.path(), 0, nullptr));
  // Six tokens with a mark at 3 give two points, of lengths 3 and 6, which the edits of the second
  // record rely on.
  ASSERT_TRUE(e.store_prefix(fed(e, ramp(6), {3})));
  const std::string name = store_testing::entry_files(made.path()).at(0);
  const std::vector<std::uint8_t> good = read_bytes(made.file(name));
  // With N = 6 the point table starts at 56 + 24 = 80: the first point's length is at 80 and its
  // offset at 88, the second record begins at 96, and the model cache at 112.
  const std::size_t N = get_le(good, 24, 4), table = 56 + 4 * N;
  ASSERT_EQ(N, 6u);
  const std::int32_t vocab = e.model().vocab_size;

  using Edit = std::function<void(std::vector<std::uint8_t>&)>;
  // Builds an edit that moves an 8-byte field by `d`. A negative `d` works because unsigned
  // addition wraps: 112 plus the cast of -4 is 108. The inner lambda captures by value since it
  // outlives this call.
  const auto add = [](std::size_t at, std::int64_t d) {
    return [at, d](std::vector<std::uint8_t>& b) { put_le(b, at, get_le(b, at, 8) + static_cast<std::uint64_t>(d), 8); };
  };
  struct Case {
    const char* name;
    Edit edit;
    std::int64_t listed;
  };
  // The first case is the control: the unedited copy must be listed, or the zeros below would
  // prove nothing. Shifting both offsets by -4 turns 112 and 136 into 108 and 132; their distance
  // is still the 24 bytes of cache for six tokens, so only a comparison with the token and point
  // counts can catch it.
  const Case cases[] = {
      {"unchanged", [](std::vector<std::uint8_t>&) {}, 1},
      {"cache and draft offsets shifted together", [&](std::vector<std::uint8_t>& b) { add(32, -4)(b); add(40, -4)(b); }, 0},
      {"draft offset not where the cache ends", add(40, 4), 0},
      {"a token at the vocabulary size", [&](std::vector<std::uint8_t>& b) { put_le(b, 56 + 8, static_cast<std::uint64_t>(vocab), 4); }, 0},
      {"a negative token", [](std::vector<std::uint8_t>& b) { put_le(b, 56, 0xFFFFFFFFu, 4); }, 0},
      {"a point inside the model cache", [&](std::vector<std::uint8_t>& b) { put_le(b, table + 8, get_le(b, 32, 8), 8); }, 0},
      {"a point at the payload's end", [&](std::vector<std::uint8_t>& b) { put_le(b, table + 8, b.size(), 8); }, 0},
      {"point lengths not increasing", [&](std::vector<std::uint8_t>& b) { put_le(b, table + 16, 3, 4); }, 0},
      {"a point past the tokens", [&](std::vector<std::uint8_t>& b) { put_le(b, table + 16, N + 1, 4); }, 0},
      {"a point of length 0", [&](std::vector<std::uint8_t>& b) { put_le(b, table, 0, 4); }, 0},
      {"payload bytes not the file's", add(48, 1), 0},
      {"another model", add(8, 1), 0},
      {"the sealed version", [](std::vector<std::uint8_t>& b) { put_le(b, 4, 2, 4); }, 0},
      {"no points", [](std::vector<std::uint8_t>& b) { put_le(b, 28, 0, 4); }, 0},
      {"another magic", [](std::vector<std::uint8_t>& b) { b[3] = 'X'; }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fixtures::TempDir store;
    std::vector<std::uint8_t> bytes = good;
    c.edit(bytes);
    // The copy keeps the good entry's name, so a rejection comes from its content and not from the
    // name.
    store_testing::write_bytes(store.file(name), bytes);
    // Opening another folder on the same engine replaces the store it had, so the count covers
    // this case's single file.
    ASSERT_TRUE(e.open_prefix_store(store.path(), 0, nullptr));
    EXPECT_EQ(e.stats().store_files, c.listed);
    if (c.listed == 0) {
      // Not listed, so not counted toward a budget that trims whatever is.
      ASSERT_TRUE(e.open_prefix_store(store.path(), 1, nullptr));
      // Compares the whole content, which shows that the file was neither trimmed nor repaired.
      EXPECT_EQ(read_bytes(store.file(name)), bytes) << "left on disk as it was";
    }
  }
  // Under an entry's name, a link to a good entry is not followed.
  fixtures::TempDir store;
  // The name is valid and the target is a good entry, so the link itself is the only reason left
  // for not listing it.
  fs::create_symlink(made.file(name), store.file(name));
  ASSERT_TRUE(e.open_prefix_store(store.path(), 0, nullptr));
  EXPECT_EQ(e.stats().store_files, 0);
  ASSERT_TRUE(e.open_prefix_store(made.path(), 0, nullptr));
  // The target's own folder still lists it, which confirms that the entry was sound and the link
  // alone was refused.
  EXPECT_EQ(e.stats().store_files, 1);
}

}  // namespace
}  // namespace kelvo
