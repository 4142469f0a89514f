// soft_engine_test.cpp: the soft Neural Engine through the interface:
// compile, the compiled-model cache, load, description, evaluation order
// against the shared events, and the faults.
#include "platform/ane/soft/soft_engine.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/ane/half.h"
#include "platform/ane/soft/soft_testing.h"

namespace kelvo::platform::ane::soft {
namespace {

namespace fs = std::filesystem;
using testing::kTinyProgram;
using testing::replaced;

// The two options compile_model insists on. The file name must match the one that write() uses.
const PlistDict kCompileOptions = {{"kANEFModelType", Plist("kANEFModelMIL")},
                                   {"kANEFNetPlistFilenameKey", Plist("model.mil")}};

// Gives each test its own folder, engine and surfaces. The compiled table belongs to the process,
// not the engine, so it is cleared before and after, or a key left by one test would show up in
// the next.
class Soft : public ::testing::Test {
 protected:
  void SetUp() override {
    SoftEngine::forget_compiled();
    // The process id and test name keep runs in parallel from sharing a folder.
    dir_ = fs::temp_directory_path() / ("kelvo-soft-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    write(kTinyProgram);
    engine_ = std::make_shared<SoftEngine>();
    client_ = engine_->shared_connection();
    // All three surfaces have rows of 64 bytes. That is 64 elements for the 8-bit x but 32 for the
    // 16-bit s and y, hence the different second-row offsets below.
    x_ = create_surface({3, 2, 1, 64, 16384, kPixelL008});
    s_ = create_surface({1, 2, 2, 64, 16384, kPixelL00h});
    y_ = create_surface({3, 2, 2, 64, 16384, kPixelL00h});
    auto* x = static_cast<std::int8_t*>(x_->base_address());
    // Row 0 becomes -64, 0, 64 and row 1 becomes 0, 1, 2. Divided by 128 and scaled, these give
    // results a half holds exactly, so the tests can compare for equality.
    for (int j = 0; j < 3; ++j) x[j] = static_cast<std::int8_t>(64 * (j - 1)), x[64 + j] = static_cast<std::int8_t>(j);
    auto* s = static_cast<std::uint16_t*>(s_->base_address());
    s[0] = half_from_float(2), s[32] = half_from_float(-128);
  }
  void TearDown() override {
    // The engine goes first, which ends its jobs before the folder and surfaces do.
    engine_.reset();
    fs::remove_all(dir_);
    SoftEngine::forget_compiled();
  }
  // The temporary stream is closed at the end of the statement, so the text is complete on disk
  // before a compile reads it.
  void write(const std::string& text) { std::ofstream(dir_ / "model.mil") << text; }
  // Compiles and loads in the order the engine requires. It uses EXPECT because the ASSERT macros
  // return without a value and cannot be used in a function that returns one.
  std::shared_ptr<Model> loaded(const std::string& key = "k1") {
    auto m = engine_->model_at(dir_.string(), key);
    Error e;
    EXPECT_TRUE(client_->compile_model(*m, kCompileOptions, 21, &e)) << e.value_or("");
    EXPECT_TRUE(client_->load_model(*m, {}, 21, &e)) << e.value_or("");
    return m;
  }
  // A request binding x, s and y by the description's symbol order (x 0, s 1;
  // y 0), waiting for `ready` >= 1 and signalling `done` with 1.
  std::shared_ptr<Request> request(const std::shared_ptr<gpu::SharedEvent>& ready,
                                   const std::shared_ptr<gpu::SharedEvent>& done) {
    auto events = engine_->shared_events({engine_->signal_event(1, 0, 0, done)}, {engine_->wait_event(1, ready, 0)});
    // Binds s before x, with indices {1, 0}, so a correct result shows that surfaces are matched
    // by index and not by position.
    return engine_->request({engine_->surface_object(s_), engine_->surface_object(x_)}, {1, 0},
                            {engine_->surface_object(y_)}, {0}, 0, events);
  }
  // Reads row i, column j; a row is 32 halves long.
  float y(int i, int j) const { return half_to_float(static_cast<const std::uint16_t*>(y_->base_address())[i * 32 + j]); }

  fs::path dir_;
  std::shared_ptr<SoftEngine> engine_;
  std::shared_ptr<Client> client_;
  std::shared_ptr<Surface> x_, s_, y_;
};

TEST_F(Soft, CompilesOncePerKeyAndLoads) {
  auto m = engine_->model_at(dir_.string(), "k1");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(engine_->model_at((dir_ / "absent").string(), "k1"), nullptr);
  EXPECT_FALSE(client_->compiled_model_exists_for(*m));
  Error e;
  // Loading does not compile on demand: with nothing stored under the key it fails and says so.
  EXPECT_FALSE(client_->load_model(*m, {}, 21, &e));
  EXPECT_EQ(e, "no compiled program for the key");
  ASSERT_TRUE(client_->compile_model(*m, kCompileOptions, 21, &e));
  // Any model of the key, from another engine of the process, finds it.
  auto other = std::make_shared<SoftEngine>();
  auto again = other->model_at(dir_.string(), "k1");
  EXPECT_TRUE(other->shared_connection()->compiled_model_exists_for(*again));
  // The same folder under another key is not found, so the key alone identifies a compiled
  // program.
  EXPECT_FALSE(client_->compiled_model_exists_for(*engine_->model_at(dir_.string(), "k2")));
  EXPECT_TRUE(client_->load_model(*m, {}, 21, &e));
  // Purged through the first engine and then looked up with the second engine's model, which shows
  // again that the table is shared.
  client_->purge_compiled_model(*m);
  EXPECT_FALSE(client_->compiled_model_exists_for(*again));
  // Empty options fail before any file is read, although the folder holds a good program.
  EXPECT_FALSE(client_->compile_model(*m, {}, 21, &e));
  EXPECT_EQ(e, "the options name no program text");
}

TEST_F(Soft, CompileErrorsNameTheLine) {
  // Overwrites the good text from SetUp, so this must come before the compile.
  write(replaced(kTinyProgram, "m = mul(", "m = mull("));
  auto m = engine_->model_at(dir_.string(), "bad");
  Error e;
  EXPECT_FALSE(client_->compile_model(*m, kCompileOptions, 21, &e));
  // The parser's or checker's message reaches the caller unchanged, line number included.
  EXPECT_EQ(e, "line 7: unknown operation mull");
  // A failed compile stores nothing for the key.
  EXPECT_FALSE(client_->compiled_model_exists_for(*m));
}

TEST_F(Soft, Description) {
  auto m = loaded();
  const Plist a = engine_->model_attributes(*m);
  const Plist* d = a.find("ANEFModelDescription");
  ASSERT_NE(d, nullptr);
  const PlistArray& names = *d->find("kANEFModelInputSymbolsArrayKey")->array();
  ASSERT_EQ(names.size(), 2u);
  // The order follows the function's parameters, x and then s. The indices passed in request()
  // depend on it.
  EXPECT_EQ(*names[0].text(), "x");
  EXPECT_EQ(*names[1].text(), "s");
  EXPECT_EQ(*d->find("kANEFModelProcedureNameToIDMapKey")->find("f8")->number(), 0u);
  const Plist& proc = d->find("ANEFModelProcedures")->array()->at(0);
  EXPECT_EQ(*proc.find("ANEFModelProcedureID")->number(), 0u);
  EXPECT_EQ(proc.find("ANEFModelInputSymbolIndexArray")->array()->size(), 2u);
  EXPECT_EQ(proc.find("ANEFModelOutputSymbolIndexArray")->array()->size(), 1u);
}

// No job runs before its ready value; its done value follows its outputs.
TEST_F(Soft, RunsAfterReadyAndSignalsAfterItsOutput) {
  auto m = loaded();
  auto ready = std::make_shared<gpu::SharedEvent>(), done = std::make_shared<gpu::SharedEvent>();
  auto r = request(ready, done);
  // Plain variables are enough: the worker writes them before it raises the atomic finished count,
  // and the test reads them after seeing that count.
  int calls = 0;
  bool success = false;
  float seen = 0;  // y[0][0] as the completion saw it
  engine_->set_completion_handler(*r, [&](bool ok, const Error&) {
    ++calls;
    success = ok;
    seen = y(0, 0);
  });
  Error e;
  ASSERT_TRUE(client_->evaluate(*m, {}, r, 21, &e));
  // Gives a job that wrongly ignores its wait event time to run and be noticed by the three checks
  // below.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(engine_->finished(), 0);
  EXPECT_EQ(y(0, 0), 0.0f);
  EXPECT_EQ(done->signaled_value(), 0u);
  ready->set_signaled_value(1);
  // The outputs can be read as soon as this returns, without waiting for the completion, because a
  // job raises its signals after writing them.
  ASSERT_TRUE(done->wait_until_signaled_value(1, 5000));
  // y = x / 128 x s: row 0 scaled by 2, row 1 by -128.
  EXPECT_EQ(y(0, 0), -1.0f);
  // 64 / 128 x 2 is 1; in row 1, 2 / 128 x -128 is -2.
  EXPECT_EQ(y(0, 2), 1.0f);
  EXPECT_EQ(y(1, 1), -1.0f);
  EXPECT_EQ(y(1, 2), -2.0f);
  while (engine_->finished() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Checked only after finished() moves, since the done event is raised before the handler is
  // called.
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(success);
  EXPECT_EQ(seen, -1.0f);
}

// Jobs run one at a time in submission order: one with nothing to wait for
// still waits behind an earlier one that waits for its ready value.
TEST_F(Soft, JobsRunInSubmissionOrder) {
  auto m = loaded();
  auto ready = std::make_shared<gpu::SharedEvent>(), done = std::make_shared<gpu::SharedEvent>();
  std::mutex mu;
  std::vector<int> order;
  auto first = request(ready, done);
  // Has no events at all, so nothing but its place in the queue can hold it back.
  auto second = engine_->request({engine_->surface_object(s_), engine_->surface_object(x_)}, {1, 0},
                                 {engine_->surface_object(y_)}, {0}, 0, nullptr);
  engine_->set_completion_handler(*first, [&](bool, const Error&) {
    std::lock_guard<std::mutex> lock(mu);
    order.push_back(1);
  });
  engine_->set_completion_handler(*second, [&](bool, const Error&) {
    std::lock_guard<std::mutex> lock(mu);
    order.push_back(2);
  });
  Error e;
  ASSERT_TRUE(client_->evaluate(*m, {}, first, 21, &e));
  ASSERT_TRUE(client_->evaluate(*m, {}, second, 21, &e));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  // A count of 0 covers both jobs: had the second overtaken the first, it would already be 1.
  EXPECT_EQ(engine_->finished(), 0);
  ready->set_signaled_value(1);
  while (engine_->finished() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST_F(Soft, EvaluationFailures) {
  auto m = loaded();
  auto ready = std::make_shared<gpu::SharedEvent>(), done = std::make_shared<gpu::SharedEvent>();
  // Raised in advance, so the requests below that wait on it run at once.
  ready->set_signaled_value(1);
  struct Result {
    int calls = 0;
    // Starts as true, so a false seen later must have come from the handler.
    bool ok = true;
    Error error;
  };
  // Returns the error of the call itself if it was refused; otherwise waits for one more job to
  // finish and leaves the outcome in out. The result must outlive the job, as the handler writes
  // through the pointer.
  auto run = [&](const std::shared_ptr<Request>& r, Result* out) {
    engine_->set_completion_handler(*r, [out](bool ok, const Error& e) {
      ++out->calls;
      out->ok = ok;
      out->error = e;
    });
    // Read before evaluating. A fast job could otherwise finish before the count was taken, and
    // the loop would never end.
    const int before = engine_->finished();
    Error e;
    if (!client_->evaluate(*m, {}, r, 21, &e)) return e;
    while (engine_->finished() == before) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return Error{};
  };

  Faults f;
  f.evaluate_failures = 1;
  engine_->set_faults(f);
  Result refused;
  EXPECT_EQ(run(request(ready, done), &refused), "the evaluation was refused (injected fault)");
  // A refused call queues nothing, so its handler is not called.
  EXPECT_EQ(refused.calls, 0);

  // Clearing the whole set keeps one step's fault from reaching the next.
  f = {};
  f.completion_failures = 1;
  engine_->set_faults(f);
  Result failed;
  // The call succeeds here; the failure shows only in the completion.
  EXPECT_EQ(run(request(ready, done), &failed), std::nullopt);
  EXPECT_EQ(failed.calls, 1);
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.error, "the job failed (injected fault)");

  f = {};
  f.non_finite_outputs = 1;
  engine_->set_faults(f);
  Result nan;
  run(request(ready, done), &nan);
  // The job still reports success: only the output is bad, which a caller must find by looking at
  // the values.
  EXPECT_TRUE(nan.ok);
  EXPECT_TRUE(std::isnan(y(0, 0)));

  // Bindings that do not fit the type texts fail the job, not the call.
  Result wrong;
  // The surfaces are swapped but the indices are not, so x, symbol 0, gets the 16-bit surface
  // where its type says int8.
  auto r = engine_->request({engine_->surface_object(x_), engine_->surface_object(s_)}, {1, 0},
                            {engine_->surface_object(y_)}, {0}, 0, nullptr);
  run(r, &wrong);
  EXPECT_FALSE(wrong.ok);
  EXPECT_EQ(wrong.error, "input x: its element type does not match its surface");

  Error e;
  // Index 3 is past the single function, and this is found before the bindings matter, so they can
  // be left empty.
  EXPECT_FALSE(client_->evaluate(*m, {}, engine_->request({}, {}, {}, {}, 3, nullptr), 21, &e));
  EXPECT_EQ(e, "no such procedure");
  client_->unload_model(*m, {}, 21, &e);
  // The request is a valid one; the refusal comes from the model having dropped its program.
  EXPECT_FALSE(client_->evaluate(*m, {}, request(ready, done), 21, &e));
  EXPECT_EQ(e, "the model is not loaded");
}

TEST_F(Soft, CompileAndLoadFaults) {
  Faults f;
  // Two compiles fail and the third succeeds, with the same model and options each time.
  f.compile_failures = 2;
  f.load_failures = 1;
  engine_->set_faults(f);
  auto m = engine_->model_at(dir_.string(), "k1");
  Error e;
  EXPECT_FALSE(client_->compile_model(*m, kCompileOptions, 21, &e));
  EXPECT_EQ(e, "the compiler failed (injected fault)");
  EXPECT_FALSE(client_->compile_model(*m, kCompileOptions, 21, &e));
  EXPECT_TRUE(client_->compile_model(*m, kCompileOptions, 21, &e));
  EXPECT_FALSE(client_->load_model(*m, {}, 21, &e));
  EXPECT_EQ(e, "the program did not load (injected fault)");
  // The retry needs no new compile, because the failed load left the stored program alone.
  EXPECT_TRUE(client_->load_model(*m, {}, 21, &e));
}

TEST_F(Soft, DescriptionFaults) {
  auto m = loaded();
  // Returns a copy, which is needed because find points into a temporary that is gone once the
  // lambda returns. Each call asks the engine again, so it shows the faults set last.
  auto description = [&] { return *engine_->model_attributes(*m).find("ANEFModelDescription"); };
  Faults f;
  f.missing_key = "ANEFModelProcedures";
  engine_->set_faults(f);
  EXPECT_EQ(description().find("ANEFModelProcedures"), nullptr);
  // Starting from an empty set brings the erased key back, which the later checks need.
  f = {};
  f.renamed_procedure = true;
  engine_->set_faults(f);
  EXPECT_EQ(description().find("kANEFModelProcedureNameToIDMapKey")->find("f8"), nullptr);
  // Only the name changes; identifier 0 still leads to the same procedure.
  EXPECT_EQ(*description().find("kANEFModelProcedureNameToIDMapKey")->find("gnn0")->number(), 0u);
  f = {};
  f.two_outputs = true;
  // The program has one output, so the added entry makes two.
  engine_->set_faults(f);
  EXPECT_EQ(description().find("ANEFModelProcedures")->array()->at(0).find("ANEFModelOutputSymbolIndexArray")->array()->size(),
            2u);
  f = {};
  f.unknown_input = true;
  engine_->set_faults(f);
  EXPECT_EQ(*description().find("kANEFModelInputSymbolsArrayKey")->array()->at(0).text(), "zz");
}

// A held job waits until released; a job still waiting for its ready value
// when the engine goes fails instead of hanging.
TEST_F(Soft, HeldJobsAndTheEnd) {
  auto m = loaded();
  auto ready = std::make_shared<gpu::SharedEvent>(), done = std::make_shared<gpu::SharedEvent>();
  ready->set_signaled_value(1);
  // The ready value is already reached, so the hold is all that keeps this job from running.
  engine_->hold(true);
  auto r = request(ready, done);
  // Atomic because the test reads it while the worker may still be writing.
  std::atomic<int> calls{0};
  engine_->set_completion_handler(*r, [&](bool, const Error&) { ++calls; });
  Error e;
  ASSERT_TRUE(client_->evaluate(*m, {}, r, 21, &e));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(calls.load(), 0);
  engine_->hold(false);
  ASSERT_TRUE(done->wait_until_signaled_value(1, 5000));

  // This event is not signalled anywhere, so the job can end only when the engine closes.
  auto never = std::make_shared<gpu::SharedEvent>(), done2 = std::make_shared<gpu::SharedEvent>();
  auto waiting = request(never, done2);
  bool ok = true;
  Error why;
  engine_->set_completion_handler(*waiting, [&](bool success, const Error& err) {
    ok = success;
    why = err;
  });
  ASSERT_TRUE(client_->evaluate(*m, {}, waiting, 21, &e));
  // Destroying the engine finishes the queue first, so the handler has run by the time this
  // returns and its plain variables can be read.
  engine_.reset();
  EXPECT_FALSE(ok);
  EXPECT_EQ(why, "the service went away");
  // A failed job raises no signals, so anyone waiting on its event has to learn of the failure
  // from the completion.
  EXPECT_EQ(done2->signaled_value(), 0u);
}

}  // namespace
}  // namespace kelvo::platform::ane::soft
