// tevora_helper.h: the client of the macOS helper, the tevora-macos-helper
// program that serves Neural Engine speech. One Helper owns at most one
// running helper process, starts it with the first call, sends one request
// line per call and matches the reply lines to the calls by `id`.
//
// path():
//   1. TEVORA_MACOS_HELPER set: its value when it names an existing regular
//      file, else none (nothing else is tried);
//   2. else "tevora-macos-helper" in the running program's own folder, when
//      it is a regular file;
//   3. else "tevora-macos-helper" in the build's program folder (build/bin,
//      fixed when the voice process is built: a developer build's output),
//      when it is a regular file;
//   4. else none.
//
// Wire format: a request is one compact JSON object (keys in ascending
// order, json_line.h) and a line break: the caller's object with `id` (the
// call's number, 1 for the first call of a Helper, retries are new calls)
// and `op` (the operation) replacing same-named fields. A reply is one JSON
// object per line whose `id` names its call; replies may come in any order.
// Lines that are not JSON, or whose `id` is not a non-negative integer, are
// skipped; a reply nobody waits for (its call timed out) is dropped. A line
// that is not valid UTF-8 ends the reading, as the end of the output does.
//
// The helper process: started with posix_spawn, no arguments, this
// process's environment, standard input and output as pipes and standard
// error on /dev/null. It inherits no other descriptor (every descriptor from
// 3 up is closed in the child, whatever its close-on-exec flag), its signal
// mask is empty and SIGPIPE has its default action. This process ignores
// SIGPIPE from the first call on, so a write to a helper that has gone fails
// with EPIPE instead of ending the voice process. One reader thread per
// started helper ("tevora-macos-he": Linux keeps 15 bytes of a thread's
// name) reads its output; it ends when that output ends.
//
// Failures (HelperFailure):
//   code        message                               when
//   "request"   the encoder's message                 the request cannot be encoded
//   "stopped"   "The helper is unavailable"           the slot or pending lock is broken
//   "absent"    "The macOS helper is not installed"   no executable
//   "absent"    the system's text                     the process or its reader cannot start
//   "stopped"   "The helper stopped"                  the write failed, or the output ended
//                                                     before the reply
//   "timeout"   "The helper did not answer in time"   the write or the reply took longer
//                                                     than the limit
//   reply's `code`, else "failed" / reply's `error`, else "The helper failed"
//                                                     the reply's `ok` is not true
//
// Time limit: it counts from the moment the request starts going out (the
// helper's start and waiting for another call's write are not counted) and
// covers both the write and the wait for the reply. When it passes, the
// helper this call wrote to is killed, if it is still the running one (a
// newer helper that replaced it is left alone), and the next call starts a
// new one.
//
// Thread safety: call() may run on several threads at once. The slot lock is
// held from the start check to the end of the write, so request lines never
// interleave and one helper is started at a time; the reply is awaited
// outside every lock. Lock order: slot, then a helper's pending table; the
// reader takes only the pending table's lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/protocol/json/json.h"
#include "voice/speech/breakable_mutex.h"

namespace kelvo::tevora_helper {

inline constexpr const char* kHelperProgram = "tevora-macos-helper";

std::optional<std::filesystem::path> path();

struct HelperFailure {
  std::string code;
  std::string message;
  std::optional<std::string> which;  // the reply's `which`, when a string
};

// The outcome of one call: the whole reply object (with `id` and `ok` true)
// or a failure.
class CallResult {
 public:
  CallResult(json::Value reply, std::uint64_t helper) : reply_(std::move(reply)), helper_(helper) {}
  CallResult(HelperFailure failure, std::uint64_t helper)  // NOLINT: implicit by design
      : failure_(std::move(failure)), helper_(helper) {}

  bool ok() const { return !failure_.has_value(); }
  explicit operator bool() const { return ok(); }
  const json::Value& reply() const { return reply_; }          // null on failure
  const HelperFailure& failure() const { return *failure_; }   // REQUIRES: !ok()
  // The start number (1 for the first) of the helper the request went to;
  // 0 when none was reached.
  std::uint64_t helper() const { return helper_; }

 private:
  json::Value reply_;
  std::optional<HelperFailure> failure_;
  std::uint64_t helper_ = 0;
};

class Helper {
 public:
  // `explicit_path`, when it names a regular file, is used instead of
  // path() (the voice process never gives one).
  Helper();
  explicit Helper(std::filesystem::path explicit_path);
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;
  // Kills the running helper, if any, and waits for it.
  ~Helper();

  // path() finds an executable (no Helper is looked at).
  static bool present();

  // How many helper processes this Helper has started.
  std::uint64_t starts() const { return starts_.load(); }

  // The start number of the helper in the slot when it is still alive (its
  // output has not ended and no write to it failed), else 0.
  std::uint64_t running();

  // Sends `op` with `request` (an object; anything else counts as {}) and
  // waits at most `limit` for the reply.
  CallResult call(std::string_view op, const json::Value& request, std::chrono::nanoseconds limit);

 private:
  struct Process;

  // Starts a helper into the slot (slot lock held).
  std::optional<HelperFailure> start_locked();

  std::optional<std::filesystem::path> explicit_path_;
  speech::BreakableMutex slot_mutex_;
  std::unique_ptr<Process> slot_;  // guarded by slot_mutex_
  std::atomic<std::uint64_t> next_id_{0};
  std::atomic<std::uint64_t> starts_{0};
};

}  // namespace kelvo::tevora_helper
