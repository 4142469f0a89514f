// run_command.cpp: the `run` mode: arguments, load, request, deliberation.
#include "engine/mock/tools/run_command.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>

#include "engine/mock/fingerprint.h"
#include "engine/mock/tools/text_file.h"
#include "engine/mock/tools/transcript.h"
#include "engine/protocol/server/engine_factory.h"
#include "engine/protocol/request_decode.h"
#include "engine/runtime/deliberator.h"
#include "engine/runtime/options.h"

namespace kelvo {
namespace {

// Names the run in the request, which cmd_run passes on again when it asks for the baseline and
// the judge. It also serves as advisor id when facts are given but no advisor was chosen.
constexpr const char* kRunId = "cli";

int usage() {
  // Written by length, so the text does not need a terminating zero.
  std::fwrite(kUsage.data(), 1, kUsage.size(), stderr);
  return 2;
}

// The file at `path` parsed as JSON; null when it cannot be read or parsed.
json::Value read_json_file(const std::string& path) {
  std::string text;
  worker::read_text_file(path, text);
  return json::parse_or_null(text);
}

// The catalogue's advisor(s) with id `a.advisor` and its playbooks, into `r`.
// Returns false when an advisor was asked for and none matched.
bool apply_catalog(const RunArgs& a, const json::Value& catalog, runtime::Request& r) {
  std::vector<std::string> playbook_ids;
  for (const json::Value& element : catalog["advisors"].items()) {
    if (element["id"].as_string() != a.advisor) continue;
    // The element is wrapped as a request so that the ordinary request decoder reads the advisor's
    // members; the id and name are then set from the catalogue directly. If several elements
    // match, the last one's advisor remains, while playbook_ids collects from all of them.
    json::Value wrapper = json::Value::object();
    wrapper.set("advisor", element);
    r.advisor = worker::request_from(wrapper).advisor;
    r.advisor.id = a.advisor;
    r.advisor.name = element["name"].as_string();
    for (const json::Value& id : element["playbooks"].items()) playbook_ids.push_back(id.as_string());
  }
  // A match sets the id to a.advisor, so an id still empty here means that nothing matched.
  if (!a.advisor.empty() && r.advisor.id.empty()) return false;
  if (a.auto_playbooks) {
    json::Value offered = json::Value::array();
    for (const json::Value& element : catalog["playbooks"].items()) {
      json::Value copy = element;
      // Every playbook of the catalogue is offered, not just the advisor's own; those are only
      // marked. With advisor playbooks ["a"] and a catalogue of a and b, a gets suggested true and
      // b false. The flag goes on a copy because the catalogue is const, and an element that is no
      // object is passed on unchanged.
      if (copy.is_object()) {
        const std::string& id = element["id"].as_string();
        bool suggested = false;
        for (const std::string& p : playbook_ids) suggested = suggested || p == id;
        copy.set("suggested", suggested);
      }
      offered.push(std::move(copy));
    }
    json::Value wrapper = json::Value::object();
    wrapper.set("playbooks", std::move(offered));
    r.playbooks = worker::request_from(wrapper).playbooks;
  }
  return true;
}

// The remembered facts of facts.json, appended to the advisor's memory.
void apply_facts(const json::Value& facts, runtime::Request& r) {
  std::size_t number = 0;
  for (const json::Value& element : facts.items()) {
    std::string fallback_id = "m";  // appended, not "m" + ...: g++ 12 -Wrestrict at -O3
    // Counts every element, including those with an id of their own, so a fallback id shows the
    // position in the file: the third fact is "m3" even if the first two brought ids.
    fallback_id += std::to_string(++number);
    runtime::Request::Fact fact;
    if (element.is_object()) {
      fact.id = element["id"].is_string() ? element["id"].as_string() : fallback_id;
      fact.text = element["text"].as_string();
    } else {
      fact.id = fallback_id;
      fact.text = element.as_string();
    }
    r.advisor.memory.push_back(std::move(fact));
  }
  // Only fills a gap: an id set by apply_catalog stays.
  if (r.advisor.id.empty()) r.advisor.id = kRunId;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

RunArgs read_run_args(const std::vector<std::string>& args) {
  RunArgs a;
  std::string question;
  bool have_word = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // The value of an option: the next argument, or "" at the end.
    const auto value = [&]() -> std::string {
      // Advancing i here makes the loop skip the value, so it is not read again as an option or a
      // word of the question.
      return i + 1 < args.size() ? args[++i] : std::string();
    };
    if (arg == "--model") {
      a.model = value();
    } else if (arg == "--effort") {
      a.effort = value();
      a.effort_given = true;
    } else if (arg == "--max-lines") {
      a.max_lines = std::atoi(value().c_str());
    } else if (arg == "--context") {
      a.context = std::atoi(value().c_str());
    } else if (arg == "--sequences") {
      // atoi gives 0 for a missing value or for text that does not start with a number.
      // run_load_request then leaves the member out, as it does for the two minimums below.
      a.sequences = std::atoi(value().c_str());
    } else if (arg == "--min-context") {
      a.min_context = std::atoi(value().c_str());
    } else if (arg == "--min-sequences") {
      a.min_sequences = std::atoi(value().c_str());
    } else if (arg == "--expert-cache-mb") {
      a.expert_cache_mb = std::atoll(value().c_str());
    } else if (arg == "--no-exchange") {
      a.exchange = false;
    } else if (arg == "--json") {
      a.json = true;
    } else if (arg == "--selftest") {
      a.selftest = true;
    } else if (arg == "--latency") {
      a.latency_ms = std::atof(value().c_str());
    } else if (arg == "--decider") {
      a.decider = value();
    } else if (arg == "--answer-from") {
      a.answer_from = value();
    } else if (arg == "--judge") {
      a.judge = true;
    } else if (arg == "--fanout") {
      a.fanout = value();
    } else if (arg == "--clarify") {
      a.clarify = "auto";
      // The order of the two options does not matter: an earlier --effort has set effort_given and
      // is kept, and a later one overwrites "auto".
      if (!a.effort_given) a.effort = "auto";
    } else if (arg == "--catalog") {
      a.catalog = value();
    } else if (arg == "--advisor") {
      a.advisor = value();
    } else if (arg == "--no-auto-playbooks") {
      a.auto_playbooks = false;
    } else if (arg == "--seed") {
      const hash::Hex64 seed = hash::parse_hex64(value());
      // Zero is refused just like text that does not parse; cmd_run then prints the usage and
      // never uses the seed.
      if (!seed.ok || seed.value == 0) a.usage = true;
      a.seed = seed.value;
    } else if (arg == "--memory") {
      a.memory = value();
    } else if (arg == "--learn") {
      a.learn = true;
    } else if (arg == "--fact-checks") {
      // Whatever does not start with a dash is a word of the question, joined by single spaces, so
      // the question needs no quotes. An empty argument counts as a word too.
      a.fact_checks = value();
    } else if (arg.empty() || arg[0] != '-') {
      if (have_word) question += ' ';
      question += arg;
      have_word = true;
    } else {
      a.usage = true;
    }
  }
  a.question = std::move(question);
  return a;
}

json::Value run_load_request(const RunArgs& a) {
  json::Value load = json::Value::object();
  load.set("model_dir", a.model);
  std::string id = "mock";
  if (!a.model.empty()) {
    // Both kinds of separator are accepted: "/models/abc" gives "abc", and a name without a
    // separator is used whole.
    const std::size_t cut = a.model.find_last_of("/\\");
    id = cut == std::string::npos ? a.model : a.model.substr(cut + 1);
  }
  load.set("model_id", id);
  load.set("context", a.context);
  if (a.sequences > 0) load.set("max_sequences", a.sequences);
  if (a.min_context > 0) load.set("min_context", a.min_context);
  if (a.min_sequences > 0) load.set("min_sequences", a.min_sequences);
  if (a.expert_cache_mb != 0) {
    // Saturates instead of overflowing for absurd sizes.
    constexpr long long kMiB = 1048576;
    // Any negative size becomes -1, and 0 never gets here because the member is then left out. A
    // size of 2 gives 2097152 bytes. The limit is compared by division, before multiplying,
    // because signed overflow would be undefined.
    const long long bytes = a.expert_cache_mb < 0                      ? -1
                            : a.expert_cache_mb > INT64_MAX / kMiB ? INT64_MAX
                                                                    : a.expert_cache_mb * kMiB;
    load.set("expert_cache_bytes", bytes);
  }
  return load;
}

std::string latency_mock_options(double latency_ms) {
  char buf[64];
  // %f writes six decimals, so 12.5 becomes {"latency_ms":12.500000}.
  std::snprintf(buf, sizeof buf, "%f", latency_ms);
  return std::string("{\"latency_ms\":") + buf + "}";
}

runtime::Request run_request(const RunArgs& a, const json::Value& catalog, const json::Value& facts,
                             bool& missing_advisor) {
  runtime::Request r;
  r.run = kRunId;
  r.message = a.question;
  r.effort = a.effort;
  r.max_lines = a.max_lines;
  r.exchange = a.exchange;
  r.decider = a.decider;
  r.answer_from = a.answer_from;
  // The judge needs a baseline to work with, so --judge requests one here and cmd_run checks for
  // it after the deliberation.
  r.baseline = a.judge;
  r.seed = a.seed;
  r.fanout = a.fanout;
  r.clarify = a.clarify;
  // The catalogue goes before the facts: apply_catalog assigns the whole advisor and would discard
  // any memory already appended.
  missing_advisor = !a.catalog.empty() && !apply_catalog(a, catalog, r);
  if (!a.memory.empty()) apply_facts(facts, r);
  r.learn = a.learn;
  return r;
}

int cmd_run(EngineConfig config, const std::vector<std::string>& args) {
  if (args.empty()) return usage();
  const RunArgs a = read_run_args(args);
  // A question is required even with --selftest, because the deliberation follows the self-test.
  // The model may be left out only in mock mode.
  if (a.usage || a.question.empty() || (a.model.empty() && !config.mock)) return usage();
  if ((a.model.empty() || config.mock) && a.latency_ms > 0) {
    config.mock_options = latency_mock_options(a.latency_ms);
  }

  const auto start = std::chrono::steady_clock::now();
  // Declared outside the try block because the deliberator below refers to it; it is destroyed
  // after the deliberator.
  std::unique_ptr<Engine> engine;
  try {
    engine = make_engine(config, run_load_request(a), {}, nullptr);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "could not load the model: %s\n", e.what());
    return 1;
  }
  const ModelInfo& m = engine->model();
  std::fprintf(stderr, "loaded %s in %.2fs (context %d, %d sequences)\n", m.id.c_str(),
               seconds_since(start), static_cast<int>(m.context_max),
               static_cast<int>(m.max_sequences));

