// run_events.cpp: the engine events of runs: the chat run's stream (its
// recording, its answer, the page, its end), the judge and learning passes
// that follow a result, and the studio operation's relay.
//
// Routing, after the load, self-test and warning steps of engineEvent, the
// first match wins:
//   judge                                   -> judgeEvent
//   memory.suggest of a run not in progress -> learnEvent
//   prefill                                 -> prefillDone
//   the studio operation's run              -> studioEvent
//   a chat run in progress                  -> recorded, answer kept, pushed,
//                                              and its end handled
//   anything else                           -> dropped
//
// The running answer. A `reflect.delta` with an integer `part` adds to that
// part, and the answer is the parts in ascending order, each trimmed, empty
// ones left out, joined by "\n\n"; one without `part` first drops the parts
// (and the answer built from them), then appends. `reflect.done` replaces
// the answer. Deltas cost one recording write and one merged page event:
// the message row is written only at reflect.done and at the run's end.
//
// One judge pass at a time (`judging_`; a later run is not judged while
// one is in flight); a learning pass replaces the one in flight. Their
// outcomes are accepted at any time after the run: appended to the run's
// recording when it exists (then closed again), stored (the judge's), and
// pushed as events of the run.
#include <filesystem>
#include <utility>

#include "app/coordinator/coordinator.h"
#include "app/coordinator/page_args.h"

