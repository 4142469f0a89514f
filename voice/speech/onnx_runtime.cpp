// onnx_runtime.cpp: see onnx_runtime.h; the C API declarations are in
// onnx_api.h.
#include "voice/speech/onnx_runtime.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <optional>
#include <utility>

#include "voice/speech/onnx_api.h"

#ifndef KELVO_ONNXRUNTIME_VERSION
#error "KELVO_ONNXRUNTIME_VERSION must name the pinned ONNX Runtime release"
#endif
#ifndef KELVO_ONNXRUNTIME_API
#error "KELVO_ONNXRUNTIME_API must give the pinned release's C API version"
#endif

namespace kelvo::onnx {

using namespace c_api;
using speech::fail;
using speech::Failure;
using speech::Result;

// Loads ONNX Runtime with dlopen and runs models through its function table. open_runtime checks
// the library and its version before it fetches the table, then start() makes the environment and
// the memory description that sessions and input tensors need. Table calls that can fail go
// through call() and check(), which turn a status into an optional Failure that is passed up. The
// option and session handles each share ownership of the Runtime, so its environment outlives
// them. A run wraps the caller's inputs, asks for the first output and copies it out.
class Runtime {
 public:
  Runtime(void* library, const void* const* table, std::string version)
      : library_(library), table_(table), version_(std::move(version)) {}
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  // The library stays loaded: its threads and static objects may outlive
  // any one runtime object, and unloading the runtime is not supported.
  ~Runtime();

  // S selects both the index into the table and the function type the pointer is cast to, so the
  // compiler checks the arguments against the declaration in onnx_api.h.
  template <OrtSlot S, class... Args>
  auto call(Args... args) const {
    return slot<S>(table_)(args...);
  }

  // Turns a status into nothing (success) or its message, releasing it.
  std::optional<Failure> check(OrtStatus* status) const {
    if (!status) return std::nullopt;
    const char* message = call<OrtSlot::GetErrorMessage>(status);
    // The message belongs to the status, so the Failure has to be built before ReleaseStatus.
    Failure failure{message && *message ? message : "ONNX Runtime failed without a message."};
    call<OrtSlot::ReleaseStatus>(status);
    return failure;
  }

  // Kept apart from the constructor so that a failure can be returned. If the second call fails,
  // env_ is already set and the destructor releases it.
  std::optional<Failure> start() {
    // Errors come back as statuses, so the library's own log is held to fatal messages.
    if (auto f = check(call<OrtSlot::CreateEnv>(kLogFatal, "kelvo-voice", &env_))) return f;
    return check(call<OrtSlot::CreateCpuMemoryInfo>(kDeviceAllocator, kMemTypeDefault, &memory_));
  }

  const OrtEnv* env() const { return env_; }
  const OrtMemoryInfo* memory() const { return memory_; }
  const std::string& version() const { return version_; }

