// The on-device model bridge against a scripted model that records the
// options and schema tree it gets and raises each generation error on cue.
#include "macos-helper/model_bridge.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "macos-helper/protocol.h"

namespace kelvo::helper {
namespace {

using ondevice::Availability;
using ondevice::DynamicSchema;
using ondevice::GenerationError;

// Runs the bridge's public functions over tables of cases, with JSON written as text and parsed by
// a helper, and with converted schema trees turned back into compact text for comparison. The
// scripted model counts the sessions it makes, and each session logs what it was asked before it
// raises a scripted error. A test can thus tell a request stopped before any session from one
// stopped before the prompt and from one that failed in the model. Each case makes its own model,
// so counts and logs start empty.
json::Value js(std::string_view text) {
  json::Value v;
  // An EXPECT, since gtest's ASSERT macros can only be used in functions that return void. After a
  // parse failure the test is marked failed and goes on with whatever `v` holds.
  EXPECT_TRUE(json::parse(text, v)) << text;
  return v;
}

// The tree as compact text:
//   primitives      string integer double boolean
//   choice          Name("description")=[a|b]
//   array           [element]min..max (either bound may be missing)
//   object          Name("description"){name:schema,optional?:schema,...}
// with ("...") only where there is a description (a property's after its name).
std::string render(const DynamicSchema& s) {
  // Shows a present but empty description as (""), so it differs from an absent one.
  const auto described = [](const std::optional<std::string>& d) {
    return d ? "(\"" + *d + "\")" : std::string();
  };
  switch (s.kind) {
    // The name and description of a primitive are not shown, nor are those of an array, so the
    // rendered text cannot reveal a change in them.
    case DynamicSchema::Kind::kString: return "string";
    case DynamicSchema::Kind::kInteger: return "integer";
    case DynamicSchema::Kind::kDouble: return "double";
    case DynamicSchema::Kind::kBoolean: return "boolean";
    case DynamicSchema::Kind::kChoice: {
      std::string out = s.name + described(s.description) + "=[";
      // The separator goes before each entry but the first; a choice without entries renders as
      // Name=[].
      for (std::size_t i = 0; i < s.choices.size(); ++i) out += (i ? "|" : "") + s.choices[i];
      return out + "]";
    }
    case DynamicSchema::Kind::kArray: {
      // Needs `element` to be set; convert sets it for every array, with a string schema when
      // `items` gives none.
      std::string out = "[" + render(*s.element) + "]";
      // With both bounds missing the dots are left out too. Bounds 2 and 5 give "[string]2..5",
      // and a maximum of 3 alone gives "[string]..3".
      if (s.minimum_elements || s.maximum_elements) {
        out += (s.minimum_elements ? std::to_string(*s.minimum_elements) : "") + ".." +
               (s.maximum_elements ? std::to_string(*s.maximum_elements) : "");
      }
      return out;
    }
    case DynamicSchema::Kind::kObject: {
      std::string out = s.name + described(s.description) + "{";
      for (std::size_t i = 0; i < s.properties.size(); ++i) {
        const ondevice::DynamicProperty& p = s.properties[i];
        // The question mark comes before the description, as in a?("the a"):string.
        out += (i ? "," : "") + p.name + (p.is_optional ? "?" : "") + described(p.description) + ":" +
               render(*p.schema);
      }
      return out + "}";
    }
  }
  // Reached only for a kind that has no case above; the text then differs from every expected
  // tree.
  return "?";
}

// What one session was asked.
struct Asked {
  std::string instructions;
  std::string prompt;
  ondevice::GenerationOptions options;
  // Stays false when the session is asked for free text, and also when a guided ask raises an
  // error, because the flag is set only after the log entry is made.
  bool guided = false;
  bool include_schema = false;
  std::string schema;  // rendered
};

class ScriptedModel final : public ondevice::LanguageModel {
 public:
  bool supported = true;
  Availability available = Availability::kAvailable;
  // Takes precedence over `raise_other` when both are set.
  std::optional<GenerationError::Kind> raise;  // a generation error on respond
  bool raise_other = false;                    // an error of another kind on respond
  // Counted apart from `asked`, because a request with a bad schema makes a session but never asks
  // it.
  int sessions = 0;
  std::vector<Asked> asked;

