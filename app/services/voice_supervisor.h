// voice_supervisor.h: the application's voice child process, kelvo-voice,
// and the page's voice commands.
//
//   VoiceSupervisor voice(loop);                     // kelvo-voice beside this program
//   voice.onEvent = [](const json::Value& ev) { ... };   // {"kind":"voice","type":...}
//   voice.handle("voice.listen", args, [](std::optional<json::Value> result,
//                                         std::optional<AppError> error) { ... });
//   voice.shutdown();                                // at quit
//
// The process is started by the first command that needs it (prepare,
// listen, speak, microphone), never at launch and never again by itself after
// it exits: the next such command starts a new one. There is no greeting and
// no heartbeat.
//
// Wire format, both directions one JSON object per line (a 0x0A ends it):
//   to the process   {...fields, "id": <integer from nextID_>, "op": "<op>"}
//   from it          an object with a string "event": an event; else an object
//                    with an integer "id" that is pending: the reply to it
//                    ("ok" true with result fields, or false with "code" and
//                    "error"); anything else is dropped. Replies come in any
//                    order; matching is by id only.
// More than maxLine bytes of output without a newline mean the stream is out
// of step: the buffer is dropped and the process ended.
//
// Time limit of a request when the caller gives none, in seconds: load 900,
// speak 600, listen 300, microphone 300, any other op 60 (status is always
// sent with 3). A request that times out is answered "timeout" and, unless it
// was a status, the process is ended (SIGTERM, SIGKILL one second later when
// it still runs).
//
// Replies the supervisor makes itself: {"ok": false, "code", "error"} with
//   voice_stopped  "Voice is not running."         no process when asked
//   voice_request  "Voice could not read that request."   unwritable fields
//   timeout        "Voice did not answer in time. Try again, or type your answer."
//   voice_stopped  "Voice stopped unexpectedly. Try again, or type your answer."
//                                                  the process exited meanwhile
// Every completion is called exactly once, on the loop's thread.
//
// States:
//
//   not running --start()--> running --ensureLoaded()--> loading
//       ^                      |  ^                        | load reply ok
//       |       exit (any)     |  +--- load failed --------+
//       +----------------------+                           v
//       +------------------- exit (any) --------------- loaded
//   shutdown() from any state: quitting, for good (start() refuses)
//
//   state        condition
//   not running  process_ absent
//   running      process_ set, loaded_ false, loadWaiters_ empty
//   loading      loadWaiters_ not empty
//   loaded       loaded_ and process_ set
//   quitting     quitting_ (start() returns false from then on)
//
// Log lines all begin with "voice" (the support report leaves them out).
//
// Threads: every member is called on the loop's thread and every callback
// runs there. The pipe watcher only posts output chunks and the exit to the
// loop (tagged with the generation of the process that made them, so those of
// a replaced process are ignored) and logs standard-error lines; writes to
// the process's input run on the serial queue "kelvo.voice.write" in call
// order, so request lines never interleave. Timers and posted work hold the
// supervisor weakly: what arrives after it is gone is dropped. The loop must
// outlive the supervisor; destroying the supervisor kills a process that
// still runs and waits for it, so no process or descriptor outlives it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/services/app_error.h"
#include "app/services/child_process.h"
#include "app/services/main_loop.h"
#include "engine/protocol/json/json.h"
#include "platform/dispatch/serial_queue.h"

namespace kelvo::app {

// Where the voice models are, for the `load` request; absent when none is
// installed. Candidates in this order (an empty `support` or `dataHome`
// leaves out its candidates):
//   1. <support>/voice/coreml                      Core ML pack: holds
//   2. <dataHome>/app.quorilan.desktop/voice/coreml   parakeet-tdt-0.6b-v3/
//                                                     parakeet_v3_vocab.json
//   3. <support>/voice                             processor models: holds
//   4. the other installation's voice folder:         sherpa-onnx-nemo-parakeet-
//      the first existing folder of <dataHome>/         tdt-0.6b-v3-int8/tokens.txt
//      {app.quorilan.desktop, app.tevora.desktop, com.quorilan.desktop}/voice,
//      else the last of them
// Only that one file is tested ("an item exists"); the voice process checks
// the rest itself.
std::optional<std::string> voicePackIn(const std::string& support, const std::string& dataHome);

// The user's data folder: $XDG_DATA_HOME when absolute, else
// $HOME/.local/share, else empty.
std::string userDataFolder();

class VoiceSupervisor {
 public:
  static constexpr const char* defaultVoice = "af_sky";
  static constexpr std::size_t maxLine = 4'194'304;
  static const std::vector<std::string> languages;  // {"en"}

  using Logger = std::function<void(std::string)>;  // any thread
  using Completion = std::function<void(const json::Value& reply)>;
  using LoadDone = std::function<void(std::optional<AppError>)>;
  using PageReply = std::function<void(std::optional<json::Value>, std::optional<AppError>)>;

  // What the supervisor finds on the machine; tests give their own.
  struct Setup {
    std::string executable;  // kelvo-voice
    std::string support;     // the support folder (Paths.support)
    std::string dataHome;    // the user's data folder (userDataFolder)
    Logger log;
    double quitWait = 0.3;   // s of real time a quitting process gets before it is killed
  };

