// report.cpp: the support report's raw material (the machine and state
// lines, the log excerpt, both redacted), the report written to the support
// folder or where the user picks, and the page's own error lines.
//
// System lines, in order (the optional ones only when their value exists):
//   Kelvo <version> (<commit>), engine <engine_version or ?>
//   <system> <major.minor.patch>
//   Chip: <chip>, <n> cores
//   Memory: <GiB %.1f> GB[, under pressure]
//   Disk: <GiB %.1f> GB free
//   Runs on: <simulated engine | CPU>[, Low Power Mode]
//   Model: <active_model>, <loaded | not loaded>[, context <n>, sequences <n>]
//   Reduced: context <a> of <r>, sequences <a> of <r>            (optional)
//   Self-test: one line %.1f t/s, %d lines %.1f t/s, reading %.0f t/s  (optional)
//   Settings: effort=..., max_lines=..., judge=..., decider=..., lang=...
//   Problem: <code> <message>                                   (optional)
//   Mac check:\n<text of the last system check>                 (optional)
//   Checks:\n[<level>] <id> <vars JSON>...   or   Checks: nothing found
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>

#include <gio/gio.h>

#include "app/coordinator/coordinator.h"
#include "app/coordinator/export/export.h"
#include "app/coordinator/help.h"
#include "app/coordinator/page_args.h"
#include "app/services/app_version.h"
#include "app/services/identifiers.h"
#include "app/services/json_text.h"
#include "app/services/system_info.h"

namespace kelvo::app {
namespace {

// A double, so dividing a byte count keeps its fraction: 3221225472 bytes come out as 3.0. The
// lines built from it say GB although the unit is 2^30 bytes.
constexpr double kGiB = 1073741824.0;

// A value "as found": a text unchanged, a number in its JSON form, else 0.
std::string asFound(const json::Value& v) {
  // Text passes through first, so a count that arrives as the string "6" prints as 6, without
  // quotes. A missing member is neither text nor number and prints as 0.
  if (v.is_string()) return v.as_string();
  if (v.is_number()) return v.dump();
  return "0";
}

// Keeps the quotes off a text setting, giving lang=auto rather than lang="auto"; other kinds
// appear in their JSON form.
std::string plain(const json::Value& v) { return v.is_string() ? v.as_string() : v.dump(); }

double numberOr0(const json::Value& v) { return v.is_number() ? v.as_number(0) : 0; }

// `lines` as an integer: a finite number in range, fraction dropped; else 0.
long long integerLines(const json::Value& v) {
  const double x = numberOr0(v);
  // The range is checked before the cast because converting a double that does not fit, or is not
  // finite, to an integer is undefined. Up to 9.0e15, just under 2^53, a double still holds whole
  // numbers exactly.
  if (!std::isfinite(x) || std::fabs(x) > 9.0e15) return 0;
  return static_cast<long long>(std::trunc(x));
}

// The pattern must hold exactly one conversion for a double, since nothing checks it against the
// argument. A result longer than 63 characters is cut, not overrun.
std::string format(const char* pattern, double x) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, pattern, x);
  return buffer;
}

std::string trimSpacesAndTabs(const std::string& s) {
  const std::size_t begin = s.find_first_not_of(" \t");
  // A blank text has no first character to start from, and substr would throw on npos.
  if (begin == std::string::npos) return "";
  // The added 1 turns two positions into a length: in "[error] " the ends are 0 and 6, so 7
  // characters remain.
  return s.substr(begin, s.find_last_not_of(" \t") - begin + 1);
}

// Best effort: without a session bus, or when the path has no URI form, it returns silently. The
// report is already on disk by then, so the caller's result does not depend on it.
void showInFileManager(const std::string& path) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    if (error != nullptr) g_error_free(error);
    return;
  }
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  if (uri != nullptr) {
    // The list ends in a null pointer because the ^as format reads a C array up to its terminator.
    const gchar* uris[] = {uri, nullptr};
    // Sent without a callback, so nobody waits for the file manager and a failed call goes
    // unnoticed. Building the variant copies the strings, which is why uri can be freed straight
    // afterwards.
    g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                           "org.freedesktop.FileManager1", "ShowItems",
                           g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                           nullptr, nullptr, nullptr);
    g_free(uri);
  }
  g_object_unref(bus);
}

}  // namespace

