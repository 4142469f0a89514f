// voice_log.cpp: see voice_log.h.
#include "voice/engine/voice_log.h"

#include <chrono>
#include <cstdio>

namespace kelvo::voice {

// Builds the complete line in memory first, with the stamp in front and the newline added here, so
// callers pass a message without its own line end.
std::string clock() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch()).count();
  return std::to_string(ms > 0 ? ms : 0);
}

void log_voice(std::string_view message) {
  std::string line = clock();
  line += " Tevora voice: ";
  line += message;
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace kelvo::voice
