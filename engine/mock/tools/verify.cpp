// verify.cpp: the `verify` mode: reading a recording, restoring its run,
// replaying it and reporting.
#include "engine/mock/tools/verify.h"

#include <sys/stat.h>

#include <climits>
#include <cstdio>
#include <exception>
#include <string_view>
#include <utility>

#include "engine/mock/fingerprint.h"
#include "engine/mock/tools/replay.h"
#include "engine/mock/tools/text_file.h"
#include "engine/protocol/request_decode.h"
#include "engine/runtime/deliberator.h"
#include "engine/runtime/services/rates.h"
#include "platform/folders/support_folder.h"

namespace kelvo::worker {
namespace {

// Replays a recorded run and reports whether it comes out the same. `cmd_verify` drives it: it
// reads the arguments and the recording, takes model, settings, request, seed and round budgets
// from the receipt in the recording's result, and builds an engine from them. It then runs the
// deliberation once or more, compares the events with the recorded ones and lists receipt fields
// that changed. Problems found before or during a replay end with status 2; a finished comparison
// gives 0 when identical and 1 when not.
constexpr std::string_view kVerifyUsage =
    "usage: kelvo-engine verify [--model DIR] [--mock] [--catalog catalog.json] [--repeat N] "
    "[--json]\n"
    "                           [--out FILE] RECORDING.jsonl\n";

// The returned 2 is the exit status shared by the errors in `cmd_verify`, kept apart from the 1 of
// a replay that diverges.
int usage() {
  std::fwrite(kVerifyUsage.data(), 1, kVerifyUsage.size(), stderr);
  return 2;
}

// The integer reading of a JSON number kept to its low 32 bits.
std::int32_t low32(const json::Value& v) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(v.as_int(0)));
}

// --- Settings restored from a receipt ----------------------------------------

struct BoolSetting {
  const char* key;
  // A pointer to member lets one loop in `apply_settings` write any listed option. Its type fixes
  // the value type, which is why there are three tables.
  bool runtime::Options::*member;
};
struct NumberSetting {
  const char* key;
  double runtime::Options::*member;
};
// Values for these go through `low32` and not a plain cast, so a number too large for the field
// wraps in a defined way.
struct IntSetting {
  const char* key;
  std::int32_t runtime::Options::*member;
};

using O = runtime::Options;
// The keys must match those in the receipt's `settings`. A setting missing from these three tables
// is not restored by `apply_settings`, though `receipt_differences` still compares it if it was
// recorded.
constexpr BoolSetting kBoolSettings[] = {
    {"line_speculation", &O::line_speculation},
    {"spec_sizing", &O::spec_sizing},
    {"lookup", &O::lookup},
    {"early_stop", &O::early_stop},
};
constexpr NumberSetting kNumberSettings[] = {
    {"budget_scale", &O::budget_scale},
    {"prune_ratio", &O::prune_ratio},
    {"lambda_h", &O::lambda_h},
    {"blend_ratio", &O::blend_ratio},
    {"reject_floor", &O::reject_floor},
    {"reject_gap", &O::reject_gap},
    {"weight_power", &O::weight_power},
    {"playbook_min", &O::playbook_min},
    {"playbook_boost", &O::playbook_boost},
    {"playbook_cue_weight", &O::playbook_cue_weight},
    {"fanout_longform_min", &O::fanout_longform_min},
    {"fanout_slack", &O::fanout_slack},
    {"fanout_code_slack", &O::fanout_code_slack},
    {"fanout_seam_floor", &O::fanout_seam_floor},
};
constexpr IntSetting kIntSettings[] = {
    {"board_peers", &O::board_peers},
    {"support_tokens", &O::support_tokens},
    {"playbook_menu", &O::playbook_menu},
    {"answer_ceiling", &O::answer_ceiling},
    {"fanout_max_parts", &O::fanout_max_parts},
    {"fanout_lanes", &O::fanout_lanes},
    {"fanout_floor_tokens", &O::fanout_floor_tokens},
    {"fanout_max_total", &O::fanout_max_total},
    {"fanout_max_repairs", &O::fanout_max_repairs},
};

// --- Receipt fields compared after a replay ---------------------------------

