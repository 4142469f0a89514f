// operations.cpp: reading each operation's fields and building its reply.
#include "macos-helper/operations.h"

#include <cmath>
#include <limits>

#include "macos-helper/HelperKit/sample_text.h"
#include "macos-helper/model_bridge.h"
#include "macos-helper/protocol.h"
#include "macos-helper/screen_act.h"
#include "macos-helper/screen_frame.h"
#include "macos-helper/screen_look.h"
#include "macos-helper/system_info.h"
#include "macos-helper/window_services.h"

namespace kelvo::helper {
namespace {

// A double as a 32-bit float, the IEEE way: out of range gives an infinity
// (a plain conversion of such a value is undefined behaviour).
float to_float(double x) {
  // The largest float converts to double exactly, so the comparisons are exact. For example 1e39
  // becomes infinity, as the limit is about 3.4e38. A NaN fails both comparisons and stays a NaN
  // through the cast.
  constexpr double kMax = std::numeric_limits<float>::max();
  if (x > kMax) return std::numeric_limits<float>::infinity();
  if (x < -kMax) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(x);
}

json::Value status(ondevice::LanguageModel& model) {
  json::Value reply = json::Value::object();
  reply.set("neuralEngine", neural_engine_present());
  reply.set("os", os_version());
  reply.set("appleModel", appleModelStatus(model));
  return reply;
}

json::Value speech_load(SpeechModels& speech, const json::Value& request) {
  const json::Value& dir = request["dir"];
  // Only the JSON type is checked here; an empty text goes on to `load` as an empty path.
  if (!dir.is_string()) throw HelperError("request", "dir is missing");
  json::Value reply = json::Value::object();
  reply.set("seconds", speech.load(std::filesystem::path(dir.as_string())));
  return reply;
}

json::Value synthesize(SpeechModels& speech, const json::Value& request) {
  // Unlike `transcribe`, this operation has a default for every field, so a request without any of
  // them still reaches the synthesizer, with an empty text, the voice "af_sky" and speed 1.0.
  const std::string text = request["text"].as_string("");
  const std::string voice = request["voice"].as_string("af_sky");
  const float speed = to_float(request["speed"].as_number(1.0));
  const speech::Synthesis out = speech.synthesize(text, voice, speed);
  json::Value reply = json::Value::object();
  reply.set("rate", out.rate);
  reply.set("samples", encode(out.samples));
  return reply;
}

json::Value transcribe(SpeechModels& speech, const json::Value& request) {
  const json::Value& text = request["samples"];
  // Stays empty both when the field is not a text and when `decode` yields nothing, so the two
  // cases share one error.
  std::optional<std::vector<float>> samples;
  if (text.is_string()) samples = decode(text.as_string());
  if (!samples) throw HelperError("request", "samples are missing");
  // Hands the sample buffer over instead of copying it; `samples` must not be read after this.
  const speech::Recognition out = speech.transcribeDetailed(std::move(*samples));
  json::Value reply = json::Value::object();
  reply.set("text", out.text);
  reply.set("confidence", static_cast<double>(out.confidence));
  reply.set("duration", out.duration);
  return reply;
}

}  // namespace

// The handlers capture the speech models and the language model by reference, so both must outlive
// the returned table. The names are what requests carry in "op", so renaming a row changes the
// protocol.
Operations standard_operations(Services services) {
  SpeechModels& speech = services.speech;
  ondevice::LanguageModel& model = services.model;
  return {
      {"status", [&model](const json::Value&) { return status(model); }},
      {"speech_load", [&speech](const json::Value& r) { return speech_load(speech, r); }},
      {"synthesize", [&speech](const json::Value& r) { return synthesize(speech, r); }},
      {"transcribe", [&speech](const json::Value& r) { return transcribe(speech, r); }},
      {"respond", [&model](const json::Value& r) { return appleModelRespond(model, r); }},
      {"screen_access", [](const json::Value&) { return screenAccess(); }},
      {"screen_access_request",
       [](const json::Value& r) { return screenAccessRequest(r["which"].as_string()); }},
      {"screen_windows", [](const json::Value& r) { return screenWindows(r); }},
      {"screen_raise", [](const json::Value& r) { return raiseWindow(r); }},
      {"screen_look", [](const json::Value& r) { return screenLook(r); }},
      {"screen_warm", [](const json::Value&) { return warmText(); }},
      {"screen_frame", [](const json::Value& r) { return screenFrame(r); }},
      {"screen_signature", [](const json::Value& r) { return screenSignature(r); }},
      {"screen_act", [](const json::Value& r) { return screenAct(r); }},
  };
}

json::Value handle(const Operations& table, const json::Value& request) {
  // A request without an "op" text is looked up as the empty name, which no standard row has, and
  // so ends in "Unknown op".
  const std::string& op = request["op"].as_string();  // empty unless a text
  for (const Operation& row : table) {
    // The first match wins, so a second row with the same name would never run. Errors from the
    // handler pass to the caller unchanged.
    if (row.name == op) return row.handler(request);
  }
  throw HelperError("request", "Unknown op");
}

}  // namespace kelvo::helper
