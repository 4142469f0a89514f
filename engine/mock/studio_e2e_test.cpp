// studio_e2e_test.cpp: the writing studio end to end on the scripted mock
// engine: every operation's event stream, its failures and stop, the
// critique's quotes, combine's note batches, seeds, and studio requests
// through the kelvo-engine program.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "engine/mock/e2e_testing.h"
#include "engine/protocol/engine_process_testing.h"
#include "engine/protocol/json/json.h"
#include "engine/runtime/request.h"
#include "engine/runtime/studio/studio_request.h"

namespace kelvo {
namespace {
using e2e::MockRun;
using e2e::of_type;
using runtime::StudioRequest;

const char kDocument[] =
    "# Garden notes\n"
    "Compost needs air and water in equal measure. A heap that stays wet turns sour quickly.\n"
    "Turn the pile every week and the smell goes away. Brown leaves balance green scraps.\n";

// g++ 12 at -O3 warns falsely (-Wrestrict) on the literal assignments below,
// inlined from std::string::_M_replace; the warning is off for this maker only.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
StudioRequest request(const std::string& op, std::size_t voices = 2) {
  StudioRequest r;
  r.run = "s-1";
  r.op = op;
  r.brief = "A short guide to composting at home for beginners";
  r.document = kDocument;
  r.before = "Compost needs air and water in equal measure. ";
  r.after = " Brown leaves balance green scraps.";
  r.target = "A heap that stays wet turns sour quickly.";
  r.instruction = "Keep it friendly";
  const char* names[] = {"Editor", "Teacher", "Gardener", "Skeptic", "Chef"};
  for (std::size_t i = 0; i < voices; ++i) {
    r.voices.push_back({"v" + std::to_string(i + 1), names[i % 5], "Be plain."});
  }
  if (op == "combine") {
    r.voices.clear();
    r.drafts = {{"First", "Compost needs air. Turn it weekly."},
                {"Second", "Keep the heap damp, not wet, and balance browns with greens."}};
  }
  return r;
}
#pragma GCC diagnostic pop

// One letter per event: the shape of a stream as a string a pattern can match.
std::string shape(const std::vector<json::Value>& events) {
  static const std::pair<const char*, char> kLetters[] = {
      {"warning", 'W'},     {"studio.start", 'S'},      {"studio.delta", 'D'},
      {"studio.branch", 'B'}, {"studio.suggestion", 'G'}, {"studio.checked", 'C'},
      {"studio.note", 'N'},  {"studio.result", 'R'},     {"stopped", 'X'},
      {"error", 'E'}};
  std::string out;
  for (const json::Value& e : events) {
    char letter = '?';
    for (const auto& [type, l] : kLetters) {
      if (e["type"].as_string() == type) letter = l;
    }
    out += letter;
  }
  return out;
}

// The concatenated studio.delta pieces of branch `id`, and their token count.
std::pair<std::string, std::int64_t> streamed(const std::vector<json::Value>& events,
                                              std::int64_t id) {
  std::pair<std::string, std::int64_t> out{"", 0};
  for (const json::Value& d : of_type(events, "studio.delta")) {
    if (d["id"].as_int(-1) != id) continue;
    out.first += d["text"].as_string();
    out.second += d["n"].as_int(0);
  }
  return out;
}

std::string trimmed(const std::string& s) {
  std::size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

TEST(StudioOnMock, EveryOperationStreamsItsEventsAndEndsWithItsResult) {
  struct Case {
    const char* op;
    std::size_t voices;
    const char* pattern;  // of `shape`
    std::int64_t branches;
    bool check = true;
  };
  const Case cases[] = {
      {"compose", 3, "SD+BBBR", 3},
      {"continue", 2, "SD+BBR", 2},
      {"rewrite", 2, "SD+BBR", 2},
      {"react", 2, "SD+BBR", 2},
      {"critique", 2, "S[DG]+BBCR", 2},
      {"critique", 2, "S[DG]+BBR", 2, false},  // unchecked: no studio.checked
      {"combine", 0, "SN+D+BR", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.op) + (c.check ? "" : ", unchecked"));
    MockRun m("{}");
    StudioRequest r = request(c.op, c.voices);
    r.check = c.check;
    const std::vector<json::Value> events = m.studio(r);
    const std::string s = shape(events);
    EXPECT_TRUE(std::regex_match(s, std::regex(c.pattern))) << s;
    ASSERT_FALSE(events.empty());
    const json::Value& result = events.back();
    ASSERT_EQ(result["type"].as_string(), "studio.result") << result.dump();
    EXPECT_EQ(result["op"].as_string(), c.op);
    EXPECT_EQ(events.front()["op"].as_string(), c.op);
    for (const json::Value& e : events) EXPECT_EQ(e["run"].as_string(), "s-1") << e.dump();

    // Each branch report agrees with what was streamed for it and with the
    // result's list; every branch wrote.
    const std::vector<json::Value> reports = of_type(events, "studio.branch");
    ASSERT_EQ(static_cast<std::int64_t>(reports.size()), c.branches);
    ASSERT_EQ(static_cast<std::int64_t>(result["branches"].size()), c.branches);
    std::int64_t written = 0;
    for (std::size_t i = 0; i < reports.size(); ++i) {
      const json::Value& b = reports[i];
      const json::Value& listed = result["branches"][i];
      SCOPED_TRACE(b.dump());
      EXPECT_EQ(b["status"].as_string(), "ok");
      EXPECT_EQ(listed["id"].as_int(-1), b["id"].as_int(-2));
      EXPECT_EQ(listed["tokens"].as_int(-1), b["tokens"].as_int(-2));
      const auto [text, n] = streamed(events, b["id"].as_int(-1));
      EXPECT_EQ(n, b["tokens"].as_int(-1));
      written += n;
      if (std::string(c.op) == "critique") {
        EXPECT_EQ(listed.find("text"), nullptr);
        EXPECT_EQ(listed["edits"].as_int(-1), b["edits"].as_int(-2));
      } else {
        EXPECT_FALSE(b["text"].as_string().empty());
        EXPECT_EQ(listed["text"].as_string(), b["text"].as_string());
        // The reported text is what was streamed, trimmed, unless a limit cut it.
        if (b.find("cut") == nullptr) {
          EXPECT_EQ(b["text"].as_string(), trimmed(text));
        }
      }
    }
    if (std::string(c.op) != "critique" && std::string(c.op) != "combine") {
      EXPECT_EQ(result["written_tokens"].as_int(-1), written);
    }
    for (const json::Value& suggestion : result["suggestions"].items()) {
      EXPECT_EQ(suggestion["p"].is_number(), c.check) << suggestion.dump();
    }
    EXPECT_GT(result["shared_tokens"].as_int(0), 0);
    EXPECT_EQ(m.held_sequences(), 0);
  }
}

TEST(StudioOnMock, RequestAndCapacityFailuresEndWithOneErrorBeforeAnyStart) {
  struct Case {
    const char* name;
    const char* options;
    StudioRequest request;
    const char* code;
    const char* message;
  };
  StudioRequest capital = request("compose");
  capital.op = "Compose";
  StudioRequest one_draft = request("combine");
  one_draft.drafts.resize(1);
  StudioRequest huge = request("critique");
  for (int i = 0; i < 40; ++i) huge.document += kDocument;
  const Case cases[] = {
      {"unknown operation", "{}", capital, "bad_request", "Unknown studio operation."},
      {"one draft", "{}", one_draft, "bad_request", "Combine needs at least two drafts."},
      {"too long", R"({"context": 1024})", huge, "too_long",
       "The document is too long for this model: shorten it, or work on a part of it."},
      {"one sequence", R"({"max_sequences": 1})", request("compose"), "no_room",
       "There is not enough memory free for the studio right now."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MockRun m(c.options);
    const std::vector<json::Value> events = m.studio(c.request);
    ASSERT_EQ(events.size(), 1u) << e2e::dump_all(events);
    EXPECT_EQ(events[0]["type"].as_string(), "error");
    EXPECT_EQ(events[0]["code"].as_string(), c.code);
    EXPECT_EQ(events[0]["message"].as_string(), c.message);
    EXPECT_EQ(events[0]["stage"].as_string(), "studio");
    EXPECT_EQ(m.delib->current_run(), "");
    EXPECT_EQ(m.held_sequences(), 0);
  }
}

// The shared prompt may take all but 416 tokens of the context, not one more.
TEST(StudioOnMock, SharedPromptFitsWith416TokensToSpare) {
  const StudioRequest r = request("compose");
  MockRun probe("{}");
  const std::vector<json::Value> first = probe.studio(r);
  ASSERT_EQ(first.front()["type"].as_string(), "studio.start") << e2e::dump_all(first);
  const std::int64_t shared = first.front()["shared_tokens"].as_int(0);
  struct Case {
    std::int64_t context;
    const char* closing;
    const char* code;
  };
  const Case cases[] = {{shared + 416, "studio.result", ""}, {shared + 415, "error", "too_long"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.context);
    MockRun m("{\"context\": " + std::to_string(c.context) + "}");
    const std::vector<json::Value> events = m.studio(r);
    EXPECT_EQ(events.back()["type"].as_string(), c.closing) << e2e::dump_all(events);
    EXPECT_EQ(events.back()["code"].as_string(), c.code);
    EXPECT_EQ(m.held_sequences(), 0);
  }
}

TEST(StudioOnMock, FewerSequencesThanVoicesWarnsAndRunsTheFirstOnes) {
  MockRun m(R"({"max_sequences": 3})");
  const std::vector<json::Value> events = m.studio(request("compose", 4));
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[0]["type"].as_string(), "warning");
  EXPECT_EQ(events[0]["code"].as_string(), "fewer_branches");
  EXPECT_EQ(events[0]["message"].as_string(), "Memory allows 2 at once; the rest were left out.");
  EXPECT_EQ(events[0]["detail"].as_string(), "4 asked, 2 run");
  EXPECT_EQ(events[1]["branches"].size(), 2u);
  EXPECT_EQ(events.back()["type"].as_string(), "studio.result");
  EXPECT_EQ(m.held_sequences(), 0);
}

// The kept run of the last deliberation holds sequences; a studio run that
// needs them ends it instead of refusing for want of room.
TEST(StudioOnMock, KeptDeliberationGivesWayToTheStudio) {
  MockRun m(R"({"max_sequences": 6})");
  runtime::Request ask;
  ask.run = "d-1";
  ask.message = "Should we compost at home or use the city bins this year?";
  ask.effort = "balanced";
  ask.max_lines = 2;
  const std::vector<json::Value> deliberated = m.deliberate(ask);
  ASSERT_EQ(deliberated.back()["type"].as_string(), "result") << e2e::dump_all(deliberated);
  ASSERT_TRUE(m.delib->has_kept("d-1"));
  // Fewer free than the five voices want, and a shared prompt besides.
  ASSERT_LE(m.engine->free_sequences(), 5);

  const std::vector<json::Value> events = m.studio(request("compose", 5));
  ASSERT_EQ(events.back()["type"].as_string(), "studio.result") << e2e::dump_all(events);
  EXPECT_EQ(events.front()["type"].as_string(), "studio.start");
  EXPECT_EQ(events.back()["branches"].size(), 5u);
  EXPECT_FALSE(m.delib->has_kept("d-1"));
  EXPECT_EQ(m.held_sequences(), 0);
}

// A stop asked for at the first streamed piece ends every operation with
// `stopped`, its branches as far as they got, and nothing held.
TEST(StudioOnMock, StopEndsWithStoppedAndReleasesEverything) {
  for (const char* op : {"compose", "continue", "rewrite", "react", "critique", "combine"}) {
    SCOPED_TRACE(op);
    MockRun m("{}");
    m.on_event = [&m](const json::Value& ev) {
      if (ev["type"].as_string() == "studio.delta" || ev["type"].as_string() == "studio.note") {
        m.delib->request_stop("");
      }
    };
    const std::vector<json::Value> events = m.studio(request(op));
    ASSERT_FALSE(events.empty());
    const json::Value& last = events.back();
    EXPECT_EQ(last["type"].as_string(), "stopped") << e2e::dump_all(events);
    EXPECT_EQ(last["op"].as_string(), op);
    EXPECT_TRUE(last["branches"].is_array());
    EXPECT_EQ(last.find("suggestions") != nullptr, std::string(op) == "critique");
    EXPECT_TRUE(of_type(events, "studio.result").empty());
    EXPECT_EQ(m.delib->current_run(), "");
    EXPECT_EQ(m.held_sequences(), 0);
  }
}

// A suggestion's `find` must name a passage of the document that the
// application can locate: its `occurrence`-th occurrence (overlaps counted)
// begins at a word start.
bool at_word_start(const std::string& doc, std::size_t pos) {
  if (pos == 0) return true;
  const unsigned char before = static_cast<unsigned char>(doc[pos - 1]);
  return std::isspace(before) || std::strchr("*/[\"'(_`", before) != nullptr;
}

TEST(StudioOnMock, CritiqueFindsAreExactQuotesAtWordStarts) {
  // Sentences with CJK text and guillemets: the copy is made of multi-byte
  // tokens, and every streamed piece must still be whole characters.
  const std::string mixed =
      "堆肥 需要空气和水，也需要时间。\n翻堆 每周一次就好，气味会消失。\n"
      "Compost «needs» air and water in equal measure. A heap that stays wet turns sour.";
  struct Case {
    const char* options;
    std::int32_t max_edits;
    std::string document;
  };
  const Case cases[] = {{"{}", 3, kDocument},
                        {R"({"studio_edits": 5})", 5, kDocument},
                        {R"({"studio_edits": 4})", 2, kDocument},
                        {R"({"studio_edits": 5})", 3, mixed}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.options) + " " + c.document.substr(0, 12));
    MockRun m(c.options);
    StudioRequest r = request("critique", 3);
    r.max_edits = c.max_edits;
    r.document = c.document;
    const std::vector<json::Value> events = m.studio(r);
    ASSERT_EQ(events.back()["type"].as_string(), "studio.result") << e2e::dump_all(events);
    for (const json::Value& e : events) EXPECT_EQ(e2e::invalid_string(e), nullptr) << e.dump();
    const std::vector<json::Value> suggestions = of_type(events, "studio.suggestion");
    EXPECT_FALSE(suggestions.empty());
    const json::Value& listed = events.back()["suggestions"];
    ASSERT_EQ(listed.size(), suggestions.size());
    for (std::size_t i = 0; i < suggestions.size(); ++i) {
      const json::Value& s = suggestions[i];
      SCOPED_TRACE(s.dump());
      const std::string& find = s["find"].as_string();
      ASSERT_GT(find.size(), 2u);
      std::size_t pos = std::string::npos;
      for (std::int64_t k = 0, from = 0; k <= s["occurrence"].as_int(-1); ++k) {
        pos = r.document.find(find, from);
        if (pos == std::string::npos) break;
        from = static_cast<std::int64_t>(pos) + 1;
      }
      ASSERT_NE(pos, std::string::npos);
      EXPECT_TRUE(at_word_start(r.document, pos));
      EXPECT_EQ(listed[i]["id"].as_string(), s["id"].as_string());
      EXPECT_EQ(listed[i]["find"].as_string(), find);
      // Checked: every suggestion has a score.
      EXPECT_TRUE(listed[i]["p"].is_number());
    }
    std::int64_t per_critic = 0;
    for (const json::Value& b : of_type(events, "studio.branch")) {
      EXPECT_LE(b["edits"].as_int(0), c.max_edits);
      per_critic += b["edits"].as_int(0);
    }
    EXPECT_EQ(per_critic, static_cast<std::int64_t>(suggestions.size()));
    EXPECT_EQ(m.held_sequences(), 0);
  }
}

