// voice_front_end_bench: answer sentences (prices, units, versions, brand
// words, unknown words) through the phonemiser, with a generated lexicon of
// the shipped size (~10 MB of JSON, about 250,000 entries) and the
// pronunciation model on the random-weight graphs of the shipped sizes
// (scripts/make_voice_bench_models).
//
//   sentence  time per sentence against its spoken length at 13.5 letters a
//             second, with the model's word cache warm (the corpus is run
//             once before timing): target <= 0.01.
//   lexicon   Phonemiser::load (read, parse, convert; the model's session is
//             not part of it) against reading and parsing the same file with
//             RapidJSON in the same run: target <= 2.
//
// Each figure is the median of its runs after a warm-up; the two lexicon
// loads take turns within each run.
//
//   bench_voice_front_end [runs]
#include <rapidjson/document.h>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench/median_time.h"
#include "engine/protocol/json/unicode.h"
#include "platform/crypto/sha256.h"
#include "voice/speech/pronunciation_model.h"
#include "voice/speech/text/phonemiser.h"

namespace {

using kelvo::bench::median_ms;

using Clock = std::chrono::steady_clock;
using namespace kelvo;

std::string read_bytes(const std::string& path) {
  std::string out;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
  }
  return out;
}

const char* const kCorpus[] = {
    "The new plan costs $1,234.56 a year, or $20/mo if you pay monthly.",
    "Downloads run at 40 MB/s, so the 5 GB model is ready in about 2 mins.",
    "Version 1.2.3 of the runtime fixes the GGUF loader on CUDA and Vulkan.",
    "Qwen 7B answers at 35 tok/s on this laptop with 16 GB of memory.",
    "The p95 latency dropped by 12.5% after we moved the cache to Parquet.",
    "In the 1990s, the Zyphrax project shipped 3 releases before 2001.",
    "Blorpington's dashboard in Grafana shows 100ms spikes every 10 secs.",
    "Your order of 2x the usual amount arrives on the 21st, for \u00a33.50 each.",
    "OpenAI and Anthropic both offer an API; the Claude model costs $3/M tokens.",
    "Frobnicate the quuxalot before you restart the Kubernetes cluster at 4 PM.",
    "It's about 50 km from here, well-known to the locals as Snarfleton.",
    "The GPU draws 300 W at 1.8 GHz, and the CPUs idle at 5%.",
};

const char* const kWords[] = {
    "the", "new", "plan", "costs", "a", "year", "or", "if", "you", "pay", "monthly", "downloads",
    "run", "at", "so", "model", "is", "ready", "in", "about", "version", "of", "runtime", "fixes",
    "loader", "on", "and", "answers", "this", "laptop", "with", "memory", "latency", "dropped", "by",
    "after", "we", "moved", "cache", "to", "project", "shipped", "releases", "before", "dashboard",
    "shows", "spikes", "every", "your", "order", "usual", "amount", "arrives", "for", "each", "both",
    "offer", "an", "costs", "per", "tokens", "restart", "cluster", "it's", "from", "here", "well",
    "known", "locals", "as", "draws", "idle", "zero", "one", "two", "three", "four", "five", "six",
    "seven", "eight", "nine", "ten", "twelve", "twenty", "thirty", "forty", "fifty", "hundred",
    "thousand", "million", "dollars", "dollar", "cents", "pounds", "pence", "point", "percent",
    "gigabytes", "megabytes", "second", "seconds", "minutes", "milliseconds", "watts", "gigahertz",
    "nineteen", "nineties", "first", "times", "month", "p", "b", "m", "km", "pm", "open", "router",
    "thirty-five", "twenty-first", "fifty-six", "sixteen", "both", "api", "model", "memory"};

// ~10 MB of lexicon: the corpus's words and generated ones.
std::string make_lexicon(const std::string& sounds) {
  std::mt19937 rng(11);
  std::vector<std::string> sound_chars;
  for (std::size_t i = 0; i < sounds.size();) {
    char32_t cp = 0;
    int error = 0;
    std::size_t n = text::utf8_next(sounds, i, cp, error);
    sound_chars.push_back(sounds.substr(i, n));
    i += n;
  }
  auto phonemes = [&](std::size_t len) {
    std::string p;
    for (std::size_t k = 0; k < len; ++k) p += sound_chars[rng() % sound_chars.size()];
    return p;
  };
  auto entry = [&](std::string& out, const std::string& word, std::size_t len) {
    if (out.back() != '{') out += ',';
    out += "\"" + word + "\":[\"" + phonemes(len) + "\"]";
  };
  std::string out = "{\"caseSensitive\":{";
  for (char c = 'A'; c <= 'Z'; ++c) entry(out, std::string(1, c), 3);
  for (int i = 0; i < 40000; ++i) {
    std::string w(1, static_cast<char>('A' + rng() % 26));
    for (std::size_t k = 0, n = 3 + rng() % 8; k < n; ++k) w += static_cast<char>('a' + rng() % 26);
    entry(out, w, 4 + rng() % 8);
  }
  out += "},\"lower\":{";
  for (const char* w : kWords) entry(out, w, 3 + std::string(w).size());
  while (out.size() < 10'000'000) {
    std::string w;
    for (std::size_t k = 0, n = 3 + rng() % 10; k < n; ++k) w += static_cast<char>('a' + rng() % 26);
    entry(out, w, 4 + rng() % 9);
  }
  out += "}}";
  return out;
}

