// voice_commands.cpp: the page's eight voice commands over VoiceSupervisor's
// process and line protocol (voice_supervisor.cpp).
//
//   command              sends (limit)                       replies
//   voice.status         status (3 s) when running, not loading   status object
//   voice.prepare        load (ensureLoaded), then status (3 s)   {} at once; events
//                                                                 preparing, ready|error
//   voice.microphone     microphone (300 s); starts, never loads  its result
//   voice.listen         load when needed, listen (300 s)         result|cancelled|error
//   voice.stop           stop (60 s) unless a listen waits        result|{}
//   voice.cancel         cancel (60 s)                            result|{}
//   voice.speak          load when needed, speak (600 s)          result|cancelled|error
//   voice.stop_speaking  stop_speaking (60 s)                     result|{}
//
// A listen or speak waits for the models under a token (queuedListen_,
// queuedSpeak_). A newer request of its kind, or voice.stop / voice.cancel
// (listen) and voice.stop_speaking (speak), takes the token; the request that
// lost it is answered {"cancelled": true} when the wait ends, and nothing is
// sent for it. voice.stop, voice.cancel and voice.stop_speaking send nothing
// and answer {} while no process runs or a load is in progress; voice.status
// then answers without asking the process. None of those four starts it.
#include <cctype>
#include <string>
#include <utility>

#include "app/services/identifiers.h"
#include "app/services/voice_supervisor.h"
#include "engine/protocol/json/unicode.h"

namespace kelvo::app {
namespace {

json::Value cancelled() {
  json::Value c = json::Value::object();
  c.set("cancelled", true);
  return c;
}

bool isSpace(char32_t cp) { return (text::char_flags(cp) & text::kFlagWhiteSpace) != 0; }

// `s` without white space (the Unicode White_Space property, newlines
// included) at either end.
std::string trimmed(const std::string& s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    char32_t cp;
    int error;
    const std::size_t n = text::utf8_next(s, begin, cp, error);
    if (error != text::kUtf8Ok || !isSpace(cp)) break;
    begin += n;
  }
  std::size_t end = begin;  // just past the last character that is not a space
  for (std::size_t at = begin; at < s.size();) {
    char32_t cp;
    int error;
    const std::size_t n = text::utf8_next(s, at, cp, error);
    at += n;
    if (error != text::kUtf8Ok || !isSpace(cp)) end = at;
  }
  return s.substr(begin, end - begin);
}

const std::string* nonEmptyString(const json::Value& args, const char* key) {
  const json::Value* v = args.find(key);
  return v != nullptr && v->is_string() && !v->as_string().empty() ? &v->as_string() : nullptr;
}

}  // namespace

json::Value VoiceSupervisor::snapshot(std::optional<json::Value> mic) const {
  const bool on = available();
  json::Value s = json::Value::object();
  s.set("available", on);
  s.set("stt", on);
  s.set("tts", on);
  json::Value langs = json::Value::array();
  if (on) {
    for (const std::string& l : languages) langs.push(l);
  }
  s.set("languages", std::move(langs));
  s.set("needs_download", !pack().has_value());
  s.set("loaded", on && process_ != nullptr && loaded_);
  s.set("mic", mic ? std::move(*mic) : json::Value("unknown"));
  return s;
}

void VoiceSupervisor::handle(const std::string& name, const json::Value& args, PageReply reply) {
  if (name == "voice.status") {
    status([reply = std::move(reply)](json::Value s) { reply(std::move(s), std::nullopt); });
  } else if (name == "voice.prepare") {
    reply(json::Value::object(), std::nullopt);
    prepare();
  } else if (name == "voice.microphone") {
    microphone(std::move(reply));
  } else if (name == "voice.listen") {
    listen(args, std::move(reply));
  } else if (name == "voice.stop") {
    stop(std::move(reply));
  } else if (name == "voice.cancel") {
    queuedListen_.reset();
    toRunning("cancel", std::move(reply));
  } else if (name == "voice.speak") {
    speak(args, std::move(reply));
  } else if (name == "voice.stop_speaking") {
    stopSpeaking(std::move(reply));
  } else {
    reply(std::nullopt, AppError("unknown_call", "Unknown call " + name));
  }
}

void VoiceSupervisor::status(std::function<void(json::Value)> done) {
  if (!process_ || !loadWaiters_.empty()) {
    done(snapshot(std::nullopt));
    return;
  }
  call("status", json::Value::object(), 3.0,
       [this, done = std::move(done)](const json::Value& r) {
         std::optional<json::Value> mic;
         const json::Value* ok = r.find("ok");
         if (ok != nullptr && ok->is_bool() && ok->as_bool(false)) {
           const json::Value* l = r.find("loaded");
           if (l != nullptr && l->is_bool()) loaded_ = l->as_bool(false);
           if (const json::Value* m = r.find("mic")) mic = *m;
         }
         done(snapshot(std::move(mic)));
       });
}

