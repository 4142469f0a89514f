// construct_test.cpp: building a split on the soft Neural Engine and the
// compute device: the note, the bytes, the program cache, each construction
// failure at its step, and teardown with a job that outlives it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <thread>

#include "engine/ane/split_testing.h"
#include "platform/ane/soft/soft_engine.h"

namespace kelvo::ane {
namespace {

namespace fs = std::filesystem;
namespace soft = platform::ane::soft;
using platform::ane::Plist;
using testing::Rig;

// The soft Neural Engine with hooks for the failures it has no fault for,
// and a count of how often the interface was opened.
class Engine : public soft::SoftEngine {
 public:
  bool open() override {
    ++opens;
    return true;
  }
  Plist model_attributes(platform::ane::Model& m) override {
    Plist p = SoftEngine::model_attributes(m);
    if (edit) edit(p);
    return p;
  }
  std::shared_ptr<platform::ane::SurfaceObject> surface_object(
      const std::shared_ptr<platform::ane::Surface>& s) override {
    return refuse_surfaces ? nullptr : SoftEngine::surface_object(s);
  }

  std::atomic<int> opens{0};
  std::function<void(Plist&)> edit;
  bool refuse_surfaces = false;
};

std::string read(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

std::uint64_t fnv1a64(const std::string& bytes) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : bytes) h = (h ^ c) * 0x100000001b3ULL;
  return h;
}

class SplitConstruction : public ::testing::Test {
 protected:
  void SetUp() override {
    cache_ = fs::temp_directory_path() / ("kelvo-ane-cache-" + std::to_string(getpid()));
    fs::remove_all(cache_);
    setenv("XDG_CACHE_HOME", cache_.c_str(), 1);
    soft::SoftEngine::forget_compiled();
    engine_ = std::make_shared<Engine>();
    platform::ane::install_backend(engine_);
  }
  void TearDown() override {
    platform::ane::install_backend(nullptr);
    platform::ane::fail_surface_creations(0);
    platform::ane::misreport_surface_rows(0);
    fs::remove_all(cache_);
  }

  // The program folders in the cache.
  std::vector<fs::path> folders() const {
    std::vector<fs::path> v;
    if (!fs::exists(cache_ / "kelvo-ane")) return v;
    for (const auto& e : fs::directory_iterator(cache_ / "kelvo-ane")) v.push_back(e.path());
    std::sort(v.begin(), v.end());
    return v;
  }

