// support_folder.h: the one support folder of every Kelvo program.
//
// The application keeps its settings, database, models, recordings and logs
// there; the engine's `verify` looks for model folders in its "models"; the
// voice process keeps its data in its "voice". All of them resolve it here:
//
//   1. $KELVO_SUPPORT when set and not empty (tests and special set-ups);
//   2. else $XDG_DATA_HOME/Kelvo when XDG_DATA_HOME is an absolute path (the
//      base-directory rules say a relative one is to be ignored);
//   3. else $HOME/.local/share/Kelvo when HOME is set and not empty;
//   4. else none: the empty text. Callers then have no folder and must not
//      make paths from it (no "/models" at the root of the file system).
//
//   std::string support = kelvo::platform::support_folder();
//   if (!support.empty()) models = support + "/models";
//
// Nothing is created or checked on disk; the environment is read at each call.
#pragma once

#include <string>

namespace kelvo::platform {

// The support folder from this process's environment (rules above).
std::string support_folder();

// The same rules over given values; a null pointer is an unset variable.
std::string support_folder_of(const char* kelvo_support, const char* xdg_data_home,
                              const char* home);

}  // namespace kelvo::platform
