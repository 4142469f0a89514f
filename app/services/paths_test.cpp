// paths_test.cpp: the support folder's locations and Paths.ensure.
#include "app/services/paths.h"

#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/services/services_testing.h"

namespace kelvo::app {
namespace {

using testing::isFolder;
using testing::modeOf;
using testing::TempFolder;
using testing::writeFile;

TEST(Paths, LocationsInsideTheSupportFolder) {
  const Paths p = Paths::at("/s/Kelvo");
  EXPECT_EQ(p.support, "/s/Kelvo");
  EXPECT_EQ(p.models, "/s/Kelvo/models");
  EXPECT_EQ(p.recordings, "/s/Kelvo/recordings");
  EXPECT_EQ(p.manifests, "/s/Kelvo/manifests");
  EXPECT_EQ(p.logs, "/s/Kelvo/logs");
  EXPECT_EQ(p.settings, "/s/Kelvo/settings.json");
  EXPECT_EQ(p.database, "/s/Kelvo/kelvo.sqlite");
  // No support folder: no location, and ensure makes nothing (not "/models").
  const Paths none = Paths::at("");
  for (const std::string* s : {&none.support, &none.models, &none.recordings, &none.manifests,
                               &none.logs, &none.settings, &none.database}) {
    EXPECT_EQ(*s, "");
  }
  none.ensure();
}

// Every folder ends 0700 whatever the umask and whatever mode an existing one
// had; missing parents are made too.
TEST(Paths, EnsureMakesOwnerOnlyFolders) {
  struct Row {
    const char* name;
    mode_t umask;
    int existingMode;  // of an existing models/ and logs/; 0: none exist
  };
  const Row rows[] = {
      {"fresh, umask 022", 022, 0},
      {"fresh, umask 0", 0, 0},
      {"existing 0755 corrected", 022, 0755},
      {"existing 0777 corrected", 0, 0777},
      {"existing 0500 corrected", 022, 0500},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempFolder tmp;
    const Paths p = Paths::at(tmp.path + "/a/b/Kelvo");
    if (row.existingMode != 0) {
      ASSERT_EQ(::mkdir((tmp.path + "/a").c_str(), 0755), 0);
      ASSERT_EQ(::mkdir((tmp.path + "/a/b").c_str(), 0755), 0);
      ASSERT_EQ(::mkdir(p.support.c_str(), 0755), 0);
      for (const std::string* f : {&p.models, &p.logs}) {
        ASSERT_EQ(::mkdir(f->c_str(), 0700), 0);
        ASSERT_EQ(::chmod(f->c_str(), static_cast<mode_t>(row.existingMode)), 0);
      }
    }
    const mode_t old = ::umask(row.umask);
    p.ensure();
    ::umask(old);
    for (const std::string* f : {&p.support, &p.models, &p.recordings, &p.manifests, &p.logs}) {
      SCOPED_TRACE(*f);
      EXPECT_TRUE(isFolder(*f));
      EXPECT_EQ(modeOf(*f), 0700);
    }
    EXPECT_FALSE(isFolder(p.settings));
    EXPECT_FALSE(isFolder(p.database));
  }
}

// A folder that cannot be made is skipped and the next one tried; a support
// folder that cannot be made at all leaves nothing behind, and nothing fails.
TEST(Paths, EnsureIgnoresWhatItCannotMake) {
  TempFolder tmp;
  {
    SCOPED_TRACE("a file where models/ belongs");
    const Paths p = Paths::at(tmp.path + "/Kelvo");
    ASSERT_EQ(::mkdir(p.support.c_str(), 0700), 0);
    writeFile(p.models, "not a folder");
    ASSERT_EQ(::chmod(p.models.c_str(), 0644), 0);
    p.ensure();
    EXPECT_FALSE(isFolder(p.models));
    EXPECT_EQ(modeOf(p.models), 0644) << "a file in a folder's place keeps its mode";
    for (const std::string* f : {&p.recordings, &p.manifests, &p.logs}) {
      SCOPED_TRACE(*f);
      EXPECT_TRUE(isFolder(*f));
    }
  }
  {
    SCOPED_TRACE("the support folder's parent is a file");
    const std::string file = tmp.path + "/plain";
    writeFile(file, "x");
    const Paths p = Paths::at(file + "/Kelvo");
    p.ensure();
    for (const std::string* f : {&p.support, &p.models, &p.recordings, &p.manifests, &p.logs}) {
      EXPECT_EQ(modeOf(*f), -1) << *f;
    }
  }
}

}  // namespace
}  // namespace kelvo::app
