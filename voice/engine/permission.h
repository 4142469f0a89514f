// permission.h: microphone permission. The system's capture authorisation
// is read for the status reply (microphone_allowed, never asks) and asked
// for before listening (request_microphone, may wait for the user's answer).
//
// Authorisation status as the system reports it: 0 not determined,
// 1 restricted, 2 denied, 3 authorised. On this platform the source always
// reports 3 (capture needs no authorisation), so the answer is "granted".
//
// request_microphone:
//   1. media type unavailable: "Microphone media type is unavailable on
//      this Mac.";
//   2. restricted or denied: false; authorised: true (no prompt);
//   3. not determined: ask on the main queue (asynchronously); until 120 s
//      have passed: re-read the status; once it is decided run an empty
//      function on the main queue synchronously, sleep 50 ms and answer
//      status == 3; else wait up to 200 ms for the completion handler (its
//      message only ends the wait early);
//   4. "Microphone permission did not return in time.".
// The answer always comes from the status, never from the handler's flag.
//
// Thread safety: any thread but the main queue's own (request_microphone
// waits for the main queue).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <memory>
#include <string_view>

#include "voice/engine/main_queue.h"
#include "voice/speech/result.h"

namespace kelvo::permission {

enum class Answer { kGranted, kDenied, kUndetermined };

// "granted", "denied", "undetermined".
std::string_view answer_text(Answer a);

inline constexpr std::string_view kNoMediaType = "Microphone media type is unavailable on this Mac.";
inline constexpr std::string_view kNoAnswer = "Microphone permission did not return in time.";

// The system's capture authorisation for audio.
class AuthorizationSource {
 public:
  virtual ~AuthorizationSource() = default;
  virtual bool media_type_available() = 0;
  virtual int status() = 0;
  // Shows the system's prompt; `done` gets the granted flag (any thread).
  virtual void request_access(std::function<void(bool)> done) = 0;
};

// This platform's source: authorised.
std::shared_ptr<AuthorizationSource> system_source();

// The channel of the completion handler: a message only ends a wait early.
// Shared, so a handler that answers after the request gave up finds it.
class Channel {
 public:
  void post();
  // Waits at most `d` for a message; takes it. True when one came.
  bool wait_for(std::chrono::milliseconds d);
  bool take();  // a message without waiting

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int messages_ = 0;  // guarded by mutex_
};

// What request_microphone waits with (tests give a fake clock).
class Waiting {
 public:
  virtual ~Waiting() = default;
  virtual std::chrono::steady_clock::time_point now() = 0;
  virtual void sleep_for(std::chrono::milliseconds d) = 0;
  virtual void wait_message(Channel& channel, std::chrono::milliseconds d) = 0;
};

std::unique_ptr<Waiting> real_waiting();

Answer microphone_allowed(AuthorizationSource& source);

speech::Result<bool> request_microphone(const std::shared_ptr<AuthorizationSource>& source,
                                        voice::Dispatch& main_queue, Waiting& waiting);

}  // namespace kelvo::permission