namespace kelvo::app {
namespace {

std::string plain(const json::Value& v) {
  if (v.is_null()) return "";
  if (v.is_string()) return v.as_string();
  return v.dump();
}

std::string partsAnswer(const std::map<std::int64_t, std::string>& parts) {
  std::string answer;
  for (const auto& [number, text] : parts) {
    const std::string piece = PageArgs::trimmed(text);
    if (piece.empty()) continue;
    if (!answer.empty()) answer += "\n\n";
    answer += piece;
  }
  return answer;
}

bool isTrue(const json::Value& v) { return v.is_bool() && v.as_bool(false); }

}  // namespace

void Coordinator::runEvent(const json::Value& event) {
  const std::string type = event["type"].as_string("");
  const json::Value& runValue = event["run"];
  const std::string run = runValue.is_string() ? runValue.as_string() : std::string();
  if (type == "judge") return judgeEvent(event);
  if (type == "memory.suggest" && runValue.is_string() && runs_.count(run) == 0) {
    return learnEvent(event);
  }
  if (type == "prefill") return prefillDone();
  if (!runValue.is_string()) return;
  if (studio_ && studio_->run == run) return studioEvent(event);
  if (runs_.count(run) != 0) chatRunEvent(run, event);
}

void Coordinator::chatRunEvent(const std::string& run, const json::Value& event) {
  RunInfo& info = runs_.at(run);
  appendRecording(info.recording, event);
  const std::string type = event["type"].as_string("");
  if (type == "reflect.delta") {
    const json::Value& part = event["part"];
    const std::string text = event["text"].as_string("");
    if (part.is_integral()) {
      info.parts[part.as_int(0)] += text;
      info.answer = partsAnswer(info.parts);
    } else {
      if (!info.parts.empty()) {
        info.parts.clear();
        info.answer.clear();
      }
      info.answer += text;
    }
  } else if (type == "reflect.done" && event["text"].is_string()) {
    info.answer = event["text"].as_string();
  }
  pushRun(run, info.conv, info.message, event);

  if (type == "reflect.done") {
    store_->updateMessage(info.message, cleanAnswer(info.answer), std::nullopt, std::nullopt);
  } else if (type == "result") {
    endOfRun(run, RunInfo(info), event);
  } else if (type == "stopped") {
    const json::Value& partial = event["partial_answer"];
    const std::string content =
        cleanAnswer(partial.is_string() ? partial.as_string() : info.answer);
    const std::string conv = info.conv;
    store_->updateMessage(info.message, content, "stopped", std::nullopt);
    finishRun(run);
    readAnswerAhead(conv);
  } else if (type == "error") {
    json::Value error = json::Value::object();
    const json::Value* code = event.find("code");
    const json::Value* message = event.find("message");
    error.set("code", code != nullptr ? *code : json::Value("error"));
    error.set("message", message != nullptr ? *message : json::Value(""));
    store_->updateMessage(info.message, cleanAnswer(info.answer), "error", error);
    say("run " + run + " failed: " + plain(event["code"]) + " " + plain(event["stage"]));
    finishRun(run);
  }
}

void Coordinator::endOfRun(const std::string& run, const RunInfo& info, const json::Value& event) {
  const json::Value& given = event["answer"];
  store_->updateMessage(info.message, cleanAnswer(given.is_string() ? given.as_string() : info.answer),
                        "done", std::nullopt);
  store_->finishDeliberation(run, event);
  std::optional<std::string> followUp;
  if (const auto f = followUps_.find(run); f != followUps_.end()) followUp = f->second;
  store_->recordOutcome(run, event, followUp);
  std::vector<std::string> used;
  for (const json::Value& id : event["memory_used"].items()) {
    if (id.is_string()) used.push_back(id.as_string());
  }
  store_->markMemoryUsed(used);

  if (event["mode"].as_string("") == "deliberation" && !isTrue(event["all_lines_failed"])) {
    keptRun_ = run;
  } else {
    keptRun_.reset();
  }

  const json::Value& rates = event["rates"];
  if (!engine_.mock && rates.is_object() && isTrue(rates["measured"]) &&
      rates["single_tps"].is_number() && rates["single_tps"].as_number(0) > 0) {
    const double single = rates["single_tps"].as_number(0);
    json::Value lines = rates["lines_tps_4"];
    if (!lines.is_number()) lines = rates["lines_tps"];
    if (!lines.is_number()) lines = json::Value(single);
    json::Value entry = json::Value::object();
    entry.set("single_tps", single);
    entry.set("lines_tps", lines);
    entry.set("lines", 4);
    entry.set("prefill_tps", rates["prefill_tps"].is_number() ? rates["prefill_tps"] : json::Value(0));
    entry.set("table", rates);
    std::optional<json::Value> kept = settings_["rates"];
    json::Value all = kept && kept->is_object() ? *kept : json::Value::object();
    all.set(loadedModel_ ? *loadedModel_ : settings_.string("active_model"), std::move(entry));
    json::Value change = json::Value::object();
    change.set("rates", std::move(all));
    settings_.update(change);
  }

  const bool judgeDue = isTrue(event["baseline"]) && runJudged_.count(run) != 0;
  finishRun(run);
  if (isTrue(event["learn"])) startLearn(run, info.conv, info.message);
  if (judgeDue) startJudge(run, info.conv, info.message);
  readAnswerAhead(info.conv);
}

// ---- judge and learning ----------------------------------------------------------------

void Coordinator::startJudge(const std::string& run, const std::string& conv,
                             const std::string& message) {
  if (judging_ || engine_.state() != EngineSupervisor::State::ready) return;
  judging_ = JudgeInfo{run, conv, message};
  json::Value page = json::Value::object();
  page.set("kind", "judge.start");
  page.set("run", run);
  page.set("conv", conv);
  page.set("message_id", message);
  push(std::move(page));
  sendPass(run, true);
}

void Coordinator::startLearn(const std::string& run, const std::string& conv,
                             const std::string& message) {
  if (engine_.state() != EngineSupervisor::State::ready) return;
  learning_ = JudgeInfo{run, conv, message};
  sendPass(run, false);
}

// Sends `judge` or `learn`; a refused request, while its pass is still the
// one in flight, becomes the pass's outcome with `skipped`.
void Coordinator::sendPass(const std::string& run, bool judge) {
  json::Value fields = json::Value::object();
  fields.set("run", run);
  engine_.request(judge ? "judge" : "learn", std::move(fields),
                  [weak = std::weak_ptr<Coordinator*>(alive_), run, judge](const json::Value& reply) {
                    Alive self = weak.lock();
                    if (!self) return;
                    Coordinator& c = **self;
                    if (!(reply["ok"].is_bool() && !reply["ok"].as_bool(true))) return;
                    const std::optional<JudgeInfo>& inFlight = judge ? c.judging_ : c.learning_;
                    if (!inFlight || inFlight->run != run) return;
                    json::Value ev = json::Value::object();
                    ev.set("type", judge ? "judge" : "memory.suggest");
                    ev.set("run", run);
                    if (!judge) ev.set("facts", json::Value::array());
                    ev.set("skipped", reply["error"]["message"].as_string("not available"));
                    judge ? c.judgeEvent(ev) : c.learnEvent(ev);
                  });
}

void Coordinator::judgeEvent(const json::Value& event) { passOutcome(event, judging_, true); }

void Coordinator::learnEvent(const json::Value& event) { passOutcome(event, learning_, false); }

void Coordinator::passOutcome(const json::Value& event, std::optional<JudgeInfo>& inFlight,
                              bool judge) {
  if (!event["run"].is_string()) return;
  const std::string run = event["run"].as_string();
  std::optional<JudgeInfo> taken;
  if (inFlight && inFlight->run == run) taken = std::exchange(inFlight, std::nullopt);

  const std::string file = recordingURL(run);
  std::error_code missing;
  if (std::filesystem::exists(file, missing)) {
    appendRecording(file, event);
    closeRecording(file);
  }
  if (const json::Value* skipped = event.find("skipped")) {
    say(std::string(judge ? "judge" : "learn") + " skipped run=" + run + ": " + plain(*skipped));
  } else if (judge) {
    store_->setJudgement(run, event);
  }

  std::string conv, message;
  if (taken) {
    conv = taken->conv;
    message = taken->message;
  } else {
    const Store::Rows rows = store_->messagesForRun(run);
    if (!rows.empty()) {
      conv = rows.back()["conv_id"].as_string("");
      message = rows.back()["id"].as_string("");
    }
  }
  pushRun(run, conv, message, event);
}

// ---- the studio operation ------------------------------------------------------------------

void Coordinator::studioEvent(const json::Value& event) {
  if (!studio_) return;
  pushStudio(studio_->run, event);
  const std::string type = event["type"].as_string("");
  if (type != "studio.result" && type != "stopped" && type != "error") return;
  studio_.reset();
  engine_.setState(EngineSupervisor::State::ready);
  resetIdle();
  const std::string pending = settings_.string("pending_activate_model");
  if (!pending.empty()) maybeAutoActivate(pending);
}

}  // namespace kelvo::app
