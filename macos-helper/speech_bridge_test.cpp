// The speech bridge and the request loop's concurrency, against the helper
// built with a scripted speech package (scripted_helper_main.cpp) over pipes.
// The package "speaks" text as one sample per byte and "hears" samples back
// as bytes, and logs every call with its arguments.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "macos-helper/HelperKit/sample_text.h"
#include "macos-helper/helper_process_testing.h"

namespace kelvo::helper {
namespace {

using testing::HelperProcess;
using testing::js;
using testing::VoicePack;

// A scripted helper with a log file of its package calls.
class Scripted {
 public:
  // `script` is the JSON script without its "log" key, e.g. R"("fail":{...})".
  explicit Scripted(const std::string& script = "")
      : log_(std::filesystem::temp_directory_path() /
             ("tevora-helper-log-" + std::to_string(::getpid()) + "-" + std::to_string(++count_))),
        helper_(HelperProcess::scripted(),
                {"{" + script + (script.empty() ? "" : ",") + "\"log\":\"" + log_.string() + "\"}"}) {}
  ~Scripted() { std::filesystem::remove(log_); }

  HelperProcess& helper() { return helper_; }

  // Sends one request and returns its reply.
  json::Value call(const std::string& request) {
    helper_.send(request);
    return helper_.reply();
  }

  // The package calls logged so far, one per line.
  std::vector<std::string> log() const {
    std::vector<std::string> lines;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // How many logged calls start with `prefix`.
  int calls(const std::string& prefix) const {
    int n = 0;
    for (const std::string& l : log()) n += l.rfind(prefix, 0) == 0;
    return n;
  }

 private:
  static inline int count_ = 0;
  std::filesystem::path log_;
  HelperProcess helper_;
};

const VoicePack& complete_pack() {
  static const VoicePack* pack =
      new VoicePack({VoicePack::kVocab, VoicePack::kLexicon, VoicePack::kRecogniserVocab});
  return *pack;
}

std::string load_request(int id, const std::string& dir = complete_pack().dir()) {
  return R"({"id":)" + std::to_string(id) + R"(,"op":"speech_load","dir":")" + dir + "\"}";
}

std::string transcribe_request(int id, const std::vector<float>& samples) {
  return R"({"id":)" + std::to_string(id) + R"(,"op":"transcribe","samples":")" + encode(samples) + "\"}";
}

void expect_error(const json::Value& reply, int id, const char* code, const std::string& error) {
  EXPECT_EQ(reply["id"].as_int(0), id) << reply.dump();
  EXPECT_FALSE(reply["ok"].as_bool(true)) << reply.dump();
  EXPECT_EQ(reply["code"].as_string(), code) << reply.dump();
  EXPECT_EQ(reply["error"].as_string(), error) << reply.dump();
}

TEST(SpeechBridge, LoadsBothEnginesWarmsThemAndServesTheOperations) {
  Scripted s;
  const json::Value loaded = s.call(load_request(1));
  ASSERT_TRUE(loaded["ok"].as_bool(false)) << loaded.dump();
  EXPECT_TRUE(loaded["seconds"].is_number());
  EXPECT_GE(loaded["seconds"].as_number(-1), 0.0);
  const std::string dir = complete_pack().dir();
  const std::vector<std::string> expected_log = {
      "set_model_download_base https://models.tevora.invalid/",
      "create_synthesis_manager dir=" + dir + " voice=af_sky language=en-US version=older",
      "initialize",
      "synthesize voice=af_sky speed=1 text=Hello.",
      "load_recogniser_models folder=" + dir + "/parakeet-tdt-0.6b-v3 version=3 encoder=int8",
      "create_recognition_manager",
      "load_models models",
      "make_decoder_state layers=2",
      "transcribe samples=16000 language=none",
  };
  EXPECT_EQ(s.log(), expected_log);

  // Ready: a later load touches nothing, whatever folder it names.
  EXPECT_TRUE(s.call(load_request(2, "/nonexistent")) ["ok"].as_bool(false));
  EXPECT_EQ(s.log().size(), expected_log.size());

  // Synthesis: defaults, given values, and the samples unchanged.
  struct Synth {
    std::string fields;
    std::string logged;
    std::string spoken;
  };
  const Synth synths[] = {
      {R"("text":"hi")", "synthesize voice=af_sky speed=1 text=hi", "hi"},
      {"", "synthesize voice=af_sky speed=1 text=", ""},
      {R"("text":"ok","voice":"bf_emma","speed":1.25)", "synthesize voice=bf_emma speed=1.25 text=ok", "ok"},
      {R"("text":"ok","voice":7,"speed":"fast")", "synthesize voice=af_sky speed=1 text=ok", "ok"},
      {R"("text":"x","speed":2)", "synthesize voice=af_sky speed=2 text=x", "x"},
      {R"("text":"x","speed":1e300)", "synthesize voice=af_sky speed=inf text=x", "x"},  // beyond float
  };
  int id = 10;
  for (const Synth& c : synths) {
    SCOPED_TRACE(c.fields);
    const json::Value r = s.call(R"({"id":)" + std::to_string(++id) + R"(,"op":"synthesize")" +
                                 (c.fields.empty() ? "" : "," + c.fields) + "}");
    ASSERT_TRUE(r["ok"].as_bool(false)) << r.dump();
    EXPECT_EQ(r["id"].as_int(0), id);
    EXPECT_EQ(r["rate"].as_int(0), 24000);
    std::vector<float> expected;
    for (unsigned char ch : c.spoken) expected.push_back(ch);
    EXPECT_EQ(decode(r["samples"].as_string()), expected);
    EXPECT_EQ(s.log().back(), c.logged);
  }

  // Transcription: short input padded with silence to one second, longer
  // input unchanged, a fresh decoder state each time.
  struct Heard {
    std::vector<float> samples;
    std::string text;
    int given;  // samples the recogniser got
  };
  const Heard heard[] = {
      {std::vector<float>(8000, 65.0f), std::string(8000, 'A'), 16000},
      {{}, "", 16000},
      {{104, 105}, "hi", 16000},
      {std::vector<float>(20000, 66.0f), std::string(20000, 'B'), 20000},
  };
  for (const Heard& c : heard) {
    SCOPED_TRACE(c.samples.size());
    const json::Value r = s.call(transcribe_request(++id, c.samples));
    ASSERT_TRUE(r["ok"].as_bool(false)) << r.dump();
    EXPECT_EQ(r["text"].as_string(), c.text);
    EXPECT_EQ(r["confidence"].as_number(0), 0.5);
    EXPECT_EQ(r["duration"].as_number(0), c.given / 16000.0);
    const std::vector<std::string> log = s.log();
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[log.size() - 2], "make_decoder_state layers=2");
    EXPECT_EQ(log.back(), "transcribe samples=" + std::to_string(c.given) + " language=none");
  }

