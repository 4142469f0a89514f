// voice_supervisor.cpp: VoiceSupervisor's process and line protocol (design
// in the header); the page commands are in voice_commands.cpp.
#include "app/services/voice_supervisor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

#include "app/services/json_text.h"
#include "app/services/log.h"
#include "app/services/paths.h"

namespace kelvo::app {
namespace {

// These sentences can reach the user: forward() copies the reply's "error" text into the AppError
// it hands to the page. A failed load is the exception, since loadReplied() puts its own sentence
// in place of the reply's.
constexpr const char* kNotRunning = "Voice is not running.";
constexpr const char* kUnwritable = "Voice could not read that request.";
constexpr const char* kTimeout = "Voice did not answer in time. Try again, or type your answer.";
constexpr const char* kStopped = "Voice stopped unexpectedly. Try again, or type your answer.";
constexpr const char* kCouldNotStart = "Voice could not be started. You can type your answer.";
constexpr const char* kCouldNotLoad =
    "Kelvo could not load the voice models. You can type your answer.";
constexpr const char* kProblem = "Voice reported a problem. You can type your answer.";

constexpr const char* kCoreMLFile = "parakeet-tdt-0.6b-v3/parakeet_v3_vocab.json";
constexpr const char* kRecogniserMarker = "sherpa-onnx-nemo-parakeet-tdt-0.6b-v3-int8/tokens.txt";

// end() hands this to a loop timer. kQuitPoll is a real sleep instead, because shutdown() blocks
// the loop and no timer could fire there.
constexpr double kKillAfterEnd = 1.0;   // s on the loop's clock
constexpr auto kQuitPoll = std::chrono::milliseconds(10);

// Has the same shape as a failed reply from the process, so a completion reads both in one way.
json::Value failure(const char* code, const char* error) {
  json::Value f = json::Value::object();
  f.set("ok", false);
  f.set("code", code);
  f.set("error", error);
  return f;
}

double limitOf(const std::string& op) {
  if (op == "load") return 900;
  if (op == "speak") return 600;
  if (op == "listen" || op == "microphone") return 300;
  return 60;
}

// An integer member: an integral number, or a double with no fraction.
std::optional<std::int64_t> integerOf(const json::Value* v) {
  if (v == nullptr || !v->is_number()) return std::nullopt;
  if (v->is_integral()) return v->as_int(0);
  const double x = v->as_number(0);
  // The bound lies just under 2^53, below which a double holds each integer exactly, and it keeps
  // the cast defined. 7.0 gives 7 and 7.5 gives nothing; NaN fails the first test because it
  // differs from itself, infinity the second.
  if (std::trunc(x) != x || std::fabs(x) > 9.0e15) return std::nullopt;
  return static_cast<std::int64_t>(x);
}

// A member as a log line shows it: a text as it stands, another value as
// JSON, `missing` when it is absent.
std::string printed(const json::Value& object, const char* key, const char* missing) {
  const json::Value* v = object.find(key);
  if (v == nullptr || v->is_null()) return missing;
  return v->is_string() ? v->as_string() : v->dump();
}

bool exists(const std::string& path) {
  struct stat st;
  // A folder passes as well as a file. A stat that fails for another reason, such as a parent
  // folder that may not be searched, counts as absent.
  return ::stat(path.c_str(), &st) == 0;
}

bool isFolder(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Writes all of `bytes`; the error's description, or empty.
std::string writeAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    // A signal interrupted the call before a byte was written, so the same range is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::strerror(errno);
    // A pipe may take only part of the bytes: of 10, a first write of 4 leaves the next one to
    // start at offset 4 with 6 to go.
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

const std::vector<std::string> VoiceSupervisor::languages = {"en"};

std::string userDataFolder() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // A relative or empty value is passed over, and HOME decides.
  if (xdg != nullptr && xdg[0] == '/') return xdg;
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] != '\0') return std::string(home) + "/.local/share";
  return {};
}

