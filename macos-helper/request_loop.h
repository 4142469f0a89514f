// request_loop.h: the helper process's spine.
//
// tevora-macos-helper has no window, arguments or environment variables of
// its own. It reads requests as JSON lines on standard input and writes one
// reply line per request on standard output (protocol.h); standard error is
// read by nobody.
//
// Phases:
//
//   start-up ──▶ serving ──end of input──▶ draining ──all replied, or 30 s──▶ _exit(0)
//
//   start-up  point the speech package's downloads at an address that never
//             resolves, make `output`, `speech` and `inFlight`
//   serving   the main thread reads a line, parses it, drops it when it is
//             not an object with an integer `id`, enters `inFlight` and
//             starts the request's task without waiting for it; each task
//             runs `handle`, `send`s the reply, then leaves `inFlight`
//   draining  the main thread waits for `inFlight` to empty, at most the
//             drain limit, flushes and ends with _exit(0): static
//             destructors must not run under tasks that may still be live
//
// Threads: the main thread only reads, parses and starts tasks; tasks run on
// a TaskPool, concurrently; every reply line passes one serial writer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "engine/protocol/json/json.h"
#include "macos-helper/language_model.h"
#include "macos-helper/operations.h"
#include "macos-helper/speech_package.h"

namespace kelvo::helper {

// An address whose host can never resolve (the .invalid domain is reserved
// for that), so the speech package can never fetch a model.
inline constexpr const char* kNoDownloads = "https://models.tevora.invalid/";

// The serial writer of reply lines (the "tevora.helper.output" queue): each
// line is written whole, in one write, while other senders wait.
class Output {
 public:
  explicit Output(int fd) : fd_(fd) {}

  // `send`: the reply as compact JSON and a line break. Never fails outward:
  // a write error (the client has gone) loses the line. The JSON writer
  // refuses nothing and writes only valid UTF-8 (a non-finite number becomes
  // null, an invalid byte U+FFFD), so no reply is lost to the encoder.
  void send(const json::Value& reply);

 private:
  std::mutex mutex_;
  int fd_;
};

// `inFlight`: counts accepted requests whose reply is not written yet.
class InFlight {
 public:
  void enter();
  void leave();
  // True when the count reached zero before `limit` passed.
  bool wait_for(std::chrono::milliseconds limit);

 private:
  std::mutex mutex_;
  std::condition_variable empty_;
  std::int64_t count_ = 0;  // guarded by mutex_
};

struct ServeOptions {
  int input_fd = 0;
  int output_fd = 1;
  std::chrono::milliseconds drain_limit{30000};
  std::size_t max_workers = 64;  // tasks beyond this many at once queue
  Operations extra;              // rows added after the standard ones
};

// Start-up, the request loop and the drain; ends the process with exit code 0.
[[noreturn]] void serve(speech::Package& package, ondevice::LanguageModel& model,
                        ServeOptions options = {});

}  // namespace kelvo::helper
