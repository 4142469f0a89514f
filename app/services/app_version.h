// app_version.h: the application's version and build commit.
//
//   appVersion()   // "0.3.1": the CMake project version
//   appCommit()    // "1a2b3c4d5e6f": the commit the program was built from
//
// Both come from a file the build writes at every build (cmake/app_version.cmake)
// and stands in for the bundle's information dictionary: appVersion is its
// version text, else "0.1.0"; appCommit its commit text, else "unknown" (a
// build outside a git checkout, or without git). The page's application
// information, the support report, the model store's User-Agent and the
// update check show them.
//
// Fixed for the life of the process; may be called from any thread.
#pragma once

#include <string>

namespace kelvo::app {

const std::string& appVersion();
const std::string& appCommit();

}  // namespace kelvo::app
