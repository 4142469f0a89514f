// chat_turns.cpp: one question from chat.send to the `deliberate` request,
// the two ways a chat run ends on this side (failRun, finishRun), the user's
// stop and the follow-ups (reconverge, think_deeper).
//
// A chat run is, in `runs_`:
//   waiting    made by send (sent false): a stop removes it at once, a load
//              error fails it, a ready model dispatches it (behind a
//              running self-test);
//   sent       handed to the engine: its end event finishes it (run_events),
//              a refused `deliberate` fails it, a stop asks the engine;
//   stop asked the engine's `stopped` ends it; without one within kStopGrace
//              the application writes its own `stopped` and restarts the
//              engine (a restart in between leaves it alone).
// At most one run exists: send and the follow-ups refuse while `runs_` holds
// one or a studio operation is in progress.
//
// Errors made here (code, message):
//   no_conv   "That conversation no longer exists."
//   empty     "There is nothing to send."
//   busy      kBusyText; "This deliberation is still running."; studioBusyError
//   no_run    "That deliberation is no longer available."
//   storage   "The message could not be saved." (the store refused the row)
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <utility>

#include "app/coordinator/coordinator.h"
#include "app/coordinator/page_args.h"
#include "app/services/characters.h"
#include "app/services/identifiers.h"
#include "app/services/system_info.h"

