// Tests of reading advisors.json and of the advisor and playbook members
// of turn requests, checked by the engine's own request rules.
#include "app/services/advisors_file.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "app/services/database_testing.h"
#include "engine/protocol/validation.h"

namespace kelvo::app {
namespace {

using testing::StoreFolder;
using testing::parsed;
using testing::TempFolder;
using testing::writeFile;

TEST(AdvisorsFile, AnythingButAJsonObjectIsAnEmptyCatalogue) {
  TempFolder tmp;
  // `name` labels the case and also names its file; `catalog` is the compact dump expected back.
  const struct {
    const char* name;
    const char* bytes;  // nullptr: no file
    const char* catalog;
  } cases[] = {
      {"missing", nullptr, "{}"},
      {"empty", "", "{}"},
      {"not JSON", "{\"advisors\": [", "{}"},
      {"an array", "[{\"id\": \"coach\"}]", "{}"},
      {"invalid UTF-8", "{\"advisors\": [{\"id\": \"\xff\"}]}", "{}"},
      {"an object", " {\"advisors\": [{\"id\": \"coach\"}], \"x\": 1}\n",
       R"({"advisors":[{"id":"coach"}],"x":1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = tmp.path + "/" + c.name + ".json";
    // The "missing" case writes nothing, so opening its path fails. The "empty" case does write a
    // file, one of no bytes, and fails only at parsing.
    if (c.bytes) writeFile(path, c.bytes);
    EXPECT_EQ(readAdvisorCatalog(path).dump(), c.catalog);
  }
  // Whether the system refuses to open a folder or only to read it, both ways out of
  // readAdvisorCatalog give the empty object.
  EXPECT_EQ(readAdvisorCatalog(tmp.path).dump(), "{}");  // a folder
}

TEST(AdvisorsFile, SeedsBecomeNameAndIdea) {
  // `turn` is compared as dumped text, so the order of the keys and the untouched white space of
  // each idea are checked too.
  const struct {
    const char* name;
    const char* seeds;
    const char* turn;
  } cases[] = {
      {"a text: its first five words",
       R"(["Start from the goal and work back"])",
       R"([{"name":"Start from the goal and","idea":"Start from the goal and work back"}])"},
      {"white space of every kind folds to one blank",
       "[\"  one\\t two\\n\\nthree\u3000four\u00a0five six \"]",
       "[{\"name\":\"one two three four five\",\"idea\":\"  one\\t two\\n\\nthree\u3000four"
       "\u00a0five six \"}]"},
      {"fewer words", R"(["Short one"])", R"([{"name":"Short one","idea":"Short one"}])"},
      {"objects keep their name, or take the idea's words",
       R"([{"name": "Plain", "idea": "Say it plainly"}, {"idea": "No name here at all, really"},
           {"name": 3, "idea": "Numbered"}])",
       R"([{"name":"Plain","idea":"Say it plainly"},)"
       R"({"name":"No name here at all,","idea":"No name here at all, really"},)"
       R"({"name":"Numbered","idea":"Numbered"}])"},
      {"nothing to start from is left out",
       R"(["", "  \n", 7, null, ["nested"], {"name": "no idea"}, {"idea": " "}, "kept"])",
       R"([{"name":"kept","idea":"kept"}])"},
      {"not an array", R"("one idea")", "[]"},
      {"an object", R"({"idea": "x"})", "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(turnSeeds(parsed(c.seeds)).dump(), c.turn);
  }
  // At most eight, the first ones.
  json::Value many = json::Value::array();
  // Twelve usable ideas, "idea 0" to "idea 11"; the cut at eight leaves "idea 7" as the last, at
  // index 7.
  for (int i = 0; i < 12; ++i) many.push("idea " + std::to_string(i));
  const json::Value eight = turnSeeds(many);
  ASSERT_EQ(eight.size(), kTurnSeeds);
  EXPECT_EQ(eight[7]["idea"].as_string(), "idea 7");
}

// GoogleTest builds a new fixture for each test, so no rows carry over. Members are destroyed in
// reverse order: `store` has to stay below `f`, so that it goes before the folder it was opened
// from.
struct TurnMembers : ::testing::Test {
  StoreFolder f;
  std::unique_ptr<Store> store = f.open();
};

TEST_F(TurnMembers, AdvisorNamesFactsAndSeeds) {
  const json::Value catalog = parsed(R"({"advisors": [
      {"id": "coach", "name": "Coach", "brief": "Be brief.", "seeds": ["Start from the goal"]},
      {"id": "odd", "name": 5}]})");
  store->seedBuiltins(catalog);
  // Saved without an id, so the id is read from the returned row. It is copied into a string
  // because that row is a temporary that ends with the statement.
  const std::string mine = (*store->saveAdvisor(parsed(R"({"name": "Mine"})")))["id"].as_string();
  const std::string anon = (*store->saveAdvisor(parsed(R"({"brief": "x"})")))["id"].as_string();
  const struct {
    std::string id;
    const char* name;
  } names[] = {{"coach", "Coach"}, {"odd", "personal"}, {mine, "Mine"}, {anon, "personal"}};
  for (const auto& n : names) {
    SCOPED_TRACE(n.id);
    EXPECT_EQ((*turnAdvisor(*store, catalog, n.id))["name"].as_string(), n.name);
  }
  // The same stored advisor without its catalogue entry: the row alone does not supply "Coach".
  EXPECT_EQ((*turnAdvisor(*store, json::Value::object(), "coach"))["name"].as_string(), "personal");
  EXPECT_FALSE(turnAdvisor(*store, catalog, "nobody"));

