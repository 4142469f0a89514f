// qwen35_reference_testing.h: the float64 numpy reference of the Qwen4
// layer steps (testdata/hc_reference.py) for the model tests: device buffers
// in and out, cases written as raw float64 files, one script run per test.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "engine/base/safetensors.h"
#include "engine/metal/metal_ctx.h"
#include "engine/models/testing/reference.h"
#include "engine/models/testing/temp_dir.h"
#include "engine/protocol/json/json.h"

namespace kelvo::testing {

using u32 = std::uint32_t;
using u64 = std::uint64_t;

// The seed fixes the whole sequence, so a case gets the same inputs on each run; the buffer must
// hold at least `count` floats.
inline void fill(const metal::GBuf& b, u64 count, std::uint32_t seed, float lo, float hi) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(lo, hi);
  float* p = b.ptr<float>();
  for (u64 i = 0; i < count; ++i) p[i] = u(rng);
}

// Returns a copy, so a later pass that overwrites the buffer leaves these values alone.
inline std::vector<float> floats(const metal::GBuf& b, u64 count) {
  const float* p = b.ptr<const float>();
  return std::vector<float>(p, p + count);
}

inline std::vector<double> widened(const std::vector<float>& v) { return std::vector<double>(v.begin(), v.end()); }

// The arrays of one reference case and the files of its results.
struct Case {
  // `ins` and `outs` map array names to file paths; `add` puts them into `top` as "in" and "out",
  // beside whatever the test set there.
  json::Value top = json::Value::object(), ins = json::Value::object(), outs = json::Value::object();
};

// Writes cases for testdata/hc_reference.py, runs it once, reads results.
class Reference {
 public:
  // Writes raw float64 values with no header or shape. `files_` also numbers the outputs, so no
  // two paths collide: an input then an output give 0.in and 1.out.
  void input(Case& c, const std::string& name, const std::vector<double>& values) {
    const std::string path = dir_.file(std::to_string(files_++) + ".in");
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(values.size() * 8));
    c.ins.set(name, path);
  }
  // Only reserves the path; the script has to write the file, so pass the path to `read` after
  // `run`.
  std::string output(Case& c, const std::string& name) {
    const std::string path = dir_.file(std::to_string(files_++) + ".out");
    c.outs.set(name, path);
    return path;
  }
  // Takes the case by value, so inputs and outputs must be registered before this call; later ones
  // don't reach the script.
  void add(Case c) {
    c.top.set("in", c.ins);
    c.top.set("out", c.outs);
    cases_.push(c.top);
  }
  void run() {
    // A failed ASSERT returns from `run` alone; the calling test goes on unless it checks for the
    // failure.
    ASSERT_STRNE(KELVO_PYTHON_NUMPY, "") << "no python3 importing numpy was found when the build was configured";
    json::Value doc = json::Value::object();
    doc.set("cases", cases_);
    std::string text;
    doc.write(text);
    const std::string spec = dir_.file("cases.json");
    // The temporary stream closes at the end of this statement, so the JSON is on disk before the
    // script starts.
    std::ofstream(spec) << text;
    const std::string command =
        std::string(KELVO_PYTHON_NUMPY) + " " KELVO_SOURCE_DIR "/testdata/hc_reference.py " + spec;
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }
  // A file that can't be opened gives an empty vector, which the size check in `expect_near` then
  // reports.
  static std::vector<double> read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<double> v;
    double d;
    while (in.read(reinterpret_cast<char*>(&d), sizeof d)) v.push_back(d);
    return v;
  }

 private:
  fixtures::TempDir dir_;
  int files_ = 0;
  json::Value cases_ = json::Value::array();
};

inline json::Value int_list(const std::vector<u32>& v) {
  json::Value a = json::Value::array();
  for (u32 i : v) a.push(static_cast<int>(i));
  return a;
}

// Every value within `tolerance` of the reference.
inline void expect_near(const std::vector<float>& got, const std::vector<double>& want, double tolerance,
                 const std::string& what) {
  // Sizes are compared first because the loop indexes `want` by the length of `got`.
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < got.size(); ++i) {
    ASSERT_NEAR(got[i], want[i], tolerance) << what << " value " << i;
  }
}

inline std::vector<double> bf16_values(const metal::GBuf& b, u64 count) {
  std::vector<double> v(count);
  const auto* p = b.ptr<const std::uint16_t>();
  for (u64 i = 0; i < count; ++i) {
    // A bf16 is the upper half of a float32, so the shift widens it exactly: 0x3F80 becomes
    // 0x3F800000, which is 1.0.
    const u32 bits = u32{p[i]} << 16;
    float f;
    std::memcpy(&f, &bits, 4);
    v[i] = f;
  }
  return v;
}

inline std::vector<double> dequantised(const SafeTensors& st, const std::string& name) {
  const fixtures::QuantizedView w(st, name);
  std::vector<double> v(static_cast<u64>(w.rows() * w.cols()));
  for (std::int64_t r = 0; r < w.rows(); ++r) {
    // Row-major order: with 4 columns, row 2, column 1 lands at index 9.
    for (std::int64_t c = 0; c < w.cols(); ++c) v[static_cast<u64>(r * w.cols() + c)] = w.value(r, c);
  }
  return v;
}

}  // namespace kelvo::testing
