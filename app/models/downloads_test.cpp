// Downloads from the loopback server, started for real, into a temporary
// support folder: resume with Range after a dropped connection and after a
// restart, every scripted fault, back-off on the test loop's clock (no
// sleeping), pause, the size and name mends, and the hand-over to
// verification.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include <gtest/gtest.h>

#include "app/models/store_testing.h"
#include "app/services/app_error.h"
#include "app/services/app_version.h"

namespace kelvo::app {
namespace {

namespace fs = std::filesystem;
using http::Fault;
using testing::ModelRig;
using testing::digestOf;
using testing::readFile;
using testing::sizeOf;
using testing::writeFile;

// Runs the whole path over two files of 300,000 and 70,000 bytes: download, verification,
// manifest. The checks before runUntil hold as soon as download() returns, before the test has run
// the loop, so they pin down what it sets up by itself.
TEST(Downloads, FetchVerifyAndInstall) {
  ModelRig rig;
  DiskModelStore& store = rig.make();
  store.download("m", true);
  EXPECT_EQ(rig.settings->string("pending_activate_model"), "m");
  EXPECT_EQ(rig.pendingList(), std::vector<std::string>{"m"});
  EXPECT_EQ(rig.state(), "downloading");
  EXPECT_GE(rig.changes, 1);
  ASSERT_TRUE(rig.runUntil([&] { return rig.ended(); }));

  EXPECT_FALSE(rig.of("verified").empty()) << jsonString(rig.events.back());
  rig.expectComplete();
  EXPECT_TRUE(store.isInstalled("m"));
  EXPECT_EQ(rig.state(), "installed");
  EXPECT_TRUE(rig.pendingList().empty());
  EXPECT_EQ(rig.verified, std::vector<std::string>{"m"});

  // Requests: one per file, no Range, our User-Agent.
  const auto reqs = rig.server.requests();
  // Two requests and no more: each file is fetched once, in the catalogue's order, since the queue
  // is filled in that order and a job has one request at a time.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, rig.path("a.bin"));
  EXPECT_EQ(reqs[1].path, rig.path("sub/b.bin"));
  for (const auto& r : reqs) {
    EXPECT_FALSE(r.has("Range"));
    EXPECT_EQ(r.header("User-Agent"), "Kelvo/" + appVersion());
  }
  // Events: downloading with growing bytes, then verifying, then verified;
  // each downloading event carries id, received and total.
  const auto downloading = rig.of("downloading");
  ASSERT_FALSE(downloading.empty());
  EXPECT_EQ(downloading[0]["id"].as_string(""), "m");
  EXPECT_EQ(downloading[0]["total"].as_int(0), 370000);
  EXPECT_GT(downloading[0]["received"].as_int(0), 0);
  const auto verifying = rig.of("verifying");
  ASSERT_FALSE(verifying.empty());
  EXPECT_EQ(verifying.back()["received"].as_int(0), 370000);
  EXPECT_EQ(rig.events.back()["state"].as_string(""), "verified");

  // The manifest.
  const std::optional<json::Value> manifest =
      parseJSON(readFile(rig.paths.manifests + "/m.json"));
  ASSERT_TRUE(manifest);
  EXPECT_EQ((*manifest)["id"].as_string(""), "m");
  EXPECT_EQ((*manifest)["dir"].as_string(""), rig.modelDir());
  EXPECT_EQ((*manifest)["source"].as_string(""), "kelvo");
  ASSERT_EQ((*manifest)["files"].size(), 2u);
  EXPECT_EQ((*manifest)["files"][1]["name"].as_string(""), "sub/b.bin");
  EXPECT_EQ((*manifest)["files"][1]["size"].as_int(0), 70000);
  EXPECT_EQ((*manifest)["files"][1]["sha256"].as_string(""), digestOf(rig.files[1].second));
  EXPECT_GT((*manifest)["verified_at"].as_number(0), 1.7e9);
}

// The connection ends after 1,000 bytes, which stay in the part and in `received`; the error is
// one that may be retried, so the first step of the back-off, 2 seconds, follows.
TEST(Downloads, ADroppedConnectionResumesWithRangeAfterTheBackOff) {
  ModelRig rig;
  rig.server.script(rig.path("a.bin"), {Fault::dropAfterBytes(1000)});
  DiskModelStore& store = rig.make();
  store.download("m", false);
  ASSERT_TRUE(rig.runUntil([&] { return !rig.of("retrying").empty(); }));
  const json::Value retry = rig.of("retrying")[0];
  EXPECT_EQ(retry["retry_in"].as_int(0), 2);
  EXPECT_EQ(retry["message"].as_string(""), "The network connection was lost.");
  EXPECT_EQ(retry["received"].as_int(0), 1000);
  EXPECT_TRUE(rig.logged("download m: The network connection was lost.; retry #1 in 2 s"));
  EXPECT_EQ(sizeOf(rig.modelDir() + "/a.bin.part"), 1000);

  // Nothing is asked before the delay has passed on the loop's clock.
  rig.loop.advance(1.99);
  // The count is still the first request alone at 1.99 s; the last 0.01 s makes the timer due, and
  // the second request asks from byte 1000.
  EXPECT_EQ(rig.server.requests().size(), 1u);
  rig.loop.advance(0.01);
  rig.expectResumedAt(1000);
}

// Two pieces of 4,096 bytes are released, so the part stops at 8,192 with the request still open;
// the server holds back the rest, and the moment of quitting does not depend on timing.
TEST(Downloads, AnInterruptedRunResumesAtTheNextStart) {
  ModelRig rig;
  rig.server.script(rig.path("a.bin"), {Fault::gatedPieces(4096)});
  rig.server.release(2);
  rig.make().download("m", false);
  ASSERT_TRUE(rig.runUntil([&] {
    const auto& jobs = rig.store->activeJobs();
    return !jobs.empty() && jobs.begin()->second->received == 8192;
  }));
  rig.store.reset();  // the application quits mid-file
  // Destroying the store is neither a pause nor a failure, so nothing took the id off the list,
  // and that is what the next start works from.
  EXPECT_EQ(rig.pendingList(), std::vector<std::string>{"m"});
  EXPECT_EQ(sizeOf(rig.modelDir() + "/a.bin.part"), 8192);

  // The next start: the list shows the paused bytes, then the resume asks
  // for the tail only.
  DiskModelStore& again = rig.make();
  EXPECT_EQ(rig.state(), "paused");
  again.resumePendingDownloads();
  EXPECT_TRUE(rig.logged("download m: resuming from the previous session"));
  rig.expectResumedAt(8192);
}

TEST(Downloads, StartUpDropsListedModelsThatNeedNoDownload) {
  ModelRig rig;
  // "m" is complete on disk (pending: all files present, unverified), "gone"
  // is not in the catalogue; both leave the list and nothing is fetched.
  for (const auto& [name, bytes] : rig.files) {
    fs::create_directories(fs::path(rig.modelDir() + "/" + name).parent_path());
    writeFile(rig.modelDir() + "/" + name, bytes);
  }
  // The 7 is not a string, so pendingDownloads passes over it. Removing "gone" writes back just
  // "m", which drops the 7 as well, and removing "m" leaves the list empty.
  rig.settings->update(*parseJSON(R"({"pending_downloads": ["gone", 7, "m"]})"));
  DiskModelStore& store = rig.make();
  store.resumePendingDownloads();
  EXPECT_TRUE(rig.pendingList().empty());
  EXPECT_TRUE(store.activeJobs().empty());
  EXPECT_TRUE(rig.server.requests().empty());
  // That line is logged right before download() is called, so its absence shows that the loop left
  // earlier, at the check of the id.
  EXPECT_FALSE(rig.logged("download m: resuming from the previous session"));
}

// Each case scripts one answer for a.bin, so a retry gets the right file. Statuses 503 and 429 and
// the broken connections lead to a retry, 404 ends the job at once, and a redirect is followed
// without any event of its own.
TEST(Downloads, ServerAnswersAsTheRulesSay) {
  struct Case {
    const char* name;
    std::vector<Fault> script;  // for a.bin
    std::string lastState;      // "verified" or "failed"
    std::string message;        // of the first retrying or failed event
    int retryIn;                // of the first retrying event (0: none)
  };
  const Case cases[] = {
      {"404", {Fault::withStatus(404)}, "failed", "The download server answered HTTP 404.", 0},
      {"503", {Fault::withStatus(503)}, "verified", "The download server answered HTTP 503.", 2},
      {"429", {Fault::withStatus(429)}, "verified", "The download server answered HTTP 429.", 2},
      {"redirected", {Fault::redirectTo("/cdn/a.bin")}, "verified", "", 0},
      {"reset", {Fault::resetAfterBytes(5000)}, "verified", "The network connection was lost.", 2},
      {"stalled", {Fault::stallAfterBytes(5000)}, "verified", "The request timed out.", 2},
      {"wrong bytes", {Fault::corruptAt(77)}, "damaged", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModelRig rig;
    rig.server.serveBytes("/cdn/a.bin", rig.files[0].second);
    rig.server.script(rig.path("a.bin"), c.script);
    rig.make().download("m", false);
    ASSERT_TRUE(rig.runUntil([&] {
      // Sixty seconds is the longest back-off step, so one advance passes whatever wait is
      // pending. It is done only after a retry was reported.
      if (!rig.of("retrying").empty() && rig.loop.pendingTimers() > 0) rig.loop.advance(60);
      return rig.ended();
    }));
    EXPECT_EQ(rig.events.back()["state"].as_string(""), c.lastState);
    const auto retrying = rig.of("retrying");
    const auto failed = rig.of("failed");
    const std::string message = !retrying.empty() ? retrying[0]["message"].as_string("")
                                : !failed.empty() ? failed[0]["message"].as_string("")
                                                  : "";
    EXPECT_EQ(message, c.message);
    EXPECT_EQ(retrying.empty() ? 0 : retrying[0]["retry_in"].as_int(0), c.retryIn);
    if (c.lastState == "failed") {
      EXPECT_TRUE(rig.pendingList().empty());
      EXPECT_TRUE(rig.logged("download m: HTTP 404"));
      EXPECT_TRUE(fs::exists(rig.modelDir() + "/a.bin.part"));  // the part stays
    }
    // Altered contents leave the length right, so the size check after the request accepts the
    // file and only the hash in verification finds it. No manifest is written and the model does
    // not count as installed.
    if (c.lastState == "damaged") {
      EXPECT_TRUE(rig.logged("verify m a.bin: mismatch"));
      EXPECT_FALSE(rig.store->isInstalled("m"));
      EXPECT_EQ(rig.store->damagedNames(), std::vector<std::string>{"Model M"});
      EXPECT_FALSE(fs::exists(rig.paths.manifests + "/m.json"));
    }
    // Made a string for the comparison, because == on two char pointers would compare addresses,
    // not text.
    if (std::string(c.name) == "redirected") {
      ASSERT_EQ(rig.server.requests("/cdn/a.bin").size(), 1u);
    }
  }
}

// The server ignores the Range and answers 200 with the whole file. onResponse must then cut the
// part back to nothing; appending would give 1,234 bytes too many and a size mismatch.
TEST(Downloads, AWholeAnswerToARangeRequestStartsThePartAgain) {
  ModelRig rig;
  fs::create_directories(rig.modelDir());
  writeFile(rig.modelDir() + "/a.bin.part", rig.files[0].second.substr(0, 1234));
  rig.server.script(rig.path("a.bin"), {Fault::withIgnoredRange()});
  DiskModelStore& store = rig.make();
  store.download("m", false);
  EXPECT_EQ(store.activeJobs().at("m")->received, 1234);
  ASSERT_TRUE(rig.runUntil([&] { return rig.ended(); }));
  EXPECT_EQ(rig.server.requests(rig.path("a.bin"))[0].header("Range"), "bytes=1234-");
  EXPECT_FALSE(rig.of("verified").empty());
  rig.expectComplete();
  // received fell back by the 1,234 bytes thrown away, then counted the
  // whole file.
  EXPECT_EQ(rig.of("verifying").back()["total"].as_int(0), 370000);
  // If the 1,234 bytes were not taken off, the last reports could pass the total of 370,000.
  for (const json::Value& e : rig.of("downloading")) EXPECT_LE(e["received"].as_int(0), 370000);
}

TEST(Downloads, PartsAlreadyWholeOrTooLong) {
  ModelRig rig;
  fs::create_directories(rig.modelDir() + "/sub");
  // a.bin's part is whole: moved into place without a request; b.bin's is
  // longer than the file: deleted and fetched from its start.
  writeFile(rig.modelDir() + "/a.bin.part", rig.files[0].second);
  writeFile(rig.modelDir() + "/sub/b.bin.part", rig.files[1].second + "extra");
  DiskModelStore& store = rig.make();
  store.download("m", false);
  // The count begins at 370,005, the whole a.bin part and the 70,005 bytes of the other. next
  // moves the first without changing it and takes 70,005 off for the second, all within
  // download().
  EXPECT_EQ(store.activeJobs().at("m")->received, 300000);  // the long part was dropped
  ASSERT_TRUE(rig.runUntil([&] { return rig.ended(); }));
  EXPECT_FALSE(rig.of("verified").empty());
  const auto reqs = rig.server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, rig.path("sub/b.bin"));
  EXPECT_FALSE(reqs[0].has("Range"));
  rig.expectComplete();

  // Every file already in place: no request, verification at once.
  ModelRig whole;
  for (const auto& [name, bytes] : whole.files) {
    fs::create_directories(fs::path(whole.modelDir() + "/" + name).parent_path());
    writeFile(whole.modelDir() + "/" + name, bytes);
  }
  whole.make().download("m", false);
  // The queue is empty from the start, so next takes the job out of the table before download()
  // returns.
  EXPECT_EQ(whole.store->activeJobs().size(), 0u);
  ASSERT_TRUE(whole.runUntil([&] { return whole.ended(); }));
  EXPECT_FALSE(whole.of("verified").empty());
  EXPECT_TRUE(whole.server.requests().empty());
}

// Seven drops in a row climb the steps 2, 4, 8, 16, 32, 60 and stay at 60. The eighth request
// brings a.bin whole, which sets the retry count back to 0, so the one drop of b.bin waits 2
// seconds again.
TEST(Downloads, BackOffGrowsToAMinuteAndStartsAgainAfterAFile) {
  ModelRig rig;
  std::vector<Fault> drops(7, Fault::dropAfterBytes(0));
  rig.server.script(rig.path("a.bin"), drops);
  rig.server.script(rig.path("sub/b.bin"), {Fault::dropAfterBytes(0)});
  rig.make().download("m", false);
  std::vector<long long> delays;
  for (std::size_t n = 1; n <= 8; ++n) {
    ASSERT_TRUE(rig.runUntil([&] { return rig.of("retrying").size() == n; })) << n;
    const long long d = rig.of("retrying").back()["retry_in"].as_int(0);
    delays.push_back(d);
    const std::size_t asked = rig.server.requests().size();
    // Stops just short of the wait to show that no request goes out early; the remaining 0.01 s
    // then lets the timer fire.
    rig.loop.advance(static_cast<double>(d) - 0.01);
    EXPECT_EQ(rig.server.requests().size(), asked) << "asked before the delay";
    rig.loop.advance(0.01);
  }
  EXPECT_EQ(delays, (std::vector<long long>{2, 4, 8, 16, 32, 60, 60, 2}));
  ASSERT_TRUE(rig.runUntil([&] { return rig.ended(); }));
  EXPECT_FALSE(rig.of("verified").empty());
  rig.expectComplete();
}

TEST(Downloads, PauseKeepsThePartAndReportsNothing) {
  ModelRig rig;
  rig.server.script(rig.path("a.bin"), {Fault::gatedPieces(4096)});
  rig.server.release(1);
  DiskModelStore& store = rig.make();
  store.download("m", false);
  ASSERT_TRUE(rig.runUntil([&] { return !rig.of("downloading").empty(); }));
  const int changes = rig.changes;
  store.pause("m");
  EXPECT_EQ(rig.changes, changes + 1);
  // The condition is never true, so the loop simply runs for 0.3 s and lets the cancelled
  // request's completion arrive. It must find no job and leave no event or log line.
  rig.runUntil([] { return false; }, 0.3);  // the cancelled request's end
  EXPECT_TRUE(rig.of("failed").empty());
  EXPECT_TRUE(rig.pendingList().empty());
  for (const std::string& l : rig.logs) EXPECT_EQ(l.find("failed"), std::string::npos) << l;
  EXPECT_EQ(rig.state(), "paused");
  EXPECT_EQ(sizeOf(rig.modelDir() + "/a.bin.part"), 4096);

  // Downloading again asks for the tail.
  store.download("m", false);
  rig.expectResumedAt(4096);

  // A pause while a retry waits: the timer then does nothing.
  ModelRig waiting;
  waiting.server.script(waiting.path("a.bin"), {Fault::withStatus(503)});
  waiting.make().download("m", false);
  ASSERT_TRUE(waiting.runUntil([&] { return !waiting.of("retrying").empty(); }));
  waiting.store->pause("m");
  // Ten seconds is well past the first wait of 2, so the timer fires; next finds the job gone from
  // the table and sends nothing.
  waiting.loop.advance(10);
  waiting.runUntil([] { return false; }, 0.2);
  EXPECT_EQ(waiting.server.requests().size(), 1u);
  // And a model without a job still leaves the list.
  waiting.settings->update(*parseJSON(R"({"pending_downloads": ["m"]})"));
  waiting.store->pause("m");
  EXPECT_TRUE(waiting.pendingList().empty());
}

TEST(Downloads, ReportsComeAtMostEveryQuarterSecond) {
  ModelRig rig;
  rig.server.script(rig.path("a.bin"), {Fault::gatedPieces(1000)});
  DiskModelStore& store = rig.make();
  store.download("m", false);
  // A piece every 0.1 s of the loop's clock: reports at 0, 0.3, 0.6, 0.9.
  for (int i = 1; i <= 10; ++i) {
    rig.server.release(1);
    // Each piece is awaited by its running total, so two pieces cannot arrive in one step of the
    // clock.
    ASSERT_TRUE(rig.runUntil([&] { return store.activeJobs().at("m")->received == i * 1000; }));
    // The clock moves after each piece has been counted, so piece 1 arrives at 0 s and piece 4 at
    // 0.3 s. Pieces at 0.1 and 0.2 s are within 0.25 s of the last report and stay silent, which
    // leaves 1,000, 4,000, 7,000 and 10,000.
    rig.loop.advance(0.1);
  }
  std::vector<long long> at;
  for (const json::Value& e : rig.of("downloading")) at.push_back(e["received"].as_int(0));
  EXPECT_EQ(at, (std::vector<long long>{1000, 4000, 7000, 10000}));
  store.pause("m");
}

// A short answer is a complete reply of 500 bytes, not a dropped connection, so it goes through
// the size check and not the back-off. After two, the third request brings the right file; after
// three, the count passes kSizeRefetches and the job fails. Both ways take three requests.
TEST(Downloads, AFileWhoseSizeNeverMatchesIsFetchedTwiceMore) {
  for (int shortAnswers : {2, 3}) {
    SCOPED_TRACE(shortAnswers);
    ModelRig rig;
    rig.server.script(rig.path("a.bin"), std::vector<Fault>(shortAnswers, Fault::shortBodyOf(500)));
    rig.make().download("m", false);
    ASSERT_TRUE(rig.runUntil([&] { return rig.ended(); }));
    const auto reqs = rig.server.requests(rig.path("a.bin"));
    for (const auto& r : reqs) EXPECT_FALSE(r.has("Range"));  // each from the start
    EXPECT_TRUE(rig.logged("download m a.bin: size mismatch; will retry from the start"));
    if (shortAnswers == 2) {
      EXPECT_EQ(reqs.size(), 3u);
      EXPECT_FALSE(rig.of("verified").empty());
    } else {
      EXPECT_EQ(reqs.size(), 3u);
      ASSERT_EQ(rig.of("failed").size(), 1u);
      EXPECT_EQ(rig.of("failed")[0]["message"].as_string(""),
                "The catalogue entry for this model is not valid.");
      EXPECT_TRUE(rig.pendingList().empty());
      EXPECT_TRUE(rig.store->activeJobs().empty());
    }
  }
}

// In the cases with a bad name a.bin comes first and is fetched; the job fails when the second
// file's turn comes. A bad revision spoils each address, so the job fails on a.bin itself, before
// any request.
TEST(Downloads, BadNamesAndAddressesFailTheJobAndTouchNothing) {
  struct Case {
    const char* name;
    std::string file;      // the second file's name
    std::string revision;
  };
  const Case cases[] = {
      {"parent piece", "../escape.bin", "main"},
      {"empty name", "", "main"},
      {"empty piece", "sub//b.bin", "main"},
      {"absolute", "/tmp/b.bin", "main"},
      {"revision with a slash", "sub/b.bin", "refs/pr/1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModelRig rig;
    DiskModelStore& store = rig.make(rig.catalogue([&](json::Value& m) {
      json::Value source = m["source"];
      source.set("revision", c.revision);
      m.set("source", source);
      json::Value list = json::Value::array();
      list.push(m["files"][0]);
      json::Value second = m["files"][1];
      second.set("name", c.file);
      list.push(second);
      m.set("files", list);
    }));
    const std::string outside = rig.tmp.path + "/support/models";
    store.download("m", false);
    ASSERT_TRUE(rig.runUntil([&] { return rig.ended(); }));
    ASSERT_EQ(rig.of("failed").size(), 1u);
    EXPECT_EQ(rig.of("failed")[0]["message"].as_string(""),
              "The catalogue entry for this model is not valid.");
    EXPECT_TRUE(rig.logged("download m: no usable address for " +
                           (c.revision == "main" ? c.file : std::string("a.bin"))));
    EXPECT_TRUE(rig.pendingList().empty());
    // Only the model's own folder (and a.bin, for the bad names) exists.
    std::vector<std::string> made;
    for (const auto& e : fs::recursive_directory_iterator(outside))
      made.push_back(e.path().string().substr(outside.size()));
    // A directory iterator gives no promised order, so the paths are sorted before the comparison.
    std::sort(made.begin(), made.end());
    if (c.revision == "main") {
      EXPECT_EQ(made, (std::vector<std::string>{"/m", "/m/a.bin"}));
    } else {
      // The address is refused before the part is opened, so not even an empty a.bin.part is left.
      EXPECT_EQ(made, (std::vector<std::string>{"/m"}));
    }
    EXPECT_FALSE(fs::exists(rig.tmp.path + "/support/escape.bin"));
  }
}

// Slashes in the repo and the file separate pieces and stay; what is not plain in a path is
// encoded byte by byte, so é becomes %C3%A9. A "." or ".." piece, an empty piece or a "/" in the
// revision gives no address at all.
TEST(Downloads, AddressesEncodeEachPiece) {
  struct Case {
    std::string repo, revision, file;
    std::optional<std::string> url;
  };
  const std::string hub = "https://hub.example/";
  const Case cases[] = {
      {"org/m", "main", "a.bin", hub + "org/m/resolve/main/a.bin"},
      {"org/m", "v1", "dflash/model.safetensors", hub + "org/m/resolve/v1/dflash/model.safetensors"},
      {"org/m", "main", "a b%c#d?e;f.bin", hub + "org/m/resolve/main/a%20b%25c%23d%3Fe%3Bf.bin"},
      {"org/m", "main", "x~y_z-(1)!.bin", hub + "org/m/resolve/main/x~y_z-(1)!.bin"},
      {"org/m", "main", "caf\xc3\xa9", hub + "org/m/resolve/main/caf%C3%A9"},
      {"org/m", "refs/pr/1", "a.bin", std::nullopt},
      {"org/m", "main", "../a.bin", std::nullopt},
      {"org/m", "main", "./a.bin", std::nullopt},
      {"org/m", "main", "", std::nullopt},
      {"org//m", "main", "a.bin", std::nullopt},
      {"", "main", "a.bin", std::nullopt},
      {"org/m", "", "a.bin", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.repo + " " + c.revision + " " + c.file);
    EXPECT_EQ(DiskModelStore::downloadURL(hub, c.repo, c.revision, c.file), c.url);
  }
}

TEST(Downloads, DiskSpaceAndRepeatedCalls) {
  ModelRig rig;
  DiskModelStore& store = rig.make(rig.catalogue(
      [](json::Value& m) { m.set("size_bytes", static_cast<std::int64_t>(5'500'000'000)); }));
  fs::create_directories(rig.modelDir());
  // 1,000,000,000 bytes of parts (sparse), so 6,500,000,000 are required.
  writeFile(rig.modelDir() + "/a.bin.part", "");
  ASSERT_EQ(::truncate((rig.modelDir() + "/a.bin.part").c_str(), 1'000'000'000), 0);
  ASSERT_EQ(store.partialBytes("m"), 1'000'000'000);
  rig.probe.capacity = VolumeCapacity{std::nullopt, 6'000'000'000};
  try {
    store.download("m", true);
    ADD_FAILURE() << "no disk_full";
  } catch (const AppError& e) {
    EXPECT_EQ(e.code, "disk_full");
    EXPECT_EQ(e.message, "Not enough disk space: about 6 GB is needed.");
  }
  // The activation is stored before the space check, so it outlasts the exception.
  EXPECT_EQ(rig.settings->string("pending_activate_model"), "m");
  EXPECT_TRUE(store.activeJobs().empty());
  // Exactly the required space passes. The part, longer than a.bin, is then
  // dropped and the file fetched from its start.
  rig.probe.capacity = VolumeCapacity{std::nullopt, 6'500'000'000};
  // No piece is released in this test, so the job stays open for the calls that follow.
  rig.server.script(rig.path("a.bin"), {Fault::gatedPieces(1000)});
  store.download("m", false);
  ASSERT_EQ(store.activeJobs().size(), 1u);
  // The 1,000,000,000 counted at the start come off again when next deletes the part that is
  // longer than a.bin's 300,000 bytes.
  EXPECT_EQ(store.activeJobs().at("m")->received, 0);
  const auto job = store.activeJobs().at("m");
  // A second call while the job runs changes nothing but the activation.
  rig.settings->update(*parseJSON(R"({"pending_activate_model": ""})"));
  // With no space at all the disk check would throw if it were reached; the running job makes
  // download() return first.
  rig.probe.capacity = VolumeCapacity{std::nullopt, 0};
  store.download("m", true);
  EXPECT_EQ(store.activeJobs().at("m"), job);
  EXPECT_EQ(rig.settings->string("pending_activate_model"), "m");
  store.pause("m");
}

}  // namespace
}  // namespace kelvo::app
