/*
 * Checks a folder-fed audio source from the parser up to the running thread. The parser tests hand
 * parse_feed_wav bytes built in memory, so they can hold headers that a normal writer would not
 * produce. The scan tests drive a Feed by hand: write a file, set its age, call take_next, look at
 * current, then call finish, which logs the end and renames the file. The pump tests reuse that
 * folder fixture but start the real thread and compare what reaches a capture sink. Results are
 * read from outside: the file names in the folder, the lines of feed.log and the text on stderr.
 */
#include "voice/speech/feed/feed.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "voice/engine/audio/samples.h"
#include "voice/engine/audio/test_support.h"

namespace kelvo::feed {
namespace {

namespace pa = platform::audio;
namespace fs = std::filesystem;
using audio::testing::FileHostTest;

// Little-endian WAV bytes built piece by piece, for files the writer of the
// sound-file device would never make.
struct Bytes {
  std::vector<std::uint8_t> b;
  // Each method returns the object itself, so a whole file can be written as one chained
  // expression. strlen stops at the first zero, so zero bytes have to go through byte, u16 or u32.
  Bytes& text(const char* s) {
    b.insert(b.end(), s, s + std::strlen(s));
    return *this;
  }
  Bytes& byte(std::uint8_t v) {
    b.push_back(v);
    return *this;
  }
  // Low byte first: 16000 is 0x3E80 and is stored as 80 3E.
  Bytes& u16(std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    return *this;
  }
  // The low half goes first, which keeps the whole number little-endian: 100000 is 0x000186A0 and
  // is stored as A0 86 01 00.
  Bytes& u32(std::uint32_t v) { return u16(static_cast<std::uint16_t>(v)).u16(static_cast<std::uint16_t>(v >> 16)); }
  // The RIFF size stays 0 in every row, so the accepted files also show that the parser does not
  // depend on it.
  Bytes& riff() { return text("RIFF").u32(0).text("WAVE"); }
  // Sixteen bytes of format: code, channels, rate, byte rate, block size and bits. Byte rate and
  // block size are left 0, and the accepted files show that the parser works without them.
  Bytes& fmt(std::uint16_t code, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits) {
    return text("fmt ").u32(16).u16(code).u16(channels).u32(rate).u32(0).u16(0).u16(bits);
  }
  // size_field is written as given and never compared with the samples, so a row can claim more
  // bytes than it holds, or 0.
  Bytes& data(std::uint32_t size_field, std::vector<std::int16_t> samples) {
    text("data").u32(size_field);
    for (std::int16_t s : samples) u16(static_cast<std::uint16_t>(s));
    return *this;
  }
};

// The reason is compared word for word, because it ends up in the message shown to the user. The
// rate rows use 7999 and 192001, so loosening either limit to take them in fails here. Samples
// placed before their format are refused even though a format follows. A LIST chunk that claims
// 100 bytes past the end has no error of its own: the search simply ends without samples.
TEST(FeedWavParse, RefusalsAndTheirReasons) {
  struct Row {
    const char* name;
    Bytes bytes;
    std::string reason;
  } rows[] = {
      {"short", Bytes().text("RIFF"), "it is not a WAV file"},
      {"not WAVE", Bytes().text("RIFF").u32(0).text("AVI "), "it is not a WAV file"},
      {"8-bit", Bytes().riff().fmt(1, 1, 16000, 8).data(2, {0}), "its samples are 8-bit, not 16-bit"},
      {"float", Bytes().riff().fmt(3, 1, 16000, 32).data(4, {0, 0}), "it is not PCM (format 3)"},
      {"three channels", Bytes().riff().fmt(1, 3, 16000, 16).data(6, {0, 0, 0}),
       "it has 3 channels, not one or two"},
      {"rate too low", Bytes().riff().fmt(1, 1, 7999, 16).data(2, {0}), "its rate is 7999 Hz"},
      {"rate too high", Bytes().riff().fmt(1, 1, 192001, 16).data(2, {0}), "its rate is 192001 Hz"},
      {"format cut short by its size",
       Bytes().riff().text("fmt ").u32(14).u16(1).u16(1).u32(16000).u32(0).u16(0),
       "its format is cut short"},
      {"format cut short by the file", Bytes().riff().text("fmt ").u32(16).u16(1).u16(1),
       "its format is cut short"},
      {"samples before their format", Bytes().riff().data(2, {0}).fmt(1, 1, 16000, 16),
       "its samples come before their format"},
      {"no data chunk", Bytes().riff().fmt(1, 1, 16000, 16), "it has no samples"},
      {"a chunk runs past the end", Bytes().riff().fmt(1, 1, 16000, 16).text("LIST").u32(100),
       "it has no samples"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    FeedWav w;
    std::string reason;
    EXPECT_FALSE(parse_feed_wav(r.bytes.b, w, reason));
    EXPECT_EQ(reason, r.reason);
  }
}

// Samples are divided by 32768, so 16384 becomes 0.5 and -8192 becomes -0.25. Stereo frames are
// averaged: 16384 and 0 give 0.25. In the last row three 16-bit samples are one whole stereo frame
// and half of another; the half is dropped, leaving a single 0.5.
TEST(FeedWavParse, AcceptedFiles) {
  struct Row {
    const char* name;
    Bytes bytes;
    std::vector<float> samples;
    bool complete;
  } rows[] = {
      {"mono", Bytes().riff().fmt(1, 1, 16000, 16).data(4, {16384, -8192}), {0.5f, -0.25f}, true},
      {"stereo is the mean", Bytes().riff().fmt(1, 2, 48000, 16).data(8, {16384, 0, -16384, -16384}),
       {0.25f, -0.5f}, true},
      {"odd chunk padded, then data",
       Bytes().riff().fmt(1, 1, 16000, 16).text("LIST").u32(3).text("abc").byte(0).data(2, {16384}),
       {0.5f}, true},
      {"extensible with a PCM sub-format",
       Bytes().riff().text("fmt ").u32(40).u16(0xFFFE).u16(1).u32(16000).u32(0).u16(2).u16(16)
           .u16(22).u16(16).u32(0).u16(1).u16(0).u32(0x00100000).u32(0xAA000080).u32(0x719B3800)
           .data(2, {16384}),
       {0.5f}, true},
      {"size field 0: to the end, incomplete", Bytes().riff().fmt(1, 1, 16000, 16).data(0, {16384, 16384}),
       {0.5f, 0.5f}, false},
      {"size beyond the file: whole frames to the end, incomplete",
       Bytes().riff().fmt(1, 2, 16000, 16).data(1000, {16384, 16384, 100}), {0.5f}, false},
  };
  for (Row& r : rows) {
    SCOPED_TRACE(r.name);
    FeedWav w;
    std::string reason;
    ASSERT_TRUE(parse_feed_wav(r.bytes.b, w, reason)) << reason;
    // Exact comparison of floats works here because the expected values are all sums of powers of
    // two.
    EXPECT_EQ(w.samples, r.samples);
    // complete tells whether the data chunk's own size was met by the file. The scan relies on it
    // to decide if a fresh file may already play.
    EXPECT_EQ(w.complete, r.complete);
  }
  // An extensible format whose sub-format is float is refused by that code.
  Bytes ext;
  // The chunk is 26 bytes long, just enough for the first two bytes of the sub-format. The reason
  // must name that code, 3, and not the outer 0xFFFE.
  ext.riff().text("fmt ").u32(26).u16(0xFFFE).u16(1).u32(16000).u32(0).u16(2).u16(16).u16(8)
      .u16(16).u32(0).u16(3).data(2, {1});
  FeedWav w;
  std::string reason;
  EXPECT_FALSE(parse_feed_wav(ext.b, w, reason));
  EXPECT_EQ(reason, "it is not PCM (format 3)");
}

// Scans on the real clock: settling compares file times with it.
class FeedTest : public FileHostTest {
 protected:
  double speed() const override { return 1.0; }
  // The base fixture is set up before its dir_ is used as the parent of the feed folder.
  void SetUp() override {
    FileHostTest::SetUp();
    folder_ = dir_ / "feed";
    fs::create_directories(folder_);
  }

  // The stream is a temporary, so the file is flushed and closed before the path is returned.
  // Writing a name again replaces the content and makes the modification time fresh, so age has to
  // be called after write, not before.
  fs::path write(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    fs::path p = folder_ / name;
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                             static_cast<std::streamsize>(bytes.size()));
    return p;
  }
  fs::path write_pcm(const std::string& name, const std::vector<float>& interleaved,
                     std::uint16_t channels, std::uint32_t rate) {
    fs::path p = folder_ / name;
    std::string error;
    // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that returns
    // a value.
    EXPECT_TRUE(pa::write_wav(p.string(), pa::make_wav(interleaved, channels, rate,
                                                       pa::SampleFormat::i16), error));
    return p;
  }
  // Sets a file's modification time `seconds` from the feed clock's now.
  void age(const fs::path& p, double seconds) {
    // A negative number of seconds gives a time in the future.
    auto t = clock_->wall() - std::chrono::duration_cast<pa::WallTime::duration>(
                                  std::chrono::duration<double>(seconds));
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    // Seconds and the remaining nanoseconds are passed separately: 1700000000250000000 ns becomes
    // 1700000000 s and 250000000 ns. The same value is set for access and for modification.
    struct timespec times[2] = {{ns / 1000000000, ns % 1000000000}, {ns / 1000000000, ns % 1000000000}};
    // A failure here ends only this helper; the calling test carries on with the wrong file time.
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  }
  // feed.log's lines without their time stamps.
  std::vector<std::string> events() {
    // When feed.log does not exist, the loop reads nothing and the result is an empty list.
    std::ifstream in(folder_ / "feed.log");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) {
      // The line is cut at its last space, so a file name that contains spaces stays whole.
      std::size_t last = line.rfind(' ');
      EXPECT_NE(last, std::string::npos);
      EXPECT_GT(std::stoll(line.substr(last + 1)), 1600000000000LL) << line;
      out.push_back(line.substr(0, last));
    }
    return out;
  }

