// follow_ups.cpp: judge, learn and prefill_draft, the commands that work on
// the main thread between deliberations without owning the engine.
//
// All three reply at once (ok, or an error when the model or the run is
// missing) and report their outcome in one event. They never take `busy`;
// they give way to a long command: skipped when one already owns the engine,
// asked to stop (judge, learn: the reader's request_stop and the stop test) or
// interrupted (prefill_draft: interrupt_draft and its cancel test) when one
// arrives while they run.
#include <chrono>
#include <cstdio>
#include <exception>
#include <string>
#include <utility>

#include "engine/protocol/log.h"
#include "engine/protocol/request_decode.h"
#include "engine/protocol/server/server.h"

namespace kelvo {
namespace {

constexpr const char* kNewQuestion = "a new question came first";  // judge, learn
constexpr const char* kNewerCommand = "a newer command came first";  // prefill_draft

json::Value judge_skip(const std::string& run, const std::string& reason) {
  json::Value ev = Server::event("judge");
  ev.set("run", run);
  ev.set("skipped", reason);
  return ev;
}

json::Value learn_skip(const std::string& run, const std::string& reason) {
  json::Value ev = Server::event("memory.suggest");
  ev.set("run", run);
  ev.set("facts", json::Value::array());
  ev.set("candidates", 0);
  ev.set("checked", false);
  ev.set("skipped", reason);
  return ev;
}

}  // namespace

Server::Sink Server::follow_up_sink(std::shared_ptr<Session> s) {
  return [this, s = std::move(s)](const json::Value& ev) {
    send(ev);
    if (s) copy_stats(*s->engine);
  };
}

void Server::run_follow_up(const std::shared_ptr<Session>& s, const std::string& run,
                           const char* name, std::atomic<bool>& running,
                           const std::function<json::Value(const std::string&)>& skip,
                           const FollowUpBody& body) {
  // Raised before `busy` is read; the reader sets `busy` before it reads
  // `running`. With both atomics sequentially consistent, at least one side
  // sees the other: either this follow-up is skipped, or the reader asks it
  // to stop.
  running = true;
  if (busy) {
    running = false;
    send(skip(kNewQuestion));
    return;
  }
  state = kStateBusy;
  set_log_run(run);
  log("%s started", name);
  try {
    body(follow_up_sink(s), [this] { return busy.load(); });
  } catch (const std::exception& e) {
    send(skip(std::string("failed: ") + e.what()));
  }
  log("%s ended", name);
  set_log_run("");
  state = kStateReady;
  running = false;
}

void Server::judge_command(const json::Value& request) {
  const json::Value& id = request["id"];
  const std::string run = request["run"].as_string("");
  const std::shared_ptr<Session> s = session();
  if (!s || !s->deliberator->has_kept(run)) {
    return fail(id, "unknown_run", "That deliberation is no longer available to judge.");
  }
  reply(id);
  run_follow_up(s, run, "judge", judge_running,
                [&run](const std::string& reason) { return judge_skip(run, reason); },
                [&](const Sink& sink, const StopTest& stop) {
                  s->deliberator->judge(run, sink, stop);
                });
}

void Server::learn_command(const json::Value& request) {
  const json::Value& id = request["id"];
  const std::string run = request["run"].as_string("");
  const std::shared_ptr<Session> s = session();
  if (!s || !s->deliberator->has_learn(run)) {
    return fail(id, "unknown_run", "That answer has nothing left to learn from.");
  }
  reply(id);
  run_follow_up(s, run, "learn", learn_running,
                [&run](const std::string& reason) { return learn_skip(run, reason); },
                [&](const Sink& sink, const StopTest& stop) {
                  s->deliberator->learn(run, sink, stop);
                });
}

void Server::prefill_draft_command(const json::Value& request) {
  const json::Value& id = request["id"];
  const std::shared_ptr<Session> s = session();
  if (!s) return fail(id, "no_model", "No model is loaded.");
  reply(id);
  // The generation the reader stamped when it queued this request: any
  // command queued since has raised `generation`, which makes it stale.
  const std::int64_t draft_gen = request["draft_gen"].as_int(0);
  const auto start = std::chrono::steady_clock::now();
  json::Value ev = event("prefill");
  if (draft_gen == generation && !busy) {
    try {
      runtime::Request r = worker::request_from(request);
      r.message = request["draft"].as_string("");
      const runtime::DraftReport report = s->deliberator->prefill_draft(
          r, [this, draft_gen] { return generation != draft_gen || busy; });
      const json::Value report_json = report.to_json();
      for (const json::Member& m : report_json.members()) ev.set(m.first, m.second);
      std::string tail;
      if (report.cancelled) {
        tail = ", cancelled";
      } else if (!report.skipped.empty()) {
        tail = ", skipped: " + report.skipped;
      }
      log("prefill_draft: %d tokens ready (%d read, %d of the draft)%s",
          static_cast<int>(report.cached_tokens), static_cast<int>(report.read),
          static_cast<int>(report.drafted), tail.c_str());
    } catch (const std::exception& e) {
      ev.set("cancelled", true);
      ev.set("skipped", "failed");
      log("prefill_draft failed: %s", e.what());
    }
  } else {
    ev.set("cancelled", true);
    ev.set("skipped", kNewerCommand);
  }
  ev.set("seconds",
         std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  send(ev);
}

}  // namespace kelvo
