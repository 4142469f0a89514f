// Tests of advisors, playbooks, remembered facts and the seeding of the
// built-ins from the catalogue.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/services/database.h"
#include "app/services/database_testing.h"

namespace kelvo::app {
namespace {

using testing::dumpRows;
using testing::parsed;
using testing::rawInt;
using testing::rawRows;
using testing::StoreFolder;

// Four advisor entries (the second has no id but still takes index 1) and
// six playbook entries (the last one's id is not a text).
const char* const kCatalog = R"({
  "advisors": [
    {"id": "coach", "name": "Coach", "brief": "Be brief.", "seeds": ["Start from the goal"],
     "playbooks": ["plan"], "look": "teal"},
    {"name": "No id"},
    {"id": "tutor", "name": "Tutor", "brief": "Explain.", "seeds": "one idea",
     "playbooks": ["plan", "steps"], "look": 7},
    {"id": "friend", "seeds": 5, "brief": ["not text"]}
  ],
  "playbooks": [
    {"id": "plan", "name": "Plan", "summary": "Make a plan", "seeds": ["a", "b"],
     "answer_shape": "steps", "cues": ["schedule"]},
    {"id": "steps", "seeds": []},
    {"id": "compare"},
    {"id": "story", "answer_shape": 7},
    {"id": "check", "seeds": "x"},
    {"id": 42}
  ]
})";

// Every test gets its own folder, a store opened in it and the parsed catalogue. Results are
// checked from two sides: through the store's decoded rows, and through raw reads of the database
// file, which show what was really written (lists as text, flags as 0 or 1).
struct CatalogStore : ::testing::Test {
  std::string advisorsOnDisk() {
    // Sorting by rowid gives the rows in the order they were inserted here, whatever their
    // position, so the whole dump can be compared as one text.
    return dumpRows(rawRows(f.paths.database,
                            "SELECT id, name, topic, brief, seeds, playbooks, look, builtin,"
                            " hidden, position, created, updated FROM advisors ORDER BY rowid"));
  }
  std::string playbooksOnDisk() {
    return dumpRows(rawRows(f.paths.database,
                            "SELECT id, name, summary, seeds, answer_shape, builtin, created,"
                            " updated FROM playbooks ORDER BY rowid"));
  }
  std::string playbooksOf(const std::string& advisor) {
    // The advisor must exist, since the optional is dereferenced unchecked.
    return (*store->advisor(advisor))["playbooks"].dump();
  }
  long long facts(const std::string& advisor) {
    // Counts in the table itself rather than through the store, so facts left behind by a deleted
    // advisor would still show up.
    return rawInt(f.paths.database,
                  "SELECT COUNT(*) FROM advisor_memory WHERE advisor_id = '" + advisor + "'");
  }

  // Must stay declared before `store`: members are initialised in this order and `store` is opened
  // from `f`. Destruction runs the other way, so the store goes before its folder.
  StoreFolder f;
  std::unique_ptr<Store> store = f.open();
  json::Value catalog = parsed(kCatalog);
};

