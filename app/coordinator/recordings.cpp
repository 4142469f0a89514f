// recordings.cpp: the recordings folder's files by run, closing open
// recordings, and pruning by age.
//
// A run's recording is <recordings>/<run, "/" as "_">.jsonl, one event per
// line. Paths are compared in their lexically normal form. Pruning removes
// only files ending in ".jsonl" directly in the folder, never the recording
// of the chat run in progress; a file whose modification time cannot be read
// counts as old.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "app/coordinator/coordinator.h"
#include "app/services/identifiers.h"

namespace kelvo::app {
namespace {

namespace fs = std::filesystem;

std::string standardized(const std::string& path) {
  return fs::path(path).lexically_normal().string();
}

// Seconds since 1970 of the file's last content change.
std::optional<double> modified(const fs::path& file) {
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  return static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
}

}  // namespace

std::string Coordinator::recordingURL(const std::string& run) const {
  std::string name = run;
  std::replace(name.begin(), name.end(), '/', '_');
  return setup_.paths.recordings + "/" + name + ".jsonl";
}

void Coordinator::closeRecording(const std::string& path) {
  const auto found = recordingHandles_.find(standardized(path));
  if (found == recordingHandles_.end()) return;
  const int fd = found->second;
  recordingHandles_.erase(found);
  ::fsync(fd);
  ::close(fd);
}

void Coordinator::closeAllRecordings() {
  std::map<std::string, int> taken;
  taken.swap(recordingHandles_);
  for (const auto& [path, fd] : taken) {
    ::fsync(fd);
    ::close(fd);
  }
}

std::int64_t Coordinator::deleteRecordings(std::optional<std::int64_t> days) {
  std::set<std::string> kept;
  for (const auto& [run, info] : runs_) kept.insert(standardized(info.recording));
  std::optional<double> cutoff;
  if (days) cutoff = now() - static_cast<double>(*days) * 86'400.0;

  std::error_code error;
  fs::directory_iterator it(setup_.paths.recordings, error);
  if (error) return 0;
  std::vector<fs::path> old;
  for (const fs::directory_entry& entry : it) {
    const fs::path& file = entry.path();
    if (file.extension() != ".jsonl" || entry.is_directory(error)) continue;
    if (kept.count(standardized(file.string())) != 0) continue;
    if (cutoff) {
      const std::optional<double> when = modified(file);
      if (when && *when >= *cutoff) continue;
    }
    old.push_back(file);
  }
  std::int64_t removed = 0;
  for (const fs::path& file : old) {
    closeRecording(file.string());
    if (fs::remove(file, error)) ++removed;
  }
  if (removed > 0) {
    std::string line = "deleted " + std::to_string(removed) + " recording(s)";
    if (days) line += " older than " + std::to_string(*days) + " days";
    say(line);
  }
  return removed;
}

}  // namespace kelvo::app