std::optional<std::string> voicePackIn(const std::string& support, const std::string& dataHome) {
  std::vector<std::string> coreml;
  if (!support.empty()) coreml.push_back(support + "/voice/coreml");
  if (!dataHome.empty()) coreml.push_back(dataHome + "/app.quorilan.desktop/voice/coreml");
  for (const std::string& folder : coreml) {
    if (exists(folder + "/" + kCoreMLFile)) return folder;
  }
  std::vector<std::string> voice;
  if (!support.empty()) voice.push_back(support + "/voice");
  if (!dataHome.empty()) {
    // The other installation's folder, chosen as the voice process chooses it.
    std::string other;
    for (const char* name :
         {"app.quorilan.desktop", "app.tevora.desktop", "com.quorilan.desktop"}) {
      // `other` keeps the last path tried. With only the tevora folder present the loop stops
      // there, even if that folder lacks the marker; with none present it ends as
      // com.quorilan.desktop/voice, and the marker test below turns it down.
      other = dataHome + "/" + name + "/voice";
      if (isFolder(other)) break;
    }
    voice.push_back(other);
  }
  for (const std::string& folder : voice) {
    if (exists(folder + "/" + kRecogniserMarker)) return folder;
  }
  return std::nullopt;
}

VoiceSupervisor::VoiceSupervisor(MainLoop& loop)
    : VoiceSupervisor(loop, Setup{programFolder() + "/kelvo-voice", Paths::shared().support,
                                  userDataFolder(), [](std::string l) { log(std::move(l)); }}) {}

VoiceSupervisor::VoiceSupervisor(MainLoop& loop, Setup setup)
    : loop_(loop), setup_(std::move(setup)), alive_(std::make_shared<VoiceSupervisor*>(this)) {
  // A write to a process that has gone away must fail with EPIPE, not end
  // the application. Linux has no per-descriptor flag for pipes.
  std::signal(SIGPIPE, SIG_IGN);
}

VoiceSupervisor::~VoiceSupervisor() {
  // Goes first, so that the exit caused by the kill below, and output already posted to the loop,
  // find no supervisor when their tasks run.
  alive_.reset();
  for (auto& [id, p] : pending_) loop_.cancel(p.timer);
  stdin_.reset();
  if (process_) process_->kill();
  process_.reset();  // joins the watcher: the process has been reaped
}

// The lock keeps the small pointer cell alive, not the supervisor. That is enough because tasks
// and destruction share the loop's thread, so the object cannot vanish between the check and the
// start of the task.
MainLoop::Task VoiceSupervisor::guarded(std::function<void(VoiceSupervisor&)> task) {
  return [weak = std::weak_ptr<VoiceSupervisor*>(alive_), task = std::move(task)] {
    if (Alive self = weak.lock()) task(**self);
  };
}

