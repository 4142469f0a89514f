// Tests of studio documents, meeting preps and the quality summary.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "app/services/app_error.h"
#include "app/services/database.h"
#include "app/services/database_testing.h"

namespace kelvo::app {
namespace {

using testing::rawInt;
using testing::StoreFolder;

// Checks saved pages and the quality summary against a store opened anew for each test. Cases on
// saved pages walk kSheets, whose callables hide the table behind them, so one body covers both
// tables. The summary cases store judged runs and then read single figures or compare dumped JSON
// with text built by tally, where key order counts too. Time comes from f.clock, which must be set
// before a write whose time or list position is checked.
struct StudioStore : ::testing::Test {
  StoreFolder f;
  // Members are destroyed in reverse order, so the store goes before the folder it was opened
  // from.
  std::unique_ptr<Store> store = f.open();
};

// Documents and meeting preps behave alike; each case reaches one table.
struct Sheet {
  const char* name;
  const char* table;
  // The callables fill in what the cases do not vary: the preview is always "preview" and a
  // meeting's kind is "client".
  std::function<Store::Row(Store&, const std::optional<std::string>&, const std::string& title,
                           const std::string& data)>
      save;
  std::function<Store::Rows(Store&)> list;
  std::function<std::optional<Store::Row>(Store&, const std::string&)> one;
  std::function<void(Store&, const std::string&)> remove;
  // In column order, as keysOf joins them; `data` is absent because lists and the row a save
  // returns leave it out.
  const char* listKeys;
  const char* saveError;
  const char* readError;
};

const Sheet kSheets[] = {
    {"documents", "studio_docs",
     [](Store& s, const std::optional<std::string>& id, const std::string& title,
        const std::string& data) { return s.saveStudioDoc(id, title, "preview", data); },
     [](Store& s) { return s.studioDocs(); },
     [](Store& s, const std::string& id) { return s.studioDoc(id); },
     [](Store& s, const std::string& id) { s.deleteStudioDoc(id); }, "id,title,preview,created,updated",
     "Your document could not be saved. Check free disk space.",
     "Your document could not be read back after saving."},
    {"meetings", "meetings",
     [](Store& s, const std::optional<std::string>& id, const std::string& title,
        const std::string& data) { return s.saveMeeting(id, title, "client", "preview", data); },
     [](Store& s) { return s.meetings(); },
     [](Store& s, const std::string& id) { return s.meeting(id); },
     [](Store& s, const std::string& id) { s.deleteMeeting(id); },
     "id,title,kind,preview,created,updated",
     "Your meeting prep could not be saved. Check free disk space.",
     "Your meeting prep could not be read back after saving."},
};

// Follows the order of members(), so one comparison checks which columns came and in what order.
std::string keysOf(const json::Value& row) {
  std::string keys;
  for (const auto& [k, v] : row.members()) keys += (keys.empty() ? "" : ",") + k;
  return keys;
}

// Keeps the row order, so one comparison checks both the sorting and the number of rows.
std::vector<std::string> titlesOf(const Store::Rows& rows) {
  std::vector<std::string> titles;
  for (const auto& r : rows) titles.push_back(r["title"].as_string());
  return titles;
}

// Both passes use one store but separate tables, so the clock can return to 100 for the second
// without mixing rows.
TEST_F(StudioStore, SaveListReadAndDelete) {
  for (const Sheet& sheet : kSheets) {
    SCOPED_TRACE(sheet.name);
    f.clock = 100;
    const Store::Row made = sheet.save(*store, std::nullopt, "First", R"({"blocks":[1,2]})");
    const std::string id = made["id"].as_string();
    EXPECT_EQ(id.size(), 20u);
    EXPECT_EQ(keysOf(made), sheet.listKeys);
    EXPECT_EQ(made["created"].as_number(0), 100);
    EXPECT_EQ(made["updated"].as_number(0), 100);
    // An empty id is treated like an absent one and gets a new id. At equal times the higher rowid
    // lists first, so Second leads until First is saved again.
    EXPECT_EQ(sheet.save(*store, std::string(), "Second", "{}")["id"].as_string().size(), 20u);

    // Saving again: `updated` moves, `created` stays, and it lists first.
    f.clock = 200;
    // Saving does not check that the data is JSON; the text is stored as given and parsed only
    // when the row is read alone.
    const Store::Row again = sheet.save(*store, id, "First, again", "not json");
    EXPECT_EQ(again["id"].as_string(), id);
    EXPECT_EQ(again["created"].as_number(0), 100);
    EXPECT_EQ(again["updated"].as_number(0), 200);
    EXPECT_EQ(titlesOf(sheet.list(*store)), (std::vector<std::string>{"First, again", "Second"}));
    EXPECT_EQ(keysOf(sheet.list(*store)[0]), sheet.listKeys);

    // A single row comes whole, `data` parsed (null when it is not JSON).
    EXPECT_TRUE((*sheet.one(*store, id))["data"].is_null());
    sheet.save(*store, id, "First", R"({"blocks":[1,2]})");
    const Store::Row whole = *sheet.one(*store, id);
    EXPECT_EQ(whole["data"].dump(), R"({"blocks":[1,2]})");
    EXPECT_EQ(whole["preview"].as_string(), "preview");
    EXPECT_FALSE(sheet.one(*store, "nothing"));

    // An id no row has: created under it.
    f.clock = 300;
    EXPECT_EQ(sheet.save(*store, std::string("chosen"), "Chosen", "[]")["id"].as_string(),
              "chosen");
    EXPECT_EQ(sheet.list(*store).size(), 3u);

    sheet.remove(*store, id);
    // Deleting an id that no row has changes nothing and raises no error.
    sheet.remove(*store, "nothing");
    EXPECT_FALSE(sheet.one(*store, id));
    // Chosen was saved at 300 and Second at 100, hence this order.
    EXPECT_EQ(titlesOf(sheet.list(*store)), (std::vector<std::string>{"Chosen", "Second"}));
  }
  // Only meetings has a kind column, so it is checked outside the shared loop.
  EXPECT_EQ((*store->meeting("chosen"))["kind"].as_string(), "client");
  EXPECT_TRUE(f.linesWith("SQL ERROR").empty());
}

// Triggers make the database refuse or undo a write, so each throw in saveOf is reached through an
// ordinary save. Whatever fails, the row titled "kept" must remain the only one in its table.
TEST_F(StudioStore, FailedSavesReportStorageAndNeverFallBack) {
  for (const Sheet& sheet : kSheets) {
    SCOPED_TRACE(sheet.name);
    const std::string table = sheet.table;
    const std::string id = sheet.save(*store, std::nullopt, "kept", "{}")["id"].as_string();
    // Trigger names are per table: the schema has none of its own.
    const auto failsWith = [&](const std::optional<std::string>& with, const char* message) {
      try {
        sheet.save(*store, with, "new", "{}");
        // This records a failure without throwing an AppError, so the handler below cannot swallow
        // it.
        ADD_FAILURE() << "the save succeeded";
      } catch (const AppError& e) {
        EXPECT_EQ(e.code, "storage");
        EXPECT_EQ(e.message, message);
      }
    };
    // A failing update of an existing row: no insert instead.
    store->run("CREATE TRIGGER no_update_" + table + " BEFORE UPDATE ON " + table +
               " BEGIN SELECT RAISE(ABORT, 'disk full'); END");
    failsWith(id, sheet.saveError);
    // A count of 2 would mean that the failed update had been followed by an insert.
    EXPECT_EQ(rawInt(f.paths.database, "SELECT COUNT(*) FROM " + table), 1);
    EXPECT_EQ((*sheet.one(*store, id))["title"].as_string(), "kept");

    store->run("CREATE TRIGGER no_insert_" + table + " BEFORE INSERT ON " + table +
               " BEGIN SELECT RAISE(ABORT, 'disk full'); END");
    // Both ways into the insert are tried: no id, where a new one is made, and an id that no row
    // has.
    failsWith(std::nullopt, sheet.saveError);
    failsWith(std::string("fresh"), sheet.saveError);
    // The refusing trigger has to go first, or the next insert would stop at saveError and never
    // get to the read-back.
    store->run("DROP TRIGGER no_insert_" + table);

    // Written, but gone before it could be read back.
    store->run("CREATE TRIGGER vanish_" + table + " AFTER INSERT ON " + table + " BEGIN DELETE FROM " + table +
               " WHERE id = NEW.id; END");
    // The insert itself succeeds, so saveOf passes its first check and throws only when the row
    // cannot be selected again.
    failsWith(std::nullopt, sheet.readError);
    EXPECT_EQ(rawInt(f.paths.database, "SELECT COUNT(*) FROM " + table), 1);
  }
}

// A tally as the summary writes it, with `more` appended inside.
std::string tally(int n, int deliberation, int single, int tie, int unsure,
                  const std::string& more = "") {
  // The fixed text takes 48 characters and five ints at most 11 each, so 103 and the terminator
  // fit. The closing brace is left out of the format so that `more` can go before it.
  char text[160];
  std::snprintf(text, sizeof text, R"({"n":%d,"deliberation":%d,"single":%d,"tie":%d,"unsure":%d)",
                n, deliberation, single, tie, unsure);
  return text + more + "}";
}

// A run without a verdict is left out by the query, so the five fixed counts stay at 0 and the
// groups are empty objects.
TEST_F(StudioStore, QualitySummaryOfNoJudgedRuns) {
  store->addDeliberation("unjudged", "c", "m", "deep", "");
  EXPECT_EQ(store->qualitySummary().dump(),
            tally(0, 0, 0, 0, 0,
                  R"(,"total":0,"by_effort":{},"by_advisor":{},"by_playbook":{},)"
                  R"("by_decider":{},"recent":[])"));
}

// Nine runs, of which r7 has no verdict and drops out. The other eight split into 1 deliberation,
// 2 single, 2 tie, 2 unsure and 1 maybe.
TEST_F(StudioStore, QualitySummaryTalliesAHandCountedFixture) {
  const std::string c1 = (*store->createConversation("m"))["id"].as_string();
  const std::string c2 = (*store->createConversation("m"))["id"].as_string();
  store->renameConversation(c1, "First");
  store->renameConversation(c2, "Second");
  // run, conversation, effort, advisor, playbook, decider, verdict (SQL),
  // p, consistent, judged at.
  const struct {
    // From effort to consistent these are SQL literals with their own quotes, so a row can hold
    // NULL, an empty text or a blob.
    const char *run, *conv, *effort, *advisor, *playbook, *decider, *verdict, *p, *consistent;
    int at;
  } runs[] = {
      {"r1", "c1", "'deep'", "'coach'", "'plan'", "'checks'", "'deliberation'", "0.9", "1", 10},
      {"r2", "c1", "''", "NULL", "NULL", "NULL", "'single'", "0.2", "1", 20},
      {"r3", "gone", "NULL", "'coach'", "''", "'compare'", "'deliberation'", "0.6", "0", 30},
      {"r4", "c2", "'deep'", "'tutor'", "'plan'", "'both'", "'tie'", "0.5", "1", 40},
      {"r5", "c2", "'quick'", "NULL", "NULL", "NULL", "'maybe'", "0.5", "1", 50},
      {"r6", "c2", "NULL", "NULL", "NULL", "NULL", "'n'", "0.5", "1", 60},
      {"r7", "c2", "NULL", "NULL", "NULL", "NULL", "NULL", "NULL", "NULL", 65},
      {"r8", "c2", "NULL", "NULL", "NULL", "NULL", "X'01'", "NULL", "1", 70},
      {"r9", "c1", "'balanced'", "NULL", "NULL", "NULL", "'single'", "0.1", "2", 80},
  };
  for (const auto& r : runs) {
    // The words c1 and c2 are replaced by the ids made above. Any other word is the id itself:
    // "gone" matches no conversation, so the left join gives r3 a null title.
    const std::string conv = std::string(r.conv) == "c1"   ? c1
                             : std::string(r.conv) == "c2" ? c2
                                                           : std::string(r.conv);
    ASSERT_TRUE(store->run(
        std::string("INSERT INTO deliberations (run, conv_id, effort, advisor_id, playbook_id,"
                    " decider, judge_verdict, judge_p, judge_consistent, judge_at) VALUES (?, ?, ") +
            r.effort + ", " + r.advisor + ", " + r.playbook + ", " + r.decider + ", " + r.verdict +
            ", " + r.p + ", " + r.consistent + ", ?)",
        {r.run, conv, r.at}));
  }
  const json::Value s = store->qualitySummary();
  // r3 is inconsistent and r6's verdict "n" is the summary's own key: both
  // unsure. r8's verdict is not a text: a tie. r9's consistent 2 counts.
  const std::string text = s.dump();
  // What precedes the groups is one tally plus the total. The cut loses the closing brace, so one
  // is put back.
  EXPECT_EQ(text.substr(0, text.find(",\"by_effort\"")) + "}",
            tally(8, 1, 2, 2, 2, R"(,"maybe":1,"total":8)"));
  // Labels follow the newest run that has them: r9 balanced, r8 auto, r5 quick, r4 deep. NULL and
  // the empty text both become auto, which gathers r8, r6, r3 and r2.
  EXPECT_EQ(s["by_effort"].dump(),
            "{\"balanced\":" + tally(1, 0, 1, 0, 0) + ",\"auto\":" + tally(4, 0, 1, 1, 2) +
                ",\"quick\":" + tally(1, 0, 0, 0, 0, R"(,"maybe":1)") +
                ",\"deep\":" + tally(2, 1, 0, 1, 0) + "}");
  EXPECT_EQ(s["by_advisor"].dump(),
            "{\"none\":" + tally(5, 0, 2, 1, 1, R"(,"maybe":1)") +
                ",\"tutor\":" + tally(1, 0, 0, 1, 0) + ",\"coach\":" + tally(2, 1, 0, 0, 1) + "}");
  // The empty playbook of r3 counts as none, which makes six here against five for the advisors.
  EXPECT_EQ(s["by_playbook"].dump(),
            "{\"none\":" + tally(6, 0, 2, 1, 2, R"(,"maybe":1)") +
                ",\"plan\":" + tally(2, 1, 0, 1, 0) + "}");
  // The text 'checks' of r1 and the NULL of five other runs land in the same group.
  EXPECT_EQ(s["by_decider"].dump(),
            "{\"checks\":" + tally(6, 1, 2, 1, 1, R"(,"maybe":1)") +
                ",\"both\":" + tally(1, 0, 0, 1, 0) + ",\"compare\":" + tally(1, 0, 0, 0, 1) + "}");

  const json::Value& recent = s["recent"];
  ASSERT_EQ(recent.size(), 8u);
  // Entries keep the stored values, so a missing advisor is null here although the groups call it
  // none. Only consistent is converted: the stored 2 reads true.
  EXPECT_EQ(recent[0].dump(),
            "{\"run\":\"r9\",\"conv_id\":\"" + c1 +
                "\",\"conv_title\":\"First\",\"when\":80,\"effort\":\"balanced\","
                "\"advisor\":null,\"playbook\":null,\"decider\":null,\"verdict\":\"single\","
                "\"p_deliberation\":0.1,\"consistent\":true}");
  EXPECT_EQ(recent[1]["verdict"].dump(), "null");  // the blob
  // Index 5 is r3 because r7 is not listed. Its empty playbook stays an empty text.
  EXPECT_EQ(recent[5].dump(),
            R"({"run":"r3","conv_id":"gone","conv_title":null,"when":30,"effort":null,)"
            R"("advisor":"coach","playbook":"","decider":"compare","verdict":"deliberation",)"
            R"("p_deliberation":0.6,"consistent":false})");
  EXPECT_EQ(recent[7]["run"].as_string(), "r1");
}

// Of 25 runs the 13 odd ones are consistent. The 12 even ones are inconsistent, so they count as
// unsure and not under their verdict "tie".
TEST_F(StudioStore, QualitySummaryKeepsTheTwentyJudgedLast) {
  for (int i = 1; i <= 25; ++i) {
    const std::string run = std::string(1, 'r').append(std::to_string(i));
    store->addDeliberation(run, "c", "m", "balanced", "");
    // The clock moves before each judgement, so every run gets its own time and the order is
    // certain.
    f.clock = 1000 + i;
    store->setJudgement(run, json::parse_or_null(i % 2 ? R"({"verdict":"deliberation","consistent":true})"
                                                       : R"({"verdict":"tie","consistent":false})"));
  }
  const json::Value s = store->qualitySummary();
  EXPECT_EQ(s["total"].as_int(-1), 25);
  EXPECT_EQ(s["deliberation"].as_int(-1), 13);
  EXPECT_EQ(s["unsure"].as_int(-1), 12);
  ASSERT_EQ(s["recent"].size(), 20u);
  EXPECT_EQ(s["recent"][0]["run"].as_string(), "r25");
  // Counting down from r25, index 19 is 25 - 19 = 6. The counts above still cover all 25 runs.
  EXPECT_EQ(s["recent"][19]["run"].as_string(), "r6");
  EXPECT_EQ(s["recent"][0]["when"].as_number(0), 1025);

  // Clearing the judgements starts the summary again from nothing.
  EXPECT_EQ(store->clearJudgements(), 25);
  EXPECT_EQ(store->qualitySummary()["total"].as_int(-1), 0);
}

}  // namespace
}  // namespace kelvo::app
