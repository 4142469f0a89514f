// processor_stack.cpp: see processor_stack.h.
#include "voice/speech/stack/processor_stack.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include "voice/speech/accelerator.h"
#include "voice/speech/gpu_model.h"
#include "voice/speech/voices.h"

namespace kelvo::speech {

namespace fs = std::filesystem;

namespace {

// Reads errno, so it must be called before any other call that may change it.
std::string system_error(const std::string& what) { return what + ": " + std::strerror(errno); }

bool blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

// The text without white space at either end.
std::string_view trim(std::string_view s) {
  const auto white = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!s.empty() && white(s.front())) s.remove_prefix(1);
  while (!s.empty() && white(s.back())) s.remove_suffix(1);
  return s;
}

// Audio that may go to the speaker: samples, all of them finite. A sample
// that is not finite would reach the speaker and the echo canceller's
// adaptive filter.
bool speakable_audio(const Result<std::vector<float>>& samples) {
  return samples && !samples->empty() &&
         std::all_of(samples->begin(), samples->end(), [](float x) { return std::isfinite(x); });
}

// A given count wins, and 0 means ask the machine. hardware_concurrency() may itself answer 0 when
// it cannot tell, and then 4 is assumed.
unsigned machine_parallelism(unsigned given) {
  if (given) return given;
  const unsigned n = std::thread::hardware_concurrency();
  return n ? n : 4;
}

}  // namespace

// Held between 2 and 4: a parallelism of 1 gives 2, 3 gives 3 and 16 gives 4.
unsigned recogniser_threads(unsigned parallelism) {
  return std::min(std::max(machine_parallelism(parallelism), 2u), 4u);
}

// Held between 2 and 8, so 16 gives 8 where the recogniser gets 4.
unsigned kokoro_threads(unsigned parallelism) {
  return std::min(std::max(machine_parallelism(parallelism), 2u), 8u);
}

// Turns each "piece id" line of the token table into "piece<TAB>-1.0", the form the recogniser
// reads as bpe_vocab. The ids are dropped and every piece gets the same score. Blank lines are
// skipped, and a line without a space fails the whole table.
Result<std::string> vocabulary_text(std::string_view tokens) {
  std::string out;
  std::size_t start = 0;
  while (start < tokens.size()) {
    std::size_t end = tokens.find('\n', start);
    if (end == std::string_view::npos) end = tokens.size();
    std::string_view line = tokens.substr(start, end - start);
    // With no final newline, end is the text's size and start moves one past it, which ends the
    // loop.
    start = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (blank(line)) continue;
    // The last space is the separator, so a piece that itself holds a space stays whole: "a b 7"
    // gives the piece "a b".
    const std::size_t space = line.rfind(' ');
    if (space == std::string_view::npos) return fail(std::string(kInvalidVocabulary));
    out.append(line.substr(0, space)).append("\t-1.0\n");
  }
  return out;
}

Result<std::unique_ptr<TemporaryFile>> TemporaryFile::write(std::string_view content) {
  std::string pattern = (fs::temp_directory_path() / "kelvo-vocabulary-XXXXXX").string();
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0) return fail(system_error("cannot create a temporary file in " + fs::temp_directory_path().string()));
  // The object takes over the path as soon as the file exists, so each later failure return
  // removes the file through the destructor. mkstemp has by now replaced the X characters in
  // pattern with the real name.
  std::unique_ptr<TemporaryFile> file(new TemporaryFile(pattern));
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    // A write may be interrupted or take only part of the content. The loop retries the first and
    // continues from done after the second.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The message is built before close(), which may overwrite errno.
      const std::string why = system_error("cannot write " + pattern);
      ::close(fd);
      return fail(why);
    }
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts as a write failure
  // too.
  if (::close(fd) != 0) return fail(system_error("cannot write " + pattern));
  return file;
}

TemporaryFile::~TemporaryFile() { ::unlink(path_.c_str()); }

ProcessorStack::~ProcessorStack() = default;

