// Tests of conversations, messages and deliberation runs in the Store.
#include <gtest/gtest.h>

#include <algorithm>

#include "app/services/database.h"
#include "app/services/database_testing.h"

namespace kelvo::app {
namespace {

using testing::rawRows;
using testing::StoreFolder;

// Runs the Store over a database opened through `StoreFolder` and checks what its chat operations
// return and leave in the tables. Time comes from `f.clock`, which the tests set by hand, so
// expected order and timestamps are exact numbers. Most checks go through the Store's own reads;
// some use `query` or `rawRows` to see the columns themselves. GoogleTest builds a new fixture for
// each test, but the cases of a table inside one test share a single store, so they either change
// nothing or rewrite the same row.
json::Value parsed(const char* text) {
  json::Value v;
  EXPECT_TRUE(json::parse(text, v)) << text;
  return v;
}

// Keeps the order of the rows, so comparing the list checks the sorting as well as which
// conversations matched.
std::vector<std::string> titles(const Store::Rows& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r["title"].as_string());
  return out;
}

struct ChatStore : ::testing::Test {
  // A conversation titled `title` with one message per content, made at
  // successive clock times, so later conversations are newer.
  std::string conversation(const std::string& title, std::vector<std::string> contents = {}) {
    // The clock moves before the conversation is created, so no two conversations made here share
    // a time. All messages of one call are added at a single clock reading.
    f.clock += 10;
    const std::string id = (*store->createConversation("m"))["id"].as_string();
    // The title is set by a rename, which leaves `updated` alone, so it cannot disturb the order
    // that the tests rely on.
    store->renameConversation(id, title);
    for (const auto& c : contents) store->addMessage(id, "user", c);
    return id;
  }