  fs::path folder_;
};

using Strings = std::vector<std::string>;

// b.wav is written first yet a.WAV must play first, so the order comes from the names and not from
// the time of writing.
TEST_F(FeedTest, ScanOrderNamesAndSettling) {
  std::vector<float> tone(1600, 0.25f);
  fs::path b = write_pcm("b.wav", tone, 1, 16000);
  fs::path a = write_pcm("a.WAV", tone, 1, 16000);  // upper-case extension: played
  for (const char* ignored : {".c.wav", "d.wav.txt", "e.wave"}) write_pcm(ignored, tone, 1, 16000);
  fs::create_directories(folder_ / "f.wav");  // not a regular file
  // The entries to be ignored are aged as well, so it cannot be their freshness that keeps them
  // from playing.
  for (const auto& e : fs::directory_iterator(folder_)) age(e.path(), 10);

  Feed feed(folder_, clock_);
  feed.take_next();
  ASSERT_TRUE(feed.current());
  EXPECT_EQ(feed.current()->name, "a.WAV");
  EXPECT_EQ(feed.current()->samples, tone);
  // With false, only an end line is logged. The pump test that stops early shows the additional
  // cut line.
  feed.finish(false);
  feed.take_next();
  ASSERT_TRUE(feed.current());
  EXPECT_EQ(feed.current()->name, "b.wav");
  feed.finish(false);
  feed.take_next();
  // Played files now end in .done, which the scan does not match, so nothing is left to take.
  EXPECT_FALSE(feed.current());
  EXPECT_EQ(events(), (Strings{"start a.WAV", "end a.WAV", "start b.wav", "end b.wav"}));
  EXPECT_TRUE(fs::exists(folder_ / "a.WAV.done"));
  EXPECT_TRUE(fs::exists(folder_ / "b.wav.done"));
  for (const char* ignored : {".c.wav", "d.wav.txt", "e.wave"}) EXPECT_TRUE(fs::exists(folder_ / ignored));
}

TEST_F(FeedTest, ANameThatIsNotUtf8IsLoggedWithReplacements) {
  fs::path p = write_pcm("caf\xE9.wav", std::vector<float>(160, 0.5f), 1, 16000);  // Latin-1
  age(p, 1);
  Feed feed(folder_, clock_);
  feed.take_next();
  ASSERT_TRUE(feed.current());
  // A lone E9 byte is not valid UTF-8, so it is shown as U+FFFD, whose UTF-8 form is EF BF BD.
  EXPECT_EQ(feed.current()->name, "caf\xEF\xBF\xBD.wav");
  feed.finish(false);
  EXPECT_EQ(events(), (Strings{"start caf\xEF\xBF\xBD.wav", "end caf\xEF\xBF\xBD.wav"}));
  EXPECT_TRUE(fs::exists(folder_ / "caf\xE9.wav.done"));  // the file keeps its own bytes
}

TEST_F(FeedTest, AGrowingFileWaitsUntilSettledUnlessItsDataIsComplete) {
  Bytes growing;
  growing.riff().fmt(1, 1, 16000, 16).data(8, {100, 200});  // says 4 samples, holds 2
  fs::path g = write("g.wav", growing.b);
  Bytes zero;
  zero.riff().fmt(1, 1, 16000, 16).data(0, {16384, 16384, 16384});  // size field 0
  fs::path z = write("z.wav", zero.b);
  age(g, 0.0);
  // z.wav is old enough to play at once, so what holds it back in the first scan can only be
  // g.wav, which sorts before it.
  age(z, 10);
  Feed feed(folder_, clock_);
  feed.take_next();
  // Skipping g.wav would let z.wav overtake it, so the scan ends instead of moving on.
  EXPECT_FALSE(feed.current()) << "the scan stops at the growing file";
  // The rest arrives: its data is complete, so it plays although fresh.
  growing.u16(300).u16(400);
  write("g.wav", growing.b);
  age(g, 0.0);
  feed.take_next();
  ASSERT_TRUE(feed.current());
  // The two added samples bring the data to the 8 bytes its size field promised, so the file
  // counts as complete and its age no longer matters.
  EXPECT_EQ(feed.current()->samples.size(), 4u);
  feed.finish(false);
  // The size-0 file, settled, plays to the end of the file.
  feed.take_next();
  ASSERT_TRUE(feed.current());
  EXPECT_EQ(feed.current()->name, "z.wav");
  // A size field of 0 never makes the data complete, so this file could be taken only because it
  // was 10 s old.
  EXPECT_EQ(feed.current()->samples, std::vector<float>(3, 0.5f));
  feed.finish(false);

  // Incomplete and fresh: used once 0.3 s old; a time more than 2 s ahead
  // counts as settled.
  write("h.wav", zero.b);
  age(folder_ / "h.wav", 0.0);
  feed.take_next();
  EXPECT_FALSE(feed.current());
  // 350 ms on a clock of speed 1.0 carries h.wav past the 0.3 s mark.
  clock_->sleep_for(std::chrono::milliseconds(350));
  feed.take_next();
  ASSERT_TRUE(feed.current());
  feed.finish(false);
  write("i.wav", zero.b);
  // Three seconds ahead lies beyond the 2 s allowance. Without that rule, a file with a wrong
  // future time would hold up the folder until the clock caught up.
  age(folder_ / "i.wav", -3.0);
  feed.take_next();
  EXPECT_TRUE(feed.current());
}

TEST_F(FeedTest, RefusedFilesAreSetAsideAndTheScanGoesOn) {
  Bytes eight;
  eight.riff().fmt(1, 1, 16000, 8).data(2, {0});
  write("a.wav", eight.b);
  write_pcm("b.wav", std::vector<float>(160, 0.5f), 1, 16000);
  // A refused file is renamed only once it is settled, so a.wav needs an age too.
  age(folder_ / "a.wav", 1);
  age(folder_ / "b.wav", 1);
  ::testing::internal::CaptureStderr();
  Feed feed(folder_, clock_);
  // A single call does both: it sets a.wav aside and goes on to load b.wav.
  feed.take_next();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "Tevora voice: the feed set a.wav aside: its samples are 8-bit, not 16-bit.\n");
  EXPECT_TRUE(fs::exists(folder_ / "a.wav.bad"));
  ASSERT_TRUE(feed.current());
  EXPECT_EQ(feed.current()->name, "b.wav");
  EXPECT_EQ(events(), (Strings{"bad a.wav", "start b.wav"}));
  // A refused file that is not settled is left alone, and stops the scan.
  feed.finish(false);
  write("c.wav", eight.b);
  // A fresh file that cannot be parsed may still be in the middle of being written, so it has to
  // keep its name until it has settled.
  age(folder_ / "c.wav", 0);
  feed.take_next();
  EXPECT_FALSE(feed.current());
  EXPECT_TRUE(fs::exists(folder_ / "c.wav"));
}