// A critic quoting a sentence the document lacks can only copy what the
// document holds: whatever it writes is still a quote, or is dropped.
TEST(StudioOnMock, MisquotingCriticStillQuotesTheDocument) {
  MockRun m(R"({"studio_misquote": true})");
  const StudioRequest r = request("critique", 2);
  const std::vector<json::Value> events = m.studio(r);
  ASSERT_EQ(events.back()["type"].as_string(), "studio.result") << e2e::dump_all(events);
  for (const json::Value& s : of_type(events, "studio.suggestion")) {
    EXPECT_NE(r.document.find(s["find"].as_string()), std::string::npos) << s.dump();
  }
  EXPECT_EQ(m.held_sequences(), 0);
}

TEST(StudioOnMock, CombineNotesComeInBatchesAndTheSynthesisKeepsItsBudget) {
  struct Case {
    std::size_t drafts;
    const char* options;
    std::int32_t max_tokens;
    std::int64_t budget;
  };
  const Case cases[] = {
      {2, "{}", 0, 900},
      {5, R"({"max_sequences": 3})", 0, 900},  // notes two at a time
      {8, R"({"max_sequences": 4})", 24, 24},  // three at a time, a small budget
      {8, "{}", 0, 900},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.drafts) + " drafts, " + c.options);
    MockRun m(c.options);
    StudioRequest r = request("combine");
    r.drafts.clear();
    for (std::size_t i = 0; i < c.drafts; ++i) {
      r.drafts.push_back({"Draft " + std::to_string(i + 1),
                          "Version " + std::to_string(i + 1) + " says compost needs air."});
    }
    r.max_tokens = c.max_tokens;
    const std::vector<json::Value> events = m.studio(r);
    ASSERT_EQ(events.back()["type"].as_string(), "studio.result") << e2e::dump_all(events);
    const json::Value& result = events.back();
    const std::vector<json::Value> notes = of_type(events, "studio.note");
    ASSERT_EQ(notes.size(), c.drafts);
    ASSERT_EQ(result["notes"].size(), c.drafts);
    for (std::size_t i = 0; i < notes.size(); ++i) {
      EXPECT_EQ(notes[i]["id"].as_int(0), static_cast<std::int64_t>(i + 1));
      EXPECT_EQ(notes[i]["name"].as_string(), r.drafts[i].name);
      EXPECT_FALSE(notes[i]["text"].as_string().empty());
      EXPECT_EQ(result["notes"][i]["text"].as_string(), notes[i]["text"].as_string());
    }
    const json::Value& branch = result["branches"][0];
    EXPECT_EQ(branch["id"].as_int(-1), 0);
    EXPECT_EQ(branch["voice"].as_string(), "combined");
    EXPECT_EQ(branch["name"].as_string(), "Combined");
    EXPECT_GT(branch["tokens"].as_int(0), 0);
    EXPECT_LE(branch["tokens"].as_int(0), c.budget);
    EXPECT_EQ(result["text"].as_string(), branch["text"].as_string());
    EXPECT_FALSE(result["text"].as_string().empty());
    // Every note fork and the synthesis were spared the shared prompt.
    EXPECT_EQ(result["saved_tokens"].as_int(-1),
              result["shared_tokens"].as_int(0) * static_cast<std::int64_t>(c.drafts));
    EXPECT_EQ(m.held_sequences(), 0);
  }
}

