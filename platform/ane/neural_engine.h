// neural_engine.h: the Neural Engine interface, our stand-in for the
// platform's private Neural Engine framework.
//
// The framework is reached through a Backend, a versioned interface in the
// manner of a database's OS layer: one object whose calls are the fifteen
// methods the split uses (the table below), installed once per process and
// replaceable by tests. The production backend opens the framework file
// (kFrameworkPath) and answers that it does not load where it is absent, as
// on Linux; the soft Neural Engine (platform/ane/soft, tests only) interprets
// the split's programs on the processor.
//
//   class                  method (+ class, - instance)                   encoding
//   _ANEModel              + modelAtURL:key:                              @@:@@
//   _ANEModel              - modelAttributes                              @@:
//   _ANEClient             + sharedConnection                             @@:
//   _ANEClient             - compileModel:options:qos:error:              B@:@@I^@
//   _ANEClient             - compiledModelExistsFor:                      B@:@
//   _ANEClient             - purgeCompiledModel:                          v@:@
//   _ANEClient             - loadModel:options:qos:error:                 B@:@@I^@
//   _ANEClient             - unloadModel:options:qos:error:               B@:@@I^@
//   _ANEClient             - evaluateWithModel:options:request:qos:error: B@:@@@I^@
//   _ANEIOSurfaceObject    + objectWithIOSurface:                         @@:^{__IOSurface=}
//   _ANERequest            + requestWithInputs:...transactionHandle:      @@:@@@@@@@@@
//   _ANERequest            - setCompletionHandler:                        v@:@?
//   _ANESharedWaitEvent    + waitEventWithValue:sharedEvent:eventType:    @@:Q@Q
//   _ANESharedSignalEvent  + signalEventWithValue:symbolIndex:eventType:sharedEvent:  @@:QIq@
//   _ANESharedEvents       + sharedEventsWithSignalEvents:waitEvents:     @@:@@
//
// A backend declares the methods it has with their type encodings as its
// runtime reports them (offsets may be written in; the check removes digits).
//
// Contract the callers rely on: factory calls answer null on failure; the
// four client calls with an error argument return false and set the error
// (its localized description; none set means "no reason given"); a model's
// attributes hold the description the split binds from; the shared events
// handed in are the compute device's shared events; a request's completion
// handler is called once per evaluation, on a thread of the backend's own,
// with a success flag and an error.
//
// Threads: every call may be made from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ane/plist.h"
#include "platform/ane/surface.h"
#include "platform/gpu/device.h"

namespace kelvo::platform::ane {

inline constexpr const char* kFrameworkPath =
    "/System/Library/PrivateFrameworks/AppleNeuralEngine.framework/AppleNeuralEngine";

struct Method {
  std::string class_name;
  bool class_method;  // "+" when true, "-" else
  std::string selector;
  std::string encoding;
};

// The fifteen methods of the table above, in its order.
const std::vector<Method>& required_methods();

// An error object: its localized description.
using Error = std::optional<std::string>;

// A model named by a folder and a key; backends keep their state in a
// subclass.
class Model {
 public:
  Model(std::string url, std::string key) : url(std::move(url)), key(std::move(key)) {}
  virtual ~Model() = default;
  const std::string url;  // the folder holding the program
  const std::string key;
};

struct SurfaceObject {
  std::shared_ptr<Surface> surface;
};

struct WaitEvent {
  std::uint64_t value = 0;
  std::shared_ptr<gpu::SharedEvent> event;
  std::uint64_t event_type = 0;
};

struct SignalEvent {
  std::uint64_t value = 0;
  std::uint32_t symbol_index = 0;
  std::int64_t event_type = 0;
  std::shared_ptr<gpu::SharedEvent> event;
};

struct SharedEvents {
  std::vector<std::shared_ptr<SignalEvent>> signals;
  std::vector<std::shared_ptr<WaitEvent>> waits;
};

using Completion = std::function<void(bool success, const Error& error)>;

// One evaluation's bindings. The weights buffer, performance statistics and
// transaction handle the platform's request takes are always null here and
// are not kept.
struct Request {
  std::vector<std::shared_ptr<SurfaceObject>> inputs;
  std::vector<std::uint64_t> input_indices;
  std::vector<std::shared_ptr<SurfaceObject>> outputs;
  std::vector<std::uint64_t> output_indices;
  std::uint64_t procedure_index = 0;
  std::shared_ptr<SharedEvents> shared_events;  // may be null
  Completion completion;                        // set by set_completion_handler
};

// -[_ANEClient ...]: the Neural Engine service's connection.
class Client {
 public:
  virtual ~Client() = default;
  virtual bool compile_model(Model& model, const PlistDict& options, std::uint32_t qos, Error* error) = 0;
  virtual bool compiled_model_exists_for(Model& model) = 0;
  virtual void purge_compiled_model(Model& model) = 0;
  virtual bool load_model(Model& model, const PlistDict& options, std::uint32_t qos, Error* error) = 0;
  virtual bool unload_model(Model& model, const PlistDict& options, std::uint32_t qos, Error* error) = 0;
  virtual bool evaluate(Model& model, const PlistDict& options, const std::shared_ptr<Request>& request,
                        std::uint32_t qos, Error* error) = 0;
};

class Backend {
 public:
  static constexpr int kVersion = 1;
  virtual ~Backend() = default;
  virtual int version() const { return kVersion; }

