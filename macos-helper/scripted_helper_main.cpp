// scripted_helper_main.cpp: tevora-macos-helper-scripted, the helper built
// from the same sources with a scripted speech package. For tests only; it
// is built into the test folder, never beside the real helper.
//
//   tevora-macos-helper-scripted '<script JSON>'
//
// Script (every key optional):
//   {"fail":     {"<step>": N, ...},   the first N calls of the step throw
//                                      "scripted <step> failure"
//    "delay_ms": {"<step>": ms, ...},  each call of the step sleeps first
//    "log":      "/path",              one line per package call, appended
//    "drain_ms": ms,                   the drain limit (default 30 s)
//    "rate": hz}                       the synthesis rate (default 24,000)
// Steps: initialize, synthesize, load_recogniser_models, load_models,
// transcribe.
//
// The package "speaks" a text as one sample per byte (the byte's value, at
// 24,000 Hz) and "hears" samples back as the bytes of their values up to the
// first zero, so a transcript shows what the recogniser was given; its
// duration is the sample count at 16,000 Hz and its confidence 0.5 (for the
// heard text "nan": NaN and infinity). A text "sleep <ms> ..." makes that
// synthesis sleep first.
//
// Two test-only rows beside the standard ones show the envelope rules:
//   echo   replies with the request's `result` object
//   raise  throws HelperError(code, message, extra) from the request's fields
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "engine/protocol/json/json.h"
#include "macos-helper/protocol.h"
#include "macos-helper/request_loop.h"

namespace kelvo::helper {
namespace {

class Script {
 public:
  explicit Script(const json::Value& script) : script_(script) {
    for (const json::Member& m : script["fail"].members()) failures_[m.first] = m.second.as_int(0);
  }

  // Sleeps and fails as the script says, then logs the call.
  void step(const std::string& name, const std::string& details) {
    const std::int64_t ms = script_["delay_ms"][name].as_int(0);
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    bool fail = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = failures_.find(name);
      if (it != failures_.end() && it->second > 0) {
        --it->second;
        fail = true;
      }
    }
    log(name + (details.empty() ? "" : " " + details) + (fail ? " -> failed" : ""));
    if (fail) throw std::runtime_error("scripted " + name + " failure");
  }

  std::int64_t rate() const { return script_["rate"].as_int(24000); }

  void log(const std::string& line) {
    const std::string& path = script_["log"].as_string();
    if (path.empty()) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (std::FILE* f = std::fopen(path.c_str(), "a")) {
      std::fprintf(f, "%s\n", line.c_str());
      std::fclose(f);
    }
  }

 private:
  const json::Value script_;
  std::mutex mutex_;
  std::map<std::string, std::int64_t> failures_;  // guarded by mutex_
};

class ScriptedSynthesis final : public speech::SynthesisManager {
 public:
  explicit ScriptedSynthesis(Script& script) : script_(script) {}
  void initialize() override {
    std::lock_guard<std::mutex> lock(mutex_);
    script_.step("initialize", "");
  }
  speech::Synthesis synthesize_detailed(const std::string& text, const std::string& voice, float speed) override {
    if (text.rfind("sleep ", 0) == 0) {  // outside the lock: other syntheses overtake it
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(text.c_str() + 6)));
    }
    std::lock_guard<std::mutex> lock(mutex_);
    char number[32];
    std::snprintf(number, sizeof number, "%g", static_cast<double>(speed));
    script_.step("synthesize", "voice=" + voice + " speed=" + number + " text=" + text);
    speech::Synthesis out;
    out.rate = static_cast<int>(script_.rate());
    for (const char c : text) out.samples.push_back(static_cast<float>(static_cast<unsigned char>(c)));
    return out;
  }

 private:
  Script& script_;
  std::mutex mutex_;  // the manager serialises its own work
};

class ScriptedModels final : public speech::RecogniserModels {};

class ScriptedRecognition final : public speech::RecognitionManager {
 public:
  explicit ScriptedRecognition(Script& script) : script_(script) {}
  void load_models(std::shared_ptr<speech::RecogniserModels> models) override {
    script_.step("load_models", models ? "models" : "none");
  }
  int decoder_layer_count() override { return 2; }
  std::unique_ptr<speech::DecoderState> make_decoder_state(int layers) override {
    script_.log("make_decoder_state layers=" + std::to_string(layers));
    return std::make_unique<speech::DecoderState>();
  }
  speech::Recognition transcribe(const std::vector<float>& samples, speech::DecoderState&,
                                 const std::optional<std::string>& language) override {
    std::lock_guard<std::mutex> lock(mutex_);
    script_.step("transcribe", "samples=" + std::to_string(samples.size()) + " language=" +
                                   (language ? *language : "none"));
    speech::Recognition out;
    for (const float s : samples) {
      if (s == 0) break;
      out.text.push_back(static_cast<char>(static_cast<int>(s)));
    }
    out.confidence = 0.5f;
    out.duration = static_cast<double>(samples.size()) / 16000.0;
    if (out.text == "nan") {  // values JSON cannot carry
      out.confidence = std::numeric_limits<float>::quiet_NaN();
      out.duration = std::numeric_limits<double>::infinity();
    }
    return out;
  }

 private:
  Script& script_;
  std::mutex mutex_;
};

class ScriptedPackage final : public speech::Package {
 public:
  explicit ScriptedPackage(Script& script) : script_(script) {}
  void set_model_download_base(const std::string& url) override { script_.log("set_model_download_base " + url); }
  std::shared_ptr<speech::SynthesisManager> create_synthesis_manager(const speech::SynthesisSettings& s) override {
    script_.log("create_synthesis_manager dir=" + s.model_directory.string() + " voice=" + s.default_voice +
                " language=" + (s.language == speech::LanguageVariant::kAmericanEnglish ? "en-US" : "?") +
                " version=" + (s.version == speech::SynthesisModelVersion::kOlder ? "older" : "newer"));
    return std::make_shared<ScriptedSynthesis>(script_);
  }
  std::shared_ptr<speech::RecogniserModels> load_recogniser_models(const speech::RecogniserModelRequest& r) override {
    script_.step("load_recogniser_models",
                 "folder=" + r.folder.string() + " version=" + std::to_string(r.version) +
                     " encoder=" + (r.encoder == speech::EncoderPrecision::kInt8 ? "int8" : "float16"));
    return std::make_shared<ScriptedModels>();
  }
  std::shared_ptr<speech::RecognitionManager> create_recognition_manager() override {
    script_.log("create_recognition_manager");
    return std::make_shared<ScriptedRecognition>(script_);
  }

 private:
  Script& script_;
};

Operations test_operations() {
  return {
      {"echo", [](const json::Value& r) { return r["result"]; }},
      {"raise",
       [](const json::Value& r) -> json::Value {
         throw HelperError(r["code"].as_string(), r["message"].as_string(), r["extra"]);
       }},
  };
}

}  // namespace
}  // namespace kelvo::helper

int main(int argc, char** argv) {
  using namespace kelvo;
  json::Value script_json = json::Value::object();
  if (argc > 1 && !json::parse(argv[1], script_json)) {
    std::fprintf(stderr, "tevora-macos-helper-scripted: the script is not JSON\n");
    return 2;
  }
  auto* script = new helper::Script(script_json);  // lives until _exit
  auto* package = new helper::ScriptedPackage(*script);
  helper::ServeOptions options;
  options.drain_limit = std::chrono::milliseconds(script_json["drain_ms"].as_int(30000));
  options.extra = helper::test_operations();
  helper::serve(*package, helper::ondevice::unavailable_language_model(), std::move(options));
}