TEST_F(FeedTest, AFailedRenameIsPassedOverForTheRestOfTheProcess) {
  fs::path x = write_pcm("x.wav", std::vector<float>(160, 0.5f), 1, 16000);
  age(x, 1);
  // A file cannot be renamed onto a directory, so finish is certain to fail here.
  fs::create_directories(folder_ / "x.wav.done" / "keep");  // the rename cannot replace it
  fs::create_directories(folder_ / "feed.log");              // nor can the log be written
  ::testing::internal::CaptureStderr();
  Feed feed(folder_, clock_);
  feed.take_next();
  ASSERT_TRUE(feed.current());
  feed.finish(false);
  // x.wav still has its playable name and age. Without the record of failed renames, this call
  // would load it again, and the feed would repeat it endlessly.
  feed.take_next();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(feed.current());
  EXPECT_TRUE(passed_over(x));
  EXPECT_TRUE(fs::exists(x));
  // The system's own text between the parentheses is left unchecked; only the words around it are
  // compared.
  EXPECT_NE(err.find("Tevora voice: the feed could not rename x.wav ("), std::string::npos) << err;
  EXPECT_NE(err.find("); it is passed over.\n"), std::string::npos) << err;
  EXPECT_NE(err.find("Tevora voice: the feed could not write feed.log (Is a directory).\n"),
            std::string::npos)
      << err;
}