  StoreFolder f;
  // Initialised from `f`, so it must stay declared after it. Members are destroyed in reverse
  // order, which means the store goes before the folder it was opened from.
  std::unique_ptr<Store> store = f.open();
};

// Titles come in near pairs: one holds the special character, its neighbour would match too if
// that character acted as a LIKE wildcard. As a pattern, "100%" would also find "Budget 1000
// done"; taken literally it must not.
TEST_F(ChatStore, SearchMatchesTheTextLiterally) {
  conversation("Budget 100% done", {"plain"});
  conversation("Budget 1000 done", {"nothing"});
  conversation("file_name", {"x"});
  conversation("filename", {"y"});
  conversation("back\\slash", {});
  conversation("backslash", {"z"});
  conversation("Hello World", {});
  conversation("untitled", {"a message about 5%_ off", "another 5%_ mention"});
  conversation("spaced", {"one two"});
  conversation("Grüße", {});
  // The searches also fix how case is treated. "hello world" finds "Hello World" and "message
  // ABOUT" finds a message text, while "GRÜSSE" does not find "Grüße". A match may lie in the
  // title or in a message: "spaced" is found by a blank that only its message contains.
  const struct {
    const char* search;
    std::vector<std::string> titles;  // newest first
  } cases[] = {
      {"100%", {"Budget 100% done"}},
      {"%", {"untitled", "Budget 100% done"}},
      {"_", {"untitled", "file_name"}},
      {"e_n", {"file_name"}},
      {"%_", {"untitled"}},
      {"\\", {"back\\slash"}},
      {"k\\s", {"back\\slash"}},
      {"hello world", {"Hello World"}},
      {"GRÜSSE", {}},
      {"grüße", {"Grüße"}},
      {" ", {"spaced", "untitled", "Hello World", "Budget 1000 done", "Budget 100% done"}},
      {"message ABOUT", {"untitled"}},
      {"nothing here", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("search '") + c.search + "'");
    // Two messages of "untitled" contain "%_", yet the conversation is expected once, so a search
    // must not return one row per matching message.
    EXPECT_EQ(titles(store->conversations(c.search)), c.titles);
  }
  // An empty search filters nothing: all ten conversations come back, with the last one created in
  // front.
  EXPECT_EQ(store->conversations("").size(), 10u);
  EXPECT_EQ(titles(store->conversations("")).front(), "Grüße");
}

// The list is ordered by the last message, not by the last change of any kind. Each step moves the
// clock first, so a wrong update of `updated` would show as a changed order or number.
TEST_F(ChatStore, AddingAMessageMovesTheConversationUpRenamingDoesNot) {
  const std::string older = conversation("older");
  conversation("newer");
  EXPECT_EQ(titles(store->conversations("")).front(), "newer");
  f.clock += 10;
  // The clock is now past the creation of "newer", so if renaming set `updated`, this conversation
  // would jump to the front.
  store->renameConversation(older, "older, renamed");
  EXPECT_EQ(titles(store->conversations("")).front(), "newer");
  f.clock += 10;
  store->addMessage(older, "user", "hi");
  EXPECT_EQ(titles(store->conversations("")).front(), "older, renamed");
  // Adding the message set `updated` to the clock reading of that moment, which is what brought
  // the conversation up.
  EXPECT_EQ((*store->conversation(older))["updated"].as_number(0), f.clock);
  f.clock += 10;
  store->setConversationAdvisor(older, "coach");
  EXPECT_EQ((*store->conversation(older))["advisor_id"].as_string(), "coach");
  // An empty advisor id takes the advisor off: the column reads back as null, not as an empty
  // text.
  store->setConversationAdvisor(older, std::string());
  EXPECT_TRUE((*store->conversation(older))["advisor_id"].is_null());
  // Still the time of the message, one step of 10 back: neither setting nor removing the advisor
  // counts as activity.
  EXPECT_EQ((*store->conversation(older))["updated"].as_number(0), f.clock - 10);
}

// Messages need distinct, rising times to keep their order even when the clock stands still or
// runs backwards. Here `a` gets 1000.0, `b` at the same instant gets 1000.001, and `d`, added when
// the clock says 900, gets 1000.002: one thousandth after the newest message so far.
TEST_F(ChatStore, CreatedStrictlyIncreasesWithinAConversation) {
  const std::string c = conversation("c");
  const std::string other = conversation("other");
  f.clock = 1000.0;
  const auto a = store->addMessage(c, "user", "a");
  const auto b = store->addMessage(c, "assistant", "b");  // the same instant
  f.clock = 900.0;                                        // the clock went back
  const auto d = store->addMessage(c, "user", "d");
  const auto e = store->addMessage(other, "user", "e");   // another conversation
  // Stops the test here on failure, because the lines below dereference all four results.
  ASSERT_TRUE(a && b && d && e);
  EXPECT_EQ((*a)["created"].as_number(0), 1000.0);
  // Compared with a tolerance because the value comes from adding a thousandth in floating point;
  // the times taken straight from the clock are compared exactly.
  EXPECT_DOUBLE_EQ((*b)["created"].as_number(0), 1000.001);
  EXPECT_DOUBLE_EQ((*d)["created"].as_number(0), 1000.002);
  // The rule applies per conversation: `other` has no earlier message, so its first one takes the
  // clock as it is, even though `c` already reached 1000.002.
  EXPECT_EQ((*e)["created"].as_number(0), 900.0);
  std::vector<std::string> order;
  // Reading back gives the order of adding, although the clock was earlier for "d" than for "a".
  for (const auto& m : store->messages(c)) order.push_back(m["content"].as_string());
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "d"}));
}

