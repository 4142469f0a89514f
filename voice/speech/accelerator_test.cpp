// The speech-processor record on files: reading tables, the writer's exact
// bytes, the three updates (which never create a record), the processor
// status after a fault, measuring and the transcript check.
#include "voice/speech/accelerator.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "voice/speech/test_models.h"

namespace kelvo::accelerator {
namespace {

namespace fs = std::filesystem;
using speech::testing::temporary_folder;

// Exercises the record functions first on text in memory and then on files in temporary folders,
// so parsing, exact output and the read-change-rewrite updates are each checked separately. This
// full record, with a pending mark and no fault, is both a parsing case and the starting file for
// the update test. The processor choice outlives a single test because it belongs to the process,
// while the record files are kept apart by folder name.
const char* const kFull =
    R"({"version":"1","recognition":"directml","synthesis":"cpu","measured":{"cpu":{"ms":12.5}},"pending":"speak","fault":false})";

// Binary mode keeps the bytes as they are on disk, so line ends compare exactly. A file that
// cannot be opened gives an empty string.
std::string content_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(SpeechProcessorRecord, Reading) {
  struct Case {
    const char* name;
    std::string text;
    bool valid;
    std::optional<std::string> pending;
  };
  // The invalid rows each break one rule. The two rows with a repeated key differ only in whether
  // the key is known: a second "recognition" rejects the record, a second "x" does not.
  const Case cases[] = {
      {"all keys", kFull, true, "speak"},
      {"keys in another order, other keys ignored",
       R"({"fault":true,"extra":[1],"measured":null,"synthesis":"cpu","recognition":"cpu","version":"2"})", true,
       std::nullopt},
      {"pending null", R"({"version":"1","recognition":"cpu","synthesis":"cpu","measured":{},"pending":null,"fault":false})",
       true, std::nullopt},
      {"no fault", R"({"version":"1","recognition":"cpu","synthesis":"cpu","measured":{}})", false, std::nullopt},
      {"no measured", R"({"version":"1","recognition":"cpu","synthesis":"cpu","fault":false})", false, std::nullopt},
      {"a key twice",
       R"({"version":"1","recognition":"cpu","recognition":"cpu","synthesis":"cpu","measured":{},"fault":false})",
       false, std::nullopt},
      {"an unknown key twice",
       R"({"x":1,"x":2,"version":"1","recognition":"cpu","synthesis":"cpu","measured":{},"fault":false})", true,
       std::nullopt},
      {"fault of the wrong type", R"({"version":"1","recognition":"cpu","synthesis":"cpu","measured":{},"fault":1})",
       false, std::nullopt},
      {"pending of the wrong type",
       R"({"version":"1","recognition":"cpu","synthesis":"cpu","measured":{},"pending":3,"fault":false})", false,
       std::nullopt},
      {"not an object", "[]", false, std::nullopt},
      {"not JSON", "{", false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = parse(c.text);
    // A mismatch ends the whole test here, so later rows do not run; the trace names the row that
    // failed.
    ASSERT_EQ(r.has_value(), c.valid);
    if (r) {
      EXPECT_EQ(r->pending, c.pending);
    }
  }
  const auto full = parse(kFull);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->recognition, "directml");
  // The nested value must survive as it was, which the compact dump shows without the writer's
  // indentation.
  EXPECT_EQ(full->measured.dump(), R"({"cpu":{"ms":12.5}})");
}

TEST(SpeechProcessorRecord, TheWritersBytes) {
  // The fields are given by position, so this line depends on their order in Record. Pending is
  // empty and fault is true, the opposite of kFull.
  Record r{"0.3", "cpu", "directml", json::parse_or_null(R"({"cpu":{"ms":1.5,"runs":[1,2]},"none":{},"list":[]})"),
           std::nullopt, true};
  // The measured value covers nesting, a filled array and both empty containers. The "runs" array
  // is written at depth 3, so its elements are indented by 2 * (3 + 1) = 8 spaces.
  EXPECT_EQ(serialize(r),
            "{\n"
            "  \"version\": \"0.3\",\n"
            "  \"recognition\": \"cpu\",\n"
            "  \"synthesis\": \"directml\",\n"
            "  \"measured\": {\n"
            "    \"cpu\": {\n"
            "      \"ms\": 1.5,\n"
            "      \"runs\": [\n"
            "        1,\n"
            "        2\n"
            "      ]\n"
            "    },\n"
            "    \"none\": {},\n"
            "    \"list\": []\n"
            "  },\n"
            "  \"pending\": null,\n"
            "  \"fault\": true\n"
            "}");
  r.pending = "listen";
  // Neither "a" nor "b" is created by the test, so write has to make both levels.
  const fs::path dir = fs::path(temporary_folder("record")) / "a" / "b";
  write(dir, r);
  EXPECT_EQ(content_of(dir / "speech-processor.json"), serialize(r));
  const auto back = read(dir);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->pending, "listen");
  EXPECT_TRUE(back->fault);
}

TEST(SpeechProcessorRecord, UpdatesChangeOnlyAnExistingRecord) {
  const fs::path none = temporary_folder("record-none");
  mark_pending(none, "speak");
  clear_pending(none);
  EXPECT_FALSE(fs::exists(none / "speech-processor.json"));

  const fs::path dir = temporary_folder("record-updates");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the first update reads it.
  std::ofstream(dir / "speech-processor.json") << kFull;
  // kFull has "speak" pending, so there is a mark to remove and the file really is rewritten.
  clear_pending(dir);
  EXPECT_EQ(read(dir)->pending, std::nullopt);
  // Sets a mark again so that record_fault below has one to clear.
  mark_pending(dir, "listen");
  EXPECT_EQ(read(dir)->pending, "listen");
  EXPECT_FALSE(read(dir)->fault);
  record_fault(dir);
  const auto after = read(dir);
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->fault);
  EXPECT_EQ(after->pending, std::nullopt);
  // By now the file has been rewritten three times, and the measured value must have come through
  // each of them.
  EXPECT_EQ(after->measured.dump(), R"({"cpu":{"ms":12.5}})");
}

