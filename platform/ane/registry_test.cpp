// registry_test.cpp: lookups by class in entry order, properties, and
// references that outlive a clear.
#include "platform/ane/registry.h"

#include <gtest/gtest.h>

namespace kelvo::platform::ane {
namespace {

// The tests share one process-wide registry, so each clears it on both sides: before, so that
// leftovers cannot satisfy a lookup, and after, even when an ASSERT ended the test early.
class Registry : public ::testing::Test {
 protected:
  void SetUp() override { clear_services(); }
  void TearDown() override { clear_services(); }
};

TEST_F(Registry, StartsEmptyOnThisSystem) {
  EXPECT_EQ(first_matching_service("AGXAccelerator"), nullptr);
}

TEST_F(Registry, FirstServiceOfTheClassInEntryOrder) {
  // Entered first with another class: an answer of 99 would mean the class was ignored, and 20
  // that the later of the two matches won.
  enter_service({"IOPlatformDevice", {{"gpu-core-count", std::int64_t{99}}}});
  enter_service({"AGXAccelerator", {{"gpu-core-count", std::int64_t{10}}}});
  enter_service({"AGXAccelerator", {{"gpu-core-count", std::int64_t{20}}}});
  auto s = first_matching_service("AGXAccelerator");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->property("gpu-core-count"), Property{std::int64_t{10}});
  EXPECT_EQ(s->property("model"), std::nullopt);
  EXPECT_EQ(first_matching_service("AGX"), nullptr);  // whole class names only
}

TEST_F(Registry, AReferenceOutlivesAClear) {
  enter_service({"AGXAccelerator", {{"model", std::string("G13")}}});
  auto s = first_matching_service("AGXAccelerator");
  clear_services();
  // Shows that the clear took effect before the held reference is read.
  EXPECT_EQ(first_matching_service("AGXAccelerator"), nullptr);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->property("model"), Property{std::string("G13")});
}

}  // namespace
}  // namespace kelvo::platform::ane