// Follows one message through creation with all fields, partial updates and JSON columns, next to
// a plain message without any fields.
TEST_F(ChatStore, MessageFieldsUpdatesAndDecoding) {
  const std::string c = conversation("c");
  Store::MessageFields fields;
  fields.run = "r1";
  fields.status = "running";
  fields.effort = "deep";
  fields.parent = "p";
  fields.version = 2;
  fields.kind = "think_deeper";
  const auto m = store->addMessage(c, "assistant", "", fields);
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)["run"].as_string(), "r1");
  EXPECT_EQ((*m)["version"].as_int(0), 2);
  EXPECT_EQ((*m)["kind"].as_string(), "think_deeper");
  // Empty content is kept as an empty text, whereas a field that was not given, such as `meta`
  // below, is null.
  EXPECT_EQ((*m)["content"].as_string(), "");
  EXPECT_TRUE((*m)["meta"].is_null());
  const auto plain = store->addMessage(c, "user", "q");
  EXPECT_TRUE((*plain)["run"].is_null());
  EXPECT_TRUE((*plain)["version"].is_null());

  const std::string id = (*m)["id"].as_string();
  // Remembered before the clock moves on by 100, so the later comparison proves that editing a
  // message or its meta does not move the conversation in the list.
  const double updated = (*store->conversation(c))["updated"].as_number(0);
  f.clock += 100;
  store->updateMessage(id, "answer", "error", parsed(R"({"code":"engine","message":"x/y"})"));
  store->setMeta(id, parsed(R"({"tokens":[1,2]})"));
  const auto after = store->message(id);
  EXPECT_EQ((*after)["content"].as_string(), "answer");
  EXPECT_EQ((*after)["status"].as_string(), "error");
  // Error and meta come back as JSON values, not as the text stored for them, so dumping them
  // gives the same compact form that went in.
  EXPECT_EQ((*after)["error"].dump(), R"({"code":"engine","message":"x/y"})");
  EXPECT_EQ((*after)["meta"].dump(), R"({"tokens":[1,2]})");
  EXPECT_EQ((*store->conversation(c))["updated"].as_number(0), updated);
  // On disk: JSON text, also for a lone text.
  store->setMeta(id, json::Value("note"));
  // Reads the column as it is stored. The quotes must be there: without them a lone text would not
  // be valid JSON when decoded again.
  EXPECT_EQ(rawRows(f.paths.database, "SELECT meta FROM messages WHERE id = '" + id + "'")[0]["meta"]
                .as_string(),
            "\"note\"");
  // An absent argument means "leave this column", not "set it to null", so the answer written
  // earlier survives a call with nothing to change.
  store->updateMessage(id, std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ((*store->message(id))["content"].as_string(), "answer");

  EXPECT_EQ(store->messagesForRun("r1").size(), 1u);
  // An unknown id gives an empty result that callers have to test before dereferencing.
  EXPECT_FALSE(store->message("missing"));
  EXPECT_FALSE(store->conversation("missing"));
}

// Separates what is deleted with a conversation (its messages and deliberations) from what
// outlives it (learned facts and playbook outcomes). A second conversation with its own rows shows
// that the deletion stays within bounds.
TEST_F(ChatStore, DeleteConversationTakesWhatBelongsToIt) {
  const std::string c = conversation("doomed");
  const std::string kept = conversation("kept");
  // "r1" appears twice to show that a run is reported once, however many messages carry it. "r2"
  // has no deliberation row, so it can be found only through its message.
  for (const char* run : {"r1", "r1", "r2"}) {
    Store::MessageFields fields;
    fields.run = run;
    store->addMessage(c, "assistant", "a", fields);
  }
  store->addMessage(c, "user", "no run");
  store->addMessage(kept, "user", "stays");
  store->addDeliberation("r1", c, "m", "deep", "/rec/r1");
  store->addDeliberation("r9", kept, "m", "deep", "/rec/r9");
  // Written with plain SQL: one fact points at the conversation to be deleted, the other at the
  // one that stays.
  store->run("INSERT INTO advisor_memory (id, advisor_id, text, source, conv_id) VALUES"
             " ('f1', 'coach', 'fact', 'learned', ?), ('f2', 'coach', 'fact', 'told', ?)",
             {c, kept});
  store->run("INSERT INTO playbook_outcomes (run, advisor_id, playbook_id, share) VALUES"
             " ('r1', 'coach', 'pb', 0.5)");

  std::vector<std::string> runs = store->deleteConversation(c);
  // Sorted because the order of the returned runs is not part of what is checked. The message
  // without a run must add no entry.
  std::sort(runs.begin(), runs.end());
  EXPECT_EQ(runs, (std::vector<std::string>{"r1", "r2"}));
  EXPECT_FALSE(store->conversation(c));
  EXPECT_TRUE(store->messages(c).empty());
  EXPECT_EQ(store->messages(kept).size(), 1u);
  EXPECT_EQ(store->allRecordings(), std::vector<std::string>{"/rec/r9"});
  const auto facts = store->query("SELECT id, conv_id FROM advisor_memory ORDER BY id");
  ASSERT_EQ(facts.size(), 2u);
  // The fact itself stays and only its link to the deleted conversation is set to null; the other
  // fact keeps its link.
  EXPECT_TRUE(facts[0]["conv_id"].is_null());
  EXPECT_EQ(facts[1]["conv_id"].as_string(), kept);
  // The outcome of "r1" remains, so what was learned from the run still counts in the playbook
  // weights.
  EXPECT_EQ(store->query("SELECT run FROM playbook_outcomes").size(), 1u);
}

