// turn_detector.cpp: see turn_detector.h.
#include "voice/speech/turn_detector.h"

#include <kiss_fftr.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <utility>

#include "platform/crypto/sha256.h"

namespace kelvo::turn {

using speech::fail;
using speech::Result;

namespace {

// The Slaney mel scale: linear below 1,000 Hz (15 mel), logarithmic above.
// 45.245640471924965 mel is 8,000 Hz; 0.06875177742094912 = ln(6.4) / 27.
constexpr double kTopMel = 45.245640471924965;
constexpr double kLogStep = 0.06875177742094912;

double mel_to_hz(double m) { return m < 15 ? m * 200.0 / 3.0 : 1000.0 * std::exp((m - 15) * kLogStep); }

// padded[p + 200] is position p of the 8 s buffer.
constexpr std::size_t kPad = kFrameLength / 2;

kiss_fftr_cfg as_plan(void* p) { return static_cast<kiss_fftr_cfg>(p); }

}  // namespace

LogMel::LogMel() : filters_(kBands * kBins), window_(kFrameLength) {
  // Band b rises from point b to its peak at point b + 1 and falls to point
  // b + 2; the 2 / width factor gives each band the same area.
  std::array<double, kBands + 2> points;
  for (std::size_t i = 0; i < points.size(); ++i) points[i] = mel_to_hz(i * kTopMel / 81);
  for (std::size_t b = 0; b < kBands; ++b) {
    const double lower = points[b], centre = points[b + 1], upper = points[b + 2];
    for (std::size_t k = 0; k < kBins; ++k) {
      const double f = 40.0 * static_cast<double>(k);
      const double rise = (f - lower) / (centre - lower);
      const double fall = (upper - f) / (upper - centre);
      filters_[b * kBins + k] =
          static_cast<float>(std::max(0.0, std::min(rise, fall)) * 2.0 / (upper - lower));
    }
  }
  for (std::size_t b = 0; b < kBands; ++b) {
    const float* w = &filters_[b * kBins];
    std::size_t first = 0, last = kBins;
    while (first < kBins && w[first] == 0.0f) ++first;
    while (last > first && w[last - 1] == 0.0f) --last;
    band_bins_[b] = {first, last};
  }
  // The periodic Hann window.
  for (std::size_t i = 0; i < kFrameLength; ++i) {
    window_[i] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * M_PI * static_cast<double>(i) / 400.0));
  }
}

// A real FFT: bins 0 .. 200 of the 400 real samples, at about half the work
// of the complex transform.
LogMel::Work::Work()
    : padded(kWindowSamples + 2 * kPad),
      features(kFeatureCount),
      plan(kiss_fftr_alloc(static_cast<int>(kFrameLength), 0, nullptr, nullptr)) {}

LogMel::Work::~Work() { kiss_fftr_free(as_plan(plan)); }

std::vector<float> LogMel::compute(std::span<const float> samples) const {
  Work work;
  compute(samples, work);
  return std::move(work.features);
}

void LogMel::compute(std::span<const float> samples, Work& work) const {
  // The last 8 s at the end of a silent buffer.
  const std::span<float> x = std::span<float>(work.padded).subspan(kPad, kWindowSamples);
  const std::size_t take = std::min(samples.size(), kWindowSamples);
  std::fill(x.begin(), x.end() - static_cast<std::ptrdiff_t>(take), 0.0f);
  std::copy(samples.end() - static_cast<std::ptrdiff_t>(take), samples.end(),
            x.end() - static_cast<std::ptrdiff_t>(take));

  double sum = 0;
  for (float v : x) sum += v;
  const double mean = sum / kWindowSamples;
  double squares = 0;
  for (float v : x) squares += (v - mean) * (v - mean);
  const double deviation = std::sqrt(squares / kWindowSamples + 1e-7);
  for (float& v : x) v = static_cast<float>((v - mean) / deviation);

  // The buffer extended by reflection: position -j reads j, 127,999 + j
  // reads 127,999 - j (j = 1 .. 200).
  for (std::size_t j = 1; j <= kPad; ++j) {
    work.padded[kPad - j] = x[j];
    work.padded[kPad + kWindowSamples - 1 + j] = x[kWindowSamples - 1 - j];
  }

  std::vector<float>& features = work.features;
  features.resize(kFeatureCount);
  std::array<kiss_fft_scalar, kFrameLength> in;
  std::array<kiss_fft_cpx, kBins> out;
  std::array<float, kBins> power;
  for (std::size_t t = 0; t < kFrames; ++t) {
    const float* frame = &work.padded[kHop * t];  // positions 160 t - 200 .. 160 t + 199
    for (std::size_t i = 0; i < kFrameLength; ++i) in[i] = frame[i] * window_[i];
    kiss_fftr(as_plan(work.plan), in.data(), out.data());
    for (std::size_t k = 0; k < kBins; ++k) power[k] = out[k].r * out[k].r + out[k].i * out[k].i;
    for (std::size_t b = 0; b < kBands; ++b) {
      // Only a band's non-zero weights: the zeros add nothing to the sum.
      const float* w = &filters_[b * kBins];
      float energy = 0;
      for (std::size_t k = band_bins_[b].first; k < band_bins_[b].second; ++k) energy += w[k] * power[k];
      features[b * kFrames + t] = std::log10(std::max(energy, 1e-10f));
    }
  }

  const float top = *std::max_element(features.begin(), features.end());
  for (float& v : features) v = (std::max(v, top - 8.0f) + 4.0f) / 4.0f;
}

Result<std::unique_ptr<TurnDetector>> TurnDetector::load() { return load(speech::embedded_turn_detector()); }

Result<std::unique_ptr<TurnDetector>> TurnDetector::load(const speech::EmbeddedModel& model) {
  if (crypto::sha256_hex(model.bytes) != model.sha256) return fail(std::string(kIntegrityMessage));
  // The second query as quick as the later ones (see SessionOptions).
  auto options = onnx::SessionOptions::create(2, /*memory_pattern=*/false);
  if (!options) return options.failure();
  auto session = onnx::Session::from_memory(options.value(), model.bytes);
  if (!session) return fail(std::string(kStartMessage) + session.error());
  return std::unique_ptr<TurnDetector>(new TurnDetector(std::move(session).value()));
}

Result<float> TurnDetector::probability(std::span<const float> samples) const {
  // The detector's own Work, unless another call holds it.
  std::unique_lock held(work_mutex_, std::try_to_lock);
  std::optional<LogMel::Work> own;
  LogMel::Work& work = held.owns_lock() ? work_ : own.emplace();
  features_.compute(samples, work);
  const std::vector<float>& features = work.features;
  static constexpr std::array<std::int64_t, 3> kShape{1, kBands, kFrames};
  const onnx::Input inputs[] = {onnx::Input::floats("input_features", features, kShape)};
  auto out = session_.run_first_output(inputs);
  if (!out) return out.failure();
  if (out->values.empty()) return fail(std::string(kInvalidMessage));
  const float p = out->values.front();
  if (!std::isfinite(p) || p < 0.0f || p > 1.0f) return fail(std::string(kInvalidMessage));
  return p;
}

}  // namespace kelvo::turn
