// language_model.h: what the helper asks of the operating system's on-device
// language model.
//
// The model bridge (model_bridge.h) is written against this interface only:
// availability, a one-shot session per request, free-text or guided
// generation from a dynamic generation schema, and the generation errors.
// A program picks the implementation:
//
//   unavailable_language_model()  this platform's: no on-device model here,
//                                 so the operating-system check says no
//   a scripted model              the tests' (model_bridge_test.cpp)
//
// Implementations must be safe to call from several threads at once; each
// session is used by one request only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kelvo::helper::ondevice {

enum class Availability {
  kAvailable,
  kDeviceNotEligible,
  kAppleIntelligenceNotEnabled,
  kModelNotReady,
  kOther,  // any other reason the model gives
};

// The default sampling mode; each field is set only when the request gives it.
struct GenerationOptions {
  std::optional<double> temperature;
  std::optional<std::int64_t> maximumResponseTokens;
};

// A dynamic generation schema: a tree the model turns into its generation
// schema. Which fields mean something depends on `kind`:
//   kObject   name, description, properties
//   kChoice   name, description, choices (anyOf a list of strings)
//   kArray    element, minimum_elements, maximum_elements (no name)
//   kString, kInteger, kDouble, kBoolean: nothing (a primitive, no guides)
struct DynamicSchema;

struct DynamicProperty {
  std::string name;
  std::optional<std::string> description;
  std::shared_ptr<const DynamicSchema> schema;
  bool is_optional = false;
};

struct DynamicSchema {
  enum class Kind { kObject, kChoice, kArray, kString, kInteger, kDouble, kBoolean };
  Kind kind = Kind::kString;
  std::string name;
  std::optional<std::string> description;
  std::vector<DynamicProperty> properties;
  std::vector<std::string> choices;
  std::shared_ptr<const DynamicSchema> element;
  std::optional<std::int64_t> minimum_elements;
  std::optional<std::int64_t> maximum_elements;
};

// A generation error of a session; anything else a session throws is passed
// on as it is.
class GenerationError : public std::runtime_error {
 public:
  enum class Kind { kExceededContextWindowSize, kGuardrailViolation, kRefusal, kOther };
  GenerationError(Kind kind, const std::string& description) : std::runtime_error(description), kind(kind) {}
  Kind kind;
};

class Session {
 public:
  virtual ~Session() = default;
  // The answer text. Throws GenerationError or another exception.
  virtual std::string respond(const std::string& prompt, const GenerationOptions& options) = 0;
  // Builds the generation schema from `root` with no dependencies (which may
  // throw), generates content shaped by it and returns the content's JSON
  // text. Throws GenerationError or another exception.
  virtual std::string respond(const std::string& prompt, const DynamicSchema& root,
                              bool includeSchemaInPrompt, const GenerationOptions& options) = 0;
};

class LanguageModel {
 public:
  virtual ~LanguageModel() = default;
  // Whether the operating system offers the model framework at all (macOS 26
  // or later). When false nothing else is asked.
  virtual bool system_supported() = 0;
  virtual Availability availability() = 0;  // of the default model
  // A session with the default model, no tools and these instructions.
  virtual std::unique_ptr<Session> make_session(const std::string& instructions) = 0;
};

// This platform's model: the operating system has no on-device model
// framework. Lives as long as the process.
LanguageModel& unavailable_language_model();

}  // namespace kelvo::helper::ondevice