// Checks field by field how a result is copied into columns. A value of the wrong kind becomes
// null instead of being converted, and the playbook is overwritten only by a non-empty id.
TEST_F(ChatStore, FinishDeliberationCopiesTheResultSummary) {
  // The winner is stored as text and only for whole numbers: 3.0 becomes "3", 1.5 and the text "2"
  // become null. 9007199254740993 is 2^53 + 1, which a double cannot hold, so it must stay an
  // integer all the way. 1e300 is whole too but beyond 64 bits, hence null.
  const struct {
    const char* name;
    const char* result;
    const char* row;  // total_s, mode, winner, clarity, record, decider, playbook_id
  } cases[] = {
      {"whole",
       R"({"timings":{"total_s":3.5},"mode":"deliberation","winner_branch":2,"clarity":"clear",
           "record":"Chose 2.","decider":"checks","playbook":{"id":"pb-new"}})",
       R"({"total_s":3.5,"mode":"deliberation","winner":"2","clarity":"clear","record":"Chose 2.","decider":"checks","playbook_id":"pb-new"})"},
      {"empty", "{}",
       R"({"total_s":null,"mode":null,"winner":null,"clarity":null,"record":null,"decider":null,"playbook_id":"pb-old"})"},
      {"winner null", R"({"winner_branch":null})", R"({"winner":null})"},
      {"winner text", R"({"winner_branch":"2"})", R"({"winner":null})"},
      {"winner fraction", R"({"winner_branch":1.5})", R"({"winner":null})"},
      {"winner zero", R"({"winner_branch":0})", R"({"winner":"0"})"},
      {"winner whole double", R"({"winner_branch":3.0})", R"({"winner":"3"})"},
      {"winner large", R"({"winner_branch":9007199254740993})", R"({"winner":"9007199254740993"})"},
      {"winner huge", R"({"winner_branch":1e300})", R"({"winner":null})"},
      {"wrong kinds",
       R"({"timings":{"total_s":"3"},"mode":1,"clarity":true,"record":{},"playbook":{"id":""}})",
       R"({"total_s":null,"mode":null,"clarity":null,"record":null,"playbook_id":"pb-old"})"},
      {"playbook not an object", R"({"playbook":"pb-x"})", R"({"playbook_id":"pb-old"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Adding the same run again resets its row, so no column of the previous case leaks into this
    // one. The framing has to come after it, since the reset would clear "pb-old" as well.
    store->addDeliberation("r", "c", "m", "deep", "/rec/r");
    store->setDeliberationFraming("r", "coach", "pb-old");
    store->finishDeliberation("r", parsed(c.result));
    const json::Value row = store->query("SELECT * FROM deliberations WHERE run = 'r'")[0];
    const json::Value expected = parsed(c.row);
    // Only the columns named in the case are compared, which lets the short cases list just the
    // one they are about.
    for (const json::Member& m : expected.members()) {
      EXPECT_EQ(row[m.first].dump(), m.second.dump()) << m.first;
    }
  }
}

