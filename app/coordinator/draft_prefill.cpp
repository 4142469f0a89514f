// draft_prefill.cpp: the next-answer prefill. The engine reads the prompt of
// the next turn ahead of time (`prefill_draft`, a turn request whose
// question is replaced by `draft`), so that the real `deliberate` finds most
// of it processed. Pure speed-up: nothing is stored or shown, and every
// failure is dropped silently.
//
// Two triggers:
//   typing  chat.draft with a pasted text, or a typed one of at least
//           kTypedScalars scalars; not on battery;
//   answer  readAnswerAhead after a chat run's result or stop, with an
//           empty draft (history and context only).
// Both need the setting on, no chat run, a model loaded with the engine
// ready, no low-power mode and no memory pressure.
//
// One prefill is in flight at a time (`draftInFlight_`, until its `prefill`
// event or a refused reply); at most one waits behind it (`pendingDraft_`):
//
//   state          typing trigger          answer trigger   prefill ends
//   idle           sent: in flight         sent: in flight  -
//   in flight      waits                   waits            idle
//   one waiting    replaces the waiting    dropped          the waiting one sent
//                                                           (no run, engine ready)
//                                                           or dropped
//
// An accepted chat.send or studio.run drops the waiting one; an engine exit
// clears both (engine_crashes.cpp).
#include <utility>

#include "app/coordinator/coordinator.h"
#include "app/coordinator/page_args.h"
#include "app/services/system_info.h"

namespace kelvo::app {
namespace {

constexpr std::size_t kTypedScalars = 800;

}  // namespace

bool Coordinator::prefillAllowed(bool typing) const {
  if (!runs_.empty()) return false;
  if (!loadedModel_ || engine_.state() != EngineSupervisor::State::ready) return false;
  const SystemProbe& probe = setup_.probe ? *setup_.probe : machineProbe();
  if (SystemInfo::lowPowerMode(probe)) return false;
  if (typing && SystemInfo::onBattery(probe)) return false;
  return !system_.lowMemory();
}

json::Value Coordinator::draftRequest(const std::optional<std::string>& conv, json::Value history,
                                      const std::string& effort,
                                      const std::optional<std::string>& advisor,
                                      const std::optional<std::string>& playbook,
                                      const std::string& draft) {
  const json::Value turn = turnRequest(conv, std::move(history), "", effort, advisor, playbook);
  json::Value request = json::Value::object();
  for (const auto& [key, value] : turn.members()) {
    if (key != "message") request.set(key, value);
  }
  request.set("draft", draft);
  return request;
}

void Coordinator::draft(const json::Value& args) {
  if (!settings_.boolean("prefill_typing")) return;
  const std::string text = PageArgs::trimmed(PageArgs::text(args, "text"));
  if (text.empty()) return;
  if (!PageArgs::boolean(args, "paste", false) && PageArgs::scalars(text) < kTypedScalars) return;
  if (!prefillAllowed(true)) return;

  std::optional<std::string> conv = PageArgs::optionalText(args, "conv");
  std::optional<Store::Row> conversation;
  if (conv) conversation = store_->conversation(*conv);
  std::optional<std::string> advisor;
  json::Value history = json::Value::array();
  if (conversation) {
    if ((*conversation)["advisor_id"].is_string()) {
      advisor = (*conversation)["advisor_id"].as_string();
    }
    history = historyFor(store_->messages(*conv));
  } else {
    conv.reset();
    advisor = PageArgs::optionalText(args, "advisor");
  }
  std::optional<std::string> playbook = PageArgs::optionalText(args, "playbook");
  if (playbook && playbook->empty()) playbook.reset();
  const std::string effort = PageArgs::text(args, "effort", settings_.string("effort"));

  json::Value request = draftRequest(conv, std::move(history), effort, advisor, playbook, text);
  if (draftInFlight_) {
    pendingDraft_ = std::move(request);  // the newest text wins
  } else {
    sendDraft(std::move(request));
  }
}

void Coordinator::readAnswerAhead(const std::string& conv) {
  if (!settings_.boolean("prefill_answer")) return;
  if (!prefillAllowed(false)) return;
  const std::optional<Store::Row> conversation = store_->conversation(conv);
  if (!conversation) return;
  std::optional<std::string> advisor;
  if ((*conversation)["advisor_id"].is_string()) {
    advisor = (*conversation)["advisor_id"].as_string();
  }
  json::Value request = draftRequest(conv, historyFor(store_->messages(conv)),
                                     settings_.string("effort"), advisor, std::nullopt, "");
  if (!draftInFlight_) return sendDraft(std::move(request));
  // A waiting typing prefill is never replaced by this one.
  if (!pendingDraft_) pendingDraft_ = std::move(request);
}

void Coordinator::sendDraft(json::Value request) {
  draftInFlight_ = true;
  engine_.request("prefill_draft", std::move(request),
                  [weak = std::weak_ptr<Coordinator*>(alive_)](const json::Value& reply) {
                    Alive self = weak.lock();
                    if (!self) return;
                    if (reply["ok"].is_bool() && !reply["ok"].as_bool(true)) {
                      (*self)->prefillDone();
                    }
                  });
}

void Coordinator::prefillDone() {
  draftInFlight_ = false;
  if (!pendingDraft_) return;
  json::Value waiting = std::move(*pendingDraft_);
  pendingDraft_.reset();
  if (runs_.empty() && engine_.state() == EngineSupervisor::State::ready) {
    sendDraft(std::move(waiting));
  }
}

}  // namespace kelvo::app
