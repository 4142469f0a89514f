// log.h: the engine's standard-error log.
//
//   log("loading %s", id.c_str());
//   // kelvo-engine [t=1.204s]: loading qwen
//   set_log_run("r-17");
//   log("deliberate started");
//   // kelvo-engine [t=1.530s run=r-17]: deliberate started
//
// A message is formatted into 1,024 bytes, so a longer one keeps its first
// 1,023 bytes. `t` is the time since the process started (a steady clock read
// during static initialisation). Each line is written whole, with the label
// current when it was written, by one fprintf under the log mutex.
//
// Both functions may be called from any thread.
#pragma once

#include <string_view>

namespace kelvo {

void log(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Sets the run label that later lines carry; an empty text removes it.
void set_log_run(std::string_view run);

}  // namespace kelvo