  fs::path cache_;
  std::shared_ptr<Engine> engine_;
};

const testing::Shape kSmall{128, 1024, 1, 128, 256};  // two pass sizes
const testing::Shape kTiny{128, 1024, 1, 128, 128};   // one

Rig::Options layers_only() {
  Rig::Options o;
  o.record = false;
  return o;
}

std::unique_ptr<FfnSplit> construct(Rig& rig, const testing::Shape& s) {
  return std::make_unique<FfnSplit>(*rig.ctx, rig.layer_list, s.units, s.min_rows, s.max_rows, s.lanes);
}

TEST_F(SplitConstruction, BuildsCachesAndNotes) {
  Rig rig(kSmall, layers_only());
  auto split = construct(rig, kSmall);
  const std::regex first(
      R"(program compiled in \d+\.\d s; 1 of 2 units, plain split, passes of 128-256 rows, \d+ MB, ready in \d+\.\d s)");
  EXPECT_TRUE(std::regex_match(split->note(), first)) << split->note();
  EXPECT_EQ(split->units(), 1u);
  EXPECT_TRUE(split->takes(200));

  // Bytes: every surface's allocation and the four buffers.
  auto planned = testing::planned(kSmall);
  std::uint64_t want = 0;
  const Lane& lane = planned->lanes[0];
  for (const Surf* s : {&lane.in[0], &lane.scale, &lane.out}) want += s->alloc_bytes;
  for (const auto& set : planned->sets) {
    for (const Surf* s : {&set.gate[0], &set.up[0], &set.gate_scale, &set.up_scale, &set.down_scale, &set.down[0]}) {
      want += s->alloc_bytes;
    }
  }
  want += 256 * 128 * 2 + 2048 + 2 * (128 + 2 * 512) * 4 + 16;
  EXPECT_EQ(split->bytes(), want);

  // The cache folder: named by the key of the text then the weights, both
  // files as the record writes them.
  const std::vector<fs::path> one = folders();
  ASSERT_EQ(one.size(), 1u);
  const std::string text = read(one[0] / "model.mil"), weights = read(one[0] / "weights.bin");
  EXPECT_EQ(text, planned->program());
  const std::vector<std::uint8_t> w = planned->weights();
  EXPECT_EQ(weights, std::string(w.begin(), w.end()));
  char key[17];
  std::snprintf(key, sizeof key, "%016llx", static_cast<unsigned long long>(fnv1a64(text + weights)));
  EXPECT_EQ(one[0].filename(), key);

  // The same shapes again: the same folder (its files rewritten), and the
  // service's compiled program. Two lanes change nothing of the program.
  std::ofstream(one[0] / "model.mil") << "stale";
  split.reset();
  testing::Shape two = kSmall;
  two.lanes = 2;
  auto again = construct(rig, two);
  EXPECT_EQ(folders(), one);
  EXPECT_EQ(read(one[0] / "model.mil"), text);
  EXPECT_EQ(again->note().substr(0, 35), "program from the system's cache in ");
  EXPECT_NE(again->note().find(", two halves, "), std::string::npos) << again->note();
  EXPECT_GT(again->bytes(), want);  // the second lane's surfaces
  again.reset();

  // Another largest pass or another share: another program, another key.
  testing::Shape longer = kSmall, wider = kSmall;
  longer.max_rows = 384;
  wider.units = 2;
  construct(rig, longer);
  EXPECT_EQ(folders().size(), 2u);
  construct(rig, wider);
  EXPECT_EQ(folders().size(), 3u);
}

TEST_F(SplitConstruction, ALoadFailingOnceIsRetriedAfterAPurge) {
  Rig rig(kSmall, layers_only());
  soft::Faults f;
  f.load_failures = 1;
  engine_->set_faults(f);
  auto split = construct(rig, kSmall);
  EXPECT_EQ(split->note().substr(0, 20), "program compiled in ");
  split.reset();
  // Compiled before: the note says so even though the load needed a purge
  // and a compile.
  engine_->set_faults(f);
  split = construct(rig, kSmall);
  EXPECT_EQ(split->note().substr(0, 35), "program from the system's cache in ");
  split.reset();
  f.load_failures = 2;
  engine_->set_faults(f);
  EXPECT_EQ(testing::error_of([&] { construct(rig, kSmall); }),
            "the Neural Engine program does not load: the program did not load (injected fault)");
  f.load_failures = 1;
  f.compile_failures = 1;
  engine_->set_faults(f);
  EXPECT_EQ(testing::error_of([&] { construct(rig, kSmall); }),
            "the Neural Engine program does not load: the compiler failed (injected fault)");
}

TEST_F(SplitConstruction, EachFailureIsTheFirstFailingCheck) {
  Rig rig(kTiny, layers_only());
  gpu::Device& device = *rig.ctx->device;
  struct Case {
    const char* name;
    std::function<void()> arrange;  // the fault, made before constructing
    testing::Shape shape;
    std::string error;
    bool nothing_made;  // no surface, buffer or mapping was made on the way
  };
  auto faults = [&](auto set) {
    return [&, set] {
      soft::Faults f;
      set(f);
      engine_->set_faults(f);
    };
  };
  testing::Shape no_lanes = kTiny, three = kTiny, unwhole = kTiny;
  no_lanes.lanes = 0;
  three.lanes = 3;
  unwhole.units = 3;
  const std::vector<Case> cases = {
      {"no lanes", [] {}, no_lanes, "one or two lanes", true},
      {"three lanes", [] {}, three, "one or two lanes", true},
      {"no interface", [] { platform::ane::install_backend(nullptr); }, kTiny,
       "AppleNeuralEngine.framework does not load", true},
      {"the share", [] {}, unwhole, "the share is not whole units", true},
      {"no surface", [] { platform::ane::fail_surface_creations(3); }, kTiny, "IOSurfaceCreate failed", false},
      {"another layout", [] { platform::ane::misreport_surface_rows(1); }, kTiny, "an IOSurface took another layout",
       false},
      {"no mapping", [&] { device.fail_allocations(1); }, kTiny, "Cannot map the model weights for the GPU.", false},
      {"row scales", [&] { device.fail_dispatch("ane_w_scale_in", 1, "no scales"); }, kTiny, "GPU error: no scales",
       false},
      {"compile", faults([](soft::Faults& f) { f.compile_failures = 1; }), kTiny,
       "the Neural Engine program does not compile: the compiler failed (injected fault)", false},
      {"no description", faults([](soft::Faults& f) { f.missing_key = "ANEFModelProcedures"; }), kTiny,
       "the Neural Engine program does not describe itself", false},
      {"renamed procedure", faults([](soft::Faults& f) { f.renamed_procedure = true; }), kTiny,
       "an unknown Neural Engine procedure", false},
      {"two outputs", faults([](soft::Faults& f) { f.two_outputs = true; }), kTiny,
       "a Neural Engine procedure with other than one output", false},
      {"unknown input", faults([](soft::Faults& f) { f.unknown_input = true; }), kTiny,
       "a Neural Engine procedure with an unknown input", false},
      {"surfaces refused", [&] { engine_->refuse_surfaces = true; }, kTiny,
       "a surface the Neural Engine does not take", false},
      {"a function missing",
       [&] {
         engine_->edit = [](Plist& p) {
           auto& d = std::get<platform::ane::PlistDict>(p.v);
           auto& desc = std::get<platform::ane::PlistDict>(d["ANEFModelDescription"].v);
           std::get<platform::ane::PlistArray>(desc["ANEFModelProcedures"].v).pop_back();
         };
       },
       kTiny, "the Neural Engine program lacks a function", false},
      {"no events", [&] { device.fail_shared_events(1); }, kTiny, "no shared events", false},
      {"no port", [&] { device.portless_shared_events(1); }, kTiny,
       "the shared events have no port (Metal API validation on?)", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    engine_ = std::make_shared<Engine>();  // opened afresh: asked again
    platform::ane::install_backend(engine_);
    soft::SoftEngine::forget_compiled();
    k.arrange();
    const long surfaces = platform::ane::live_surfaces();
    const std::uint64_t allocated = rig.ctx->allocated_bytes, mapped = rig.ctx->mapped_bytes;
    EXPECT_EQ(testing::error_of([&] { construct(rig, k.shape); }), k.error);
    if (k.shape.lanes == 0 || k.shape.lanes == 3) {
      EXPECT_EQ(engine_->opens, 0);  // refused before the interface was asked
    }
    if (k.nothing_made) {
      EXPECT_EQ(rig.ctx->allocated_bytes, allocated);
      EXPECT_EQ(rig.ctx->mapped_bytes, mapped);
    }
    EXPECT_EQ(platform::ane::live_surfaces(), surfaces);  // the partial record is gone
    platform::ane::fail_surface_creations(0);
    platform::ane::misreport_surface_rows(0);
  }
}

TEST_F(SplitConstruction, BindsFollowEachProceduresInputs) {
  // Two lanes, two pass sizes: a Bind per weight set, lane and pass size.
  Rig rig(kSmall, layers_only());
  testing::Shape two = kSmall;
  two.lanes = 2;
  auto record = std::make_unique<FfnSplit::Impl>(*rig.ctx, rig.layer_list);
  FfnSplit::Impl& r = *record;
  r.build(two.units, two.min_rows, two.max_rows, two.lanes);
  const Plist attributes = engine_->model_attributes(*r.model);
  const Plist& d = *attributes.find("ANEFModelDescription");
  const auto& names = *d.find("kANEFModelInputSymbolsArrayKey")->array();
  const auto& ids = *d.find("kANEFModelProcedureNameToIDMapKey")->dict();
  for (std::size_t set = 0; set < 2; ++set) {
    for (std::size_t lane = 0; lane < 2; ++lane) {
      ASSERT_EQ(r.binds[set][lane].size(), 2u);
      for (std::size_t k = 0; k < 2; ++k) {
        SCOPED_TRACE("set " + std::to_string(set) + ", lane " + std::to_string(lane) + ", size " +
                     std::to_string(r.sizes[k]));
        const FfnSplit::Impl::Bind& b = r.binds[set][lane][k];
        EXPECT_EQ(b.procedure, *ids.at("ffn" + std::to_string(r.sizes[k])).number());
        const Lane& l = r.lanes[lane];
        const FfnSplit::Impl::Set& w = r.sets[set];
        const std::map<std::string, const Surf*> by_name = {
            {"x0", &l.in[0]},       {"ts", &l.scale},     {"wg0", &w.gate[0]},    {"wu0", &w.up[0]},
            {"sg", &w.gate_scale}, {"su", &w.up_scale}, {"wd0", &w.down[0]},    {"sd", &w.down_scale}};
        ASSERT_EQ(b.inputs.size(), 8u);
        ASSERT_EQ(b.input_indices.size(), 8u);
        std::vector<std::string> order;
        for (std::size_t i = 0; i < 8; ++i) {
          const std::string name = *names.at(b.input_indices[i]).text();
          order.push_back(name);
          EXPECT_EQ(b.inputs[i]->surface, by_name.at(name)->surface) << name;
        }
        EXPECT_EQ(order, (std::vector<std::string>{"x0", "ts", "wg0", "wu0", "sg", "su", "wd0", "sd"}));
        ASSERT_EQ(b.outputs.size(), 1u);
        EXPECT_EQ(b.outputs[0]->surface, l.out.surface);
        EXPECT_EQ(b.output_indices.size(), 1u);
      }
    }
  }
  FfnSplit split(std::move(record));
  EXPECT_NE(split.note().find(", two halves, "), std::string::npos);
}

TEST_F(SplitConstruction, NoUserCacheFolder) {
  Rig rig(kSmall, layers_only());
  const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
  unsetenv("XDG_CACHE_HOME");
  unsetenv("HOME");
  EXPECT_EQ(testing::error_of([&] { construct(rig, kSmall); }), "no user cache folder");
  setenv("HOME", home.c_str(), 1);
  // Without XDG_CACHE_HOME the folder is under HOME's ".cache".
  const fs::path home_dir = cache_ / "home";
  setenv("HOME", home_dir.c_str(), 1);
  construct(rig, kSmall);
  EXPECT_TRUE(fs::is_directory(home_dir / ".cache" / "kelvo-ane"));
  setenv("HOME", home.c_str(), 1);
}

TEST_F(SplitConstruction, AJobHeldPastTeardownRunsClean) {
  Rig rig(kTiny, layers_only());
  const long baseline = platform::ane::live_surfaces();
  auto record = std::make_unique<FfnSplit::Impl>(*rig.ctx, rig.layer_list);
  FfnSplit::Impl& r = *record;
  r.build(kTiny.units, kTiny.min_rows, kTiny.max_rows, kTiny.lanes);
  auto split = std::make_unique<FfnSplit>(std::move(record));

  // One job as a launch would hand it over: the next ready and done values,
  // a request from the Bind, a completion handler that holds the shared
  // state, counted in flight.
  engine_->hold(true);
  auto shared = r.shared;
  const std::uint64_t ready = ++shared->ready_value, done = ++shared->done_value;
  const FfnSplit::Impl::Bind& b = r.binds[0][0][0];
  auto events = engine_->shared_events({engine_->signal_event(done, 0, 0, shared->done)},
                                       {engine_->wait_event(ready, shared->ready, 0)});
  auto request = engine_->request(b.inputs, b.input_indices, b.outputs, b.output_indices, b.procedure, events);
  ASSERT_NE(request, nullptr);
  auto completed = std::make_shared<std::atomic<bool>>(false);
  ++shared->in_flight;
  engine_->set_completion_handler(*request, [shared, completed](bool, const platform::ane::Error&) {
    --shared->in_flight;
    shared->post([shared] { std::lock_guard<std::mutex> lock(shared->jobs_mu); });
    *completed = true;
  });
  platform::ane::Error e;
  ASSERT_TRUE(r.api->client->evaluate(*r.model, {}, request, 21, &e));
  request = nullptr;
  events = nullptr;
  shared = nullptr;

  // Teardown raises the ready event for the job, waits its 2 s for it and
  // returns with the job still held, which keeps its surfaces.
  const auto start = std::chrono::steady_clock::now();
  split.reset();
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1900));
  EXPECT_FALSE(*completed);
  EXPECT_GT(platform::ane::live_surfaces(), baseline);

  // Released, the job reads and writes its surfaces and signals its event;
  // the handler finds the shared state and no queue. Then everything goes.
  engine_->hold(false);
  for (int i = 0; i < 20000 && engine_->finished() < 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(*completed) << "the job still waits for its ready value";
  for (int i = 0; i < 1000 && platform::ane::live_surfaces() > baseline; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(platform::ane::live_surfaces(), baseline);
}

}  // namespace
}  // namespace kelvo::ane
