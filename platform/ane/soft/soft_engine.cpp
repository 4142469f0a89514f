/*
 * Compiles program text into a process-wide table and runs its functions on one worker thread. A
 * successful compile stores the parsed program, its weights and a description under the model's
 * key; loading copies a shared pointer from that table into the model, and evaluating copies it
 * again into a queued job. Calls must therefore come in the order compile, load, evaluate, but a
 * later purge or unload does not disturb jobs already queued. The table has its own mutex, each
 * model guards its loaded pointer, and the engine's mutex guards the faults and the hold and
 * closing flags. The symbol indexes assigned while describing a program are the ones a job later
 * uses to match surfaces to parameters.
 */
#include "platform/ane/soft/soft_engine.h"

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include "platform/ane/half.h"
#include "platform/ane/soft/interpret.h"
#include "platform/ane/soft/mil.h"

namespace kelvo::platform::ane::soft {
namespace {

namespace fs = std::filesystem;

// Filled in by compile_model and read-only once stored, since the table hands out pointers to
// const. Models and jobs can read it without a lock.
struct Compiled {
  Program program;
  std::vector<std::uint8_t> weights;
  Plist description;  // the value under "ANEFModelDescription"
};

std::mutex compiled_mu;
// A function-local static, built on first use. The reference is only valid to use while the caller
// holds compiled_mu.
std::map<std::string, std::shared_ptr<const Compiled>>& compiled() {  // guarded by compiled_mu
  static std::map<std::string, std::shared_ptr<const Compiled>> m;
  return m;
}

// Copies the pointer under the lock, so the program stays alive for the caller even if the key is
// purged right after. Null means the key has no entry.
std::shared_ptr<const Compiled> compiled_for(const std::string& key) {
  std::lock_guard<std::mutex> lock(compiled_mu);
  auto it = compiled().find(key);
  return it == compiled().end() ? nullptr : it->second;
}

// The client recognises its own models by a dynamic_cast to this type and refuses to load others.
class SoftModel : public Model {
 public:
  using Model::Model;
  std::mutex mu;
  std::shared_ptr<const Compiled> loaded;  // guarded by mu; null when not loaded
};

// Binary mode keeps the weights' bytes unchanged. If the file cannot be opened, the output is left
// as it was.
bool read_file(const fs::path& p, std::string* out) {
  std::ifstream f(p, std::ios::binary);
  if (!f) return false;
  out->assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  return true;
}

// Returns the index of a name, appending it on first sight, so a name used by several functions
// has one index. Parameters (x, s) and then (s, z) give 0, 1 and 1, 2.
std::uint64_t symbol(std::vector<std::string>& names, const std::string& n) {
  for (std::size_t k = 0; k < names.size(); ++k) {
    if (names[k] == n) return k;
  }
  names.push_back(n);
  return names.size() - 1;
}

// Procedures are appended in program order, so a procedure's position, its identifier and its
// function's index are the same number. run_job relies on this when it indexes both lists with
// procedure_index.
Plist describe(const Program& p) {
  std::vector<std::string> inputs, outputs;
  PlistDict ids;
  PlistArray procedures;
  for (std::size_t f = 0; f < p.functions.size(); ++f) {
    const Function& fn = p.functions[f];
    PlistArray in, out;
    for (const Param& param : fn.params) in.emplace_back(symbol(inputs, param.name));
    for (const std::string& o : fn.outputs) out.emplace_back(symbol(outputs, o));
    ids[fn.name] = Plist(std::uint64_t{f});
    procedures.emplace_back(PlistDict{{"ANEFModelProcedureID", Plist(std::uint64_t{f})},
                                      {"ANEFModelInputSymbolIndexArray", Plist(std::move(in))},
                                      {"ANEFModelOutputSymbolIndexArray", Plist(std::move(out))}});
  }
  // The name lists are complete only after the loop, since any function may add a symbol.
  PlistArray in_names(inputs.begin(), inputs.end()), out_names(outputs.begin(), outputs.end());
  return PlistDict{{"kANEFModelInputSymbolsArrayKey", Plist(std::move(in_names))},
                   {"kANEFModelOutputSymbolsArrayKey", Plist(std::move(out_names))},
                   {"kANEFModelProcedureNameToIDMapKey", Plist(std::move(ids))},
                   {"ANEFModelProcedures", Plist(std::move(procedures))}};
}

void set_error(Error* error, std::string text) {
  if (error != nullptr) *error = std::move(text);
}

}  // namespace

// Owns both the program and the request, so neither can vanish while the job is queued.
struct SoftEngine::Job {
  std::shared_ptr<const Compiled> program;
  std::shared_ptr<Request> request;
};

// Keeps a plain reference to the engine that owns it. A caller holding on to the connection must
// not compile, load or evaluate through it once the engine is gone.
class SoftEngine::SoftClient : public Client {
 public:
  explicit SoftClient(SoftEngine& e) : e_(e) {}

