// qwen35_test_model.h: a Qwen35 written by the fixture writer into a
// temporary folder and constructed on a device of its own, for the tests of
// the buffers and products.
#pragma once

#include <fstream>
#include <memory>
#include <sstream>

#include "engine/models/qwen35_testing.h"
#include "engine/models/testing/model_folder.h"
#include "engine/models/testing/temp_dir.h"
#include "engine/protocol/json/json.h"

namespace kelvo::testing {

struct TestModel {
  fixtures::TempDir dir;
  std::unique_ptr<metal::MetalCtx> ctx;
  std::unique_ptr<TestQwen35> q;
};

// Writes `spec` and constructs it (no expert budget) with `threads` kernel
// threads; construction errors propagate.
inline std::unique_ptr<TestModel> load_test_model(const fixtures::ModelSpec& spec, unsigned threads = 2) {
  auto m = std::make_unique<TestModel>();
  fixtures::write_model_folder(m->dir.path(), spec);
  gpu::DeviceOptions options;
  options.pool_threads = threads;
  m->ctx = std::make_unique<metal::MetalCtx>(KELVO_BIN_DIR "/kelvo.metallib", gpu::Device::create(options));
  std::ifstream in(m->dir.file("config.json"));
  std::stringstream text;
  text << in.rdbuf();
  json::Value config;
  if (!json::parse(text.str(), config)) throw std::runtime_error("unreadable config.json");
  m->q = std::make_unique<TestQwen35>(*m->ctx, m->dir.path(), config, 0);
  return m;
}

}  // namespace kelvo::testing