struct ReceiptField {
  const char* label;
  const char* object;  // top-level member; the field itself when `key` is null
  const char* key;
};
// The table order is the order of the difference lines. Labels are printed, and "engine version"
// is also matched by its text in `receipt_differences`, so renaming it there or here means
// changing both.
constexpr ReceiptField kReceiptFields[] = {
    {"Kelvo version", "engine", "version"},
    {"engine version", "engine", "engine_version"},
    {"engine backend", "engine", "backend"},
    {"Metal compiler", "engine", "metal_compiler"},
    {"developer switches", "engine", "debug_env"},
    {"device", "device", nullptr},
    {"model id", "model", "id"},
    {"model weight bytes", "model", "weight_bytes"},
    {"model files", "model", "files"},
    {"drafter", "model", "drafter"},
    {"context", "model", "context_max"},
    {"sequences", "model", "max_sequences"},
    {"prompt", "prompt", nullptr},
    {"seed", "seed", nullptr},
    {"sampling", "sampling", nullptr},
};

// Returns a reference into `receipt`, which must outlive its use. A missing member reads as null,
// so receipts lacking a field can still be compared.
const json::Value& field_of(const json::Value& receipt, const ReceiptField& f) {
  const json::Value& top = receipt[f.object];
  return f.key == nullptr ? top : top[f.key];
}

// A receipt value as a difference line shows it.
std::string shown(const json::Value& v) { return v.is_string() ? v.as_string() : v.dump(); }

void add_difference(std::vector<std::string>& lines, const std::string& label,
                    const json::Value& recorded, const json::Value& replayed) {
  // Compares the compact JSON text, so whole objects and arrays such as `sampling` or `files` are
  // covered in one step. An absent member and an explicit null count as equal, both being written
  // as `null`.
  if (recorded.dump() == replayed.dump()) return;
  lines.push_back(label + ": recorded " + shown(recorded) + ", now " + shown(replayed));
}

// --- Reading -----------------------------------------------------------------

bool is_regular_file(const std::string& path) {
  struct stat st;
  // `stat` follows symbolic links, so a link to a file passes; a folder or a missing path does
  // not.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// `value`'s leading decimal digits, 0 when none, saturating at INT_MAX;
// below 2: 1.
int repeat_count(const std::string& value) {
  long long n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') break;
    n = n * 10 + (c - '0');
    // Capping after each digit keeps `n` at INT_MAX or less before the next multiplication, so a
    // very long number cannot overflow the long long.
    if (n > INT_MAX) n = INT_MAX;
  }
  // "12x" gives 12; "0", "-3" and an empty value all give 1, so at least one replay is run.
  return n < 2 ? 1 : static_cast<int>(n);
}

// The text report of one replay's JSON.
void print_replay(int k, const json::Value& r) {
  std::printf("replay %d: ", k);
  if (r["identical"].as_bool(false)) {
    std::printf("identical (%lld content events; comparison probabilities within %.6f)\n",
                static_cast<long long>(r["compared"].as_int(0)), r["max_p_delta"].as_number(0));
  } else {
    const json::Value& d = r["divergence"];
    std::printf("diverges at event %lld (%s, phase %s", static_cast<long long>(d["index"].as_int(0)),
                d["type"].as_string().c_str(), d["phase"].as_string().c_str());
    // Present only when the divergence lies in a token stream; then the count tells how far that
    // stream still matched.
    if (d.find("stream") != nullptr) {
      std::printf(", %s after %lld matching tokens", d["stream"].as_string().c_str(),
                  static_cast<long long>(d["stream_tokens"].as_int(0)));
    }
    std::printf("), after %lld identical content events\n",
                static_cast<long long>(r["compared"].as_int(0)));
    std::printf("          recorded: %s\n          replayed: %s\n", d["recorded"].as_string().c_str(),
                d["replayed"].as_string().c_str());
  }
  std::printf("          streams:");
  // One entry per stream with matched over recorded tokens: `=3/3` is a full match, `≠3/5` means
  // three of five recorded tokens matched.
  for (const json::Value& s : r["streams"].items()) {
    std::printf(" %s %s%lld/%lld", s["stream"].as_string().c_str(),
                s["identical"].as_bool(false) ? "=" : "\xE2\x89\xA0",
                static_cast<long long>(s["tokens_matched"].as_int(0)),
                static_cast<long long>(s["tokens_recorded"].as_int(0)));
  }
  std::printf("\n");
  // Printed for identical replays too: a changed device or version is worth seeing even when it
  // made no difference to the events.
  for (const json::Value& line : r["receipt_differences"].items()) {
    std::printf("          differs: %s\n", line.as_string().c_str());
  }
}

