// recordings.cpp: the recordings folder's files by run: appending, closing,
// reading, pruning by age, import and export.
//
// A run's recording is <recordings>/<run, "/" as "_">.jsonl: UTF-8, one
// compact JSON object per line (members in their stored order, "/" not
// escaped), every line ending in one line feed, no blank lines, in the order
// the events arrived or were made. The first line creates the file and opens
// it; the descriptor stays open (appending, unbuffered: one write per event)
// until the run's file is closed, which flushes it to disk. Paths are
// compared in their lexically normal form. Pruning removes
// only files ending in ".jsonl" directly in the folder, never the recording
// of the chat run in progress; a file whose modification time cannot be read
// counts as old.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <cstring>

#include "app/coordinator/attachments/attached_files.h"
#include "app/coordinator/coordinator.h"
#include "app/services/identifiers.h"
#include "app/services/json_text.h"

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

void Coordinator::appendRecording(const std::string& path, const json::Value& event) {
  std::string line = jsonString(event);
  if (line == "null" && !event.is_null()) return;  // not writable as JSON
  line += '\n';
  const std::string key = standardized(path);
  auto found = recordingHandles_.find(key);
  if (found == recordingHandles_.end()) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;  // dropped; the next line tries again
    found = recordingHandles_.emplace(key, fd).first;
  }
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(found->second, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      say(std::string("recording write failed: ") + std::strerror(n < 0 ? errno : EIO));
      return;
    }
    done += static_cast<std::size_t>(n);
  }
}

json::Value Coordinator::readRecording(const std::string& path) {
  json::Value events = json::Value::array();
  std::ifstream in(path, std::ios::binary);
  if (!in) return events;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + start, end - start);
    if (!line.empty()) {
      if (std::optional<json::Value> v = parseJSON(line)) events.push(std::move(*v));
    }
    start = end + 1;
  }
  return events;
}

void Coordinator::importRecording(AttachedFiles::OpenPanel& panel, PageReply reply) {
  AttachedFiles::PanelRequest request;
  request.message = "Choose a recording (.jsonl) to replay";
  request.extensions = {"jsonl", "json", "txt"};
  panel.choose(request, [reply = std::move(reply)](
                            std::optional<std::vector<std::filesystem::path>> chosen) {
    json::Value out = json::Value::object();
    if (chosen && !chosen->empty()) {
      out.set("name", chosen->front().filename().string());
      out.set("events", readRecording(chosen->front().string()));
    }
    reply(std::move(out), std::nullopt);
  });
}

void Coordinator::exportRecordings(AttachedFiles::OpenPanel& panel, PageReply reply) {
  AttachedFiles::PanelRequest request;
  request.folders = true;
  request.prompt = "Export";
  panel.choose(request, [folder = setup_.paths.recordings, reply = std::move(reply)](
                            std::optional<std::vector<std::filesystem::path>> chosen) {
    if (!chosen || chosen->empty()) return reply(json::Value::object(), std::nullopt);
    const fs::path target = chosen->front();
    std::error_code error;
    std::int64_t copied = 0;
    fs::directory_iterator it(folder, error);
    if (!error) {
      for (const fs::directory_entry& entry : it) {
        if (entry.path().extension() != ".jsonl" || entry.is_directory(error)) continue;
        std::error_code failed;
        if (fs::copy_file(entry.path(), target / entry.path().filename(),
                          fs::copy_options::none, failed)) {
          ++copied;
        }
      }
    }
    json::Value out = json::Value::object();
    out.set("count", copied);
    reply(std::move(out), std::nullopt);
  });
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
