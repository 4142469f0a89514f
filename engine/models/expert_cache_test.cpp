// Tests of the expert streaming cache and the expert gate: slots filled byte
// for byte from the file, hits and misses, forecasts, read failures and
// retries; the gate's stops, timeouts, failing jobs and destruction.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/metal/metal_ctx.h"
#include "engine/models/expert_cache.h"
#include "engine/models/expert_gate.h"
#include "engine/models/testing/temp_dir.h"

namespace kelvo {
namespace {

using Part = ExpertCache::Part;
using Guess = ExpertCache::Guess;
using u32 = std::uint32_t;

// A weight file of `layers` layers of `experts` experts, part k of expert e
// of layer l being (k + 1) x 16 bytes of the value l x 64 + e x 8 + k; parts
// stacked layer by layer as a checkpoint stacks them.
struct Fixture {
  fixtures::TempDir dir;
  std::string path = dir.file("experts.bin");
  std::unique_ptr<metal::MetalCtx> ctx =
      std::make_unique<metal::MetalCtx>(KELVO_BIN_DIR "/kelvo.metallib", gpu::Device::create());
  std::vector<std::vector<Part>> layers;
  int experts;

  Fixture(int layer_count, int expert_count) : experts(expert_count) {
    std::ofstream out(path, std::ios::binary);
    std::uint64_t at = 0;
    for (int l = 0; l < layer_count; ++l) {
      layers.emplace_back();
      for (int k = 0; k < 9; ++k) {
        const std::uint64_t bytes = static_cast<std::uint64_t>(k + 1) * 16;
        layers.back().push_back({0, at, bytes});
        for (int e = 0; e < expert_count; ++e) {
          const std::string block(bytes, static_cast<char>(l * 64 + e * 8 + k));
          out.write(block.data(), static_cast<std::streamsize>(block.size()));
          at += bytes;
        }
      }
    }
  }
  std::unique_ptr<ExpertCache> cache(int slots, int threads = 2) {
    return std::make_unique<ExpertCache>(*ctx, std::vector<std::string>{path}, layers, experts, slots, threads);
  }
};

// Slot table entry (l, e) names a slot whose nine blocks hold expert e of l.
void expect_resident(ExpertCache& c, int l, int e) {
  const int s = c.slot_table.ptr<std::int32_t>()[l * c.experts_per_layer + e];
  ASSERT_GE(s, 0);
  ASSERT_LT(s, c.slots);
  for (int k = 0; k < 9; ++k) {
    const std::uint64_t bytes = static_cast<std::uint64_t>(k + 1) * 16;
    const auto* block = c.part_bufs[static_cast<std::size_t>(k)].ptr<std::uint8_t>() + static_cast<std::uint64_t>(s) * bytes;
    for (std::uint64_t i = 0; i < bytes; ++i) ASSERT_EQ(block[i], static_cast<std::uint8_t>(l * 64 + e * 8 + k)) << l << "," << e << "," << k;
  }
}

TEST(ExpertCache, ConstructionRefusesWhatItCannotHold) {
  Fixture f(2, 4);
  EXPECT_EQ(f.cache(8)->bytes_per_expert, 45u * 16);
  struct Case {
    const char* name;
    std::function<void(Fixture&, int&)> edit;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {"fewer slots than experts", [](Fixture&, int& s) { s = 3; }, "The expert cache must hold at least one layer's experts."},
           {"no layers", [](Fixture& x, int&) { x.layers.clear(); }, "The expert cache must hold at least one layer's experts."},
           {"eight parts", [](Fixture& x, int&) { x.layers[1].pop_back(); }, "Unsupported mixture-of-experts layout"},
           {"a larger part", [](Fixture& x, int&) { x.layers[1][4].bytes += 16; }, "Unsupported mixture-of-experts layout"},
           {"a missing file", [](Fixture& x, int&) { x.path += ".gone"; }, "Cannot open the model file "}}) {
    SCOPED_TRACE(c.name);
    Fixture x(2, 4);
    int slots = 8;
    c.edit(x, slots);
    try {
      x.cache(slots);
      ADD_FAILURE() << "constructed";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()).substr(0, c.error.size()), c.error);
    }
  }
}