TEST(SpeechProcessorRecord, AFaultMakesTheStatusCpuEvenWithoutARecord) {
  // The choice is process-wide and only ever set: this test owns it.
  const fs::path none = temporary_folder("record-fault");
  // The choice is set before the record is looked for, so the status appears although the folder
  // holds no record.
  record_fault(none);
  EXPECT_FALSE(fs::exists(none / "speech-processor.json"));
  const auto status = processor_status();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->dump(), R"({"recognition":"cpu","synthesis":"cpu"})");
}

TEST(SpeechProcessorRecord, MeasuringAndTheTranscriptCheck) {
  int calls = 0;
  // The action counts its own calls: one untimed run and two timed ones make 3.
  const TestResult good = measure([&] { return ++calls > 0; });
  EXPECT_EQ(calls, 3);
  EXPECT_TRUE(good.ok);
  ASSERT_TRUE(good.ms);
  // Zero is allowed because the clock may not advance during so short an action.
  EXPECT_GE(*good.ms, 0.0);
  // Call 1 is the untimed run, calls 2 and 3 the timed ones. measure stops at the first failure,
  // so n equals failing, and a failure at 3 also discards the time already taken at 2.
  for (int failing : {1, 2, 3}) {
    SCOPED_TRACE(failing);
    int n = 0;
    const TestResult bad = measure([&] { return ++n != failing; });
    EXPECT_FALSE(bad.ok);
    EXPECT_FALSE(bad.ms);
    EXPECT_EQ(n, failing);
  }
  // The extra parentheses keep the macro from splitting its argument at the comma inside the
  // braces.
  EXPECT_EQ((TestResult{true, 2.5}).to_json().dump(), R"({"ms":2.5,"ok":true})");
  EXPECT_EQ(TestResult{}.to_json().dump(), R"({"ok":false})");

  struct Case {
    const char* transcript;
    bool passes;
  };
  // The rows cover upper case, both words with nothing else, each word missing in turn, and an
  // empty transcript.
  const Case cases[] = {
      {"Start with RETRIEVAL over your help centre ARTICLES.", true},
      {"retrieval articles", true},
      {"start with retrieval over your help centre", false},
      {"articles only", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.transcript);
    EXPECT_EQ(transcript_passes(c.transcript), c.passes);
  }
}

}  // namespace
}  // namespace kelvo::accelerator
