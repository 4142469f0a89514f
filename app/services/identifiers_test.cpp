// identifiers_test.cpp: identifier form and uniqueness, timestamps, and the
// version texts the build writes.
#include "app/services/identifiers.h"

#include <ctime>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/services/app_version.h"

namespace kelvo::app {
namespace {

// 20 lower-case hex characters of a version-4 UUID: its 13th character is the
// version, its 17th the variant.
TEST(NewID, FormOfAVersion4Uuid) {
  const std::regex form("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{3}");
  for (int i = 0; i < 1000; ++i) {
    const std::string id = newID();
    ASSERT_TRUE(std::regex_match(id, form)) << id;
  }
}

// Identifiers made at once on many threads never repeat, and every random
// position takes many values (no constant bytes, no shared counter).
TEST(NewID, UniqueAcrossThreads) {
  constexpr int kThreads = 8, kEach = 5000;
  std::vector<std::vector<std::string>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&made, t] {
      for (int i = 0; i < kEach; ++i) made[t].push_back(newID());
    });
  }
  for (std::thread& t : threads) t.join();
  std::set<std::string> all;
  std::vector<std::set<char>> perPosition(20);
  for (const auto& list : made) {
    for (const std::string& id : list) {
      all.insert(id);
      for (std::size_t i = 0; i < id.size(); ++i) perPosition[i].insert(id[i]);
    }
  }
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
  for (std::size_t i = 0; i < perPosition.size(); ++i) {
    const std::size_t want = i == 12 ? 1 : i == 16 ? 4 : 16;
    EXPECT_EQ(perPosition[i].size(), want) << "position " << i;
  }
}

// Seconds since 1970 with a fraction: near the system's whole seconds.
// time() reads a coarse clock that can trail the precise one by a tick, so
// the upper bound allows one more second.
TEST(Now, SecondsSince1970) {
  const double before = static_cast<double>(std::time(nullptr));
  const double t = now();
  const double after = static_cast<double>(std::time(nullptr));
  EXPECT_GE(t, before);
  EXPECT_LT(t, after + 2);
}

// The build wrote the project version and the commit (or nothing, outside a
// checkout, which reads "unknown").
TEST(AppVersion, FromTheBuild) {
  EXPECT_EQ(appVersion(), KELVO_PROJECT_VERSION);
  EXPECT_TRUE(std::regex_match(appCommit(), std::regex("[0-9a-f]{12}|unknown"))) << appCommit();
}

}  // namespace
}  // namespace kelvo::app