TEST(ExpertCache, OneLayersSlotsServeEveryLayerAndCountHitsAndMisses) {
  Fixture f(3, 4);
  auto c = f.cache(4, 0);  // S = E; 0 threads start one reader
  const u32 all[4] = {3, 0, 2, 1};
  const Guess next[1] = {{1, 1, 1, 0}};
  for (int l = 0; l < 3; ++l) {
    c->ensure(l, all, 4, next, 1);  // S < 2E: the guess is never read
    for (int e = 0; e < 4; ++e) expect_resident(*c, l, e);
  }
  EXPECT_EQ(c->misses.load(), 12u);
  EXPECT_EQ(c->hits.load(), 0u);
  EXPECT_EQ(c->bytes_read.load(), 12 * c->bytes_per_expert);
  // A resident id twice: two hits; a missing one twice: loaded once.
  const u32 twice[4] = {1, 1, 3, 3};
  c->ensure(2, twice, 4, nullptr, 0);
  EXPECT_EQ(c->hits.load(), 4u);
  c->ensure(0, twice, 4, nullptr, 0);  // layer 0 was evicted by layers 1 and 2
  EXPECT_EQ(c->misses.load(), 14u);
  EXPECT_EQ(c->hits.load(), 4u);
  expect_resident(*c, 0, 1);
  expect_resident(*c, 0, 3);
  const u32 bad[1] = {4};
  EXPECT_THROW(c->ensure(0, bad, 1, nullptr, 0), std::runtime_error);
  EXPECT_EQ(c->reading(), 0);
}

TEST(ExpertCache, ForecastsWithinFourLayersArePrefetchedAndCountAsHits) {
  Fixture f(7, 2);
  auto c = f.cache(4);
  // n = 0: nothing to wait for, the guesses are still queued. Layer 5 is
  // beyond L + 4 and layer 7 beyond the model: ignored.
  const Guess guesses[3] = {{1, 1, 1, 0}, {5, 0, 5, 0}, {7, 0, 1, 0}};
  c->ensure(0, nullptr, 0, guesses, 3);
  EXPECT_EQ(c->bytes_read.load(), c->bytes_per_expert);
  const u32 one[1] = {1};
  c->ensure(1, one, 1, nullptr, 0);
  EXPECT_EQ(c->hits.load(), 1u);
  EXPECT_EQ(c->misses.load(), 0u);
  expect_resident(*c, 1, 1);
  const u32 zero[1] = {0};
  c->ensure(5, zero, 1, nullptr, 0);
  EXPECT_EQ(c->misses.load(), 1u);
  // A guess of an expert already resident is not read again.
  const Guess resident[1] = {{5, 0, 1, 0}};
  c->ensure(4, nullptr, 0, resident, 1);
  EXPECT_EQ(c->bytes_read.load(), 2 * c->bytes_per_expert);
}

TEST(ExpertCache, AReadPastTheFileFailsTheLayerAndARetryReadsAgain) {
  Fixture f(2, 2);
  auto c = f.cache(4);
  ASSERT_EQ(truncate(f.path.c_str(), 100), 0);  // the first parts of layer 0 only
  const u32 ids[2] = {0, 1};
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      c->ensure(1, ids, 2, nullptr, 0);
      ADD_FAILURE() << "read";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Reading the model's experts from disk failed.");
    }
  }
  EXPECT_EQ(c->misses.load(), 4u);  // read twice
  Fixture whole(2, 2);  // the same bytes again
  std::filesystem::copy_file(whole.path, f.path, std::filesystem::copy_options::overwrite_existing);
  c->ensure(1, ids, 2, nullptr, 0);
  expect_resident(*c, 1, 0);
  expect_resident(*c, 1, 1);
}

TEST(ExpertCache, AForecastStillQueuedWhenItsLayerHasPassedIsCancelledAndItsSlotEmptied) {
  Fixture f(7, 2);
  // The one reader is held at its first job, so the rest stay queued.
  std::promise<void> entered, release;
  std::future<void> reader_held = entered.get_future();
  std::shared_future<void> go = release.get_future().share();
  std::atomic<int> taken{0};
  auto c = f.cache(4, 1);
  struct Let {
    std::promise<void>& p;
    bool done = false;
    void go() {
      if (!done) p.set_value();
      done = true;
    }
    ~Let() { go(); }
  } let{release};
  c->before_read = [&entered, &taken, go](const ExpertCache::Job&) {
    if (taken++ == 0) {
      entered.set_value();
      go.wait();
    }
  };
  const Guess next[2] = {{1, 0, 1, 0}, {1, 1, 1, 1}};
  c->ensure(0, nullptr, 0, next, 2);  // 2 x 9 forecast jobs
  reader_held.wait();
  EXPECT_EQ(c->reading(), 18);
  // Layer 1 has passed: its 17 queued jobs are cancelled, not reported.
  EXPECT_NO_THROW(c->ensure(5, nullptr, 0, nullptr, 0));
  EXPECT_EQ(c->reading(), 1);  // the job being read
  let.go();
  // Both forecast slots were emptied, the half-read one included: layer 1
  // reads its experts again, as misses, and no cancelled job was ever read.
  const u32 both[2] = {0, 1};
  c->ensure(1, both, 2, nullptr, 0);
  EXPECT_EQ(c->hits.load(), 0u);
  EXPECT_EQ(c->misses.load(), 2u);
  EXPECT_EQ(taken.load(), 1 + 18);
  expect_resident(*c, 1, 0);
  expect_resident(*c, 1, 1);
}

