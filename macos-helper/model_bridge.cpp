// model_bridge.cpp: availability, `respond` and the schema conversion.
#include "macos-helper/model_bridge.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "macos-helper/protocol.h"

namespace kelvo::helper {
namespace {

using ondevice::DynamicSchema;
using ondevice::GenerationError;

// Turns JSON requests into calls on an on-device language model, and turns the model's states and
// errors into the helper's JSON records and HelperErrors. A request is checked against the model's
// support and availability first; then its fields are read, a session is made, the schema is
// converted and the session is asked. A bad schema therefore fails after the session exists but
// before it gets the prompt. Conversion is a mutual recursion: one function settles the kind of a
// single level, and objects and arrays call back into it with a longer name and a depth one
// higher. No state is kept between calls.
[[noreturn]] void unsupported() { throw HelperError("schema", "Unsupported schema type"); }

// An empty text still counts as a value; any other JSON type gives none, so a description of 5 is
// dropped rather than refused.
std::optional<std::string> text_field(const json::Value& v) {
  if (!v.is_string()) return std::nullopt;
  return v.as_string();
}

// The value as a list of texts, or none when it is not an array or any
// element is not a text (an empty array is an empty list).
std::optional<std::vector<std::string>> text_list(const json::Value& v) {
  if (!v.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const json::Value& e : v.items()) {
    // One wrong element voids the whole list: ["c",1] gives none, not ["c"].
    if (!e.is_string()) return std::nullopt;
    out.push_back(e.as_string());
  }
  return out;
}

// A whole number inside 64 bits; fractions, texts and numbers outside the
// integer range count as absent.
std::optional<std::int64_t> whole_number(const json::Value* v) {
  if (v == nullptr) return std::nullopt;
  return exact_integer(*v);
}

// Declared ahead because object_schema and convert call each other.
DynamicSchema convert(const json::Value& s, const std::string& n, int depth);

// Settles the order of the names first and converts the properties afterwards, so the result does
// not depend on their order in the JSON. Properties b, a, c with required ["c"] come out as c, a,
// b.
DynamicSchema object_schema(const json::Value& s, const std::string& n,
                            std::optional<std::string> description, int depth) {
  DynamicSchema out;
  out.kind = DynamicSchema::Kind::kObject;
  out.name = n;
  out.description = std::move(description);

  const json::Value& properties = s["properties"];  // not an object: no members
  // A `required` that is missing or not a list of texts counts as empty, which makes every
  // property optional.
  std::vector<std::string> required = text_list(s["required"]).value_or(std::vector<std::string>{});
  // Each name once: a required name listed twice, or a duplicate key of
  // `properties` (the last one's value counts), becomes one property.
  std::vector<std::string> order;
  for (const std::string& r : required) {
    if (std::find(order.begin(), order.end(), r) == order.end()) order.push_back(r);
  }
  // Must be taken after duplicates are dropped and before the other names are appended: the loop
  // below tells required names only by their index. For ["a","a"] it is 1; a count of 2 would mark
  // the next property as required too.
  const std::size_t required_count = order.size();
  std::vector<std::string> others;
  for (const json::Member& m : properties.members()) {
    if (std::find(order.begin(), order.end(), m.first) == order.end() &&
        std::find(others.begin(), others.end(), m.first) == others.end()) {
      others.push_back(m.first);
    }
  }
  std::sort(others.begin(), others.end());  // bytewise on UTF-8 = code-point order
  order.insert(order.end(), others.begin(), others.end());

  for (std::size_t i = 0; i < order.size(); ++i) {
    const std::string& name = order[i];
    const json::Value* p = properties.is_object() ? properties.find(name) : nullptr;
    if (p == nullptr || !p->is_object()) continue;  // e.g. a required name without a property
    const auto types = text_list((*p)["type"]);
    // Only the list form can make a property nullable; for a plain text type `types` is none.
    const bool nullable = types && std::find(types->begin(), types->end(), "null") != types->end();
    ondevice::DynamicProperty prop;
    prop.name = name;
    // The description belongs to the property here. An object or choice also keeps it on its own
    // schema, since convert reads the same member.
    prop.description = text_field((*p)["description"]);
    prop.schema = std::make_shared<const DynamicSchema>(convert(*p, n + "_" + name, depth + 1));
    prop.is_optional = i < required_count ? nullable : true;
    out.properties.push_back(std::move(prop));
  }
  return out;
}

DynamicSchema convert(const json::Value& s, const std::string& n, int depth) {
  if (depth > kMaxSchemaDepth) unsupported();  // deeper schemas would exhaust the stack
  std::optional<std::string> description = text_field(s["description"]);

  std::optional<std::string> type;
  // A plain "null" is kept as the type and refused at the end, while a list skips it:
  // ["null","integer"] gives integer and ["null"] leaves the type unset.
  if (s["type"].is_string()) {
    type = s["type"].as_string();
  } else if (const auto list = text_list(s["type"])) {
    for (const std::string& t : *list) {
      if (t != "null") {
        type = t;
        break;
      }
    }
  }

  // An empty list still makes a choice, with no entries. An enum such as [1,2] is not a list of
  // texts, so it is ignored and the type decides.
  if (auto choices = text_list(s["enum"])) {
    DynamicSchema out;
    out.kind = DynamicSchema::Kind::kChoice;
    out.name = n;
    out.description = std::move(description);
    out.choices = std::move(*choices);
    return out;
  }
  // Tested only after the enum, so that {"enum":["x"]} passes without any type.
  if (!type) unsupported();
  if (*type == "object") return object_schema(s, n, std::move(description), depth);

  DynamicSchema out;
  if (*type == "array") {
    out.kind = DynamicSchema::Kind::kArray;
    const json::Value& items = s["items"];
    // Stands in when `items` is missing or not an object, for example true.
    json::Value text_items = json::Value::object();
    text_items.set("type", "string");
    out.element = std::make_shared<const DynamicSchema>(
        convert(items.is_object() ? items : text_items, n + "_item", depth + 1));
    out.minimum_elements = whole_number(s.find("minItems"));
    out.maximum_elements = whole_number(s.find("maxItems"));
    return out;
  }
  // Primitives carry neither name nor description; only the kind is set.
  if (*type == "string") {
    out.kind = DynamicSchema::Kind::kString;
  } else if (*type == "integer") {
    out.kind = DynamicSchema::Kind::kInteger;
  } else if (*type == "number") {
    out.kind = DynamicSchema::Kind::kDouble;
  } else if (*type == "boolean") {
    out.kind = DynamicSchema::Kind::kBoolean;
  } else {
    unsupported();
  }
  return out;
}

// The one place where generation errors become the helper's errors.
[[noreturn]] void map_generation_error(const GenerationError& e) {
  switch (e.kind) {
    case GenerationError::Kind::kExceededContextWindowSize:
      throw HelperError("context", "The request is longer than Apple's model can read");
    case GenerationError::Kind::kGuardrailViolation:
    case GenerationError::Kind::kRefusal:
      throw HelperError("refused", "Apple's model declined the request");
    case GenerationError::Kind::kOther:
      break;
  }
  throw HelperError("failed", e.what());
}

}  // namespace

json::Value appleModelStatus(ondevice::LanguageModel& model) {
  json::Value record = json::Value::object();
  if (!model.system_supported()) {
    record.set("available", false);
    record.set("reason", "os");
    return record;
  }
  // Null means available. An availability value without a case below would leave it null and so be
  // reported as available; give each new one a reason.
  const char* reason = nullptr;
  switch (model.availability()) {
    case ondevice::Availability::kAvailable:
      break;
    case ondevice::Availability::kDeviceNotEligible:
      reason = "device";
      break;
    case ondevice::Availability::kAppleIntelligenceNotEnabled:
      reason = "off";
      break;
    case ondevice::Availability::kModelNotReady:
      reason = "not_ready";
      break;
    case ondevice::Availability::kOther:
      reason = "unknown";
      break;
  }
  record.set("available", reason == nullptr);
  if (reason != nullptr) record.set("reason", reason);
  return record;
}

json::Value appleModelRespond(ondevice::LanguageModel& model, const json::Value& request) {
  // Both checks come before the schema is looked at, so an unavailable model is reported even when
  // the schema is bad too.
  if (!model.system_supported()) throw HelperError("unavailable", "Apple's model needs macOS 26 or later");
  if (model.availability() != ondevice::Availability::kAvailable) {
    throw HelperError("unavailable", "Apple's model is not available on this Mac");
  }
  const std::string instructions = request["instructions"].as_string();
  const std::string prompt = request["prompt"].as_string();

  ondevice::GenerationOptions options;
  if (request["temperature"].is_number()) options.temperature = request["temperature"].as_number(0);
  options.maximumResponseTokens = whole_number(request.find("maxTokens"));

  std::unique_ptr<ondevice::Session> session = model.make_session(instructions);
  json::Value reply = json::Value::object();
  try {
    if (request["schema"].is_object()) {
      // A HelperError from the conversion is not a GenerationError, so it leaves this try block
      // unchanged.
      const DynamicSchema root = dynamicSchema(request["schema"], "Reply");
      reply.set("text", session->respond(prompt, root, /*includeSchemaInPrompt=*/true, options));
    } else {
      reply.set("text", session->respond(prompt, options));
    }
  } catch (const GenerationError& e) {
    map_generation_error(e);
  }
  return reply;
}

ondevice::DynamicSchema dynamicSchema(const json::Value& schema, const std::string& name) {
  // The root counts as level 1, so 63 arrays around a text pass (the text is level 64) and 64
  // arrays are refused.
  return convert(schema, name, 1);
}

}  // namespace kelvo::helper
