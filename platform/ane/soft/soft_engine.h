// soft_engine.h: the soft Neural Engine, a backend of the Neural Engine
// interface that compiles the split's program text and runs it on the
// processor. Tests install it (platform::ane::install_backend); no program
// links it.
//
//   auto soft = std::make_shared<soft::SoftEngine>();
//   platform::ane::install_backend(soft);
//
// What it does with the interface's calls:
//   model_at(url, key)     a model for an existing folder (null for another)
//   compile_model          reads the options' program file ("model.mil") and
//                          "weights.bin" from the folder, parses and checks
//                          them (mil.h) and keeps the result for the key, for
//                          this process: compiled_model_exists_for is then
//                          true, for any model of the key, until purged
//   load / unload          need a compiled program; mark the model loaded
//   model_attributes       the description of a compiled key (below); {} else
//   evaluate               queues the request on the engine's one worker
//                          thread, which runs jobs in submission order: waits
//                          for every wait event's value, runs the procedure
//                          on the bound surfaces, then (on success) raises
//                          every signal event to its value, and calls the
//                          completion handler once
//
// Description, under "ANEFModelDescription":
//   "kANEFModelInputSymbolsArrayKey"     input names, in first-use order over
//                                        the functions
//   "kANEFModelOutputSymbolsArrayKey"    output names, likewise
//   "kANEFModelProcedureNameToIDMapKey"  function name -> identifier (its
//                                        position in the program)
//   "ANEFModelProcedures"                per function: "ANEFModelProcedureID",
//                                        "ANEFModelInputSymbolIndexArray" (its
//                                        parameters' symbol indexes, in order),
//                                        "ANEFModelOutputSymbolIndexArray"
//
// Faults (set_faults) for the callers' failure paths: compile or load
// failing the next n times, the evaluation call failing, completions
// reporting failure, non-finite output, a key missing from the description,
// a renamed procedure, two outputs per procedure, an unknown input symbol;
// hold() keeps jobs from running until released.
//
// Threads: every call from any thread. Destruction fails the jobs still
// waiting (their completion reports failure) and joins the worker.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "platform/ane/neural_engine.h"
#include "platform/dispatch/serial_queue.h"

namespace kelvo::platform::ane::soft {

struct Faults {
  int compile_failures = 0;     // the next n compiles fail
  int load_failures = 0;        // the next n loads fail
  int evaluate_failures = 0;    // the next n evaluation calls fail
  int completion_failures = 0;  // the next n completions report failure
  int non_finite_outputs = 0;   // the next n jobs write NaN into their output
  std::string missing_key;      // a key of the description left out
  bool renamed_procedure = false;  // the name map gives the first function another name
  bool two_outputs = false;     // every procedure lists two output indices
  bool unknown_input = false;   // the first input symbol is renamed "zz"
};

class SoftEngine : public PlainFactories {
 public:
  SoftEngine();
  ~SoftEngine() override;

  bool open() override { return true; }
  std::vector<Method> methods() const override { return required_methods(); }
  std::shared_ptr<Client> shared_connection() override;
  std::shared_ptr<Model> model_at(const std::string& url, const std::string& key) override;
  Plist model_attributes(Model& model) override;

  void set_faults(const Faults& f);
  // While held, jobs wait before running (after their wait events).
  void hold(bool held);
  // Jobs that have finished (completion called).
  int finished() const { return finished_.load(); }

  // Tests: forgets every compiled program of this process.
  static void forget_compiled();

 private:
  class SoftClient;
  friend class SoftClient;
  struct Job;
  void run_job(const std::shared_ptr<Job>& job);
  bool take(int Faults::*counter);

  mutable std::mutex mu_;
  Faults faults_;                  // guarded by mu_
  bool held_ = false;              // guarded by mu_
  bool closing_ = false;           // guarded by mu_
  std::condition_variable released_;
  std::atomic<int> finished_{0};
  std::shared_ptr<SoftClient> client_;
  SerialQueue worker_{"soft.ane"};  // last: joined first in destruction
};

}  // namespace kelvo::platform::ane::soft
