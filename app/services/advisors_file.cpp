// advisors_file.cpp: reading advisors.json and the turn request's advisor
// and playbook members (rules in advisors_file.h).
#include "app/services/advisors_file.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "app/services/json_text.h"
#include "engine/protocol/json/unicode.h"

namespace kelvo::app {
namespace {

// An identifier as catalogue lookups compare it: a text, or nothing.
std::optional<std::string> idText(const json::Value& id) {
  // Whatever is not a text becomes nullopt, and two nullopts compare equal, which is how a null id
  // can match an entry that has no text id.
  if (!id.is_string()) return std::nullopt;
  return id.as_string();
}

// The first `count` words of `text` (runs of characters that are not
// Unicode white space), joined by single spaces.
std::string firstWords(std::string_view text, std::size_t count) {
  std::string out;
  std::size_t words = 0;
  bool inWord = false;
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp;
    int error;
    // `length` counts bytes, so `i` moves from one code point to the next. `cp` is read only when
    // `error` is kUtf8Ok; bytes that do not decode count as part of a word and are copied as they
    // are.
    const std::size_t length = text::utf8_next(text, i, cp, error);
    const bool space = error == text::kUtf8Ok && (text::char_flags(cp) & text::kFlagWhiteSpace);
    if (space) {
      inWord = false;
    } else {
      if (!inWord) {
        // The limit is tested when a further word begins, so with a count of 5 the loop ends at
        // the first character of the sixth word.
        if (words == count) break;
        // The blank goes in front of each word but the first, so leading and trailing white space
        // leaves no trace: "  one\t two " gives "one two".
        if (words++ > 0) out += ' ';
        inWord = true;
      }
      out.append(text.substr(i, length));
    }
    i += length;
  }
  return out;
}

json::Value seed(std::string name, std::string idea) {
  json::Value s = json::Value::object();
  s.set("name", std::move(name));
  s.set("idea", std::move(idea));
  return s;
}

bool suggestedBy(const std::optional<Store::Row>& advisor, const std::string& playbookID) {
  if (!advisor) return false;
  for (const json::Value& id : (*advisor)["playbooks"].items()) {
    // Ids of another kind are passed over, so ["pb-02", 7] can still suggest pb-02.
    if (id.is_string() && id.as_string() == playbookID) return true;
  }
  return false;
}

// The catalogue entry's `cues` when it is an array of texts, cut to the
// engine's limit; else an empty array.
json::Value cuesOf(const json::Value* entry) {
  json::Value cues = json::Value::array();
  if (!entry) return cues;
  const json::Value& list = (*entry)["cues"];
  // The whole list is checked before anything is copied: one cue that is not a text empties the
  // result, even when it stands beyond the limit. ["a", 2] gives [], not ["a"].
  for (const json::Value& cue : list.items()) {
    if (!cue.is_string()) return json::Value::array();
  }
  for (const json::Value& cue : list.items()) {
    if (cues.size() == kTurnCues) break;
    cues.push(cue);
  }
  return cues;
}

}  // namespace

json::Value readAdvisorCatalog(const std::string& path) {
  // stdio, not a stream: a stream throws on reading a folder, stdio only
  // reports the error.
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return json::Value::object();
  std::string bytes;
  char buffer[65536];
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) bytes.append(buffer, got);
  // fread returns 0 both at the end of the file and on an error; only ferror tells them apart, and
  // it must be asked before fclose ends the handle.
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  std::optional<json::Value> catalog;
  // After a read error the bytes may be only a part of the file, so they are not parsed at all.
  if (!failed) catalog = parseJSON(bytes);
  if (!catalog || !catalog->is_object()) return json::Value::object();
  return std::move(*catalog);
}

const json::Value* catalogEntry(const json::Value& catalog, std::string_view list,
                                const json::Value& id) {
  const std::optional<std::string> wanted = idText(id);
  for (const json::Value& entry : catalog[list].items()) {
    // The result points into `catalog`, so the caller has to keep the catalogue alive and
    // unchanged while using it.
    if (idText(entry["id"]) == wanted) return &entry;
  }
  return nullptr;
}

std::string playbookName(const Store::Row& playbook, const json::Value& catalog) {
  const std::string& name = playbook["name"].as_string();
  if (!name.empty()) return name;
  const json::Value* entry = catalogEntry(catalog, "playbooks", playbook["id"]);
  // as_string() of a value that is not a text gives "", so a catalogue name of 5 ends as an empty
  // name.
  return entry ? (*entry)["name"].as_string() : std::string();
}