// Builds the stack step by step and hands it out only when every part has started. A failure at
// any step returns at once, and the partly built stack is released with what it holds, the
// temporary vocabulary file included.
Result<std::shared_ptr<ProcessorStack>> ProcessorStack::load(const fs::path& voice_folder,
                                                             const ProcessorChoice& choice,
                                                             const fs::path& gpu_model_folder,
                                                             const StackOptions& options) {
  if (!processor_installed(voice_folder, options.sets)) return fail(std::string(kNotDownloaded));

  std::shared_ptr<ProcessorStack> stack(new ProcessorStack());
  stack->choice_ = choice;
  stack->kokoro_model_path_ = member_path(voice_folder, kKokoroFolder, "model.onnx");
  stack->kokoro_threads_ = speech::kokoro_threads(options.parallelism);
  stack->open_kokoro_ = options.open_kokoro;
  const bool gpu = choice.synthesis == "directml";
  std::string model_path = stack->kokoro_model_path_;
  if (gpu) {
    auto prepared = gpu_model::prepare(model_path, gpu_model_folder);
    if (!prepared) return prepared.failure();
    // Only the local path changes. kokoro_model_path_ keeps the voice folder's model, which
    // speak() opens when it falls back to the processor.
    model_path = prepared.value();
  }

  // The vocabulary file is written before the recogniser reads the same
  // tokens.txt, so that a damaged table is reported here.
  const std::string tokens_path = member_path(voice_folder, kRecogniserFolder, "tokens.txt");
  std::ifstream tokens_in(tokens_path, std::ios::binary);
  if (!tokens_in) return fail(system_error("cannot read " + tokens_path));
  const std::string tokens{std::istreambuf_iterator<char>(tokens_in), std::istreambuf_iterator<char>()};
  if (tokens_in.bad()) return fail(system_error("cannot read " + tokens_path));
  auto vocabulary = vocabulary_text(tokens);
  if (!vocabulary) return vocabulary.failure();
  auto file = TemporaryFile::write(vocabulary.value());
  if (!file) return file.failure();
  // The stack owns the file for its whole life, because run_recogniser passes its path again each
  // time it switches to the hot-word form.
  stack->vocabulary_ = std::move(file).value();

  // Filled in place, since run_recogniser copies these settings for every rebuild. They describe
  // the plain form: no decoding method and no vocabulary, which agrees with the recogniser created
  // below.
  sherpa::RecogniserSettings& s = stack->settings_;
  s.sample_rate = 16000;
  s.feature_dim = 80;
  s.encoder = member_path(voice_folder, kRecogniserFolder, "encoder.int8.onnx");
  s.decoder = member_path(voice_folder, kRecogniserFolder, "decoder.int8.onnx");
  s.joiner = member_path(voice_folder, kRecogniserFolder, "joiner.int8.onnx");
  s.tokens = tokens_path;
  s.model_type = "nemo_transducer";
  s.provider = choice.recognition;
  s.threads = static_cast<std::int32_t>(recogniser_threads(options.parallelism));
  s.debug = false;
  s.max_active_paths = 4;
  s.lm_scale = 1.0f;

  auto library = sherpa::library();
  if (!library) return fail(std::string(kRecognitionNotStarted));
  stack->library_ = library.value();
  auto recogniser = sherpa::Recogniser::create(stack->library_, s);
  if (!recogniser) return fail(std::string(kRecognitionNotStarted));
  stack->recogniser_.emplace(std::move(recogniser).value());

  const std::string kokoro_folder = member_path(voice_folder, kKokoroFolder);
  const std::string kokoro_tokens = kokoro_folder + "/tokens.txt";
  auto kokoro = stack->open_kokoro_(model_path, kokoro_folder + "/voices.bin", kokoro_tokens,
                                    static_cast<int>(stack->kokoro_threads_), gpu);
  if (!kokoro) {
    // The detailed reason goes to standard error only, and the caller gets the fixed sentence.
    std::fprintf(stderr, "Tevora voice: the voices could not start: %s\n", kokoro.error().c_str());
    return fail(std::string(kVoicesNotStarted));
  }
  stack->kokoro_ = std::move(kokoro).value();

  auto table = kokoro::read_tokens(kokoro_tokens);
  if (!table) return table.failure();
  phonemes::CharSet known;
  // The phonemiser is given the characters of the voice model's own token table, so both work from
  // the same set.
  for (const auto& [c, id] : table.value()) known.insert(c);
  auto phonemiser = phonemes::Phonemiser::load(member_path(voice_folder, kLexiconFile), known,
                                               options.word_model);
  if (!phonemiser) return phonemiser.failure();
  stack->phonemiser_ = std::move(phonemiser).value();
  return stack;
}

