// store_catalog.cpp: the Store's advisors, playbooks and remembered facts,
// and the seeding of built-ins from the catalogue (rules in database.h).
#include <cmath>
#include <cstdint>

#include "app/services/characters.h"
#include "app/services/database.h"
#include "app/services/identifiers.h"
#include "app/services/json_text.h"

namespace kelvo::app {
namespace {

// Stores advisors, playbooks and facts as database rows, with values bound as parameters and list
// columns decoded on the way out. Seeding adds catalogue entries that are not there yet and
// refreshes the playbook list of built-in advisors whose created and updated times are still
// equal. Every method that changes advisors therefore has to mind which of its writes touch the
// updated time. Saving either edits an existing advisor or creates one, and removal resets a
// built-in from the catalogue but deletes any other advisor together with its facts.
std::optional<Store::Row> firstRow(Store::Rows rows) {
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

// The identifier of a catalogue entry: a non-empty text, or nothing (an
// empty id could be neither chosen for a conversation nor saved again).
std::optional<std::string> entryID(const json::Value& entry) {
  const json::Value& id = entry["id"];
  if (!id.is_string() || id.as_string().empty()) return std::nullopt;
  return id.as_string();
}

// A `seeds` or `playbooks` value as stored: an array (or any value but a
// text) as its JSON text, a text unchanged, a missing value as "[]".
std::string listText(const json::Value& entry, std::string_view key) {
  const json::Value& v = entry[key];
  if (v.is_null()) return "[]";
  if (v.is_string()) return v.as_string();
  return jsonString(v);
}

// The integer of `v`, accepting whole doubles such as 3.0; nothing for any
// other value.
std::optional<std::int64_t> integerOf(const json::Value& v) {
  if (v.is_integral()) return v.as_int(0);
  const double x = v.as_number(0.5);
  // 3.0 gives 3 and 3.5 gives nothing; NaN fails the first comparison and infinity the second. The
  // bound lies just under 2^53, where doubles still hold every whole number exactly, and keeps the
  // cast in range.
  if (v.is_number() && std::trunc(x) == x && std::fabs(x) < 9.0e15) {
    return static_cast<std::int64_t>(x);
  }
  return std::nullopt;
}

// The pointer leads into the catalogue, so it is good only while the catalogue lives unchanged.
// Entries without a usable id never match.
const json::Value* catalogAdvisor(const json::Value& catalog, const std::string& id) {
  for (const json::Value& entry : catalog["advisors"].items()) {
    if (entryID(entry) == id) return &entry;
  }
  return nullptr;
}

}  // namespace

// Can run again on a filled database: an existing row wins the conflict, so edits, hiding and
// positions survive, and only new entries are added.
void Store::seedBuiltins(const json::Value& catalog) {
  // One time serves both created and updated; their being equal is what marks a row as never
  // edited.
  const double t = clock();
  const json::Elements& advisors = catalog["advisors"].items();
  // The position is the place in the catalogue's array, so a skipped entry leaves a gap: if the
  // second of three has no id, the others get 0 and 2.
  for (std::size_t index = 0; index < advisors.size(); ++index) {
    const json::Value& entry = advisors[index];
    const std::optional<std::string> id = entryID(entry);
    if (!id) continue;
    run("INSERT INTO advisors (id, name, topic, brief, seeds, playbooks, look, builtin, hidden,"
        " position, created, updated) VALUES (?, '', '', ?, ?, ?, ?, 1, 0, ?, ?, ?)"
        " ON CONFLICT DO NOTHING",
        {*id, entry["brief"].as_string(), listText(entry, "seeds"), listText(entry, "playbooks"),
         entry["look"].as_string(), static_cast<long long>(index), t, t});
  }
  for (const json::Value& entry : catalog["playbooks"].items()) {
    const std::optional<std::string> id = entryID(entry);
    if (!id) continue;
    run("INSERT INTO playbooks (id, name, summary, seeds, answer_shape, builtin, created, updated)"
        " VALUES (?, '', '', ?, ?, 1, ?, ?) ON CONFLICT DO NOTHING",
        {*id, listText(entry, "seeds"), entry["answer_shape"].as_string(), t, t});
  }
  // A never-edited built-in follows the catalogue's playbook list; the
  // refresh leaves `updated` alone so that it keeps following it.
  for (const json::Value& entry : advisors) {
    const std::optional<std::string> id = entryID(entry);
    if (!id) continue;
    run("UPDATE advisors SET playbooks = ? WHERE id = ? AND builtin = 1 AND updated = created",
        {listText(entry, "playbooks"), *id});
  }
}

Store::Rows Store::advisors() {
  // An advisor without a position sorts as if it had 1000; equal positions fall back to age and
  // then to insertion order.
  Rows rows = query(
      "SELECT a.*, (SELECT COUNT(*) FROM advisor_memory m WHERE m.advisor_id = a.id)"
      " AS memory_count FROM advisors a ORDER BY COALESCE(a.position, 1000), a.created, a.rowid");
  for (Row& row : rows) row = decodeLists(std::move(row), {"seeds", "playbooks"});
  return rows;
}

std::optional<Store::Row> Store::advisor(const std::string& id) {
  std::optional<Row> row = firstRow(query("SELECT * FROM advisors WHERE id = ?", {id}));
  if (row) row = decodeLists(std::move(*row), {"seeds", "playbooks"});
  return row;
}

std::optional<Store::Row> Store::saveAdvisor(const json::Value& fields) {
  const double t = clock();
  const std::string id = fields["id"].as_string();
  // An id that is given but not found goes on to the insert below and is used for the new row.
  if (!id.empty() && advisor(id)) {
    // Column names come from these constant lists, never from the object.
    for (const char* key : {"name", "topic", "brief", "look"}) {
      const json::Value& v = fields[key];
      // A field that is missing or of another kind is skipped, so a caller can send just the
      // fields that change.
      if (!v.is_string()) continue;
      run("UPDATE advisors SET " + std::string(key) + " = ?, updated = ? WHERE id = ?",
          {v.as_string(), t, id});
    }
    for (const char* key : {"seeds", "playbooks"}) {
      const json::Value& v = fields[key];
      if (!v.is_array()) continue;
      // Setting updated, even with the same list as before, ends the match with created, and
      // seeding then leaves this advisor's playbooks alone.
      run("UPDATE advisors SET " + std::string(key) + " = ?, updated = ? WHERE id = ?",
          {jsonString(v), t, id});
    }
    if (fields["hidden"].is_bool()) {
      // Hiding and moving leave updated as it is, so a built-in that was only hidden or moved
      // still follows the catalogue.
      run("UPDATE advisors SET hidden = ? WHERE id = ?", {fields["hidden"].as_bool(false), id});
    }
    if (const std::optional<std::int64_t> position = integerOf(fields["position"])) {
      run("UPDATE advisors SET position = ? WHERE id = ?", {static_cast<long long>(*position), id});
    }
    return advisor(id);
  }
  const std::string newId = id.empty() ? newID() : id;
  const std::int64_t last = count("SELECT MAX(position) FROM advisors", {}, 0);
  // New advisors go to the end: a largest position of 7 gives 8. At the top of the range the value
  // is reused, since adding one would overflow a signed integer, and the created time then settles
  // the order.
  const std::int64_t position = last < INT64_MAX ? last + 1 : last;
  const bool written = run(
      "INSERT INTO advisors (id, name, topic, brief, seeds, playbooks, look, builtin, hidden,"
      " position, created, updated) VALUES (?, ?, ?, ?, ?, ?, ?, 0, 0, ?, ?, ?)",
      {newId, fields["name"].as_string(), fields["topic"].as_string(),
       fields["brief"].as_string(), listText(fields, "seeds"), listText(fields, "playbooks"),
       fields["look"].as_string(), static_cast<long long>(position), t, t});
  if (!written) return std::nullopt;
  // Reads the row back so that the caller gets the stored form with its lists decoded, as after an
  // edit.
  return advisor(newId);
}

void Store::resetOrDeleteAdvisor(const std::string& id, const json::Value& catalog) {
  const std::optional<Row> row = advisor(id);
  if (!row) return;
  if ((*row)["builtin"].as_bool(false)) {
    // A built-in advisor is never deleted; without its entry it stays as is.
    const json::Value* entry = catalogAdvisor(catalog, id);
    if (!entry) return;
    // The empty name and topic match what seeding inserts. The position and the advisor's facts
    // are not touched.
    run("UPDATE advisors SET name = '', topic = '', brief = ?, seeds = ?, playbooks = ?, look = ?,"
        " hidden = 0, updated = ? WHERE id = ?",
        {(*entry)["brief"].as_string(), listText(*entry, "seeds"), listText(*entry, "playbooks"),
         (*entry)["look"].as_string(), clock(), id});
    return;
  }
  // Facts and outcomes are deleted with their advisor, while its conversations stay and only lose
  // the reference.
  run("DELETE FROM advisor_memory WHERE advisor_id = ?", {id});
  run("DELETE FROM playbook_outcomes WHERE advisor_id = ?", {id});
  run("DELETE FROM advisors WHERE id = ?", {id});
  // Deliberation rows keep their advisor_id: they record what framed a run.
  run("UPDATE conversations SET advisor_id = NULL WHERE advisor_id = ?", {id});
}

Store::Rows Store::playbooks() {
  // Built-ins come first, then the oldest; rowid separates the built-ins seeded together, which
  // share one created time.
  Rows rows = query("SELECT * FROM playbooks ORDER BY builtin DESC, created, rowid");
  for (Row& row : rows) row = decodeLists(std::move(row), {"seeds"});
  return rows;
}

std::optional<Store::Row> Store::playbook(const std::string& id) {
  std::optional<Row> row = firstRow(query("SELECT * FROM playbooks WHERE id = ?", {id}));
  if (row) row = decodeLists(std::move(*row), {"seeds"});
  return row;
}

Store::Rows Store::memory(const std::string& advisorID) {
  // The comparison yields 1 or 0, so told facts come before learned ones, newest first within each
  // group. The left join keeps facts that have no conversation, with a null title.
  return query(
      "SELECT m.*, c.title AS conv_title FROM advisor_memory m"
      " LEFT JOIN conversations c ON c.id = m.conv_id WHERE m.advisor_id = ?"
      " ORDER BY m.source = 'told' DESC, m.updated DESC, m.rowid DESC",
      {advisorID});
}

// The text is cut to kFactCharacters, and any source other than "learned" is stored as "told". The
// used time stays NULL until markMemoryUsed sets it.
std::optional<Store::Row> Store::addMemory(const std::string& advisorID, const std::string& text,
                                           const std::string& source,
                                           const std::optional<std::string>& convID,
                                           const std::optional<std::string>& runID) {
  const std::string id = newID();
  const double t = clock();
  run("INSERT INTO advisor_memory (id, advisor_id, text, source, conv_id, run, created, updated,"
      " used) VALUES (?, ?, ?, ?, ?, ?, ?, ?, NULL)",
      {id, advisorID, firstCharacters(text, kFactCharacters),
       source == "learned" ? "learned" : "told", convID, runID, t, t});
  // The insert's result is not checked; if no row was written, this finds none and the caller gets
  // nothing.
  return firstRow(query("SELECT * FROM advisor_memory WHERE id = ?", {id}));
}

// Applies the same length limit as addMemory. The new updated time moves the fact to the front of
// its group in memory().
void Store::updateMemory(const std::string& id, const std::string& text) {
  run("UPDATE advisor_memory SET text = ?, updated = ? WHERE id = ?",
      {firstCharacters(text, kFactCharacters), clock(), id});
}

void Store::deleteMemory(const std::string& id) {
  run("DELETE FROM advisor_memory WHERE id = ?", {id});
}

std::int64_t Store::clearMemory(const std::string& advisorID) {
  // Counted before the delete, as afterwards there would be nothing left to count.
  const std::int64_t facts =
      count("SELECT COUNT(*) FROM advisor_memory WHERE advisor_id = ?", {advisorID});
  run("DELETE FROM advisor_memory WHERE advisor_id = ?", {advisorID});
  return facts;
}

// All ids get the same time. Since updated is left alone, using a fact does not change its place
// in memory().
void Store::markMemoryUsed(const std::vector<std::string>& ids) {
  const double t = clock();
  for (const std::string& id : ids) run("UPDATE advisor_memory SET used = ? WHERE id = ?", {t, id});
}

}  // namespace kelvo::app