  bool compile_model(Model& model, const PlistDict& options, std::uint32_t, Error* error) override {
    // Taken before the options are looked at, so a call with bad options also uses up one injected
    // failure.
    if (e_.take(&Faults::compile_failures)) {
      set_error(error, "the compiler failed (injected fault)");
      return false;
    }
    auto type = options.find("kANEFModelType");
    auto file = options.find("kANEFNetPlistFilenameKey");
    if (type == options.end() || type->second.text() == nullptr || *type->second.text() != "kANEFModelMIL" ||
        file == options.end() || file->second.text() == nullptr) {
      set_error(error, "the options name no program text");
      return false;
    }
    std::string text, weights;
    if (!read_file(fs::path(model.url) / *file->second.text(), &text)) {
      set_error(error, "no program text " + *file->second.text());
      return false;
    }
    // A program without constants still compiles this way; one with a blob fails in check, as its
    // header lies past the end.
    read_file(fs::path(model.url) / "weights.bin", &weights);  // a missing file reads as empty
    auto c = std::make_shared<Compiled>();
    c->weights.assign(weights.begin(), weights.end());
    try {
      c->program = parse(text);
      check(c->program, c->weights);
    } catch (const MilError& e) {
      set_error(error, e.what());
      return false;
    }
    c->description = describe(c->program);
    // Locked only for the insertion, so parsing does not hold up other threads. A failed compile
    // returns earlier and leaves any previous entry in place; a successful one replaces it, while
    // models already loaded keep the old program.
    std::lock_guard<std::mutex> lock(compiled_mu);
    compiled()[model.key] = std::move(c);
    return true;
  }

  bool compiled_model_exists_for(Model& model) override { return compiled_for(model.key) != nullptr; }

  // Loaded models hold their own pointer and go on running; only new loads of the key fail.
  void purge_compiled_model(Model& model) override {
    std::lock_guard<std::mutex> lock(compiled_mu);
    compiled().erase(model.key);
  }

  bool load_model(Model& model, const PlistDict&, std::uint32_t, Error* error) override {
    auto* m = dynamic_cast<SoftModel*>(&model);
    if (m == nullptr) {
      set_error(error, "not a model of this service");
      return false;
    }
    if (e_.take(&Faults::load_failures)) {
      set_error(error, "the program did not load (injected fault)");
      return false;
    }
    // The table's lock is released again before the model's is taken, so the two are never held
    // together here.
    std::shared_ptr<const Compiled> c = compiled_for(model.key);
    if (c == nullptr) {
      set_error(error, "no compiled program for the key");
      return false;
    }
    std::lock_guard<std::mutex> lock(m->mu);
    m->loaded = std::move(c);
    return true;
  }

  bool unload_model(Model& model, const PlistDict&, std::uint32_t, Error* error) override {
    auto* m = dynamic_cast<SoftModel*>(&model);
    if (m == nullptr) {
      set_error(error, "not a model of this service");
      return false;
    }
    std::lock_guard<std::mutex> lock(m->mu);
    // Queued jobs have their own pointer to the program. Unloading a model that is not loaded also
    // succeeds.
    m->loaded = nullptr;
    return true;
  }