// Gathers the system lines in a vector, joins them and redacts the joined text; the log is read
// and shortened separately. Values that may be absent need a fallback or a condition here, since a
// report is wanted most when the engine is not working.
json::Value Coordinator::reportCollect() {
  // A probe given in the setup replaces the real machine's, which lets a test fix the memory, chip
  // and disk figures.
  const SystemProbe& probe = setup_.probe ? *setup_.probe : machineProbe();
  std::vector<std::string> lines;
  const json::Value& engineVersion = engine_.hello()["engine_version"];
  lines.push_back("Kelvo " + appVersion() + " (" + appCommit() + "), engine " +
                  (engineVersion.is_string() ? engineVersion.as_string() : std::string("?")));
  lines.push_back(Help::systemVersion());
  lines.push_back("Chip: " + SystemInfo::chip(probe) + ", " +
                  std::to_string(::sysconf(_SC_NPROCESSORS_ONLN)) + " cores");
  lines.push_back("Memory: " +
                  format("%.1f GB", static_cast<double>(SystemInfo::memoryBytes(probe)) / kGiB) +
                  (system_.lowMemory() ? ", under pressure" : ""));
  lines.push_back(
      "Disk: " +
      format("%.1f GB", static_cast<double>(SystemInfo::diskFree(setup_.paths.support, probe)) /
                            kGiB) +
      " free");
  lines.push_back(std::string("Runs on: ") + (engine_.mock ? "simulated engine" : "CPU") +
                  (SystemInfo::lowPowerMode(probe) ? ", Low Power Mode" : ""));
  // Also the key under which the measured rates are looked up below.
  const std::string active = settings_.string("active_model");
  std::string model = "Model: " + active + ", " + (loadedModel_ ? "loaded" : "not loaded");
  // Depends on the context size alone, not on loadedModel_, so these figures can stand beside "not
  // loaded".
  if (contextMax() >= 1) {
    model += ", context " + std::to_string(contextMax()) + ", sequences " +
             std::to_string(maxSequences());
  }
  lines.push_back(model);
  if (reducedLoad_.size() > 0) {
    lines.push_back("Reduced: context " + asFound(reducedLoad_["actual_context"]) + " of " +
                    asFound(reducedLoad_["requested_context"]) + ", sequences " +
                    asFound(reducedLoad_["actual_sequences"]) + " of " +
                    asFound(reducedLoad_["requested_sequences"]));
  }
  // Rates are stored per model, by endOfRun among others, and only the active model's entry is
  // shown. Figures measured for another model leave this line out instead of being passed off as
  // this one's.
  const std::optional<json::Value> rates = settings_["rates"];
  if (rates && rates->is_object() && (*rates)[active].is_object()) {
    const json::Value& r = (*rates)[active];
    char line[160];
    // The %lld needs the long long that integerLines returns, and the other conversions need
    // doubles. Unusually large numbers are cut at the buffer's end.
    std::snprintf(line, sizeof line, "Self-test: one line %.1f t/s, %lld lines %.1f t/s, reading %.0f t/s",
                  numberOr0(r["single_tps"]), integerLines(r["lines"]), numberOr0(r["lines_tps"]),
                  numberOr0(r["prefill_tps"]));
    lines.push_back(line);
  }
  std::string settingsLine = "Settings: ";
  bool first = true;
  for (const char* key : {"effort", "max_lines", "judge", "decider", "lang"}) {
    const std::optional<json::Value> v = settings_[key];
    // A setting without a value is skipped; `first` then keeps the comma off whichever one is
    // printed first.
    if (!v) continue;
    settingsLine += (first ? "" : ", ") + std::string(key) + "=" + plain(*v);
    first = false;
  }
  lines.push_back(settingsLine);
  // Tied to the engine's present state, so details left in engineProblem_ are not reported in any
  // other state.
  if (engine_.state() == EngineSupervisor::State::problem) {
    lines.push_back("Problem: " + engineProblem_["code"].as_string("") + " " +
                    engineProblem_["message"].as_string(""));
  }
  if (!lastCheckPC_.empty()) lines.push_back("Mac check:\n" + lastCheckPC_);
  const json::Value issues = healthIssues();
  if (issues.size() == 0) {
    lines.push_back("Checks: nothing found");
  } else {
    std::string checks = "Checks:";
    for (const json::Value& i : issues.items()) {
      std::string line = "[";
      line.append(i["level"].as_string("")).append("] ").append(i["id"].as_string(""));
      if (i["vars"].is_object() && i["vars"].size() > 0) line.append(" ").append(jsonString(i["vars"]));
      // An issue with neither id nor vars would end in the space after the bracket; trimming takes
      // it off.
      checks.append("\n").append(trimSpacesAndTabs(line));
    }
    lines.push_back(checks);
  }
  std::string system;
  // The line feed goes before every line but the first, so the text does not end in one.
  for (std::size_t k = 0; k < lines.size(); ++k) system += (k ? "\n" : "") + lines[k];

  const Help::Who who = Help::here();
  json::Value out = json::Value::object();
  // Redacting the joined text covers every line above, including the system check's output and the
  // issues' vars. A line added to `lines` is covered too; one set on `out` directly would not be.
  out.set("system", Help::redact(system, who));
  std::string log;
  if (!setup_.paths.logs.empty()) {
    // A log that cannot be opened leaves `log` empty and the report still goes out. The whole file
    // is read into memory before logExcerpt picks from it.
    if (FILE* f = std::fopen((setup_.paths.logs + "/kelvo.log").c_str(), "rb")) {
      char buffer[65536];
      std::size_t n = 0;
      while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) log.append(buffer, n);
      std::fclose(f);
    }
  }
  out.set("log", Help::logExcerpt(log, who));
  return out;
}

