// log.h: the application log, kelvo.log in the support folder's logs/.
//
//   log("engine: loaded in 2.1 s");      // returns at once, any thread
//   Log::shared().drain();               // every line so far is in the file
//
// Line format: the time of the write in UTC, ISO 8601 to the second with "Z",
// one space, the text unchanged, a line feed:
//
//   2025-03-01T14:05:09Z engine: loaded in 2.1 s
//
// Callers add their own prefixes ("engine: ", "voice: ").
//
// Files and rotation (kRotateBytes = 5,000,000):
//
//   logs/kelvo.log     the current log
//   logs/kelvo.1.log   the one previous log, replaced at each rotation
//
// `size_` counts the bytes of kelvo.log: its size when opened plus every line
// since (also lines that could not be written). Once it exceeds kRotateBytes
// the file is closed; the next write finds it larger than kRotateBytes when
// it opens it and first moves it to kelvo.1.log. So kelvo.log exceeds the
// limit by at most one line, and a file of exactly kRotateBytes is written to
// once more before it rotates.
//
// Every file operation, the time stamp included, runs on the serial queue
// "kelvo.log": lines never interleave, keep their call order, and a caller
// never waits for the disk. Every error is ignored: a log that cannot be
// opened loses its lines and tries again at the next write (after making the
// folders again). The file is opened close-on-exec: child processes never
// inherit it.
//
// Nothing is lost at exit: `Log::shared()` drains its queue when the process
// exits normally (return from main or exit()), and the program drains it
// before it ends on a quit request. Lines are written with write(2), so a
// drained line is in the file whatever happens to the process afterwards.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "app/services/paths.h"
#include "platform/dispatch/serial_queue.h"

namespace kelvo::app {

class Log {
 public:
  static constexpr std::uint64_t kRotateBytes = 5'000'000;

  // The wall clock lines are stamped with: seconds since 1970 (identifiers.h
  // `now` in the program; fixed times in tests).
  using Clock = std::function<double()>;

  // A log in `paths.logs`, which writes make with `paths.ensure()`.
  explicit Log(Paths paths, Clock clock);
  explicit Log(Paths paths);
  // Drains the queue.
  ~Log();
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  // The one log of the process, over Paths::shared(), made on first use and
  // never destroyed; it drains at exit.
  static Log& shared();

  // Queues one line; returns at once. Any thread.
  void write(std::string text);

  // Waits until every line queued before the call is in the file (or was
  // given up on). Any thread.
  void drain();

  // The line for `text` written at `seconds` since 1970 (format above).
  static std::string line(double seconds, const std::string& text);

 private:
  void open();  // the queue's step 1: ensure, rotate, create, open

  // Touched only by tasks on q_, after construction.
  const Paths paths_;
  const std::string url_;  // logs/kelvo.log; empty when there is no folder
  const Clock stamp_;
  int handle_ = -1;        // open kelvo.log, or -1
  std::uint64_t size_ = 0;
  // Declared last so that it ends, running what is queued, while the fields
  // its tasks use still exist.
  platform::SerialQueue q_;
};

// Log::shared().write(text).
void log(std::string text);

}  // namespace kelvo::app