  // Numbers JSON cannot carry arrive as null: the reply is not lost.
  const json::Value odd = s.call(transcribe_request(80, {110, 97, 110}));  // "nan"
  ASSERT_TRUE(odd["ok"].as_bool(false)) << odd.dump();
  EXPECT_TRUE(odd["confidence"].is_null()) << odd.dump();
  EXPECT_TRUE(odd["duration"].is_null()) << odd.dump();

  // A long text round trip: about a megabyte of reply on one line.
  const std::string long_text(250000, 'w');
  const json::Value spoken = s.call(R"({"id":90,"op":"synthesize","text":")" + long_text + "\"}");
  ASSERT_TRUE(spoken["ok"].as_bool(false));
  const json::Value back = s.call(R"({"id":91,"op":"transcribe","samples":")" +
                                  spoken["samples"].as_string() + "\"}");
  EXPECT_EQ(back["text"].as_string(), long_text);
}

// Failures on the way of a load, and the state each leaves.
TEST(SpeechBridge, EachLoadFailureLeavesItsState) {
  struct Case {
    const char* step;              // the package step that fails once
    const char* synthesize_after;  // the code of a synthesize after the failed load ("" = ok)
    const char* transcribe_after;
    int initializations;    // after a second, successful load
    int recogniser_loads;
  };
  const Case cases[] = {
      {"initialize", "not_loaded", "not_loaded", 2, 1},    // Empty: the next load starts over
      {"synthesize", "not_loaded", "not_loaded", 2, 1},    // synthesis warm-up
      {"load_recogniser_models", "", "not_loaded", 1, 2},  // Synthesis ready
      {"load_models", "", "not_loaded", 1, 2},
      {"transcribe", "", "", 1, 1},                        // recogniser warm-up: Ready
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    Scripted s(std::string(R"("fail":{")") + c.step + "\":1}");
    expect_error(s.call(load_request(1)), 1, "failed", std::string("scripted ") + c.step + " failure");
    const std::pair<std::string, const char*> probes[] = {
        {R"({"id":2,"op":"synthesize","text":"a"})", c.synthesize_after},
        {transcribe_request(2, {}), c.transcribe_after},
    };
    for (const auto& [request, code] : probes) {
      const json::Value reply = s.call(request);
      if (*code == '\0') {
        EXPECT_TRUE(reply["ok"].as_bool(false)) << reply.dump();
      } else {
        expect_error(reply, 2, code, "Speech is not loaded");
      }
    }
    // The second load succeeds; only an Empty bridge checks the pack again,
    // so an empty folder is fine once synthesis is ready.
    const VoicePack empty({});
    const bool starts_over = c.initializations == 2;
    const json::Value again = s.call(load_request(4, starts_over ? complete_pack().dir() : empty.dir()));
    EXPECT_TRUE(again["ok"].as_bool(false)) << again.dump();
    EXPECT_EQ(s.calls("initialize"), c.initializations);
    EXPECT_EQ(s.calls("load_recogniser_models"), c.recogniser_loads);
  }
}

