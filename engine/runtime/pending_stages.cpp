// pending_stages.cpp: commands and stages of a run whose code is not part of
// this build.
//
// Each entry keeps the library and the engine linking and fails honestly with
// "<name> is not available in this build yet"; none produces a result. A
// deliberation that reaches a pending stage ends with an `error` event ("The
// deliberation failed: ...", code "runtime"). Remove an entry when its code
// lands.
#include <stdexcept>
#include <string>

#include "engine/runtime/deliberator.h"
#include "engine/runtime/draft_report.h"
#include "engine/runtime/run_state.h"
#include "engine/runtime/request.h"
#include "engine/runtime/studio_request.h"

namespace kelvo::runtime {
namespace {

[[noreturn]] void not_available(const char* what) {
  throw std::runtime_error(std::string(what) + " is not available in this build yet");
}

}  // namespace

// --- Commands besides `deliberate` (the pipe server's long commands) --------

void Deliberator::reconverge(const std::string&, std::int32_t, const Sink&) {
  not_available("reconverge");
}

void Deliberator::think_deeper(const std::string&, const Sink&) { not_available("think_deeper"); }

void Deliberator::judge(const std::string&, const Sink&, const StopTest&) {
  not_available("judge");
}

void Deliberator::learn(const std::string&, const Sink&, const StopTest&) {
  not_available("learn");
}

json::Value Deliberator::selftest(std::int32_t) { not_available("selftest"); }

void Deliberator::studio(const StudioRequest&, const Sink&) { not_available("studio"); }

DraftReport Deliberator::prefill_draft(const Request&, const StopTest&) {
  not_available("prefill_draft");
}

// --- Stages of a deliberation -------------------------------------------------

// The stage is set first, as the real stage does, so that the failure names
// the stage the run was in.
void Deliberator::understand(Ctx&) {
  stage.store(kStageUnderstand);
  throw std::runtime_error("understand is not available in this build yet");
}

void Deliberator::run_round(Ctx&, std::int32_t) {
  throw std::runtime_error("run_round is not available in this build yet");
}

void Deliberator::sync_point(Ctx&, std::int32_t) {
  throw std::runtime_error("sync_point is not available in this build yet");
}

void Deliberator::finish(Ctx&) {
  stage.store(kStageConverge);
  throw std::runtime_error("finish is not available in this build yet");
}

void Deliberator::direct_answer(Ctx&, const char*) {
  throw std::runtime_error("direct_answer is not available in this build yet");
}

void Deliberator::clarify_answer(Ctx&) {
  throw std::runtime_error("clarify_answer is not available in this build yet");
}

}  // namespace kelvo::runtime