TEST_F(CatalogStore, FirstStartSeedsTheBuiltinsAndLaterStartsInsertNothing) {
  f.clock = 100;
  store->seedBuiltins(catalog);
  // Positions are indexes in the catalogue array, so the skipped entry without an id leaves the
  // gap 0, 2, 3. A list is stored as JSON text, a plain text as it stands and the number 5 as "5",
  // while a missing list becomes "[]". A brief or look that is not a text becomes empty. Names
  // stay empty even though the catalogue has "Coach" and "Tutor".
  EXPECT_EQ(advisorsOnDisk(),
            R"({"id":"coach","name":"","topic":"","brief":"Be brief.",)"
            R"("seeds":"[\"Start from the goal\"]","playbooks":"[\"plan\"]","look":"teal",)"
            R"("builtin":1,"hidden":0,"position":0,"created":100,"updated":100})"
            "\n"
            R"({"id":"tutor","name":"","topic":"","brief":"Explain.","seeds":"one idea",)"
            R"("playbooks":"[\"plan\",\"steps\"]","look":"","builtin":1,"hidden":0,)"
            R"("position":2,"created":100,"updated":100})"
            "\n"
            R"({"id":"friend","name":"","topic":"","brief":"","seeds":"5","playbooks":"[]",)"
            R"("look":"","builtin":1,"hidden":0,"position":3,"created":100,"updated":100})"
            "\n");
  // As with advisors, name and summary are left empty rather than copied. The numeric answer_shape
  // of "story" becomes an empty text, and the entry with the numeric id gives no row.
  EXPECT_EQ(playbooksOnDisk(),
            R"({"id":"plan","name":"","summary":"","seeds":"[\"a\",\"b\"]","answer_shape":"steps",)"
            R"("builtin":1,"created":100,"updated":100})"
            "\n"
            R"({"id":"steps","name":"","summary":"","seeds":"[]","answer_shape":"","builtin":1,)"
            R"("created":100,"updated":100})"
            "\n"
            R"({"id":"compare","name":"","summary":"","seeds":"[]","answer_shape":"","builtin":1,)"
            R"("created":100,"updated":100})"
            "\n"
            R"({"id":"story","name":"","summary":"","seeds":"[]","answer_shape":"","builtin":1,)"
            R"("created":100,"updated":100})"
            "\n"
            R"({"id":"check","name":"","summary":"","seeds":"x","answer_shape":"","builtin":1,)"
            R"("created":100,"updated":100})"
            "\n");

  // Decoded: lists as arrays (a text that is not JSON as an empty one),
  // flags as booleans; built-ins first, in catalogue order.
  const Store::Row coach = *store->advisor("coach");
  EXPECT_EQ(coach["seeds"].dump(), R"(["Start from the goal"])");
  EXPECT_EQ(coach["builtin"].dump(), "true");
  EXPECT_EQ(coach["hidden"].dump(), "false");
  EXPECT_EQ((*store->advisor("tutor"))["seeds"].dump(), "[]");
  std::vector<std::string> order;
  for (const auto& p : store->playbooks()) order.push_back(p["id"].as_string());
  EXPECT_EQ(order, (std::vector<std::string>{"plan", "steps", "compare", "story", "check"}));
  EXPECT_EQ((*store->playbook("plan"))["seeds"].dump(), R"(["a","b"])");
  // A numeric id is skipped, not converted to the text "42".
  EXPECT_FALSE(store->playbook("42"));
  EXPECT_FALSE(store->advisor("nobody"));

  const std::string advisors = advisorsOnDisk();
  const std::string playbooks = playbooksOnDisk();
  // The clock moves on so that a row written again with a fresh time would differ from the
  // snapshots.
  f.clock = 200;
  store->seedBuiltins(catalog);
  // Seeding is repeated both on the same store and on a newly opened one, because the existing
  // rows have to be recognised from the database and not from memory.
  store = f.open();  // a later start
  store->seedBuiltins(catalog);
  EXPECT_EQ(advisorsOnDisk(), advisors);
  EXPECT_EQ(playbooksOnDisk(), playbooks);
  // An insert that failed on an existing id would leave the rows unchanged too; the absence of
  // logged errors rules that out.
  EXPECT_TRUE(f.linesWith("SQL ERROR").empty());

  // An empty catalogue (no file) seeds nothing and changes nothing.
  store->seedBuiltins(json::Value::object());
  EXPECT_EQ(advisorsOnDisk(), advisors);
}

