// plan_test.cpp: the split's plan (chunks, share, pieces, pass sizes, each
// check's message), the accessors, the sizing helpers and the core count.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "engine/ane/split_testing.h"
#include "platform/ane/registry.h"

namespace kelvo::ane {
namespace {

using testing::context;
using testing::error_of;
using testing::layers;

using Sizes = std::vector<std::uint32_t>;

// Both ends are included when they lie a multiple of 128 apart: range(256, 768) gives 256, 384,
// 512, 640, 768. The values start at `from` unrounded, so callers pass a multiple of 128.
Sizes range(std::uint32_t from, std::uint32_t to) {
  Sizes s;
  for (std::uint32_t r = from; r <= to; r += 128) s.push_back(r);
  return s;
}

// Plans `impl`; with an `error` expected, checks that failure and answers
// false, else answers whether the plan succeeded.
bool plans(FfnSplit::Impl& impl, unsigned units, unsigned min_rows, unsigned max_rows,
           const std::string& error) {
  const std::string got = error_of([&] { impl.plan(units, min_rows, max_rows); });
  // An expected failure answers false even when the message matches, so the caller's loop skips
  // the field checks, which have no plan to look at.
  if (!error.empty()) {
    EXPECT_EQ(got, error);
    return false;
  }
  // error_of answers "(no error)" when nothing was thrown. An unexpected failure is recorded here
  // with its message, and the false answer lets the loop go on to the next case.
  EXPECT_EQ(got, "(no error)");
  return got == "(no error)";
}

// In the accepted cases chunk x chunks gives back the hidden size: up to 2560 stays whole, while
// 4096 and 5120 are halved. Being a multiple of 128 is not enough, as 3072 and 4608 are refused.
TEST(Plan, HiddenChunks) {
  struct Case {
    std::uint32_t hidden;
    std::uint32_t chunk, chunks;
    std::string error;
  } cases[] = {
      {5120, 2560, 2, ""},
      {4096, 2048, 2, ""},
      {2560, 2560, 1, ""},
      {2048, 2048, 1, ""},
      {1024, 1024, 1, ""},
      {128, 128, 1, ""},
      {3072, 0, 0, "hidden size 3072 not supported"},
      {4608, 0, 0, "hidden size 4608 not supported"},
      {5248, 0, 0, "hidden size 5248 not supported"},
      {1000, 0, 0, "hidden size 1000 not supported"},  // not a multiple of 128
      {0, 0, 0, "hidden size 0 not supported"},        // would give no chunk
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hidden);
    // An intermediate size of 1024 is two units of 512, so the one unit asked for below is a valid
    // share and only the hidden size can fail.
    FfnSplit::Impl impl(context(), layers(c.hidden, 1024));
    if (!plans(impl, 1, 256, 2048, c.error)) continue;
    EXPECT_EQ(impl.hidden, c.hidden);
    EXPECT_EQ(impl.chunk, c.chunk);
    EXPECT_EQ(impl.chunks, c.chunks);
  }
}

// A unit is 512 intermediate channels, so 9216 has 18 of them. Four units give the Neural Engine 4
// x 512 = 2048 channels and leave 9216 - 2048 = 7168 to the GPU.
TEST(Plan, ShareAndPieces) {
  struct Case {
    const char* name;
    std::uint32_t intermediate, units;
    std::uint32_t ane, gpu;
    // Pieces are filled to 2560 first and the last takes the remainder: 6144 becomes 2560 + 2560 +
    // 1024. An exact fit such as 5120 must not add an empty piece. Their sum has to equal
    // ane_channels, because the program text slices the channels piece after piece from a running
    // offset.
    Sizes pieces;
    std::string error;
  } cases[] = {
      {"4 of 18 units", 9216, 4, 2048, 7168, {2048}, ""},
      {"12 units: three pieces", 9216, 12, 6144, 3072, {2560, 2560, 1024}, ""},
      {"exactly two pieces", 5120, 10, 5120, 0, {2560, 2560}, ""},
      {"the whole", 9216, 18, 9216, 0, {2560, 2560, 2560, 1536}, ""},
      {"no units", 9216, 0, 0, 0, {}, "the share is not whole units"},
      {"19 of 18 units", 9216, 19, 0, 0, {}, "the share is not whole units"},
      {"intermediate not whole units", 9000, 1, 0, 0, {}, "the share is not whole units"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FfnSplit::Impl impl(context(), layers(1024, c.intermediate));
    if (!plans(impl, c.units, 256, 2048, c.error)) continue;
    EXPECT_EQ(impl.intermediate, c.intermediate);
    EXPECT_EQ(impl.units, c.units);
    EXPECT_EQ(impl.ane_channels, c.ane);
    EXPECT_EQ(impl.gpu_channels, c.gpu);
    EXPECT_EQ(impl.pieces, c.pieces);
  }
}

// The asked limits become a list of pass sizes in steps of 128, ending at 2048 at most. The
// largest limit is rounded up, so 700 gives 768, and 100 gives 128.
TEST(Plan, PassSizes) {
  struct Case {
    const char* name;
    std::uint32_t min_asked, max_asked;
    // The stored min_rows is the asked value raised to at least 128, not the first pass size:
    // asking for 200 keeps 200, while the sizes start at 256.
    std::uint32_t min_rows, max_rows;
    Sizes sizes;
    std::string error;
  } cases[] = {
      {"256 to 2048", 256, 2048, 256, 2048, range(256, 2048), ""},
      {"min_rows kept unrounded", 200, 2048, 200, 2048, range(256, 2048), ""},
      {"min_rows at least 128", 0, 512, 128, 512, range(128, 512), ""},
      {"max_rows below the one size", 128, 100, 128, 128, {128}, ""},
      {"max_rows between sizes", 256, 700, 256, 768, range(256, 768), ""},
      {"max_rows beyond 2048", 256, 3000, 256, 2048, range(256, 2048), ""},
      {"max_rows of 2^32 - 1", 256, 4294967295u, 256, 2048, range(256, 2048), ""},
      {"min_rows 2048", 2048, 2048, 2048, 2048, {2048}, ""},
      {"min_rows above 2048", 2100, 2048, 0, 0, {}, "no pass size to split"},
      {"min_rows above max_rows", 256, 100, 0, 0, {}, "no pass size to split"},
      {"min_rows of 2^32 - 1", 4294967295u, 4294967295u, 0, 0, {}, "no pass size to split"},
      {"min_rows rounding past 2^32", 4294967200u, 2048, 0, 0, {}, "no pass size to split"},
  };
  // The cases near 2^32 guard the rounding: 4294967200 rounded up to a multiple of 128 is exactly
  // 2^32, which is 0 in 32 bits. A minimum that wrapped this way would pass for a tiny one instead
  // of being refused.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FfnSplit::Impl impl(context(), layers(1024, 3072));
    if (!plans(impl, 1, c.min_asked, c.max_asked, c.error)) continue;
    EXPECT_EQ(impl.min_rows, c.min_rows);
    EXPECT_EQ(impl.max_rows, c.max_rows);
    EXPECT_EQ(impl.sizes, c.sizes);
  }
}

// Each check, in the order the plan makes them: an argument that breaks two
// gives the earlier one's message.
TEST(Plan, ChecksInOrder) {
  // The odd layer is the last of three, so comparing only the first two would miss it.
  std::vector<Layer> uneven = layers(1024, 3072, 3);
  uneven[2].down.cols = 2560;
  std::vector<Layer> up_differs = layers(1024, 3072, 2);
  up_differs[1].up.rows = 2560;
  struct Case {
    const char* name;
    std::vector<Layer> layers;
    unsigned units, min_rows, max_rows;
    std::string error;
  } cases[] = {
      {"no layers", {}, 0, 4000, 0, "no layers"},
      {"a layer's down differs", uneven, 0, 4000, 0, "the layers' feed-forwards differ in shape"},
      {"a layer's up differs", up_differs, 1, 256, 2048, "the layers' feed-forwards differ in shape"},
      {"shape before hidden size", [] {
         auto l = layers(1000, 3072, 2);
         l[1].gate.cols = 1024;
         return l;
       }(), 1, 256, 2048, "the layers' feed-forwards differ in shape"},
      {"hidden size before the share", layers(3072, 3072), 0, 4000, 0, "hidden size 3072 not supported"},
      {"share before pass sizes", layers(1024, 3072), 0, 4000, 0, "the share is not whole units"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FfnSplit::Impl impl(context(), c.layers);
    // Every case here expects a failure, so the message is compared directly, without plans().
    EXPECT_EQ(error_of([&] { impl.plan(c.units, c.min_rows, c.max_rows); }), c.error);
  }
}

// The count is passed as a signed number, so -1 has to be refused as well as 0 and 3. No plan is
// needed before set_lanes.
TEST(Plan, Lanes) {
  for (int n : {-1, 0, 3}) {
    SCOPED_TRACE(n);
    FfnSplit::Impl impl(context(), layers(1024, 3072));
    EXPECT_EQ(error_of([&] { impl.set_lanes(n); }), "one or two lanes");
  }
  for (int n : {1, 2}) {
    FfnSplit::Impl impl(context(), layers(1024, 3072));
    impl.set_lanes(n);
    EXPECT_EQ(impl.lane_count, n);
  }
}

TEST(Split, AccessorsAndTakes) {
  // The asked maximum of 1000 rows is rounded up to 1024, which is why 1024 rows are taken below
  // and 1025 are not. The lower limit is the unrounded 200.
  auto impl = testing::planned({2048, 9216, 4, 200, 1000, 2});
  // The pointer is taken before ownership moves into the split. It stays usable while the split
  // lives, and lets the test retire the same state that the split's accessors read.
  FfnSplit::Impl* record = impl.get();
  FfnSplit split(std::move(impl));
  EXPECT_EQ(split.units(), 4u);
  EXPECT_EQ(split.lanes(), 2);
  EXPECT_EQ(split.min_rows(), 200u);
  EXPECT_EQ(split.gpu_channels(), 7168u);
  EXPECT_FALSE(split.retired());
  EXPECT_EQ(split.reason(), "");
  struct Case {
    unsigned rows;
    bool takes;
  } cases[] = {{199, false}, {200, true}, {256, true}, {1024, true}, {1025, false}, {0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rows);
    EXPECT_EQ(split.takes(c.rows), c.takes);
  }
  record->retire("a Neural Engine job failed");
  record->retire("the Neural Engine's output was not finite");
  EXPECT_TRUE(split.retired());
  EXPECT_EQ(split.reason(), "a Neural Engine job failed");  // the first reason stays
  // 256 rows were accepted before retirement, so the refusal comes from the retired state and not
  // from the row limits.
  EXPECT_FALSE(split.takes(256));
}

// More GPU cores mean a smaller default for the Neural Engine: with 18 units, 10 cores give 15 and
// 40 cores give 10. In these cases the wave default is never below the split default.
TEST(Sizing, DefaultUnits) {
  struct Case {
    unsigned units;
    int cores;
    unsigned split, wave;
  } cases[] = {
      {18, 10, 15, 18},
      {18, 40, 10, 15},
      {24, 20, 17, 24},
      {4, 0, 2, 3},    // 0 cores counts as 40
      {4, -3, 2, 3},   // so does a negative count
      {0, 10, 1, 1},   // never below 1
      {1, 80, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.units) + " units, " + std::to_string(c.cores) + " cores");
    EXPECT_EQ(FfnSplit::default_units(c.units, c.cores), c.split);
    EXPECT_EQ(FfnSplit::default_wave_units(c.units, c.cores), c.wave);
  }
}

// The service registry is shared state outside the fixture, so it is emptied on both sides of a
// test: earlier entries cannot change the count, and entries made here do not reach later tests.
class GpuCores : public ::testing::Test {
 protected:
  void SetUp() override { platform::ane::clear_services(); }
  void TearDown() override { platform::ane::clear_services(); }
};

TEST_F(GpuCores, FromTheFirstAcceleratorService) {
  using platform::ane::Property;
  using platform::ane::Service;
  EXPECT_EQ(gpu_cores(), 0);  // this system publishes none
  // The 0 from an empty registry is a usable argument: it counts as 40 cores, hence 10 of 18
  // units.
  EXPECT_EQ(FfnSplit::default_units(18, gpu_cores()), 10u);
  struct Case {
    const char* name;
    std::vector<Service> services;
    // Without a numeric count on the first matching service the answer is 0. A count is cut to its
    // low 32 bits: 0x100000010 leaves 0x10, which is 16.
    int cores;
  } cases[] = {
      {"a number", {{"AGXAccelerator", {{"gpu-core-count", std::int64_t{10}}}}}, 10},
      {"the first service only",
       {{"AGXAccelerator", {{"gpu-core-count", std::int64_t{38}}}},
        {"AGXAccelerator", {{"gpu-core-count", std::int64_t{10}}}}},
       38},
      {"another class", {{"IOGPU", {{"gpu-core-count", std::int64_t{10}}}}}, 0},
      {"no property", {{"AGXAccelerator", {{"model", std::string("G14")}}}}, 0},
      {"not a number", {{"AGXAccelerator", {{"gpu-core-count", std::string("10")}}}}, 0},
      {"read as 32 bits", {{"AGXAccelerator", {{"gpu-core-count", std::int64_t{0x100000010}}}}}, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the first accelerator service is read, so one left from the previous case would hide
    // this case's entries.
    platform::ane::clear_services();
    for (const Service& s : c.services) platform::ane::enter_service(s);
    EXPECT_EQ(gpu_cores(), c.cores);
  }
}

}  // namespace
}  // namespace kelvo::ane
