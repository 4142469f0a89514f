// child_process.h: a child program on three pipes, watched by one thread.
//
//   ChildProcess::Handlers h;
//   h.output = [](std::string bytes) { ... };          // its standard output
//   h.errors = [](std::string bytes) { ... };          // its standard error
//   h.exited = [](ChildProcess::Exit e) { ... };       // once, after the last bytes
//   std::string why;
//   std::shared_ptr<ChildProcess> p = ChildProcess::start(path, {"--mock"}, h, why);
//   write_frame(p->input()->fd, text);                // any thread
//   p->terminate();                                    // SIGTERM, while not reaped
//
// The child is made with posix_spawn. Its standard input, output and error
// are new pipes; every pipe end this process keeps is close-on-exec, so no
// other child (the voice process, a doctor run, the next engine) inherits
// one, and the child itself holds only its own three ends on 0, 1 and 2. It
// inherits this process's environment and working folder, starts with no
// signal blocked and every signal at its default action (this process
// ignores SIGPIPE, which an exec would otherwise pass on).
//
// One watcher thread per child reads both output pipes as bytes arrive and
// hands them over as they came (chunks of at most 64 KiB, never empty), then,
// once both pipes ended or the child exited (a pidfd tells, so a grandchild
// holding the pipes cannot hide the exit), reads what is left, reaps the
// child and calls `exited`. All three handlers run on the watcher thread, in
// that order; nothing is called after `exited`.
//
// Signals reach only this child: a signal is sent only while the child has
// not been reaped, under the same lock as the reaping, so its process
// identifier can never belong to another process by then.
//
// Destroying the handle kills a child that still runs (SIGKILL), waits for
// the watcher (and so for the reaping) and closes the output pipes: nothing
// is left behind. It must not be destroyed from one of its own handlers.
// The input pipe is shared (`input()`): it closes with its last holder.
#pragma once

#include <sys/types.h>

#include <csignal>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kelvo::app {

// The folder of this program (from /proc/self/exe; "." when it cannot be
// read): the child programs, kelvo-engine and kelvo-voice, are installed
// beside it.
std::string programFolder();

// An open file descriptor, closed when the last holder lets go.
struct Descriptor {
  explicit Descriptor(int fd_) : fd(fd_) {}
  ~Descriptor();
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  const int fd;
};

// Logs the lines of one chunk of a child's standard error as `prefix` +
// line: split at line feeds, empty lines left out, and a line that is not
// valid UTF-8 dropped alone. Pipe reads join and split writes at random, so
// a chunk is no unit of the child's output: one bad line never takes the
// good lines that happened to arrive with it.
void logErrorLines(const std::function<void(std::string)>& log, std::string_view prefix,
                   std::string_view chunk);

class ChildProcess {
 public:
  // How the child ended: its exit status, or the signal that ended it.
  struct Exit {
    bool signaled = false;
    int status = 0;  // exit status, or the signal number when signaled
  };

  struct Handlers {
    std::function<void(std::string)> output;  // bytes of its standard output
    std::function<void(std::string)> errors;  // bytes of its standard error
    std::function<void(Exit)> exited;
  };

  // Starts `program` with `args` as argv[1..] (argv[0] is `program`). On
  // failure returns null and sets `error` to the system's description ("No
  // such file or directory", ...); nothing is left open then.
  static std::shared_ptr<ChildProcess> start(const std::string& program,
                                             const std::vector<std::string>& args,
                                             Handlers handlers, std::string& error);

  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // The write end of its standard input.
  const std::shared_ptr<Descriptor>& input() const { return input_; }

  // True until the child has been reaped (it may have exited just now).
  bool running() const;

  // Waits until the child has been reaped and `exited` has returned. Not
  // from one of its own handlers.
  void waitForExit();

  // SIGTERM or SIGKILL; false when the child was already reaped.
  bool terminate() { return signal(SIGTERM); }
  bool kill() { return signal(SIGKILL); }

 private:
  ChildProcess() = default;
  bool signal(int number);
  void watch();  // the watcher thread's body

  pid_t pid_ = -1;
  std::shared_ptr<Descriptor> input_;
  int output_ = -1;  // read ends, non-blocking; owned by the watcher
  int errors_ = -1;
  int pidfd_ = -1;   // -1 when the kernel has no pidfd
  Handlers handlers_;

  mutable std::mutex mu_;
  bool reaped_ = false;  // guarded by mu_
  std::thread watcher_;
};

}  // namespace kelvo::app