TEST(SpeechBridge, PackIsCheckedInOrderBeforeAnyModel) {
  struct Case {
    std::vector<const char*> files;
    const char* first_missing;
  };
  const Case cases[] = {
      {{}, VoicePack::kVocab},
      {{VoicePack::kLexicon, VoicePack::kRecogniserVocab}, VoicePack::kVocab},
      {{VoicePack::kVocab, VoicePack::kRecogniserVocab}, VoicePack::kLexicon},
      {{VoicePack::kVocab, VoicePack::kLexicon}, VoicePack::kRecogniserVocab},
  };
  Scripted s;
  int id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first_missing);
    const VoicePack pack(c.files);
    ++id;
    expect_error(s.call(load_request(id, pack.dir())), id, "missing",
                 std::string("The Core ML voice pack is incomplete: ") + c.first_missing);
  }
  EXPECT_EQ(s.log().size(), 1u);  // only the download address: no model touched
}

// Requests run concurrently: a slow load holds up nothing, and a synthesize
// during the load sees what is set at that moment.
TEST(SpeechBridge, ReplyOrderFollowsCompletionNotArrival) {
  Scripted s(R"("delay_ms":{"initialize":1500})");
  HelperProcess& h = s.helper();
  h.send(load_request(1));
  h.send(R"({"id":2,"op":"status"})");
  h.send(R"({"id":3,"op":"synthesize","text":"early"})");
  std::vector<std::int64_t> order;
  std::vector<json::Value> replies;
  for (int i = 0; i < 3; ++i) {
    replies.push_back(h.reply());
    order.push_back(replies.back()["id"].as_int(0));
  }
  ASSERT_EQ(order.size(), 3u);
  EXPECT_EQ(order.back(), 1) << "the slow load answers last";
  for (const json::Value& r : replies) {
    if (r["id"].as_int(0) == 3) expect_error(r, 3, "not_loaded", "Speech is not loaded");
    if (r["id"].as_int(0) == 1) {
      EXPECT_GE(r["seconds"].as_number(0), 1.5);
    }
  }

  // Once loaded, a slow synthesis is overtaken by a quick one.
  h.send(R"({"id":4,"op":"synthesize","text":"sleep 1000 slow"})");
  h.send(R"({"id":5,"op":"synthesize","text":"quick"})");
  EXPECT_EQ(h.reply()["id"].as_int(0), 5);
  EXPECT_EQ(h.reply()["id"].as_int(0), 4);
}

TEST(SpeechBridge, EndOfInputWaitsForCallsInFlight) {
  Scripted s(R"("delay_ms":{"initialize":800})");
  HelperProcess& h = s.helper();
  h.send(load_request(1));
  h.send(R"({"id":2,"op":"status"})");
  h.close_input();  // both calls still in flight
  const json::Value first = h.reply();
  const json::Value second = h.reply();
  EXPECT_EQ(first["id"].as_int(0), 2);
  EXPECT_EQ(second["id"].as_int(0), 1);
  EXPECT_TRUE(second["ok"].as_bool(false)) << second.dump();
  EXPECT_TRUE(h.output_ends());
  EXPECT_EQ(h.exit_code(), 0);
}

TEST(SpeechBridge, DrainEndsAtItsLimitWithoutTheReply) {
  // The scripted program's drain limit is short; the load would take 20 s.
  Scripted s(R"("delay_ms":{"initialize":20000},"drain_ms":200)");
  HelperProcess& h = s.helper();
  h.send(load_request(1));
  h.send(R"({"id":2,"op":"status"})");
  EXPECT_EQ(h.reply()["id"].as_int(0), 2);
  h.close_input();
  EXPECT_TRUE(h.output_ends());
  EXPECT_EQ(h.exit_code(), 0);
}

// The envelope over handler results and HelperError extras, through the
// scripted program's test rows `echo` and `raise`.
TEST(SpeechBridge, EnvelopeKeysReplaceHandlerKeys) {
  struct Case {
    const char* request;
    const char* reply;
  };
  const Case cases[] = {
      {R"({"id":5,"op":"echo","result":{"id":99,"ok":false,"x":1,"id":98}})", R"({"id":5,"ok":true,"x":1})"},
      {R"({"id":6,"op":"echo","result":{}})", R"({"id":6,"ok":true})"},
      {R"({"id":7,"op":"raise","code":"permission","message":"Not allowed.",
           "extra":{"code":"zzz","which":"screen","error":"e","ok":true,"id":0}})",
       R"({"id":7,"ok":false,"code":"permission","error":"Not allowed.","which":"screen"})"},
      {R"({"id":8,"op":"raise","code":"moved","message":"It moved."})",
       R"({"id":8,"ok":false,"code":"moved","error":"It moved."})"},
  };
  Scripted s;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    std::string request = c.request;
    std::erase(request, '\n');
    const json::Value got = s.call(request);
    const json::Value want = js(c.reply);
    EXPECT_EQ(got.size(), want.size()) << got.dump();
    for (const json::Member& m : want.members()) EXPECT_EQ(got[m.first].dump(), m.second.dump()) << m.first;
  }
}

}  // namespace
}  // namespace kelvo::helper
