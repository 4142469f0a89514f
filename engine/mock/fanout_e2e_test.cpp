// fanout_e2e_test.cpp: long answers written in parts, end to end on the
// scripted mock engine: the plan, writers filling and refilling lanes, the
// report in its documented key order, declines with their reason, and seam
// repair of a question written without ASCII spaces or full stops.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "engine/mock/e2e_testing.h"
#include "engine/protocol/json/json.h"
#include "engine/runtime/request.h"

namespace kelvo {
namespace {
using e2e::MockRun;
using e2e::of_type;

const std::vector<std::string> kSuccessKeys = {
    "outline_tokens", "outline_s",     "used",         "form",           "parts",
    "lanes",          "planned_tokens", "part_tokens", "failed_parts",   "writer_tokens",
    "writer_passes",  "writer_rows",   "writing_s",    "writing_tps",    "seams",
    "seam_checks",    "seam_failures", "seam_repairs", "repair_tokens",  "seam_s",
    "seam_check_s",   "total_s"};

runtime::Request long_request(const std::string& message, const std::string& fanout) {
  runtime::Request r;
  r.run = "f-1";
  r.message = message;
  r.fanout = fanout;
  r.effort = "balanced";
  r.seed = 11;
  return r;
}

std::vector<std::string> with_head(std::vector<std::string> head,
                                   const std::vector<std::string>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// Index of the first and one past the last reflect.delta of each part.
std::map<std::int64_t, std::pair<std::size_t, std::size_t>> part_spans(
    const std::vector<json::Value>& events) {
  std::map<std::int64_t, std::pair<std::size_t, std::size_t>> spans;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const json::Value& e = events[i];
    if (e["type"].as_string() != "reflect.delta" || e.find("part") == nullptr) continue;
    auto [it, fresh] = spans.try_emplace(e["part"].as_int(0), i, i + 1);
    if (!fresh) it->second.second = i + 1;
  }
  return spans;
}

TEST(FanoutOnMock, WritersFillAndRefillLanesAndTheReportKeepsItsOrder) {
  struct Case {
    const char* name;
    const char* options;
    const char* effort;  // "quick": a direct answer; else deliberated
    const char* fanout;
    std::int32_t lanes;
    std::int64_t parts;
    std::int64_t lanes_used;
    std::vector<std::string> decision_keys;  // between `mode` and the success keys
    const char* answer_start = "";
  };
  const Case cases[] = {
      {"direct, all lanes", R"({"fanout_parts":4})", "quick", "on", 8, 4, 4, {}},
      {"direct, two lanes", R"({"fanout_parts":5})", "quick", "on", 2, 5, 2, {}},
      {"direct, asked", R"({"fanout_parts":3})", "quick", "auto", 8, 3, 3, {"longform_p"}},
      {"deliberated, two lanes", R"({"fanout_parts":3})", "balanced", "on", 2, 3, 2, {}},
      {"deliberated deep", R"({"fanout_parts":2})", "deep", "auto", 8, 2, 2, {"longform"}},
      {"direct, code", R"({"fanout_form":"code"})", "quick", "on", 8, 3, 3, {},
       "```javascript\nfunction part1() {"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runtime::Options o;
    o.fanout_lanes = c.lanes;
    MockRun m(c.options, o);
    runtime::Request r = long_request("Write a guide to composting at home", c.fanout);
    r.effort = c.effort;
    const std::vector<json::Value> events = m.deliberate(r);
    ASSERT_FALSE(events.empty());
    const json::Value& result = events.back();
    ASSERT_EQ(result["type"].as_string(), "result") << e2e::dump_all(events);
    EXPECT_EQ(result["mode"].as_string(),
              std::string(c.effort) == "quick" ? "direct" : "deliberation");
    const json::Value& report = result["fanout"];
    EXPECT_EQ(e2e::keys_of(report), with_head(with_head({"mode"}, c.decision_keys), kSuccessKeys))
        << report.dump();
    EXPECT_EQ(report["mode"].as_string(), c.fanout);
    EXPECT_TRUE(report["used"].as_bool(false));
    EXPECT_EQ(report["parts"].as_int(0), c.parts);
    EXPECT_EQ(report["lanes"].as_int(0), c.lanes_used);
    EXPECT_EQ(report["failed_parts"].as_int(-1), 0);
    EXPECT_TRUE(result["answer"].as_string().starts_with(c.answer_start)) << result["answer"].dump();

    const std::vector<json::Value> outlines = of_type(events, "outline");
    ASSERT_EQ(outlines.size(), 1u);
    EXPECT_EQ(outlines[0]["parts"].size(), static_cast<std::size_t>(c.parts));
    EXPECT_EQ(outlines[0]["lanes"].as_int(0), std::min<std::int64_t>(c.parts, c.lanes));

    // Every part streamed, after the outline; its pieces add up to its tokens.
    const auto spans = part_spans(events);
    ASSERT_EQ(static_cast<std::int64_t>(spans.size()), c.parts);
    std::int64_t total = 0;
    for (std::int64_t p = 1; p <= c.parts; ++p) {
      SCOPED_TRACE(p);
      ASSERT_TRUE(spans.count(p));
      std::int64_t n = 0;
      for (const json::Value& d : of_type(events, "reflect.delta")) {
        if (d.find("part") != nullptr && d["part"].as_int(0) == p) n += d["n"].as_int(0);
      }
      EXPECT_EQ(n, report["part_tokens"][static_cast<std::size_t>(p - 1)].as_int(-1));
      total += n;
    }
    EXPECT_EQ(total, report["writer_tokens"].as_int(-1));
    // With fewer lanes than parts, a part beyond the lanes starts only once an
    // earlier writer has finished, and the first of them starts while another
    // first writer is still writing (the parts differ in length): a freed
    // lane is refilled at once, not when every writer is done.
    for (std::int64_t p = c.lanes + 1; p <= c.parts; ++p) {
      std::size_t first_end = events.size();
      for (std::int64_t q = 1; q < p; ++q) first_end = std::min(first_end, spans.at(q).second);
      EXPECT_GE(spans.at(p).first, first_end) << "part " << p << " started without a free lane";
    }
    if (c.lanes < c.parts) {
      std::size_t last_end = 0;
      for (std::int64_t q = 1; q <= c.lanes; ++q) last_end = std::max(last_end, spans.at(q).second);
      EXPECT_LT(spans.at(c.lanes + 1).first, last_end) << "the freed lane waited for the others";
    }
    EXPECT_EQ(m.held_sequences(), 0);
  }
}

TEST(FanoutOnMock, AutoDeclinesWithItsReason) {
  struct Case {
    const char* name;
    const char* options;
    const char* message;
    std::vector<std::string> keys;
    const char* reason;
    const char* warning = nullptr;  // the code of a warning the decline gives
  };
  const Case cases[] = {
      {"short question", "{}", "What is two plus two?",
       {"mode", "longform_p", "reason", "used", "decide_s"}, "short"},
      {"plan below the floor", R"({"fanout_parts":2})",
       "Write a guide to composting",
       {"mode", "longform_p", "outline_tokens", "outline_s", "planned_tokens", "used", "reason",
        "decide_s"},
       "below_floor"},
      {"too few sequences", R"({"max_sequences":2})", "Write a guide to composting",
       {"mode", "longform_p", "used", "reason", "decide_s"}, "no_lanes"},
      {"plan without titles", R"({"outline":"empty_title"})", "Write a guide to composting",
       {"mode", "longform_p", "outline_tokens", "outline_s", "error", "used", "reason", "decide_s"},
       "outline", "fanout_fallback"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runtime::Options o;
    o.fanout_floor_tokens = 900;  // two parts plan 300 + 500
    MockRun m(c.options, o);
    runtime::Request r = long_request(c.message, "auto");
    r.effort = "quick";
    const std::vector<json::Value> events = m.deliberate(r);
    ASSERT_FALSE(events.empty());
    const json::Value& result = events.back();
    ASSERT_EQ(result["type"].as_string(), "result") << e2e::dump_all(events);
    const json::Value& report = result["fanout"];
    EXPECT_EQ(e2e::keys_of(report), c.keys) << report.dump();
    EXPECT_EQ(report["reason"].as_string(), c.reason);
    EXPECT_FALSE(report["used"].as_bool(true));
    EXPECT_TRUE(of_type(events, "outline").empty());
    bool warned = false;
    for (const json::Value& w : of_type(events, "warning")) {
      if (c.warning == nullptr || w["code"].as_string() != c.warning) continue;
      warned = true;
      EXPECT_EQ(w["message"].as_string(),
                "The plan for writing the answer in parts was not usable, so I wrote it in one piece.");
      EXPECT_EQ(w["detail"].as_string(), report["error"].as_string());
    }
    EXPECT_EQ(warned, c.warning != nullptr);
    EXPECT_FALSE(result["answer"].as_string().empty()) << result.dump();
    EXPECT_EQ(m.held_sequences(), 0);
  }
}

// A question in Chinese has no ASCII spaces or full stops; its answer goes
// through the seam checks and the repair of the failing seam (parts without
// headings, so the join is repairable), and every event and the answer stay
// valid UTF-8.
TEST(FanoutOnMock, CjkQuestionThroughSeamRepairStaysValidUtf8) {
  for (const char* effort : {"quick", "balanced"}) {
    SCOPED_TRACE(effort);
    MockRun m(R"({"fanout_parts":3,"seam_fail":1,"part_headings":false})");
    runtime::Request r = long_request("请写一份关于在家堆肥的完整指南，分步骤说明每个环节", "on");
    r.effort = effort;
    const std::vector<json::Value> events = m.deliberate(r);
    ASSERT_FALSE(events.empty());
    for (const json::Value& e : events) {
      const std::string* bad = e2e::invalid_string(e);
      EXPECT_EQ(bad, nullptr) << e["type"].as_string() << ": " << (bad ? *bad : "");
    }
    const json::Value& result = events.back();
    ASSERT_EQ(result["type"].as_string(), "result") << e2e::dump_all(events);
    EXPECT_TRUE(e2e::valid_utf8(result["answer"].as_string()));
    const json::Value& report = result["fanout"];
    EXPECT_TRUE(report["used"].as_bool(false)) << report.dump();
    EXPECT_GE(report["seam_failures"].as_int(0), 1) << report.dump();
    EXPECT_EQ(report["seam_repairs"].as_int(0), 1) << report.dump();
    EXPECT_EQ(m.held_sequences(), 0);
  }
}

}  // namespace
}  // namespace kelvo