// A request's seed, or without one the seed made from its run id and texts,
// fixes every event but the times.
TEST(StudioOnMock, SameSeedSameEvents) {
  struct Case {
    const char* op;
    std::uint64_t seed;
  };
  const Case cases[] = {{"compose", 7}, {"critique", 7}, {"combine", 7}, {"compose", 0},
                        {"critique", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " seed " + std::to_string(c.seed));
    StudioRequest r = request(c.op);
    r.seed = c.seed;
    MockRun first("{}");
    MockRun second("{}");
    const std::string a = e2e::dump_all(first.studio(r));
    EXPECT_EQ(a, e2e::dump_all(second.studio(r)));
    // The seed is the request's own (or its texts'), so a second run on the
    // same engine repeats it too.
    EXPECT_EQ(a, e2e::dump_all(first.studio(r)));
  }
}

// Two studio requests one after the other: the closing event of the first
// gives the busy flag back, so the second is accepted at once.
TEST(StudioOverPipe, StudioRequestsRunEndToEnd) {
  struct Case {
    const char* request;
    const char* pattern;  // of `shape`
  };
  const Case cases[] = {
      {R"({"cmd":"studio","id":2,"run":"p-1","op":"critique","max_edits":2,)"
       R"("document":"Compost needs air and water in equal measure. A heap that stays wet turns sour.",)"
       R"("voices":[{"id":"c1","name":"Editor","instruction":"Be plain."}]})",
       "S[DG]+BCR"},
      {R"({"cmd":"studio","id":3,"run":"p-2","op":"compose","brief":"A note on compost",)"
       R"("voices":[{"id":"a","name":"Editor","instruction":""},{"id":"b","name":"Teacher","instruction":""}]})",
       "SD+BBR"},
  };
  testing::EngineProcess engine({"--mock"});
  ASSERT_TRUE(engine.send(R"({"cmd":"load","id":1})"));
  std::string text;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(engine.read_frame(text));
  ASSERT_EQ(json::parse_or_null(text)["type"].as_string(), "load.done") << text;

  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    const json::Value sent = json::parse_or_null(c.request);
    ASSERT_TRUE(engine.send(c.request));
    ASSERT_TRUE(engine.read_frame(text));
    const json::Value reply = json::parse_or_null(text);
    EXPECT_EQ(reply["id"].as_int(0), sent["id"].as_int(-1)) << text;
    EXPECT_TRUE(reply["ok"].as_bool(false)) << text;
    std::vector<json::Value> events;
    while (engine.read_frame(text)) {
      events.push_back(json::parse_or_null(text));
      const std::string type = events.back()["type"].as_string();
      if (type == "studio.result" || type == "error" || type == "stopped") break;
    }
    ASSERT_FALSE(events.empty());
    EXPECT_TRUE(std::regex_match(shape(events), std::regex(c.pattern))) << e2e::dump_all(events);
    for (const json::Value& e : events) {
      EXPECT_EQ(e["run"].as_string(), sent["run"].as_string()) << e.dump();
    }
    EXPECT_EQ(events.back()["op"].as_string(), sent["op"].as_string());
  }
  engine.close_input();
  EXPECT_TRUE(engine.read_end());
  EXPECT_EQ(engine.wait(), 0);
}

}  // namespace
}  // namespace kelvo
