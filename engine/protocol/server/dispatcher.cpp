// dispatcher.cpp: Server::handle and the model session: hello, plan, load,
// unload and forget.
#include <chrono>
#include <cstdio>
#include <exception>
#include <string>
#include <utility>

#include "engine/metal/loading.h"
#include "engine/mock/fingerprint.h"
#include "engine/protocol/server/engine_factory.h"
#include "engine/protocol/log.h"
#include "engine/protocol/server/server.h"
#include "engine/protocol/validation.h"
#include "engine/runtime/options.h"
#include "engine/runtime/services/rates.h"

namespace kelvo {
namespace {

// Carries out the queued commands one request at a time. Server::handle checks the request, then
// answers it from a table of fields, changes the model session, or passes it on to the long and
// follow-up commands. A load drops the old session, builds engine and deliberator into a new one,
// publishes it under session_mutex, copies the statistics under stats_mutex and only then marks
// the server ready. Other code reaches the model through the shared session pointer, so a session
// can outlive its unload while a copy is held.
double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

json::Value model_record(const ModelInfo& m) {
  // Members come out in the order they are set here, and the tests compare whole frames as text,
  // so moving a line changes the wire form.
  json::Value j = json::Value::object();
  j.set("id", m.id);
  j.set("arch", m.arch);
  j.set("display_name", m.display_name);
  j.set("context_max", m.context_max);
  j.set("max_sequences", m.max_sequences);
  j.set("weight_bytes", m.weight_bytes);
  j.set("state_bytes", m.state_bytes);
  j.set("vocab_size", m.vocab_size);
  return j;
}

// A request's number as an integer; 0 when absent, null or not a number.
std::int64_t requested(const json::Value& request, const char* key) {
  return request[key].as_int(0);
}

// The `warning` of a load whose context or sequences came out below what was
// asked for; null when neither did.
json::Value reduced_size_warning(const json::Value& request, const ModelInfo& m) {
  const std::int64_t want_context = requested(request, "context");
  const std::int64_t want_sequences = requested(request, "max_sequences");
  // A size that was absent, null or not a number reads as 0 and never counts as cut. Asked for
  // 32768 and given 16384, the context is cut; asked for 4096 and given 4096, it is not.
  const bool context_cut = want_context > 0 && want_context > m.context_max;
  const bool sequences_cut = want_sequences > 0 && want_sequences > m.max_sequences;
  if (!context_cut && !sequences_cut) return json::Value();
  std::string message = "Memory is tight for this model on this Mac: ";
  if (context_cut) {
    message += "a conversation can hold " + std::to_string(m.context_max) + " tokens instead of " +
               std::to_string(want_context);
  }
  if (context_cut && sequences_cut) message += ", and ";
  if (sequences_cut) {
    message += std::to_string(m.max_sequences) + " sequences fit at once instead of " +
               std::to_string(want_sequences);
  }
  message += ".";
  json::Value ev = Server::event("warning");
  ev.set("message", message);
  // The code is the same when only the sequence count was cut; the requested and actual pairs
  // below tell which size it was.
  ev.set("code", "context_reduced");
  // A size that was not cut reports the actual value as the requested one, so the pair is equal
  // and also makes sense when the request named no size.
  ev.set("requested_context", context_cut ? want_context : std::int64_t{m.context_max});
  ev.set("actual_context", m.context_max);
  ev.set("requested_sequences", sequences_cut ? want_sequences : std::int64_t{m.max_sequences});
  ev.set("actual_sequences", m.max_sequences);
  return ev;
}

}  // namespace

void Server::handle(const json::Value& request) {
  const std::string cmd = request["cmd"].as_string("");
  const json::Value& id = request["id"];
  // The reader took `busy` for a long command before queueing it.
  LongGuard guard(busy, is_long_command(cmd));

  // An empty result means the request may go on. An unknown command name also passes here and is
  // refused by the last branch below.
  const std::string problem = worker::check_request(cmd, request, config.mock);
  if (!problem.empty()) {
    // Free before the reply is out, as after a run's last event: the peer may
    // send its next long command as soon as it reads the refusal.
    guard.release();
    fail(id, "bad_request", problem);
    return;
  }

  if (cmd == "hello") {
    reply(id, hello_fields());
  } else if (cmd == "plan") {
    reply(id, plan_fields(request));
  } else if (cmd == "load") {
    // The reply only says the load was accepted and goes out before any progress event. Success or
    // failure follows as load.done or load.error.
    reply(id);
    do_load(request);
  } else if (cmd == "unload") {
    // The session is dropped before the reply, so a peer that has read the reply finds the state
    // empty.
    unload();
    reply(id);
  } else if (cmd == "forget") {
    // The local copy keeps the session alive for the length of the call. Without a model there is
    // nothing to forget and the reply is still ok.
    if (std::shared_ptr<Session> s = session()) s->deliberator->forget();
    reply(id);
  } else if (is_long_command(cmd)) {
    long_command(cmd, request, guard);
  } else if (cmd == "judge") {
    judge_command(request);
  } else if (cmd == "learn") {
    learn_command(request);
  } else if (cmd == "prefill_draft") {
    prefill_draft_command(request);
  } else {
    fail(id, "unknown_cmd", "Unknown command: " + cmd);
  }
}

json::Value Server::hello_fields() {
  json::Value fields = json::Value::object();
  fields.set("engine", "kelvo-engine");
  fields.set("version", "0.3.1");
  fields.set("engine_version", "0.1.0");
  fields.set("protocol", 1);
  json::Value features = json::Value::array();
  for (const char* f : {"advisors", "checks", "auto_playbooks", "judge", "learn_after",
                        "retain_prefix", "prefill_draft", "fanout", "clarify", "studio"}) {
    features.push(f);
  }
  fields.set("features", std::move(features));
  DeviceInfo device;
  // The mock record is fixed, so the reply is the same on every machine. Its unified_memory is
  // left at the DeviceInfo default, which is true.
  if (config.mock) {
    device.name = "Mock device";
    device.memory_bytes = 17179869184ull;
    device.working_set_bytes = 12884901888ull;
  } else {
    // A failing device query does not fail hello: the exception ends here and the reply carries a
    // placeholder name.
    try {
      device = query_device();
    } catch (const std::exception& e) {
      log("no usable device: %s", e.what());
      device = DeviceInfo{};
      device.name = "No usable device";
    }
  }
  fields.set("device", device_json(device));
  fields.set("mock", config.mock);
  return fields;
}

json::Value Server::plan_fields(const json::Value& request) {
  json::Value f = json::Value::object();
  // The mock answers before it reads the request, so any folder and any sizes bring the same
  // figures.
  if (config.mock) {
    f.set("weight_bytes", 1073741824);
    f.set("total_bytes", 2147483648ll);
    f.set("fits", true);
    f.set("note", "mock engine");
    f.set("budget_bytes", 8589934592ll);
    f.set("sequence_bytes", 67108864);
    f.set("drafter_state_bytes", 0);
    f.set("streams_experts", false);
    f.set("expert_cache_bytes", 0);
    f.set("expert_total_bytes", 0);
    return f;
  }
  LoadOptions options;
  options.model_dir = request["model_dir"].as_string("");
  const json::Value& context = request["context"];
  // Only a number replaces the default in LoadOptions; an absent or null size leaves it as it is.
  if (context.is_number()) options.context = static_cast<std::int32_t>(context.as_int(0));
  const json::Value& sequences = request["max_sequences"];
  if (sequences.is_number()) options.max_sequences = static_cast<std::int32_t>(sequences.as_int(0));
  options.kernels = config.kernels;
  apply_memory_options(options, request);
  // A plan that cannot be made leaves as an exception: the "internal" reply.
  const MemoryPlan p = plan_memory(options);
  f.set("weight_bytes", p.weight_bytes);
  f.set("kv_bytes_per_token", p.kv_bytes_per_token);
  f.set("recurrent_bytes_per_seq", p.recurrent_bytes_per_seq);
  f.set("total_bytes", p.total_bytes);
  f.set("fits", p.fits);
  f.set("note", p.note);
  f.set("budget_bytes", p.budget_bytes);
  f.set("sequence_bytes", p.sequence_bytes);
  f.set("drafter_state_bytes", p.drafter_state_bytes);
  f.set("streams_experts", p.streams_experts);
  f.set("expert_cache_bytes", p.expert_cache_bytes);
  f.set("expert_total_bytes", p.expert_total_bytes);
  return f;
}

void Server::unload() {
  // Declared outside both lock scopes so that the session is destroyed at the end of the function,
  // when neither mutex is held, and a slow teardown blocks nobody waiting for them.
  std::shared_ptr<Session> old;
  {
    std::lock_guard<std::mutex> lock(session_mutex);
    old = std::move(current_session);
    current_session = nullptr;
    state = kStateEmpty;
  }
  {
    // The copied statistics belong to the engine being dropped, so they stop being valid together
    // with it.
    std::lock_guard<std::mutex> lock(stats_mutex);
    stats_valid = false;
  }
  if (old) {
    log("unloading %s", old->model["id"].as_string("").c_str());
    // Dropping `old` destroys the session unless the reader holds a copy.
  }
}

void Server::do_load(const json::Value& request) {
  // The old model goes first, so that two models are not held in memory together unless someone
  // still has a copy of the old session. The price is that a failed load leaves no model at all.
  unload();
  state = kStateLoading;
  const std::string model_id = request["model_id"].as_string("");
  log("loading %s", model_id.c_str());
  const auto start = std::chrono::steady_clock::now();
  try {
    auto s = std::make_shared<Session>();
    DeviceInfo device;  // unified memory true, the rest empty
    const auto progress = [this](float f) {
      json::Value ev = event("load.progress");
      ev.set("fraction", f);
      // Every fraction below 1 is reported as "weights"; "ready" starts at exactly 1.
      ev.set("stage", f < 1.0f ? "weights" : "ready");
      send(ev);
    };
    s->engine = make_engine(config, request, progress, &device);
    runtime::Options options;
    options.receipt_extras = worker::receipt_extra(config.mock, request["model_dir"].as_string(""));
    // The deliberator works on the engine owned by the same session, so the engine has to be in
    // place first.
    s->deliberator = std::make_unique<runtime::Deliberator>(*s->engine, std::move(options));
    const json::Value& rates = request["rates"];
    if (rates.is_object()) s->deliberator->set_rates(runtime::Rates::from_json(rates));
    const ModelInfo& m = s->engine->model();
    s->model = model_record(m);

    {
      // Published only when engine, deliberator and model record are complete, so no one can pick
      // up a half-built session. If building throws, `s` is dropped and the pointer stays null
      // from the unload above.
      std::lock_guard<std::mutex> lock(session_mutex);
      current_session = s;
    }
    copy_stats(*s->engine);
    // Set after the session and the statistics, so that both are there once the state reads ready.
    state = kStateReady;

    const double seconds = seconds_since(start);
    json::Value done = event("load.done");
    done.set("model", s->model);
    done.set("seconds", seconds);
    if (!config.mock) done.set("device", device_json(device));
    send(done);
    const std::string backend = device.backend.empty() ? "metal" : device.backend;
    log("loaded %s in %.2fs (context %d, %d sequences) on %s (%s)", m.id.c_str(), seconds,
        m.context_max, m.max_sequences, config.mock ? "the mock" : device.name.c_str(),
        config.mock ? "mock" : backend.c_str());

    // A reduced size is still a successful load, so the warning follows load.done and does not
    // replace it.
    const json::Value warning = reduced_size_warning(request, m);
    if (!warning.is_null()) {
      send(warning);
      log("%s", warning["message"].as_string().c_str());
    }
  } catch (const std::exception& e) {
    state = kStateEmpty;
    log("load failed: %s", e.what());
    json::Value ev = event("load.error");
    ev.set("message", e.what());
    ev.set("code", "load_failed");
    send(ev);
  }
}

void Server::copy_stats(const Engine& engine) {
  // The statistics are taken from the engine before the lock, so whoever waits for stats_mutex
  // waits only for an assignment.
  const EngineStats copy = engine.stats();
  std::lock_guard<std::mutex> lock(stats_mutex);
  stats = copy;
  stats_valid = true;
}

}  // namespace kelvo