  // 25 facts: the first 20 in the Store's order, told ones first.
  for (int i = 0; i < 25; ++i) {
    // Moving the clock on before each fact gives the facts different times, which the newest-first
    // order expected below depends on.
    f.clock += 1;
    store->addMemory("coach", "fact " + std::to_string(i), i < 3 ? "told" : "learned");
  }
  const json::Value coach = *turnAdvisor(*store, catalog, "coach");
  EXPECT_EQ(coach["id"].as_string(), "coach");
  EXPECT_EQ(coach["brief"].as_string(), "Be brief.");
  EXPECT_EQ(coach["seeds"].dump(), R"([{"name":"Start from the goal","idea":"Start from the goal"}])");
  const json::Value& memory = coach["memory"];
  ASSERT_EQ(memory.size(), kTurnFacts);
  // Facts 0 to 2 are the told ones and come newest first, so fact 2 leads and they fill places 0
  // to 2.
  EXPECT_EQ(memory[0]["text"].as_string(), "fact 2");
  EXPECT_EQ(memory[3]["text"].as_string(), "fact 24");
  // The learned facts start at place 3 with fact 24 and count down: place 19 is 16 further on, so
  // 24 - 16 = 8. Facts 3 to 7 are cut.
  EXPECT_EQ(memory[19]["text"].as_string(), "fact 8");
  EXPECT_EQ(memory[0]["id"].as_string().size(), 20u);
  EXPECT_EQ(memory[0].size(), 2u);  // {id, text}
}

// A catalogue the engine would refuse as stored: twelve text seeds per
// advisor and playbook, forty playbooks with forty cues each.
json::Value bigCatalog() {
  json::Value catalog = json::Value::object();
  json::Value seeds = json::Value::array();
  // Each seed has six words, one more than a name takes, so the name made from it differs from the
  // idea.
  for (int i = 0; i < 12; ++i) seeds.push("Approach number " + std::to_string(i) + " of many here");
  json::Value advisor = json::Value::object();
  advisor.set("id", "coach");
  advisor.set("name", "Coach");
  advisor.set("seeds", seeds);
  // pb-35 lies beyond the first 32 playbooks and pb-02 within them, so both sides of the cut are
  // tried. The last two entries match no playbook and must not use up a suggested place.
  advisor.set("playbooks", parsed(R"(["pb-35", "pb-02", "not a playbook", 7])"));
  catalog.set("advisors", json::Value::array()).push(advisor);
  // set() gives back the stored value, so pushing to this reference fills the catalogue itself.
  json::Value& playbooks = catalog.set("playbooks", json::Value::array());
  for (int i = 1; i <= 40; ++i) {
    // Room for "pb-40" and its closing zero; the two-digit form keeps the ids equally long.
    char id[8];
    std::snprintf(id, sizeof id, "pb-%02d", i);
    json::Value p = json::Value::object();
    p.set("id", id);
    p.set("name", std::string("Playbook ") + id);
    p.set("summary", std::string("How ") + id + " goes");
    p.set("seeds", seeds);
    p.set("answer_shape", "a list");
    json::Value cues = json::Value::array();
    // Forty cues against a limit of 32, so each playbook's cue list has to be cut as well.
    for (int c = 0; c < 40; ++c) cues.push("cue " + std::to_string(c));
    p.set("cues", cues);
    playbooks.push(p);
  }
  return catalog;
}

