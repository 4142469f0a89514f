// operations.h: the helper's dispatcher `handle` and its operation table.
//
//   op             fields read here            handler                   reply fields
//   status         none                        built here                neuralEngine, os, appleModel
//   speech_load    dir (string, required)      SpeechModels::load        seconds
//   synthesize     text, voice, speed          SpeechModels::synthesize  rate, samples
//   transcribe     samples (required)          transcribeDetailed        text, confidence, duration
//   respond        (whole request handed on)   appleModelRespond         text
//   screen_access  none                        screenAccess              screen, accessibility
//   screen_access_request  which (text, else "")  screenAccessRequest   asked, granted, shown?
//   screen_windows (whole request handed on)   screenWindows             windows, under?
//   screen_raise   (whole request handed on)   raiseWindow               raised
//   screen_look    (whole request handed on)   screenLook                the look reply
//   screen_warm    none                        warmText                  seconds
//   screen_frame   (whole request handed on)   screenFrame               gone, frame, visible
//   screen_signature (whole request handed on) screenSignature           gone, page, shape, seconds?, nodes?
//   screen_act     (whole request handed on)   screenAct                 acted, how, frame
//   anything else  error request "Unknown op"
//
// Names are compared for exact equality; a missing or non-text `op` is the
// empty name, which matches nothing.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "engine/protocol/json/json.h"
#include "macos-helper/language_model.h"
#include "macos-helper/speech_models.h"

namespace kelvo::helper {

// Takes the whole request; returns the reply's own fields (an object) or
// throws HelperError (or any other exception, reported as "failed").
using Handler = std::function<json::Value(const json::Value& request)>;

struct Operation {
  std::string name;
  Handler handler;
};
using Operations = std::vector<Operation>;

// What the standard handlers reach; both outlive the table.
struct Services {
  SpeechModels& speech;
  ondevice::LanguageModel& model;
};

// The rows above, bound to `services`.
Operations standard_operations(Services services);

// Runs the row named by the request's `op`. Throws HelperError "request"
// ("Unknown op", "dir is missing", "samples are missing") and whatever the
// handler throws.
json::Value handle(const Operations& table, const json::Value& request);

}  // namespace kelvo::helper
