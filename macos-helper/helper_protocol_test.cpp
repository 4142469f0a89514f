// The helper protocol's envelope, against build/bin/tevora-macos-helper over
// pipes: which lines are answered, the reply keys, and the operations that
// answer on this machine (no Core ML, no on-device model).
#include <sys/utsname.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "macos-helper/helper_process_testing.h"
#include "macos-helper/system_info.h"

namespace kelvo::helper {
namespace {

using testing::HelperProcess;
using testing::js;
using testing::VoicePack;

// The value as JSON text with every object's keys sorted, so replies compare
// whatever order their keys were written in.
std::string canonical(const json::Value& v) {
  if (v.is_array()) {
    std::string out = "[";
    for (const json::Value& e : v.items()) out += (out.size() > 1 ? "," : "") + canonical(e);
    return out + "]";
  }
  if (!v.is_object()) return v.dump();
  std::vector<std::pair<std::string, std::string>> members;
  for (const json::Member& m : v.members()) members.emplace_back(json::Value(m.first).dump(), canonical(m.second));
  std::sort(members.begin(), members.end());
  std::string out = "{";
  for (const auto& [k, value] : members) out += (out.size() > 1 ? "," : "") + k + ":" + value;
  return out + "}";
}

// Everything the helper writes until its output ends, canonical and sorted.
std::vector<std::string> all_replies(HelperProcess& helper) {
  std::vector<std::string> out;
  for (std::string line; helper.line(line);) out.push_back(canonical(js(line)));
  std::sort(out.begin(), out.end());
  return out;
}

std::string unknown_op(const char* id) {
  return canonical(js(std::string(R"({"ok":false,"code":"request","error":"Unknown op","id":)") + id + "}"));
}

TEST(HelperProtocol, AnswersOnlyObjectsWithAnExactIntegerId) {
  HelperProcess helper(HelperProcess::real());
  const char* lines[] = {
      R"({"id":7})",                                   // only an id: Unknown op
      R"({"op":"nope"})",                              // no id
      R"({"id":"7","op":"nope"})",                     // id as text
      R"({"id":1.5,"op":"nope"})",                     // fraction
      R"({"id":-3,"op":"nope"})",                      // negative: answered
      "",                                              // blank line
      "   ",
      R"([{"id":8,"op":"nope"}])",                     // an array
      "{}",
      "not json",
      R"({"id":8,"op":"nope")",                        // cut short
      R"({"id":null,"op":"nope"})",
      R"({"id":9223372036854775808,"op":"nope"})",     // one past the 64-bit range
      R"({"id":-9223372036854775809,"op":"nope"})",
      R"({"id":1e300,"op":"nope"})",
      R"({"id":9223372036854775807,"op":"nope"})",     // the range's ends are fine
      R"({"id":-9223372036854775808,"op":"nope"})",
      R"({"id":70.0,"op":"nope"})",                    // exact integer values
      R"({"id":2e1,"op":"nope"})",
      R"({"id":12,"op":5})",                           // op not a text: the empty name
      R"({"id":13,"op":"Status"})",                    // names compare exactly
      "{\"id\":14,\"op\":\"sta\xfftus\"}",             // invalid UTF-8 is repaired, not dropped
      R"({"id":15,"op":"nope"})",                      // the same id twice: two replies
      R"({"id":15,"op":"nope"})",
      "{\"id\":16,\"op\":\"nope\"}\r",                 // a CRLF line
  };
  for (const char* l : lines) helper.send(l);
  // Nested past the parser's limit: dropped like any line that does not parse.
  helper.send(R"({"id":18,"op":"nope","x":)" + std::string(600, '[') + std::string(600, ']') + "}");
  helper.write(R"({"id":17,"op":"nope"})");  // the last line lacks its line break
  helper.close_input();

  std::vector<std::string> expected;
  for (const char* id : {"7", "-3", "9223372036854775807", "-9223372036854775808", "70", "20", "12", "13",
                         "14", "15", "15", "16", "17"}) {
    expected.push_back(unknown_op(id));
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(all_replies(helper), expected);
  EXPECT_EQ(helper.exit_code(), 0);
}

TEST(HelperProtocol, StatusDescribesThisMachine) {
  HelperProcess helper(HelperProcess::real());
  helper.send(R"({"id":1,"op":"status","neuralEngine":true,"ok":false})");
  const json::Value reply = helper.reply();
  EXPECT_EQ(reply.size(), 5u) << reply.dump();
  EXPECT_EQ(reply["id"].as_int(0), 1);
  EXPECT_TRUE(reply["ok"].as_bool(false));
  EXPECT_TRUE(reply["neuralEngine"].is_bool());
  EXPECT_FALSE(reply["neuralEngine"].as_bool(true));  // not an Apple silicon Mac
  EXPECT_EQ(canonical(reply["appleModel"]), canonical(js(R"({"available":false,"reason":"os"})")));

  const std::string os = reply["os"].as_string();
  EXPECT_EQ(os, os_version());
  utsname u{};
  ASSERT_EQ(::uname(&u), 0);
  EXPECT_NE(os.find(std::string(u.sysname) + " " + u.release), std::string::npos) << os;
  std::ifstream release("/etc/os-release");
  if (release) {
    std::string text((std::istreambuf_iterator<char>(release)), {});
    const std::string pretty = os_release_pretty_name(text);
    EXPECT_EQ(os.rfind(pretty, 0), 0u) << os;
  }
}

// Requests and their exact replies, sent one at a time to one helper.
TEST(HelperProtocol, SpeechAndModelOperationsAnswerWithoutCoreML) {
  const VoicePack complete({VoicePack::kVocab, VoicePack::kLexicon, VoicePack::kRecogniserVocab});
  const VoicePack no_lexicon({VoicePack::kVocab, VoicePack::kRecogniserVocab});
  const VoicePack empty({});
  struct Case {
    std::string request;
    std::string reply;
  };
  const std::string missing = R"("code":"missing","error":"The Core ML voice pack is incomplete: )";
  const std::string not_loaded = R"("code":"not_loaded","error":"Speech is not loaded")";
  const std::string no_samples = R"("code":"request","error":"samples are missing")";
  const Case cases[] = {
      {R"({"op":"speech_load"})", R"({"code":"request","error":"dir is missing")"},
      {R"({"op":"speech_load","dir":5})", R"({"code":"request","error":"dir is missing")"},
      {R"({"op":"speech_load","dir":")" + empty.dir() + "\"}", "{" + missing + VoicePack::kVocab + "\""},
      {R"({"op":"speech_load","dir":")" + no_lexicon.dir() + "\"}", "{" + missing + VoicePack::kLexicon + "\""},
      // A complete pack reaches the speech package, which cannot run here:
      // its own description arrives as "failed".
      {R"({"op":"speech_load","dir":")" + complete.dir() + "\"}",
       R"({"code":"failed","error":"Neural Engine speech synthesis needs Core ML, which this system does not have")"},
      {R"({"op":"synthesize","text":"Hello."})", "{" + not_loaded},
      {R"({"op":"transcribe","samples":""})", "{" + not_loaded},          // empty samples are samples
      {R"({"op":"transcribe","samples":"AACAPw=="})", "{" + not_loaded},
      {R"({"op":"transcribe","samples":"AAAAAAAA"})", "{" + no_samples},  // 6 bytes
      {R"({"op":"transcribe","samples":"AAC*Pw=="})", "{" + no_samples},
      {R"({"op":"transcribe","samples":[0,0]})", "{" + no_samples},
      {R"({"op":"transcribe"})", "{" + no_samples},
      {R"({"op":"respond","prompt":"Hi"})",
       R"({"code":"unavailable","error":"Apple's model needs macOS 26 or later")"},
  };
  HelperProcess helper(HelperProcess::real());
  int id = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    ++id;
    std::string request = c.request;
    request.insert(1, "\"id\":" + std::to_string(id) + ",");
    helper.send(request);
    const std::string expected = c.reply + ",\"id\":" + std::to_string(id) + ",\"ok\":false}";
    EXPECT_EQ(canonical(helper.reply()), canonical(js(expected)));
  }
  helper.close_input();
  EXPECT_TRUE(helper.output_ends());
  EXPECT_EQ(helper.exit_code(), 0);
}

}  // namespace
}  // namespace kelvo::helper