class Silent final : public phonemes::WordModel {
 public:
  speech::Result<phonemes::Phonemes> pronounce(const std::string&) override { return phonemes::Phonemes(); }
};

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  const std::string dir = KELVO_BENCH_MODELS;
  const std::string make = std::string(KELVO_PYTHON) + " " KELVO_SCRIPTS_DIR "/make_voice_bench_models " + dir;
  if (std::system(make.c_str()) != 0) {
    std::fprintf(stderr, "bench_voice_front_end: %s failed\n", make.c_str());
    return 1;
  }
  phonemes::CharSet known;
  const std::string sounds = std::string(g2p::kSounds.substr(4)) + " ,.!?;:'\u2014";
  for (std::size_t i = 0; i < sounds.size();) {
    char32_t cp = 0;
    int error = 0;
    i += text::utf8_next(sounds, i, cp, error);
    known.insert(cp);
  }
  const std::string path = (std::filesystem::temp_directory_path() / "bench_us_lexicon_cache.json").string();
  std::ofstream(path, std::ios::binary) << make_lexicon(std::string(g2p::kSounds.substr(4)));
  const std::size_t lexicon_bytes = std::filesystem::file_size(path);

  bool failed = false;
  auto silent = []() -> speech::Result<std::unique_ptr<phonemes::WordModel>> {
    return std::unique_ptr<phonemes::WordModel>(std::make_unique<Silent>());
  };
  // The two loads take turns, and the allocator keeps the memory they give
  // back instead of returning it to the system: otherwise whichever finds
  // fresh pages pays several microseconds a page on this machine (more than
  // parsing the bytes that fill it), and which one does depends on the other's
  // last frees. Both are measured on reused memory.
#ifdef __GLIBC__
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
#endif
  std::vector<double> load_ms, rapid_ms;
  for (int i = 0; i <= runs; ++i) {  // run 0 is the warm-up
    auto t0 = Clock::now();
    failed |= !phonemes::Phonemiser::load(path, known, silent).ok();
    const double ours = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    t0 = Clock::now();
    {
      std::string bytes = read_bytes(path);
      rapidjson::Document doc;
      doc.Parse(bytes.data(), bytes.size());
      failed |= doc.HasParseError();
    }
    const double theirs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (i > 0) {
      load_ms.push_back(ours);
      rapid_ms.push_back(theirs);
    }
  }
  std::sort(load_ms.begin(), load_ms.end());
  std::sort(rapid_ms.begin(), rapid_ms.end());
  const double load = load_ms[load_ms.size() / 2];
  const double rapid = rapid_ms[rapid_ms.size() / 2];
  std::printf("lexicon   %8.2f ms  %zu bytes; RapidJSON read and parse %.2f ms; ratio %.2f (target <= 2)\n",
              load, lexicon_bytes, rapid, load / rapid);

  auto read_model = [](const std::string& file) {
    std::string bytes = read_bytes(file);
    std::vector<std::uint8_t> v(bytes.begin(), bytes.end());
    return v;
  };
  const std::vector<std::uint8_t> enc = read_model(dir + "/g2p_encoder.onnx");
  const std::vector<std::uint8_t> dec = read_model(dir + "/g2p_decoder.onnx");
  const std::string enc_sha = crypto::sha256_hex(enc), dec_sha = crypto::sha256_hex(dec);
  auto phonemiser = phonemes::Phonemiser::load(path, known, [&]() -> speech::Result<std::unique_ptr<phonemes::WordModel>> {
    auto model = g2p::PronunciationModel::load({enc, enc_sha}, {dec, dec_sha});
    if (!model) return model.failure();
    return phonemes::as_word_model(std::move(model).value());
  });
  if (!std::getenv("KEEP_LEXICON")) std::filesystem::remove(path);
  if (!phonemiser) {
    std::fprintf(stderr, "bench_voice_front_end: %s\n", phonemiser.error().c_str());
    return 1;
  }
  std::size_t letters = 0, sentences = 0;
  for (const char* s : kCorpus) {
    letters += std::string(s).size();
    ++sentences;
  }
  const double corpus = median_ms(runs, [&] {  // the warm-up run fills the word cache
    for (const char* s : kCorpus) failed |= !phonemiser.value()->phonemize(s).ok();
  });
  const double per_sentence = corpus / static_cast<double>(sentences);
  const double spoken = static_cast<double>(letters) / static_cast<double>(sentences) / 13.5 * 1000.0;
  std::printf("sentence  %8.3f ms  %zu sentences, %.0f letters each; spoken %.1f ms; ratio %.5f (target <= 0.01)\n",
              per_sentence, sentences, static_cast<double>(letters) / static_cast<double>(sentences), spoken,
              per_sentence / spoken);
  if (failed) {
    std::fprintf(stderr, "bench_voice_front_end: a run failed\n");
    return 1;
  }
  return 0;
}
