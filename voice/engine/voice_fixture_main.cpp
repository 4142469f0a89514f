// voice_fixture_main.cpp: kelvo-voice-fixture, kelvo-voice for process tests
// only (built into the test folder, never beside the programs). It takes
// its asset records from the JSON file named by KELVO_FIXTURE_ASSETS, so
// that tests can install small fixture files whose digests they know:
//
//   {"processor": [record × 4], "neural_engine": [record × 3]}
//   record: {"name", "digest", "size", "members": [...], "marker"}
//
// (members and marker only for archives).
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/protocol/json/json.h"
#include "voice/engine/voice_process.h"

namespace {

using namespace kelvo;

// Storage the records point into; lives until the process ends.
struct Table {
  std::deque<std::string> texts;
  std::deque<std::vector<std::string_view>> members;
  std::vector<speech::VoiceAsset> processor, neural;

  std::string_view keep(const std::string& s) { return texts.emplace_back(s); }

  std::vector<speech::VoiceAsset> records(const json::Value& list) {
    std::vector<speech::VoiceAsset> out;
    for (const json::Value& r : list.items()) {
      speech::VoiceAsset a;
      a.name = keep(r["name"].as_string());
      a.digest = keep(r["digest"].as_string());
      a.size = r["size"].as_uint(0);
      auto& m = members.emplace_back();
      for (const json::Value& e : r["members"].items()) m.push_back(keep(e.as_string()));
      a.members = m;
      if (r["marker"].is_string()) a.marker = keep(r["marker"].as_string());
      out.push_back(a);
    }
    return out;
  }
};

}  // namespace

int main(int argc, char** argv) {
  const char* file = std::getenv("KELVO_FIXTURE_ASSETS");
  std::ifstream in(file ? file : "");
  const json::Value table = json::parse_or_null(
      std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
  if (!table.is_object()) {
    std::fputs("kelvo-voice-fixture: KELVO_FIXTURE_ASSETS names no asset table\n", stderr);
    return 2;
  }
  auto* t = new Table;
  t->processor = t->records(table["processor"]);
  t->neural = t->records(table["neural_engine"]);
  voice::EngineOptions options;
  options.sets = {t->processor, t->neural};
  return voice::run_voice_process(argc, argv, std::move(options));
}