json::Value turnSeeds(const json::Value& seeds) {
  json::Value out = json::Value::array();
  for (const json::Value& s : seeds.items()) {
    // Counts the seeds taken, not the entries read: blank or unusable entries use up none of the
    // eight places.
    if (out.size() == kTurnSeeds) break;
    // A blank idea would give the engine a line with nothing to start from.
    const json::Value& idea = s.is_string() ? s : s["idea"];
    if (!idea.is_string()) continue;
    // Worked out even when the seed has its own name, because an empty result is also the test for
    // an idea of nothing but white space.
    std::string words = firstWords(idea.as_string(), 5);
    if (words.empty()) continue;
    const json::Value& name = s["name"];
    out.push(seed(name.is_string() ? name.as_string() : std::move(words), idea.as_string()));
  }
  return out;
}

std::optional<json::Value> turnAdvisor(Store& store, const json::Value& catalog,
                                       const std::string& advisorID) {
  const std::optional<Store::Row> row = store.advisor(advisorID);
  if (!row) return std::nullopt;
  std::string name = (*row)["name"].as_string();
  // A seeded advisor's row carries no name, so its name comes from the catalogue; with an empty
  // catalogue it becomes "personal".
  if (name.empty()) {
    const json::Value* entry = catalogEntry(catalog, "advisors", (*row)["id"]);
    name = entry && (*entry)["name"].is_string() ? (*entry)["name"].as_string() : "personal";
  }
  json::Value memory = json::Value::array();
  for (const Store::Row& fact : store.memory((*row)["id"].as_string())) {
    // The cut keeps the front of the Store's order, so that order decides which facts the engine
    // sees.
    if (memory.size() == kTurnFacts) break;
    json::Value f = json::Value::object();
    f.set("id", fact["id"].as_string());
    f.set("text", fact["text"].as_string());
    memory.push(std::move(f));
  }
  json::Value advisor = json::Value::object();
  advisor.set("id", (*row)["id"].as_string());
  advisor.set("name", std::move(name));
  advisor.set("brief", (*row)["brief"].as_string());
  advisor.set("memory", std::move(memory));
  advisor.set("seeds", turnSeeds((*row)["seeds"]));
  return advisor;
}

std::optional<json::Value> turnPlaybook(Store& store, const json::Value& catalog,
                                        const std::string& playbookID) {
  const std::optional<Store::Row> row = store.playbook(playbookID);
  if (!row) return std::nullopt;
  json::Value playbook = json::Value::object();
  playbook.set("id", (*row)["id"].as_string());
  playbook.set("name", playbookName(*row, catalog));
  playbook.set("seeds", turnSeeds((*row)["seeds"]));
  playbook.set("answer_shape", (*row)["answer_shape"].as_string());
  return playbook;
}

json::Value turnPlaybooks(Store& store, const json::Value& catalog,
                          const std::optional<Store::Row>& advisor, const json::Value& weights) {
  const Store::Rows rows = store.playbooks();
  std::vector<bool> suggested;
  std::size_t suggestions = 0;
  for (const Store::Row& row : rows) {
    // Filled in the order of `rows`, so suggested[i] belongs to rows[i] in the loop below.
    suggested.push_back(suggestedBy(advisor, row["id"].as_string()));
    suggestions += suggested.back();
  }
  // Room for the others once the suggested ones (up to the limit) are in.
  std::size_t othersLeft = kTurnPlaybooks - std::min(suggestions, kTurnPlaybooks);
  std::size_t suggestionsLeft = kTurnPlaybooks;

  json::Value list = json::Value::array();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // A reference, so the decrement below is charged to the budget this row belongs to.
    std::size_t& left = suggested[i] ? suggestionsLeft : othersLeft;
    // Goes on instead of stopping: when the others have used up their places, a suggested playbook
    // further down still has one.
    if (left == 0) continue;
    --left;
    const Store::Row& row = rows[i];
    const std::string& id = row["id"].as_string();
    const json::Value* entry = catalogEntry(catalog, "playbooks", row["id"]);
    std::string summary = row["summary"].as_string();
    if (summary.empty() && entry) summary = (*entry)["summary"].as_string();
    json::Value p = json::Value::object();
    p.set("id", id);
    p.set("name", playbookName(row, catalog));
    p.set("summary", std::move(summary));
    p.set("seeds", turnSeeds(row["seeds"]));
    p.set("answer_shape", row["answer_shape"].as_string());
    // vector<bool> hands out a proxy object; the cast makes it a plain bool for the JSON value.
    p.set("suggested", static_cast<bool>(suggested[i]));
    p.set("cues", cuesOf(entry));
    // A playbook without a numeric weight gets no `learned_weight` key at all, rather than a null
    // or a zero.
    if (weights[id].is_number()) p.set("learned_weight", weights[id]);
    list.push(std::move(p));
  }
  return list;
}

}  // namespace kelvo::app