// The pump on the fast clock, into a sink with the real canceller.
class PumpTest : public FeedTest {
 protected:
  double speed() const override { return 10.0; }
  // Runs the pump until done holds or limit passes, then stops the thread and collects what it
  // sent. The blocks are read after the join, when no more can arrive, so a wait of zero is enough
  // to drain the channel.
  void run_until(const std::function<bool()>& done, double limit) {
    auto channel = std::make_shared<audio::BlockChannel>(100000);
    auto sink = std::make_shared<audio::CaptureSink>(channel, std::make_shared<echo::SharedCanceller>());
    auto stop = std::make_shared<std::atomic<bool>>(false);
    Started s = start(folder_, stop, sink, clock_);
    ASSERT_TRUE(s.thread.joinable()) << s.error;
    // The outcome is kept and checked only after the join, so a timeout still stops the thread
    // properly.
    bool ok = wait_until(done, limit);
    stop->store(true);
    s.thread.join();
    EXPECT_TRUE(ok);
    while (auto pair = channel->receive_for(std::chrono::milliseconds(0))) {
      ASSERT_EQ(pair->cleaned.size(), pair->raw.size());
      raw_.insert(raw_.end(), pair->raw.begin(), pair->raw.end());
    }
  }
  // The raw stream from the first sample that is not silence.
  std::vector<float> heard() {
    // How much silence comes before a file depends on when the scan picks it up, so it is cut off.
    // Zeros at the start of a file would be cut as well, so test signals must begin with a nonzero
    // sample. An all-silent stream gives an empty result.
    auto first = std::find_if(raw_.begin(), raw_.end(), [](float v) { return v != 0.0f; });
    return {first, raw_.end()};
  }
  // Grows with every run_until call, so a test that runs the pump more than once has to clear it
  // in between.
  std::vector<float> raw_;
};

