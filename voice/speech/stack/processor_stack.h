// processor_stack.h: the speech back-end on the processor: the offline
// transducer recogniser (sherpa-onnx) with its hot-word form, the Kokoro
// synthesiser with the phonemiser in front of it, and the recogniser
// vocabulary file the hot-word form reads.
//
// Loading (ProcessorStack::load) checks that the processor assets are
// installed, sizes the thread pools (recogniser min(max(n, 2), 4), Kokoro
// min(max(n, 2), 8) for n processors, 4 when unknown), writes the
// vocabulary file, creates the recogniser, loads Kokoro and the phonemiser.
//
// Vocabulary file: a temporary file owned by the stack (deleted with it),
// one line per non-blank line of the recogniser's tokens.txt: the part
// before the line's last space, a tab, "-1.0" (the scores of a piece
// vocabulary; the token ids are dropped).
//
// Recogniser forms: plain (greedy search) or with hot words (modified beam
// search over BPE pieces of the vocabulary file, hot-word score 2.0). A
// recognition whose need for hot words differs from the current form
// rebuilds the recogniser from the stored settings first.
//
// Thread safety: every operation may be called from any thread. Recognitions
// run one at a time under the recogniser lock, syntheses one at a time
// under the Kokoro lock; the phonemiser runs before the lock is taken.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "voice/speech/assets.h"
#include "voice/speech/breakable_mutex.h"
#include "voice/speech/kokoro.h"
#include "voice/speech/result.h"
#include "voice/speech/sherpa.h"
#include "voice/speech/sound.h"
#include "voice/speech/text/phonemiser.h"

namespace kelvo::speech {

inline constexpr std::string_view kNotDownloaded = "Voice has not been downloaded yet.";
inline constexpr std::string_view kRecognitionNotStarted =
    "Speech recognition could not start. Remove the voice download in Settings and download it again.";
inline constexpr std::string_view kVoicesNotStarted =
    "The advisor voices could not start. Remove the voice download in Settings and download it again.";
inline constexpr std::string_view kInvalidVocabulary = "Invalid speech token vocabulary";
inline constexpr std::string_view kRecognitionUnavailable = "Speech recognition is unavailable";
inline constexpr std::string_view kVocabularyFailed =
    "Project vocabulary could not initialize; dictation can continue without it";
inline constexpr std::string_view kNotSpoken = "That could not be spoken.";

// The processor words of recognition and synthesis: "cpu", or "directml"
// for the GPU variants the speech-processor probe tries.
struct ProcessorChoice {
  std::string recognition = "cpu";
  std::string synthesis = "cpu";
};

// What a load may be given besides the voice folder.
struct StackOptions {
  AssetSets sets;  // the asset records the installed test uses
  // Opens the phonemiser's pronunciation model (the embedded one by default).
  std::function<Result<std::unique_ptr<phonemes::WordModel>>()> word_model =
      phonemes::embedded_word_model;
  unsigned parallelism = 0;  // processors to size for; 0: as the machine reports
  // Opens a Kokoro session (model, voices, token table, threads, GPU flag):
  // kokoro::Kokoro::load by default.
  std::function<Result<std::unique_ptr<kokoro::Kokoro>>(const std::string&, const std::string&,
                                                        const std::string&, int, bool)>
      open_kokoro = kokoro::Kokoro::load;
};

// The vocabulary file's text made from a recogniser tokens.txt, or
// kInvalidVocabulary for a non-blank line without a space.
Result<std::string> vocabulary_text(std::string_view tokens);

// A file made with mkstemp, deleted with its owner.
class TemporaryFile {
 public:
  // A new file in the temporary folder holding `content`; the system's
  // error text (naming the file when a write fails) otherwise.
  static Result<std::unique_ptr<TemporaryFile>> write(std::string_view content);
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile();
  const std::string& path() const { return path_; }

 private:
  explicit TemporaryFile(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

class ProcessorStack {
 public:
  static Result<std::shared_ptr<ProcessorStack>> load(const std::filesystem::path& voice_folder,
                                                      const ProcessorChoice& choice,
                                                      const std::filesystem::path& gpu_model_folder,
                                                      const StackOptions& options = {});

  // The trimmed text of one recognition of 16 kHz samples, with `hotwords`
  // as the stream's hot-words list when it is not empty. The first
  // "directml" recognition of a stack with a record folder is marked
  // pending in the record while it decodes.
  Result<std::string> run_recogniser(std::span<const float> samples, std::string_view hotwords);

  // `text` phonemised and spoken by Kokoro in the voice `voice_id` (the
  // first catalogue voice when the id is unknown) at `speed`: 24 kHz audio.
  // An error, an empty result or a sample that is not finite is "That could
  // not be spoken.". On the GPU ("directml", until it has failed once) such
  // a result is a GPU failure instead: Kokoro is loaded again on the
  // processor for good, the fault recorded, and the text spoken again. The
  // first GPU synthesis of a stack with a record folder is marked pending
  // in the record while it runs.
  Result<Audio> speak(std::string_view text, std::string_view voice_id, float speed);

  // The folder of the speech-processor record; none after load.
  void set_record_folder(std::optional<std::filesystem::path> folder);
  std::optional<std::filesystem::path> record_folder() const;

  const sherpa::RecogniserSettings& recogniser_settings() const { return settings_; }
  const std::string& vocabulary_path() const { return vocabulary_->path(); }
  const std::string& kokoro_model_path() const { return kokoro_model_path_; }
  unsigned kokoro_threads() const { return kokoro_threads_; }
  const ProcessorChoice& choice() const { return choice_; }
  // Synthesis has left the GPU after a failure there.
  bool fell_back() const { return synthesis_fell_back_.load(); }
  // How many times recognitions have rebuilt the recogniser.
  std::uint64_t recogniser_rebuilds() const { return rebuilds_.load(); }

  ProcessorStack(const ProcessorStack&) = delete;
  ProcessorStack& operator=(const ProcessorStack&) = delete;
  ~ProcessorStack();

 private:
  ProcessorStack() = default;

  std::shared_ptr<const sherpa::Library> library_;
  std::unique_ptr<phonemes::Phonemiser> phonemiser_;
  std::string kokoro_model_path_;
  sherpa::RecogniserSettings settings_;
  std::unique_ptr<TemporaryFile> vocabulary_;

  BreakableMutex recogniser_lock_;
  std::optional<sherpa::Recogniser> recogniser_;  // guarded by recogniser_lock_
  bool hot_form_ = false;                         // guarded by recogniser_lock_

  BreakableMutex kokoro_lock_;
  std::unique_ptr<kokoro::Kokoro> kokoro_;  // guarded by kokoro_lock_

  ProcessorChoice choice_;
  mutable std::mutex record_lock_;
  std::optional<std::filesystem::path> record_folder_;  // guarded by record_lock_
  unsigned kokoro_threads_ = 0;
  std::function<Result<std::unique_ptr<kokoro::Kokoro>>(const std::string&, const std::string&,
                                                        const std::string&, int, bool)>
      open_kokoro_;
  std::atomic<bool> synthesis_fell_back_{false};
  std::atomic<bool> first_synthesis_done_{false};
  std::atomic<bool> first_recognition_done_{false};
  std::atomic<std::uint64_t> rebuilds_{0};
};

// The thread counts of a stack for `parallelism` processors (0: unknown).
unsigned recogniser_threads(unsigned parallelism);
unsigned kokoro_threads(unsigned parallelism);

}  // namespace kelvo::speech