 private:
  void* library_;
  const void* const* table_;
  std::string version_;
  OrtEnv* env_ = nullptr;
  OrtMemoryInfo* memory_ = nullptr;
};

// Releases in the reverse order of start(). Either pointer is still null when start() stopped
// early, hence the tests.
Runtime::~Runtime() {
  if (memory_) call<OrtSlot::ReleaseMemoryInfo>(memory_);
  if (env_) call<OrtSlot::ReleaseEnv>(env_);
}

std::string_view pinned_version() { return KELVO_ONNXRUNTIME_VERSION; }

std::string runtime_version(const Runtime& runtime) { return runtime.version(); }

std::string library_folder() {
  char exe[PATH_MAX];
  // readlink writes no terminating zero, so the path is built from the returned length.
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return "lib";
  std::string path(exe, static_cast<std::size_t>(n));
  const std::size_t cut = path.rfind('/');
  // Two cuts lead from the program to the parent of its folder: /opt/app/bin/voice becomes
  // /opt/app/bin, then /opt/app, and the result is /opt/app/lib. For /bin/voice the second cut
  // leaves nothing and the result is /lib.
  path.resize(cut == std::string::npos ? 0 : cut);  // the program's folder
  const std::size_t up = path.rfind('/');
  path.resize(up == std::string::npos ? 0 : up);  // its parent
  return path + "/lib";
}

Result<std::shared_ptr<Runtime>> open_runtime(const std::string& path) {
  ::dlerror();
  // RTLD_NOW makes unresolved symbols fail here instead of in the middle of a run; RTLD_LOCAL
  // keeps the library's symbols out of the lookup of libraries loaded later.
  void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    const char* why = ::dlerror();
    return fail("ONNX Runtime could not be loaded: " + std::string(why ? why : path));
  }
  auto get_base = reinterpret_cast<GetApiBaseFn>(::dlsym(library, kGetApiBaseSymbol));
  const OrtApiBase* base = get_base ? get_base() : nullptr;
  if (!base) {
    ::dlclose(library);
    return fail(path + " is not an ONNX Runtime library: it has no " + kGetApiBaseSymbol + ".");
  }
  const char* reported = base->GetVersionString();
  const std::string version = reported ? reported : "";
  // Must come before any use of the table: the slot indices are tied to this release, and a wrong
  // index would call another function with our arguments.
  if (version != pinned_version()) {
    ::dlclose(library);
    return fail("ONNX Runtime " + version + " at " + path + " is not the release " +
                std::string(pinned_version()) + " this program was built for.");
  }
  const void* const* table = base->GetApi(KELVO_ONNXRUNTIME_API);
  if (!table) {
    ::dlclose(library);
    return fail("ONNX Runtime at " + path + " does not offer its C API version " +
                std::to_string(KELVO_ONNXRUNTIME_API) + ".");
  }
  auto runtime = std::make_shared<Runtime>(library, table, version);
  // On failure the shared_ptr drops the Runtime, whose destructor releases whatever start() had
  // made.
  if (auto f = runtime->start()) return *f;
  return runtime;
}

// The initializer of the static runs once even when several threads call at the same time; the
// others wait for it. Each caller gets a copy of the Result, sharing the one Runtime.
Result<std::shared_ptr<Runtime>> runtime() {
  // Kept for the whole process and never destroyed: sessions may be released
  // by static objects after main returns.
  static const auto* const process = new Result<std::shared_ptr<Runtime>>([] {
    const std::string beside = library_folder() + "/libonnxruntime.so";
    // Only a missing file leads to the loader's search path. A file that is there but is refused
    // by open_runtime gives its failure, with no second attempt.
    if (::access(beside.c_str(), F_OK) == 0) return open_runtime(beside);
    return open_runtime("libonnxruntime.so");
  }());
  return *process;
}

// ---- Session options ----

struct SessionOptions::Handle {
  // Keeps the function table and the environment usable for the destructor, whose body runs before
  // this member is dropped.
  std::shared_ptr<Runtime> rt;
  OrtSessionOptions* options = nullptr;
  ~Handle() {
    if (options) rt->call<OrtSlot::ReleaseSessionOptions>(options);
  }
};