// Writes the text exactly as given. Redaction happens in reportCollect, so the caller has to pass
// text that has been through it. Failures leave as AppError "storage".
json::Value Coordinator::reportFile(const std::string& text) {
  namespace fs = std::filesystem;
  const fs::path folder = fs::path(setup_.paths.support) / "reports";
  std::error_code error;
  // A folder that already exists is no error, but a plain file standing in its place is.
  fs::create_directories(folder, error);
  if (error || setup_.paths.support.empty()) {
    throw AppError("storage", error ? error.message() : "No such file or directory");
  }
  // Part of a new identifier keeps reports apart, so a later one does not replace an earlier one.
  const std::string name = "Kelvo-report-" + newID().substr(0, 8) + ".txt";
  try {
    Export::writeAtomically(folder / name, text);
  } catch (const AppError& e) {
    // Changes only the code, so this call fails with "storage" whichever step went wrong; the
    // writer's message is kept.
    throw AppError("storage", e.message);
  }
  const std::string path = (folder / name).string();
  // A hook in the setup takes the place of the desktop's file manager.
  if (setup_.showFile) {
    setup_.showFile(path);
  } else {
    showInFileManager(path);
  }
  json::Value out = json::Value::object();
  out.set("name", name);
  out.set("folder", folder.string());
  return out;
}

// Answers through `reply`, since the user's choice may come later than the return of this
// function.
void Coordinator::reportSave(const std::string& text, PageReply reply) {
  std::shared_ptr<PageHost> host = ui.lock();
  // The page is held weakly and may be gone; that is treated like a page that offers no save
  // panel.
  Export::SavePanel* panel = host ? host->savePanel() : nullptr;
  if (panel == nullptr) {
    reply(std::nullopt, AppError("unknown_call", "Unknown call report.save"));
    return;
  }
  // The callback holds its own copies of text and reply, because `text` is a reference that may
  // not outlive this call.
  panel->save(Export::SaveRequest{"Kelvo-report.txt", {"txt"}},
              [text, reply](std::optional<std::filesystem::path> path) {
                // Cancelling is no failure: the page gets an empty object, without "saved".
                if (!path || path->empty()) return reply(json::Value::object(), std::nullopt);
                try {
                  Export::writeAtomically(*path, text);
                } catch (const AppError& e) {
                  // The writer's own error code goes through unchanged here, unlike in reportFile.
                  return reply(std::nullopt, e);
                }
                json::Value saved = json::Value::object();
                saved.set("saved", true);
                reply(std::move(saved), std::nullopt);
              });
}

// Both texts come from the page, so they are made printable and limited to 60 and 200 before they
// reach the log, where a line feed could otherwise start a false entry.
void Coordinator::uiError(const json::Value& args) {
  say("interface error " + PageArgs::printable(PageArgs::text(args, "name"), 60) + " at " +
      PageArgs::printable(PageArgs::text(args, "at"), 200));
}

}  // namespace kelvo::app
