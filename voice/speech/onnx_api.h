// onnx_api.h: our declarations of the ONNX Runtime C API calls the voice
// process makes. The runtime comes as a shared library without headers (the
// npm package sherpa-onnx-linux-x64, see scripts/npm-packages.txt), so the few
// calls used are declared here from the library's public C API reference and
// reached through its function table, never linked by name.
//
// The table. `OrtGetApiBase()` is the library's one exported entry; it returns
// two functions:
//
//   GetApi(version)      the function table (`OrtApi`) of that API version,
//                        or null when the library does not offer it
//   GetVersionString()   the release, "1.28.2"
//
// `OrtApi` is an array of function pointers to which every release only
// appends, so a slot keeps its index across releases. We read it as an array
// and name the slots we call (OrtSlot below). A wrong index calls another
// function with our arguments: onnx_runtime_test.cpp calls every slot listed
// here in a way that only the right function passes, and the library is
// refused unless its version is the pinned one.
//
// Conventions of the C API: a call that can fail returns an `OrtStatus*`,
// null on success; a non-null status carries a message and is released by the
// caller. Objects are opaque and released by their Release* slot. Paths are
// `char` strings on Linux.
//
// Only voice/speech/onnx_runtime.cpp and its test include this header.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kelvo::onnx::c_api {

struct OrtStatus;
struct OrtEnv;
struct OrtSessionOptions;
struct OrtSession;
struct OrtMemoryInfo;
struct OrtValue;
struct OrtTensorTypeAndShapeInfo;
struct OrtRunOptions;

// The allocator object the library hands out; we only pass it back, except
// for its leading version field.
struct OrtAllocator;

// Numbering of the C API's enumerations (values as the reference gives them).
enum OrtLoggingLevel : int { kLogVerbose = 0, kLogInfo = 1, kLogWarning = 2, kLogError = 3, kLogFatal = 4 };
enum OrtAllocatorType : int { kDeviceAllocator = 0, kArenaAllocator = 1 };
enum OrtMemType : int { kMemTypeDefault = 0 };
// ONNX tensor element types (the TensorProto numbering).
enum OrtElementType : int {
  kElementUndefined = 0,
  kElementFloat = 1,
  kElementUint8 = 2,
  kElementInt8 = 3,
  kElementInt32 = 6,
  kElementInt64 = 7,
  kElementDouble = 11,
};

struct OrtApiBase {
  const void* const* (*GetApi)(std::uint32_t version);  // the OrtApi table
  const char* (*GetVersionString)();
};

using GetApiBaseFn = const OrtApiBase* (*)();
inline constexpr const char* kGetApiBaseSymbol = "OrtGetApiBase";

// Indices into the OrtApi table of the slots we call (their types follow).
#define KELVO_ORT_SLOTS(X) \
  X(GetErrorMessage, 2) \
  X(CreateEnv, 3) \
  X(CreateSession, 7) \
  X(CreateSessionFromArray, 8) \
  X(Run, 9) \
  X(CreateSessionOptions, 10) \
  X(DisableMemPattern, 17) \
  X(SetIntraOpNumThreads, 24) \
  X(SessionGetOutputCount, 31) \
  X(SessionGetOutputName, 37) \
  X(CreateTensorWithDataAsOrtValue, 49) \
  X(GetTensorMutableData, 51) \
  X(GetTensorElementType, 60) \
  X(GetDimensionsCount, 61) \
  X(GetDimensions, 62) \
  X(GetTensorShapeElementCount, 64) \
  X(GetTensorTypeAndShape, 65) \
  X(CreateCpuMemoryInfo, 69) \
  X(AllocatorFree, 76) \
  X(GetAllocatorWithDefaultOptions, 78) \
  X(ReleaseEnv, 92) \
  X(ReleaseStatus, 93) \
  X(ReleaseMemoryInfo, 94) \
  X(ReleaseSession, 95) \
  X(ReleaseValue, 96) \
  X(ReleaseTensorTypeAndShapeInfo, 99) \
  X(ReleaseSessionOptions, 100)

enum class OrtSlot : std::size_t {
#define KELVO_ORT_SLOT_INDEX(name, index) name = index,
  KELVO_ORT_SLOTS(KELVO_ORT_SLOT_INDEX)
#undef KELVO_ORT_SLOT_INDEX
};

// Every slot we call with its name in the C API reference.
struct NamedSlot {
  const char* name;
  OrtSlot slot;
};
inline constexpr NamedSlot kNamedSlots[] = {
#define KELVO_ORT_SLOT_NAME(name, index) {#name, OrtSlot::name},
    KELVO_ORT_SLOTS(KELVO_ORT_SLOT_NAME)
#undef KELVO_ORT_SLOT_NAME
};