TEST_F(PumpTest, FilesOfOtherRatesPlayAsSixteenKilohertzMonoFrames) {
  struct Row {
    std::uint16_t channels;
    std::uint32_t rate;
  } rows[] = {{2, 48000}, {1, 44100}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.rate);
    raw_.clear();
    std::vector<float> interleaved, mono;
    // Half a second of sound: 24000 frames at 48000 Hz, 22050 at 44100 Hz.
    for (std::size_t i = 0; i < r.rate / 2; ++i) {
      // A ramp from 1/1024 to 400/1024, which is never zero, so heard finds its true start. Every
      // step is a whole number of 16-bit units, so writing the file loses nothing.
      float v = static_cast<float>(1 + static_cast<int>(i % 400)) / 1024.0f;
      // The right channel is half the left, so playing only one channel instead of the mean would
      // show up in the comparison.
      for (int c = 0; c < r.channels; ++c) interleaved.push_back(c ? v / 2 : v);
      mono.push_back(r.channels == 2 ? (v + v / 2) / 2 : v);
    }
    std::string name = std::string("r").append(std::to_string(r.rate)).append(".wav");
    age(write_pcm(name, interleaved, r.channels, r.rate), 1);
    run_until([&] { return fs::exists(folder_ / (name + ".done")); }, 30);
    // The step through the source is 3 samples at 48000 Hz and 2.75625 at 44100 Hz.
    std::vector<float> want = audio::resample_linear(mono, r.rate / 16000.0);
    std::vector<float> got = heard();
    ASSERT_GE(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) ASSERT_NEAR(got[i], want[i], 1e-6) << i;
    // The pump may go on sending after the file's end, but only silence.
    for (std::size_t i = want.size(); i < got.size(); ++i) ASSERT_EQ(got[i], 0.0f) << i;
  }
  // Both rows share one folder, so the log holds the events of both runs in order.
  EXPECT_EQ(events(), (Strings{"start r48000.wav", "end r48000.wav", "start r44100.wav",
                               "end r44100.wav"}));
}

