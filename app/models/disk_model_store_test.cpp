// Tests of the model store's catalogue, model states and page list, on
// fixture catalogues in a temporary support folder and a fake machine.
#include "app/models/disk_model_store.h"

#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "app/services/app_error.h"
#include "app/services/json_text.h"
#include "app/services/services_testing.h"
#include "app/services/system_probe_testing.h"
#include "app/services/test_loop.h"

namespace kelvo::app {
namespace {

namespace fs = std::filesystem;
using testing::FakeProbe;
using testing::TempFolder;
using testing::readFile;
using testing::writeFile;

// Unsigned 64-bit, so 128 GiB fits. As a power of two it converts to double exactly, which the
// fractional sizes in the memory table rely on.
constexpr std::uint64_t kGiB = 1ull << 30;

// Reads from the source tree through a compile-time path, so the tests do not depend on the
// directory they are run from.
std::string fixture(const std::string& name) {
  return readFile(std::string(KELVO_SOURCE_DIR) + "/testdata/" + name);
}

// Creates missing parent folders first, so callers can name nested files directly. The content is
// filler; only the length matters to these tests.
void writeSized(const std::string& path, std::size_t bytes) {
  fs::create_directories(fs::path(path).parent_path());
  writeFile(path, std::string(bytes, 'x'));
}

// A support folder, its settings and a store over a shipped catalogue.
struct StoreRig {
  // The paths hang off the temporary folder, and `ensure` runs before the settings are opened on
  // one of them. The probe's 123456789 free bytes come back as `disk_free_bytes` in the page and
  // decide the disk-full refusal.
  explicit StoreRig(std::uint64_t memory = 16 * kGiB) {
    probe.memory = memory;
    probe.capacity = VolumeCapacity{std::nullopt, 123456789};
    paths = Paths::at(tmp.path + "/support");
    paths.ensure();
    settings.emplace(paths.settings);
  }
  // The shipped catalogue's text ("": none) and the fetched copy's ("": none).
  DiskModelStore& make(const std::string& shipped, const std::string& fetched = "") {
    // Puts both catalogue files on disk before the store is constructed. An empty text writes no
    // file but leaves the path set, which is how the tests get a missing catalogue.
    DiskModelStore::Setup s;
    s.paths = paths;
    s.probe = &probe;
    s.shippedCatalog = tmp.path + "/resources/catalog.json";
    // Captures the rig itself, and the store also gets the addresses of the rig's probe and
    // settings, so a rig must stay where it was built and not be copied or moved.
    s.log = [this](std::string line) { logs.push_back(std::move(line)); };
    if (!shipped.empty()) {
      fs::create_directories(tmp.path + "/resources");
      writeFile(s.shippedCatalog, shipped);
    }
    if (!fetched.empty()) writeFile(paths.support + "/catalog.json", fetched);
    store.emplace(*settings, loop, s);
    return *store;
  }
  // Asks for a new page on every call, so a test can change files or settings and look again. A
  // missing id records a failure without stopping the test and yields a default value.
  json::Value item(const std::string& id, const std::string& active = "") {
    // Held in a named local for the whole loop; a temporary inside the range expression could be
    // destroyed before the loop body runs.
    const json::Value page = store->list(active);
    for (const json::Value& m : page["models"].items()) {
      if (m["id"].as_string("") == id) return m;
    }
    ADD_FAILURE() << "no list item " << id;
    return json::Value();
  }
  // Maps the model id to a folder under `local_models`. The folder is not checked here, so tests
  // may link one that does not exist.
  void link(const std::string& id, const std::string& folder) {
    json::Value linked = json::Value::object();
    linked.set(id, folder);
    json::Value change = json::Value::object();
    change.set("local_models", linked);
    settings->update(change);
  }

