// voice_process.h: the voice process's entry, shared by kelvo-voice and its
// test-only build. Serves the voice protocol (protocol.h) on standard input
// and output until the input ends; with "--tevora-voice-probe [A [B]]" as
// the first argument runs the speech-processor probe over the voice folder
// A and the GPU model folder B and returns its code.
//
// Start-up, in this order: the probe switch; the protocol output, a
// close-on-exec duplicate of standard output (no child, such as the macOS
// helper, may hold the application's pipe open; "stdout is closed" and
// status 101 when it cannot be made); descriptor 1 pointed at standard
// error, so that whatever the program or its libraries print reaches the
// log, never the protocol; SIGPIPE ignored; the engine over the support
// folder's "voice"; the reader thread; the main thread runs the main queue.
#pragma once

#include "voice/engine/voice_engine.h"

namespace kelvo::voice {

int run_voice_process(int argc, char** argv, EngineOptions options);

}  // namespace kelvo::voice
