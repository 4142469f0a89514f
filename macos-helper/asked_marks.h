// asked_marks.h: the marks that say the helper has asked the user for a
// permission.
//
// A key file in the user's configuration folder:
//
//   $XDG_CONFIG_HOME/app.tevora.macos-helper/defaults.ini   (XDG_CONFIG_HOME absolute)
//   $HOME/.config/app.tevora.macos-helper/defaults.ini      (otherwise)
//
//   [app.tevora.macos-helper]
//   asked.screen=true
//   asked.accessibility=true
//
// The marks outlive the process; nothing in the helper clears them. When
// there is no configuration folder (neither variable usable) or the file
// cannot be written, the marks live in this process's memory instead. Reads
// and writes of the file are serialised within the process, and the file is
// replaced whole (written beside it, then renamed).
#pragma once

#include <string>

namespace kelvo::helper {

std::string askedMarksFile();  // empty when there is no configuration folder

bool askedMark(const std::string& which);
void setAskedMark(const std::string& which);

}  // namespace kelvo::helper