bool VoiceSupervisor::available() const {
  struct stat st;
  // The regular-file test is needed because access() with X_OK also succeeds for a folder that may
  // be searched.
  return ::stat(setup_.executable.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         ::access(setup_.executable.c_str(), X_OK) == 0;
}

std::optional<std::string> VoiceSupervisor::pack() const {
  // The disk is searched on each call and nothing is cached, so models installed while the
  // application runs are found by the next command.
  return voicePackIn(setup_.support, setup_.dataHome);
}

std::optional<AppError> VoiceSupervisor::blocker() const {
  if (!available()) {
    return AppError("voice_unavailable",
                    "Voice is not available in this copy of Kelvo. You can type your answer.");
  }
  if (!pack()) {
    return AppError("voice_not_installed",
                    "The voice models are not installed yet. You can type your answer.");
  }
  return std::nullopt;
}

void VoiceSupervisor::emit(const std::string& type, json::Value fields) {
  if (!onEvent) return;
  // A value that is no object is replaced by an empty one, so the event still goes out with its
  // kind and type.
  if (!fields.is_object()) fields = json::Value::object();
  fields.set("kind", "voice");
  fields.set("type", type);
  onEvent(fields);
}

// ---- start, output, exit -------------------------------------------------

bool VoiceSupervisor::start() {
  if (process_) return true;
  if (quitting_ || !available()) return false;
  buffer_.clear();
  // The handlers are tagged with the new number before generation_ takes it. From 3, they carry 4;
  // a failed start leaves generation_ at 3. Early output does no harm, since it is posted and
  // handled after this function has set 4.
  const std::int64_t gen = generation_ + 1;

  ChildProcess::Handlers h;
  MainLoop& loop = loop_;
  const std::weak_ptr<VoiceSupervisor*> weak = alive_;
  // Runs off the loop's thread, so it takes the loop and a weak pointer, not `this`. The weak
  // pointer is locked only inside the posted task.
  h.output = [&loop, weak, gen](std::string bytes) {
    loop.post([weak, gen, bytes = std::move(bytes)] {
      if (Alive self = weak.lock()) (*self)->received(gen, bytes);
    });
  };
  h.errors = [log = setup_.log](std::string bytes) { logErrorLines(log, "voice: ", bytes); };
  h.exited = [&loop, weak, gen](ChildProcess::Exit exit) {
    loop.post([weak, gen, exit] {
      if (Alive self = weak.lock()) (*self)->exited(gen, exit);
    });
  };
  std::string why;
  std::shared_ptr<ChildProcess> child =
      ChildProcess::start(setup_.executable, {}, std::move(h), why);
  if (!child) {
    setup_.log("voice helper failed to start: " + why);
    return false;
  }
  process_ = std::move(child);
  stdin_ = process_->input();
  generation_ = gen;
  loaded_ = false;
  setup_.log("voice helper started pid " + std::to_string(process_->pid()));
  return true;
}

void VoiceSupervisor::received(std::int64_t generation, const std::string& bytes) {
  if (!process_ || generation != generation_) return;  // a replaced process
  // The kept bytes hold no newline: only the new ones are searched.
  std::size_t nl = bytes.find('\n');
  // Turns a position in the new chunk into one in the joined buffer: with 5 bytes kept and the
  // newline at 3 in the chunk, it is at 8.
  if (nl != std::string::npos) nl += buffer_.size();
  buffer_ += bytes;
  std::size_t from = 0;
  // With "ab\ncd\nef" in the buffer, the rounds hand over "ab" and "cd" and leave `from` at 6. The
  // single erase below then keeps "ef" for the next chunk.
  for (; nl != std::string::npos; from = nl + 1, nl = buffer_.find('\n', from)) {
    line(buffer_.substr(from, nl - from));
    if (!process_ || generation != generation_) return;  // a callback ended it
  }
  buffer_.erase(0, from);
  // Tested after the complete lines are gone, so it measures just the unfinished one. Exactly
  // maxLine bytes are still accepted.
  if (buffer_.size() > maxLine) {
    setup_.log("voice output out of sync; ending the helper");
    buffer_.clear();
    // This only asks the process to stop. process_ stays set, and the pending requests are
    // answered later by exited().
    end(process_);
  }
}

void VoiceSupervisor::line(const std::string& text) {
  const std::optional<json::Value> parsed = parseJSON(text);
  if (!parsed || !parsed->is_object()) {
    setup_.log("voice: unreadable line (" + std::to_string(text.size()) + " bytes)");
    return;
  }
  const json::Value& object = *parsed;
  const json::Value* event = object.find("event");
  // The event test comes first: an object with a string "event" is never matched to a request,
  // even if it carries an id.
  if (event != nullptr && event->is_string()) {
    const std::string name = event->as_string();
    if (name == "listening") {
      const json::Value* active = object.find("active");
      // A "listening" event without a boolean "active" counts as on, while a "speaking" event
      // without a boolean "on" counts as off.
      listening_ = active != nullptr && active->is_bool() ? active->as_bool(true) : true;
    } else if (name == "transcript" || name == "error") {
      listening_ = false;
    } else if (name == "speaking") {
      const json::Value* on = object.find("on");
      speaking_ = on != nullptr && on->is_bool() ? on->as_bool(false) : false;
    }
    json::Value fields = json::Value::object();
    for (const json::Member& m : object.members()) {
      if (m.first != "event") fields.set(m.first, m.second);
    }
    // The flags are updated before this, so an onEvent handler that asks listening() or speaking()
    // sees the state the event announces.
    emit(name, std::move(fields));
    return;
  }
  const std::optional<std::int64_t> id = integerOf(object.find("id"));
  if (!id) return;
  auto it = pending_.find(*id);
  if (it == pending_.end()) return;  // unknown or already timed out: dropped quietly
  Pending p = std::move(it->second);
  // The entry leaves the map before its completion runs. The completion may send a new request,
  // which changes pending_, and a second reply with the same id finds nothing.
  pending_.erase(it);
  loop_.cancel(p.timer);
  p.done(object);
}

void VoiceSupervisor::exited(std::int64_t generation, ChildProcess::Exit exit) {
  if (!process_ || generation != generation_) return;
  setup_.log("voice helper exited status " + std::to_string(exit.status) + " reason " +
             (exit.signaled ? "signal" : "exit"));
  process_.reset();  // the watcher has posted its last task: joins at once
  stdin_.reset();
  buffer_.clear();
  loaded_ = false;
  // Kept aside because the flags must already be clear when the completions below run, yet the
  // events after them depend on the old values.
  const bool wasListening = listening_;
  const bool wasSpeaking = speaking_;
  listening_ = false;
  speaking_ = false;

  std::map<std::int64_t, Pending> failed;
  // A completion may start a new process and send requests to it. Those land in the emptied
  // pending_, so this loop does not fail them too.
  failed.swap(pending_);
  bool listenFailed = false;
  const json::Value reply = failure("voice_stopped", kStopped);
  for (auto& [id, p] : failed) {
    loop_.cancel(p.timer);
    // A pending listen learns of the exit from its own reply. The "error" event below is for a
    // listen already answered, so the page is told once.
    listenFailed = listenFailed || p.op == "listen";
    p.done(reply);
  }
  // While quitting, the pending requests are still answered but no events follow.
  if (quitting_) return;
  if (wasSpeaking) {
    json::Value fields = json::Value::object();
    fields.set("on", false);
    emit("speaking", std::move(fields));
  }
  if (wasListening && !listenFailed) {
    json::Value fields = json::Value::object();
    fields.set("code", "voice_stopped");
    fields.set("message", kStopped);
    emit("error", std::move(fields));
  }
}

// ---- requests ------------------------------------------------------------

void VoiceSupervisor::call(const std::string& op, const json::Value& fields,
                           std::optional<double> timeout, Completion done) {
  // Here, and for unwritable fields below, `done` runs before call() returns. Callers must have
  // their own state in order first.
  if (!stdin_ || !process_) {
    done(failure("voice_stopped", kNotRunning));
    return;
  }
  const std::int64_t id = nextID_++;
  json::Value request = fields.is_object() ? fields : json::Value::object();
  request.set("id", id);
  request.set("op", op);
  std::string bytes = jsonString(request);
  // The request is an object, whose text begins with a brace, so the bare word can only mean that
  // writing it failed.
  if (bytes == "null") {  // a number JSON cannot carry
    done(failure("voice_request", kUnwritable));
    return;
  }
  bytes += '\n';
  const std::int64_t gen = generation_;
  const MainLoop::TimerId timer =
      loop_.after(timeout.value_or(limitOf(op)),
                  guarded([id, gen](VoiceSupervisor& s) { s.timedOut(id, gen); }));
  pending_.emplace(id, Pending{op, std::move(done), timer});
  // The write may block when the pipe is full, so it runs off the loop. The captured `in` keeps
  // the descriptor open until the write is over, even if stdin_ has been reset.
  writeQ_.async([in = stdin_, bytes = std::move(bytes), log = setup_.log] {
    const std::string error = writeAll(in->fd, bytes);
    // A failed write is only logged. The request stays pending until the process's exit or its
    // timer answers it.
    if (!error.empty()) log("voice write failed: " + error);
  });
}

void VoiceSupervisor::timedOut(std::int64_t id, std::int64_t generation) {
  auto it = pending_.find(id);
  if (it == pending_.end()) return;
  Pending p = std::move(it->second);
  pending_.erase(it);
  setup_.log("voice: no reply to " + p.op + " (#" + std::to_string(id) + ") in time");
  p.done(failure("timeout", kTimeout));
  // Only the process that was given the request is ended, hence the generation test. An unanswered
  // status spares it.
  if (p.op != "status" && process_ && generation_ == generation) end(process_);
}

void VoiceSupervisor::forward(const std::string& op, const json::Value& fields,
                              PageReply reply) {
  // The plain `this` is enough: the completion is either called at once or kept in pending_, which
  // belongs to the supervisor.
  call(op, fields, std::nullopt, [this, op, reply = std::move(reply)](const json::Value& r) {
    const json::Value* ok = r.find("ok");
    // Success needs a boolean true. A missing "ok" or one of another type takes the failure path.
    if (ok != nullptr && ok->is_bool() && ok->as_bool(false)) {
      json::Value result = json::Value::object();
      for (const json::Member& m : r.members()) {
        if (m.first != "id" && m.first != "ok") result.set(m.first, m.second);
      }
      reply(std::move(result), std::nullopt);
      return;
    }
    setup_.log("voice " + op + " failed: " + printed(r, "code", "") + " " +
               printed(r, "error", ""));
    const json::Value* code = r.find("code");
    const json::Value* error = r.find("error");
    reply(std::nullopt,
          AppError(code != nullptr && code->is_string() ? code->as_string() : "voice",
                   error != nullptr && error->is_string() ? error->as_string() : kProblem));
  });
}

void VoiceSupervisor::end(const std::shared_ptr<ChildProcess>& process) {
  if (!process) return;
  process->terminate();
  // The timer holds the handle of this one process weakly, so it neither prolongs its life nor can
  // hit a process started since.
  loop_.after(kKillAfterEnd, [weak = std::weak_ptr<ChildProcess>(process)] {
    if (std::shared_ptr<ChildProcess> p = weak.lock()) p->kill();  // false once reaped
  });
}

// ---- models ---------------------------------------------------------------

void VoiceSupervisor::ensureLoaded(LoadDone done) {
  if (loaded_ && process_) {
    done(std::nullopt);
    return;
  }
  // Checked before the caller joins the waiters, so this error goes to that caller alone and
  // leaves a load in progress untouched.
  if (std::optional<AppError> e = blocker()) {
    done(std::move(e));
    return;
  }
  // Must come before the start: a failure can call finishLoad() within this function, and the
  // caller has to be in the list to be answered. Of three callers in a row, the first sends the
  // load and the other two return below.
  loadWaiters_.push_back(std::move(done));
  if (loadWaiters_.size() > 1) return;  // they all wait for the load in progress
  const std::optional<std::string> dir = pack();
  // The folder is looked up again after blocker(), so it may have gone in between; that ends as a
  // failed start.
  if (start() && dir) {
    json::Value fields = json::Value::object();
    fields.set("dir", *dir);
    call("load", fields, std::nullopt, [this](const json::Value& r) { loadReplied(r); });
  } else {
    finishLoad(AppError("voice_unavailable", kCouldNotStart));
  }
}

void VoiceSupervisor::loadReplied(const json::Value& reply) {
  const json::Value* ok = reply.find("ok");
  if (ok != nullptr && ok->is_bool() && ok->as_bool(false)) {
    // Set before the waiters run, so one that calls ensureLoaded() again is answered at once.
    loaded_ = true;
    setup_.log("voice models loaded in " + printed(reply, "seconds", "?") + " s");
    finishLoad(std::nullopt);
    return;
  }
  // The process's own error text goes to the log only; the page gets its code with a fixed
  // sentence. The process is left running, and the next ensureLoaded() sends it a new load.
  setup_.log("voice load failed: " + printed(reply, "code", "") + " " +
             printed(reply, "error", ""));
  const json::Value* code = reply.find("code");
  finishLoad(AppError(code != nullptr && code->is_string() ? code->as_string() : "voice_load",
                      kCouldNotLoad));
}

void VoiceSupervisor::finishLoad(std::optional<AppError> error) {
  std::vector<LoadDone> waiters;
  // Emptied first, so a waiter that calls ensureLoaded() from its callback joins a fresh list and
  // can begin a new load, without growing the vector being walked.
  waiters.swap(loadWaiters_);
  for (LoadDone& w : waiters) w(error);
}

// ---- quit -------------------------------------------------------------------

void VoiceSupervisor::shutdown() {
  // Set before the early return, so that no process can be started later even when none runs now.
  quitting_ = true;
  if (!process_) return;
  // With stdin_ empty, call() refuses further requests, so no write can be queued behind the
  // closing step.
  std::shared_ptr<Descriptor> in = std::move(stdin_);
  stdin_.reset();
  // Behind every queued write: end the pipe. The process handle keeps its own
  // holder of the write end for as long as it lives, so the descriptor is
  // replaced by /dev/null (atomically, close-on-exec), which closes the pipe
  // now; the handle later closes the replacement.
  writeQ_.async([in] {
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    // Without a replacement the pipe stays open; the signals below do not depend on it.
    if (null < 0) return;
    ::dup3(null, in->fd, O_CLOEXEC);
    ::close(null);
  });
  process_->terminate();
  const auto since = std::chrono::steady_clock::now();
  // running() is polled because the blocked loop cannot deliver exited(), so process_ stays set
  // here. With the default 0.3 s this makes about 30 rounds.
  while (process_->running() &&
         std::chrono::steady_clock::now() - since < std::chrono::duration<double>(setup_.quitWait)) {
    std::this_thread::sleep_for(kQuitPoll);
  }
  if (process_->running()) process_->kill();
}

}  // namespace kelvo::app
