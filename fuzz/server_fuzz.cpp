// server_fuzz.cpp: the frame stream into serve mode, in process.
//
// A Server with the mock engine (no simulated latency) reads the input from a
// pipe, as it reads standard input; a second pipe takes its output. The first
// input byte chooses how the rest is sent:
//   even  the bytes as they are: headers, bodies, truncations and all;
//   odd   NUL-separated bodies, each sent as one well-formed frame, so that
//         mutations spend their time in the JSON and the commands.
// Inputs that set the mock engine's simulated time (a load's mock_options
// latency_ms, feed_us_per_token, sim_*) are skipped: those runs are slow on
// purpose.
// Properties: the server returns (no hang, no crash) with exit code 0 or 3,
// and everything it writes is a sequence of whole frames, each one JSON
// object.
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>

#include "engine/protocol/engine_config.h"
#include "engine/protocol/frame.h"
#include "engine/protocol/json/json.h"
#include "engine/protocol/server/server.h"
#include "fuzz/fuzz_support.h"

using namespace kelvo;

namespace {

void append_frame(std::string& out, std::string_view body) {
  const auto n = static_cast<std::uint32_t>(body.size());
  for (int k = 0; k < 4; ++k) out.push_back(static_cast<char>(n >> (8 * k) & 0xff));
  out.append(body);
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) return;  // the server stopped reading (shutdown, over-size header)
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string read_all(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

void check_output(std::string_view out) {
  while (!out.empty()) {
    FUZZ_CHECK(out.size() >= 4);
    std::uint32_t n = 0;
    for (int k = 0; k < 4; ++k) n |= static_cast<std::uint32_t>(static_cast<unsigned char>(out[k])) << (8 * k);
    FUZZ_CHECK(n <= worker::kMaxFrameBytes && out.size() - 4 >= n);
    json::Value message;
    FUZZ_CHECK(json::parse(out.substr(4, n), message) && message.is_object());
    out.remove_prefix(4 + n);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A peer that goes away must show up as a failed write, not as SIGPIPE.
  signal(SIGPIPE, SIG_IGN);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest = fuzz::as_text(data + 1, size - 1);
  for (const char* slow : {"latency_ms", "feed_us", "sim_"}) {
    if (rest.find(slow) != std::string_view::npos) return 0;
  }
  std::string stream;
  if (data[0] & 1) {
    std::string_view bodies = rest;
    for (;;) {
      const auto [body, after] = fuzz::split_at_nul(bodies);
      append_frame(stream, body);
      if (body.size() == bodies.size()) break;
      bodies = after;
    }
  } else {
    stream.assign(rest);
  }

  int in[2], out[2];
  FUZZ_CHECK(::pipe2(in, O_CLOEXEC) == 0 && ::pipe2(out, O_CLOEXEC) == 0);
  std::thread writer([&] {
    write_all(in[1], stream);
    ::close(in[1]);
  });
  std::string output;
  std::thread drain([&] { output = read_all(out[0]); });

  int code = 0;
  {
    EngineConfig config;
    config.mock = true;
    config.mock_options = R"({"latency_ms":0,"feed_us_per_token":0})";
    Server server(config, in[0], out[1]);
    code = server.run();
  }
  // Unblocks a writer still waiting on a server that stopped reading.
  ::close(in[0]);
  writer.join();
  ::close(out[1]);
  drain.join();
  ::close(out[0]);

  FUZZ_CHECK(code == 0 || code == 3);
  check_output(output);
  return 0;
}
