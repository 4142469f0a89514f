// legacy_doc.cpp: the binary Word format (".doc") through a Debian converter
// when one is installed: antiword, else catdoc.
//
// The bytes go to a private temporary file (mode 0600, removed afterwards);
// the converter runs as a child process with that path, no input, its errors
// discarded and its output read through a pipe for at most kConverterSeconds
// and kMaxFileBytes bytes. A converter that is missing, fails or is too slow
// (it is killed) gives none, and the caller answers "legacy_doc". The output
// is decoded like a plain-text file.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "app/coordinator/attachments/attached_files.h"
#include "app/coordinator/attachments/document_text.h"
#include "app/coordinator/attachments/plain_text.h"

extern char** environ;

namespace kelvo::app::AttachedFiles {
namespace {

constexpr int kConverterSeconds = 10;

// A temporary file holding `bytes`, removed when this goes.
class TempFile {
 public:
  explicit TempFile(std::string_view bytes) {
    const char* dir = std::getenv("TMPDIR");
    path_ = std::string(dir && *dir ? dir : "/tmp") + "/kelvo-doc-XXXXXX";
    const int fd = ::mkostemp(path_.data(), O_CLOEXEC);
    if (fd < 0) {
      path_.clear();
      return;
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (done != bytes.size()) {
      ::unlink(path_.c_str());
      path_.clear();
    }
  }
  ~TempFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  const std::string& path() const { return path_; }  // empty when it could not be made

 private:
  std::string path_;
};

}  // namespace

std::optional<std::string> runConverter(const std::vector<std::string>& argv, std::string_view bytes,
                                        int timeoutMs) {
  TempFile file(bytes);
  if (file.path().empty() || argv.empty()) return std::nullopt;
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(const_cast<char*>(file.path().c_str()));
  args.push_back(nullptr);

  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    return std::nullopt;
  }

  std::string text;
  bool complete = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{out[0], POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char buf[65536];
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    if (n == 0) {
      complete = true;
      break;
    }
    text.append(buf, static_cast<std::size_t>(std::min<std::size_t>(
                         static_cast<std::size_t>(n), kMaxFileBytes - text.size())));
    if (text.size() >= kMaxFileBytes) {
      complete = true;  // enough text: the rest is cut like any long file
      break;
    }
  }
  ::close(out[0]);
  ::kill(pid, SIGKILL);  // harmless when it has exited; it is still ours until reaped
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  const bool exitedWell = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  const bool cutShort = text.size() >= kMaxFileBytes;
  if (!complete || (!exitedWell && !cutShort)) return std::nullopt;
  return plainText(text, cutShort);
}

std::optional<std::string> docText(std::string_view bytes) {
  static const std::vector<std::vector<std::string>> kConverters = {
      {"antiword", "-m", "UTF-8.txt", "-w", "0"},
      {"catdoc", "-d", "utf-8", "-w"},
  };
  for (const std::vector<std::string>& converter : kConverters) {
    if (std::optional<std::string> t = runConverter(converter, bytes, kConverterSeconds * 1000)) {
      return t;
    }
  }
  return std::nullopt;
}

}  // namespace kelvo::app::AttachedFiles
