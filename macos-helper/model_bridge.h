// model_bridge.h: answers through the operating system's on-device language
// model (language_model.h): its availability record for `status`, and the
// `respond` operation with free text or JSON shaped by a client's schema.
//
// Availability record (fresh on every call; never fails):
//   {"available":true}
//   {"available":false,"reason":R}  R: "os" (the system has no model
//     framework), "device", "off", "not_ready", "unknown"
//
// `respond` request fields, each read only when of the right JSON type:
//   prompt, instructions  texts (else empty)
//   temperature           number (else the model's default)
//   maxTokens             whole number inside 64 bits (else the default)
//   schema                object: guided generation (else free text)
// Reply: {"text": the answer, or the generated content's JSON text}.
//
// Errors (HelperError, empty extra):
//   unavailable  "Apple's model needs macOS 26 or later"
//   unavailable  "Apple's model is not available on this Mac"
//   context      "The request is longer than Apple's model can read"
//   refused      "Apple's model declined the request"
//   failed       the model's description of any other generation error
//   schema       "Unsupported schema type"
// Other exceptions of the model pass through unchanged.
//
// Thread-safe as far as the model is: nothing is shared between requests.
#pragma once

#include "engine/protocol/json/json.h"
#include "macos-helper/language_model.h"

namespace kelvo::helper {

// How deep `dynamicSchema` goes before it refuses a schema (code "schema"):
// the root is level 1, each property or array element one level more.
inline constexpr int kMaxSchemaDepth = 64;

json::Value appleModelStatus(ondevice::LanguageModel& model);

json::Value appleModelRespond(ondevice::LanguageModel& model, const json::Value& request);

// Converts a JSON schema object (the subset below) into a dynamic generation
// schema named `name`; throws HelperError "schema".
//   enum (list of texts)   a choice schema, whatever `type` says
//   type "object"          properties: the `required` names in their order,
//                          then the others in code-point order; required
//                          ones optional only when their type lists "null"
//   type "array"           `items` (default {"type":"string"}), minItems and
//                          maxItems when whole numbers
//   type "string", "integer", "number", "boolean"  primitives
//   type as a list         its first entry other than "null"
// Nested names: `name` + "_" + property name, `name` + "_item" for elements.
ondevice::DynamicSchema dynamicSchema(const json::Value& schema, const std::string& name);

}  // namespace kelvo::helper
