// voice_log.h: the voice process's own log lines on standard error:
//
//   <clock> " Tevora voice: " <message> "\n"
//
// where clock is the system clock's milliseconds since 1970 in decimal, 0
// when the clock reads earlier. Each line is one write, so lines of
// different threads never interleave.
#pragma once

#include <string>
#include <string_view>

namespace kelvo::voice {

std::string clock();
void log_voice(std::string_view message);

}  // namespace kelvo::voice