TEST_F(CatalogStore, NeverEditedBuiltinsFollowTheCataloguePlaybookLists) {
  json::Value v1 = parsed(R"({"advisors": [
      {"id": "untouched", "playbooks": ["plan"]}, {"id": "hidden", "playbooks": ["plan"]},
      {"id": "moved", "playbooks": ["plan"]}, {"id": "renamed", "playbooks": ["plan"]},
      {"id": "briefed", "playbooks": ["plan"]}, {"id": "reset", "playbooks": ["plan"]},
      {"id": "reseeded", "playbooks": ["plan"]}, {"id": "text seeds", "playbooks": ["plan"]}],
    "playbooks": [{"id": "plan", "seeds": ["old"]}]})");
  store->seedBuiltins(v1);
  // Edits need a later time than the seeding, otherwise the times of an edited row could not be
  // told from those of an untouched one.
  f.clock += 10;
  // Saving a name, a brief or a list of seeds makes the advisor the user's own, and its playbook
  // list then stops following the catalogue. Hiding or moving it does not count. Seeds that are
  // not a list are ignored by the save, so "text seeds" still counts as never edited.
  const struct {
    const char* id;
    const char* change;  // the saved object, or "reset"
    bool follows;
  } cases[] = {
      {"untouched", nullptr, true},
      {"hidden", R"({"id": "hidden", "hidden": true})", true},
      {"moved", R"({"id": "moved", "position": 9})", true},
      {"renamed", R"({"id": "renamed", "name": "Mine"})", false},
      {"briefed", R"({"id": "briefed", "brief": "Shorter."})", false},
      {"reset", "reset", false},
      {"reseeded", R"({"id": "reseeded", "seeds": ["mine"]})", false},
      {"text seeds", R"({"id": "text seeds", "seeds": "not a list"})", true},
  };
  for (const auto& c : cases) {
    // Has to come before the comparison below, as building a std::string from a null pointer is
    // undefined.
    if (!c.change) continue;
    if (std::string(c.change) == "reset") {
      // A reset puts back the list of v1, yet the row no longer follows: it keeps ["plan"] when v2
      // arrives.
      store->resetOrDeleteAdvisor(c.id, v1);
    } else {
      ASSERT_TRUE(store->saveAdvisor(parsed(c.change)));
    }
  }
  // Taken before the second seeding, to show below that following the catalogue does not count as
  // an update of the row.
  const double untouchedUpdated = (*store->advisor("untouched"))["updated"].as_number(0);

  // The next catalogue adds a playbook to every list and changes the seeds
  // of "plan".
  json::Value v2 = json::Value::object();
  json::Value advisors = json::Value::array();
  for (const json::Value& a : v1["advisors"].items()) {
    // A copy is changed, so v1 keeps its lists and only the playbooks differ between the two
    // catalogues' advisors.
    json::Value entry = a;
    entry.set("playbooks", parsed(R"(["plan", "new"])"));
    advisors.push(entry);
  }
  v2.set("advisors", advisors);
  v2.set("playbooks", parsed(R"([{"id": "plan", "seeds": ["changed"]}, {"id": "new"}])"));
  f.clock += 10;
  store = f.open();
  store->seedBuiltins(v2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // For example, "moved" ends with ["plan","new"] and "renamed" stays at ["plan"].
    EXPECT_EQ(playbooksOf(c.id), c.follows ? R"(["plan","new"])" : R"(["plan"])");
  }
  EXPECT_EQ((*store->advisor("untouched"))["updated"].as_number(0), untouchedUpdated);
  // Only the advisors' playbook lists follow. A playbook that already has a row keeps its old
  // seeds, and one without a row is inserted.
  EXPECT_EQ((*store->playbook("plan"))["seeds"].dump(), R"(["old"])");
  EXPECT_TRUE(store->playbook("new"));
}