// The turn request of a chat turn, with the members under test.
json::Value turnRequest(const json::Value& advisor, const char* key, const json::Value& playbooks) {
  json::Value q = json::Value::object();
  q.set("run", "0123456789abcdef0123");
  q.set("history", parsed(R"([{"role": "user", "content": "earlier"}])"));
  q.set("context_record", "");
  q.set("message", "How do I plan a move?");
  q.set("effort", "auto");
  q.set("max_lines", 4);
  q.set("exchange", false);
  q.set("answer_from", "best");
  q.set("language", "en");
  q.set("advisor", advisor);
  q.set("learn", true);
  q.set("learn_after", true);
  q.set(key, playbooks);
  q.set("decider", "checks");
  return q;
}

TEST_F(TurnMembers, ABigCatalogueStillGivesRequestsTheEngineAccepts) {
  const json::Value catalog = bigCatalog();
  store->seedBuiltins(catalog);
  // The stored row, not the turn member: turnPlaybooks needs its `playbooks` list, which the
  // object from turnAdvisor does not have.
  const std::optional<Store::Row> coachRow = store->advisor("coach");
  // One weight for a suggested playbook and one for another; all the rest have none, so both the
  // present and the absent key can be checked.
  const json::Value weights = parsed(R"({"pb-35": 1.25, "pb-01": 0.8})");
  const json::Value advisor = *turnAdvisor(*store, catalog, "coach");
  const json::Value playbooks = turnPlaybooks(*store, catalog, coachRow, weights);

  const json::Value request = turnRequest(advisor, "playbooks", playbooks);
  // An empty text means the engine accepts the request; otherwise the text says what it refuses.
  EXPECT_EQ(worker::check_request("deliberate", request, true), "");
  EXPECT_EQ(worker::check_request("deliberate", turnRequest(advisor, "playbook",
                                                            *turnPlaybook(*store, catalog, "pb-07")),
                                  true),
            "");
  json::Value prefill = request;
  prefill.set("run", nullptr);
  prefill.set("message", nullptr);
  prefill.set("draft", "");
  EXPECT_EQ(worker::check_request("prefill_draft", prefill, true), "");

  // As stored, the same advisor is refused: the cut and the {name, idea}
  // form are what make the request pass.
  json::Value stored = advisor;
  // Puts back the twelve plain texts of the row, which break both the limit of eight and the
  // object form.
  stored.set("seeds", (*coachRow)["seeds"]);
  // Looks for the member's name in the answer, so the test does not pass on a refusal for some
  // other reason.
  EXPECT_NE(worker::check_request("deliberate", turnRequest(stored, "playbooks", playbooks), true)
                .find("`advisor.seeds`"),
            std::string::npos);

  // 32 playbooks: both suggested ones, then the others in order.
  ASSERT_EQ(playbooks.size(), kTurnPlaybooks);
  std::vector<std::string> ids;
  for (const json::Value& p : playbooks.items()) ids.push_back(p["id"].as_string());
  EXPECT_EQ(ids[0], "pb-01");
  EXPECT_EQ(ids[1], "pb-02");
  EXPECT_EQ(ids[30], "pb-31");
  EXPECT_EQ(ids[31], "pb-35");
  const json::Value& first = playbooks[0];
  EXPECT_EQ(first["name"].as_string(), "Playbook pb-01");
  EXPECT_EQ(first["summary"].as_string(), "How pb-01 goes");
  EXPECT_EQ(first["answer_shape"].as_string(), "a list");
  EXPECT_EQ(first["suggested"].dump(), "false");
  EXPECT_EQ(first["learned_weight"].dump(), "0.8");
  EXPECT_EQ(first["cues"].size(), kTurnCues);
  EXPECT_EQ(first["seeds"].size(), kTurnSeeds);
  EXPECT_EQ(first["seeds"][0].dump(),
            R"({"name":"Approach number 0 of many","idea":"Approach number 0 of many here"})");
  EXPECT_EQ(playbooks[1]["suggested"].dump(), "true");
  EXPECT_EQ(playbooks[31]["suggested"].dump(), "true");
  EXPECT_EQ(playbooks[31]["learned_weight"].dump(), "1.25");
  // Index 2 is pb-03, which has no weight: the key itself must be absent.
  EXPECT_EQ(playbooks[2].find("learned_weight"), nullptr);
  EXPECT_EQ(advisor["seeds"].size(), kTurnSeeds);

  // Without an advisor none is suggested and the first 32 go.
  const json::Value plain = turnPlaybooks(*store, catalog, std::nullopt, json::Value::object());
  ASSERT_EQ(plain.size(), kTurnPlaybooks);
  // No suggestions leave all 32 places to the others, so the list is simply pb-01 to pb-32 and
  // pb-35 drops out.
  EXPECT_EQ(plain[31]["id"].as_string(), "pb-32");
  EXPECT_EQ(plain[1]["suggested"].dump(), "false");
}

