// voice_process.cpp: see voice_process.h.
#include "voice/engine/voice_process.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>

#include "platform/folders/support_folder.h"
#include "voice/engine/main_queue.h"
#include "voice/engine/protocol.h"
#include "voice/speech/stack/probe.h"

namespace kelvo::voice {

// Sets up the descriptors before the engine and the reader exist, then splits the work: a detached
// thread feeds requests to the engine while the calling thread stays in the main queue.
int run_voice_process(int argc, char** argv, EngineOptions options) {
  if (argc >= 2 && std::strcmp(argv[1], "--tevora-voice-probe") == 0) {
    const std::string a = argc > 2 ? argv[2] : "";
    const std::string b = argc > 3 ? argv[3] : "";
    return speech::run_speech_probe(a, b);
  }
  // The lowest number allowed is 3, so the copy cannot land on 0, 1 or 2 even when one is closed
  // at start. It must come before dup2, which replaces descriptor 1.
  const int out = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
  if (out < 0) {
    std::fputs("stdout is closed\n", stderr);
    return 101;
  }
  ::dup2(2, 1);
  ::signal(SIGPIPE, SIG_IGN);

  // Without any support folder (no KELVO_SUPPORT, XDG_DATA_HOME or HOME) the
  // relative "Kelvo/voice" stands in, as a relative path would.
  const std::string support = platform::support_folder();
  const fs::path voice_folder = fs::path(support.empty() ? "Kelvo" : support) / "voice";
  auto engine = VoiceEngine::create(voice_folder, std::move(options));
  auto* output = new ProtocolOutput(out);  // lives until _exit
  try {
    // Engine and output are captured by value because the detached thread must not refer to this
    // function's locals.
    std::thread([engine, output] { read_requests(0, engine, *output); }).detach();
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "failed to spawn thread %s\n", e.what());
    return 101;
  }
  MainQueue::main().run();
}

}  // namespace kelvo::voice