SessionOptions::SessionOptions(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
// The moves and the destructor are defaulted here because unique_ptr needs the complete Handle to
// delete it, and the header only declares that type.
SessionOptions::SessionOptions(SessionOptions&&) noexcept = default;
SessionOptions& SessionOptions::operator=(SessionOptions&&) noexcept = default;
SessionOptions::~SessionOptions() = default;

Result<SessionOptions> SessionOptions::create(int intra_op_threads, bool memory_pattern) {
  auto rt = runtime();
  if (!rt) return rt.failure();
  return create(std::move(rt).value(), intra_op_threads, memory_pattern);
}

Result<SessionOptions> SessionOptions::create(std::shared_ptr<Runtime> rt, int intra_op_threads,
                                              bool memory_pattern) {
  auto handle = std::make_unique<Handle>();
  handle->rt = std::move(rt);
  // `rt` has been moved from, so the runtime is reached through the handle.
  const Runtime& r = *handle->rt;
  // The handle owns the options as soon as this call fills them in, so each early return below
  // releases them.
  if (auto f = r.check(r.call<OrtSlot::CreateSessionOptions>(&handle->options))) return *f;
  if (auto f = r.check(r.call<OrtSlot::SetIntraOpNumThreads>(handle->options, intra_op_threads))) {
    return *f;
  }
  // The runtime has the memory pattern on by default, so only switching it off takes a call.
  if (!memory_pattern) {
    if (auto f = r.check(r.call<OrtSlot::DisableMemPattern>(handle->options))) return *f;
  }
  return SessionOptions(std::move(handle));
}

// ---- Sessions ----

namespace {

// Releases a runtime object with its Release slot when the scope ends.
template <class T, OrtSlot Release>
class Owned {
 public:
  // Holds a reference, not a share, so the Runtime must outlive this object. Copying is deleted
  // because two owners would release the same pointer twice.
  explicit Owned(const Runtime& rt) : rt_(rt) {}
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() {
    if (p_) rt_.call<Release>(p_);
  }
  // Passed to a creating call as its out parameter. The pointer stays null until such a call fills
  // it, and then nothing is released.
  T** out() { return &p_; }
  T* get() const { return p_; }

 private:
  const Runtime& rt_;
  T* p_ = nullptr;
};

using OwnedValue = Owned<OrtValue, OrtSlot::ReleaseValue>;
using OwnedShape = Owned<OrtTensorTypeAndShapeInfo, OrtSlot::ReleaseTensorTypeAndShapeInfo>;

// Whatever is not kFloat32 maps to int64, so a new ElementType needs its own case here.
OrtElementType c_type(ElementType type) {
  return type == ElementType::kFloat32 ? kElementFloat : kElementInt64;
}

}  // namespace

struct Session::Handle {
  std::shared_ptr<Runtime> rt;
  OrtSession* session = nullptr;
  std::vector<std::string> outputs;
  ~Handle() {
    if (session) rt->call<OrtSlot::ReleaseSession>(session);
  }

  // Reads the output names once; every run asks for the first.
  std::optional<Failure> read_outputs() {
    const Runtime& r = *rt;
    std::size_t count = 0;
    if (auto f = r.check(r.call<OrtSlot::SessionGetOutputCount>(session, &count))) return f;
    // This is the library's shared default allocator, which the caller does not release.
    OrtAllocator* allocator = nullptr;
    if (auto f = r.check(r.call<OrtSlot::GetAllocatorWithDefaultOptions>(&allocator))) return f;
    for (std::size_t i = 0; i < count; ++i) {
      char* name = nullptr;
      if (auto f = r.check(r.call<OrtSlot::SessionGetOutputName>(session, i, allocator, &name))) {
        return f;
      }
      outputs.emplace_back(name);
      // The name was allocated by the runtime, so it is copied first and then given back to the
      // same allocator.
      if (auto f = r.check(r.call<OrtSlot::AllocatorFree>(allocator, static_cast<void*>(name)))) {
        return f;
      }
    }
    return std::nullopt;
  }
};

Session::Session(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
Session::Session(Session&&) noexcept = default;
Session& Session::operator=(Session&&) noexcept = default;
Session::~Session() = default;

Result<Session> Session::from_memory(const SessionOptions& options,
                                     std::span<const std::uint8_t> model) {
  auto handle = std::make_unique<Handle>();
  // The session takes its own share of the runtime, so it does not depend on the SessionOptions
  // object staying alive.
  handle->rt = options.handle_->rt;
  const Runtime& r = *handle->rt;
  if (auto f = r.check(r.call<OrtSlot::CreateSessionFromArray>(
          r.env(), static_cast<const void*>(model.data()), model.size(),
          static_cast<const OrtSessionOptions*>(options.handle_->options), &handle->session))) {
    return *f;
  }
  // Runs once the session exists; if it fails, dropping the handle releases the session.
  if (auto f = handle->read_outputs()) return *f;
  return Session(std::move(handle));
}

Result<Session> Session::from_file(const SessionOptions& options, const std::string& path) {
  auto handle = std::make_unique<Handle>();
  handle->rt = options.handle_->rt;
  const Runtime& r = *handle->rt;
  if (auto f = r.check(r.call<OrtSlot::CreateSession>(
          r.env(), path.c_str(), static_cast<const OrtSessionOptions*>(options.handle_->options),
          &handle->session))) {
    return *f;
  }
  if (auto f = handle->read_outputs()) return *f;
  return Session(std::move(handle));
}

// The reference points into the handle, so it must not be used after the session is destroyed.
const std::vector<std::string>& Session::output_names() const { return handle_->outputs; }

Input Input::floats(std::string_view name, std::span<const float> values,
                    std::span<const std::int64_t> shape) {
  // The length is in bytes, as the C API wants it: six floats give 24, while six values in int64s
  // give 48.
  return {name, ElementType::kFloat32, shape, values.data(), values.size_bytes()};
}

Input Input::int64s(std::string_view name, std::span<const std::int64_t> values,
                    std::span<const std::int64_t> shape) {
  return {name, ElementType::kInt64, shape, values.data(), values.size_bytes()};
}

Result<FloatTensor> Session::run_first_output(std::span<const Input> inputs) const {
  const Runtime& r = *handle_->rt;
  if (handle_->outputs.empty()) return fail("The model has no outputs.");

  // Input values wrap the caller's memory; the runtime does not copy them.
  std::vector<std::string> names;
  // An Owned can be neither copied nor moved, so the vector holds pointers to them.
  std::vector<std::unique_ptr<OwnedValue>> values;
  names.reserve(inputs.size());
  for (const Input& in : inputs) {
    // A string_view need not end in a zero, which the C API requires of names, so each one is
    // copied into a string.
    names.emplace_back(in.name);
    // The owner is stored before the call fills it, so an early return releases this value and
    // those made before it.
    values.push_back(std::make_unique<OwnedValue>(r));
    if (auto f = r.check(r.call<OrtSlot::CreateTensorWithDataAsOrtValue>(
            r.memory(), const_cast<void*>(in.data), in.bytes, in.shape.data(), in.shape.size(),
            c_type(in.type), values.back()->out()))) {
      return *f;
    }
  }
  std::vector<const char*> name_ptrs;
  std::vector<const OrtValue*> value_ptrs;
  // The pointers are taken only after `names` is complete, because a growing vector would move its
  // strings and could leave earlier c_str() results dangling.
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    name_ptrs.push_back(names[i].c_str());
    value_ptrs.push_back(values[i]->get());
  }
  const char* output_name = handle_->outputs.front().c_str();
  OwnedValue output(r);
  // Null run options mean the defaults. The output pointer starts as null, which asks the runtime
  // to allocate the result; `output` then owns it.
  if (auto f = r.check(r.call<OrtSlot::Run>(handle_->session, static_cast<const OrtRunOptions*>(nullptr),
                                            name_ptrs.data(), value_ptrs.data(), inputs.size(),
                                            &output_name, std::size_t{1}, output.out()))) {
    return *f;
  }

  OwnedShape info(r);
  if (auto f = r.check(r.call<OrtSlot::GetTensorTypeAndShape>(
          static_cast<const OrtValue*>(output.get()), info.out()))) {
    return *f;
  }
  const OrtTensorTypeAndShapeInfo* shape_info = info.get();
  OrtElementType type = kElementUndefined;
  if (auto f = r.check(r.call<OrtSlot::GetTensorElementType>(shape_info, &type))) return *f;
  // Checked before the data is touched, since the buffer is read as floats below. An empty tensor
  // of another type is refused as well.
  if (type != kElementFloat) {
    return fail("The model's output \"" + handle_->outputs.front() +
                "\" is not a tensor of 32-bit floats.");
  }
  std::size_t rank = 0;
  if (auto f = r.check(r.call<OrtSlot::GetDimensionsCount>(shape_info, &rank))) return *f;
  FloatTensor tensor;
  // GetDimensions writes into memory we supply, so the vector gets its size first. A scalar has
  // rank 0 and keeps an empty shape.
  tensor.shape.resize(rank);
  if (auto f = r.check(r.call<OrtSlot::GetDimensions>(shape_info, tensor.shape.data(), rank))) {
    return *f;
  }
  std::size_t count = 0;
  if (auto f = r.check(r.call<OrtSlot::GetTensorShapeElementCount>(shape_info, &count))) return *f;
  // The count is the product of the dimensions: 2 x 3 gives 6, a scalar gives 1, and a dimension
  // of 0 gives 0, which leaves `values` empty without asking for the data.
  if (count > 0) {
    void* data = nullptr;
    if (auto f = r.check(r.call<OrtSlot::GetTensorMutableData>(output.get(), &data))) return *f;
    const float* first = static_cast<const float*>(data);
    // The data belongs to `output`, which is released on return, so the values are copied out
    // here.
    tensor.values.assign(first, first + count);
  }
  return tensor;
}

}  // namespace kelvo::onnx