  // A false result means nothing was queued and the completion will not be called; after true, the
  // outcome comes through the completion. The injected refusal is checked last, so calls that fail
  // for another reason do not use it up.
  bool evaluate(Model& model, const PlistDict&, const std::shared_ptr<Request>& request, std::uint32_t,
                Error* error) override {
    auto* m = dynamic_cast<SoftModel*>(&model);
    std::shared_ptr<const Compiled> c;
    if (m != nullptr) {
      std::lock_guard<std::mutex> lock(m->mu);
      c = m->loaded;
    }
    if (c == nullptr) {
      set_error(error, "the model is not loaded");
      return false;
    }
    if (request == nullptr || request->procedure_index >= c->program.functions.size()) {
      set_error(error, "no such procedure");
      return false;
    }
    if (e_.take(&Faults::evaluate_failures)) {
      set_error(error, "the evaluation was refused (injected fault)");
      return false;
    }
    auto job = std::make_shared<Job>(Job{std::move(c), request});
    // The captured client outlives the job, because the engine's destructor drains the worker
    // before client_ is destroyed.
    e_.worker_.async([this, job] { e_.run_job(job); });
    return true;
  }

 private:
  SoftEngine& e_;
};

SoftEngine::SoftEngine() : client_(std::make_shared<SoftClient>(*this)) {}

// The flag is set under the mutex so that a held job cannot miss the wake-up between its test and
// its sleep. The mutex must be free again before draining, since the remaining jobs need it to see
// closing_ and finish.
SoftEngine::~SoftEngine() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    closing_ = true;
  }
  released_.notify_all();
  worker_.drain();
}

std::shared_ptr<Client> SoftEngine::shared_connection() { return client_; }

std::shared_ptr<Model> SoftEngine::model_at(const std::string& url, const std::string& key) {
  // The overload taking an error code reports a bad path as false instead of throwing.
  std::error_code ec;
  if (!fs::is_directory(url, ec)) return nullptr;
  return std::make_shared<SoftModel>(url, key);
}

Plist SoftEngine::model_attributes(Model& model) {
  std::shared_ptr<const Compiled> c = compiled_for(model.key);
  if (c == nullptr) return PlistDict{};
  // The faults below edit this copy, not the cached description that run_job reads. They last
  // until the next set_faults, unlike the counted ones.
  Plist d = c->description;
  Faults f;
  {
    std::lock_guard<std::mutex> lock(mu_);
    f = faults_;
  }
  auto& dict = std::get<PlistDict>(d.v);
  if (!f.missing_key.empty()) dict.erase(f.missing_key);
  if (f.renamed_procedure) {
    auto& ids = std::get<PlistDict>(dict["kANEFModelProcedureNameToIDMapKey"].v);
    if (!ids.empty()) {
      auto first = ids.begin();
      // Copied before the erase, which invalidates the iterator. Function f8 with identifier 0
      // becomes gnn0, still with identifier 0.
      Plist id = first->second;
      ids.erase(first);
      ids["gnn" + std::to_string(*id.number())] = id;
    }
  }
  if (f.two_outputs) {
    for (Plist& p : std::get<PlistArray>(dict["ANEFModelProcedures"].v)) {
      // Symbol 0 is added to the existing list, so [0] becomes [0, 0].
      std::get<PlistArray>(std::get<PlistDict>(p.v)["ANEFModelOutputSymbolIndexArray"].v).emplace_back(std::uint64_t{0});
    }
  }
  if (f.unknown_input) {
    auto& names = std::get<PlistArray>(dict["kANEFModelInputSymbolsArrayKey"].v);
    if (!names.empty()) names.front() = Plist("zz");
  }
  return PlistDict{{"ANEFModelDescription", std::move(d)}};
}

void SoftEngine::set_faults(const Faults& f) {
  std::lock_guard<std::mutex> lock(mu_);
  faults_ = f;
}

void SoftEngine::hold(bool held) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    held_ = held;
  }
  released_.notify_all();
}

// The test and the decrement share one lock, so two threads cannot spend the same failure. A
// counter of 2 gives true, true and then false.
bool SoftEngine::take(int Faults::*counter) {
  std::lock_guard<std::mutex> lock(mu_);
  if (faults_.*counter <= 0) return false;
  --(faults_.*counter);
  return true;
}

