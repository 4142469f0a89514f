// support_folder.cpp: resolving the support folder (rules in the header).
#include "platform/folders/support_folder.h"

#include <cstdlib>

namespace kelvo::platform {

// The choice is kept apart from the environment: this function applies the rules to plain values,
// and support_folder passes it what getenv returns.
std::string support_folder_of(const char* kelvo_support, const char* xdg_data_home,
                              const char* home) {
  if (kelvo_support != nullptr && *kelvo_support != '\0') return kelvo_support;
  // Testing the first character also rejects an empty value, whose first character is the
  // terminator.
  if (xdg_data_home != nullptr && xdg_data_home[0] == '/') {
    return std::string(xdg_data_home) + "/Kelvo";
  }
  if (home != nullptr && *home != '\0') return std::string(home) + "/.local/share/Kelvo";
  return "";
}

std::string support_folder() {
  return support_folder_of(std::getenv("KELVO_SUPPORT"), std::getenv("XDG_DATA_HOME"),
                           std::getenv("HOME"));
}

}  // namespace kelvo::platform