  // kelvo-voice beside this program, the application's support folder and
  // data folder, the application log.
  explicit VoiceSupervisor(MainLoop& loop);
  VoiceSupervisor(MainLoop& loop, Setup setup);
  ~VoiceSupervisor();
  VoiceSupervisor(const VoiceSupervisor&) = delete;
  VoiceSupervisor& operator=(const VoiceSupervisor&) = delete;

  // Receives every page event, {"kind": "voice", "type": ..., fields}.
  std::function<void(const json::Value&)> onEvent;

  // ---- process and line protocol ----

  // Why voice cannot run at all: voice_unavailable (no executable) or
  // voice_not_installed (no pack); absent when it can.
  std::optional<AppError> blocker() const;
  bool available() const;                  // the executable may be run
  std::optional<std::string> pack() const;  // voicePackIn(support, dataHome)

  // Starts the process unless it runs; false when it does not run afterwards.
  bool start();

  // Sends one request; `done` gets the reply or a made-up failure reply.
  void call(const std::string& op, const json::Value& fields, std::optional<double> timeout,
            Completion done);

  // `call` with the default limit; the reply without id and ok, or an
  // AppError made from its code and error.
  void forward(const std::string& op, const json::Value& fields, PageReply reply);

  // Hands {"kind": "voice", "type": type, ...fields} to onEvent.
  void emit(const std::string& type, json::Value fields);

  // Makes sure the process runs and its models are loaded, then calls
  // `done` once (callers during a load wait for it, in their order).
  void ensureLoaded(LoadDone done);
  void finishLoad(std::optional<AppError> error);

  // Ends voice for good: closes the process's input behind the queued
  // writes, sends SIGTERM, and SIGKILL when it still runs 0.3 s later
  // (polled every 10 ms). Blocks the loop for at most that long.
  void shutdown();

  // ---- page commands (voice_commands.cpp) ----

  // One page command: voice.status, voice.prepare, voice.microphone,
  // voice.listen, voice.stop, voice.cancel, voice.speak, voice.stop_speaking.
  // `reply` is called exactly once, perhaps later.
  void handle(const std::string& name, const json::Value& args, PageReply reply);

  // The voice status object; `mic` absent gives "unknown".
  json::Value snapshot(std::optional<json::Value> mic) const;

  // For tests and the support report.
  int pid() const { return process_ ? process_->pid() : -1; }
  bool loaded() const { return loaded_; }
  bool listening() const { return listening_; }
  bool speaking() const { return speaking_; }
  std::size_t pendingCount() const { return pending_.size(); }
  std::size_t buffered() const { return buffer_.size(); }

 private:
  using Alive = std::shared_ptr<VoiceSupervisor*>;

  struct Pending {
    std::string op;
    Completion done;
    MainLoop::TimerId timer = 0;
  };

  MainLoop::Task guarded(std::function<void(VoiceSupervisor&)> task);
  void received(std::int64_t generation, const std::string& bytes);
  void line(const std::string& text);
  void exited(std::int64_t generation, ChildProcess::Exit exit);
  void timedOut(std::int64_t id, std::int64_t generation);
  void end(const std::shared_ptr<ChildProcess>& process);
  void loadReplied(const json::Value& reply);

  // Page commands.
  void status(std::function<void(json::Value)> done);
  void prepare();
  void microphone(PageReply reply);
  void listen(const json::Value& args, PageReply reply);
  void speak(const json::Value& args, PageReply reply);
  void stop(PageReply reply);
  void stopSpeaking(PageReply reply);
  void toRunning(const std::string& op, PageReply reply);
  // Waits for the models as the token's request, then forwards `op` unless
  // a newer request or a stop took the token (the reply is then cancelled).
  void whenLoaded(std::optional<std::string> VoiceSupervisor::*slot, const std::string& op,
                  json::Value fields, PageReply reply);

  MainLoop& loop_;
  const Setup setup_;

  std::shared_ptr<ChildProcess> process_;      // the running voice process
  std::int64_t generation_ = 0;                // of process_; one per start
  std::shared_ptr<Descriptor> stdin_;          // its input's write end
  std::string buffer_;                         // output not yet ended by a newline
  std::int64_t nextID_ = 1;                    // never reset
  std::map<std::int64_t, Pending> pending_;    // by id, so exits fail in id order
  bool loaded_ = false;
  std::vector<LoadDone> loadWaiters_;          // not empty exactly while loading
  bool preparing_ = false;
  bool listening_ = false;
  bool speaking_ = false;
  bool quitting_ = false;
  std::optional<std::string> queuedListen_;    // token of the listen waiting for the models
  std::optional<std::string> queuedSpeak_;     // token of the speak waiting for the models

  Alive alive_;                                // weak holders check this
  // Declared last: destroyed first, after the destructor has ended the
  // process, running the writes still queued (they fail at once then).
  platform::SerialQueue writeQ_{"kelvo.voice.write"};
};

}  // namespace kelvo::app