void VoiceSupervisor::prepare() {
  if (std::optional<AppError> e = blocker()) {
    json::Value fields = json::Value::object();
    fields.set("code", e->code);
    fields.set("message", e->message);
    emit("error", std::move(fields));
    return;
  }
  if (preparing_) return;  // the preparation under way will report
  preparing_ = true;
  emit("preparing", json::Value::object());
  ensureLoaded([this](std::optional<AppError> error) {
    preparing_ = false;
    if (error) {
      json::Value fields = json::Value::object();
      fields.set("code", error->code);
      fields.set("message", error->message);
      emit("error", std::move(fields));
      return;
    }
    status([this](json::Value s) {
      json::Value fields = json::Value::object();
      fields.set("status", std::move(s));
      emit("ready", std::move(fields));
    });
  });
}

void VoiceSupervisor::microphone(PageReply reply) {
  if (std::optional<AppError> e = blocker()) {
    reply(std::nullopt, std::move(e));
    return;
  }
  if (!start()) {
    reply(std::nullopt,
          AppError("voice_unavailable", "Voice could not be started. You can type your answer."));
    return;
  }
  forward("microphone", json::Value::object(), std::move(reply));
}

void VoiceSupervisor::whenLoaded(std::optional<std::string> VoiceSupervisor::*slot,
                                 const std::string& op, json::Value fields, PageReply reply) {
  const std::string token = newID();
  this->*slot = token;
  ensureLoaded([this, slot, token, op, fields = std::move(fields),
                reply = std::move(reply)](std::optional<AppError> error) {
    if (this->*slot != token) {
      reply(cancelled(), std::nullopt);
      return;
    }
    (this->*slot).reset();
    if (error) {
      reply(std::nullopt, std::move(error));
      return;
    }
    forward(op, fields, reply);
  });
}

void VoiceSupervisor::listen(const json::Value& args, PageReply reply) {
  if (std::optional<AppError> e = blocker()) {
    reply(std::nullopt, std::move(e));
    return;
  }
  json::Value fields = json::Value::object();
  if (const std::string* language = nonEmptyString(args, "language")) {
    fields.set("language", *language);
  }
  whenLoaded(&VoiceSupervisor::queuedListen_, "listen", std::move(fields), std::move(reply));
}

void VoiceSupervisor::speak(const json::Value& args, PageReply reply) {
  if (std::optional<AppError> e = blocker()) {
    reply(std::nullopt, std::move(e));
    return;
  }
  const json::Value* t = args.find("text");
  const std::string text = trimmed(t != nullptr && t->is_string() ? t->as_string() : "");
  if (text.empty()) {
    reply(std::nullopt, AppError("empty", "There is nothing to read aloud."));
    return;
  }
  if (const std::string* language = nonEmptyString(args, "language")) {
    std::string code = language->substr(0, 2);
    for (char& c : code) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    bool known = false;
    for (const std::string& l : languages) known = known || l == code;
    if (!known) {
      reply(std::nullopt, AppError("no_voice", "Kelvo has no voice for this language yet."));
      return;
    }
  }
  const std::string* voice = nonEmptyString(args, "voice");
  json::Value fields = json::Value::object();
  fields.set("text", text);
  fields.set("voice", voice != nullptr ? *voice : std::string(defaultVoice));
  const json::Value* speed = args.find("speed");
  if (speed != nullptr && speed->is_number()) fields.set("speed", *speed);
  const json::Value* append = args.find("append");
  if (append != nullptr && append->is_bool() && append->as_bool(false)) fields.set("append", true);
  whenLoaded(&VoiceSupervisor::queuedSpeak_, "speak", std::move(fields), std::move(reply));
}

void VoiceSupervisor::stop(PageReply reply) {
  if (!queuedListen_) {
    toRunning("stop", std::move(reply));
    return;
  }
  queuedListen_.reset();
  json::Value fields = json::Value::object();
  fields.set("code", "stopped");
  fields.set("message", "Stopped before the microphone opened.");
  emit("error", std::move(fields));
  reply(json::Value::object(), std::nullopt);
}

void VoiceSupervisor::stopSpeaking(PageReply reply) {
  if (queuedSpeak_) {
    queuedSpeak_.reset();
    json::Value fields = json::Value::object();
    fields.set("on", false);
    emit("speaking", std::move(fields));
  }
  toRunning("stop_speaking", std::move(reply));
}

void VoiceSupervisor::toRunning(const std::string& op, PageReply reply) {
  if (!process_ || !loadWaiters_.empty()) {
    reply(json::Value::object(), std::nullopt);
    return;
  }
  forward(op, json::Value::object(), std::move(reply));
}

}  // namespace kelvo::app