// A judgement is always kept on the deliberation, but it reaches the outcome's score only when it
// has a verdict and is consistent. The two helpers read both places after each step.
TEST_F(ChatStore, JudgementsAndTheirOutcome) {
  store->addDeliberation("r", "c", "m", "deep", "");
  store->run("INSERT INTO playbook_outcomes (run, advisor_id, playbook_id, share, won, score)"
             " VALUES ('r', 'coach', 'pb', 0.5, 1, 1.0)");
  const auto outcome = [&] {
    return store->query("SELECT judge, score FROM playbook_outcomes WHERE run = 'r'")[0].dump();
  };
  const auto judged = [&] {
    return store
        ->query("SELECT judge_verdict, judge_p, judge_consistent, judge_at FROM deliberations"
                " WHERE run = 'r'")[0]
        .dump();
  };
  EXPECT_EQ(store->clearJudgements(), 0);

  // Without a verdict the whole judgement is ignored: not even `judge_p` or `judge_consistent` is
  // written.
  store->setJudgement("r", parsed(R"({"consistent":true,"p_deliberation":0.9})"));  // no verdict
  EXPECT_EQ(judged(), R"({"judge_verdict":null,"judge_p":null,"judge_consistent":null,"judge_at":null})");

  f.clock = 2000;
  store->setJudgement("r", parsed(R"({"verdict":"single","consistent":false,"p_deliberation":0.25})"));
  EXPECT_EQ(judged(), R"({"judge_verdict":"single","judge_p":0.25,"judge_consistent":0,"judge_at":2000})");
  // The verdict was marked inconsistent, so the outcome keeps its full score and has no judge.
  EXPECT_EQ(outcome(), R"({"judge":null,"score":1})");

  store->setJudgement("r", parsed(R"({"verdict":"single","consistent":true})"));
  // A new judgement replaces the old one entirely: `judge_p` is null because this one has none,
  // not the earlier 0.25.
  EXPECT_EQ(judged(), R"({"judge_verdict":"single","judge_p":null,"judge_consistent":1,"judge_at":2000})");
  // A consistent "single" halves the score of the won run, from 1 to 0.5.
  EXPECT_EQ(outcome(), R"({"judge":"single","score":0.5})");

  store->addDeliberation("r2", "c", "m", "deep", "");
  store->setJudgement("r2", parsed(R"({"verdict":"tie","consistent":"yes"})"));
  // Counts the deliberations that had a judgement, "r" and "r2". The latter counts although its
  // `consistent` is a text and it has no outcome row.
  EXPECT_EQ(store->clearJudgements(), 2);
  EXPECT_EQ(judged(), R"({"judge_verdict":null,"judge_p":null,"judge_consistent":null,"judge_at":null})");
  EXPECT_EQ(outcome(), R"({"judge":"single","score":0.5})");  // folded in, stays
  EXPECT_EQ(store->clearJudgements(), 0);
}

TEST_F(ChatStore, LastRecordAndReplacedRuns) {
  EXPECT_EQ(store->lastRecord("c"), "");
  f.clock = 10;
  store->addDeliberation("r1", "c", "m", "deep", "/rec/1");
  store->finishDeliberation("r1", parsed(R"({"record":"first"})"));
  f.clock = 20;
  store->addDeliberation("r2", "c", "m", "deep", "/rec/2");
  store->finishDeliberation("r2", parsed(R"({"record":"second"})"));
  f.clock = 30;
  store->addDeliberation("r3", "c", "m", "deep", "/rec/3");  // no record yet
  store->addDeliberation("r4", "other", "m", "deep", "/rec/4");
  store->finishDeliberation("r4", parsed(R"({"record":"elsewhere"})"));
  // "r3" is newer but has no record yet, and the record of "r4" belongs to another conversation,
  // so the newest usable one is that of "r2".
  EXPECT_EQ(store->lastRecord("c"), "second");

  // A run written again starts over: its other columns are NULL again.
  store->addDeliberation("r2", "c", "m2", "quick", "/rec/2b");
  const json::Value row = store->query("SELECT * FROM deliberations WHERE run = 'r2'")[0];
  EXPECT_TRUE(row["record"].is_null());
  EXPECT_EQ(row["model"].as_string(), "m2");
  // Rewriting "r2" removed its record, so the search falls back to the run before it.
  EXPECT_EQ(store->lastRecord("c"), "first");
  // Still four recordings: the second "r2" replaced the first instead of adding a row.
  EXPECT_EQ(store->allRecordings().size(), 4u);
}

}  // namespace
}  // namespace kelvo::app
