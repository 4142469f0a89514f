// protocol.cpp: see protocol.h.
#include "voice/engine/protocol.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <string>
#include <thread>

#include "voice/speech/json_line.h"
#include "voice/speech/line_reader.h"

namespace kelvo::voice {

namespace {

using Clock = std::chrono::steady_clock;

// The deepest nesting of arrays and objects in JSON text (strings skipped).
int nesting(std::string_view text) {
  // Counts openings and closings without matching their kinds, leaving malformed text to the
  // parser. For [[],{}] the result is 2, because the two inner values reach the same depth one
  // after the other.
  int depth = 0, deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Steps over the escaped character, so an escaped quote does not end the string and
        // brackets after it still count as text.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

// Sets ok to false itself; handle_request adds ok only where it is absent, so this value survives.
json::Value failure(std::string_view code, std::string_view error) {
  json::Value r = json::Value::object();
  r.set("ok", false);
  r.set("code", code);
  r.set("error", error);
  return r;
}

// A blocking job's result, or none when it threw (its text in `thrown`).
template <class F>
auto guarded(F&& job, std::string& thrown) -> std::optional<decltype(job())> {
  try {
    return job();
  } catch (const std::exception& e) {
    thrown = std::string("The task failed: ") + e.what();
  } catch (...) {
    thrown = "The task failed.";
  }
  return std::nullopt;
}

// The sink keeps a reference to out, which must therefore outlive every event the engine sends
// through it.
EventSink sink_for(ProtocolOutput& out) {
  return [&out](json::Value event) { forward_event(out, event); };
}

// Returns only the result keys or a failure; handle_request adds the id and, on success, ok.
json::Value run(const std::shared_ptr<VoiceEngine>& engine, ProtocolOutput& out, const json::Value& request) {
  const json::Value& op_value = request["op"];
  const std::string op = op_value.is_string() ? op_value.as_string() : std::string();
  json::Value reply = json::Value::object();
  if (op == "load") {
    const auto start = Clock::now();
    engine->prepare();
    // Polling holds up only this request's thread. Leaving the "preparing" phase does not by
    // itself mean success, which is why the installed flag is read afterwards.
    while (engine->status()["phase"].as_string() == "preparing") {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!engine->status()["installed"].as_bool(false)) {
      return failure("missing", "The voice models are not installed.");
    }
    reply.set("seconds", std::chrono::duration<double>(Clock::now() - start).count());
  } else if (op == "status") {
    const json::Value record = engine->status();
    reply.set("neural_engine", record["processor"]["recognition"].as_string() == "neural-engine");
    reply.set("loaded", record["phase"].as_string() == "ready");
    reply.set("mic", permission::answer_text(engine->microphone_allowed()));
  } else if (op == "speak") {
    const json::Value& text = request["text"];
    const json::Value& voice = request["voice"];
    const json::Value& append = request["append"];
    // Current speech is stopped unless append is exactly true; a missing or non-boolean append
    // counts as false.
    if (!(append.is_bool() && append.as_bool(false))) engine->stop_speaking();
    std::optional<std::string> chosen;
    if (voice.is_string()) chosen = voice.as_string();
    auto spoken = engine->speak(text.is_string() ? text.as_string() : std::string(), chosen, sink_for(out));
    if (!spoken) return failure("speak_failed", spoken.error());
  } else if (op == "listen") {
    std::string thrown;
    // There are three ways to fail here, checked from the outside in: an empty optional means the
    // call threw, a failed result carries its own error, and a value of false means permission was
    // refused.
    auto allowed = guarded([&] { return engine->prepare_microphone(); }, thrown);
    if (!allowed) return failure("failed", thrown);
    if (!*allowed) return failure("failed", allowed->error());
    if (!allowed->value()) return failure("mic_denied", "Kelvo is not allowed to use the microphone.");
    auto started = guarded([&] { return engine->start_talk(sink_for(out)); }, thrown);
    if (!started) return failure("failed", thrown);
    if (!*started) return failure("capture_failed", started->error());
  } else if (op == "stop") {
    // The reply does not wait for stop_listening(), so ok says only that the stop was handed to
    // another thread. The captured shared pointer keeps the engine alive until that thread is
    // done.
    std::thread([engine] { engine->stop_listening(); }).detach();
  } else if (op == "cancel") {
    engine->cancel();
  } else if (op == "microphone") {
    std::string thrown;
    auto allowed = guarded([&] { return engine->prepare_microphone(); }, thrown);
    if (!allowed) return failure("failed", thrown);
    if (!*allowed) return failure("failed", allowed->error());
    reply.set("granted", allowed->value());
  } else if (op == "stop_speaking") {
    engine->stop_speaking();
  } else {
    return failure("bad_request", "Unknown op");
  }
  return reply;
}

}  // namespace

void ProtocolOutput::write_line(const json::Value& value) {
  auto held = mutex_.lock();
  if (held.broken()) return;
  std::string line = speech::compact_line(value);
  line += '\n';
  std::size_t done = 0;
  // A write may accept only part of the line, so the loop resumes from done. The lock is held
  // throughout, which keeps another thread's line from landing between two parts.
  while (done < line.size()) {
    const ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
    // A signal that interrupts the call before anything is written is no failure, so the same
    // bytes are tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

void send_event(ProtocolOutput& out, std::string_view name, json::Value object) {
  object.set("event", name);
  out.write_line(object);
}

void forward_event(ProtocolOutput& out, const json::Value& event) {
  const json::Value& type_value = event["type"];
  if (!type_value.is_string()) return;
  const std::string& type = type_value.as_string();
  json::Value e = json::Value::object();
  if (type == "level") {
    // Levels from another source, or naming none, produce no event.
    if (event["source"].as_string() != "microphone") return;
    e.set("value", event["level"]);
  } else if (type == "partial") {
    e.set("text", event["text"]);
  } else if (type == "transcript") {
    const std::string text(speech::trim_white_space(event["text"].as_string()));
    const json::Value& seconds = event["audioSeconds"];
    e.set("text", text);
    e.set("seconds", seconds.is_number() ? seconds : json::Value(0));
    e.set("confidence", event["confidence"]);
    // The trimmed text decides the ending: a transcript of spaces becomes empty and reports
    // "no_speech".
    e.set("ended", text.empty() ? "no_speech" : "silence");
  } else if (type == "listening") {
    const json::Value& active = event["active"];
    e.set("active", active.is_bool() ? active.as_bool(true) : true);
  } else if (type == "speaking") {
    const json::Value& active = event["active"];
    // A missing or non-boolean flag means off here, while for "listening" above it means on.
    e.set("on", active.is_bool() ? active.as_bool(false) : false);
  } else if (type == "interrupted") {
    e.set("by", event["by"]);
  } else if (type == "error") {
    e.set("code", "voice");
    e.set("message", event["error"]);
  } else if (type == "warning") {
    // Warnings go to standard error and not to the protocol output. The message is written as
    // JSON, so a text value appears in quotes and a missing one as null.
    const std::string line = "voice warning: " + speech::compact_line(event["message"]) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    return;
  } else {
    return;
  }
  send_event(out, type, std::move(e));
}

std::optional<json::Value> parse_request(std::string_view line) {
  // Measured on the raw text so that input nested too deeply never reaches the parser; depth 128
  // passes and 129 is dropped.
  if (nesting(line) > kNestingLimit) return std::nullopt;
  json::Value v;
  if (!json::parse(line, v) || !v.is_object()) return std::nullopt;
  // Guarantees that a returned request has a usable id, which read_requests relies on when it
  // dereferences request_id() unchecked.
  if (!request_id(v)) return std::nullopt;
  return v;
}

std::optional<std::int64_t> request_id(const json::Value& request) {
  const json::Value& id = request["id"];
  if (!id.is_integral()) return std::nullopt;
  return id.as_int(0);
}

void handle_request(const std::shared_ptr<VoiceEngine>& engine, ProtocolOutput& out, std::int64_t id,
                    const json::Value& request) {
  json::Value reply;
  try {
    reply = run(engine, out, request);
  } catch (const std::exception& e) {
    // Catches what run() lets through, so the request still gets a reply carrying its id.
    reply = failure("failed", e.what());
  }
  if (!reply.find("ok")) reply.set("ok", true);
  reply.set("id", id);
  out.write_line(reply);
}

void read_requests(int fd, std::shared_ptr<VoiceEngine> engine, ProtocolOutput& out) {
  speech::read_lines(fd, 65536, false, [&](std::string_view line) {
    if (!speech::valid_utf8(line)) return false;  // ends the input
    if (auto request = parse_request(line)) {
      const std::int64_t id = *request_id(*request);
      // The thread is detached and nothing joins it: it owns its request and a share of the
      // engine, but holds out by reference, so out must last until the process ends.
      std::thread([engine, &out, id, request = std::move(*request)] { handle_request(engine, out, id, request); })
          .detach();
    }
    return true;
  });
  engine->cancel();
  engine->stop_speaking();
  // _exit neither flushes stdio nor runs destructors, so pending text is flushed by hand. Request
  // threads that are still running end with the process.
  std::fflush(stderr);
  ::_exit(0);
}

}  // namespace kelvo::voice
