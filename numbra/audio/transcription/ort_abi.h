/*
 * Declares the opaque ONNX Runtime handle types, the version and exported symbol used to reach its
 * function table, the numeric enum values passed to it, and one typed slot for each function
 * called. Each Entry pairs a table index with that function's C signature. fn reads the slot from
 * the table returned by GetApi and casts it, so a call site writes fn<Run>(api)(...) with its
 * argument types fixed at compile time. Calls are checked only against these declarations, so each
 * slot number and signature must match the runtime's table exactly.
 */
#pragma once
// The few entry points of ONNX Runtime's stable C ABI that the light engine calls, declared
// here because no installed package ships the header. The function table only ever grows at
// its end, so a slot index stays valid in every later version; we ask for API version 13.
#include <cstddef>
#include <cstdint>

namespace numbra::audio::ort {

// These are opaque handles: only pointers to them cross the boundary, so they are never defined
// here.
struct OrtStatus;
struct OrtEnv;
struct OrtSession;
struct OrtSessionOptions;
struct OrtRunOptions;
struct OrtValue;
struct OrtMemoryInfo;
struct OrtAllocator;
struct OrtTensorTypeAndShapeInfo;
struct OrtApi;

// GetApi hands out the function table for a requested version, and GetVersionString gives the
// runtime's version text.
struct OrtApiBase {
  const OrtApi* (*GetApi)(uint32_t version);
  const char* (*GetVersionString)();
};
using GetApiBaseFn = const OrtApiBase* (*)();

// This version is passed to GetApi, and every slot index below must exist in the table of this
// version.
inline constexpr uint32_t API_VERSION = 13;
// The exported symbol whose address is taken as a GetApiBaseFn.
inline constexpr const char* API_BASE_SYMBOL = "OrtGetApiBase";

// Enum values.
inline constexpr int LOGGING_LEVEL_WARNING = 2;
inline constexpr int LOGGING_LEVEL_ERROR = 3;
// Values of the runtime's own enums are passed as plain ints in the signatures below, so they must
// keep the runtime's numbering.
inline constexpr int ELEMENT_TYPE_FLOAT = 1;
// These are the two int arguments of CreateCpuMemoryInfo: the allocator kind, then the memory
// type.
inline constexpr int ALLOCATOR_DEVICE = 0;
inline constexpr int ALLOCATOR_ARENA = 1;
inline constexpr int MEM_TYPE_DEFAULT = 0;
inline constexpr int GRAPH_OPT_ALL = 99;

// Slot index and signature of each function used.
template <int Slot, typename Fn>
struct Entry {
  // Slot is the compile-time index into the function-pointer table, and type is the pointer type
  // that fn casts the slot to.
  static constexpr int slot = Slot;
  using type = Fn;
};

using GetErrorCode = Entry<1, int (*)(const OrtStatus*)>;
using GetErrorMessage = Entry<2, const char* (*)(const OrtStatus*)>;
using CreateEnv = Entry<3, OrtStatus* (*)(int, const char*, OrtEnv**)>;
using CreateSession = Entry<7, OrtStatus* (*)(const OrtEnv*, const char*, const OrtSessionOptions*, OrtSession**)>;
using Run = Entry<9, OrtStatus* (*)(OrtSession*, const OrtRunOptions*, const char* const*, const OrtValue* const*,
                                    size_t, const char* const*, size_t, OrtValue**)>;
using CreateSessionOptions = Entry<10, OrtStatus* (*)(OrtSessionOptions**)>;
using EnableCpuMemArena = Entry<18, OrtStatus* (*)(OrtSessionOptions*)>;
using DisableCpuMemArena = Entry<19, OrtStatus* (*)(OrtSessionOptions*)>;
using SetSessionGraphOptimizationLevel = Entry<23, OrtStatus* (*)(OrtSessionOptions*, int)>;
using SetIntraOpNumThreads = Entry<24, OrtStatus* (*)(OrtSessionOptions*, int)>;
using SetInterOpNumThreads = Entry<25, OrtStatus* (*)(OrtSessionOptions*, int)>;
using SessionGetInputCount = Entry<30, OrtStatus* (*)(const OrtSession*, size_t*)>;
using SessionGetOutputCount = Entry<31, OrtStatus* (*)(const OrtSession*, size_t*)>;
using SessionGetInputName = Entry<36, OrtStatus* (*)(const OrtSession*, size_t, OrtAllocator*, char**)>;
using SessionGetOutputName = Entry<37, OrtStatus* (*)(const OrtSession*, size_t, OrtAllocator*, char**)>;
using CreateRunOptions = Entry<39, OrtStatus* (*)(OrtRunOptions**)>;
using RunOptionsSetTerminate = Entry<46, OrtStatus* (*)(OrtRunOptions*)>;
using CreateTensorWithDataAsOrtValue =
    Entry<49, OrtStatus* (*)(const OrtMemoryInfo*, void*, size_t, const int64_t*, size_t, int, OrtValue**)>;
using GetTensorMutableData = Entry<51, OrtStatus* (*)(OrtValue*, void**)>;
using GetDimensionsCount = Entry<61, OrtStatus* (*)(const OrtTensorTypeAndShapeInfo*, size_t*)>;
using GetDimensions = Entry<62, OrtStatus* (*)(const OrtTensorTypeAndShapeInfo*, int64_t*, size_t)>;
using GetTensorShapeElementCount = Entry<64, OrtStatus* (*)(const OrtTensorTypeAndShapeInfo*, size_t*)>;
using GetTensorTypeAndShape = Entry<65, OrtStatus* (*)(const OrtValue*, OrtTensorTypeAndShapeInfo**)>;
using CreateCpuMemoryInfo = Entry<69, OrtStatus* (*)(int, int, OrtMemoryInfo**)>;
using AllocatorFree = Entry<76, OrtStatus* (*)(OrtAllocator*, void*)>;
using GetAllocatorWithDefaultOptions = Entry<78, OrtStatus* (*)(OrtAllocator**)>;
using ReleaseEnv = Entry<92, void (*)(OrtEnv*)>;
using ReleaseStatus = Entry<93, void (*)(OrtStatus*)>;
using ReleaseMemoryInfo = Entry<94, void (*)(OrtMemoryInfo*)>;
using ReleaseSession = Entry<95, void (*)(OrtSession*)>;
using ReleaseValue = Entry<96, void (*)(OrtValue*)>;
using ReleaseRunOptions = Entry<97, void (*)(OrtRunOptions*)>;
using ReleaseTensorTypeAndShapeInfo = Entry<99, void (*)(OrtTensorTypeAndShapeInfo*)>;
using ReleaseSessionOptions = Entry<100, void (*)(OrtSessionOptions*)>;

// The function in slot E::slot of the table.
template <typename E>
typename E::type fn(const OrtApi* api) {
  // The OrtApi table is read as a plain array of function pointers, so slot N is the Nth pointer
  // from its start.
  auto table = reinterpret_cast<void* const*>(api);
  return reinterpret_cast<typename E::type>(table[E::slot]);
}

}  // namespace numbra::audio::ort