  bool system_supported() override { return supported; }
  Availability availability() override { return available; }
  std::unique_ptr<ondevice::Session> make_session(const std::string& instructions) override {
    ++sessions;
    // The session keeps a reference to this model, so it must not outlive it. ScriptedSession can
    // be named before its declaration because member function bodies see the whole class.
    return std::make_unique<ScriptedSession>(*this, instructions);
  }

 private:
  class ScriptedSession final : public ondevice::Session {
   public:
    ScriptedSession(ScriptedModel& model, std::string instructions)
        : model_(model), instructions_(std::move(instructions)) {}
    std::string respond(const std::string& prompt, const ondevice::GenerationOptions& options) override {
      // The entry needs no more filling in: its defaults already describe a free-text ask.
      record(prompt, options);
      return "free answer";
    }
    std::string respond(const std::string& prompt, const DynamicSchema& root, bool include,
                        const ondevice::GenerationOptions& options) override {
      // Refers into the model's `asked` vector, where a later push_back may move the entries, so
      // it must be used before the next ask.
      Asked& a = record(prompt, options);
      a.guided = true;
      a.include_schema = include;
      a.schema = render(root);
      return R"({"guided":true})";
    }

   private:
    // Stores the entry before it throws, so an ask that ends in an error is still in the log.
    Asked& record(const std::string& prompt, const ondevice::GenerationOptions& options) {
      Asked a;
      a.instructions = instructions_;
      a.prompt = prompt;
      a.options = options;
      model_.asked.push_back(a);
      if (model_.raise) throw GenerationError(*model_.raise, "scripted generation error");
      if (model_.raise_other) throw std::runtime_error("scripted other error");
      return model_.asked.back();
    }
    ScriptedModel& model_;
    std::string instructions_;
  };
};

TEST(ModelBridge, StatusMapsAvailability) {
  struct Case {
    bool supported;
    Availability availability;
    const char* record;
  };
  // The first row pairs an unsupported system with an available model: "os" must win, which shows
  // that support is checked before availability.
  const Case cases[] = {
      {false, Availability::kAvailable, R"({"available":false,"reason":"os"})"},
      {true, Availability::kAvailable, R"({"available":true})"},
      {true, Availability::kDeviceNotEligible, R"({"available":false,"reason":"device"})"},
      {true, Availability::kAppleIntelligenceNotEnabled, R"({"available":false,"reason":"off"})"},
      {true, Availability::kModelNotReady, R"({"available":false,"reason":"not_ready"})"},
      {true, Availability::kOther, R"({"available":false,"reason":"unknown"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record);
    ScriptedModel model;
    model.supported = c.supported;
    model.available = c.availability;
    // The expected text is parsed and dumped as well, so its own formatting has no part in the
    // comparison.
    EXPECT_EQ(appleModelStatus(model).dump(), js(c.record).dump());
  }
  EXPECT_EQ(appleModelStatus(ondevice::unavailable_language_model()).dump(),
            R"({"available":false,"reason":"os"})");
}

TEST(ModelBridge, RespondChecksTheModelFirst) {
  struct Case {
    bool supported;
    Availability availability;
    const char* message;
  };
  const Case cases[] = {
      {false, Availability::kAvailable, "Apple's model needs macOS 26 or later"},
      {true, Availability::kDeviceNotEligible, "Apple's model is not available on this Mac"},
      {true, Availability::kAppleIntelligenceNotEnabled, "Apple's model is not available on this Mac"},
      {true, Availability::kModelNotReady, "Apple's model is not available on this Mac"},
      {true, Availability::kOther, "Apple's model is not available on this Mac"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    ScriptedModel model;
    model.supported = c.supported;
    model.available = c.availability;
    try {
      // The schema type is unsupported on purpose: an "unavailable" error rather than a "schema"
      // one proves that the model is checked before the schema is converted.
      appleModelRespond(model, js(R"({"prompt":"hi","schema":{"type":"date"}})"));
      ADD_FAILURE() << "no error";
    } catch (const HelperError& e) {
      EXPECT_EQ(e.code, "unavailable");
      EXPECT_STREQ(e.what(), c.message);
      EXPECT_EQ(e.extra.size(), 0u);
    }
    // The refusal must come before make_session, not just before the prompt.
    EXPECT_EQ(model.sessions, 0);
  }
}

// Request fields as the model gets them.
TEST(ModelBridge, RespondReadsFieldsOfTheirOwnTypeOnly) {
  struct Case {
    const char* request;
    const char* instructions;
    const char* prompt;
    std::optional<double> temperature;
    std::optional<std::int64_t> max_tokens;
    const char* schema;  // rendered, or "" for free text
  };
  // Whole means whole in value, not in spelling: 2e2 is taken as 200, while 200.5 and the text
  // "200" leave the option unset. 9223372036854775808 is one more than the largest signed 64-bit
  // integer, so it counts as absent instead of wrapping round to a negative number. The last row
  // expects the schema error, marked by "error" in the schema column.
  const Case cases[] = {
      {"{}", "", "", {}, {}, ""},
      {R"({"prompt":"Why?","instructions":"Be brief."})", "Be brief.", "Why?", {}, {}, ""},
      {R"({"prompt":5,"instructions":null})", "", "", {}, {}, ""},
      {R"({"temperature":1})", "", "", 1.0, {}, ""},
      {R"({"temperature":0.25,"maxTokens":200})", "", "", 0.25, 200, ""},
      {R"({"temperature":"0.5","maxTokens":"200"})", "", "", {}, {}, ""},
      {R"({"maxTokens":200.5})", "", "", {}, {}, ""},
      {R"({"maxTokens":2e2})", "", "", {}, 200, ""},
      {R"({"maxTokens":-5})", "", "", {}, -5, ""},          // the model judges the range
      {R"({"maxTokens":1e30})", "", "", {}, {}, ""},        // outside 64 bits: absent
      {R"({"maxTokens":9223372036854775808})", "", "", {}, {}, ""},
      {R"({"schema":"string"})", "", "", {}, {}, ""},       // not an object: free text
      {R"({"schema":[{"type":"string"}]})", "", "", {}, {}, ""},
      {R"({"prompt":"p","schema":{"type":"string"}})", "", "p", {}, {}, "string"},
      {R"({"schema":{}})", "", "", {}, {}, "error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    ScriptedModel model;
    json::Value reply;
    try {
      reply = appleModelRespond(model, js(c.request));
    } catch (const HelperError& e) {
      // Fails when a row that expected a reply raised a HelperError.
      EXPECT_STREQ(c.schema, "error");
      EXPECT_EQ(e.code, "schema");
      EXPECT_STREQ(e.what(), "Unsupported schema type");
      // The session is made before the schema is converted, so `sessions` is already 1 here; only
      // the empty log shows that no prompt was sent.
      EXPECT_TRUE(model.asked.empty()) << "the model was asked";
      // Skips the checks on the logged ask, which does not exist for this row.
      continue;
    }
    // Fatal checks, because asked[0] below would read past the end of an empty vector.
    ASSERT_EQ(model.sessions, 1);
    ASSERT_EQ(model.asked.size(), 1u);
    const Asked& a = model.asked[0];
    EXPECT_EQ(a.instructions, c.instructions);
    EXPECT_EQ(a.prompt, c.prompt);
    EXPECT_EQ(a.options.temperature, c.temperature);
    EXPECT_EQ(a.options.maximumResponseTokens, c.max_tokens);
    // An "error" row that wrongly got a reply counts as guided here and then fails, since no tree
    // renders as "error".
    const bool guided = *c.schema != '\0';
    EXPECT_EQ(a.guided, guided);
    if (guided) {
      EXPECT_TRUE(a.include_schema);
      EXPECT_EQ(a.schema, c.schema);
    }
    // The guided answer is itself JSON, but the reply carries it as a text, hence the escaped
    // quotes; it is not nested as an object.
    EXPECT_EQ(reply.dump(), guided ? R"({"text":"{\"guided\":true}"})" : R"({"text":"free answer"})");
  }
}

TEST(ModelBridge, GenerationErrorsBecomeHelperErrors) {
  struct Case {
    GenerationError::Kind kind;
    const char* code;
    const char* message;
  };
  // Two kinds share the "refused" code and message. Only kOther passes on the text the error was
  // raised with.
  const Case cases[] = {
      {GenerationError::Kind::kExceededContextWindowSize, "context",
       "The request is longer than Apple's model can read"},
      {GenerationError::Kind::kGuardrailViolation, "refused", "Apple's model declined the request"},
      {GenerationError::Kind::kRefusal, "refused", "Apple's model declined the request"},
      {GenerationError::Kind::kOther, "failed", "scripted generation error"},
  };
  // Free text and guided generation call different overloads of the session's `respond`, so each
  // error is raised through both.
  for (const char* request : {R"({"prompt":"p"})", R"({"prompt":"p","schema":{"type":"boolean"}})"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(request) + " " + c.code);
      ScriptedModel model;
      model.raise = c.kind;
      try {
        appleModelRespond(model, js(request));
        ADD_FAILURE() << "no error";
      } catch (const HelperError& e) {
        EXPECT_EQ(e.code, c.code);
        EXPECT_STREQ(e.what(), c.message);
        EXPECT_EQ(e.extra.size(), 0u);
      }
    }
    // Other errors pass unchanged; the request loop reports them as "failed".
    ScriptedModel model;
    // Raises a plain runtime_error, which the bridge's handler for GenerationError does not catch.
    model.raise_other = true;
    try {
      appleModelRespond(model, js(request));
      ADD_FAILURE() << "no error";
    } catch (const HelperError&) {
      ADD_FAILURE() << "turned into a HelperError";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "scripted other error");
    }
  }
}

TEST(ModelBridge, DynamicSchemaConversion) {
  struct Case {
    const char* schema;
    const char* tree;  // rendered, or "error" for the schema error
  };
  // Nested names can be followed in the row with p, q and r: the root Reply gives Reply_p, its
  // array is Reply_p_q, the elements are Reply_p_q_item and their choice is Reply_p_q_item_r. The
  // array's own name shows only through its elements. In the sorting row the order is Z (0x5A), a
  // (0x61), z (0x7A), then the accented letter, whose UTF-8 form starts with 0xC3; a sort that
  // ignored case or followed a locale would differ.
  const Case cases[] = {
      // Types, also as lists.
      {R"({"type":"string"})", "string"},
      {R"({"type":"integer","description":"ignored on primitives"})", "integer"},
      {R"({"type":"number"})", "double"},
      {R"({"type":"boolean"})", "boolean"},
      {R"({"type":["string","null"]})", "string"},
      {R"({"type":["null","integer"]})", "integer"},
      {R"({"type":["null"]})", "error"},
      {R"({"type":[]})", "error"},
      {R"({"type":["string",5]})", "error"},   // not a list of texts
      {R"({"type":5})", "error"},
      {"{}", "error"},
      {R"({"type":"date"})", "error"},
      {R"({"type":"null"})", "error"},
      // Choices win over the type; only a list of texts is a choice.
      {R"({"type":"integer","enum":["a","b"],"description":"d"})", R"(Reply("d")=[a|b])"},
      {R"({"enum":["x"]})", "Reply=[x]"},
      {R"({"enum":[]})", "Reply=[]"},
      {R"({"type":"integer","enum":[1,2]})", "integer"},
      {R"({"enum":[1,2]})", "error"},
      // Objects: required names in their order, then the rest by code point.
      {R"({"type":"object","properties":{"b":{"type":"string"},"a":{"type":"string"},"c":{"type":"integer"}},"required":["c"]})",
       "Reply{c:integer,a?:string,b?:string}"},
      {R"({"type":"object","properties":{"b":{"type":"string"},"a":{"type":"string"},"c":{"type":["integer","null"]}},"required":["c"]})",
       "Reply{c?:integer,a?:string,b?:string}"},
      {R"({"type":"object","properties":{"a":{"type":"string"},"c":{"type":"integer"}},"required":["z","c","a"]})",
       "Reply{c:integer,a:string}"},  // a required name without a property is skipped
      {R"({"type":"object","properties":{"a":{"type":"string"},"b":5},"required":["b"]})", "Reply{a?:string}"},
      {R"({"type":"object","properties":{"a":{"type":"string"},"c":{"type":"integer"}},"required":["c",1]})",
       "Reply{a?:string,c?:integer}"},  // `required` not a list of texts: none required
      {R"({"type":"object","properties":{"a":{"type":"string"}},"required":["a","a"]})", "Reply{a:string}"},
      {R"({"type":"object","properties":{"\u00e9":{"type":"string"},"z":{"type":"string"},"Z":{"type":"string"},"a":{"type":"string"}}})",
       "Reply{Z?:string,a?:string,z?:string,\xc3\xa9?:string}"},
      {R"({"type":"object"})", "Reply{}"},
      {R"({"type":"object","properties":[{"type":"string"}]})", "Reply{}"},
      {R"({"type":"object","description":"top","properties":{"a":{"type":"string","description":"the a"}}})",
       R"(Reply("top"){a?("the a"):string})"},
      // Arrays: items default to texts, counts only when whole numbers.
      {R"({"type":"array"})", "[string]"},
      {R"({"type":"array","items":true})", "[string]"},
      {R"({"type":"array","minItems":2,"maxItems":5})", "[string]2..5"},
      {R"({"type":"array","items":{"type":"integer"},"minItems":2.5,"maxItems":"5"})", "[integer]"},
      {R"({"type":"array","minItems":1e30,"maxItems":3.0})", "[string]..3"},
      {R"({"type":"array","items":{"type":"date"}})", "error"},
      // Names grow with the nesting; one unsupported type anywhere fails all.
      {R"({"type":"object","properties":{"p":{"type":"object","properties":{"q":{"type":"array","items":{"type":"object","properties":{"r":{"enum":["y","n"]}}}}}}}})",
       "Reply{p?:Reply_p{q?:[Reply_p_q_item{r?:Reply_p_q_item_r=[y|n]}]}}"},
      {R"({"type":"object","properties":{"a":{"type":"string"},"b":{"type":"object","properties":{"x":{"type":"tuple"}}}}})",
       "error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.schema);
    try {
      // A row that expects "error" but converts fails here, and a row that expects a tree but
      // throws fails in the handler.
      EXPECT_EQ(render(dynamicSchema(js(c.schema), "Reply")), c.tree);
    } catch (const HelperError& e) {
      EXPECT_STREQ(c.tree, "error");
      EXPECT_EQ(e.code, "schema");
      EXPECT_STREQ(e.what(), "Unsupported schema type");
    }
  }
}

// A schema nested `levels` deep: arrays around a text, the text the deepest level.
json::Value nested_arrays(int levels) {
  json::Value s = js(R"({"type":"string"})");
  // Starts at 1 because the text is already one level: `levels` of 3 wraps it in two arrays.
  for (int i = 1; i < levels; ++i) {
    json::Value outer = json::Value::object();
    outer.set("type", "array");
    outer.set("items", s);
    s = outer;
  }
  return s;
}

TEST(ModelBridge, DeepSchemasAreRefused) {
  // Both sides of the limit are tested: at 64 levels the innermost text sits exactly on the limit
  // and passes, and one more array pushes it to 65.
  EXPECT_NO_THROW(dynamicSchema(nested_arrays(kMaxSchemaDepth), "Reply"));
  try {
    dynamicSchema(nested_arrays(kMaxSchemaDepth + 1), "Reply");
    ADD_FAILURE() << "no error";
  } catch (const HelperError& e) {
    EXPECT_EQ(e.code, "schema");
  }
  // Through `respond` the model is never asked.
  ScriptedModel model;
  json::Value request = json::Value::object();
  // Far past the limit, yet the conversion stops at level 65 and never walks the rest.
  request.set("schema", nested_arrays(400));
  EXPECT_THROW(appleModelRespond(model, request), HelperError);
  EXPECT_TRUE(model.asked.empty());
}

}  // namespace
}  // namespace kelvo::helper
