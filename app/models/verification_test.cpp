// Verification and manifests: the event sequence of chunked hashing, what
// keeps a manifest counting (isInstalled), damaged models, the start-up
// check, a manifest that cannot be written, and a 2 GB sparse model that
// downloads from the loopback server and verifies in bounded memory.
#include <sys/resource.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "app/models/store_testing.h"

namespace kelvo::app {
namespace {

namespace fs = std::filesystem;
using testing::ModelRig;
using testing::digestOf;
using testing::readFile;
using testing::writeFile;

// Sparse files of zeros: their digest without reading them.
std::string zerosDigest(std::int64_t n) {
  // Feeds the same block of zeros again and again. The last step takes just what is left, so n
  // need not be a multiple of 1 MiB; left then drops to zero or below and ends the loop.
  crypto::Sha256 h;
  const std::vector<std::uint8_t> block(1 << 20, 0);
  for (std::int64_t left = n; left > 0; left -= static_cast<std::int64_t>(block.size()))
    h.update({block.data(), static_cast<std::size_t>(std::min<std::int64_t>(left, block.size()))});
  return h.finishHex();
}

void sparse(const std::string& path, std::int64_t size) {
  writeFile(path, "");
  // Growing an empty file leaves a hole that reads as zeros and takes almost no disk space where
  // the file system supports it.
  ASSERT_EQ(::truncate(path.c_str(), size), 0);
}

void placeFiles(const ModelRig& rig) {
  for (const auto& [name, bytes] : rig.files) {
    // Names can contain a folder, as in "sub/b.bin", so the parent is made first.
    fs::create_directories(fs::path(rig.modelDir() + "/" + name).parent_path());
    writeFile(rig.modelDir() + "/" + name, bytes);
  }
}

// Verifies "m" and waits for its completion.
std::optional<bool> verifyNow(ModelRig& rig) {
  // Stays absent if the wait runs out, so a comparison with either true or false then fails in the
  // caller.
  std::optional<bool> result;
  rig.store->verify("m", [&](bool ok) { result = ok; });
  rig.runUntil([&] { return result.has_value(); });
  return result;
}

void setMtime(const std::string& path, time_t seconds) {
  // A whole second, with no nanoseconds, so that the time can equal one recorded in a manifest
  // exactly.
  const timespec t{seconds, 0};
  const timespec times[2] = {t, t};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(Verification, ChunkedEventsThenVerified) {
  ModelRig rig;
  fs::create_directories(rig.modelDir());
  // 20 MiB needs two chunks, one full and one of 4 MiB; 1 MiB fits in one. Together they make
  // 22,020,096 bytes, the total in the events.
  const std::int64_t big = 20ll << 20, small = 1ll << 20;
  sparse(rig.modelDir() + "/big", big);
  sparse(rig.modelDir() + "/small", small);
  DiskModelStore& store = rig.make(rig.catalogue([&](json::Value& m) {
    json::Value list = json::Value::array();
    for (auto [name, size] : {std::pair<const char*, std::int64_t>{"big", big}, {"small", small}}) {
      json::Value f = json::Value::object();
      f.set("name", name);
      f.set("size", size);
      f.set("sha256", zerosDigest(size));
      list.push(f);
    }
    m.set("files", list);
  }));
  EXPECT_EQ(verifyNow(rig), true);
  std::vector<std::string> seen;
  for (const json::Value& e : rig.events) {
    std::string s = e["state"].as_string("");
    // The closing event has no counts, so it is listed by its state alone.
    if (e.find("received")) s += " " + std::to_string(e["received"].as_int(0)) + "/" +
                                 std::to_string(e["total"].as_int(0));
    seen.push_back(s);
  }
  // The count runs on across the files: 16 MiB, then 4 MiB more for the end of "big", then 1 MiB
  // for "small". A chunk does not span two files, or there would be two progress events and not
  // three.
  EXPECT_EQ(seen, (std::vector<std::string>{"verifying 16777216/22020096",
                                            "verifying 20971520/22020096",
                                            "verifying 22020096/22020096", "verified"}));
  EXPECT_EQ(rig.verified, std::vector<std::string>{"m"});
  EXPECT_TRUE(store.isInstalled("m"));
  EXPECT_EQ(rig.state(), "installed");
}

// Records a.bin's time in the manifest as a whole second and sets the file's
// time `ns` nanoseconds later (whole seconds keep the comparison exact).
void retouch(ModelRig& r, long ns) {
  const std::string file = r.modelDir() + "/a.bin";
  const std::string path = r.paths.manifests + "/m.json";
  json::Value m = *parseJSON(readFile(path));
  json::Value list = json::Value::array();
  // A whole number of this size is exact in a double, so the difference computed by isInstalled
  // has no rounding from this side.
  const double recorded = 1.7e9;
  for (json::Value f : m["files"].items()) {
    if (f["name"].as_string("") == "a.bin") f.set("mtime", recorded);
    list.push(f);
  }
  m.set("files", list);
  writeFile(path, jsonString(m));
  // The nanosecond field must stay below one second or utimensat refuses it. 900,000,000 stays as
  // nanoseconds; 1,000,000,000 becomes one more second and 0 ns.
  const timespec t{static_cast<time_t>(recorded) + ns / 1'000'000'000, ns % 1'000'000'000};
  const timespec times[2] = {t, t};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

TEST(Verification, WhatKeepsAManifestCounting) {
  struct Case {
    const char* name;
    std::function<void(ModelRig&)> change;
    bool installed;
  };
  const std::string a = "/a.bin";
  // In each case the model has just passed, and one thing is then changed. The two touched cases
  // sit on either side of the one-second limit.
  const Case cases[] = {
      {"untouched, recorded time kept", [](ModelRig& r) { retouch(r, 0); }, true},
      {"untouched", [](ModelRig&) {}, true},
      {"touched 0.9 s later", [](ModelRig& r) { retouch(r, 900'000'000); }, true},
      {"touched 1.0 s later", [](ModelRig& r) { retouch(r, 1'000'000'000); }, false},
      {"size changed, time kept",
       [&](ModelRig& r) {
         // The time is recorded first and put back after the write, which would otherwise move it;
         // the size is then the one thing that differs.
         retouch(r, 0);
         writeFile(r.modelDir() + a, r.files[0].second + "x");
         setMtime(r.modelDir() + a, 1'700'000'000);
       },
       false},
      {"file gone", [&](ModelRig& r) { fs::remove(r.modelDir() + a); }, false},
      {"linked elsewhere",
       [](ModelRig& r) {
         // The files and the manifest are untouched; the model's folder is now another one than
         // the manifest names.
         r.settings->update(*parseJSON(R"({"local_models": {"m": "/elsewhere/m"}})"));
       },
       false},
      {"catalogue digest changed",
       [](ModelRig& r) {
         // The new catalogue has another digest for the first file and keeps the second as it was.
         // The file on disk still has its old size and time, so the digest comparison has to catch
         // this.
         writeFile(r.tmp.path + "/resources/catalog.json", r.catalogue([](json::Value& m) {
           json::Value list = m["files"];
           json::Value f = list[0];
           f.set("sha256", std::string(64, '0'));
           json::Value again = json::Value::array();
           again.push(f);
           again.push(list[1]);
           m.set("files", again);
         }));
         r.store->reloadCatalog();
       },
       false},
      {"manifest unreadable",
       [](ModelRig& r) { writeFile(r.paths.manifests + "/m.json", "{not json"); }, false},
      {"manifest without the file's record",
       [](ModelRig& r) {
         // Keeps the second record and drops the one for a.bin; the records are in the catalogue's
         // order.
         json::Value m = *parseJSON(readFile(r.paths.manifests + "/m.json"));
         json::Value list = json::Value::array();
         list.push(m["files"][1]);
         m.set("files", list);
         writeFile(r.paths.manifests + "/m.json", jsonString(m));
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModelRig rig;
    placeFiles(rig);
    rig.make();
    // Without this pass a false below would prove nothing, since a model with no manifest is not
    // installed either.
    ASSERT_EQ(verifyNow(rig), true);
    c.change(rig);
    EXPECT_EQ(rig.store->isInstalled("m"), c.installed);
  }
}

TEST(Verification, DamagedModels) {
  struct Case {
    const char* name;
    std::function<void(ModelRig&)> change;
    std::string logLine;  // "" for none
  };
  const Case cases[] = {
      {"first file missing", [](ModelRig& r) { fs::remove(r.modelDir() + "/a.bin"); }, ""},
      {"bytes differ",
       [](ModelRig& r) {
         // Flipping one bit keeps the length, so the digest is what gives the change away.
         std::string b = r.files[1].second;
         b[10] ^= 1;
         writeFile(r.modelDir() + "/sub/b.bin", b);
       },
       "verify m sub/b.bin: mismatch"},
      {"a folder where a file should be",
       [](ModelRig& r) {
         // The path exists and can be opened, but it is not a regular file.
         fs::remove(r.modelDir() + "/a.bin");
         fs::create_directories(r.modelDir() + "/a.bin");
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModelRig rig;
    placeFiles(rig);
    rig.make();
    ASSERT_EQ(verifyNow(rig), true);  // a manifest that the failure removes
    // Drops the events of the first pass, so that the checks below see the second run alone.
    rig.events.clear();
    c.change(rig);
    EXPECT_EQ(verifyNow(rig), false);
    EXPECT_EQ(rig.events.back()["state"].as_string(""), "damaged");
    // In the other cases the first file already fails to open, so no chunk is hashed and no
    // progress is posted. With differing bytes, a.bin is hashed before the second file fails.
    if (std::string(c.name) != "bytes differ") {
      for (const json::Value& e : rig.events) EXPECT_NE(e["state"].as_string(""), "verifying");
    }
    EXPECT_EQ(rig.logLine(), c.logLine);
    // The first pass wrote this manifest; the failed run has to take it away, or the model could
    // go on counting as installed.
    EXPECT_FALSE(fs::exists(rig.paths.manifests + "/m.json"));
    EXPECT_EQ(rig.state(), "damaged");
    EXPECT_EQ(rig.store->damagedNames(), std::vector<std::string>{"Model M"});
    EXPECT_EQ(rig.verified, std::vector<std::string>{"m"});  // only the first pass
  }
}

TEST(Verification, OneRunPerModelAndEmptyFileLists) {
  ModelRig rig;
  placeFiles(rig);
  DiskModelStore& store = rig.make();
  std::vector<bool> results;
  store.verify("m", [&](bool ok) { results.push_back(ok); });
  store.verify("m", [&](bool ok) { results.push_back(ok); });
  // The second call is refused before the loop has run, so its false arrives ahead of the first
  // call's result.
  EXPECT_EQ(results, std::vector<bool>{false});  // the second, at once
  EXPECT_EQ(rig.state(), "verifying");
  EXPECT_TRUE(store.pending("m"));
  ASSERT_TRUE(rig.runUntil([&] { return results.size() == 2; }));
  EXPECT_EQ(results[1], true);
  int ends = 0;
  // Adds one for each "verified" event: the refused call must not produce a second one.
  for (const json::Value& e : rig.events) ends += e["state"].as_string("") == "verified";
  EXPECT_EQ(ends, 1);

  // No files at all: verified at once, a manifest with an empty list.
  ModelRig none;
  none.make(none.catalogue([](json::Value& m) { m.set("files", json::Value::array()); }));
  EXPECT_EQ(verifyNow(none), true);
  EXPECT_TRUE(none.store->isInstalled("m"));
  EXPECT_EQ((*parseJSON(readFile(none.paths.manifests + "/m.json")))["files"].size(), 0u);
}

TEST(Verification, AManifestThatCannotBeWrittenDoesNotPass) {
  ModelRig rig;
  placeFiles(rig);
  rig.make();
  // A plain file in place of the folder makes the write fail even for a user whom permission bits
  // would not stop.
  fs::remove_all(rig.paths.manifests);
  writeFile(rig.paths.manifests, "a file where the folder was");
  EXPECT_EQ(verifyNow(rig), false);
  EXPECT_EQ(rig.events.back()["state"].as_string(""), "damaged");
  // onVerified must not fire: the bytes were right, but without a manifest the pass does not
  // count.
  EXPECT_TRUE(rig.verified.empty());
  EXPECT_FALSE(rig.store->isInstalled("m"));
  EXPECT_EQ(rig.state(), "damaged");
  EXPECT_EQ(rig.logLine(), "verify m: the manifest could not be written");
}

TEST(Verification, StartUpChecksWhatIsPresentButNotVouchedFor) {
  ModelRig rig;
  placeFiles(rig);
  rig.make();
  ASSERT_EQ(verifyNow(rig), true);
  const double first = (*parseJSON(readFile(rig.paths.manifests + "/m.json")))["verified_at"].as_number(0);
  // Touched: same bytes, a new time. The next start hashes it again.
  setMtime(rig.modelDir() + "/a.bin", 1'000'000'000);
  // A second store over the same folders stands in for a restart: what the first one held in
  // memory is gone, and the manifest is what remains.
  rig.make();
  EXPECT_FALSE(rig.store->isInstalled("m"));
  rig.events.clear();
  rig.store->verifyUncheckedInBackground();
  // The model is marked before verifyUncheckedInBackground returns, so the state is visible
  // without running the loop.
  EXPECT_EQ(rig.state(), "verifying");
  ASSERT_TRUE(rig.runUntil([&] { return rig.ended(); }));
  EXPECT_EQ(rig.events.back()["state"].as_string(""), "verified");
  EXPECT_TRUE(rig.store->isInstalled("m"));
  // Not a strict comparison, because both runs may fall on the same clock reading.
  EXPECT_GE((*parseJSON(readFile(rig.paths.manifests + "/m.json")))["verified_at"].as_number(0), first);

  // Installed: nothing to check; a file of the wrong size: nothing either.
  rig.events.clear();
  rig.store->verifyUncheckedInBackground();
  // Runs what was queued, so that a check started by mistake would have its chance to post events.
  rig.loop.runPending();
  EXPECT_TRUE(rig.events.empty());
  ModelRig partial;
  placeFiles(partial);
  writeFile(partial.modelDir() + "/a.bin", "short");
  partial.make();
  partial.store->verifyUncheckedInBackground();
  partial.loop.runPending();
  EXPECT_TRUE(partial.events.empty());
  EXPECT_FALSE(partial.store->pending("m"));
}

TEST(Verification, ATwoGigabyteModelStreamsThroughInBoundedMemory) {
  ModelRig rig;
  rig.timeout = 60;  // no fault here: a loaded machine must not look like a stall
  // 2 GiB of zeros, sparse on the server's side; the part stays sparse too.
  const std::int64_t size = 2ll << 30;
  const std::string served = rig.tmp.path + "/served.bin";
  sparse(served, size);
  // The digest of 2 GiB of zero bytes (sha256sum of a file made by
  // `truncate -s 2G`); offsets and resumes are checked on random bytes by
  // the download tests.
  const std::optional<std::string> digest =
      "a7c744c13cc101ed66c29f672f92455547889cc586ce6d44fe76ae824958ea51";
  rig.server.serveFile(rig.path("big.bin"), served);
  DiskModelStore& store = rig.make(rig.catalogue([&](json::Value& m) {
    json::Value f = json::Value::object();
    f.set("name", "big.bin");
    f.set("size", size);
    f.set("sha256", *digest);
    json::Value list = json::Value::array();
    list.push(f);
    m.set("files", list);
    m.set("size_bytes", size);
  }));
  // The peak so far, which does not fall again, so the difference shows how far the download and
  // the verification push it up. On Linux it is in KiB, which makes the limit below 768 MiB.
  struct rusage before;
  ::getrusage(RUSAGE_SELF, &before);
  // Verification is not called here: the download leads into it, and the run ends with its
  // "verified" event.
  store.download("m", false);
  ASSERT_TRUE(rig.runUntil([&] { return rig.ended(); }, 300));
  EXPECT_EQ(rig.events.back()["state"].as_string(""), "verified") << jsonString(rig.events.back());
  EXPECT_TRUE(store.isInstalled("m"));
  struct rusage after;
  ::getrusage(RUSAGE_SELF, &after);
  // Far below the file's size (the sanitizer's quarantine of freed buffers
  // counts here too).
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 768 * 1024) << "KiB";
  struct stat st;
  ASSERT_EQ(::stat((rig.modelDir() + "/big.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, size);
  // st_blocks counts units of 512 bytes, whatever the file system's block size. Less than 64 MiB
  // may be stored for the 2 GiB file, so writing the zeros out in full would fail.
  EXPECT_LT(st.st_blocks * 512, 64ll << 20);  // stored sparse
}

}  // namespace
}  // namespace kelvo::app
