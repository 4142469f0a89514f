// system_info.cpp: os-release and uname for `status`.
#include "macos-helper/system_info.h"

#include <sys/utsname.h>

#include <fstream>
#include <sstream>

namespace kelvo::helper {

// Goes line by line and takes only lines with the key at their very first character, so a comment
// or an indented assignment is passed over.
std::string os_release_pretty_name(std::string_view text) {
  constexpr std::string_view kKey = "PRETTY_NAME=";
  std::string value;  // the last assignment wins, as in a shell
  bool found = false;
  while (!text.empty()) {
    const std::size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    // On a last line without a break, npos + 1 would wrap to 0 and substr would return the same
    // text again, so the loop would never end.
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
    if (line.substr(0, kKey.size()) != kKey) continue;
    line.remove_prefix(kKey.size());
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    value.clear();
    found = true;
    char quote = 0;
    if (!line.empty() && (line.front() == '"' || line.front() == '\'')) {
      quote = line.front();
      line.remove_prefix(1);
      // The trim above has already dropped any \r, so a closing quote is the last character here.
      if (!line.empty() && line.back() == quote) line.remove_suffix(1);
    }
    for (std::size_t i = 0; i < line.size(); ++i) {
      const char c = line[i];
      // Outside single quotes a backslash is dropped only before one of these four: \$HOME gives
      // $HOME, while \n keeps both characters.
      if (c == '\\' && quote != '\'' && i + 1 < line.size() &&
          std::string_view("\"\\$`").find(line[i + 1]) != std::string_view::npos) {
        value.push_back(line[++i]);
      } else {
        value.push_back(c);
      }
    }
  }
  return found ? value : std::string();
}

std::string os_version_string(std::string_view pretty_name, std::string_view kernel,
                              std::string_view release) {
  std::string uname_part(kernel);
  if (!release.empty()) {
    if (!uname_part.empty()) uname_part += ' ';
    uname_part += release;
  }
  std::string out(pretty_name);
  if (!out.empty() && !uname_part.empty()) out += "; ";
  out += uname_part;
  return out;
}

std::string os_version() {
  std::string pretty;
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::ifstream in(path, std::ios::binary);
    if (!in) continue;
    std::ostringstream text;
    text << in.rdbuf();
    // A file that opens but has no PRETTY_NAME leaves this empty and still ends the search.
    pretty = os_release_pretty_name(text.str());
    break;  // the first file that exists is the one that counts
  }
  utsname u{};
  if (::uname(&u) != 0) return os_version_string(pretty, "", "");
  return os_version_string(pretty, u.sysname, u.release);
}

bool neural_engine_present() { return false; }

}  // namespace kelvo::helper
