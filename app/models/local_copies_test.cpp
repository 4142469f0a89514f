// Local copies and deletion: the model-hub cache of a temporary home (with
// snapshot links into blobs), local sources and their order, linking with
// verification, and what `remove` takes away (and refuses to).
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "app/models/store_testing.h"

namespace kelvo::app {
namespace {

namespace fs = std::filesystem;
using testing::ModelRig;
using testing::readFile;
using testing::writeFile;

// The served files of `rig` laid out as the hub's cache keeps them: blobs
// named by digest, the snapshot's files links into them. `damage` changes a
// byte of the second file (same size).
std::string hubCopy(const ModelRig& rig, const std::string& revision, bool damage = false) {
  // The folder name is the "org/m" repo of the rig's catalogue, with the slash written as "--".
  // Lay the copy out before rig.make(), because the store looks for local copies when it is made.
  const std::string repo = rig.home() + "/.cache/huggingface/hub/models--org--m";
  const std::string snapshot = repo + "/snapshots/" + revision;
  for (const auto& [name, bytes] : rig.files) {
    std::string b = bytes;
    // files[1] is sub/b.bin. Flipping one bit keeps its 70000 bytes, so a check by name and size
    // still accepts the copy and only its SHA-256 differs from the catalogue's.
    if (damage && name == rig.files[1].first) b[5] ^= 1;
    // The digest is taken after the damage, so a damaged blob still carries the name of its own
    // contents. The mismatch shows only against the catalogue.
    const std::string blob = repo + "/blobs/" + testing::digestOf(b);
    fs::create_directories(repo + "/blobs");
    writeFile(blob, b);
    // sub/b.bin needs its subfolder in the snapshot before the link can be made. create_symlink
    // throws if the link already exists, so call this once per rig and revision.
    fs::create_directories(fs::path(snapshot + "/" + name).parent_path());
    fs::create_symlink(blob, snapshot + "/" + name);
  }
  return snapshot;
}

// A plain folder holding the served files.
void plainCopy(const ModelRig& rig, const std::string& folder) {
  for (const auto& [name, bytes] : rig.files) {
    fs::create_directories(fs::path(folder + "/" + name).parent_path());
    writeFile(folder + "/" + name, bytes);
  }
}

std::string withRevision(const ModelRig& rig, const std::string& revision,
                         const std::string& sources = "") {
  // The edit copies the source object, changes its revision and sets it back, so the repo stays as
  // the rig wrote it.
  std::string text = rig.catalogue([&](json::Value& m) {
    json::Value source = m["source"];
    source.set("revision", revision);
    m.set("source", source);
  });
  // Splices a member in at the front: substr(1) drops the opening brace, so {"models": ...}
  // becomes {"local_sources": [...], "models": ...}. `sources` must therefore be JSON text itself,
  // and the catalogue must start with its brace.
  if (!sources.empty()) text = "{\"local_sources\": " + sources + ", " + text.substr(1);
  return text;
}

TEST(LocalCopies, AHubCopyIsFoundLinkedAndVerified) {
  ModelRig rig;
  const std::string snapshot = hubCopy(rig, "abc123");
  DiskModelStore& store = rig.make(withRevision(rig, "abc123"));
  ASSERT_EQ(store.localCopies().count("m"), 1u);
  EXPECT_EQ(store.localCopies().at("m").tool, "Hugging Face");
  EXPECT_EQ(store.localCopies().at("m").path, snapshot);
  EXPECT_EQ(rig.state(), "found_local");

  // Empty until the completion runs, which keeps "not called yet" apart from "called with false".
  std::optional<bool> linked;
  store.useLocal("m", [&](bool ok) { linked = ok; });
  ASSERT_TRUE(rig.runUntil([&] { return linked.has_value(); }));
  EXPECT_EQ(linked, true);
  EXPECT_EQ(store.directory("m"), snapshot);
  EXPECT_TRUE(store.isInstalled("m"));
  EXPECT_EQ(rig.state(), "installed");
  const json::Value manifest = *parseJSON(readFile(rig.paths.manifests + "/m.json"));
  EXPECT_EQ(manifest["source"].as_string(""), "local");
  EXPECT_EQ(manifest["dir"].as_string(""), snapshot);
  // A linked model is used where it lies, so directory() gives the snapshot and models/m never
  // comes into being.
  EXPECT_FALSE(fs::exists(rig.modelDir()));  // nothing was copied

  // Deleting a linked model keeps its files; the copy is offered again.
  store.remove("m");
  EXPECT_FALSE(store.isLocal("m"));
  EXPECT_TRUE(fs::exists(snapshot + "/a.bin"));
  EXPECT_EQ(rig.state(), "found_local");
  EXPECT_FALSE(fs::exists(rig.paths.manifests + "/m.json"));
}

TEST(LocalCopies, ACopyThatFailsVerificationIsUnlinked) {
  ModelRig rig;
  hubCopy(rig, "abc123", /*damage=*/true);
  DiskModelStore& store = rig.make(withRevision(rig, "abc123"));
  EXPECT_EQ(rig.state(), "found_local");  // names and sizes match
  std::optional<bool> linked;
  store.useLocal("m", [&](bool ok) { linked = ok; });
  ASSERT_TRUE(rig.runUntil([&] { return linked.has_value(); }));
  EXPECT_EQ(linked, false);
  EXPECT_FALSE(store.isLocal("m"));
  // modelState tests for damage before it looks at found copies, so the copy that was found above
  // no longer shows as "found_local".
  EXPECT_EQ(rig.state(), "damaged");

  // Without a found copy: false at once, nothing changes.
  std::optional<bool> none;
  store.useLocal("other", [&](bool ok) { none = ok; });
  EXPECT_EQ(none, false);
}

TEST(LocalCopies, CandidatesAndTheirOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> copies;  // folders holding the files ("~" = home)
    // Raw JSON with "~" left in, since expanding it here is the store's job. The test expands "~"
    // by itself for the folders it creates and the paths it expects.
    std::string sources;              // the catalogue's local_sources
    // The revision goes into the catalogue only; the hub copy on disk is the same in each case.
    // "main" therefore stands for a hub copy that must not match.
    std::string revision;             // a hub copy exists for "abc123"
    bool ownFolder;                   // models/m exists
    std::string tool, path;           // expected; "" for none
  };
  // Where order matters, the losing copy exists too, so a wrong preference shows up as the wrong
  // tool. In the template case F is listed first and T still wins through its {id} path. In the
  // malformed case the entry with tool 3 names a folder that does hold the files, so only its tool
  // can rule it out.
  const Case cases[] = {
      {"hub only", {}, "", "abc123", false, "Hugging Face", "hub"},
      {"hub, another revision", {}, "", "main", false, "", ""},
      {"a source beats the hub", {"~/lm/m"}, R"([{"tool": "LM", "path": "~/lm/m"}])", "abc123",
       false, "LM", "~/lm/m"},
      {"earlier source wins",
       {"~/a/m", "~/b/m"},
       R"([{"tool": "A", "path": "~/a/m"}, {"tool": "B", "path": "~/b/m"}])", "main", false, "A",
       "~/a/m"},
      {"templates come first",
       {"~/folder/m", "~/tpl/m"},
       R"([{"tool": "F", "path": "~/folder/m"}, {"tool": "T", "path": "~/tpl/{id}"}])", "main",
       false, "T", "~/tpl/m"},
      {"every entry of a star folder",
       {"~/many/x-copy"},
       R"([{"tool": "S", "path": "~/many/*"}])", "main", false, "S", "~/many/x-copy"},
      {"malformed sources are skipped",
       {"~/ok/m"},
       R"([{"tool": 3, "path": "~/ok/m"}, {"tool": "E", "path": ""}, {"tool": "OK", "path": "~/ok/m"}])",
       "main", false, "OK", "~/ok/m"},
      {"own folder: not matched", {"~/lm/m"}, R"([{"tool": "LM", "path": "~/lm/m"}])", "abc123",
       true, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModelRig rig;
    auto home = [&](const std::string& p) { return p[0] == '~' ? rig.home() + p.substr(1) : p; };
    const std::string snapshot = hubCopy(rig, "abc123");
    for (const std::string& f : c.copies) plainCopy(rig, home(f));
    // One byte of a partial download is enough to make the folder the model's own. The LM folder
    // and the hub copy would both match otherwise, yet neither may be offered.
    if (c.ownFolder) {
      fs::create_directories(rig.modelDir());
      writeFile(rig.modelDir() + "/a.bin.part", "x");
    }
    DiskModelStore& store = rig.make(withRevision(rig, c.revision, c.sources));
    const auto found = store.localCopies().find("m");
    if (c.tool.empty()) {
      EXPECT_EQ(found, store.localCopies().end());
      continue;
    }
    // Must stop the test on failure, because the next lines dereference the iterator.
    ASSERT_NE(found, store.localCopies().end());
    EXPECT_EQ(found->second.tool, c.tool);
    EXPECT_EQ(found->second.path, c.path == "hub" ? snapshot : home(c.path));
  }
}

TEST(Deletion, ADownloadedModelGoesWithEverythingOfIt) {
  ModelRig rig;
  const std::string other = rig.home() + "/lm/m";
  plainCopy(rig, other);
  // The revision stays "main" because the rig's server has the files under /resolve/main/. The
  // plain copy is made first so that the store finds it on creation.
  DiskModelStore& store = rig.make(withRevision(rig, "main", R"([{"tool": "LM", "path": ")" +
                                                                  other + R"("}])"));
  EXPECT_EQ(rig.state(), "found_local");
  store.download("m", true);
  ASSERT_TRUE(rig.runUntil([&] { return rig.ended(); }));
  ASSERT_TRUE(store.isInstalled("m"));
  // Puts the id back into the pending list by hand after the download has ended, so that remove
  // has an entry to clear.
  rig.settings->update(*parseJSON(R"({"pending_downloads": ["m"]})"));
  const int changes = rig.changes;
  store.remove("m");
  // Folder, manifest and settings all change, but onChange may run only once for the whole
  // removal.
  EXPECT_EQ(rig.changes, changes + 1);
  EXPECT_FALSE(fs::exists(rig.modelDir()));
  EXPECT_FALSE(fs::exists(rig.paths.manifests + "/m.json"));
  EXPECT_TRUE(rig.pendingList().empty());
  EXPECT_EQ(rig.settings->string("pending_activate_model"), "");
  EXPECT_EQ(rig.state(), "found_local");  // the copy elsewhere shows again
  EXPECT_TRUE(fs::exists(other + "/a.bin"));
}

TEST(Deletion, RunningDownloadsStopAndOnlyKnownSafeNamesAreRemoved) {
  ModelRig rig;
  // The gate keeps a.bin from finishing, so remove meets a download that is still running.
  rig.server.script(rig.path("a.bin"), {http::Fault::gatedPieces(1000)});
  rig.server.release(1);
  DiskModelStore& store = rig.make();
  // Names another model, which removing "m" must leave alone. The download below passes false for
  // autoActivate so that it does not overwrite this value.
  rig.settings->update(*parseJSON(R"({"pending_activate_model": "other"})"));
  store.download("m", false);
  ASSERT_TRUE(rig.runUntil([&] { return !rig.of("downloading").empty(); }));
  store.remove("m");
  EXPECT_TRUE(store.activeJobs().empty());
  EXPECT_FALSE(fs::exists(rig.modelDir()));
  EXPECT_EQ(rig.settings->string("pending_activate_model"), "other");
  // The condition is never true, so this just runs the loop for 0.2 seconds. A late callback of
  // the cancelled download would arrive here and show up as a "failed" event.
  rig.runUntil([] { return false; }, 0.2);
  EXPECT_TRUE(rig.of("failed").empty());

  // Ids that are no model of the store, or no single safe name, remove
  // nothing, even when they are listed as pending.
  fs::create_directories(rig.paths.models + "/stray");
  writeFile(rig.paths.models + "/keep.txt", "x");
  rig.settings->update(*parseJSON(R"({"pending_downloads": ["..", "", "a/b", "../support"]})"));
  // "stray" is a real folder but not in the catalogue. Appended to the models path, "" and "."
  // lead to that folder itself and ".." to its parent, so removing any of them would take far more
  // than one model.
  for (const char* id : {"stray", "..", ".", "", "a/b", "../support"}) store.remove(id);
  EXPECT_TRUE(fs::exists(rig.paths.models + "/stray"));
  EXPECT_TRUE(fs::exists(rig.paths.models + "/keep.txt"));
  EXPECT_TRUE(fs::exists(rig.paths.support + "/settings.json"));
}

}  // namespace
}  // namespace kelvo::app
