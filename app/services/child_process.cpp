// child_process.cpp: posix_spawn on close-on-exec pipes, and the watcher.
#include "app/services/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "app/services/json_text.h"

// Runs a program on three pipes and passes on its output until it ends. start() spawns the child,
// keeps the parent's pipe ends and launches watch() on a thread, which polls, drains, reaps and
// reports the exit. signal() and the reaping share mu_ and reaped_. The destructor kills, joins
// the thread and only then closes the descriptors that thread was using.
extern char** environ;

namespace kelvo::app {

void logErrorLines(const std::function<void(std::string)>& log, std::string_view prefix,
                   std::string_view chunk) {
  std::size_t from = 0;
  while (from < chunk.size()) {
    std::size_t end = chunk.find('\n', from);
    if (end == std::string_view::npos) end = chunk.size();
    const std::string_view line = chunk.substr(from, end - from);
    if (!line.empty() && validUtf8(line)) log(std::string(prefix) + std::string(line));
    // Skips the line feed. For "a\n\nb" from goes 0, 2, 3, 5: the empty line at 2 is not logged,
    // and 5 is past the size of 4, which ends the loop.
    from = end + 1;
  }
}
namespace {

constexpr std::size_t kChunkBytes = 65536;

void closeIfOpen(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Reads what `fd` has now and hands it on. False once the pipe has ended
// (end of file or an error other than "nothing yet"); the descriptor is then
// closed and set to -1.
bool readSome(int& fd, const std::function<void(std::string)>& handler) {
  char buffer[kChunkBytes];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got > 0) {
      // Without a handler the bytes are still read and dropped, so the child does not block on a
      // full pipe.
      if (handler) handler(std::string(buffer, static_cast<std::size_t>(got)));
      return true;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    closeIfOpen(fd);
    return false;
  }
}

// Everything still in a pipe, without waiting.
void readRest(int& fd, const std::function<void(std::string)>& handler) {
  while (fd >= 0) {
    pollfd p{fd, POLLIN, 0};
    // Timeout 0: a grandchild may still hold the write end, and then end of file would not come.
    if (::poll(&p, 1, 0) <= 0) return;
    if (!readSome(fd, handler)) return;
  }
}

}  // namespace

std::string programFolder() {
  char link[4096];
  const ssize_t n = ::readlink("/proc/self/exe", link, sizeof link);
  // readlink cuts a long path without an error, so a result that fills the buffer counts as
  // truncated.
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof link) return ".";
  const std::string path(link, static_cast<std::size_t>(n));
  const std::size_t cut = path.rfind('/');
  return cut == std::string::npos ? "." : path.substr(0, cut);
}

Descriptor::~Descriptor() {
  if (fd >= 0) ::close(fd);
}

std::shared_ptr<ChildProcess> ChildProcess::start(const std::string& program,
                                                  const std::vector<std::string>& args,
                                                  Handlers handlers, std::string& error) {
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
      ::pipe2(err, O_CLOEXEC) != 0) {
    // Taken before the closes, which could change errno.
    error = std::strerror(errno);
    for (int* p : {in, out, err}) {
      closeIfOpen(p[0]);
      closeIfOpen(p[1]);
    }
    return nullptr;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 onto 0, 1 and 2 clears close-on-exec on the copies only.
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  // The parent closes its own out[1] and err[1] after the spawn; while it held them, the pipes
  // could not reach end of file.
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    error = std::strerror(rc);
    ::close(in[1]);
    ::close(out[0]);
    ::close(err[0]);
    return nullptr;
  }

  std::shared_ptr<ChildProcess> child(new ChildProcess());
  child->pid_ = pid;
  child->input_ = std::make_shared<Descriptor>(in[1]);
  child->output_ = out[0];
  child->errors_ = err[0];
  ::fcntl(out[0], F_SETFL, ::fcntl(out[0], F_GETFL) | O_NONBLOCK);
  ::fcntl(err[0], F_SETFL, ::fcntl(err[0], F_GETFL) | O_NONBLOCK);
#ifdef SYS_pidfd_open
  // Close-on-exec by definition; -1 (ENOSYS) on kernels before 5.3.
  child->pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#endif
  child->handlers_ = std::move(handlers);
  // The raw pointer keeps the thread from owning the child; the destructor joins it before the
  // members go. The fields watch() uses are set before this line.
  child->watcher_ = std::thread([raw = child.get()] { raw->watch(); });
  return child;
}

ChildProcess::~ChildProcess() {
  signal(SIGKILL);
  waitForExit();
  closeIfOpen(output_);
  closeIfOpen(errors_);
  closeIfOpen(pidfd_);
}

void ChildProcess::waitForExit() {
  if (watcher_.joinable()) watcher_.join();
}

bool ChildProcess::running() const {
  std::lock_guard<std::mutex> lock(mu_);
  return !reaped_;
}

bool ChildProcess::signal(int number) {
  std::lock_guard<std::mutex> lock(mu_);
  // A pid of 0 or -1 would make kill() signal a whole group or every permitted process.
  if (reaped_ || pid_ <= 0) return false;
  return ::kill(pid_, number) == 0;
}

void ChildProcess::watch() {
  bool gone = false;  // the pidfd reported the exit
  while ((output_ >= 0 || errors_ >= 0) && !gone) {
    // poll skips negative descriptors, so an ended pipe or an absent pidfd needs no special case.
    pollfd p[3] = {{output_, POLLIN, 0}, {errors_, POLLIN, 0}, {pidfd_, POLLIN, 0}};
    if (::poll(p, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Tests for any event, not just POLLIN: a hang-up may come alone, and only the read that
    // follows closes the pipe.
    if (p[0].revents != 0) readSome(output_, handlers_.output);
    if (p[1].revents != 0) readSome(errors_, handlers_.errors);
    if (p[2].revents != 0) gone = true;
  }
  readRest(output_, handlers_.output);
  readRest(errors_, handlers_.errors);

  // Wait for the exit without reaping, so that signal() can still tell a
  // running child from a reaped one under the lock; then reap.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 &&
         errno == EINTR) {
  }
  int status = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The child has already exited, so this does not hold the lock for long.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }
  Exit exit;
  // An exit code of 3 gives signaled false and status 3; death by SIGKILL gives true and 9.
  if (WIFSIGNALED(status)) {
    exit.signaled = true;
    exit.status = WTERMSIG(status);
  } else {
    exit.status = WEXITSTATUS(status);
  }
  // Called without mu_, so the handler can use running() or terminate(), which lock it.
  if (handlers_.exited) handlers_.exited(exit);
}

}  // namespace kelvo::app
