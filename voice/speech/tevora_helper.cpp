// tevora_helper.cpp: see tevora_helper.h.
#include "voice/speech/tevora_helper.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "engine/protocol/json/unicode.h"
#include "voice/speech/json_line.h"
#include "voice/speech/line_reader.h"

#ifndef KELVO_BUILD_BIN_DIR
#error "KELVO_BUILD_BIN_DIR must name the build's program folder"
#endif

extern char** environ;

namespace kelvo::tevora_helper {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kReadBuffer = 8192;
constexpr const char* kReaderName = "tevora-macos-he";  // "tevora-macos-helper" cut to 15 bytes

constexpr const char* kUnavailable = "The helper is unavailable";
constexpr const char* kNotInstalled = "The macOS helper is not installed";
constexpr const char* kStopped = "The helper stopped";
constexpr const char* kTimedOut = "The helper did not answer in time";

HelperFailure failure(std::string code, std::string message) {
  return HelperFailure{std::move(code), std::move(message), std::nullopt};
}

bool regular_file(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<fs::path> own_folder() {
  char exe[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return std::nullopt;
  const fs::path self(std::string(exe, static_cast<std::size_t>(n)));
  if (!self.has_parent_path()) return std::nullopt;
  return self.parent_path();
}

void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGPIPE, &action, nullptr);
  });
}

// The one-shot channel on which a call waits for its reply.
class Channel {
 public:
  void send(json::Value reply) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (done_) return;
      reply_ = std::move(reply);
      done_ = true;
    }
    cv_.notify_all();
  }
  void close() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
  }
  // The reply; none when the channel closed. `timed_out` when the deadline
  // passed first.
  std::optional<json::Value> wait_until(Clock::time_point deadline, bool& timed_out) {
    std::unique_lock<std::mutex> lock(mutex_);
    timed_out = !cv_.wait_until(lock, deadline, [&] { return done_; });
    return std::move(reply_);
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;                 // guarded by mutex_
  std::optional<json::Value> reply_;  // guarded by mutex_
};

// What a helper's callers and its reader thread share.
struct Shared {
  speech::BreakableMutex pending_mutex;
  std::map<std::uint64_t, std::shared_ptr<Channel>> pending;  // guarded by pending_mutex
  std::atomic<bool> alive{true};
};

// One reply line: handed to the call that waits for its `id`.
void deliver(std::string_view line, Shared& shared) {
  json::Value reply;
  if (!json::parse(line, reply) || !reply.is_object()) return;
  const json::Value& id = reply["id"];
  if (!id.is_integral() || id.as_int(-1) < 0) return;
  std::shared_ptr<Channel> channel;
  {
    auto held = shared.pending_mutex.lock();
    if (held.broken()) return;
    auto it = shared.pending.find(static_cast<std::uint64_t>(id.as_int(0)));
    if (it == shared.pending.end()) return;  // nobody waits: dropped
    channel = std::move(it->second);
    shared.pending.erase(it);
  }
  channel->send(std::move(reply));
}

// The reader thread of one helper: owns `fd`, the read end of its output.
void read_replies(int fd, std::shared_ptr<Shared> shared) {
  speech::read_lines(fd, kReadBuffer, true, [&](std::string_view line) {
    if (!speech::valid_utf8(line)) return false;  // ends the reading like the end of output
    deliver(line, *shared);
    return true;
  });
  ::close(fd);
  shared->alive.store(false);
  std::map<std::uint64_t, std::shared_ptr<Channel>> waiting;
  {
    auto held = shared->pending_mutex.lock();
    if (held.broken()) return;
    waiting.swap(shared->pending);
  }
  for (auto& [id, channel] : waiting) channel->close();
}

enum class Wrote { kAll, kFailed, kTimedOut };

// Writes all of `data` to the non-blocking `fd` by `deadline`.
Wrote write_all(int fd, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const auto left = deadline - Clock::now();
      if (left <= Clock::duration::zero()) return Wrote::kTimedOut;
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, static_cast<int>(std::min<long long>(ms, INT_MAX))) < 0 && errno != EINTR) {
        return Wrote::kFailed;
      }
      continue;  // a closed reader shows as EPIPE on the next write
    }
    return Wrote::kFailed;
  }
  return Wrote::kAll;
}

Clock::time_point deadline_after(std::chrono::nanoseconds limit) {
  constexpr auto kLongest = std::chrono::hours(24 * 365);
  if (limit < std::chrono::nanoseconds::zero()) limit = std::chrono::nanoseconds::zero();
  return Clock::now() + std::min<std::chrono::nanoseconds>(limit, kLongest);
}

}  // namespace

// A running helper. Owned by the slot alone, so dropping it from the slot
// always ends the process.
struct Helper::Process {
  pid_t pid = -1;
  int input = -1;           // write end of its standard input, non-blocking
  std::uint64_t number = 0;  // its start number
  std::shared_ptr<Shared> shared;

  Process() = default;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  // Kills the helper and waits for it (errors ignored); never asks it to
  // exit gracefully.
  ~Process() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    if (input >= 0) ::close(input);
  }
};

