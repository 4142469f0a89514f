// The ONNX Runtime layer against the pinned library: loading and the version
// check, and every slot of our function table (onnx_api.h) called in a way
// only the right function passes: sessions from memory and from a file (with
// and without the memory pattern), intra-op threads, output names, input
// tensors of both element types, runs, output shapes and values, and the
// runtime's error messages.
#include "voice/speech/onnx_runtime.h"

#include <dirent.h>
#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "voice/speech/onnx_api.h"
#include "voice/speech/test_models.h"

namespace kelvo::onnx {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using speech::testing::model_bytes;
using speech::testing::model_path;

TEST(OnnxRuntime, LoadsThePinnedLibraryFromTheLibraryFolderOnce) {
  EXPECT_EQ(library_folder(), KELVO_LIB_DIR);
  auto rt = runtime();
  ASSERT_TRUE(rt.ok()) << rt.error();
  EXPECT_EQ(pinned_version(), KELVO_ONNXRUNTIME_VERSION);
  EXPECT_EQ(runtime_version(*rt.value()), pinned_version());

  // One copy in the process, the one in the library folder.
  std::ifstream maps("/proc/self/maps");
  std::string line, copies;
  while (std::getline(maps, line)) {
    const auto at = line.find('/');
    if (at != std::string::npos && line.find("libonnxruntime") != std::string::npos &&
        copies.find(line.substr(at)) == std::string::npos) {
      copies += line.substr(at) + "\n";
    }
  }
  EXPECT_EQ(copies, std::string(KELVO_LIB_DIR) + "/libonnxruntime.so\n");
}

TEST(OnnxRuntime, RefusesLibrariesThatAreNotThePinnedRuntime) {
  struct Case {
    const char* path;
    std::vector<std::string> message_parts;
  };
  const Case cases[] = {
      {KELVO_OTHER_ONNXRUNTIME, {"ONNX Runtime 1.27.0 at ", "is not the release", KELVO_ONNXRUNTIME_VERSION}},
      {"libm.so.6", {"libm.so.6 is not an ONNX Runtime library: it has no OrtGetApiBase."}},
      {"/nonexistent/libonnxruntime.so", {"ONNX Runtime could not be loaded: ", "/nonexistent"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto rt = open_runtime(c.path);
    ASSERT_FALSE(rt.ok());
    for (const std::string& part : c.message_parts) EXPECT_THAT(rt.error(), HasSubstr(part));
  }
}

TEST(OnnxRuntime, EverySlotWeCallHoldsTheFunctionOfItsName) {
  // The pinned library keeps its symbol table, which names the function at
  // each address "OrtApis::<name>(...)": each slot of our table must hold the
  // function the C API reference gives it.
  const std::string lib = std::string(KELVO_LIB_DIR) + "/libonnxruntime.so";
  std::map<std::uintptr_t, std::string> names;
  std::istringstream listing(speech::testing::run_command("nm -C --defined-only '" + lib + "'"));
  for (std::string line; std::getline(listing, line);) {
    const auto at = line.find(" OrtApis::");
    if (at == std::string::npos || at < 2 || line.find("[clone") != std::string::npos) continue;
    names.emplace(std::stoull(line.substr(0, line.find(' ')), nullptr, 16), line.substr(at + 10));
  }
  if (names.empty()) GTEST_SKIP() << lib << " has no symbol table";

  ASSERT_TRUE(runtime().ok());
  void* library = ::dlopen(lib.c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(library, nullptr);
  const auto get_base = reinterpret_cast<c_api::GetApiBaseFn>(::dlsym(library, c_api::kGetApiBaseSymbol));
  const void* const* table = get_base()->GetApi(KELVO_ONNXRUNTIME_API);
  ASSERT_NE(table, nullptr);
  Dl_info info{};
  ASSERT_NE(::dladdr(table[0], &info), 0);
  const auto base = reinterpret_cast<std::uintptr_t>(info.dli_fbase);
  for (const c_api::NamedSlot& s : c_api::kNamedSlots) {
    SCOPED_TRACE(s.name);
    const auto address = reinterpret_cast<std::uintptr_t>(table[static_cast<std::size_t>(s.slot)]) - base;
    const auto it = names.find(address);
    ASSERT_NE(it, names.end());
    EXPECT_EQ(it->second.substr(0, it->second.find('(')), s.name);
  }
  ::dlclose(library);
}

// Threads of this process now.
std::size_t thread_count() {
  std::size_t n = 0;
  DIR* d = ::opendir("/proc/self/task");
  while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n;
}

TEST(OnnxRuntime, SessionsRunFromMemoryAndFromAFile) {
  auto options = SessionOptions::create(1);
  ASSERT_TRUE(options.ok()) << options.error();
  auto unpatterned = SessionOptions::create(1, /*memory_pattern=*/false);
  ASSERT_TRUE(unpatterned.ok()) << unpatterned.error();
  const auto bytes = model_bytes("two_outputs").bytes;
  struct Case {
    const char* source;
    speech::Result<Session> session;
  };
  Case cases[] = {
      {"memory", Session::from_memory(options.value(), bytes)},
      {"file", Session::from_file(options.value(), model_path("two_outputs"))},
      {"memory, no memory pattern", Session::from_memory(unpatterned.value(), bytes)},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.source);
    ASSERT_TRUE(c.session.ok()) << c.session.error();
    const Session& s = c.session.value();
    EXPECT_THAT(s.output_names(), ElementsAre("first", "second"));
    // first = x * 2 + k over a 2 x 3 batch: row-major values, both element types.
    const std::vector<float> x{0.5f, 1, 2, 3, 4, 5};
    const std::vector<std::int64_t> k{1, 2, 3, -4, -5, 600};
    const std::array<std::int64_t, 2> shape{2, 3};
    const Input inputs[] = {Input::int64s("k", k, shape), Input::floats("x", x, shape)};
    for (int run = 0; run < 2; ++run) {  // a memory pattern is laid out after the first
      auto out = s.run_first_output(inputs);
      ASSERT_TRUE(out.ok()) << out.error();
      EXPECT_THAT(out->shape, ElementsAre(2, 3));
      EXPECT_THAT(out->values, ElementsAre(2, 4, 7, 2, 3, 610));
    }
  }
}

TEST(OnnxRuntime, IntraOpThreadsAreTheOnesAskedFor) {
  // The session's pool has threads - 1 workers (the caller is the first).
  for (int threads : {1, 2, 4}) {
    SCOPED_TRACE(threads);
    auto options = SessionOptions::create(threads);
    ASSERT_TRUE(options.ok()) << options.error();
    const std::size_t before = thread_count();
    auto session = Session::from_file(options.value(), model_path("two_outputs"));
    ASSERT_TRUE(session.ok()) << session.error();
    EXPECT_EQ(thread_count() - before, static_cast<std::size_t>(threads - 1));
  }
}

TEST(OnnxRuntime, OutputsOfOtherShapesAndTypes) {
  auto options = SessionOptions::create(1);
  ASSERT_TRUE(options.ok());
  auto scalar = Session::from_file(options.value(), model_path("scalar_output"));
  auto ints = Session::from_file(options.value(), model_path("int_output"));
  ASSERT_TRUE(scalar.ok() && ints.ok());

  const std::vector<float> x{1.5f, 2, -0.25f};
  const std::array<std::int64_t, 1> three{3}, none{0};
  const Input some[] = {Input::floats("x", x, three)};
  const Input empty[] = {Input::floats("x", {}, none)};

  auto sum = scalar->run_first_output(some);
  ASSERT_TRUE(sum.ok()) << sum.error();
  EXPECT_TRUE(sum->shape.empty());  // a scalar has no dimensions and one value
  EXPECT_THAT(sum->values, ElementsAre(3.25f));

  auto cast = ints->run_first_output(empty);  // refused for its type, even when empty
  ASSERT_FALSE(cast.ok());
  EXPECT_EQ(cast.error(), "The model's output \"y\" is not a tensor of 32-bit floats.");
}

TEST(OnnxRuntime, FailuresCarryTheRuntimesMessage) {
  auto options = SessionOptions::create(1);
  ASSERT_TRUE(options.ok());
  const std::vector<std::uint8_t> garbage{'n', 'o', 't', ' ', 'a', ' ', 'm', 'o', 'd', 'e', 'l'};
  auto from_bytes = Session::from_memory(options.value(), garbage);
  ASSERT_FALSE(from_bytes.ok());
  EXPECT_THAT(from_bytes.error(), HasSubstr("rotobuf"));

  auto from_file = Session::from_file(options.value(), "/nonexistent/model.onnx");
  ASSERT_FALSE(from_file.ok());
  EXPECT_THAT(from_file.error(), HasSubstr("/nonexistent/model.onnx"));

  auto fails = Session::from_file(options.value(), model_path("fails_at_run"));
  ASSERT_TRUE(fails.ok()) << fails.error();
  const std::vector<std::int64_t> ids{1, 2};
  const std::array<std::int64_t, 1> two{2};
  const Input good[] = {Input::int64s("x", ids, two)};
  auto run = fails->run_first_output(good);
  ASSERT_FALSE(run.ok());
  EXPECT_THAT(run.error(), HasSubstr("1001"));  // the index it could not gather

  const Input misnamed[] = {Input::int64s("nope", ids, two)};
  auto wrong = fails->run_first_output(misnamed);
  ASSERT_FALSE(wrong.ok());
  EXPECT_THAT(wrong.error(), HasSubstr("nope"));

  // Too few bytes for the shape: refused when the input tensor is made.
  const std::array<std::int64_t, 1> many{5};
  const Input short_data[] = {Input::int64s("x", ids, many)};
  auto too_short = fails->run_first_output(short_data);
  ASSERT_FALSE(too_short.ok());
  EXPECT_FALSE(too_short.error().empty());

}

}  // namespace
}  // namespace kelvo::onnx