// The recogniser exists in one form at a time, plain or for hot words, and is rebuilt when a call
// needs the other. The lock covers both the switch and the decode, so no other call can replace
// the recogniser in use.
Result<std::string> ProcessorStack::run_recogniser(std::span<const float> samples,
                                                   std::string_view hotwords) {
  auto held = recogniser_lock_.lock();
  if (held.broken()) return fail(std::string(kRecognitionUnavailable));
  const bool want_hot = !hotwords.empty();
  // Only the change between no hot words and some costs a rebuild. The calls "", "word", "other",
  // "" rebuild twice, since the words themselves go to the stream of each call.
  if (want_hot != hot_form_) {
    sherpa::RecogniserSettings s = settings_;
    if (want_hot) {
      s.decoding_method = "modified_beam_search";
      s.modeling_unit = "bpe";
      s.bpe_vocab = vocabulary_->path();
      s.max_active_paths = 4;
      s.hotwords_score = 2.0f;
    }
    auto rebuilt = sherpa::Recogniser::create(library_, s);
    // On failure the old recogniser and hot_form_ are both untouched and still agree, so the next
    // call that needs the other form tries again.
    if (!rebuilt) return fail(std::string(kVocabularyFailed));
    recogniser_.emplace(std::move(rebuilt).value());
    hot_form_ = want_hot;
    rebuilds_.fetch_add(1);
  }
  std::function<void(bool)> bracket;
  const auto folder = record_folder();
  // The exchange comes last, so the first-time flag is used up only when recognition is on
  // "directml" and a record folder is set. The mark is put down before the decode and cleared
  // after it, so a process that dies in between never clears it.
  if (choice_.recognition == "directml" && folder && !first_recognition_done_.exchange(true)) {
    bracket = [&folder](bool decoding) {
      if (decoding) {
        accelerator::mark_pending(*folder, "listen");
      } else {
        accelerator::clear_pending(*folder);
      }
    };
  }
  auto text = recogniser_->recognise(samples, 16000, hotwords, bracket);
  if (!text) return text.failure();
  return std::string(trim(text.value()));
}

Result<Audio> ProcessorStack::speak(std::string_view text, std::string_view voice_id, float speed) {
  // Phonemes are made before the lock is taken, so this work does not hold up another call's
  // synthesis.
  auto phonemes = phonemiser_->phonemize(text);
  if (!phonemes) return phonemes.failure();
  const std::uint64_t speaker = voice_or_default(voice_id).speaker;
  auto held = kokoro_lock_.lock();
  if (held.broken()) return fail(std::string(kNotSpoken));
  // Read under the lock, because the fallback below replaces kokoro_ and sets the flag under the
  // same lock.
  const bool gpu = choice_.synthesis == "directml" && !synthesis_fell_back_.load();
  const auto folder = record_folder();
  Result<std::vector<float>> samples = fail(std::string(kNotSpoken));
  if (gpu && folder && !first_synthesis_done_.exchange(true)) {
    accelerator::mark_pending(*folder, "speak");
    samples = kokoro_->speak(phonemes.value(), speaker, speed);
    // Cleared whether or not the synthesis succeeded: a failure that returns is handled below, and
    // only a call that never returns leaves the mark.
    accelerator::clear_pending(*folder);
  } else {
    samples = kokoro_->speak(phonemes.value(), speaker, speed);
  }
  // Empty audio or one sample that is not finite counts as a failure, just like an error, and on
  // the GPU it leads to the fallback.
  if (speakable_audio(samples)) return Audio{std::move(samples).value(), kokoro::kSampleRate};
  if (!gpu) return fail(std::string(kNotSpoken));

  // The GPU failed: the processor from now on, with the model of the voice
  // folder beside its voices and token table.
  const fs::path model(kokoro_model_path_);
  auto cpu = open_kokoro_(kokoro_model_path_, (model.parent_path() / "voices.bin").string(),
                          (model.parent_path() / "tokens.txt").string(), static_cast<int>(kokoro_threads_),
                          false);
  // Nothing has been replaced yet, so the GPU engine stays and the next call tries it again.
  if (!cpu) return fail(std::string(kNotSpoken));
  kokoro_ = std::move(cpu).value();
  // Set before the second attempt, so later calls stay on the processor even if this text fails
  // there too.
  synthesis_fell_back_.store(true);
  if (folder) accelerator::record_fault(*folder);
  samples = kokoro_->speak(phonemes.value(), speaker, speed);
  if (!speakable_audio(samples)) return fail(std::string(kNotSpoken));
  return Audio{std::move(samples).value(), kokoro::kSampleRate};
}

void ProcessorStack::set_record_folder(std::optional<fs::path> folder) {
  std::lock_guard<std::mutex> lock(record_lock_);
  record_folder_ = std::move(folder);
}

// Answers a copy, so a recognition or synthesis under way keeps the folder it began with when
// set_record_folder changes it.
std::optional<fs::path> ProcessorStack::record_folder() const {
  std::lock_guard<std::mutex> lock(record_lock_);
  return record_folder_;
}

}  // namespace kelvo::speech