TEST_F(CatalogStore, ResetRestoresABuiltinAndKeepsWhatBelongsToIt) {
  f.clock = 100;
  store->seedBuiltins(catalog);
  // The fact and the outcome refer to the advisor by id, so they show whether a reset leaves
  // dependent rows alone.
  store->addMemory("coach", "likes tea", "told");
  store->run("INSERT INTO playbook_outcomes (run, advisor_id, playbook_id, share)"
             " VALUES ('r1', 'coach', 'plan', 1)");
  f.clock = 200;
  // Every editable key gets a value different from the catalogue's, so a key that the reset forgot
  // would show in the dump.
  ASSERT_TRUE(store->saveAdvisor(parsed(R"({"id": "coach", "name": "Mine", "topic": "Work",
      "brief": "Mine.", "seeds": ["x"], "playbooks": [], "look": "red", "hidden": true,
      "position": 7})")));
  f.clock = 300;
  store->resetOrDeleteAdvisor("coach", catalog);
  Store::Row coach = *store->advisor("coach");
  // Content and visibility return to the seeded state, with the name empty again and not "Coach".
  // Position 7 stays because it is the user's arrangement, and `created` stays at 100 while
  // `updated` takes the time of the reset.
  EXPECT_EQ(coach.dump(),
            R"({"id":"coach","name":"","topic":"","brief":"Be brief.",)"
            R"("seeds":["Start from the goal"],"playbooks":["plan"],"look":"teal",)"
            R"("builtin":true,"hidden":false,"position":7,"created":100,"updated":300})");
  EXPECT_EQ(facts("coach"), 1);
  EXPECT_EQ(rawInt(f.paths.database, "SELECT COUNT(*) FROM playbook_outcomes"), 1);

  // A built-in whose entry has left the catalogue (or no catalogue at all)
  // is neither reset nor deleted.
  ASSERT_TRUE(store->saveAdvisor(parsed(R"({"id": "coach", "name": "Mine again"})")));
  const std::string before = advisorsOnDisk();
  // A new time again, so that even a write of identical values would show in `updated`.
  f.clock = 400;
  store->resetOrDeleteAdvisor("coach", parsed(R"({"advisors": [{"id": "tutor"}]})"));
  store->resetOrDeleteAdvisor("coach", json::Value::object());
  // An id without a row is accepted and changes nothing.
  store->resetOrDeleteAdvisor("nobody", catalog);
  EXPECT_EQ(advisorsOnDisk(), before);
  EXPECT_EQ(facts("coach"), 1);
}

TEST_F(CatalogStore, DeletingACustomAdvisorRemovesWhatBelongsToIt) {
  store->seedBuiltins(catalog);
  // Saved without an id, so it becomes a custom advisor, which the call below deletes instead of
  // resetting.
  const std::string mine = (*store->saveAdvisor(parsed(R"({"name": "Mine"})")))["id"].as_string();
  const std::string conv = (*store->createConversation("m"))["id"].as_string();
  const std::string other = (*store->createConversation("m"))["id"].as_string();
  store->setConversationAdvisor(conv, mine);
  // The second conversation belongs to another advisor and shows that only references to the
  // deleted one are cleared.
  store->setConversationAdvisor(other, std::string("coach"));
  store->addDeliberation("run1", conv, "m", "auto", "");
  store->setDeliberationFraming("run1", mine, std::nullopt);
  store->addMemory(mine, "one", "told");
  store->addMemory(mine, "two", "learned");
  store->addMemory("coach", "kept", "told");
  // One outcome for each advisor: 'r1' has to go and 'r2' has to stay.
  store->run("INSERT INTO playbook_outcomes (run, advisor_id, playbook_id, share)"
             " VALUES ('r1', ?, 'plan', 1), ('r2', 'coach', 'plan', 1)",
             {mine});

  store->resetOrDeleteAdvisor(mine, catalog);
  EXPECT_FALSE(store->advisor(mine));
  EXPECT_EQ(facts(mine), 0);
  EXPECT_EQ(facts("coach"), 1);
  EXPECT_EQ(rawInt(f.paths.database, "SELECT COUNT(*) FROM playbook_outcomes"), 1);
  // The conversation itself survives and merely loses its advisor.
  EXPECT_TRUE((*store->conversation(conv))["advisor_id"].is_null());
  EXPECT_EQ((*store->conversation(other))["advisor_id"].as_string(), "coach");
  // The run keeps the id as a record of what it was framed with, so an advisor_id in this table
  // may name an advisor that no longer exists.
  EXPECT_EQ(rawRows(f.paths.database, "SELECT advisor_id FROM deliberations")[0].dump(),
            "{\"advisor_id\":\"" + mine + "\"}");
}

TEST_F(CatalogStore, SavingCreatesOrUpdatesKeyByKey) {
  f.clock = 100;
  store->seedBuiltins(catalog);  // positions 0, 2, 3

  // Without an id: a new identifier, after the last position.
  f.clock = 200;
  // On creation `builtin`, `hidden` and `position` are not taken from the caller: the row comes
  // out as false, false and 4, one after the last position 3. The topic 3 is not a text and
  // becomes empty.
  const Store::Row made = *store->saveAdvisor(
      parsed(R"({"name": "Mine", "topic": 3, "brief": "Hi.", "seeds": ["s"], "playbooks": "p",
                "look": "blue", "builtin": true, "hidden": true, "position": 0})"));
  const std::string id = made["id"].as_string();
  EXPECT_EQ(id.size(), 20u);
  Store::Row rest = made;
  // The identifier is new in each run, so it is blanked before the rest is compared as one text.
  rest.set("id", nullptr);
  EXPECT_EQ(rest.dump(),
            R"({"id":null,"name":"Mine","topic":"","brief":"Hi.","seeds":["s"],"playbooks":[],)"
            R"("look":"blue","builtin":false,"hidden":false,"position":4,"created":200,)"
            R"("updated":200})");
  // A text list is stored as it is (and reads back as an empty list).
  EXPECT_EQ(rawRows(f.paths.database, "SELECT playbooks FROM advisors WHERE id = '" + id + "'")[0]
                .dump(),
            R"({"playbooks":"p"})");

  // With an id no advisor has: created under it.
  const Store::Row named = *store->saveAdvisor(parsed(R"({"id": "mine"})"));
  EXPECT_EQ(named["id"].as_string(), "mine");
  // Counts on from the advisor made above, which took position 4.
  EXPECT_EQ(named["position"].as_int(-1), 5);
  EXPECT_EQ(named["name"].as_string(), "");

  // Only `hidden`: nothing else changes, `updated` neither.
  f.clock = 300;
  const std::string before = (*store->advisor("coach")).dump();
  Store::Row hidden = *store->saveAdvisor(parsed(R"({"id": "coach", "hidden": true})"));
  EXPECT_EQ(hidden["hidden"].dump(), "true");
  // Undoing the one expected change lets the whole row, `updated` included, be compared with the
  // earlier dump.
  hidden.set("hidden", false);
  EXPECT_EQ(hidden.dump(), before);

  // Key by key: values of the wrong kind are ignored, `builtin` never
  // changes, a whole double is an integer position.
  f.clock = 400;
  // Seeds given as a text are ignored here, unlike the text list stored on creation above. The
  // playbooks only have to be a list; the number inside is kept. An empty look is a valid text and
  // clears the value, and `hidden` is still true from the previous save.
  const Store::Row edited = *store->saveAdvisor(parsed(R"({"id": "coach", "name": "C",
      "topic": null, "brief": 1, "seeds": "no", "playbooks": ["x", 2], "look": "",
      "builtin": false, "position": 3.0})"));
  EXPECT_EQ(edited.dump(),
            R"({"id":"coach","name":"C","topic":"","brief":"Be brief.",)"
            R"("seeds":["Start from the goal"],"playbooks":["x",2],"look":"",)"
            R"("builtin":true,"hidden":true,"position":3,"created":100,"updated":400})");
  // Neither value fits: 2.5 is not a whole number and 0 is not a boolean, so both keys keep what
  // they had.
  store->saveAdvisor(parsed(R"({"id": "coach", "position": 2.5, "hidden": 0})"));
  EXPECT_EQ((*store->advisor("coach"))["position"].as_int(-1), 3);
  EXPECT_EQ((*store->advisor("coach"))["hidden"].dump(), "true");

  // A failed insert gives no row.
  store->run("DROP TABLE advisors");
  EXPECT_FALSE(store->saveAdvisor(parsed(R"({"name": "lost"})")));
}

TEST_F(CatalogStore, ListOrderAndFactCounts) {
  store->seedBuiltins(catalog);  // coach 0, tutor 2, friend 3
  // Saving always places a new advisor last, so the position is written afterwards by SQL. It is
  // passed as SQL text to allow NULL as well as numbers. The clock tick gives each advisor its own
  // creation time, which separates the two without a position.
  const auto save = [&](const char* name, const char* position) {
    f.clock += 1;
    const std::string id =
        (*store->saveAdvisor(parsed(std::string(R"({"name": ")") + name + "\"}")))["id"]
            .as_string();
    store->run(std::string("UPDATE advisors SET position = ") + position + " WHERE id = ?", {id});
    return id;
  };
  save("unplaced", "NULL");
  save("late", "1001");
  save("early", "999");
  save("unplaced later", "NULL");
  save("first", "-1");
  store->addMemory("coach", "a", "told");
  store->addMemory("coach", "b", "learned");
  std::vector<std::string> order;
  for (const auto& a : store->advisors()) {
    // Seeded built-ins have no stored name, so they are listed by id. The fallback -1 would reveal
    // a missing count, which must be 0 for an advisor without facts.
    order.push_back((a["name"].as_string().empty() ? a["id"].as_string() : a["name"].as_string()) +
                    ":" + std::to_string(a["memory_count"].as_int(-1)));
  }
  // Advisors without a position sort between 999 and 1001, the older one first; the negative
  // position comes before the built-ins at 0, 2 and 3.
  EXPECT_EQ(order, (std::vector<std::string>{"first:0", "coach:2", "tutor:0", "friend:0",
                                             "early:0", "unplaced:0", "unplaced later:0",
                                             "late:0"}));
  EXPECT_EQ(store->advisors()[1]["seeds"].dump(), R"(["Start from the goal"])");
}

TEST_F(CatalogStore, RememberedFacts) {
  store->seedBuiltins(catalog);
  const std::string conv = (*store->createConversation("m"))["id"].as_string();
  store->renameConversation(conv, "Trip");
  // This conversation is deleted further down, while the fact made in it has to remain.
  const std::string gone = (*store->createConversation("m"))["id"].as_string();

  // The stored row: cut to 200 characters, the source normalised.
  f.clock = 100;
  // Five code points joined into one visible character.
  const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";
  // The family is the 200th character as a reader counts, so it must survive whole. A cut at 200
  // code points would keep only its first person, and one at 200 bytes would break the encoding.
  const std::string longText = std::string(199, 'x') + family + std::string(50, 'y');
  const Store::Row fact = *store->addMemory("coach", longText, "learned", conv, std::string("r1"));
  EXPECT_EQ(fact["text"].as_string(), std::string(199, 'x') + family);
  Store::Row rest = fact;
  rest.set("id", nullptr);
  rest.set("text", nullptr);
  EXPECT_EQ(rest.dump(),
            "{\"id\":null,\"advisor_id\":\"coach\",\"text\":null,\"source\":\"learned\","
            "\"conv_id\":\"" + conv + "\",\"run\":\"r1\",\"created\":100,\"updated\":100,"
            "\"used\":null}");
  // Only the exact text "learned" is kept. Any other value, even with a capital or a trailing
  // space, becomes "told".
  const struct {
    const char* given;
    const char* stored;
  } sources[] = {{"learned", "learned"}, {"told", "told"}, {"Learned", "told"},
                 {"learned ", "told"},   {"", "told"},     {"suggested", "told"}};
  for (const auto& s : sources) {
    SCOPED_TRACE(s.given);
    EXPECT_EQ((*store->addMemory("tutor", "t", s.given))["source"].as_string(), s.stored);
  }

  // Told facts come first whatever their age; newest first within each.
  f.clock = 200;
  store->addMemory("coach", "old told", "told", gone);
  f.clock = 300;
  const std::string newer = (*store->addMemory("coach", "newer learned", "learned"))["id"].as_string();
  f.clock = 400;
  // A conversation id that matches nothing does not prevent the fact from being stored or listed;
  // only its title is null.
  store->addMemory("coach", "new told", "told", std::string("no such conversation"));
  store->deleteConversation(gone);
  std::vector<std::string> listed;
  for (const auto& m : store->memory("coach")) {
    // Cutting to 14 characters keeps the long text readable, and dumping the title tells null from
    // a text.
    listed.push_back(m["text"].as_string().substr(0, 14) + "|" + m["conv_title"].dump());
  }
  // The told facts date from 400 and 200, the learned ones from 300 and 100, so the told fact of
  // 200 still precedes the learned one of 300.
  EXPECT_EQ(listed, (std::vector<std::string>{"new told|null", "old told|null",
                                              "newer learned|null", "xxxxxxxxxxxxxx|\"Trip\""}));

  // Editing cuts the text again and moves the fact up in its group.
  f.clock = 500;
  // The accent combines with the last of the 300 letters, which makes 300 characters in all. The
  // cut leaves 200 plain letters and no stray accent.
  store->updateMemory(newer, std::string(300, 'e') + "\u0301");
  const Store::Rows learned = store->memory("coach");
  // With its time of 500 the fact is now the newest of all, yet it stays behind the two told ones.
  EXPECT_EQ(learned[2]["id"].as_string(), newer);
  EXPECT_EQ(learned[2]["text"].as_string(), std::string(200, 'e'));
  EXPECT_EQ(learned[2]["updated"].as_number(0), 500);
  EXPECT_EQ(learned[2]["created"].as_number(0), 300);

  // Used: one time for all listed facts, the others untouched.
  f.clock = 600;
  // An id without a fact is passed over and does not stop the others from being marked.
  store->markMemoryUsed({newer, fact["id"].as_string(), "unknown"});
  EXPECT_EQ(rawInt(f.paths.database, "SELECT COUNT(*) FROM advisor_memory WHERE used = 600"), 2);
  // Four facts of the coach and six of the tutor make ten, less the two just marked.
  EXPECT_EQ(rawInt(f.paths.database, "SELECT COUNT(*) FROM advisor_memory WHERE used IS NULL"),
            8);

  store->deleteMemory(newer);
  EXPECT_EQ(store->memory("coach").size(), 3u);
  // The result is the number of facts removed, hence 0 when the call is repeated.
  EXPECT_EQ(store->clearMemory("coach"), 3);
  EXPECT_EQ(store->clearMemory("coach"), 0);
  // The six facts from the source table above belong to another advisor and are untouched.
  EXPECT_EQ(facts("tutor"), 6);

  // Without the table each statement fails, which must surface as no row and as a count of 0.
  store->run("DROP TABLE advisor_memory");
  EXPECT_FALSE(store->addMemory("coach", "lost", "told"));
  EXPECT_EQ(store->clearMemory("coach"), 0);
}

}  // namespace
}  // namespace kelvo::app
