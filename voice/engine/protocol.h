// protocol.h: the voice protocol between the application and the voice
// process: one JSON object per line on standard input (requests) and on the
// protocol output (replies and events).
//
//   request  {"id": <integer literal within 64 bits>, "op": <text>, ...}
//   reply    {"id", "ok": true, <result keys>} | {"code", "error", "id", "ok": false}
//   event    {"event": <name>, <keys>}          (no id)
//
// Every line is compact with keys in ascending byte order (json_line.h) and
// a line feed. Request lines: a final line feed and one carriage return
// before it are removed; the line must be one JSON value (white space
// around it), at most 128 arrays or objects deep; lines that are not JSON,
// not an object or without such an `id` are dropped without output; a line
// that is not UTF-8 ends the input.
//
// Ops: load, status, speak, listen, stop, cancel, microphone, stop_speaking;
// anything else: bad_request "Unknown op". Each request runs on a thread of
// its own, so replies may come in any order.
//
// Thread safety: ProtocolOutput writes whole lines under its lock; the
// rest may run on any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "engine/protocol/json/json.h"
#include "voice/engine/voice_engine.h"
#include "voice/speech/breakable_mutex.h"

namespace kelvo::voice {

inline constexpr int kNestingLimit = 128;

class ProtocolOutput {
 public:
  explicit ProtocolOutput(int fd) : fd_(fd) {}
  // One line; errors are ignored (a closed output does not stop the process).
  void write_line(const json::Value& value);

 private:
  const int fd_;
  speech::BreakableMutex mutex_;
};

void send_event(ProtocolOutput& out, std::string_view name, json::Value object);

// One voice engine event {"type", ...} as at most one protocol event.
void forward_event(ProtocolOutput& out, const json::Value& event);

// The request of one line, or none when the line is dropped.
std::optional<json::Value> parse_request(std::string_view line);
// The request's id: an integer literal that fits 64 bits.
std::optional<std::int64_t> request_id(const json::Value& request);

// Runs one request and writes its one reply.
void handle_request(const std::shared_ptr<VoiceEngine>& engine, ProtocolOutput& out, std::int64_t id,
                    const json::Value& request);

// Reads requests from `fd` until the input ends, then cancels listening,
// stops speech and ends the process with status 0.
[[noreturn]] void read_requests(int fd, std::shared_ptr<VoiceEngine> engine, ProtocolOutput& out);

}  // namespace kelvo::voice