std::optional<fs::path> path() {
  if (const char* chosen = std::getenv("TEVORA_MACOS_HELPER")) {
    if (regular_file(chosen)) return fs::path(chosen);
    return std::nullopt;
  }
  if (auto folder = own_folder()) {
    const fs::path beside = *folder / kHelperProgram;
    if (regular_file(beside)) return beside;
  }
  const fs::path built = fs::path(KELVO_BUILD_BIN_DIR) / kHelperProgram;
  if (regular_file(built)) return built;
  return std::nullopt;
}

bool Helper::present() { return path().has_value(); }

Helper::Helper() = default;
Helper::Helper(fs::path explicit_path) : explicit_path_(std::move(explicit_path)) {}

Helper::~Helper() {
  std::unique_ptr<Process> last;
  {
    auto held = slot_mutex_.lock();
    last.swap(slot_);
  }
}

std::uint64_t Helper::running() {
  auto held = slot_mutex_.lock();
  if (held.broken() || !slot_ || !slot_->shared->alive.load()) return 0;
  return slot_->number;
}

std::optional<HelperFailure> Helper::start_locked() {
  slot_.reset();  // a helper that is no longer alive is ended first
  std::optional<fs::path> exe;
  if (explicit_path_ && regular_file(*explicit_path_)) {
    exe = explicit_path_;
  } else {
    exe = path();
  }
  if (!exe) return failure("absent", kNotInstalled);

  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return failure("absent", std::strerror(errno));
  if (::pipe2(out, O_CLOEXEC) != 0) {
    const int e = errno;
    ::close(in[0]);
    ::close(in[1]);
    return failure("absent", std::strerror(e));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // No other descriptor of this process reaches the helper, whether or not
  // whoever opened it asked for close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::string program = exe->string();
  char* argv[] = {program.data(), nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    return failure("absent", std::strerror(rc));
  }
  auto process = std::make_unique<Process>();
  process->pid = pid;
  process->input = in[1];
  process->number = starts_.load() + 1;
  process->shared = std::make_shared<Shared>();
  ::fcntl(in[1], F_SETFL, ::fcntl(in[1], F_GETFL) | O_NONBLOCK);
  try {
    std::thread reader(read_replies, out[0], process->shared);
    ::pthread_setname_np(reader.native_handle(), kReaderName);
    reader.detach();
  } catch (const std::system_error& e) {
    ::close(out[0]);
    return failure("absent", e.what());  // `process` goes, which ends the helper
  }
  starts_.fetch_add(1);
  slot_ = std::move(process);
  return std::nullopt;
}

CallResult Helper::call(std::string_view op, const json::Value& request, std::chrono::nanoseconds limit) {
  ignore_sigpipe();
  const std::uint64_t id = next_id_.fetch_add(1) + 1;
  std::string line;
  try {
    // set() replaces the last same-named member, the one the writer keeps.
    json::Value object = request.is_object() ? request : json::Value::object();
    object.set("id", id);
    object.set("op", op);
    line.reserve(128);
    speech::write_compact(line, object);
    line += '\n';
  } catch (const std::exception& e) {
    return {failure("request", e.what()), 0};
  }

  std::shared_ptr<Channel> channel = std::make_shared<Channel>();
  std::shared_ptr<Shared> shared;
  std::uint64_t number = 0;
  Clock::time_point deadline;
  std::unique_ptr<Process> ended;  // dropped after the slot lock
  {
    auto held = slot_mutex_.lock();
    if (held.broken()) return {failure("stopped", kUnavailable), 0};
    if (!slot_ || !slot_->shared->alive.load()) {
      if (auto f = start_locked()) return {std::move(*f), 0};
    }
    shared = slot_->shared;
    number = slot_->number;
    {
      auto pending = shared->pending_mutex.lock();
      if (pending.broken()) return {failure("stopped", kUnavailable), number};
      shared->pending[id] = channel;
    }
    deadline = deadline_after(limit);
    switch (write_all(slot_->input, line, deadline)) {
      case Wrote::kAll:
        break;
      case Wrote::kFailed:
        shared->alive.store(false);
        return {failure("stopped", kStopped), number};
      case Wrote::kTimedOut:
        ended.swap(slot_);  // a helper that stopped reading is ended
        break;
    }
  }
  if (ended) return {failure("timeout", kTimedOut), number};

  bool timed_out = false;
  std::optional<json::Value> reply = channel->wait_until(deadline, timed_out);
  if (reply) {
    const json::Value& ok = (*reply)["ok"];
    if (ok.is_bool() && ok.as_bool(false)) return {std::move(*reply), number};
    const json::Value& code = (*reply)["code"];
    const json::Value& message = (*reply)["error"];
    const json::Value& which = (*reply)["which"];
    HelperFailure f{code.is_string() ? code.as_string() : "failed",
                    message.is_string() ? message.as_string() : "The helper failed", std::nullopt};
    if (which.is_string()) f.which = which.as_string();
    return {std::move(f), number};
  }
  if (!timed_out) return {failure("stopped", kStopped), number};
  {
    auto pending = shared->pending_mutex.lock();
    if (!pending.broken()) shared->pending.erase(id);
  }
  {
    auto held = slot_mutex_.lock();
    // Only the helper this call wrote to is ended; a newer one that replaced
    // it serves other calls.
    if (!held.broken() && slot_ && slot_->number == number) ended.swap(slot_);
  }
  return {failure("timeout", kTimedOut), number};
}

}  // namespace kelvo::tevora_helper
