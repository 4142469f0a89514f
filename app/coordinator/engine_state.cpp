// engine_state.cpp: the engine's state as the page sees it, the page event
// of every state change, and the status object.
#include "app/coordinator/coordinator.h"

namespace kelvo::app {

// Turns the supervisor's state, together with the coordinator's runs and model fields, into the
// word the page shows. engineState pushes that word when it is told of a change, and statusJSON
// gives it on request; both add the model id, the kept run and the members of engineInfo_.
// engineState also keeps engineProblem_, which the health check reads.
std::string Coordinator::uiState(EngineSupervisor::State state) const {
  using State = EngineSupervisor::State;
  switch (state) {
    case State::starting:
    case State::loading: return "loading";
    case State::ready: return runs_.empty() ? "ready" : "busy";
    case State::busy: return "busy";
    case State::asleep: return "asleep";
    case State::problem: return "problem";
    case State::stopped:
    case State::empty: break;
  }
  // Stopped and empty fall through to here, so a load under way or a loaded model decides the
  // word.
  if (loadingModel_) return "loading";
  return loadedModel_ ? "ready" : "empty";
}

void Coordinator::engineState(EngineSupervisor::State state, const json::Value& details) {
  using State = EngineSupervisor::State;
  if (state == State::problem) {
    engineProblem_ = json::Value::object();
    engineProblem_.set("code", details["code"].as_string("engine"));
    engineProblem_.set("message", details["message"].as_string(""));
  } else if (state == State::ready || state == State::loading) {
    // A recorded problem stays through the other states, asleep or stopped for example, until the
    // engine loads or is ready again.
    engineProblem_ = json::Value::object();
  }
  json::Value ev = json::Value::object();
  ev.set("kind", "engine");
  ev.set("state", uiState(state));
  ev.set("model_id", loadedModel_ ? *loadedModel_ : settings_.string("active_model"));
  ev.set("kept_run", keptRun_ ? json::Value(*keptRun_) : json::Value());
  for (const json::Member& m : engineInfo_.members()) ev.set(m.first, m.second);
  for (const json::Member& m : details.members()) ev.set(m.first, m.second);
  push(std::move(ev));
}

json::Value Coordinator::statusJSON() const {
  json::Value status = json::Value::object();
  status.set("state", uiState(engine_.state()));
  status.set("model_id", loadedModel_ ? *loadedModel_ : settings_.string("active_model"));
  status.set("mock", engine_.mock);
  status.set("kept_run", keptRun_ ? json::Value(*keptRun_) : json::Value());
  for (const json::Member& m : engineInfo_.members()) status.set(m.first, m.second);
  return status;
}

}  // namespace kelvo::app
