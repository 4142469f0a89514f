/*
 * Hands out the process's one Backend and builds the plain records that requests are made of.
 * Callers take installed_backend(), which answers the backend last given to install_backend(), or
 * the single Framework when that is null. A swap affects later lookups only: whoever already holds
 * the earlier shared pointer keeps using that backend. The PlainFactories methods share no state
 * and take no lock; they move their arguments into new records and answer null when a surface or
 * event is null or when paired lists differ in length.
 */
#include "platform/ane/neural_engine.h"

#include <dlfcn.h>

#include <mutex>

namespace kelvo::platform::ane {
namespace {

// The production backend. Where the framework opens it would declare the
// methods it finds; nothing in this build calls into an opened framework,
// so it declares none and every later check names the first method missing.
class Framework : public PlainFactories {
 public:
  // Takes no lock: the last shared reference is gone by now, so no other thread can still be
  // inside open().
  ~Framework() override {
    if (handle_ != nullptr) ::dlclose(handle_);
  }
  bool open() override {
    std::lock_guard<std::mutex> lock(mu_);
    // A handle once obtained is kept, so repeated calls load the file once and the single dlclose
    // balances it. A failed load leaves null and the next call tries again. RTLD_NOW makes
    // unresolved symbols fail here and not at a first call; RTLD_LOCAL keeps the framework's
    // symbols out of later lookups by other libraries.
    if (handle_ == nullptr) handle_ = ::dlopen(kFrameworkPath, RTLD_NOW | RTLD_LOCAL);
    return handle_ != nullptr;
  }
  std::vector<Method> methods() const override { return {}; }
  std::shared_ptr<Client> shared_connection() override { return nullptr; }
  std::shared_ptr<Model> model_at(const std::string&, const std::string&) override { return nullptr; }
  Plist model_attributes(Model&) override { return {}; }

 private:
  std::mutex mu_;
  void* handle_ = nullptr;  // guarded by mu_
};

std::mutex installed_mu;
std::shared_ptr<Backend> installed;  // guarded by installed_mu; null: the production one

}  // namespace

const std::vector<Method>& required_methods() {
  static const std::vector<Method> m = {
      {"_ANEModel", true, "modelAtURL:key:", "@@:@@"},
      {"_ANEModel", false, "modelAttributes", "@@:"},
      {"_ANEClient", true, "sharedConnection", "@@:"},
      {"_ANEClient", false, "compileModel:options:qos:error:", "B@:@@I^@"},
      {"_ANEClient", false, "compiledModelExistsFor:", "B@:@"},
      {"_ANEClient", false, "purgeCompiledModel:", "v@:@"},
      {"_ANEClient", false, "loadModel:options:qos:error:", "B@:@@I^@"},
      {"_ANEClient", false, "unloadModel:options:qos:error:", "B@:@@I^@"},
      {"_ANEClient", false, "evaluateWithModel:options:request:qos:error:", "B@:@@@I^@"},
      {"_ANEIOSurfaceObject", true, "objectWithIOSurface:", "@@:^{__IOSurface=}"},
      {"_ANERequest", true,
       "requestWithInputs:inputIndices:outputs:outputIndices:weightsBuffer:perfStats:procedureIndex:"
       "sharedEvents:transactionHandle:",
       "@@:@@@@@@@@@"},
      {"_ANERequest", false, "setCompletionHandler:", "v@:@?"},
      {"_ANESharedWaitEvent", true, "waitEventWithValue:sharedEvent:eventType:", "@@:Q@Q"},
      {"_ANESharedSignalEvent", true, "signalEventWithValue:symbolIndex:eventType:sharedEvent:", "@@:QIq@"},
      {"_ANESharedEvents", true, "sharedEventsWithSignalEvents:waitEvents:", "@@:@@"},
  };
  return m;
}

std::shared_ptr<Backend> framework_backend() {
  // Built on first use; the language makes that initialization thread-safe, so no mutex is needed,
  // and calling this with installed_mu held cannot deadlock.
  static const std::shared_ptr<Backend> b = std::make_shared<Framework>();
  return b;
}

std::shared_ptr<Backend> installed_backend() {
  std::lock_guard<std::mutex> lock(installed_mu);
  return installed != nullptr ? installed : framework_backend();
}

void install_backend(std::shared_ptr<Backend> backend) {
  std::lock_guard<std::mutex> lock(installed_mu);
  // If this drops the last reference to the previous backend, its destructor runs with
  // installed_mu held, so that destructor must not call back into installed_backend() or
  // install_backend().
  installed = std::move(backend);
}

std::shared_ptr<SurfaceObject> PlainFactories::surface_object(const std::shared_ptr<Surface>& surface) {
  if (surface == nullptr) return nullptr;
  return std::make_shared<SurfaceObject>(SurfaceObject{surface});
}

std::shared_ptr<Request> PlainFactories::request(std::vector<std::shared_ptr<SurfaceObject>> inputs,
                                                 std::vector<std::uint64_t> input_indices,
                                                 std::vector<std::shared_ptr<SurfaceObject>> outputs,
                                                 std::vector<std::uint64_t> output_indices,
                                                 std::uint64_t procedure_index,
                                                 std::shared_ptr<SharedEvents> shared_events) {
  // Surfaces and indices pair up by position, so two inputs with one index answer null. Only the
  // lengths are compared; the index values pass through as given.
  if (inputs.size() != input_indices.size() || outputs.size() != output_indices.size()) return nullptr;
  auto r = std::make_shared<Request>();
  r->inputs = std::move(inputs);
  r->input_indices = std::move(input_indices);
  r->outputs = std::move(outputs);
  r->output_indices = std::move(output_indices);
  r->procedure_index = procedure_index;
  r->shared_events = std::move(shared_events);
  return r;
}

// Replaces any handler set earlier. Nothing is called here; the handler waits in the request for
// whoever evaluates it.
void PlainFactories::set_completion_handler(Request& request, Completion handler) {
  request.completion = std::move(handler);
}

std::shared_ptr<WaitEvent> PlainFactories::wait_event(std::uint64_t value, std::shared_ptr<gpu::SharedEvent> event,
                                                      std::uint64_t event_type) {
  if (event == nullptr) return nullptr;
  return std::make_shared<WaitEvent>(WaitEvent{value, std::move(event), event_type});
}

std::shared_ptr<SignalEvent> PlainFactories::signal_event(std::uint64_t value, std::uint32_t symbol_index,
                                                          std::int64_t event_type,
                                                          std::shared_ptr<gpu::SharedEvent> event) {
  if (event == nullptr) return nullptr;
  return std::make_shared<SignalEvent>(SignalEvent{value, symbol_index, event_type, std::move(event)});
}

std::shared_ptr<SharedEvents> PlainFactories::shared_events(std::vector<std::shared_ptr<SignalEvent>> signals,
                                                            std::vector<std::shared_ptr<WaitEvent>> waits) {
  // Empty lists are accepted and give a record with nothing to signal or wait for, not null.
  auto e = std::make_shared<SharedEvents>();
  e->signals = std::move(signals);
  e->waits = std::move(waits);
  return e;
}

}  // namespace kelvo::platform::ane
