// Echo canceller benchmark: 60 s of espeak-ng speech through the simulated
// acoustic loop (40 ms delay, room response), the first half far end alone,
// the second double talk (a second voice near the microphone). Reports, for
// the configured WebRTC canceller and for speexdsp (when built) side by side:
//
//   ERLE       echo-return-loss enhancement over the far-end-alone half after
//              3 s of convergence: 10 log10(E[mic²] / E[out²]), target ≥ 15 dB
//   double     the same ratio over the double-talk half, and how much of the
//              near voice survives: 10 log10(E[out²] / E[near²])
//   cost       processor time per second of audio on one core (the audio's
//              own duration is the reference), target ≤ 0.03
//
// Frames go through echo::Canceller in lockstep (render frame k, then capture
// frame k), as a speaker and microphone in step would give them.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/audio/riff.h"
#include "platform/audio/room.h"
#include "voice/engine/audio/echo.h"
#include "voice/engine/audio/samples.h"

#ifdef KELVO_HAVE_SPEEXDSP
#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>
#endif

namespace {

using namespace kelvo;
namespace pa = platform::audio;

std::vector<float> speak(const std::string& voice, const std::string& text, double seconds) {
  std::string path = "/tmp/kelvo-echo-bench-" + voice + ".wav";
  std::string cmd = "espeak-ng -v " + voice + " -s 160 -w " + path + " '" + text + "'";
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "echo_canceller: espeak-ng failed (scripts/packages.txt)\n");
    std::exit(1);
  }
  pa::WavFile w;
  std::string error;
  if (!pa::read_wav(path, w, error)) {
    std::fprintf(stderr, "echo_canceller: %s\n", error.c_str());
    std::exit(1);
  }
  std::remove(path.c_str());
  std::vector<float> s = audio::resample_linear(pa::wav_floats(w), w.rate / 16000.0);
  std::vector<float> out;
  auto n = static_cast<std::size_t>(seconds * 16000);
  while (out.size() < n) out.insert(out.end(), s.begin(), s.end());  // repeat to length
  out.resize(n);
  return out;
}

#ifdef KELVO_HAVE_SPEEXDSP
class SpeexProcessor final : public echo::Processor {
 public:
  SpeexProcessor()
      : echo_(speex_echo_state_init(echo::kFrame, 1024)),
        pre_(speex_preprocess_state_init(echo::kFrame, echo::kRate)) {
    int rate = echo::kRate;
    speex_echo_ctl(echo_, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
    speex_preprocess_ctl(pre_, SPEEX_PREPROCESS_SET_ECHO_STATE, echo_);
  }
  ~SpeexProcessor() override {
    speex_preprocess_state_destroy(pre_);
    speex_echo_state_destroy(echo_);
  }
  bool capture(const float* in, float* out) override {
    spx_int16_t rec[echo::kFrame], clean[echo::kFrame];
    for (std::size_t i = 0; i < echo::kFrame; ++i) rec[i] = audio::float_to_i16(in[i]);
    speex_echo_capture(echo_, rec, clean);
    speex_preprocess_run(pre_, clean);
    for (std::size_t i = 0; i < echo::kFrame; ++i) out[i] = clean[i] / 32768.0f;
    return true;
  }
  bool render(const float* in) override {
    spx_int16_t play[echo::kFrame];
    for (std::size_t i = 0; i < echo::kFrame; ++i) play[i] = audio::float_to_i16(in[i]);
    speex_echo_playback(echo_, play);
    return true;
  }

 private:
  SpeexEchoState* echo_;
  SpeexPreprocessState* pre_;
};
#endif

double energy(const std::vector<float>& v, std::size_t from, std::size_t to) {
  double e = 0;
  for (std::size_t i = from; i < to; ++i) e += static_cast<double>(v[i]) * v[i];
  return e;
}

void run(const char* name, std::unique_ptr<echo::Processor> processor,
         const std::vector<float>& far, const std::vector<float>& mic,
         const std::vector<float>& near) {
  echo::SharedCanceller shared(std::move(processor));
  std::vector<float> out;
  out.reserve(mic.size());
  auto start = std::chrono::steady_clock::now();
  for (std::size_t at = 0; at + echo::kFrame <= mic.size(); at += echo::kFrame) {
    echo::Canceller::render(shared, std::span(far).subspan(at, echo::kFrame), echo::kRate);
    std::lock_guard lock(shared.mutex);
    echo::Blocks b = shared.canceller.capture(std::span(mic).subspan(at, echo::kFrame), echo::kRate);
    out.insert(out.end(), b.cleaned.begin(), b.cleaned.end());
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const std::size_t half = mic.size() / 2, converged = 3 * echo::kRate;
  double erle = 10 * std::log10(energy(mic, converged, half) / std::max(energy(out, converged, half), 1e-12));
  double dt = 10 * std::log10(energy(mic, half, out.size()) / std::max(energy(out, half, out.size()), 1e-12));
  double kept = 10 * std::log10(std::max(energy(out, half, out.size()), 1e-12) / energy(near, half, out.size()));
  double cost = seconds / (static_cast<double>(mic.size()) / echo::kRate);
  std::printf("%-8s ERLE %5.1f dB (target >= 15)   double talk %5.1f dB, near voice %+5.1f dB   "
              "cost %.4f of real time (target <= 0.03)\n",
              name, erle, dt, kept, cost);
}

}  // namespace

int main() {
  const double total = 60;
  std::vector<float> far = speak(
      "en-us",
      "Good morning. Here is the summary you asked for. The meeting moved to Thursday at ten, "
      "and the budget review follows right after lunch. Three people sent notes about the draft: "
      "two want a shorter introduction, one wants more figures in the second part. The weather "
      "stays mild this week, with rain likely on Saturday afternoon. Your train leaves at "
      "seven forty from platform four, and the return is booked for Sunday evening.",
      total);
  std::vector<float> near = speak(
      "en-gb+f3",
      "Wait, say that again please. Which part wants more figures, and who sent that note? "
      "Also remind me what time the budget review starts.",
      total);
  for (std::size_t i = 0; i < near.size() / 2; ++i) near[i] = 0.0f;  // far end alone first
  pa::Room room(pa::AcousticLoop{}, echo::kRate);
  std::vector<float> mic = room.run(far);
  for (std::size_t i = 0; i < mic.size(); ++i) mic[i] += 0.5f * near[i];
  for (std::size_t i = 0; i < near.size(); ++i) near[i] *= 0.5f;

  std::printf("echo_canceller: %.0f s at 16 kHz, loop delay 40 ms with room response; first half "
              "far end alone, second half double talk\n",
              total);
  run("webrtc", echo::make_webrtc_processor(), far, mic, near);
#ifdef KELVO_HAVE_SPEEXDSP
  run("speexdsp", std::make_unique<SpeexProcessor>(), far, mic, near);
#else
  std::printf("speexdsp  not built (libspeexdsp-dev missing)\n");
#endif
  return 0;
}
