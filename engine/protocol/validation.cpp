// validation.cpp: the rule tables of check_request (see validation.h).
//
// Some commands check a group of keys together first (`deliberate`: `run`
// through `max_lines`; `studio`: `run` through `max_edits`; `load`: the seven
// numbers and `model_id`): every rule of the group is applied and the first
// failure in the group's order is reported. The rules have no side effects, so
// that is the same as checking every rule in order, which is what the code
// below does; the order of the calls is the contract.
#include "engine/protocol/validation.h"

#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <optional>

#include "engine/protocol/request_decode.h"
#include "engine/runtime/prompts/quote.h"

namespace kelvo::worker {

// A key set to null counts as absent, which is how the optional rules below let null through.
bool present(const json::Value& object, std::string_view key) {
  const json::Value* v = object.find(key);
  return v != nullptr && !v->is_null();
}

// False for an empty path and whenever stat fails, whether the entry is missing or cannot be
// reached. stat follows symbolic links, so a link to a folder counts as a folder.
bool is_directory(const std::string& path) {
  if (path.empty()) return false;
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

namespace {

// Both powers of two are exact as doubles. The largest int64, 2^63 - 1, is not: it would round up
// to 2^63, so the range test below uses 2^63 as an excluded bound.
constexpr double kTwoTo63 = 9223372036854775808.0;
constexpr double kTwoTo53 = 9007199254740992.0;

// The integer value of `v`, or nothing when it is not an integer or lies
// beyond the 64-bit range.
std::optional<std::int64_t> integer_of(const json::Value& v) {
  if (!v.is_number()) return std::nullopt;
  if (v.is_integral()) return v.as_int(0);
  const double d = v.as_number(0);
  // Accepts a number written with a fraction or exponent if its value is whole: 3.0 passes, 3.5
  // does not. Infinity equals its own trunc, so it needs the separate finite test.
  if (!std::isfinite(d) || std::trunc(d) != d) return std::nullopt;
  // The bounds are uneven because -2^63 fits an int64 and 2^63 does not. Casting a double outside
  // this range would be undefined behaviour.
  if (d >= kTwoTo63 || d < -kTwoTo63) return std::nullopt;
  return static_cast<std::int64_t>(d);
}

// Code points of a UTF-8 text: every byte that is not a continuation byte.
std::size_t characters(std::string_view text) {
  std::size_t n = 0;
  // Continuation bytes have the form 10xxxxxx, which the mask 0xC0 reduces to 0x80. The two bytes
  // C3 A9 thus count as one character, so limits in characters do not penalise non-ASCII text.
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// A missing key, null or any other non-string is blank too, so callers need no separate type test.
bool blank(const json::Value& v) {
  return !v.is_string() || runtime::grammar::trim_view(v.as_string()).empty();
}

// The match is exact and case-sensitive: "Quick" is not "quick".
bool one_of(const std::string& text, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) {
    if (text == w) return true;
  }
  return false;
}

// Puts the key in backquotes before the tail, which brings its own leading space: "run" and " must
// not be empty." give "`run` must not be empty."
std::string named(std::string_view key, std::string_view tail) {
  std::string m = "`";
  m.append(key).append("`").append(tail);
  return m;
}

// Checks rules in order and keeps the first failure; once a rule has failed,
// every later call does nothing. `shown` is the key as messages name it, with
// its path ("advisor.id"); it defaults to the key itself.
class Rules {
 public:
  // The empty message is the passing state, so a text given to fail must never be empty, or the
  // failure would be lost.
  bool failed() const { return !message_.empty(); }
  // Moves the text out, so it is called on an rvalue as the last use of the object. An empty
  // result means that the rules passed.
  std::string message() && { return std::move(message_); }

  void fail(std::string message) {
    if (!failed()) message_ = std::move(message);
  }

  // Missing and null fail here, unlike in the optional rules; an empty string passes.
  void required_string(const json::Value& o, std::string_view key) {
    if (failed()) return;
    if (!o[key].is_string()) fail(named(key, " is required and must be a string."));
  }

  // White space counts as content: only the length is tested.
  void required_nonempty(const json::Value& o, std::string_view key) {
    required_string(o, key);
    if (failed()) return;
    if (o[key].as_string().empty()) fail(named(key, " must not be empty."));
  }

  void optional_string(const json::Value& o, std::string_view key, std::string_view shown = {}) {
    if (failed()) return;
    if (present(o, key) && !o[key].is_string()) {
      fail(named(shown.empty() ? key : shown, " must be a string."));
    }
  }

  void optional_bool(const json::Value& o, std::string_view key, std::string_view shown = {}) {
    if (failed()) return;
    if (present(o, key) && !o[key].is_bool()) {
      fail(named(shown.empty() ? key : shown, " must be true or false."));
    }
  }

  void optional_integer(const json::Value& o, std::string_view key, std::int64_t min,
                        std::int64_t max) {
    if (failed() || !present(o, key)) return;
    // integer_of gives nothing for a string, a fraction or a value beyond 64 bits, and these get
    // the same message as an integer outside the range. Both ends of the range are allowed.
    const std::optional<std::int64_t> v = integer_of(o[key]);
    if (v && *v >= min && *v <= max) return;
    // Two int64 values take at most 20 characters each, so the longest text is 70 characters plus
    // the terminator and fits.
    char range[80];
    std::snprintf(range, sizeof range, " must be an integer from %lld to %lld.",
                  static_cast<long long>(min), static_cast<long long>(max));
    fail(named(key, range));
  }

  // Takes the whole message from the caller, so the words listed in it must be kept in step with
  // `words`.
  void optional_word(const json::Value& o, std::string_view key,
                     std::initializer_list<std::string_view> words, const char* message) {
    if (failed() || !present(o, key)) return;
    if (!o[key].is_string() || !one_of(o[key].as_string(), words)) fail(message);
  }

  // `seed`: 1 to 16 hex digits (optionally after 0x), or a non-negative
  // integer no larger than 2^53 so that the application's own numbers hold it.
  void seed(const json::Value& o) {
    if (failed() || !present(o, "seed")) return;
    const json::Value& v = o["seed"];
    bool ok = false;
    if (v.is_string()) {
      // A string is read as hex even without the prefix, so "10" means sixteen while the number 10
      // means ten.
      ok = hash::parse_hex64(v.as_string()).ok;
    } else if (v.is_number()) {
      const double d = v.as_number(0);
      ok = std::isfinite(d) && std::trunc(d) == d && d >= 0 && d <= kTwoTo53;
    }
    if (!ok) fail("`seed` must be 1 to 16 hex digits, or a non-negative integer.");
  }

  // The `seeds` of an advisor or a playbook: at most 8 {name, idea}.
  void seed_list(const json::Value& o, std::string_view prefix) {
    if (failed() || !present(o, "seeds")) return;
    const std::string shown = std::string(prefix) + ".seeds";
    const json::Value& list = o["seeds"];
    // An empty list passes, and so do entries whose strings are empty; the kind of each value is
    // what counts.
    if (!list.is_array() || list.size() > 8) {
      return fail(named(shown, " must be an array of at most 8 {name, idea}."));
    }
    for (const json::Value& e : list.items()) {
      if (!e.is_object() || !e["name"].is_string() || !e["idea"].is_string()) {
        return fail("Each " + named(shown, " entry needs string `name` and `idea`."));
      }
    }
  }

  // One playbook, shown as `prefix` ("playbook", or "playbooks[]" for the
  // elements of the list).
  void playbook(const json::Value& p, std::string_view prefix) {
    if (failed()) return;
    const std::string pre(prefix);
    if (!p.is_object()) return fail(named(pre, " must be an object."));
    for (std::string_view key : {"id", "name", "answer_shape", "summary"}) {
      // `shown` is a view of a temporary string. That string lives until the call ends, which is
      // enough because the rule copies it into the message at once.
      optional_string(p, key, pre + "." + std::string(key));
    }
    optional_bool(p, "suggested", pre + ".suggested");
    if (failed()) return;
    if (present(p, "learned_weight")) {
      const json::Value& w = p["learned_weight"];
      // The NAN fallback fails the finite test, so a value that is not a number cannot slip into
      // the range. Both 0.5 and 2 are accepted.
      const double d = w.as_number(NAN);
      if (!w.is_number() || !std::isfinite(d) || d < 0.5 || d > 2) {
        return fail(named(pre + ".learned_weight", " must be a number from 0.5 to 2."));
      }
    }
    if (present(p, "cues")) {
      const json::Value& cues = p["cues"];
      // The limit is kMaxCues, but the message below spells the number out and has to follow any
      // change to it.
      bool ok = cues.is_array() && cues.size() <= runtime::Request::Playbook::kMaxCues;
      for (const json::Value& c : cues.items()) ok = ok && c.is_string();
      if (!ok) return fail(named(pre + ".cues", " must be an array of at most 32 strings."));
    }
    seed_list(p, pre);
  }

  void history(const json::Value& o) {
    if (failed() || !present(o, "history")) return;
    const json::Value& h = o["history"];
    if (!h.is_array()) return fail("`history` must be an array of {role, content}.");
    for (const json::Value& e : h.items()) {
      // `content` is tested before `role`, so an entry lacking both is reported for its content.
      // Empty content passes, and the number of entries has no limit here.
      if (!e.is_object() || !e["content"].is_string()) {
        return fail("Each `history` entry needs a string `content`.");
      }
      const json::Value& role = e["role"];
      if (!role.is_string() || !one_of(role.as_string(), {"user", "assistant"})) {
        return fail("Each `history` entry needs `role` \"user\" or \"assistant\".");
      }
    }
  }

  void advisor(const json::Value& o) {
    if (failed() || !present(o, "advisor")) return;
    const json::Value& a = o["advisor"];
    if (!a.is_object()) return fail("`advisor` must be an object.");
    optional_string(a, "id", "advisor.id");
    optional_string(a, "name", "advisor.name");
    optional_string(a, "brief", "advisor.brief");
    // The rules above record a failure without leaving this method, so it stops here before
    // looking at the memory.
    if (failed()) return;
    if (present(a, "memory")) {
      const json::Value& memory = a["memory"];
      if (!memory.is_array() || memory.size() > 64) {
        return fail("`advisor.memory` must be an array of at most 64 {id, text}.");
      }
      for (const json::Value& e : memory.items()) {
        // An `id` that is missing or null is fine; one of another kind is not.
        const bool id_ok = !present(e, "id") || e["id"].is_string();
        if (!e.is_object() || !e["text"].is_string() || !id_ok) {
          return fail("Each `advisor.memory` entry needs a string `text` (and a string `id`).");
        }
      }
    }
    seed_list(a, "advisor");
  }

  void playbooks(const json::Value& o) {
    if (failed() || !present(o, "playbooks")) return;
    const json::Value& list = o["playbooks"];
    if (!list.is_array() || list.size() > 32) {
      return fail("`playbooks` must be an array of at most 32 playbooks.");
    }
    // No early exit is needed: after the first failure the remaining calls return at once. A null
    // element is refused as not being an object, although a null `playbook` key counts as absent.
    for (const json::Value& p : list.items()) playbook(p, "playbooks[]");
  }

  void voices(const json::Value& o) {
    if (failed()) return;
    // The list is required: a missing or null `voices` is not an array and fails the next test.
    const json::Value& list = o["voices"];
    if (!list.is_array() || list.size() < 1 || list.size() > 8) {
      return fail("`voices` must be an array of 1 to 8 {id, name, instruction}.");
    }
    for (const json::Value& v : list.items()) {
      if (!v.is_object()) return fail("Each `voices` entry must be an object.");
      optional_string(v, "id", "voices[].id");
      optional_string(v, "name", "voices[].name");
      optional_string(v, "instruction", "voices[].instruction");
      if (failed()) return;
      // A missing or null name reads as empty text and counts 0 characters. The kinds were checked
      // above, so the lengths measured are those of real strings.
      if (characters(v["name"].as_string()) > 120 ||
          characters(v["instruction"].as_string()) > 600) {
        return fail(
            "A voice's `name` is at most 120 characters and its `instruction` at most 600.");
      }
      // One of the two is enough, but an `id` alone is not, and white space does not count as
      // content.
      if (blank(v["name"]) && blank(v["instruction"])) {
        return fail("Each voice needs a `name` or an `instruction`.");
      }
    }
  }

  void drafts(const json::Value& o) {
    if (failed()) return;
    const json::Value& list = o["drafts"];
    // At least two are needed, so a single draft is refused even when it is well formed.
    if (!list.is_array() || list.size() < 2 || list.size() > 8) {
      return fail("`drafts` must be an array of 2 to 8 {name, text}.");
    }
    for (const json::Value& d : list.items()) {
      if (!d.is_object() || !d["text"].is_string()) {
        return fail("Each `drafts` entry needs a string `text`.");
      }
      optional_string(d, "name", "drafts[].name");
      if (failed()) return;
      if (characters(d["name"].as_string()) > 120) {
        return fail("A draft's `name` is at most 120 characters.");
      }
      // Tested after the name, so a draft with an overlong name and blank text is reported for its
      // name. Text of spaces alone is refused here, although it passed the string test above.
      if (blank(d["text"])) return fail("Each draft in `drafts` must not be empty.");
    }
  }

 private:
  std::string message_;
};

// `deliberate` and `prefill_draft` share one table; only rows 1 and 2 differ.
std::string check_deliberate(const json::Value& q, bool prefill) {
  Rules r;
  // Only `draft` or `message` must be a string in either form; `run` is required and non-empty for
  // `deliberate` but optional for `prefill_draft`.
  if (prefill) {
    r.required_string(q, "draft");  // may be empty: the user may clear the box
    r.optional_string(q, "run");
  } else {
    r.required_nonempty(q, "run");
    r.required_string(q, "message");  // a blank message is the dispatcher's to refuse
  }
  r.optional_string(q, "context_record");
  r.optional_string(q, "language");
  r.optional_string(q, "answer_from");
  r.optional_integer(q, "max_lines", 2, 8);
  r.optional_word(q, "effort", {"auto", "quick", "balanced", "deep"},
                  "`effort` must be one of auto, quick, balanced, deep.");
  r.optional_bool(q, "exchange");
  r.history(q);
  r.optional_bool(q, "learn");
  r.optional_bool(q, "learn_after");
  r.advisor(q);
  // The guard is needed because playbook() refuses anything but an object, and an absent or null
  // key would otherwise fail.
  if (present(q, "playbook")) r.playbook(q["playbook"], "playbook");
  r.playbooks(q);
  r.optional_word(q, "decider", {"checks", "compare", "both"},
                  "`decider` must be one of checks, compare, both.");
  r.optional_bool(q, "baseline");
  r.seed(q);
  r.optional_bool(q, "retain_prefix");
  r.optional_word(q, "fanout", {"off", "auto", "on"}, "`fanout` must be one of off, auto, on.");
  r.optional_word(q, "clarify", {"off", "auto"}, "`clarify` must be one of off, auto.");
  r.optional_bool(q, "conclude");
  r.optional_bool(q, "unknown_allowed");
  r.optional_integer(q, "conclude_tokens", 1, 256);
  r.optional_string(q, "result_marker");
  return std::move(r).message();
}

std::string check_studio(const json::Value& q) {
  Rules r;
  r.required_nonempty(q, "run");
  r.required_nonempty(q, "op");
  for (std::string_view key :
       {"brief", "document", "before", "after", "target", "instruction", "language"}) {
    r.optional_string(q, key);
  }
  r.optional_integer(q, "max_tokens", 0, 8192);
  r.optional_integer(q, "max_edits", 1, 5);
  // Ends the first group. Past this point `op` is known to be a non-empty string and the optional
  // texts are strings, null or absent.
  if (r.failed()) return std::move(r).message();

  const std::string& op = q["op"].as_string();
  if (!one_of(op, {"compose", "continue", "critique", "combine", "rewrite", "react"})) {
    r.fail("`op` must be one of compose, continue, critique, combine, rewrite, react.");
  }
  r.optional_word(q, "length", {"sentence", "paragraph", "section"},
                  "`length` must be one of sentence, paragraph, section.");
  r.optional_bool(q, "check");
  // This runs even after a bad `op` or `length`, which is harmless because fail keeps the earlier
  // message.
  if (characters(q["instruction"].as_string()) > 600) {
    r.fail("`instruction` is at most 600 characters.");
  }
  // Just one of the two lists is checked: `combine` needs drafts and may carry any `voices`, the
  // other operations the reverse. An unknown `op` also reaches the second branch, but its failure
  // is already recorded and voices() returns at once.
  if (op == "combine") {
    r.drafts(q);
  } else {
    r.voices(q);
  }
  r.seed(q);
  if (r.failed()) return std::move(r).message();

  // What each operation needs comes last, so a wrong kind or length is reported before a missing
  // text. `combine` has no branch, its drafts having been checked above.
  if (op == "compose" && blank(q["brief"])) {
    r.fail("Say what to write: `brief` is empty.");
  } else if (op == "critique" && blank(q["document"])) {
    r.fail("There is nothing to review: `document` is empty.");
  } else if (op == "continue" && blank(q["before"]) && blank(q["after"])) {
    r.fail("There is nothing to continue: `before` and `after` are empty.");
  } else if (op == "rewrite" && blank(q["target"])) {
    r.fail("Select a passage to rewrite: `target` is empty.");
  } else if (op == "react" && blank(q["brief"])) {
    r.fail("Say what the meeting is: `brief` is empty.");
  } else if (op == "react" && blank(q["instruction"])) {
    r.fail("Say what the room should do: `instruction` is empty.");
  }
  return std::move(r).message();
}

// `load` and `plan`: the same rules; the model folder is only needed without
// the mock engine, and then it must exist.
std::string check_load(const json::Value& q, bool mock) {
  Rules r;
  r.optional_string(q, "model_id");
  r.optional_integer(q, "context", 256, 1048576);
  r.optional_integer(q, "max_sequences", 1, 64);
  r.optional_integer(q, "draft_sequences", 0, 64);
  r.optional_integer(q, "min_context", 256, 1048576);
  r.optional_integer(q, "min_sequences", 1, 64);
  r.optional_integer(q, "expert_cache_bytes", -1, 1125899906842624LL);
  // The mock engine needs no folder, so `model_dir` may be absent, but a value of another kind is
  // still refused.
  if (mock) {
    r.optional_string(q, "model_dir");
  } else {
    r.required_nonempty(q, "model_dir");
    // The disk is consulted only once the earlier rules have passed, so a malformed request is
    // refused without touching it and the path is known to be a non-empty string.
    if (!r.failed() && !is_directory(q["model_dir"].as_string())) {
      r.fail("The model folder does not exist: " + q["model_dir"].as_string());
    }
  }
  // Checked with or without the mock engine, so a bad value is refused in either mode.
  if (!r.failed() && present(q, "mock_options") && !q["mock_options"].is_object()) {
    r.fail("`mock_options` must be an object.");
  }
  if (!r.failed() && present(q, "rates") && !q["rates"].is_object()) {
    r.fail("`rates` must be an object (selftest.done `rates`).");
  }
  return std::move(r).message();
}

}  // namespace

// Picks the rules by command name and returns the first failure as text for the user, or an empty
// string when the request passes. `mock` matters to `load` and `plan` alone.
std::string check_request(std::string_view cmd, const json::Value& q, bool mock) {
  if (cmd == "deliberate" || cmd == "prefill_draft") {
    return check_deliberate(q, cmd == "prefill_draft");
  }
  if (cmd == "studio") return check_studio(q);
  if (cmd == "load" || cmd == "plan") return check_load(q, mock);
  if (cmd == "reconverge") {
    Rules r;
    r.required_nonempty(q, "run");
    if (!r.failed()) {
      // `line` has no default: missing, null, a string or 1.5 gives no integer and is refused,
      // while 0 and 2.0 pass. Testing for a value first keeps the comparisons from reading an
      // empty optional.
      const std::optional<std::int64_t> line = integer_of(q["line"]);
      if (!line || *line < 0 || *line > 1000000) {
        r.fail("`line` is required and must be a line id (an integer).");
      }
    }
    return std::move(r).message();
  }
  if (cmd == "think_deeper" || cmd == "judge" || cmd == "learn") {
    Rules r;
    r.required_nonempty(q, "run");
    return std::move(r).message();
  }
  if (cmd == "selftest") {
    Rules r;
    r.optional_integer(q, "lines", 1, 8);
    return std::move(r).message();
  }
  // A command matched by no branch gets the same empty result as a request that passed, so this
  // function does not tell unknown commands from valid ones.
  return {};
}

}  // namespace kelvo::worker
