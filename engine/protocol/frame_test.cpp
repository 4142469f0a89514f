// frame_test.cpp: read_frame_ex and write_frame on pipes.
#include "engine/protocol/frame.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "engine/protocol/engine_process_testing.h"

namespace kelvo::worker {
namespace {

using kelvo::testing::frame;
using kelvo::testing::frame_header;
using kelvo::testing::Pipe;

// Runs read_frame_ex on another thread; if it has not returned after a
// generous bound the write end is closed so that it must, and the test fails.
std::pair<int, std::string> read_bounded(Pipe& pipe, const std::atomic<bool>* stop) {
  std::string text;
  // An explicit async launch is needed: a deferred one would make wait_for return at once without
  // running the read.
  auto result = std::async(std::launch::async, [&] { return read_frame_ex(pipe.fd[0], text, stop); });
  if (result.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "read_frame_ex did not return";
    pipe.close_write();
  }
  // Waits for the reader thread to finish, so text is complete and no longer written to when it is
  // copied below.
  const int got = result.get();
  return {got, text};
}

TEST(ReadFrame, Cases) {
  struct Read {
    int result;
    std::string text;
  };
  struct Row {
    const char* name;
    std::string input;  // written, then the write end is closed
    // Results expected in order from the same pipe. Reading ends with the list, so frame-1.4 does
    // not look at the close after its frame.
    std::vector<Read> reads;
  };
  const std::vector<Row> rows = {
      {"frame-1.1 one frame", frame(R"({"cmd":"ping"})"),
       {{kFrameRead, R"({"cmd":"ping"})"}, {kFrameClosed, ""}}},
      {"frame-1.2 two frames back to back", frame("{}") + frame("[1]"),
       {{kFrameRead, "{}"}, {kFrameRead, "[1]"}, {kFrameClosed, ""}}},
      {"frame-1.3 zero length", frame(""), {{kFrameRead, ""}, {kFrameClosed, ""}}},
      {"frame-1.4 bytes are not checked", frame(std::string("\0\xff\n", 3)),
       {{kFrameRead, std::string("\0\xff\n", 3)}}},
      {"frame-2.1 no input", "", {{kFrameClosed, ""}}},
      {"frame-2.2 two of four header bytes", frame_header(5).substr(0, 2), {{kFrameClosed, ""}}},
      {"frame-2.3 body cut short", frame_header(10) + "{\"a\":", {{kFrameClosed, ""}}},
      {"frame-2.4 header at the limit is accepted (then cut)", frame_header(kMaxFrameBytes) + "{",
       {{kFrameClosed, ""}}},
      {"frame-3.1 header one over the limit; nothing after it is consumed",
       frame_header(kMaxFrameBytes + 1) + frame("{}"), {{kFrameTooLarge, ""}, {kFrameRead, "{}"}}},
      {"frame-3.2 largest header", frame_header(0xffffffffu), {{kFrameTooLarge, ""}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Pipe pipe;
    // Written on the reading thread before any read, so a row's input has to fit in the pipe's
    // buffer or this would block.
    pipe.write(row.input);
    pipe.close_write();
    // Starts non-empty so that a row expecting "" fails if read_frame_ex leaves the caller's old
    // text in place.
    std::string text = "left over";
    for (const Read& want : row.reads) {
      EXPECT_EQ(read_frame_ex(pipe.fd[0], text), want.result);
      EXPECT_EQ(text, want.text);
    }
  }
}

TEST(ReadFrame, BodyOfSeveralPiecesFromAWriterThread) {
  // Five bytes past a whole multiple, so the body does not end on a piece boundary.
  std::string body(3 * kFramePieceBytes + 5, '\0');
  // The letters a to w repeat every 23 bytes, so a piece lost or shifted shows up unless the
  // distance is a multiple of 23.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 23);
  for (const bool with_stop : {false, true}) {
    SCOPED_TRACE(with_stop ? "polled reads" : "blocking reads");
    Pipe pipe;
    // Writes from a second thread because the body may exceed what the pipe holds, and the write
    // would then wait for a reader.
    std::thread writer([&] {
      pipe.write(frame(body));
      pipe.close_write();
    });
    std::atomic<bool> stop{false};
    auto [got, text] = read_bounded(pipe, with_stop ? &stop : nullptr);
    writer.join();
    EXPECT_EQ(got, kFrameRead);
    // Unlike EXPECT_EQ, this does not print both long bodies on a mismatch.
    EXPECT_TRUE(text == body);
  }
}

TEST(ReadFrame, StopEndsAReadStuckInAFrame) {
  struct Row {
    const char* name;
    std::string input;  // the write end stays open: the peer went silent
  };
  const std::vector<Row> rows = {
      {"inside the header", frame_header(40).substr(0, 3)},
      {"inside the body", frame_header(40) + "{\"cmd\":"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Pipe pipe;
    pipe.write(row.input);
    std::atomic<bool> stop{false};
    std::thread stopper([&] {
      // Gives the read time to consume the input and start waiting before stop is set.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      stop = true;
    });
    // Closing the write end on timeout could also give kFrameClosed, so the failure added by
    // read_bounded is what tells a working stop from a late end of input.
    auto [got, text] = read_bounded(pipe, &stop);
    stopper.join();
    EXPECT_EQ(got, kFrameClosed);
    EXPECT_EQ(text, "");
  }
}

// An empty handler is enough: the default action of SIGUSR1 would end the process, and an ignored
// signal would not interrupt a blocked call.
void on_signal(int) {}

TEST(ReadFrame, InterruptedReadsAreRepeated) {
  struct sigaction action {};
  action.sa_handler = on_signal;  // no SA_RESTART: blocked calls fail with EINTR
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);
  const std::string body = R"({"cmd":"status"})";
  for (const bool with_stop : {false, true}) {
    SCOPED_TRACE(with_stop ? "polled reads" : "blocking reads");
    Pipe pipe;
    std::atomic<bool> stop{false};
    std::promise<pthread_t> reader_id;
    std::string text;
    std::thread reader([&] {
      reader_id.set_value(::pthread_self());
      EXPECT_EQ(read_frame_ex(pipe.fd[0], text, with_stop ? &stop : nullptr), kFrameRead);
    });
    // Blocks until the reader thread runs, so the signals have a valid target. The id may be used
    // only until the join.
    const pthread_t id = reader_id.get_future().get();
    const std::string whole = frame(body);
    // Signals between the pieces land while the reader waits in the header
    // and in the body.
    std::size_t done = 0;
    // The frame is 20 bytes, 4 of header and 16 of body, so the writes carry 2, 5 and 13 bytes.
    // The signals come with 0, 2 and 7 bytes sent; each precedes its write, so the reader still
    // lacks part of the frame.
    for (std::size_t cut : {std::size_t{2}, std::size_t{7}, whole.size()}) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ::pthread_kill(id, SIGUSR1);
      // Lets the signal be handled before new bytes arrive and end the wait.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      pipe.write(std::string_view(whole).substr(done, cut - done));
      done = cut;
    }
    reader.join();
    EXPECT_EQ(text, body);
  }
  ::sigaction(SIGUSR1, &previous, nullptr);
}

TEST(WriteFrame, RoundTripAndClosedReader) {
  ::signal(SIGPIPE, SIG_IGN);  // as the engine does: the write fails with EPIPE
  {
    Pipe pipe;
    // The escaped character takes two bytes, so the body is 10 bytes but 9 characters, and a
    // length counted in characters would cut it short.
    const std::string body = "{\"k\":\"\xc3\xa9\"}";
    ASSERT_TRUE(write_frame(pipe.fd[1], body));
    ASSERT_TRUE(write_frame(pipe.fd[1], ""));
    // Lets the third read below report kFrameClosed instead of waiting for another frame.
    pipe.close_write();
    std::string text;
    EXPECT_EQ(read_frame_ex(pipe.fd[0], text), kFrameRead);
    EXPECT_EQ(text, body);
    EXPECT_EQ(read_frame_ex(pipe.fd[0], text), kFrameRead);
    EXPECT_EQ(text, "");
    EXPECT_EQ(read_frame_ex(pipe.fd[0], text), kFrameClosed);
  }
  {
    Pipe pipe;
    pipe.close_read();
    EXPECT_FALSE(write_frame(pipe.fd[1], "{}"));
  }
}

}  // namespace
}  // namespace kelvo::worker