TEST_F(TurnMembers, PlaybookTextsComeFromTheRowThenTheCatalogue) {
  // "plan" has usable texts but a mixed cue list; "odd" has the wrong kind in each of its texts
  // and in `cues`.
  const json::Value catalog = parsed(R"({"playbooks": [
      {"id": "plan", "name": "Plan", "summary": "Make a plan", "cues": ["a", 2]},
      {"id": "odd", "name": 5, "summary": 6, "cues": "a"}]})");
  store->seedBuiltins(catalog);
  // Written by SQL so that a playbook exists without any catalogue entry: its texts can come only
  // from the row, and its cues must be empty. `seeds` is stored as JSON text.
  store->run("INSERT INTO playbooks (id, name, summary, seeds, created) VALUES"
             " ('own', 'Own', 'Mine', '[\"x\"]', 1)");
  const json::Value list = turnPlaybooks(*store, catalog, std::nullopt, json::Value::object());
  ASSERT_EQ(list.size(), 3u);
  // Comparing the whole dump also proves that no `learned_weight` key appears when the weights are
  // empty. The number among the cues empties that list.
  EXPECT_EQ(list[0].dump(),
            R"({"id":"plan","name":"Plan","summary":"Make a plan","seeds":[],"answer_shape":"",)"
            R"("suggested":false,"cues":[]})");
  // A number as name or summary ends as an empty text, not as "5" or "6".
  EXPECT_EQ(list[1].dump(),
            R"({"id":"odd","name":"","summary":"","seeds":[],"answer_shape":"",)"
            R"("suggested":false,"cues":[]})");
  EXPECT_EQ(list[2].dump(),
            R"({"id":"own","name":"Own","summary":"Mine","seeds":[{"name":"x","idea":"x"}],)"
            R"("answer_shape":"","suggested":false,"cues":[]})");
  EXPECT_EQ(playbookName(*store->playbook("plan"), json::Value::object()), "");
  // The single playbook carries no summary, cues or suggested mark; those belong to the list form.
  EXPECT_EQ((*turnPlaybook(*store, catalog, "plan")).dump(),
            R"({"id":"plan","name":"Plan","seeds":[],"answer_shape":""})");
  EXPECT_FALSE(turnPlaybook(*store, catalog, "nothing"));
}

}  // namespace
}  // namespace kelvo::app
