// The protocol's event forwarding: which voice engine events become which
// protocol lines, byte for byte.
#include "voice/engine/protocol.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>

namespace kelvo::voice {
namespace {

// What the output wrote since the last call.
std::string drain(int fd) {
  std::string out;
  char buf[4096];
  // The pipe is non-blocking, so once it is empty read() returns -1 and ends the loop; a blocking
  // read would hang here while the write end is open.
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

TEST(VoiceEvents, EachEngineEventBecomesAtMostOneProtocolLine) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_NONBLOCK | O_CLOEXEC), 0);
  // The output holds just the descriptor number and does not close it, so the test closes both
  // ends itself.
  ProtocolOutput out(pipe_fds[1]);
  struct Case {
    const char* event;
    const char* line;  // "" for none
    const char* logged;
  };
  // The table covers defaults as well as plain forwarding: missing text is sent as null,
  // audioSeconds of "long" becomes 0, and 2.0 keeps its decimal point. Keys are expected in byte
  // order, whatever order forward_event sets them in.
  const Case cases[] = {
      {R"({"type":"level","source":"microphone","level":0.5})", R"({"event":"level","value":0.5})", ""},
      {R"({"type":"level","source":"speaker","level":0.5})", "", ""},
      {R"({"type":"level","level":0.5})", "", ""},
      {R"({"type":"partial","text":"he","final":false})", R"({"event":"partial","text":"he"})", ""},
      {R"({"type":"partial"})", R"({"event":"partial","text":null})", ""},
      {R"({"type":"transcript","text":"  hi there \n","audioSeconds":1.5,"confidence":0.9,"talk":true})",
       R"({"confidence":0.9,"ended":"silence","event":"transcript","seconds":1.5,"text":"hi there"})", ""},
      {R"({"type":"transcript","text":"   ","audioSeconds":"long"})",
       R"({"confidence":null,"ended":"no_speech","event":"transcript","seconds":0,"text":""})", ""},
      {R"({"type":"transcript","text":5,"audioSeconds":2.0})",
       R"({"confidence":null,"ended":"no_speech","event":"transcript","seconds":2.0,"text":""})", ""},
      {R"({"type":"listening"})", R"({"active":true,"event":"listening"})", ""},
      {R"({"type":"listening","active":false})", R"({"active":false,"event":"listening"})", ""},
      {R"({"type":"listening","active":"no"})", R"({"active":true,"event":"listening"})", ""},
      {R"({"type":"speaking","active":true})", R"({"event":"speaking","on":true})", ""},
      {R"({"type":"speaking"})", R"({"event":"speaking","on":false})", ""},
      {R"({"type":"interrupted","by":"voice"})", R"({"by":"voice","event":"interrupted"})", ""},
      {R"({"type":"error","error":"The microphone went away."})",
       R"({"code":"voice","event":"error","message":"The microphone went away."})", ""},
      {R"({"type":"warning","message":"careful"})", "", "voice warning: \"careful\"\n"},
      {R"({"type":"warning"})", "", "voice warning: null\n"},
      {R"({"type":"turn","probability":0.9})", "", ""},
      {R"({"text":"no type"})", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.event);
    ::testing::internal::CaptureStderr();
    // The line is written before this returns, so the pipe can be drained straight away with no
    // waiting.
    forward_event(out, json::parse_or_null(c.event));
    // Compared for every case, so an event that logs something unexpected fails even when its
    // protocol line is right.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.logged);
    // A line feed is expected only along with a line; a dropped event must leave the pipe
    // completely empty.
    EXPECT_EQ(drain(pipe_fds[0]), std::string(c.line) + (*c.line ? "\n" : ""));
  }
  ::close(pipe_fds[0]);
  // A closed reader: writing fails quietly (the process ignores SIGPIPE).
  ::signal(SIGPIPE, SIG_IGN);
  // With the signal ignored, write() returns an error and write_line gives up. Nothing is asserted
  // afterwards: the check is that the test process is still running.
  forward_event(out, json::parse_or_null(R"({"type":"partial","text":"x"})"));
  ::close(pipe_fds[1]);
}

}  // namespace
}  // namespace kelvo::voice
