// doctor_run.h: one run of `kelvo-engine doctor` for the system check.
//
//   DoctorOutcome o = runDoctor(engine, 60.0, cancelled);   // blocks: a worker thread
//
// The engine program is started with the single argument "doctor", standard
// input from /dev/null, standard output and standard error into one pipe,
// in a process group of its own. The pipe is read to its end and the process
// waited for; `ok` is true exactly when it exited with status 0, and `text`
// is what it printed (invalid UTF-8 repaired), trimmed of white space and
// line breaks at both ends.
//
// Failures are outcomes: a program that cannot be started gives `ok` false
// and "Could not run kelvo-engine doctor."; one still running after
// `seconds` (or when `cancelled` becomes true) has its process group killed
// and gives `ok` false with what it printed followed by the line
// "kelvo-engine doctor did not finish within <seconds> s.".
//
// Thread-safe; keeps no state.
#pragma once

#include <atomic>
#include <string>

namespace kelvo::app {

struct DoctorOutcome {
  bool ok = false;
  std::string text;
};

DoctorOutcome runDoctor(const std::string& engine, double seconds,
                        const std::atomic<bool>& cancelled);

}  // namespace kelvo::app