TEST_F(PumpTest, StoppingInTheMiddleCutsThenEnds) {
  age(write_pcm("long.wav", std::vector<float>(16000 * 20, 0.5f), 1, 16000), 1);
  // The sound lasts 20 s, and the run is stopped as soon as the log has its first line, long
  // before the file is through.
  run_until([&] { return events().size() == 1; }, 15);  // "start"
  // The thread has already been joined, so this pause would only reveal lines that something else
  // still adds to the log.
  clock_->sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(events(), (Strings{"start long.wav", "cut long.wav", "end long.wav"}));
  // A file that was cut off is also marked done, so it will not start again from the beginning.
  EXPECT_TRUE(fs::exists(folder_ / "long.wav.done"));
  EXPECT_FALSE(heard().empty());
}

// An unset or empty variable stays silent. A set one prints a notice and still gives no folder.
// setting keeps its first result for the whole process, so the variable has to be set before its
// first call.
TEST(FeedSetting, OnlyPrintsTheNotice) {
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(read_setting(nullptr), std::nullopt);
  EXPECT_EQ(read_setting(""), std::nullopt);
  std::string quiet = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(quiet, "");
  ::setenv("TEVORA_VOICE_FEED", "/tmp/feed", 1);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(setting(), std::nullopt);
  EXPECT_EQ(setting(), std::nullopt);  // computed once
  std::string notice = ::testing::internal::GetCapturedStderr();
  ::unsetenv("TEVORA_VOICE_FEED");
  // The whole output is compared, so a second notice from the second call would fail the test.
  EXPECT_EQ(notice,
            "Tevora voice: TEVORA_VOICE_FEED is not used: this build has no voice feed. Listening "
            "uses the microphone.\n");
}

}  // namespace
}  // namespace kelvo::feed