  runtime::Options options;
  // Any value other than "off" leaves the checks on. "report" therefore keeps them on as well, and
  // replaces the three thresholds.
  options.fact_checks = a.fact_checks != "off";
  if (a.fact_checks == "report") {
    options.fact_grounded_min = 0;
    options.fact_durable_min = 0;
    options.fact_duplicate_min = 2;
  }
  options.receipt_extras = worker::receipt_extra(config.mock, a.model);

  // Failures past the load end the command with a message and status 1;
  // the deliberation reports its own failures as `error` events, so only the
  // rare one before its stages start arrives here.
  const char* step = "the deliberation";
  try {
    runtime::Deliberator delib(*engine, std::move(options));
    if (a.selftest) {
      step = "selftest";
      const json::Value result = delib.selftest(a.max_lines);
      std::fprintf(stderr, "selftest: %s\n", result.dump().c_str());
    }

    bool missing_advisor = false;
    const json::Value catalog = a.catalog.empty() ? json::Value() : read_json_file(a.catalog);
    const json::Value facts = a.memory.empty() ? json::Value() : read_json_file(a.memory);
    const runtime::Request request = run_request(a, catalog, facts, missing_advisor);
    if (missing_advisor) {
      std::fprintf(stderr, "no advisor %s in %s\n", a.advisor.c_str(), a.catalog.c_str());
      // Same status as a usage error, since the arguments name an advisor that the catalogue does
      // not have.
      return 2;
    }

    Printer printer(a.json);
    // Holds a reference to the printer, which lives until the end of the try block and so outlasts
    // both calls that use a sink.
    const std::function<void(const json::Value&)> sink = [&printer](const json::Value& ev) {
      printer(ev);
    };
    step = "the deliberation";
    delib.deliberate(request, sink);
    // Without a baseline for this run the judge is skipped, and the exit status depends on the
    // deliberation's output alone.
    if (a.judge && delib.has_baseline(request.run)) {
      step = "the judge";
      const std::function<void(const json::Value&)> judge_sink = [&printer](const json::Value& ev) {
        printer(ev);
      };
      delib.judge(request.run, judge_sink, [] { return false; });
    }
    // One printer receives the events of the deliberation and of the judge, so its flag covers
    // both.
    return printer.failed ? 1 : 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s failed: %s\n", step, e.what());
    return 1;
  }
}

}  // namespace kelvo
