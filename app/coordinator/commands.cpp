// commands.cpp: the page command table (Coordinator::handle) and the side
// effects of a settings change (Coordinator::setSettings).
//
// Every command reads its arguments leniently (page_args.h) and is answered
// exactly once. A name that is in no group is answered with the error
// `unknown_call` "Unknown call <name>"; so is a command whose work is done by
// a part the application does not have yet (no model store, no window with
// its panels).
//
// Errors made here (code, message):
//   unknown_call   "Unknown call " + the name as received
//   storage        "The advisor could not be saved."     advisor.save
//   empty          "There is nothing to remember."       memory.add
//   in_use         "This model is in use. Switch to another model first."
//   not_installed  "That model is not installed yet."    models.activate
//   damaged        "This model file did not pass verification."
//   download, delete, storage   the failure's own description
//   network        the update check's (app.check_update, update_check.h)
#include <memory>
#include <utility>

#include "app/coordinator/attachments/attached_files.h"
#include "app/coordinator/coordinator.h"
#include "app/coordinator/export/export.h"
#include "app/coordinator/page_args.h"
#include "app/services/app_version.h"
#include "app/services/characters.h"
#include "app/services/json_text.h"
#include "app/services/store_outcomes.h"
#include "app/services/system_info.h"

namespace kelvo::app {
namespace {

using PageArgs::optionalText;
using PageArgs::text;

// Upper bound on the `preview` text kept with a saved studio document or meeting; longer text is
// cut in the `save` command, shorter text goes through whole.
constexpr std::size_t kPreviewCharacters = 200;

// The result of commands that have nothing to tell: an object without members, so the page still
// receives a result rather than an error.
json::Value empty() { return json::Value::object(); }

// Keeps the order the store returned. No rows give an empty array, not null.
json::Value array(const Store::Rows& rows) {
  json::Value out = json::Value::array();
  for (const Store::Row& row : rows) out.push(row);
  return out;
}

json::Value orNull(const std::optional<Store::Row>& row) { return row ? *row : json::Value(); }

// Wraps a single value under a key: one("deleted", 3) is {"deleted": 3}.
json::Value one(const char* key, json::Value value) {
  json::Value v = json::Value::object();
  v.set(key, std::move(value));
  return v;
}

// A reply carries either a result or an error; ok() and fail() fill one side and leave the other
// as nullopt.
void ok(PageReply& reply, json::Value result = empty()) { reply(std::move(result), std::nullopt); }

void fail(PageReply& reply, std::string code, std::string message) {
  reply(std::nullopt, AppError(std::move(code), std::move(message)));
}

void unknown(const std::string& name, PageReply& reply) {
  fail(reply, "unknown_call", "Unknown call " + name);
}

// A reply that runs at most once, whoever holds a copy.
PageReply once(PageReply reply) {
  // All copies of the returned function share this slot, so commands may copy the reply into
  // callbacks freely and still use it up only once between them.
  auto slot = std::make_shared<PageReply>(std::move(reply));
  return [slot](std::optional<json::Value> result, std::optional<AppError> error) {
    // The slot is emptied before the reply runs, so a second call, even one made from inside the
    // first, finds nullptr and does nothing.
    if (PageReply r = std::exchange(*slot, nullptr)) r(std::move(result), std::move(error));
  };
}

// The export helpers' reply as a page reply.
Export::Reply exportReply(PageReply reply) {
  return [reply = std::move(reply)](std::variant<json::Value, AppError> outcome) {
    if (AppError* e = std::get_if<AppError>(&outcome)) {
      reply(std::nullopt, std::move(*e));
    } else {
      reply(std::get<json::Value>(std::move(outcome)), std::nullopt);
    }
  };
}

// `data` of a studio or meeting save: the object's compact JSON text, else
// "{}".
std::string dataText(const json::Value& args) {
  // A missing `data`, a list or a plain string all end as "{}"; so does an object whose text form
  // comes out as "null". What reaches the store is therefore never the text "null".
  const json::Value& data = args["data"];
  if (!data.is_object()) return "{}";
  std::string textForm = jsonString(data);
  return textForm == "null" ? "{}" : textForm;
}

}  // namespace

// Offers the name to the command groups in turn. A group returns false for a name that is not its
// own, and true once it has taken the command, whether that succeeded, failed or will be answered
// later from a callback. The `||` chain stops at the first true.
void Coordinator::handle(const std::string& name, const json::Value& given, PageReply reply) {
  // Must come before any command runs: a command that has replied and then throws reaches the
  // catch blocks below, and their second reply is dropped here.
  reply = once(std::move(reply));
  // Arguments that are not an object count as none given, so the groups can look up keys without
  // checking the type themselves.
  const json::Value args = given.is_object() ? given : json::Value::object();
  try {
    if (appCommand(name, args, reply) || chatCommand(name, args, reply) ||
        advisorCommand(name, args, reply) || modelCommand(name, args, reply) ||
        studioCommand(name, args, reply) || desktopCommand(name, args, reply)) {
      return;
    }
    // The prefix only narrows the search; the exact names decide. "voice.listen" goes to voice_,
    // while "voice.other" matches no entry and falls through to the unknown reply.
    if (name.rfind("voice.", 0) == 0 && name != "voice.") {
      static const char* const kVoice[] = {"voice.status", "voice.prepare", "voice.microphone",
                                           "voice.listen", "voice.stop",    "voice.cancel",
                                           "voice.speak",  "voice.stop_speaking"};
      for (const char* v : kVoice) {
        if (name == v) {
          voice_.handle(name, args, reply);
          return;
        }
      }
    }
    unknown(name, reply);
  } catch (const AppError& e) {
    // An AppError keeps its own code and message; other exceptions become "internal". Only what is
    // thrown before the command returns arrives here, not what a later callback throws.
    reply(std::nullopt, e);
  } catch (const std::exception& e) {
    say("page command " + name + " failed: " + e.what());
    fail(reply, "internal", e.what());
  }
}

// ---- application, settings ---------------------------------------------------------

bool Coordinator::appCommand(const std::string& name, const json::Value& args,
                             PageReply& reply) {
  // A probe given in the setup replaces the machine's own, for the device, disk and language
  // values of app.info.
  const SystemProbe& probe = setup_.probe ? *setup_.probe : machineProbe();
  if (name == "app.info") {
    json::Value device = json::Value::object();
    device.set("chip", SystemInfo::chip(probe));
    device.set("memory_bytes", SystemInfo::memoryBytes(probe));
    json::Value info = json::Value::object();
    info.set("version", appVersion());
    info.set("commit", appCommit());
    info.set("native", true);
    info.set("mock", engine_.mock);
    info.set("device", std::move(device));
    info.set("disk_free_bytes", SystemInfo::diskFree(setup_.paths.support, probe));
    info.set("models_dir", setup_.paths.models);
    info.set("lang", SystemInfo::language(probe));
    info.set("support_dir", setup_.paths.support);
    info.set("platform", "mac");
    ok(reply, std::move(info));
  } else if (name == "ui.flushed") {
    // The window is held weakly and may be gone; the command is acknowledged either way.
    if (std::shared_ptr<PageHost> host = ui.lock()) host->saved();
    ok(reply);
  } else if (name == "ui.error") {
    uiError(args);
    ok(reply);
  } else if (name == "app.health") {
    ok(reply, health());
  } else if (name == "app.check_pc") {
    checkPC(reply);
  } else if (name == "app.check_update") {
    checkUpdates(true, reply);
  } else if (name == "app.open_windows") {
    openSystemPage(text(args, "page"));
    ok(reply);
  } else if (name == "report.collect") {
    ok(reply, reportCollect());
  } else if (name == "report.save") {
    reportSave(text(args, "text"), reply);
  } else if (name == "report.file") {
    // Caught here rather than in handle() so that a plain exception is reported as "storage"
    // instead of "internal".
    try {
      ok(reply, reportFile(text(args, "text")));
    } catch (const AppError& e) {
      reply(std::nullopt, e);
    } catch (const std::exception& e) {
      fail(reply, "storage", e.what());
    }
  } else if (name == "app.forget_crash") {
    ok(reply);
  } else if (name == "settings.get") {
    ok(reply, settings_.values());
  } else if (name == "settings.set") {
    ok(reply, setSettings(args));
  } else if (name == "engine.status") {
    ok(reply, statusJSON());
  } else if (name == "engine.restart") {
    engine_.resetCrashes();
    // Forgets the loaded model together with the engine being restarted. If the id stayed,
    // models.delete would go on refusing that model as in use.
    loadedModel_.reset();
    engine_.restart();
    ok(reply);
  } else if (name == "engine.selftest") {
    // Two steps, each with its own callback: load a model, then run the test. `reply` is captured
    // by value because the reference belongs to handle() and may be gone when the callback runs.
    ensureLoaded([this, weak = std::weak_ptr<Coordinator*>(alive_),
                  reply](std::optional<AppError> error) mutable {
      // A load failure is answered without touching any member, so it needs no check that the
      // coordinator still exists.
      if (error) {
        reply(std::nullopt, std::move(*error));
        return;
      }
      // From here on `this` is used; an expired alive_ means the coordinator was destroyed while
      // the model was loading.
      if (!weak.lock()) return;
      requestSelftest([reply](const json::Value& r) mutable {
        // Only an explicit {"ok": false} is a failure. A result without `ok`, or with one that is
        // not a boolean, counts as passed.
        if (r["ok"].is_bool() && !r["ok"].as_bool(true)) {
          reply(std::nullopt, errorOf(r));
        } else {
          ok(reply);
        }
      });
    });
  } else if (name == "quality.summary") {
    ok(reply, store_->qualitySummary());
  } else if (name == "quality.clear") {
    ok(reply, one("deleted", store_->clearJudgements()));
  } else {
    return false;
  }
  return true;
}

// Stores the changes first, then applies the side effects of those keys that are present in
// `changes`. Except for `login`, the effects work from the stored settings, not from the raw value
// the page sent. Returns what update() gave back.
json::Value Coordinator::setSettings(const json::Value& changes) {
  // Has to be read before update() overwrites it. A missing or non-boolean value counts as false.
  const std::optional<json::Value> before = settings_["mock"];
  const bool wasMock = before && before->is_bool() && before->as_bool(false);
  json::Value all = settings_.update(changes);
  if (PageArgs::present(changes, "mock")) {
    const bool mock = settings_.boolean("mock");
    // Compared with the earlier value so that sending the same setting again does not restart the
    // engine: true to true does nothing, false to true restarts.
    if (mock != wasMock) {
      // The mode is set before restart() so that the restart already finds it.
      engine_.mock = mock;
      loadedModel_.reset();
      engine_.restart();
    }
  }
  // Taken directly from the change; a value that is not a boolean leaves the login item as it is.
  if (PageArgs::present(changes, "login") && changes["login"].is_bool()) {
    setLoginItem(changes["login"].as_bool(false));
  }
  if (PageArgs::present(changes, "keep_loaded_min")) resetIdle();
  // A new limit takes effect at once. 30 calls deleteRecordings(30); zero or a negative number
  // deletes nothing here.
  if (PageArgs::present(changes, "recordings_keep_days")) {
    const std::int64_t days = settings_.integer("recordings_keep_days");
    if (days > 0) deleteRecordings(days);
  }
  return all;
}

// ---- conversations, runs, attachments ------------------------------------------------

bool Coordinator::chatCommand(const std::string& name, const json::Value& args,
                              PageReply& reply) {
  if (name == "conv.list") {
    json::Value rows = json::Value::array();
    // `running` is not taken from the store: it is worked out for each request by looking for a
    // run in runs_ that belongs to the conversation. Each row is a copy, so adding the field
    // changes only the reply. A row without a text id is reported as not running.
    for (Store::Row row : store_->conversations(text(args, "q"))) {
      bool running = false;
      if (row["id"].is_string()) {
        for (const auto& [run, info] : runs_) running = running || info.conv == row["id"].as_string();
      }
      row.set("running", running);
      rows.push(std::move(row));
    }
    ok(reply, std::move(rows));
  } else if (name == "conv.create") {
    ok(reply, orNull(store_->createConversation(settings_.string("active_model"))));
  } else if (name == "conv.get") {
    const std::string id = text(args, "id");
    json::Value out = json::Value::object();
    // An id without a conversation is not an error: `conv` is then null.
    out.set("conv", orNull(store_->conversation(id)));
    out.set("messages", array(store_->messages(id)));
    ok(reply, std::move(out));
  } else if (name == "conv.rename") {
    store_->renameConversation(text(args, "id"), text(args, "title"));
    ok(reply);
  } else if (name == "conv.delete") {
    deleteConversation(text(args, "id"));
    ok(reply);
  } else if (name == "conv.export") {
    std::shared_ptr<PageHost> host = ui.lock();
    // The comma form answers and still returns true. Returning false would send handle() on
    // through the remaining groups with a command that has already been answered.
    if (!host || !host->savePanel()) return unknown(name, reply), true;
    Export::exportConversation(*store_, *host->savePanel(), text(args, "id"), exportReply(reply));
  } else if (name == "conv.set_advisor") {
    const std::string id = text(args, "id");
    // The row is read again after the change, so the page gets what is now stored.
    store_->setConversationAdvisor(id, optionalText(args, "advisor"));
    ok(reply, orNull(store_->conversation(id)));
  } else if (name == "msg.meta") {
    const json::Value* meta = args.find("meta");
    // find() tells a missing `meta` from one that is null: null is stored, missing writes nothing.
    // The page gets an ok in both cases.
    if (args["id"].is_string() && meta != nullptr) store_->setMeta(args["id"].as_string(), *meta);
    ok(reply);
  } else if (name == "chat.send") {
    send(args, reply);
  } else if (name == "chat.draft") {
    // Answered before the work, so the page does not wait for the draft, and an exception from
    // draft() can no longer change the reply.
    ok(reply);
    draft(args);
  } else if (name == "run.stop") {
    stop(text(args, "run"));
    ok(reply);
  } else if (name == "run.reconverge" || name == "run.think_deeper") {
    std::optional<json::Value> line;
    const json::Value* given = args.find("line");
    // Only run.reconverge takes a `line`. A null one is treated like a missing one, and
    // run.think_deeper passes none even if the page sent it.
    if (name == "run.reconverge" && given != nullptr && !given->is_null()) line = *given;
    followUp(name == "run.reconverge" ? "reconverge" : "think_deeper", text(args, "run"), line,
             reply);
  } else if (name == "run.recording") {
    ok(reply, one("events", readRecording(recordingURL(text(args, "run")))));
  } else if (name == "recording.import" || name == "app.export_recordings") {
    std::shared_ptr<PageHost> host = ui.lock();
    if (!host || !host->openPanel()) return unknown(name, reply), true;
    if (name == "recording.import") {
      importRecording(*host->openPanel(), reply);
    } else {
      exportRecordings(*host->openPanel(), reply);
    }
  } else if (name == "run.answer_now") {
    // The ok confirms that the request was handed to the engine, not that the run has given its
    // answer.
    engine_.request("answer_now", one("run", text(args, "run")));
    ok(reply);
  } else if (name == "recordings.delete_all") {
    // nullopt in place of a number of days means no age limit; setSettings() passes a number to
    // the same function.
    ok(reply, one("deleted", deleteRecordings(std::nullopt)));
  } else if (name == "file.read") {
    std::variant<json::Value, AppError> read = AttachedFiles::readBase64(args);
    if (AppError* e = std::get_if<AppError>(&read)) {
      reply(std::nullopt, std::move(*e));
    } else {
      ok(reply, std::get<json::Value>(std::move(read)));
    }
  } else if (name == "file.pick" || name == "meet.pick") {
    // meet.pick is taken here although its prefix belongs to studioCommand(), which has no `pick`
    // verb and would turn it down.
    std::shared_ptr<PageHost> host = ui.lock();
    if (!host || !host->openPanel()) return unknown(name, reply), true;
    auto done = [reply](json::Value picked) mutable { ok(reply, std::move(picked)); };
    if (name == "file.pick") {
      AttachedFiles::pick(*host->openPanel(), done);
    } else {
      AttachedFiles::pickDeck(*host->openPanel(), done);
    }
  } else {
    return false;
  }
  return true;
}

// Deletes the conversation in the store, which hands back the ids of its runs, and then removes
// the recording file of each run.
void Coordinator::deleteConversation(const std::string& id) {
  for (const std::string& run : store_->deleteConversation(id)) {
    const std::string file = recordingURL(run);
    // The recording is closed before its file is removed, in case it is still being written.
    closeRecording(file);
    // With an error code remove() does not throw on a file system error, so a missing or locked
    // file does not keep the remaining recordings from being removed.
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
  }
  // Done for every deletion, whichever conversation it was and even if it had no runs: neither the
  // kept run nor the engine should hold on to deleted content.
  keptRun_.reset();
  engine_.request("forget", empty());
}

// ---- advisors, playbooks, memory ---------------------------------------------------

bool Coordinator::advisorCommand(const std::string& name, const json::Value& args,
                                 PageReply& reply) {
  if (name == "advisors.list") {
    json::Value advisors = json::Value::array();
    for (Store::Row row : store_->advisors()) {
      // Each advisor carries its own learning rows, looked up by id; a row without a text id is
      // looked up with "".
      row.set("learning", array(store_->learning(row["id"].as_string(""))));
      advisors.push(std::move(row));
    }
    json::Value out = json::Value::object();
    out.set("advisors", std::move(advisors));
    out.set("playbooks", array(store_->playbooks()));
    out.set("catalog", advisorCatalog_);
    out.set("learn_min", Outcomes::minTrials);
    ok(reply, std::move(out));
  } else if (name == "advisor.save") {
    std::optional<Store::Row> row = store_->saveAdvisor(PageArgs::object(args, "advisor"));
    if (!row) return fail(reply, "storage", "The advisor could not be saved."), true;
    ok(reply, std::move(*row));
  } else if (name == "advisor.reset") {
    store_->resetOrDeleteAdvisor(text(args, "id"), advisorCatalog_);
    ok(reply);
  } else if (name == "advisor.reset_learning") {
    ok(reply, one("deleted", store_->clearOutcomes(text(args, "id"))));
  } else if (name == "memory.list") {
    ok(reply, array(store_->memory(text(args, "advisor"))));
  } else if (name == "memory.add") {
    // Trimmed before the check, so a text of spaces alone counts as empty.
    const std::string fact = PageArgs::trimmed(text(args, "text"));
    const std::optional<std::string> advisor = optionalText(args, "advisor");
    // A missing advisor and one the store does not know get the same error as an empty text;
    // nothing is written in any of these cases.
    if (fact.empty() || !advisor || !store_->advisor(*advisor)) {
      return fail(reply, "empty", "There is nothing to remember."), true;
    }
    ok(reply, orNull(store_->addMemory(*advisor, fact, text(args, "source", "told"),
                                       optionalText(args, "conv"), optionalText(args, "run"))));
  } else if (name == "memory.update") {
    const std::string fact = PageArgs::trimmed(text(args, "text"));
    // Clearing the text of a memory deletes it: "  " removes the entry, " likes tea " stores
    // "likes tea".
    if (fact.empty()) {
      store_->deleteMemory(text(args, "id"));
    } else {
      store_->updateMemory(text(args, "id"), fact);
    }
    ok(reply);
  } else if (name == "memory.delete") {
    store_->deleteMemory(text(args, "id"));
    ok(reply);
  } else if (name == "memory.clear") {
    ok(reply, one("deleted", store_->clearMemory(text(args, "advisor"))));
  } else {
    return false;
  }
  return true;
}

// ---- models --------------------------------------------------------------------------

bool Coordinator::modelCommand(const std::string& name, const json::Value& args,
                               PageReply& reply) {
  static const char* const kStore[] = {"models.list",   "models.download", "models.pause",
                                       "models.delete", "models.verify",   "models.use_local"};
  // Handled before the check of models_ because activate() does not use it; the commands in kStore
  // do.
  if (name == "models.activate") {
    activate(text(args, "id"), reply);
    return true;
  }
  bool storeCommand = false;
  for (const char* c : kStore) storeCommand = storeCommand || name == c;
  if (!storeCommand) return false;
  // The name is known at this point, but without a model store there is nothing to carry it out.
  if (!models_) return unknown(name, reply), true;

  const std::string id = text(args, "id");
  if (name == "models.list") {
    ok(reply, models_->list(settings_.string("active_model")));
  } else if (name == "models.download") {
    // Covers only what download() throws before it returns. An AppError keeps its code, other
    // exceptions become "download"; the ok below does not mean that the file has arrived.
    try {
      models_->download(id, PageArgs::boolean(args, "auto_activate", false));
    } catch (const AppError& e) {
      return reply(std::nullopt, e), true;
    } catch (const std::exception& e) {
      return fail(reply, "download", e.what()), true;
    }
    ok(reply);
  } else if (name == "models.pause") {
    models_->pause(id);
    ok(reply);
  } else if (name == "models.delete") {
    // Compares with the model that is loaded, not with the `active_model` setting. With nothing
    // loaded the optional is empty and equals no id, so the deletion goes ahead.
    if (loadedModel_ == id) {
      return fail(reply, "in_use", "This model is in use. Switch to another model first."), true;
    }
    try {
      models_->remove(id);
    } catch (const std::exception& e) {
      return fail(reply, "delete", e.what()), true;
    }
    ok(reply);
  } else {
    const auto checked = [reply](bool passed, json::Value result) {
      // The lambda's captured reply is const and ok() and fail() need a changeable one, hence the
      // copy. It shares the slot made by once(), so copying does not allow a second answer.
      PageReply r = reply;
      if (passed) return ok(r, std::move(result));
      fail(r, "damaged", "This model file did not pass verification.");
    };
    // Both checks share the failure reply; on success verify answers {"ok": true} and use_local an
    // empty object.
    if (name == "models.verify") {
      models_->verify(id, [checked](bool passed) mutable { checked(passed, one("ok", true)); });
    } else {
      models_->useLocal(id, [checked](bool passed) mutable { checked(passed, empty()); });
    }
  }
  return true;
}

// Makes an installed model the chosen one. An id that is not installed is turned down before any
// setting changes.
void Coordinator::activate(const std::string& id, PageReply& reply) {
  if (!installed(id)) return fail(reply, "not_installed", "That model is not installed yet.");
  // Stored before the page is notified, so that a models.list sent in response already sees the
  // new `active_model`.
  settings_.update(one("active_model", id));
  push(one("kind", "models"));
  // The load's outcome is dropped by the empty callback: the ok below confirms the choice, not
  // that the model is loaded.
  load(id, [](std::optional<AppError>) {});
  ok(reply);
}

// ---- studio documents and meeting preparations ---------------------------------------

bool Coordinator::studioCommand(const std::string& name, const json::Value& args,
                                PageReply& reply) {
  const bool studio = name.rfind("studio.", 0) == 0;
  // The part after the first dot, so both prefixes share the branches below: "studio.save" and
  // "meet.save" both give "save". A name without a dot gives the whole name (npos + 1 wraps to 0)
  // and is rejected on the next line.
  const std::string verb = name.substr(name.find('.') + 1);
  if (!studio && name.rfind("meet.", 0) != 0) return false;
  // run and stop exist only for studio and are matched by full name; "meet.run" therefore reaches
  // the final else and is not taken.
  if (name == "studio.run") {
    studioRun(args, reply);
  } else if (name == "studio.stop") {
    stopStudio(text(args, "run"));
    ok(reply);
  } else if (verb == "list") {
    ok(reply, array(studio ? store_->studioDocs() : store_->meetings()));
  } else if (verb == "get") {
    const std::string id = text(args, "id");
    ok(reply, orNull(studio ? store_->studioDoc(id) : store_->meeting(id)));
  } else if (verb == "delete") {
    const std::string id = text(args, "id");
    studio ? store_->deleteStudioDoc(id) : store_->deleteMeeting(id);
    ok(reply);
  } else if (verb == "save") {
    const std::string data = dataText(args);
    touchIdle();
    // A preview of 450 characters is stored as its first 200.
    const std::string preview = firstCharacters(text(args, "preview"), kPreviewCharacters);
    // Without an `id` the store is given nullopt rather than an empty text.
    const std::optional<std::string> id = optionalText(args, "id");
    // A plain exception from the store becomes "storage" here; in handle() it would be "internal".
    // An AppError keeps its own code.
    try {
      ok(reply, studio ? store_->saveStudioDoc(id, text(args, "title"), preview, data)
                       : store_->saveMeeting(id, text(args, "title"),
                                             text(args, "kind", "internal"), preview, data));
    } catch (const AppError& e) {
      reply(std::nullopt, e);
    } catch (const std::exception& e) {
      fail(reply, "storage", e.what());
    }
  } else if (verb == "export") {
    std::shared_ptr<PageHost> host = ui.lock();
    if (!host || !host->savePanel()) return unknown(name, reply), true;
    Export::exportPageText(*host->savePanel(), args, exportReply(reply));
  } else {
    // A matching prefix alone does not claim the command: an unlisted verb is passed on to the
    // groups after this one.
    return false;
  }
  return true;
}

}  // namespace kelvo::app