void print_report(const json::Value& report, const std::string& seed_text) {
  std::printf("recording: %s (seed %s, round budget %d tokens)\n",
              report["recording"].as_string().c_str(), seed_text.c_str(),
              static_cast<int>(report["round_tokens"].as_int(0)));
  const json::Value& c = report["catalog"];
  // The member is missing when no catalogue was consulted; the line is then left out.
  if (c.is_object()) {
    std::printf("model:     %s at %s (%s), catalogue %s\n", c["id"].as_string().c_str(),
                c["revision"].as_string().c_str(), c["repo"].as_string().c_str(),
                c["catalog_version"].as_string().c_str());
  }
  // Replays are numbered from 1, in the order they ran.
  int k = 0;
  for (const json::Value& r : report["replays"].items()) print_replay(++k, r);
}

void write_events(const std::string& path, const std::vector<json::Value>& events) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return;  // skipped without notice
  for (const json::Value& ev : events) {
    const std::string line = ev.dump() + "\n";
    std::fwrite(line.data(), 1, line.size(), f);
  }
  std::fclose(f);
}

}  // namespace

// Overwrites only options whose recorded value has the right type. A setting that is missing or of
// another type leaves the option as the caller prepared it, so defaults must be set before this
// call.
void apply_settings(runtime::Options& options, const json::Value& settings) {
  for (const BoolSetting& s : kBoolSettings) {
    const json::Value& v = settings[s.key];
    if (v.is_bool()) options.*s.member = v.as_bool(false);
  }
  for (const NumberSetting& s : kNumberSettings) {
    const json::Value& v = settings[s.key];
    if (v.is_number()) options.*s.member = v.as_number(0);
  }
  for (const IntSetting& s : kIntSettings) {
    const json::Value& v = settings[s.key];
    if (v.is_number()) options.*s.member = low32(v);
  }
}

// Builds one line per field that changed, fixed fields first and then the settings. An empty list
// means no compared field differs.
std::vector<std::string> receipt_differences(const json::Value& recorded,
                                             const json::Value& replayed) {
  std::vector<std::string> lines;
  for (const ReceiptField& f : kReceiptFields) {
    // A receipt without this member would read as null and differ from any present value, so the
    // field is compared only if it was recorded.
    if (std::string_view(f.label) == "engine version" &&
        recorded["engine"].find("engine_version") == nullptr) {
      continue;
    }
    add_difference(lines, f.label, field_of(recorded, f), field_of(replayed, f));
  }
  const json::Value& now = replayed["settings"];
  const json::Value& settings = recorded["settings"];
  // Walks the recorded settings, so one that exists only in the replay's receipt is not reported;
  // one that the replay lacks shows as `now null`.
  for (const json::Member& m : settings.members()) {
    // Left out because `cmd_verify` sets the fixed round tokens from the recording itself,
    // whatever this setting says.
    if (m.first == "round_tokens_fixed") continue;
    // Of duplicate keys only the last is the recorded setting (the one the
    // replay restored); an earlier one would report a change that never was.
    if (&settings[m.first] != &m.second) continue;
    add_difference(lines, "setting " + m.first, m.second, now[m.first]);
  }
  return lines;
}

// Works in two passes: first it collects the events line by line, then it finds the result and the
// round budgets before it. `rec.result` equal to the number of events means there is no result.
Recording read_recording(const std::string& text) {
  Recording rec;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    // The last line may lack its line feed; it then runs to the end of the text.
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + at, end - at);
    at = end + 1;
    // A lone carriage return is what an empty line leaves in a text with CRLF line ends.
    if (line.empty() || line == "\r") continue;
    json::Value ev;
    // Lines that do not parse, or hold something other than an object, are dropped, so indexes
    // count kept events and not lines of the file.
    if (json::parse(line, ev) && ev.is_object()) rec.events.push_back(std::move(ev));
  }
  rec.result = rec.events.size();
  for (std::size_t i = 0; i < rec.events.size(); ++i) {
    const json::Value& ev = rec.events[i];
    const std::string& type = ev["type"].as_string();
    if (type == "round.start") {
      const std::int32_t b = low32(ev["budget_tokens"]);
      // Each round adds an entry, zeros included, so the position in `budgets` is the round's
      // place in the run. `round_tokens` takes the first that is not zero: budgets 0, 64, 128 give
      // 64.
      rec.budgets.push_back(b);
      if (rec.round_tokens == 0) rec.round_tokens = b;
    } else if (type == "result") {
      // The first result ends the search, so rounds after it add no budgets. The events themselves
      // stay in the list.
      rec.result = i;
      break;
    }
  }
  return rec;
}