template <OrtSlot S>
struct SlotType;

#define KELVO_ORT_SLOT(name, ...)          \
  template <>                              \
  struct SlotType<OrtSlot::name> {         \
    using type = __VA_ARGS__;              \
  }

KELVO_ORT_SLOT(GetErrorMessage, const char* (*)(const OrtStatus*));
KELVO_ORT_SLOT(CreateEnv, OrtStatus* (*)(OrtLoggingLevel, const char* log_id, OrtEnv** out));
KELVO_ORT_SLOT(CreateSession, OrtStatus* (*)(const OrtEnv*, const char* model_path,
                                             const OrtSessionOptions*, OrtSession** out));
KELVO_ORT_SLOT(CreateSessionFromArray,
               OrtStatus* (*)(const OrtEnv*, const void* model_data, std::size_t model_length,
                              const OrtSessionOptions*, OrtSession** out));
KELVO_ORT_SLOT(Run, OrtStatus* (*)(OrtSession*, const OrtRunOptions*, const char* const* input_names,
                                   const OrtValue* const* inputs, std::size_t input_count,
                                   const char* const* output_names, std::size_t output_count,
                                   OrtValue** outputs));
KELVO_ORT_SLOT(CreateSessionOptions, OrtStatus* (*)(OrtSessionOptions** out));
KELVO_ORT_SLOT(DisableMemPattern, OrtStatus* (*)(OrtSessionOptions*));
KELVO_ORT_SLOT(SetIntraOpNumThreads, OrtStatus* (*)(OrtSessionOptions*, int threads));
KELVO_ORT_SLOT(SessionGetOutputCount, OrtStatus* (*)(const OrtSession*, std::size_t* out));
KELVO_ORT_SLOT(SessionGetOutputName, OrtStatus* (*)(const OrtSession*, std::size_t index,
                                                    OrtAllocator*, char** out));
KELVO_ORT_SLOT(CreateTensorWithDataAsOrtValue,
               OrtStatus* (*)(const OrtMemoryInfo*, void* data, std::size_t data_bytes,
                              const std::int64_t* shape, std::size_t shape_length,
                              OrtElementType, OrtValue** out));
KELVO_ORT_SLOT(GetTensorMutableData, OrtStatus* (*)(OrtValue*, void** out));
KELVO_ORT_SLOT(GetTensorElementType,
               OrtStatus* (*)(const OrtTensorTypeAndShapeInfo*, OrtElementType* out));
KELVO_ORT_SLOT(GetDimensionsCount, OrtStatus* (*)(const OrtTensorTypeAndShapeInfo*, std::size_t* out));
KELVO_ORT_SLOT(GetDimensions, OrtStatus* (*)(const OrtTensorTypeAndShapeInfo*, std::int64_t* values,
                                             std::size_t count));
KELVO_ORT_SLOT(GetTensorShapeElementCount,
               OrtStatus* (*)(const OrtTensorTypeAndShapeInfo*, std::size_t* out));
KELVO_ORT_SLOT(GetTensorTypeAndShape, OrtStatus* (*)(const OrtValue*, OrtTensorTypeAndShapeInfo** out));
KELVO_ORT_SLOT(CreateCpuMemoryInfo, OrtStatus* (*)(OrtAllocatorType, OrtMemType, OrtMemoryInfo** out));
KELVO_ORT_SLOT(AllocatorFree, OrtStatus* (*)(OrtAllocator*, void* p));
KELVO_ORT_SLOT(GetAllocatorWithDefaultOptions, OrtStatus* (*)(OrtAllocator** out));
KELVO_ORT_SLOT(ReleaseEnv, void (*)(OrtEnv*));
KELVO_ORT_SLOT(ReleaseStatus, void (*)(OrtStatus*));
KELVO_ORT_SLOT(ReleaseMemoryInfo, void (*)(OrtMemoryInfo*));
KELVO_ORT_SLOT(ReleaseSession, void (*)(OrtSession*));
KELVO_ORT_SLOT(ReleaseValue, void (*)(OrtValue*));
KELVO_ORT_SLOT(ReleaseTensorTypeAndShapeInfo, void (*)(OrtTensorTypeAndShapeInfo*));
KELVO_ORT_SLOT(ReleaseSessionOptions, void (*)(OrtSessionOptions*));

#undef KELVO_ORT_SLOT

// The typed function in slot S of a table.
template <OrtSlot S>
typename SlotType<S>::type slot(const void* const* table) {
  return reinterpret_cast<typename SlotType<S>::type>(
      const_cast<void*>(table[static_cast<std::size_t>(S)]));
}

}  // namespace kelvo::onnx::c_api
