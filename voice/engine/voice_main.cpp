// voice_main.cpp: kelvo-voice, the voice process. Serves the voice protocol
// (protocol.h) on standard input and output until its input ends; with
// "--tevora-voice-probe [A [B]]" runs the speech-processor probe over the
// voice folder A and the GPU model folder B instead and exits with its code.
//
// Start-up: the protocol output is a close-on-exec duplicate of standard
// output (no child, such as the macOS helper, may hold the application's
// pipe open); descriptor 1 then points at standard error, so that whatever
// the program or its libraries print reaches the log, never the protocol;
// SIGPIPE is ignored; the voice folder is the support folder's "voice"; the
// reader thread serves requests and the main thread runs the main queue.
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
#include "voice/engine/voice_engine.h"
#include "voice/speech/stack/probe.h"

int main(int argc, char** argv) {
  using namespace kelvo;
  if (argc >= 2 && std::strcmp(argv[1], "--tevora-voice-probe") == 0) {
    const std::string a = argc > 2 ? argv[2] : "";
    const std::string b = argc > 3 ? argv[3] : "";
    return speech::run_speech_probe(a, b);
  }
  const int out = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
  if (out < 0) {
    std::fputs("stdout is closed\n", stderr);
    return 101;
  }
  ::dup2(2, 1);
  ::signal(SIGPIPE, SIG_IGN);

  const std::string support = platform::support_folder();
  const std::filesystem::path voice_folder = std::filesystem::path(support.empty() ? "Kelvo" : support) / "voice";
  auto engine = voice::VoiceEngine::create(voice_folder);
  auto* output = new voice::ProtocolOutput(out);  // lives until _exit
  try {
    std::thread([engine, output] { voice::read_requests(0, engine, *output); }).detach();
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "failed to spawn thread %s\n", e.what());
    return 101;
  }
  voice::MainQueue::main().run();
}
