// soft_program_test.cpp: the split's programs on the soft Neural Engine:
// every example plan's program compiles, a broken one fails on its line, and
// a whole function computes what its statements mean (float64 reference).
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <thread>

#include "engine/ane/split_testing.h"
#include "platform/ane/half.h"
#include "platform/ane/soft/mil.h"
#include "platform/ane/soft/soft_engine.h"

namespace kelvo::ane {
namespace {

namespace fs = std::filesystem;
namespace soft = platform::ane::soft;
using platform::ane::half_from_float;
using platform::ane::half_to_float;
using testing::planned;

std::string check_error(const std::string& text, const std::vector<std::uint8_t>& weights) {
  try {
    soft::check(soft::parse(text), weights);
  } catch (const soft::MilError& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(SoftProgram, ExamplePlansCompile) {
  const testing::Shape plans[] = {
      {5120, 13824, 4, 256, 2048},   // two chunks of 2560
      {4096, 12288, 12, 256, 2048},  // two chunks of 2048, three pieces
      {2560, 9216, 4, 256, 2048},
      {2048, 9216, 12, 256, 2048},
      {1024, 3072, 1, 128, 2048},
      {4096, 9216, 18, 256, 512},    // the whole share: four pieces
      {128, 512, 1, 128, 128},
  };
  for (const testing::Shape& s : plans) {
    SCOPED_TRACE(std::to_string(s.hidden) + " x " + std::to_string(s.intermediate) + ", " +
                 std::to_string(s.units) + " units");
    auto impl = planned(s);
    const soft::Program p = soft::parse(impl->program());
    EXPECT_EQ(p.functions.size(), impl->sizes.size());
    EXPECT_EQ(check_error(impl->program(), impl->weights()), "(no error)");
  }
}

// The line (1-based) of the first line of `text` that contains `part`.
int line_of(const std::string& text, const std::string& part) {
  const std::size_t at = text.find(part);
  return 1 + static_cast<int>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(at), '\n'));
}

TEST(SoftProgram, ABrokenProgramFailsOnItsLine) {
  auto impl = planned({1024, 3072, 1, 128, 256});
  const std::string text = impl->program();
  std::vector<std::uint8_t> weights = impl->weights();
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string t = text;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  EXPECT_EQ(check_error(replaced(" th = tanh(", " th = tanhh("), weights),
            "line " + std::to_string(line_of(text, " th = tanh(")) + ": unknown operation tanhh");
  EXPECT_EQ(check_error(replaced("[1, 1, 512, 128]> gt =", "[1, 1, 512, 256]> gt ="), weights),
            "line " + std::to_string(line_of(text, "> gt =")) +
                ": gt is declared tensor<fp16, [1, 1, 512, 256]> but computes tensor<fp16, [1, 1, 512, 128]>");
  weights.resize(weights.size() - 2);
  EXPECT_EQ(check_error(text, weights),
            "line " + std::to_string(line_of(text, " rot = ")) + ": const: the weights file is too short for the blob");
}

// ---- one whole function against a float64 evaluation ----

using Matrix64 = std::vector<std::vector<double>>;

struct Fixture {
  std::unique_ptr<FfnSplit::Impl> impl;
  std::map<std::string, std::shared_ptr<platform::ane::Surface>> surfaces;  // by program input name, and "y"
};

std::shared_ptr<platform::ane::Surface> make(const Surf& s) { return testing::surface_for(s); }

// Fills a narrow surface with int8 drawn from [-127, 127] and a wide one
// with halves from [lo, hi); returns the values as doubles (q / 128 for
// narrow ones), row by row.
Matrix64 fill(platform::ane::Surface& s, std::mt19937& g, double lo, double hi) {
  Matrix64 m(s.height(), std::vector<double>(s.width()));
  auto* b = static_cast<std::uint8_t*>(s.base_address());
  for (std::uint32_t i = 0; i < s.height(); ++i) {
    for (std::uint32_t j = 0; j < s.width(); ++j) {
      if (s.bytes_per_element() == 1) {
        const int q = std::uniform_int_distribution<int>(-127, 127)(g);
        b[i * s.bytes_per_row() + j] = static_cast<std::uint8_t>(static_cast<std::int8_t>(q));
        m[i][j] = q / 128.0;
      } else {
        const std::uint16_t h = half_from_float(std::uniform_real_distribution<float>(lo, hi)(g));
        std::memcpy(b + i * s.bytes_per_row() + 2 * j, &h, 2);
        m[i][j] = half_to_float(h);
      }
    }
  }
  return m;
}

TEST(SoftProgram, AWholeFunctionAgreesWithFloat64) {
  // Hidden 128, intermediate 1024, one unit (512 channels), 128 rows.
  auto impl = planned({128, 1024, 1, 128, 128});
  const std::uint32_t H = impl->hidden, A = impl->ane_channels, R = 128;
  const Lane& lane = impl->lanes[0];
  const FfnSplit::Impl::Set& set = impl->sets[0];
  std::map<std::string, std::shared_ptr<platform::ane::Surface>> by_name = {
      {"x0", make(lane.in[0])}, {"ts", make(lane.scale)},  {"wg0", make(set.gate[0])},
      {"wu0", make(set.up[0])}, {"sg", make(set.gate_scale)}, {"su", make(set.up_scale)},
      {"wd0", make(set.down[0])}, {"sd", make(set.down_scale)}};
  auto y_surface = make(lane.out);
  std::mt19937 g(86);
  const Matrix64 x = fill(*by_name["x0"], g, 0, 0), ts = fill(*by_name["ts"], g, 0.5, 1.5);
  const Matrix64 wg = fill(*by_name["wg0"], g, 0, 0), wu = fill(*by_name["wu0"], g, 0, 0);
  const Matrix64 sg = fill(*by_name["sg"], g, 0.1, 0.4), su = fill(*by_name["su"], g, 0.1, 0.4);
  const Matrix64 wd = fill(*by_name["wd0"], g, 0, 0), sd = fill(*by_name["sd"], g, 0.05, 0.2);

  // The program and its weights in a folder, compiled and loaded.
  const fs::path dir = fs::temp_directory_path() / ("kelvo-ane-soft-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::vector<std::uint8_t> weights = impl->weights();
  std::ofstream(dir / "model.mil") << impl->program();
  std::ofstream(dir / "weights.bin", std::ios::binary)
      .write(reinterpret_cast<const char*>(weights.data()), static_cast<std::streamsize>(weights.size()));
  auto engine = std::make_shared<soft::SoftEngine>();
  auto client = engine->shared_connection();
  auto model = engine->model_at(dir.string(), "whole-function");
  platform::ane::Error e;
  ASSERT_TRUE(client->compile_model(*model,
                                    {{"kANEFModelType", platform::ane::Plist("kANEFModelMIL")},
                                     {"kANEFNetPlistFilenameKey", platform::ane::Plist("model.mil")}},
                                    21, &e))
      << e.value_or("");
  ASSERT_TRUE(client->load_model(*model, {}, 21, &e));

  // Bind by the description, as the split does: each input index names a
  // symbol, the symbol a surface.
  const platform::ane::Plist attributes = engine->model_attributes(*model);
  const platform::ane::Plist& d = *attributes.find("ANEFModelDescription");
  const auto& names = *d.find("kANEFModelInputSymbolsArrayKey")->array();
  const auto& proc = d.find("ANEFModelProcedures")->array()->at(0);
  std::vector<std::shared_ptr<platform::ane::SurfaceObject>> inputs;
  std::vector<std::uint64_t> indices;
  for (const auto& n : *proc.find("ANEFModelInputSymbolIndexArray")->array()) {
    inputs.push_back(engine->surface_object(by_name.at(*names.at(*n.number()).text())));
    indices.push_back(*n.number());
  }
  const std::uint64_t out_index = *proc.find("ANEFModelOutputSymbolIndexArray")->array()->at(0).number();
  auto request = engine->request(inputs, indices, {engine->surface_object(y_surface)}, {out_index},
                                 *proc.find("ANEFModelProcedureID")->number(), nullptr);
  std::atomic<bool> done{false}, ok{false};
  engine->set_completion_handler(*request, [&](bool success, const platform::ane::Error&) {
    ok = success;
    done = true;
  });
  ASSERT_TRUE(client->evaluate(*model, {}, request, 21, &e));
  while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(ok);
  fs::remove_all(dir);

  // The statements' meaning in float64.
  std::vector<double> rot(std::size_t{A} * 512);
  for (std::size_t i = 0; i < rot.size(); ++i) {
    rot[i] = half_to_float(static_cast<std::uint16_t>(weights[128 + 2 * i] | weights[129 + 2 * i] << 8));
  }
  Matrix64 h(A, std::vector<double>(R));
  for (std::uint32_t a = 0; a < A; ++a) {
    for (std::uint32_t n = 0; n < R; ++n) {
      double gate = 0, up = 0;
      for (std::uint32_t c = 0; c < H; ++c) gate += wg[a][c] * x[c][n], up += wu[a][c] * x[c][n];
      const double g2 = gate * sg[a][0] * ts[0][n] / 2;
      h[a][n] = g2 * (1 + std::tanh(g2)) * up * su[a][0];
    }
  }
  std::vector<std::vector<double>> want(H + 1, std::vector<double>(R));
  for (std::uint32_t n = 0; n < R; ++n) {
    std::vector<double> hr(A);
    double peak = 0;
    for (std::uint32_t o = 0; o < A; ++o) {
      const std::uint32_t block = o / 512 * 512;
      for (std::uint32_t c = 0; c < 512; ++c) hr[o] += rot[std::size_t{o} * 512 + c] * h[block + c][n];
      peak = std::max(peak, std::fabs(hr[o]));
    }
    const double fl = std::max(peak, 1.0 / 512);
    for (std::uint32_t r = 0; r < H; ++r) {
      double acc = 0;
      for (std::uint32_t a = 0; a < A; ++a) {
        const double q = std::clamp(std::nearbyint(hr[a] * 127 / fl), -128.0, 127.0);
        acc += wd[r][a] * q / 128;
      }
      want[r][n] = acc * sd[r][0];
    }
    want[H][n] = fl * 128 / 127;
  }

  // Half precision carries a relative error of 2^-11 per rounding; the
  // function rounds some twenty times on the way and requantizes h to 8
  // bits, where a rounding difference moves a code by one (1/127 of the
  // row's peak). Within 1% of the largest output (about 0.4% is seen), and
  // the row scales within 1%, is far inside what a wrong statement (a sign, a
  // scale, a transposed product) would give.
  double largest = 0;
  for (std::uint32_t r = 0; r < H; ++r) {
    for (std::uint32_t n = 0; n < R; ++n) largest = std::max(largest, std::fabs(want[r][n]));
  }
  ASSERT_GT(largest, 0.01);
  const auto* yb = static_cast<const std::uint8_t*>(y_surface->base_address());
  auto y = [&](std::uint32_t r, std::uint32_t n) {
    std::uint16_t v;
    std::memcpy(&v, yb + r * y_surface->bytes_per_row() + 2 * n, 2);
    return double{half_to_float(v)};
  };
  double worst = 0, worst_scale = 0;
  for (std::uint32_t n = 0; n < R; ++n) {
    for (std::uint32_t r = 0; r < H; ++r) worst = std::max(worst, std::fabs(y(r, n) - want[r][n]));
    worst_scale = std::max(worst_scale, std::fabs(y(H, n) / want[H][n] - 1));
  }
  EXPECT_LT(worst, 0.01 * largest) << "largest output " << largest;
  EXPECT_LT(worst_scale, 0.01);
  RecordProperty("worst_relative_to_largest", std::to_string(worst / largest));
}

}  // namespace
}  // namespace kelvo::ane