void SoftEngine::forget_compiled() {
  std::lock_guard<std::mutex> lock(compiled_mu);
  compiled().clear();
}

// Once ok is false the later stages are skipped, but the end is still reached, so failed jobs also
// report and count as finished.
void SoftEngine::run_job(const std::shared_ptr<Job>& job) {
  Request& r = *job->request;
  bool ok = true;
  Error error;
  auto closing = [&] {
    std::lock_guard<std::mutex> lock(mu_);
    return closing_;
  };
  // 1. The wait events, polled so that destruction can end a wait.
  if (r.shared_events != nullptr) {
    for (const auto& w : r.shared_events->waits) {
      // Each wait has a short timeout, after which closing_ is looked at again. After a failure
      // the remaining events are not waited for.
      while (ok && !w->event->wait_until_signaled_value(w->value, 5)) {
        if (closing()) ok = false, error = "the service went away";
      }
    }
  }
  {
    std::unique_lock<std::mutex> lock(mu_);
    // A job that already failed passes straight through, as closing_ is set by then. One whose
    // events all arrived still fails if the engine is closing.
    released_.wait(lock, [&] { return !held_ || closing_; });
    if (closing_ && ok) ok = false, error = "the service went away";
  }
  // 2. The procedure on the bound surfaces: parameter k is the input whose
  // index is the procedure's symbol index k.
  if (ok) {
    const Function& f = job->program->program.functions[r.procedure_index];
    const Plist& proc = (*job->program->description.find("ANEFModelProcedures")->array())[r.procedure_index];
    auto bind = [&](const char* key, const std::vector<std::shared_ptr<SurfaceObject>>& objects,
                    const std::vector<std::uint64_t>& indices, std::vector<std::shared_ptr<Surface>>* out) {
      // Follows the function's own symbol order and looks up each index among the request's, so
      // the caller may bind in any order. With symbols [0, 1] and indices {1, 0}, slot 1 is taken
      // first and slot 0 second. If an index is repeated, the last non-null object wins. There
      // must be an object for each index, as j addresses both lists.
      for (const Plist& sym : *proc.find(key)->array()) {
        std::shared_ptr<Surface> s;
        for (std::size_t j = 0; j < indices.size(); ++j) {
          if (indices[j] == *sym.number() && objects[j] != nullptr) s = objects[j]->surface;
        }
        if (s == nullptr) throw std::runtime_error("symbol " + std::to_string(*sym.number()) + " is not bound");
        out->push_back(std::move(s));
      }
    };
    try {
      std::vector<std::shared_ptr<Surface>> ins, outs;
      bind("ANEFModelInputSymbolIndexArray", r.inputs, r.input_indices, &ins);
      bind("ANEFModelOutputSymbolIndexArray", r.outputs, r.output_indices, &outs);
      run(f, job->program->weights, ins, outs);
      // Taken only after a successful run, so a job that throws leaves the fault for the next.
      // 0x7E00 is a half with all exponent bits and the top fraction bit set; it replaces just the
      // first element of each output.
      if (take(&Faults::non_finite_outputs)) {
        const std::uint16_t nan = 0x7E00;
        for (const auto& s : outs) std::memcpy(s->base_address(), &nan, 2);
      }
    } catch (const std::exception& e) {
      ok = false;
      error = e.what();
    }
  }
  // 3. Signals after the outputs, then the completion.
  if (ok && r.shared_events != nullptr) {
    for (const auto& s : r.shared_events->signals) {
      // Raises an event but never lowers it: one already at 5 stays there for a signal of 3.
      if (s->event->signaled_value() < s->value) s->event->set_signaled_value(s->value);
    }
  }
  // Comes after the signals, so this fault yields written outputs and raised events with a
  // completion that reports failure.
  if (ok && take(&Faults::completion_failures)) {
    ok = false;
    error = "the job failed (injected fault)";
  }
  if (r.completion) r.completion(ok, ok ? Error{} : error);
  // Counted after the handler returns, so whoever sees the new count can read what the handler
  // wrote.
  ++finished_;
}

}  // namespace kelvo::platform::ane::soft
