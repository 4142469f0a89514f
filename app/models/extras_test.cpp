// Extras of model "m": fetched after the model passes verification, the
// examination of what is already on disk, the extras record, the two-strike
// mismatch of a download, and the rules that keep an extra from being
// fetched at all.
#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "app/models/store_testing.h"

namespace kelvo::app {
namespace {

namespace fs = std::filesystem;
using http::Fault;
using testing::ModelRig;
using testing::digestOf;
using testing::randomBytes;
using testing::readFile;
using testing::writeFile;

// The sizes matter beyond this line: 40000 and 9000 add up to the 49'000 written out in the disk
// space case of ExtrasThatAreNeverFetched, so a change here must be carried there.
const std::string kE1 = randomBytes(40000, 11);
const std::string kE2 = randomBytes(9000, 12);

// The catalogue of `rig` with an extra "x" of two files in folder "xd".
std::string withExtra(const ModelRig& rig, const std::function<void(json::Value&)>& edit = {}) {
  return rig.catalogue([&](json::Value& m) {
    json::Value extra = *parseJSON(R"({"id": "x", "dir": "xd",
        "source": {"repo": "org/x", "revision": "main"}})");
    json::Value files = json::Value::array();
    // The second file sits in a sub-folder on purpose. examine() creates only the extra's own
    // folder, so fetching this file also shows that "sub" gets created on the way.
    for (auto [name, bytes] : {std::pair<const char*, const std::string*>{"e1.bin", &kE1},
                               {"sub/e2.bin", &kE2}}) {
      json::Value f = json::Value::object();
      f.set("name", name);
      f.set("size", static_cast<std::int64_t>(bytes->size()));
      f.set("sha256", digestOf(*bytes));
      files.push(f);
    }
    extra.set("files", files);
    // Runs once each field is filled in, so a case can replace any of them, "files" included.
    if (edit) edit(extra);
    json::Value list = json::Value::array();
    list.push(extra);
    m.set("extras", list);
  });
}

// A ModelRig whose server also holds the extra's two files. The paths served are built from the
// repo, revision and file names in withExtra(), so the two must change together.
struct ExtrasRig : ModelRig {
  ExtrasRig() {
    server.serveBytes("/org/x/resolve/main/e1.bin", kE1);
    server.serveBytes("/org/x/resolve/main/sub/e2.bin", kE2);
  }
  std::string xdir() const { return modelDir() + "/xd"; }
  // Reads the state through list(), as a page would, not from the store's fields. It looks up the
  // key "x" of the first model, so it does not suit a case that renames the extra.
  std::string extraState() const {
    const json::Value page = store->list("");
    return page["models"][0]["extras_state"]["x"].as_string("");
  }
  // Installs "m" from files on disk (no download), with the catalogue given.
  void installed(const std::string& catalogueText) {
    for (const auto& [name, bytes] : files) {
      fs::create_directories(fs::path(modelDir() + "/" + name).parent_path());
      writeFile(modelDir() + "/" + name, bytes);
    }
    make(catalogueText);
    // Empty until the callback runs, which keeps "not finished yet" apart from "finished with
    // false". A failed ASSERT here leaves only this helper, and the calling test runs on.
    std::optional<bool> ok;
    store->verify("m", [&](bool r) { ok = r; });
    ASSERT_TRUE(runUntil([&] { return ok.has_value(); }));
    ASSERT_TRUE(*ok);
  }
  int extraRequests() const {
    int n = 0;
    // A prefix test that adds 0 or 1 per request, so repeated attempts at the same file count too.
    for (const auto& r : server.requests()) n += r.path.rfind("/org/x/", 0) == 0;
    return n;
  }
};

// Nothing here calls fetchExtras(): the model's own download has to lead to the extra by itself.
TEST(Extras, FetchedAfterTheModelPassesAndRecorded) {
  ExtrasRig rig;
  DiskModelStore& store = rig.make(withExtra(rig));
  EXPECT_EQ(rig.extraState(), "absent");
  store.download("m", false);
  ASSERT_TRUE(rig.runUntil([&] { return rig.logged("extra m#x: installed"); }));
  EXPECT_TRUE(rig.logged("extra m#x: fetching 2 file(s)"));
  EXPECT_EQ(rig.extraState(), "installed");
  EXPECT_EQ(readFile(rig.xdir() + "/e1.bin"), kE1);
  EXPECT_EQ(readFile(rig.xdir() + "/sub/e2.bin"), kE2);
  // No page events for extras: the last event is the model's "verified".
  EXPECT_EQ(rig.events.back()["state"].as_string(""), "verified");
  const json::Value record = *parseJSON(readFile(rig.paths.manifests + "/m.x.json"));
  EXPECT_EQ(record["key"].as_string(""), "m#x");
  ASSERT_EQ(record["files"].size(), 2u);
  // recordExtra() appends, so the order in the record is the order in which the files finished.
  EXPECT_EQ(record["files"][1]["name"].as_string(""), "sub/e2.bin");
  EXPECT_EQ(record["files"][1]["sha256"].as_string(""), digestOf(kE2));

  // Touching an extra file makes it absent again.
  fs::last_write_time(rig.xdir() + "/e1.bin", fs::file_time_type::clock::now() + std::chrono::hours(1));
  // Size and contents still match. The time alone, an hour off against a tolerance of one second,
  // makes extraInstalled() fail.
  EXPECT_EQ(rig.extraState(), "absent");
  // Deleting the model removes its extras record.
  store.remove("m");
  EXPECT_FALSE(fs::exists(rig.paths.manifests + "/m.x.json"));
}

// Each case lays out the extra's folder before the store exists, then counts what the server is
// asked for. A file that examine() accepts costs no request.
TEST(Extras, TheExaminationKeepsWhatIsGoodAndFetchesTheRest) {
  struct Case {
    const char* name;
    std::function<void(const ExtrasRig&)> prepare;
    int requests;          // for the extra's files
    std::string range;     // of the e1.bin request, when one is made
    std::string logLine;   // "" for no such line
  };
  auto put = [](const std::string& path, const std::string& bytes) {
    fs::create_directories(fs::path(path).parent_path());
    writeFile(path, bytes);
  };
  // Parts are judged by size first. One of 40000 bytes is hashed and renamed, one of 1000 is left
  // for the job to resume, and one of 40004 is removed unhashed.
  const Case cases[] = {
      {"both in place, unrecorded",
       [&](const ExtrasRig& r) {
         put(r.xdir() + "/e1.bin", kE1);
         put(r.xdir() + "/sub/e2.bin", kE2);
       },
       0, "", ""},
      {"a whole, good part is moved",
       [&](const ExtrasRig& r) {
         put(r.xdir() + "/e1.bin.part", kE1);
         put(r.xdir() + "/sub/e2.bin", kE2);
       },
       0, "", ""},
      {"a shorter part is resumed",
       [&](const ExtrasRig& r) {
         put(r.xdir() + "/e1.bin.part", kE1.substr(0, 1000));
         put(r.xdir() + "/sub/e2.bin", kE2);
       },
       1, "bytes=1000-", ""},
      {"a longer part starts again",
       [&](const ExtrasRig& r) {
         put(r.xdir() + "/e1.bin.part", kE1 + "more");
         put(r.xdir() + "/sub/e2.bin", kE2);
       },
       1, "", ""},
      {"a wrong file of the right size",
       [&](const ExtrasRig& r) {
         std::string bad = kE1;
         // Flipping one bit keeps the size at 40000, so only the hash can tell this file from the
         // good one.
         bad[3] ^= 1;
         put(r.xdir() + "/e1.bin", bad);
         put(r.xdir() + "/sub/e2.bin", kE2);
       },
       1, "", "extra m#x e1.bin: checksum mismatch; fetching it again"},
      {"nothing there", [](const ExtrasRig&) {}, 2, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExtrasRig rig;
    c.prepare(rig);
    rig.installed(withExtra(rig));
    rig.store->fetchExtras("m");
    // Holds even for the cases without a request: the key stays in extraChecking_ until the
    // examination's result is handled on the main loop, which has not run since the call.
    EXPECT_EQ(rig.extraState(), "downloading");
    ASSERT_TRUE(rig.runUntil([&] { return rig.extraState() == "installed"; }));
    EXPECT_EQ(rig.extraRequests(), c.requests);
    for (const auto& r : rig.server.requests("/org/x/resolve/main/e1.bin"))
      EXPECT_EQ(r.header("Range"), c.range);
    if (!c.logLine.empty()) {
      EXPECT_TRUE(rig.logged(c.logLine));
    }
    EXPECT_EQ(readFile(rig.xdir() + "/e1.bin"), kE1);
    EXPECT_FALSE(fs::exists(rig.xdir() + "/e1.bin.part"));
  }
}

// The number is how many answers in a row arrive damaged. After one, the second attempt succeeds;
// after two, the job gives up and the extra stays absent.
TEST(Extras, ASecondMismatchEndsTheJobQuietly) {
  for (int corrupt : {1, 2}) {
    SCOPED_TRACE(corrupt);
    ExtrasRig rig;
    rig.server.script("/org/x/resolve/main/e1.bin",
                      std::vector<Fault>(corrupt, Fault::corruptAt(100)));
    rig.installed(withExtra(rig));
    const std::size_t events = rig.events.size();
    rig.store->fetchExtras("m");
    ASSERT_TRUE(rig.runUntil([&] {
      return rig.extraState() == "installed" || rig.logged("download m#x e1.bin: checksum mismatch (2)");
    }));
    // The log line for the second mismatch may come before the job is gone, so this waits for the
    // state to settle. When the extra is already installed it returns at once.
    rig.runUntil([&] { return rig.extraState() != "downloading"; });
    EXPECT_TRUE(rig.logged("download m#x e1.bin: checksum mismatch (1)"));
    EXPECT_EQ(rig.extraState(), corrupt == 1 ? "installed" : "absent");
    EXPECT_EQ(rig.events.size(), events);  // never a page event
  }
}

TEST(Extras, ExtrasThatAreNeverFetched) {
  struct Case {
    const char* name;
    std::function<void(json::Value&)> edit;
    std::string state;
  };
  // With an empty file list the loop in extraInstalled() has nothing to reject, so the extra
  // counts as installed and fetchExtras() skips it. The other cases are turned down before a job
  // or an examination starts.
  const Case cases[] = {
      {"empty dir", [](json::Value& x) { x.set("dir", ""); }, "absent"},
      {"dir with ..", [](json::Value& x) { x.set("dir", "a..b"); }, "absent"},
      {"no source", [](json::Value& x) { x.set("source", "org/x"); }, "absent"},
      {"id that is no safe name", [](json::Value& x) { x.set("id", "../x"); }, "absent"},
      {"no files", [](json::Value& x) { x.set("files", json::Value::array()); }, "installed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExtrasRig rig;
    rig.installed(withExtra(rig, c.edit));
    rig.store->fetchExtras("m");
    // The condition is never true, so the loop simply runs out its time, giving any unwanted
    // request the chance to show up.
    rig.runUntil([] { return false; }, 0.2);
    EXPECT_EQ(rig.extraRequests(), 0);
    const json::Value page = rig.store->list("");
    const json::Value& states = page["models"][0]["extras_state"];
    // Taken by position because one case changes the extra's id, and looking up "x" would miss it.
    EXPECT_EQ(states.size() == 1 ? states.members()[0].second.as_string("") : "", c.state);
    // examine() creates the folder before anything else, so a missing folder shows that no
    // examination ran.
    EXPECT_FALSE(fs::exists(rig.xdir()));
  }

  // A linked copy's extras, and too little disk space: nothing fetched.
  ExtrasRig linked;
  linked.installed(withExtra(linked));
  linked.settings->update(*parseJSON("{\"local_models\": {\"m\": \"" + linked.modelDir() + "\"}}"));
  linked.store->fetchExtras("m");
  EXPECT_EQ(linked.extraState(), "unavailable");
  ExtrasRig full;
  full.installed(withExtra(full));
  // One byte short: the files need 49'000 and the store keeps 2'000'000'000 free on top, and the
  // check refuses anything below the sum.
  full.probe.capacity = VolumeCapacity{std::nullopt, 2'000'000'000 + 49'000 - 1};
  full.store->fetchExtras("m");
  ASSERT_TRUE(full.runUntil([&] { return full.logged("extra m#x: not enough disk space; skipped"); }));
  EXPECT_EQ(full.extraState(), "absent");
  EXPECT_EQ(full.extraRequests(), 0);
}

TEST(Extras, StartUpExaminesOnlyModelsWithAnExtraFolder) {
  ExtrasRig rig;
  rig.installed(withExtra(rig));
  rig.store->resumeExtrasInBackground();
  rig.runUntil([] { return false; }, 0.2);
  EXPECT_EQ(rig.extraRequests(), 0);
  // An empty folder is enough, since resumeExtrasInBackground() only asks whether the path exists.
  fs::create_directories(rig.xdir());
  rig.store->resumeExtrasInBackground();
  rig.store->fetchExtras("m");  // the examination runs already: skipped
  ASSERT_TRUE(rig.runUntil([&] { return rig.extraState() == "installed"; }));
  // Two requests, not four: the overlapping call started no second job.
  EXPECT_EQ(rig.extraRequests(), 2);

  // Recording a name twice keeps one record, with the later values.
  rig.store->recordExtra("m#x", "e1.bin", 5, 6.5, "ab");
  const std::vector<json::Value> records = rig.store->extraRecords("m#x");
  ASSERT_EQ(records.size(), 2u);
  // The old e1.bin record is dropped and the new one appended, so e2.bin moves to the front.
  EXPECT_EQ(records[0]["name"].as_string(""), "sub/e2.bin");
  // The keys come out in alphabetical order, not in the order recordExtra() sets them. The values
  // match no file on disk, as recordExtra() stores what it is given.
  EXPECT_EQ(jsonString(records[1]), R"({"mtime":6.5,"name":"e1.bin","sha256":"ab","size":5})");
}

}  // namespace
}  // namespace kelvo::app
