// app_version.cpp: the version texts with their fallbacks.
#include "app/services/app_version.h"

namespace kelvo::app {

// Written by the build (cmake/app_version.cmake); empty when it knows none.
extern const char kBuildVersion[];
extern const char kBuildCommit[];

const std::string& appVersion() {
  static const std::string version = kBuildVersion[0] != '\0' ? kBuildVersion : "0.1.0";
  return version;
}

const std::string& appCommit() {
  static const std::string commit = kBuildCommit[0] != '\0' ? kBuildCommit : "unknown";
  return commit;
}

}  // namespace kelvo::app