  // Opens the framework; false when it does not load.
  virtual bool open() = 0;
  // The methods it has, with their encodings; looked up after open.
  virtual std::vector<Method> methods() const = 0;
  // +[_ANEClient sharedConnection]: null when there is none; may throw.
  virtual std::shared_ptr<Client> shared_connection() = 0;

  virtual std::shared_ptr<Model> model_at(const std::string& url, const std::string& key) = 0;
  virtual Plist model_attributes(Model& model) = 0;
  virtual std::shared_ptr<SurfaceObject> surface_object(const std::shared_ptr<Surface>& surface) = 0;
  virtual std::shared_ptr<Request> request(std::vector<std::shared_ptr<SurfaceObject>> inputs,
                                           std::vector<std::uint64_t> input_indices,
                                           std::vector<std::shared_ptr<SurfaceObject>> outputs,
                                           std::vector<std::uint64_t> output_indices,
                                           std::uint64_t procedure_index,
                                           std::shared_ptr<SharedEvents> shared_events) = 0;
  virtual void set_completion_handler(Request& request, Completion handler) = 0;
  virtual std::shared_ptr<WaitEvent> wait_event(std::uint64_t value, std::shared_ptr<gpu::SharedEvent> event,
                                                std::uint64_t event_type) = 0;
  virtual std::shared_ptr<SignalEvent> signal_event(std::uint64_t value, std::uint32_t symbol_index,
                                                    std::int64_t event_type,
                                                    std::shared_ptr<gpu::SharedEvent> event) = 0;
  virtual std::shared_ptr<SharedEvents> shared_events(std::vector<std::shared_ptr<SignalEvent>> signals,
                                                      std::vector<std::shared_ptr<WaitEvent>> waits) = 0;
};

// The installed backend: the production one until a test installs another.
std::shared_ptr<Backend> installed_backend();
// Tests: installs `backend` (null puts the production backend back).
void install_backend(std::shared_ptr<Backend> backend);
// The production backend: the framework file, opened with the dynamic loader.
std::shared_ptr<Backend> framework_backend();

// A backend whose factories make the plain records above (for backends that
// only change the client and the models).
class PlainFactories : public Backend {
 public:
  std::shared_ptr<SurfaceObject> surface_object(const std::shared_ptr<Surface>& surface) override;
  std::shared_ptr<Request> request(std::vector<std::shared_ptr<SurfaceObject>> inputs,
                                   std::vector<std::uint64_t> input_indices,
                                   std::vector<std::shared_ptr<SurfaceObject>> outputs,
                                   std::vector<std::uint64_t> output_indices, std::uint64_t procedure_index,
                                   std::shared_ptr<SharedEvents> shared_events) override;
  void set_completion_handler(Request& request, Completion handler) override;
  std::shared_ptr<WaitEvent> wait_event(std::uint64_t value, std::shared_ptr<gpu::SharedEvent> event,
                                        std::uint64_t event_type) override;
  std::shared_ptr<SignalEvent> signal_event(std::uint64_t value, std::uint32_t symbol_index,
                                            std::int64_t event_type,
                                            std::shared_ptr<gpu::SharedEvent> event) override;
  std::shared_ptr<SharedEvents> shared_events(std::vector<std::shared_ptr<SignalEvent>> signals,
                                              std::vector<std::shared_ptr<WaitEvent>> waits) override;
};

}  // namespace kelvo::platform::ane