// Accepts a name that stays a single path component. The explicit length 3 is needed because the
// set contains a zero byte, which would otherwise end the literal early.
bool plain_folder_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\\\0", 3)) == std::string::npos;
}

std::string recorded_model_dir(const std::string& name) {
  const std::string support = platform::support_folder();
  // An empty return means no folder could be named. Joining anyway would yield a path such as
  // "/models/" that points at no particular model.
  if (name.empty() || support.empty()) return "";
  return support + "/models/" + name;
}

int cmd_verify(const VerifyEnv& env, const std::vector<std::string>& args) {
  if (args.empty()) return usage();
  std::string model_dir, catalog_path, out_path, path;
  int repeat = 1;
  bool json_out = false;
  int positional = 0;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Takes the next argument as the option's value, whatever it looks like, and moves `i` past it
    // so the loop does not read it again. At the end of the list it gives an empty string, which
    // for `--model` equals not giving the option.
    const auto value = [&]() -> std::string {
      return i + 1 < args.size() ? args[++i] : std::string();
    };
    if (arg == "--model") {
      model_dir = value();
    } else if (arg == "--catalog") {
      catalog_path = value();
    } else if (arg == "--out") {
      out_path = value();
    } else if (arg == "--repeat") {
      repeat = repeat_count(value());
    } else if (arg == "--json") {
      json_out = true;
    } else if (!arg.empty() && arg[0] == '-') {
      return usage();
    } else {
      if (++positional > 1) return usage();
      path = arg;
    }
  }
  if (path.empty()) return usage();

  std::string text;
  if (!read_text_file(path, text)) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    return 2;
  }
  const Recording rec = read_recording(text);
  const std::vector<json::Value>& recorded = rec.events;
  const std::vector<std::int32_t>& budgets = rec.budgets;
  const std::int32_t round_tokens = rec.round_tokens;
  // Points into `rec.events`, which must not change from here on; `receipt`, `model` and
  // `settings` below refer to the same storage.
  const json::Value* result = rec.result < recorded.size() ? &recorded[rec.result] : nullptr;
  // The request must be an object because the run is rebuilt from it; checking here gives a clear
  // message before a model is loaded.
  if (result == nullptr || result->find("receipt") == nullptr ||
      !(*result)["receipt"]["request"].is_object()) {
    std::fprintf(stderr,
                 "%s has no result with a receipt (recorded before receipts, or the run did not "
                 "finish)\n",
                 path.c_str());
    return 2;
  }
  const json::Value& receipt = (*result)["receipt"];
  const json::Value& model = receipt["model"];
  const json::Value& settings = receipt["settings"];

  // An explicit `--model` wins over the recorded folder, and a mock engine gets no folder from the
  // receipt.
  if (model_dir.empty() && !env.mock) {
    const json::Value& named = model["folder"].is_string() ? model["folder"] : model["id"];
    const std::string name = named.as_string();
    // The name is about to be joined to the models folder, so a separator or ".." would lead to
    // some other place. An empty name is let through and gives an empty model folder.
    if (!name.empty() && !plain_folder_name(name)) {
      std::fprintf(stderr,
                   "the recording names its model folder %s, which is not a folder name; give "
                   "the model folder with --model\n",
                   named.dump().c_str());
      return 2;
    }
    model_dir = recorded_model_dir(name);
  }

  json::Value load = json::Value::object();
  load.set("model_dir", model_dir);
  load.set("model_id", model["id"].as_string());
  // Passed on only when recorded as numbers, so the loader is not handed a null for a missing
  // limit.
  if (model["context_max"].is_number()) load.set("context", model["context_max"]);
  if (model["max_sequences"].is_number()) load.set("max_sequences", model["max_sequences"]);
  runtime::Options options;
  // Set before the receipt is applied: a receipt without this setting replays with it off, and a
  // recorded value still overrides it.
  options.spec_sizing = false;
  apply_settings(options, settings);
  options.fixed_round_tokens = round_tokens;
  std::unique_ptr<Engine> engine;
  try {
    engine = env.engine_factory(load);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "could not load the model: %s\n", e.what());
    return 2;
  }
  // Gives the replay the recorded budgets round by round, in addition to the single value in
  // `fixed_round_tokens`.
  options.fixed_round_budgets = budgets;
  if (settings["rounds_planned"].is_number()) options.fixed_rounds = low32(settings["rounds_planned"]);
  options.receipt_extras = receipt_extra(env.mock, model_dir);

  runtime::Request request;
  try {
    request = env.request_factory(receipt["request"]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "could not read the recorded request: %s\n", e.what());
    return 2;
  }
  const hash::Hex64 seed = hash::parse_hex64(receipt["seed"].as_string());
  // Zero is refused like unreadable text: without the recorded seed a replay could not be expected
  // to match.
  if (!seed.ok || seed.value == 0) {
    std::fprintf(stderr, "the receipt has no seed\n");
    return 2;
  }
  request.seed = seed.value;

  json::Value report = json::Value::object();
  report.set("recording", path);
  report.set("seed", receipt["seed"]);
  report.set("round_tokens", round_tokens);

  if (catalog_path.empty() && !env.exe_dir.empty()) {
    // Looked for only when no `--catalog` was given; the first regular file found wins. Both
    // places are relative to the program's own folder.
    for (const char* beside : {"/../../catalog/catalog.json", "/../Resources/catalog.json"}) {
      if (is_regular_file(env.exe_dir + beside)) {
        catalog_path = env.exe_dir + beside;
        break;
      }
    }
  }
  // The match needs the recorded list of model files; without it the report has no `catalog`
  // member.
  if (!catalog_path.empty() && model.find("files") != nullptr) {
    report.set("catalog", match_catalog(model, catalog_path));
  }

  json::Value replays = json::Value::array();
  bool identical = true;
  // Declared outside the loop so that the events of the last replay are still there for `--out`.
  std::vector<json::Value> replayed;
  try {
    runtime::Deliberator delib(*engine, options);
    const json::Value& rates = receipt["rates"];
    for (int k = 0; k < repeat; ++k) {
      replayed.clear();
      // Set again for each repeat, since one deliberator serves them all and each replay should
      // start from the recorded rates and not from what the previous one left.
      if (rates.is_object()) delib.set_rates(runtime::Rates::from_json(rates));
      // Each event as a recording holds it: written and read back, so text
      // the writer mends (an invalid UTF-8 stretch of a partial token becomes
      // U+FFFD) compares like for like.
      delib.deliberate(request,
                       [&replayed](const json::Value& ev) { replayed.push_back(json::parse_or_null(ev.dump())); });
      const runtime::replay::Report r = runtime::replay::compare(recorded, replayed);
      json::Value entry = r.to_json();
      json::Value differences = json::Value::array();
      // Compares receipts at the first result event only; a replay that produced none gets an
      // empty list.
      for (const json::Value& ev : replayed) {
        if (ev["type"].as_string() != "result") continue;
        for (std::string& line : receipt_differences(receipt, ev["receipt"])) {
          differences.push(std::move(line));
        }
        break;
      }
      entry.set("receipt_differences", std::move(differences));
      replays.push(std::move(entry));
      // One diverging replay makes the whole verification fail. Receipt differences do not count:
      // they are reported but leave the exit status unchanged.
      identical = identical && r.identical;
    }
  } catch (const std::exception& e) {
    // Ends without a report and without an `--out` file, even if earlier repeats had finished.
    std::fprintf(stderr, "the replay failed: %s\n", e.what());
    return 2;
  }
  report.set("replays", std::move(replays));
  report.set("identical", identical);

  // Holds the last replay only, as the list is cleared at the start of each repeat.
  if (!out_path.empty()) write_events(out_path, replayed);
  if (json_out) {
    std::printf("%s\n", report.dump().c_str());
  } else {
    print_report(report, receipt["seed"].as_string());
  }
  std::fflush(stdout);
  return identical ? 0 : 1;
}

}  // namespace kelvo::worker