// --- The gate ------------------------------------------------------------------------

TEST(ExpertGate, RunsAJobWhenItsStopIsReachedAndAlwaysReleases) {
  auto device = gpu::Device::create();
  ExpertGate gate(device, 0.2);
  gate.drain();  // no jobs: returns at once
  // Already reached.
  gate.shared_event->set_signaled_value(1);
  std::atomic<int> ran{0};
  gate.post(1, 2, [&] { ++ran; });
  gate.drain();
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(gate.shared_event->signaled_value(), 2u);
  // Reached later, from another thread (the GPU's signal).
  gate.post(3, 4, [&] { ++ran; });
  std::thread signal([&] { gate.shared_event->set_signaled_value(3); });
  signal.join();
  gate.drain();
  EXPECT_EQ(ran.load(), 2);
  EXPECT_EQ(gate.shared_event->signaled_value(), 4u);
}

TEST(ExpertGate, ATimeoutSkipsTheRestOfThePassAndDrainReportsIt) {
  auto device = gpu::Device::create();
  ExpertGate gate(device, 0.05);
  std::atomic<int> ran{0};
  gate.post(5, 6, [&] { ++ran; });
  gate.post(7, 8, [&] { ++ran; });
  try {
    gate.drain();
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "The GPU did not reach a streamed-expert stop.");
  }
  EXPECT_EQ(ran.load(), 0);
  EXPECT_EQ(gate.shared_event->signaled_value(), 8u);  // every stop released
  // The next pass starts clean.
  gate.post(8, 9, [&] { ++ran; });
  gate.drain();
  EXPECT_EQ(ran.load(), 1);
}

TEST(ExpertGate, OnlyTheFirstFailingJobIsReported) {
  auto device = gpu::Device::create();
  ExpertGate gate(device);
  gate.shared_event->set_signaled_value(1);
  std::atomic<int> second{0};
  gate.post(1, 2, [] { throw std::runtime_error("first"); });
  gate.post(3, 4, [&] {
    ++second;
    throw std::runtime_error("second");
  });
  // The GPU goes on once released and reaches the next stop.
  std::thread gpu([&] {
    if (gate.shared_event->wait_until_signaled_value(2, 5000)) gate.shared_event->set_signaled_value(3);
  });
  gpu.join();
  try {
    gate.drain();
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "first");
  }
  EXPECT_EQ(second.load(), 0);  // skipped after the first failure
  EXPECT_NO_THROW(gate.drain());
}

TEST(ExpertGate, DestructionWaitsForTheJobAtItsStop) {
  auto device = gpu::Device::create();
  std::atomic<bool> ran{false};
  std::shared_ptr<gpu::SharedEvent> event;
  std::thread signal;
  {
    ExpertGate gate(device);
    event = gate.shared_event;
    gate.post(1, 2, [&] { ran = true; });
    signal = std::thread([event] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      event->set_signaled_value(1);
    });
  }
  EXPECT_TRUE(ran.load());
  signal.join();
  EXPECT_EQ(event->signaled_value(), 2u);
}

TEST(ExpertGate, AFailedCommandBufferReleasesItsStopWithoutRunningTheJob) {
  metal::MetalCtx ctx(KELVO_BIN_DIR "/kelvo.metallib", gpu::Device::create());
  ExpertGate gate(ctx.device);
  std::atomic<int> ran{0};
  ctx.device->fail_next_command_buffer("broken");
  auto cb = ctx.queue->command_buffer_with_unretained_references();
  cb->encode_signal_event(gate.shared_event, 1);
  gate.watch(*cb);
  cb->commit();
  cb->wait_until_completed();
  gate.post(3, 4, [&] { ++ran; });  // a stop the failed buffer's pass never reaches
  EXPECT_NO_THROW(gate.drain());    // the GPU error is the pass's to report
  EXPECT_EQ(ran.load(), 0);
  EXPECT_EQ(gate.shared_event->signaled_value(), 4u);
}

}  // namespace
}  // namespace kelvo