namespace kelvo::app {
namespace {

// send and followUp both refuse with this text, under code "busy", while some other run is in
// `runs_`.
constexpr const char* kBusyText =
    "Kelvo is still thinking about another question. Wait for it to finish (or stop it), then "
    "try again.";
// Seconds between asking the engine to stop and the check in stopUnconfirmed. The log line there
// spells out "1 s", so the two change together.
constexpr double kStopGrace = 1.0;
constexpr std::size_t kTitleCharacters = 60;
constexpr std::size_t kTitleKept = 57;
constexpr std::size_t kAdvisorFacts = 20;

// Gives the request an array in every case: a row whose field is missing or of another type yields
// an empty one.
json::Value list(const json::Value& v) { return v.is_array() ? v : json::Value::array(); }
std::string textOf(const json::Value& v) { return v.is_string() ? v.as_string() : std::string(); }
std::optional<std::string> idOf(const json::Value& row) {
  const json::Value& id = row["id"];
  if (id.is_string()) return id.as_string();
  return std::nullopt;
}

// The catalogue entry of `list` whose id equals `row`'s (compared as texts;
// no id matches no id).
const json::Value* catalogEntry(const json::Value& entries, const json::Value& row) {
  // The first match in list order wins. The result points into `entries`, so it is good only while
  // the catalogue stays as it is.
  const std::optional<std::string> id = idOf(row);
  for (const json::Value& entry : entries.items()) {
    if (idOf(entry) == id) return &entry;
  }
  return nullptr;
}

// The title a first question gives its conversation: the text before an
// attached file, line breaks as spaces, at most 60 characters (longer: 57
// and an ellipsis).
std::string titleOf(const std::string& text) {
  // Without the marker, find gives npos and substr keeps the whole text. A text that begins with
  // the marker gives an empty title.
  std::string title = text.substr(0, text.find("\n\n[Attached file: "));
  std::replace(title.begin(), title.end(), '\n', ' ');
  if (firstCharacters(title, kTitleCharacters + 1) != title) {
    // The three bytes are the UTF-8 form of one ellipsis character, so a shortened title has 58
    // characters.
    title = firstCharacters(title, kTitleKept) + "\xE2\x80\xA6";
  }
  return title;
}

// A follow-up's line: a base-10 integer text within 64 bits becomes that
// integer; anything else goes as it came.
json::Value lineValue(const json::Value& line) {
  // The empty text has to leave here, because the sign test below reads s[0].
  if (!line.is_string() || line.as_string().empty()) return line;
  const std::string& s = line.as_string();
  std::size_t digits = (s[0] == '+' || s[0] == '-') ? 1 : 0;
  // A lone "+" or "-" has no digits and stays a text.
  if (digits == s.size()) return line;
  // strtoll alone would skip leading spaces, so the characters are checked first: " 12" and "1.5"
  // stay texts, while "-7" and "007" become -7 and 7.
  for (std::size_t i = digits; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return line;
  }
  // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would reject
  // a good number. 9223372036854775808, one past the largest 64-bit value, sets ERANGE and stays a
  // text.
  errno = 0;
  char* end = nullptr;
  const long long n = std::strtoll(s.c_str(), &end, 10);
  if (errno == ERANGE || end != s.c_str() + s.size()) return line;
  return json::Value(static_cast<std::int64_t>(n));
}

bool failed(const json::Value& reply) {
  // Only an explicit false counts as failure; a reply with no "ok", or one that is not a boolean,
  // passes as success.
  return reply["ok"].is_bool() && !reply["ok"].as_bool(true);
}

}  // namespace

// ---- sending a turn ------------------------------------------------------------------

void Coordinator::send(const json::Value& args, PageReply reply) {
  // The refusals up to the studio check write nothing. After them the rows are stored, the run
  // enters `runs_` and the page gets its answer, and only then is the request built and the model
  // asked for. A load error therefore reaches the page as a run event through failRun, not through
  // `reply`.
  const std::optional<std::string> conv = PageArgs::optionalText(args, "conv");
  std::optional<Store::Row> conversation;
  if (conv) conversation = store_->conversation(*conv);
  if (!conversation) {
    return reply(std::nullopt, AppError("no_conv", "That conversation no longer exists."));
  }
  const std::string text = PageArgs::trimmed(PageArgs::text(args, "text"));
  if (text.empty()) return reply(std::nullopt, AppError("empty", "There is nothing to send."));
  if (!runs_.empty()) return reply(std::nullopt, AppError("busy", kBusyText));
  if (studio_) return reply(std::nullopt, studioBusyError());

  keptRun_.reset();
  ++autoSelftestToken_;
  const std::string effort = PageArgs::text(args, "effort", settings_.string("effort"));

  // Read before the new user message is stored, so the history does not contain it; the text
  // travels apart, as the request's "message".
  Store::Rows kept = store_->messages(*conv);
  json::Value userMessage;  // null unless one is stored
  if (PageArgs::boolean(args, "resend", false)) {
    // A resend stores no second user row. The newest user message with the same text is cut from
    // the history with everything after it: from A, a, B, b, resending B leaves A, a. Only this
    // local copy shrinks, and without a match the history stays whole.
    for (std::size_t i = kept.size(); i-- > 0;) {
      if (kept[i]["role"].as_string("") == "user" && kept[i]["content"].as_string("") == text) {
        kept.resize(i);
        break;
      }
    }
  } else if (std::optional<Store::Row> row = store_->addMessage(*conv, "user", text)) {
    userMessage = *row;
  }
  json::Value history = historyFor(kept);

  if ((*conversation)["title"].as_string("").empty()) {
    store_->renameConversation(*conv, titleOf(text));
  }

  // The id is made here and not by the engine, so the message row, the deliberation, the recording
  // and the request all carry the same one from the start.
  const std::string run = newID();
  Store::MessageFields fields;
  fields.run = run;
  fields.status = "running";
  fields.effort = effort;
  // An empty placeholder that the run's end updates by its id. Without a usable id the run never
  // enters `runs_`, so it cannot block later questions.
  const std::optional<Store::Row> assistant = store_->addMessage(*conv, "assistant", "", fields);
  if (!assistant || !(*assistant)["id"].is_string()) {
    return reply(std::nullopt, AppError("storage", "The message could not be saved."));
  }
  const std::string recording = recordingURL(run);
  store_->addDeliberation(run, *conv, settings_.string("active_model"), effort, recording);
  RunInfo info;
  info.conv = *conv;
  info.message = (*assistant)["id"].as_string();
  info.recording = recording;
  info.started = loop_.clock();
  // From here on other sends and follow-ups are refused. The entry is made before the page learns
  // the run id, so a stop for that id finds it.
  runs_[run] = std::move(info);

  json::Value answer = json::Value::object();
  answer.set("run", run);
  answer.set("user_message", userMessage);
  answer.set("message", *assistant);
  reply(std::move(answer), std::nullopt);

  std::optional<std::string> advisor;
  if (std::optional<Store::Row> again = store_->conversation(*conv)) {
    if ((*again)["advisor_id"].is_string()) advisor = (*again)["advisor_id"].as_string();
  }
  std::optional<std::string> playbook = PageArgs::optionalText(args, "playbook");
  // An empty text counts as no choice, which lets turnRequest offer the playbooks for automatic
  // selection.
  if (playbook && playbook->empty()) playbook.reset();

  json::Value request = turnRequest(conv, std::move(history), text, effort, advisor, playbook);
  request.set("run", run);

  // Quick turns are never judged and do not advance the counter.
  if (effort != "quick") {
    const std::string judge = settings_.string("judge");
    bool chosen = false;
    if (judge == "always") {
      chosen = true;
      ++judgeCounter_;
    } else if (judge != "off") {
      // With judge_every 3 and the counter at 0, turns 1, 4 and 7 are chosen (counter 0, 3 and 6).
      // The floor of 1 keeps a setting of 0 from dividing by zero.
      const std::int64_t every = std::max<std::int64_t>(settings_.integer("judge_every"), 1);
      chosen = judgeCounter_ % every == 0;
      ++judgeCounter_;
    }
    if (chosen) {
      request.set("baseline", true);
      runJudged_.insert(run);
    }
  }

  pendingDraft_.reset();
  // Kept aside until finishRun writes it to the deliberation; both stop paths that end a run here
  // drop it unwritten.
  runFraming_[run] = {advisor, playbook};
  // The idle timer must not fire while a question is waiting or running; finishRun calls resetIdle
  // once the run is over.
  loop_.cancel(idleTimer_);
  idleTimer_ = 0;

  // Loading can outlast this object, so the callback holds a weak pointer and the run's id, never
  // a reference into `runs_`.
  ensureLoaded([weak = std::weak_ptr<Coordinator*>(alive_), run,
                request = std::move(request)](std::optional<AppError> error) {
    Alive self = weak.lock();
    if (!self) return;
    Coordinator& c = **self;
    // A stop during loading has already erased the run and told the page, so neither an error nor
    // a dispatch may follow.
    if (c.runs_.count(run) == 0) return;
    if (error) return c.failRun(run, *error);
    if (c.selftestRunning_) {
      // The run can still be stopped while it waits in this queue; dispatch looks it up again and
      // does nothing when it is gone.
      c.afterSelftest_.push_back(c.guarded([run, request](Coordinator& later) {
        later.dispatch(run, request);
      }));
    } else {
      c.dispatch(run, request);
    }
  });
}

void Coordinator::dispatch(const std::string& run, json::Value request) {
  const auto found = runs_.find(run);
  if (found == runs_.end()) return;
  // Set before the request goes out, so that a stop from now on is sent to the engine instead of
  // just removing the run here.
  found->second.sent = true;
  engine_.request("deliberate", std::move(request),
                  [weak = std::weak_ptr<Coordinator*>(alive_), run](const json::Value& reply) {
                    Alive self = weak.lock();
                    if (!self) return;
                    // This reply only says whether the engine took the request. The run stays in
                    // `runs_` after a success, and its end arrives separately as an event.
                    if (failed(reply)) return (*self)->failRun(run, friendly(errorOf(reply)));
                    (*self)->engine_.setState(EngineSupervisor::State::busy);
                  });
}

// ---- the turn request ------------------------------------------------------------------

std::string Coordinator::requestLanguage() const {
  const std::string language = settings_.string("lang");
  // Any value but "auto" is passed on as it stands; "auto" asks the machine, through the probe
  // from the setup when there is one.
  if (language != "auto") return language;
  return SystemInfo::language(setup_.probe ? *setup_.probe : machineProbe());
}

json::Value Coordinator::turnRequest(const std::optional<std::string>& conv, json::Value history,
                                     const std::string& message, const std::string& effort,
                                     const std::optional<std::string>& advisorID,
                                     const std::optional<std::string>& playbookID) {
  json::Value r = json::Value::object();
  r.set("history", std::move(history));
  r.set("context_record", conv ? store_->lastRecord(*conv) : std::string());
  r.set("message", message);
  r.set("effort", effort);
  // A setting of 0 is sent as 2, and 12 as 8.
  r.set("max_lines", std::clamp<std::int64_t>(settings_.integer("max_lines"), 2, 8));
  r.set("exchange", settings_.boolean("exchange"));
  r.set("answer_from", settings_.string("answer_from"));
  r.set("language", requestLanguage());

  std::optional<Store::Row> advisor;
  // An id the store does not know is no error: the request simply goes without an advisor part.
  if (advisorID) advisor = store_->advisor(*advisorID);
  if (advisor) {
    json::Value a = json::Value::object();
    const std::string id = textOf((*advisor)["id"]);
    a.set("id", id);
    std::string name = textOf((*advisor)["name"]);
    // The advisor's own name comes first, then the catalogue's, then the word "personal".
    if (name.empty()) {
      const json::Value* entry = catalogEntry(advisorCatalog_["advisors"], *advisor);
      name = entry != nullptr && (*entry)["name"].is_string() ? (*entry)["name"].as_string()
                                                               : "personal";
    }
    a.set("name", name);
    a.set("brief", textOf((*advisor)["brief"]));
    json::Value facts = json::Value::array();
    for (const Store::Row& fact : store_->memory(id)) {
      // Facts go in the order the store gives them; the 21st ends the loop.
      if (facts.size() == kAdvisorFacts) break;
      json::Value f = json::Value::object();
      f.set("id", textOf(fact["id"]));
      f.set("text", textOf(fact["text"]));
      facts.push(std::move(f));
    }
    a.set("memory", std::move(facts));
    a.set("seeds", list((*advisor)["seeds"]));
    r.set("advisor", std::move(a));
    r.set("learn", settings_.string("advisor_memory") != "off");
    r.set("learn_after", true);
  }

  std::optional<Store::Row> playbook;
  if (playbookID) playbook = store_->playbook(*playbookID);
  // A known chosen playbook is sent alone. Otherwise, including when the chosen id is unknown to
  // the store, all playbooks are sent as candidates if playbook_auto is on, and none if it is off.
  if (playbook) {
    json::Value p = json::Value::object();
    p.set("id", textOf((*playbook)["id"]));
    p.set("name", playbookName(*playbook));
    p.set("seeds", list((*playbook)["seeds"]));
    p.set("answer_shape", textOf((*playbook)["answer_shape"]));
    r.set("playbook", std::move(p));
  } else if (settings_.boolean("playbook_auto")) {
    std::set<std::string> suggested;
    if (advisor) {
      for (const json::Value& id : (*advisor)["playbooks"].items()) {
        if (id.is_string()) suggested.insert(id.as_string());
      }
    }
    // Stays an empty object when outcomes are not learned or no advisor is set, so the lookup by
    // playbook id below finds nothing.
    json::Value weights = json::Value::object();
    if (settings_.boolean("learn_outcomes") && advisorID) {
      weights = store_->learnedWeights(*advisorID);
    }
    json::Value all = json::Value::array();
    for (const Store::Row& row : store_->playbooks()) {
      const std::string id = textOf(row["id"]);
      const json::Value* entry = catalogEntry(advisorCatalog_["playbooks"], row);
      json::Value p = json::Value::object();
      p.set("id", id);
      p.set("name", playbookName(row));
      std::string summary = textOf(row["summary"]);
      if (summary.empty() && entry != nullptr) summary = textOf((*entry)["summary"]);
      p.set("summary", summary);
      p.set("seeds", list(row["seeds"]));
      p.set("answer_shape", textOf(row["answer_shape"]));
      // A row without a text id has `id` empty here; the type check keeps it from matching an
      // empty text among the advisor's suggestions.
      p.set("suggested", suggested.count(id) != 0 && row["id"].is_string());
      json::Value cues = json::Value::array();
      if (entry != nullptr && (*entry)["cues"].is_array()) {
        const json::Value& given = (*entry)["cues"];
        // All or nothing: a single cue that is not a text sends an empty list in place of the
        // catalogue's cues.
        const bool texts = std::all_of(given.items().begin(), given.items().end(),
                                       [](const json::Value& c) { return c.is_string(); });
        if (texts) cues = given;
      }
      p.set("cues", std::move(cues));
      // A playbook without a numeric weight is sent without the field, not with a weight of 0.
      if (const json::Value* w = weights.find(id); w != nullptr && w->is_number()) {
        p.set("learned_weight", *w);
      }
      all.push(std::move(p));
    }
    r.set("playbooks", std::move(all));
  }

  r.set("decider", settings_.string("decider"));
  if (settings_.boolean("ask_first")) r.set("clarify", "auto");
  const std::optional<json::Value> fanout = settings_["fanout"];
  // Only "auto" and "on" are sent; for any other value the field is absent from the request.
  if (fanout && fanout->is_string() &&
      (fanout->as_string() == "auto" || fanout->as_string() == "on")) {
    r.set("fanout", *fanout);
  }
  return r;
}

json::Value Coordinator::historyFor(const Store::Rows& rows) {
  json::Value out = json::Value::array();
  std::vector<json::Value> entries;
  for (const Store::Row& row : rows) {
    const std::string role = textOf(row["role"]);
    const std::string content = textOf(row["content"]);
    if (role == "assistant") {
      const std::string status = textOf(row["status"]);
      // Answers still running or ended by an error are left out, as are empty ones; a stopped
      // answer counts once it has some text.
      if ((status != "done" && status != "stopped") || content.empty()) continue;
    } else if (role != "user") {
      continue;
    }
    json::Value entry = json::Value::object();
    entry.set("role", role);
    entry.set("content", content);
    // Of several answers in a row only the last is kept, so a question with an answer and two
    // follow-up versions gives one question and the newest version. Skipped rows do not break such
    // a row of answers. User messages are never merged.
    if (role == "assistant" && !entries.empty() && entries.back()["role"].as_string() == role) {
      entries.back() = std::move(entry);
    } else {
      entries.push_back(std::move(entry));
    }
  }
  for (json::Value& e : entries) out.push(std::move(e));
  return out;
}

std::string Coordinator::playbookName(const json::Value& playbook) const {
  const std::string name = textOf(playbook["name"]);
  if (!name.empty()) return name;
  const json::Value* entry = catalogEntry(advisorCatalog_["playbooks"], playbook);
  return entry != nullptr ? textOf((*entry)["name"]) : std::string();
}

// ---- the end of a run ------------------------------------------------------------------

json::Value Coordinator::runEventOf(
    const std::string& type, const std::string& run,
    std::initializer_list<std::pair<const char*, json::Value>> fields) const {
  json::Value ev = json::Value::object();
  ev.set("type", type);
  ev.set("run", run);
  for (const auto& [key, value] : fields) ev.set(key, value);
  const auto found = runs_.find(run);
  // Time since the run began: started at 100.0 and now 103.5 gives 3.5. A run no longer in `runs_`
  // gives 0, so callers build the event before they erase the run.
  ev.set("t", found == runs_.end() ? 0.0 : loop_.clock() - found->second.started);
  return ev;
}

void Coordinator::pushRun(const std::string& run, const std::string& conv,
                          const std::string& message, const json::Value& ev) {
  json::Value page = json::Value::object();
  page.set("kind", "run");
  page.set("run", run);
  page.set("conv", conv);
  page.set("message_id", message);
  page.set("ev", ev);
  push(std::move(page));
}

void Coordinator::pushMessage(const std::string& id) {
  json::Value page = json::Value::object();
  page.set("kind", "message");
  // The row is read back from the store, so updateMessage has to come before this call. A missing
  // row is pushed as an empty object.
  const std::optional<Store::Row> row = store_->message(id);
  page.set("message", row ? *row : json::Value::object());
  push(std::move(page));
}

void Coordinator::failRun(const std::string& run, const AppError& error) {
  const auto found = runs_.find(run);
  // A run that has already ended is left alone, so a late error cannot overwrite its result.
  if (found == runs_.end()) return;
  // A reference into `runs_`, which finishRun erases; everything that uses it, and the write to
  // the recording that finishRun closes, must come before that call.
  const RunInfo& info = found->second;
  const json::Value ev =
      runEventOf("error", run, {{"code", error.code}, {"message", error.message}});
  appendRecording(info.recording, ev);
  pushRun(run, info.conv, info.message, ev);
  json::Value stored = json::Value::object();
  stored.set("code", error.code);
  stored.set("message", error.message);
  store_->updateMessage(info.message, std::nullopt, "error", stored);
  finishRun(run);
}

void Coordinator::finishRun(const std::string& run) {
  runJudged_.erase(run);
  followUps_.erase(run);
  const auto found = runs_.find(run);
  if (found == runs_.end()) return;
  // Taken out and erased first, so that everything called below already sees the run as over.
  const RunInfo info = std::move(found->second);
  runs_.erase(found);
  // Only send fills `runFraming_`, so the end of a follow-up leaves the framing stored with the
  // deliberation unchanged.
  if (const auto framing = runFraming_.find(run); framing != runFraming_.end()) {
    store_->setDeliberationFraming(run, framing->second.first, framing->second.second);
    runFraming_.erase(framing);
  }
  closeRecording(info.recording);
  const std::int64_t days = settings_.integer("recordings_keep_days");
  // Zero or a negative number of days deletes nothing.
  if (days > 0) deleteRecordings(days);
  store_->touch(info.conv);
  pushMessage(info.message);
  if (loadedModel_) engine_.setState(EngineSupervisor::State::ready);
  resetIdle();
  // A model activation left pending in the settings gets its chance now that this run is out of
  // the way.
  const std::string pending = settings_.string("pending_activate_model");
  if (!pending.empty()) maybeAutoActivate(pending);
}

std::string Coordinator::cleanAnswer(std::string_view text) {
  std::string out(text);
  // Only the tags go, not the text between them: "[ANSWER]Yes[/ANSWER]" becomes "Yes".
  for (const std::string_view tag : {"[REFLECT]", "[/REFLECT]", "[ANSWER]", "[/ANSWER]"}) {
    for (std::size_t at = out.find(tag); at != std::string::npos; at = out.find(tag, at)) {
      out.erase(at, tag.size());
    }
  }
  return PageArgs::trimmed(out);
}

// ---- stop --------------------------------------------------------------------------------

void Coordinator::stop(const std::string& run) {
  const auto found = runs_.find(run);
  if (found == runs_.end()) return;
  RunInfo& info = found->second;
  // The engine has not heard of this run, so it ends here at once. A load callback or queued
  // dispatch that comes later finds no entry and does nothing.
  if (!info.sent) {
    const json::Value ev = runEventOf("stopped", run, {{"partial_answer", ""}});
    // `info` refers into the map, so its contents are moved out before the erase; the event above
    // needed the entry still in place for its time.
    const RunInfo taken = std::move(info);
    runs_.erase(found);
    runFraming_.erase(run);
    runJudged_.erase(run);
    pushRun(run, taken.conv, taken.message, ev);
    store_->updateMessage(taken.message, std::string(), "stopped", std::nullopt);
    pushMessage(taken.message);
    resetIdle();
    return;
  }
  info.stopAsked = loop_.clock();
  json::Value fields = json::Value::object();
  fields.set("run", run);
  engine_.request("stop", std::move(fields));
  // Remembered so that the timer can tell whether the engine was restarted in the meantime.
  const std::int64_t generation = engine_.generation();
  loop_.after(kStopGrace, guarded([run, generation](Coordinator& c) {
                c.stopUnconfirmed(run, generation);
              }));
}

void Coordinator::stopUnconfirmed(const std::string& run, std::int64_t generation) {
  const auto found = runs_.find(run);
  // Nothing is left to do when the run has ended, when the entry under this id was never asked to
  // stop (a follow-up reuses the id), or when the engine has restarted since.
  if (found == runs_.end() || !found->second.stopAsked || engine_.generation() != generation) {
    return;
  }
  say("stop not confirmed within 1 s; restarting the engine");
  // The text collected so far is read before the entry is moved from, and becomes both the event's
  // partial answer and the stored message.
  const std::string partial = cleanAnswer(found->second.answer);
  const json::Value ev = runEventOf("stopped", run, {{"partial_answer", partial}});
  const RunInfo info = std::move(found->second);
  appendRecording(info.recording, ev);
  closeRecording(info.recording);
  pushRun(run, info.conv, info.message, ev);
  store_->updateMessage(info.message, partial, "stopped", std::nullopt);
  runs_.erase(run);
  // The run's bookkeeping goes with it (nothing is written from it).
  runFraming_.erase(run);
  runJudged_.erase(run);
  followUps_.erase(run);
  pushMessage(info.message);
  // The restarted engine starts without the model, so it must not count as loaded any more.
  loadedModel_.reset();
  engine_.restart();
}

// ---- follow-ups ----------------------------------------------------------------------------

void Coordinator::followUp(const std::string& command, const std::string& run,
                           std::optional<json::Value> line, PageReply reply) {
  const Store::Rows rows = store_->messagesForRun(run);
  if (rows.empty() || !rows.front()["conv_id"].is_string()) {
    return reply(std::nullopt, AppError("no_run", "That deliberation is no longer available."));
  }
  // Asked before the general busy check, so that the page gets the message about this very
  // deliberation.
  if (runs_.count(run) != 0) {
    return reply(std::nullopt, AppError("busy", "This deliberation is still running."));
  }
  if (!runs_.empty()) return reply(std::nullopt, AppError("busy", kBusyText));
  if (studio_) return reply(std::nullopt, studioBusyError());

  json::Value request = json::Value::object();
  request.set("run", run);
  if (line) request.set("line", lineValue(*line));
  const Store::Row first = rows.front();
  // The rows are the versions so far: an original alone makes the follow-up version 2, and an
  // original with one follow-up makes it version 3.
  const std::int64_t version = static_cast<std::int64_t>(rows.size()) + 1;

  // Moves the request and the reply out of itself, so it can run only once, either right away or
  // from the self-test queue.
  auto send = [weak = std::weak_ptr<Coordinator*>(alive_), command, run, first, version,
               request = std::move(request), reply = std::move(reply)]() mutable {
    Alive self = weak.lock();
    if (!self) return;
    (*self)->engine_.request(
        command, std::move(request),
        [weak, command, run, first, version, reply = std::move(reply)](const json::Value& r) {
          Alive self = weak.lock();
          if (!self) return;
          Coordinator& c = **self;
          if (failed(r)) {
            const AppError error = friendly(errorOf(r));
            // The engine no longer knows the run, so it is forgotten here as the kept one too.
            if (error.code == "unknown_run" || error.code == "no_run") c.keptRun_.reset();
            return reply(std::nullopt, error);
          }
          Store::MessageFields fields;
          fields.run = run;
          fields.status = "running";
          if (first["effort"].is_string()) fields.effort = first["effort"].as_string();
          // The parent is the run's first message every time, so versions hang side by side from
          // the original and do not form a chain.
          fields.parent = textOf(first["id"]);
          fields.version = version;
          fields.kind = command;
          const std::string conv = first["conv_id"].as_string();
          // The row is made only after the engine has accepted, so a refused follow-up leaves no
          // empty message behind.
          const std::optional<Store::Row> row = c.store_->addMessage(conv, "assistant", "", fields);
          if (!row || !(*row)["id"].is_string()) {
            return reply(std::nullopt, AppError("storage", "The message could not be saved."));
          }
          RunInfo info;
          info.conv = conv;
          info.message = (*row)["id"].as_string();
          info.recording = c.recordingURL(run);
          info.started = c.loop_.clock();
          // The engine is already working on it, so a stop must go there and not take the path for
          // waiting runs.
          info.sent = true;
          c.runs_[run] = std::move(info);
          c.followUps_[run] = command;
          c.engine_.setState(EngineSupervisor::State::busy);
          json::Value answer = json::Value::object();
          answer.set("message", *row);
          reply(std::move(answer), std::nullopt);
        });
  };
  if (selftestRunning_) {
    afterSelftest_.push_back(std::move(send));
  } else {
    send();
  }
}

AppError Coordinator::studioBusyError() const {
  // Any context other than "meet" is named as the writing studio; callers check `studio_` first.
  const bool meeting = studio_ && studio_->context == "meet";
  return AppError("busy", std::string("Kelvo is busy in ") +
                              (meeting ? "Meeting prep" : "Writing studio") +
                              ". Wait for it to finish (or stop it), then try again.");
}

}  // namespace kelvo::app
