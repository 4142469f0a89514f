// test_support.h: a sound-file host on a fast clock, installed for one test.
//
// Header-only; for tests of the voice process's audio and of the code above
// it. The host is installed in SetUp and removed in TearDown.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/audio/clock.h"
#include "platform/audio/file_host.h"
#include "platform/audio/riff.h"

namespace kelvo::audio::testing {

namespace pa = platform::audio;

class FileHostTest : public ::testing::Test {
 protected:
  // Time runs this many times faster than real time.
  virtual double speed() const { return 10.0; }

  void SetUp() override {
    clock_ = pa::scaled_clock(speed());
    host_ = std::make_shared<pa::FileHost>(clock_);
    pa::install_host(host_);
    dir_ = std::filesystem::temp_directory_path() /
           ("kelvo-audio-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    pa::install_host(nullptr);
    std::filesystem::remove_all(dir_);
  }

  double seconds() const { return std::chrono::duration<double>(clock_->now()).count(); }

  // Waits (on the fast clock) until `done` holds or `limit` seconds pass.
  bool wait_until(const std::function<bool()>& done, double limit) {
    double end = seconds() + limit;
    while (!done()) {
      if (seconds() > end) return false;
      clock_->sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  // Writes a WAV in the test's folder and returns its path.
  std::string wav(const std::string& name, const std::vector<float>& interleaved,
                  std::uint16_t channels, std::uint32_t rate,
                  pa::SampleFormat format = pa::SampleFormat::i16) {
    std::string path = (dir_ / name).string();
    std::string error;
    EXPECT_TRUE(pa::write_wav(path, pa::make_wav(interleaved, channels, rate, format), error))
        << error;
    return path;
  }

  std::shared_ptr<pa::Clock> clock_;
  std::shared_ptr<pa::FileHost> host_;
  std::filesystem::path dir_;
};

inline std::vector<float> sine(std::size_t n, double hz, std::uint32_t rate, float amplitude) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i)
    v[i] = amplitude * static_cast<float>(std::sin(2 * M_PI * hz * static_cast<double>(i) / rate));
  return v;
}

}  // namespace kelvo::audio::testing
