// paths.cpp: the support folder's locations and their creation.
#include "app/services/paths.h"

#include <sys/stat.h>

#include <cerrno>

#include "platform/folders/support_folder.h"

namespace kelvo::app {
namespace {

// mkdir -p with mode 0700 for every folder it makes. Errors are left for the
// caller to ignore: the chmod that follows fails too when this did.
void makeFolders(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) return;
  if (errno != ENOENT) return;
  const std::string::size_type slash = path.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return;
  makeFolders(path.substr(0, slash));
  ::mkdir(path.c_str(), 0700);
}

}  // namespace

Paths Paths::at(const std::string& support) {
  Paths p;
  if (support.empty()) return p;
  p.support = support;
  p.models = support + "/models";
  p.recordings = support + "/recordings";
  p.manifests = support + "/manifests";
  p.logs = support + "/logs";
  p.settings = support + "/settings.json";
  p.database = support + "/kelvo.sqlite";
  return p;
}

const Paths& Paths::shared() {
  static const Paths paths = at(platform::support_folder());
  return paths;
}

void Paths::ensure() const {
  for (const std::string* folder : {&support, &models, &recordings, &manifests, &logs}) {
    if (folder->empty()) continue;
    makeFolders(*folder);
    // Only a folder is corrected: a file standing in a folder's place keeps
    // its mode (and the folder's users fail on it).
    struct stat st;
    if (::stat(folder->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) ::chmod(folder->c_str(), 0700);
  }
}

}  // namespace kelvo::app
