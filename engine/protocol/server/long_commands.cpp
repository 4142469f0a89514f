// long_commands.cpp: the five long commands, their wrapper and their sink.
//
// A long command owns the engine from the moment the reader thread takes the
// busy flag for it until its run's last event is out (server.h has the life
// of the flag). At most one runs at a time.
#include <chrono>
#include <exception>
#include <string>
#include <utility>

#include "engine/protocol/log.h"
#include "engine/protocol/request_decode.h"
#include "engine/protocol/server/server.h"
#include "engine/protocol/studio_decode.h"
#include "engine/runtime/prompts/quote.h"

namespace kelvo {
namespace {

constexpr const char* kNoModel = "No model is loaded.";

}  // namespace

Server::Sink Server::sink_for(std::shared_ptr<Session> s, LongGuard& guard) {
  return [this, s = std::move(s), &guard](const json::Value& ev) {
    // Free before the event is written: the peer may answer it at once.
    if (is_terminal_event(ev["type"].as_string())) guard.release();
    send(ev);
    if (s) copy_stats(*s->engine);
  };
}

void Server::run_long(const std::shared_ptr<Session>& s, const std::string& run, const char* name,
                      LongGuard& guard, const LongBody& body) {
  state = kStateBusy;
  set_log_run(run);
  log("%s started", name);
  const auto start = std::chrono::steady_clock::now();
  const Sink sink = sink_for(s, guard);
  try {
    body(sink);
  } catch (const std::exception& e) {
    log("%s failed: %s", name, e.what());
    guard.release();
    json::Value ev = event("error");
    ev.set("run", run);
    ev.set("message", std::string("The engine failed: ") + e.what());
    ev.set("code", "internal");
    ev.set("stage", name);
    send(ev);
  }
  log("%s ended after %.2fs", name,
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  set_log_run("");
  state = kStateReady;
}

void Server::long_command(const std::string& cmd, const json::Value& request, LongGuard& guard) {
  const json::Value& id = request["id"];
  const std::shared_ptr<Session> s = session();
  // A refused command gives the flag back before its error reply is written,
  // so that the peer's next long command is never refused as busy.
  const auto refuse = [&](const char* code, const char* message) {
    guard.release();
    fail(id, code, message);
  };

  if (cmd == "deliberate") {
    if (!s) return refuse("no_model", kNoModel);
    const runtime::Request r = worker::request_from(request);
    if (runtime::grammar::trim(r.message).empty()) {
      return refuse("bad_request", "The message is empty.");
    }
    reply(id);
    run_long(s, r.run, "deliberate", guard,
             [&](const Sink& sink) { s->deliberator->deliberate(r, sink); });
  } else if (cmd == "reconverge") {
    const std::string run = request["run"].as_string("");
    const std::int32_t line = worker::int32_of(request["line"], 0);
    if (!s || !s->deliberator->kept_has_line(run, line)) {
      return refuse("unknown_run", "That deliberation is no longer available to rebuild.");
    }
    reply(id);
    run_long(s, run, "reconverge", guard,
             [&](const Sink& sink) { s->deliberator->reconverge(run, line, sink); });
  } else if (cmd == "think_deeper") {
    const std::string run = request["run"].as_string("");
    if (!s || !s->deliberator->has_kept(run)) {
      return refuse("unknown_run", "That deliberation is no longer available to continue.");
    }
    reply(id);
    run_long(s, run, "think_deeper", guard,
             [&](const Sink& sink) { s->deliberator->think_deeper(run, sink); });
  } else if (cmd == "studio") {
    if (!s) return refuse("no_model", kNoModel);
    const runtime::StudioRequest r = worker::studio_from(request);
    reply(id);
    run_long(s, r.run, "studio", guard,
             [&](const Sink& sink) { s->deliberator->studio(r, sink); });
  } else if (cmd == "selftest") {
    if (!s) return refuse("no_model", kNoModel);
    const json::Value& lines_value = request["lines"];
    const std::int32_t lines =
        lines_value.is_number()
            ? static_cast<std::int32_t>(static_cast<std::uint32_t>(lines_value.as_int(0)))
            : 4;
    reply(id);
    run_long(s, "", "selftest", guard, [&](const Sink&) {
      // The self-test's outcome is one event of its own, sent without the
      // sink (no terminal type, no statistics copy): the guard is released
      // by hand before it goes out.
      json::Value ev;
      try {
        const json::Value result = s->deliberator->selftest(lines);
        ev = event("selftest.done");
        for (const json::Member& m : result.members()) ev.set(m.first, m.second);
      } catch (const std::exception& e) {
        ev = event("selftest.error");
        ev.set("message", e.what());
      }
      guard.release();
      send(ev);
    });
  }
}

}  // namespace kelvo