  // Members are destroyed in reverse order, so the store goes before the loop, settings and probe
  // it was given, and the temporary folder goes last. Keep that order when adding members.
  TempFolder tmp;
  FakeProbe probe;
  Paths paths;
  // Optional because the settings path is known only once the constructor body has set up the
  // paths.
  std::optional<Settings> settings;
  TestLoop loop;
  // Empty until `make` runs, so `make` must come before `item`.
  std::optional<DiskModelStore> store;
  std::vector<std::string> logs;
};

// `members` is raw JSON text placed ahead of the models, with a comma added only when there is
// some. An empty one with id "fetched" gives {"models": [{"id": "fetched"}]}.
std::string catalogText(const std::string& members, const std::string& id) {
  return "{" + members + (members.empty() ? "" : ", ") + R"("models": [{"id": ")" + id + R"("}]})";
}

// Keeps the order of the list, so comparing the result checks order as well as membership. An
// entry without a text id shows up as an empty string instead of vanishing.
std::vector<std::string> ids(const json::Value& models) {
  std::vector<std::string> out;
  for (const json::Value& m : models.items()) out.push_back(m["id"].as_string(""));
  return out;
}

// The id that survives tells which copy was used. The fetched copy has to match the shipped
// schema, carry a newer version with digits in it and hold a non-empty models array; otherwise the
// shipped one stays.
TEST(ModelCatalogue, ShippedOrFetchedCopy) {
  struct Row {
    const char* name;
    std::string shipped;
    std::string fetched;
    std::vector<std::string> ids;
  };
  const std::string shipped12 = catalogText(R"("version": "1.2")", "shipped");
  // Two rows worth tracing: 2025-06-02 reads as [2025, 6, 2] and beats [2025, 6, 1], so the
  // separator does not matter; schema 1.0 equals schema 1, so that fetched copy may win. With no
  // usable shipped copy, a fetched one is taken only if it names no schema.
  const std::vector<Row> rows = {
      {"neither", "", "", {}},
      {"1.2.0 beats 1.2", shipped12, catalogText(R"("version": "1.2.0")", "fetched"), {"fetched"}},
      {"same version", shipped12, catalogText(R"("version": "1.2")", "fetched"), {"shipped"}},
      {"dash-separated newer", catalogText(R"("version": "2025.6.1")", "shipped"),
       catalogText(R"("version": "2025-06-02")", "fetched"), {"fetched"}},
      {"older", shipped12, catalogText(R"("version": "1.1.9")", "fetched"), {"shipped"}},
      {"no version", shipped12, catalogText("", "fetched"), {"shipped"}},
      {"empty version", shipped12, catalogText(R"("version": "")", "fetched"), {"shipped"}},
      {"version without digits", shipped12, catalogText(R"("version": "new")", "fetched"),
       {"shipped"}},
      {"version of another type", shipped12, catalogText(R"("version": 9)", "fetched"),
       {"shipped"}},
      {"other schema", catalogText(R"("schema": 1, "version": "1")", "shipped"),
       catalogText(R"("schema": 2, "version": "99")", "fetched"), {"shipped"}},
      {"same schema", catalogText(R"("schema": 1, "version": "1")", "shipped"),
       catalogText(R"("schema": 1.0, "version": "2")", "fetched"), {"fetched"}},
      {"only fetched has a schema", shipped12,
       catalogText(R"("schema": 1, "version": "9")", "fetched"), {"shipped"}},
      {"only shipped has a schema", catalogText(R"("schema": 1, "version": "1")", "shipped"),
       catalogText(R"("version": "9")", "fetched"), {"shipped"}},
      {"fetched models empty", shipped12, R"({"version": "9", "models": []})", {"shipped"}},
      {"fetched models not an array", shipped12, R"({"version": "9", "models": {}})",
       {"shipped"}},
      {"fetched not JSON", shipped12, R"({"version": "9", "models": [)", {"shipped"}},
      {"fetched not an object", shipped12, R"([{"version": "9"}])", {"shipped"}},
      {"no shipped, fetched with schema", "", catalogText(R"("schema": 1, "version": "9")", "f"),
       {}},
      {"no shipped, fetched without schema", "", catalogText(R"("version": "v3")", "fetched"),
       {"fetched"}},
      {"shipped not JSON, fetched", "{oops", catalogText(R"("version": "1")", "fetched"),
       {"fetched"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new rig per row, so no catalogue file from an earlier row can influence the next.
    StoreRig rig;
    DiskModelStore& store = rig.make(row.shipped, row.fetched);
    EXPECT_EQ(ids(store.models()), row.ids);
    EXPECT_EQ(ids(store.list("")["models"]), row.ids);
  }
}

// Versions compare as lists of the numbers found in them, piece by piece, and a longer list wins
// when the shorter is its prefix. So 1.10 beats 1.9, "v2 (beta 3)" is [2, 3] and beats [2, 2], and
// "abc" is as empty as "". The comparison is strict: equal versions are not newer, which keeps the
// shipped copy on a tie.
TEST(ModelCatalogue, VersionRule) {
  struct Row {
    const char* a;
    const char* b;
    bool newer;
  };
  const Row rows[] = {
      {"1.2.0", "1.2", true},       {"1.2", "1.2.0", false},
      {"1.2", "1.2", false},        {"2025-06-02", "2025.6.1", true},
      {"1.10", "1.9", true},        {"v2 (beta 3)", "2.2", true},
      {"", "1", false},             {"abc", "", false},
      {"1", "", true},              {"007", "7", false},
      {"99999999999999999999999.2", "1", true},  // the overlong piece is dropped: [2] > [1]
  };
  for (const Row& r : rows) {
    EXPECT_EQ(DiskModelStore::catalogNewer(r.a, r.b), r.newer) << r.a << " vs " << r.b;
  }
}

TEST(ModelCatalogue, EntriesAndWholeListRules) {
  StoreRig rig;
  DiskModelStore& dup = rig.make(R"({"models": [{"id": "m", "n": 1}, {"id": "m", "n": 2}]})");
  ASSERT_TRUE(dup.entry("m"));
  // With a repeated id, the lookup gives the first entry.
  EXPECT_EQ((*dup.entry("m"))["n"].as_int(0), 1);
  EXPECT_FALSE(dup.entry("x"));

  StoreRig bad;
  // One element that is not an object voids the whole list, including the well-formed "m" before
  // it. An unsafe id, by contrast, costs only its own entry.
  DiskModelStore& store = bad.make(R"({"models": [{"id": "m"}, 3]})");
  EXPECT_EQ(store.models().size(), 0u);
  EXPECT_FALSE(store.entry("m"));
  EXPECT_EQ(store.list("m")["models"].size(), 0u);
}

// The rows sit on both sides of each limit: 8.99 and 9 for the constrained class, 15.99 and 16 for
// the fit of dense-4b, 47.9 and 48 for streaming. The recommendation changes at 9, 24 and 48.
TEST(ModelList, MemoryDecidesRecommendationFitAndStreaming) {
  struct Row {
    double gib;
    const char* recommended;
    bool constrained;
    bool fits16;
    bool streams;
  };
  const Row rows[] = {
      {8, "qwen3.5-2b-4bit", true, false, true},
      {8.99, "qwen3.5-2b-4bit", true, false, true},
      {9, "qwen3.5-4b-4bit", false, false, true},
      {15.99, "qwen3.5-4b-4bit", false, false, true},
      {16, "qwen3.5-4b-4bit", false, true, true},
      {24, "qwen4-35b-a3b-4bit", false, true, true},
      {32, "qwen4-35b-a3b-4bit", false, true, true},
      {47.9, "qwen4-35b-a3b-4bit", false, true, true},
      {48, "qwen3.8-27b-4bit", false, true, false},
      {64, "qwen3.8-27b-4bit", false, true, false},
      {128, "qwen3.8-27b-4bit", false, true, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.gib);
    // The cast drops the fraction of a byte, so 8.99 GiB becomes 9652938997. The `memory_bytes`
    // check below repeats the same expression to get the same rounding.
    StoreRig rig(static_cast<std::uint64_t>(r.gib * kGiB));
    DiskModelStore& store = rig.make(fixture("page.json"));
    const json::Value page = store.list("moe-35b");
    // The recommended ids are not among the models of this fixture, so the recommendation follows
    // from memory alone and need not name a listed model.
    EXPECT_EQ(store.recommendedID(), r.recommended);
    EXPECT_EQ(page["recommended_id"].as_string(""), r.recommended);
    // The key is left out altogether on larger machines, so its presence is tested before its
    // value is read.
    EXPECT_EQ(page.find("device_class") != nullptr, r.constrained);
    if (r.constrained) {
      EXPECT_EQ(page["device_class"].as_string(""), "constrained");
    }
    EXPECT_EQ(page["memory_bytes"].as_uint(0), static_cast<std::uint64_t>(r.gib * kGiB));
    EXPECT_EQ(page["disk_free_bytes"].as_int(0), 123456789);
    EXPECT_EQ(page["active"].as_string(""), "moe-35b");
    EXPECT_EQ(rig.item("dense-4b")["fits"].as_bool(false), r.fits16);
    EXPECT_TRUE(rig.item("moe-35b")["fits"].as_bool(false));  // no min_memory_gb
    EXPECT_EQ(rig.item("moe-35b")["streams"].as_bool(false), r.streams);
    // The fallback is the opposite of the expected value, so a missing key fails the check instead
    // of passing as false.
    EXPECT_FALSE(rig.item("dense-4b")["streams"].as_bool(true));  // not "moe"
  }
}

TEST(ModelList, ItemsCarryTheEntryWithComputedKeys) {
  StoreRig rig;
  rig.make(fixture("page.json"));
  const json::Value page = rig.store->list("dense-4b");
  EXPECT_EQ(ids(page["models"]), (std::vector<std::string>{"dense-4b", "moe-35b", "no-files"}));
  const json::Value dense = rig.item("dense-4b", "dense-4b");
  EXPECT_EQ(dense["state"].as_string(""), "available");  // the catalogue's "stale" replaced
  EXPECT_EQ(dense["received"].as_int(-1), 0);            // the catalogue's 99 replaced
  EXPECT_EQ(dense["tag"].as_string(""), "kept");
  EXPECT_EQ(dense["display_name"].as_string(""), "Dense 4B");
  EXPECT_TRUE(dense["active"].as_bool(false));
  EXPECT_FALSE(rig.item("moe-35b", "dense-4b")["active"].as_bool(true));
  // The `local` key appears only for a model listed in `local_models`.
  EXPECT_EQ(dense.find("local"), nullptr);
  // Extras with a text id, in order; a valid folder and no files: installed.
  EXPECT_EQ(jsonString(dense["extras_state"]),
            R"({"voice":"installed","up":"absent","abs":"absent","empty":"absent"})");
  EXPECT_EQ(rig.item("moe-35b").find("extras_state"), nullptr);
}

TEST(ModelList, BytesOnDiskDecidePausedAndReceived) {
  struct Row {
    const char* name;
    std::vector<std::pair<std::string, std::size_t>> files;  // under models/dense-4b
    const char* state;
    std::int64_t received;
  };
  // The fixture expects 4 bytes for config.json and 8 for the weights. A finished file counts only
  // at its exact size, while a part counts by its length: 4 + 5 gives 9, and a 5-byte config.json
  // with a 2-byte part gives 2. All 12 bytes still read as paused, because no check has passed
  // yet.
  const std::vector<Row> rows = {
      {"nothing", {}, "available", 0},
      {"one whole file", {{"config.json", 4}}, "paused", 4},
      {"half-written part", {{"sub/weights.safetensors.part", 3}}, "paused", 3},
      {"whole and part", {{"config.json", 4}, {"sub/weights.safetensors.part", 5}}, "paused", 9},
      {"wrong size counts nothing", {{"config.json", 5}}, "available", 0},
      {"wrong size with a part", {{"config.json", 5}, {"config.json.part", 2}}, "paused", 2},
      {"every file", {{"config.json", 4}, {"sub/weights.safetensors", 8}}, "paused", 12},
      {"empty part", {{"config.json.part", 0}}, "available", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    StoreRig rig;
    DiskModelStore& store = rig.make(fixture("page.json"));
    // Written after the store was made, so the counts must come from the disk as it is when asked,
    // not from a scan at construction.
    for (const auto& [name, size] : row.files) writeSized(rig.paths.models + "/dense-4b/" + name, size);
    EXPECT_EQ(rig.item("dense-4b")["state"].as_string(""), row.state);
    EXPECT_EQ(rig.item("dense-4b")["received"].as_int(-1), row.received);
    EXPECT_EQ(store.partialBytes("dense-4b"), row.received);
  }
}

TEST(ModelStates, FilesPresentAndPending) {
  StoreRig rig;
  DiskModelStore& store = rig.make(fixture("page.json"));
  const std::string own = rig.paths.models + "/dense-4b";
  EXPECT_FALSE(store.filesPresent("dense-4b", own));
  EXPECT_FALSE(store.pending("dense-4b"));
  writeSized(own + "/config.json", 4);
  EXPECT_FALSE(store.filesPresent("dense-4b", own));
  writeSized(own + "/sub/weights.safetensors", 8);
  EXPECT_TRUE(store.filesPresent("dense-4b", own));
  EXPECT_TRUE(store.pending("dense-4b"));  // waiting for its check
  EXPECT_FALSE(store.isInstalled("dense-4b"));
  // An entry that lists no files has nothing missing, so it counts as present even in a folder
  // that does not exist.
  EXPECT_TRUE(store.filesPresent("no-files", rig.tmp.path + "/nowhere"));
  EXPECT_FALSE(store.filesPresent("unknown", own));
  // A catalogue file without a numeric size is never present.
  StoreRig sizeless;
  DiskModelStore& s2 = sizeless.make(R"({"models": [{"id": "m", "files": [{"name": "a"}]}]})");
  // The empty file is there on purpose: a missing size must not be read as zero, or this file
  // would match it.
  writeSized(sizeless.paths.models + "/m/a", 0);
  EXPECT_FALSE(s2.filesPresent("m", sizeless.paths.models + "/m"));
}

// A model-hub cache keeps snapshot files as links into its blob folder.
TEST(ModelStates, LinkedHubCopyCountsAsPresent) {
  StoreRig rig;
  DiskModelStore& store = rig.make(fixture("page.json"));
  const std::string hub = rig.tmp.path + "/hub/models--org--dense";
  const std::string snapshot = hub + "/snapshots/abc123";
  writeSized(hub + "/blobs/1111", 4);
  writeSized(hub + "/blobs/2222", 8);
  fs::create_directories(snapshot + "/sub");
  // Relative link targets resolve from the folder holding the link, so the one under `sub` needs
  // one more step up.
  fs::create_symlink("../../blobs/1111", snapshot + "/config.json");
  fs::create_symlink("../../../blobs/2222", snapshot + "/sub/weights.safetensors");
  // Proves the links resolve before the store is judged on them; `file_size` follows links.
  ASSERT_EQ(fs::file_size(snapshot + "/sub/weights.safetensors"), 8u);

  EXPECT_TRUE(store.filesPresent("dense-4b", snapshot));
  // The stamp describes the blob, not the link: the size is 4, while the link's own text is 16
  // characters long.
  EXPECT_EQ(DiskModelStore::fileStamp(snapshot + "/config.json")->size, 4);
  EXPECT_FALSE(DiskModelStore::fileStamp(snapshot + "/missing"));

  rig.link("dense-4b", snapshot);
  EXPECT_TRUE(store.isLocal("dense-4b"));
  EXPECT_EQ(store.directory("dense-4b"), snapshot);
  EXPECT_TRUE(store.pending("dense-4b"));
  const json::Value item = rig.item("dense-4b");
  // The folder is in use but no check has run, hence `verified` is false.
  EXPECT_EQ(jsonString(item["local"]), R"({"tool":"","path":")" + snapshot + R"(","verified":false})");
  EXPECT_EQ(item["state"].as_string(""), "available");  // partial bytes look only in models/
  // The same extra reads "installed" when the model lives in its own folder; linking the model
  // elsewhere makes it unavailable.
  EXPECT_EQ(item["extras_state"]["voice"].as_string(""), "unavailable");

  // Links inside the model's own folder count as its bytes too.
  fs::create_directories(rig.paths.models + "/moe-35b");
  writeSized(rig.tmp.path + "/blob5", 5);
  fs::create_symlink(rig.tmp.path + "/blob5", rig.paths.models + "/moe-35b/model.safetensors");
  EXPECT_EQ(rig.item("moe-35b")["received"].as_int(0), 5);
  EXPECT_TRUE(store.pending("moe-35b"));
}

TEST(ModelStates, DirectoryAndLinks) {
  StoreRig rig;
  DiskModelStore& store = rig.make(fixture("page.json"));
  EXPECT_EQ(store.directory("dense-4b"), rig.paths.models + "/dense-4b");
  EXPECT_FALSE(store.isLocal("dense-4b"));
  rig.link("dense-4b", "/nothing/here");  // returned even though nothing exists there
  EXPECT_EQ(store.directory("dense-4b"), "/nothing/here");
  // The link decides where files are looked for, and this folder holds none, so nothing waits for
  // a check.
  EXPECT_FALSE(store.pending("dense-4b"));
  // A key whose value is no text: linked, but the folder is the own one.
  json::Value linked = json::Value::object();
  linked.set("moe-35b", 5);
  json::Value change = json::Value::object();
  change.set("local_models", linked);
  rig.settings->update(change);
  EXPECT_TRUE(store.isLocal("moe-35b"));
  EXPECT_EQ(store.directory("moe-35b"), rig.paths.models + "/moe-35b");
  EXPECT_EQ(rig.item("moe-35b")["local"]["path"].as_string(""), rig.paths.models + "/moe-35b");
  // Not an object: nothing is linked.
  change.set("local_models", "dense-4b");
  rig.settings->update(change);
  // Replacing the setting with plain text unlinks the model, even though that text is the model's
  // own id.
  EXPECT_FALSE(store.isLocal("dense-4b"));
  EXPECT_EQ(rig.item("dense-4b").find("local"), nullptr);
}

// Records each path with its size, not its content, and leaves out paths that start with `skip`. A
// set, because directory iteration has no fixed order.
std::set<std::string> tree(const std::string& root, const std::string& skip) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string p = e.path().string();
    if (p.rfind(skip, 0) == 0) continue;
    out.insert(p + " " + std::to_string(e.is_regular_file() ? e.file_size() : 0));
  }
  return out;
}

TEST(ModelCatalogue, HostileIdsAndFoldersTouchNothingOutside) {
  StoreRig rig;
  // A file of the size a hostile entry names, where its path would lead.
  writeSized(rig.paths.support + "/secret", 6);
  writeSized(rig.paths.support + "/outside/secret", 6);
  fs::create_directories(rig.tmp.path + "/resources");
  // `make` writes this same text again. Having it in place before the first snapshot keeps the
  // catalogue file from showing up as a difference.
  writeFile(rig.tmp.path + "/resources/catalog.json", fixture("hostile.json"));
  const std::set<std::string> before = tree(rig.tmp.path, rig.paths.models);
  DiskModelStore& store = rig.make(fixture("hostile.json"));
  EXPECT_EQ(ids(store.models()), std::vector<std::string>{"ok-1"});
  // Each line must start with the model id prefix, so all eight messages are about refused ids and
  // none about anything else.
  EXPECT_EQ(rig.logs.size(), 8u);
  for (const std::string& line : rig.logs) EXPECT_EQ(line.rfind("catalog: model id ", 0), 0u) << line;
  EXPECT_NE(std::find(rig.logs.begin(), rig.logs.end(),
                      "catalog: model id \"../outside\" is not a safe name; entry left out"),
            rig.logs.end());
  // A refused id behaves like an unknown one: no entry, no bytes and nothing pending, although a
  // file lies at outside/secret.
  EXPECT_FALSE(store.entry("../outside"));
  EXPECT_EQ(store.partialBytes("../outside"), 0);
  EXPECT_FALSE(store.pending("../outside"));

  const json::Value ok = rig.item("ok-1");
  EXPECT_EQ(ok["state"].as_string(""), "available");  // ../../secret is never looked at
  EXPECT_EQ(ok["received"].as_int(-1), 0);
  EXPECT_EQ(jsonString(ok["extras_state"]), R"({"x":"absent","y":"absent"})");
  EXPECT_FALSE(store.filesPresent("ok-1", rig.paths.models + "/ok-1"));

  // Runs every changing operation on two refused ids and the accepted one. Their results do not
  // matter here; a download may refuse with an AppError, but any other exception fails the test.
  // The verdict is the comparison of the two snapshots, which skip the models folder.
  for (const char* id : {"../outside", "..", "ok-1"}) {
    try {
      store.download(id, true);
    } catch (const AppError&) {
    }
    store.pause(id);
    store.remove(id);
    store.verify(id, [](bool) {});
  }
  std::set<std::string> after = tree(rig.tmp.path, rig.paths.models);
  EXPECT_EQ(after, before);
}

TEST(ModelStore, DownloadRefusalsAndNames) {
  StoreRig rig;
  DiskModelStore& store = rig.make(R"({"models": [
      {"id": "yes", "engine_support": "yes", "size_bytes": 1},
      {"id": "absent"}, {"id": "other", "engine_support": "no"},
      {"id": "typed", "engine_support": true}]})");
  // Turns a refusal into "code: message" and a download that does not throw into "none". The
  // explicit string keeps both return types the same, as the lambda's deduced type requires.
  auto codeOf = [&](const std::string& id) {
    try {
      store.download(id, true);
    } catch (const AppError& e) {
      return e.code + ": " + e.message;
    }
    return std::string("none");
  };
  EXPECT_EQ(codeOf("unknown"), "unknown_model: That model is not in the catalogue.");
  // Only the text "yes" counts as support: a missing key, another text and a boolean true are all
  // refused.
  for (const char* id : {"absent", "other", "typed"}) {
    EXPECT_EQ(codeOf(id), "unsupported: This model isn't supported by the engine yet.") << id;
  }
  // Refused before the activation is remembered.
  EXPECT_EQ(rig.settings->string("pending_activate_model"), "");
  // No room: 1 byte to come plus 2 GB of headroom against 123456789 free.
  EXPECT_EQ(codeOf("yes"), "disk_full: Not enough disk space: about 2 GB is needed.");
  // The activation is stored before the space check, so it survives the refusal, while no pending
  // download is recorded.
  EXPECT_EQ(rig.settings->string("pending_activate_model"), "yes");
  EXPECT_FALSE(rig.settings->operator[]("pending_downloads"));
  EXPECT_TRUE(store.damagedNames().empty());
  // Optional, so that a callback that never ran differs from one that reported false. The loop is
  // not run in between, so the answer has to arrive within the call.
  std::optional<bool> passed;
  store.verify("unknown", [&](bool ok) { passed = ok; });
  EXPECT_EQ(passed, false);  // at once
}

}  // namespace
}  // namespace kelvo::app
