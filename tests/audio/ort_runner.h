/*
 * Loads ONNX Runtime once per process and wraps one session in OrtRunner. The constructor creates
 * the environment, session and CPU memory description, and run wraps the caller's float buffers as
 * input tensors, runs the named outputs and copies them into FloatTensor values. The destructor
 * releases what the constructor made. Every runtime call returns a status, and check turns a
 * failing one into std::runtime_error after releasing it. Copying is deleted because the runner
 * owns raw runtime handles.
 */
#pragma once
// Runs any ONNX file on ONNX Runtime with float tensors, for tests that check a model's
// numbers rather than the engine's use of them. The runtime is the one the engine finds.
#include <dlfcn.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "numbra/audio/engine.h"
#include "numbra/audio/ort_abi.h"

namespace test_support {

// A dense float tensor: shape lists the dimensions and data holds as many values as their product.
struct FloatTensor {
  std::vector<int64_t> shape;
  std::vector<float> data;
};

class OrtRunner {
 public:
  // Null when no runtime is installed.
  static const numbra::audio::ort::OrtApi* api() {
    namespace ort = numbra::audio::ort;
    // Resolved once, on the first call, through a function-local static. A failure at any step
    // (finding the library, dlopen, symbol lookup or API version) leaves nullptr, and the library
    // handle is never closed.
    static const ort::OrtApi* loaded = [] {
      auto lib = numbra::audio::find_data_file(numbra::audio::ORT_LIBRARY);
      void* handle = lib ? dlopen(lib->c_str(), RTLD_NOW | RTLD_LOCAL) : nullptr;
      auto get_base = handle ? reinterpret_cast<ort::GetApiBaseFn>(dlsym(handle, ort::API_BASE_SYMBOL)) : nullptr;
      const ort::OrtApiBase* base = get_base ? get_base() : nullptr;
      return base ? base->GetApi(ort::API_VERSION) : nullptr;
    }();
    return loaded;
  }

  explicit OrtRunner(const std::filesystem::path& model) : api_(api()) {
    namespace ort = numbra::audio::ort;
    if (!api_) throw std::runtime_error("ONNX Runtime not found");
    check(ort::fn<ort::CreateEnv>(api_)(ort::LOGGING_LEVEL_ERROR, "test", &env_));
    ort::OrtSessionOptions* options = nullptr;
    check(ort::fn<ort::CreateSessionOptions>(api_)(&options));
    // The option and session calls are chained so the first failing status is kept and the later
    // calls are skipped. The options are released before check, whether or not the session was
    // created.
    ort::OrtStatus* st = ort::fn<ort::SetIntraOpNumThreads>(api_)(options, 1);
    if (!st) st = ort::fn<ort::SetSessionGraphOptimizationLevel>(api_)(options, ort::GRAPH_OPT_ALL);
    if (!st) st = ort::fn<ort::CreateSession>(api_)(env_, model.c_str(), options, &session_);
    ort::fn<ort::ReleaseSessionOptions>(api_)(options);
    check(st);
    // Input tensors in run are created against this CPU memory description.
    check(ort::fn<ort::CreateCpuMemoryInfo>(api_)(ort::ALLOCATOR_DEVICE, ort::MEM_TYPE_DEFAULT, &memory_));
  }
  ~OrtRunner() {
    namespace ort = numbra::audio::ort;
    // Releases the handles in reverse order of creation, skipping any that are still null.
    if (memory_) ort::fn<ort::ReleaseMemoryInfo>(api_)(memory_);
    if (session_) ort::fn<ort::ReleaseSession>(api_)(session_);
    if (env_) ort::fn<ort::ReleaseEnv>(api_)(env_);
  }
  OrtRunner(const OrtRunner&) = delete;
  OrtRunner& operator=(const OrtRunner&) = delete;

  // inputs is taken by value, so its buffers stay alive while the input tensors point into them.
  // Those tensors wrap the data rather than copy it.
  std::map<std::string, FloatTensor> run(std::vector<std::pair<std::string, FloatTensor>> inputs,
                                         const std::vector<std::string>& outputs) {
    namespace ort = numbra::audio::ort;
    std::vector<const char*> in_names, out_names;
    std::vector<ort::OrtValue*> in_values;
    std::vector<ort::OrtValue*> out_values(outputs.size(), nullptr);
    // Frees every created input and whichever outputs the runtime filled, on success and failure
    // alike, before check may throw.
    auto release = [&] {
      for (auto* v : in_values) ort::fn<ort::ReleaseValue>(api_)(v);
      for (auto* v : out_values)
        if (v) ort::fn<ort::ReleaseValue>(api_)(v);
    };
    ort::OrtStatus* st = nullptr;
    for (auto& [name, t] : inputs) {
      in_names.push_back(name.c_str());
      ort::OrtValue* v = nullptr;
      st = ort::fn<ort::CreateTensorWithDataAsOrtValue>(api_)(memory_, t.data.data(), t.data.size() * sizeof(float),
                                                              t.shape.data(), t.shape.size(), ort::ELEMENT_TYPE_FLOAT, &v);
      // A failed tensor creation stops the loop; Run is then skipped and that status is reported.
      if (st) break;
      in_values.push_back(v);
    }
    for (const std::string& o : outputs) out_names.push_back(o.c_str());
    if (!st)
      st = ort::fn<ort::Run>(api_)(session_, nullptr, in_names.data(), in_values.data(), in_values.size(),
                                   out_names.data(), out_names.size(), out_values.data());
    std::map<std::string, FloatTensor> result;
    // Outputs are read in order until one fails; result[outputs[k]] creates each map entry as it
    // goes.
    for (std::size_t k = 0; !st && k < outputs.size(); ++k) st = read(out_values[k], result[outputs[k]]);
    release();
    check(st);
    return result;
  }

 private:
  const numbra::audio::ort::OrtApi* api_;
  numbra::audio::ort::OrtEnv* env_ = nullptr;
  numbra::audio::ort::OrtSession* session_ = nullptr;
  numbra::audio::ort::OrtMemoryInfo* memory_ = nullptr;

  // Copies the dimensions and element count from the tensor's type info, releases the info, then
  // copies count floats from the tensor's data.
  numbra::audio::ort::OrtStatus* read(numbra::audio::ort::OrtValue* value, FloatTensor& out) {
    namespace ort = numbra::audio::ort;
    ort::OrtTensorTypeAndShapeInfo* info = nullptr;
    if (auto* st = ort::fn<ort::GetTensorTypeAndShape>(api_)(value, &info)) return st;
    size_t n = 0, count = 0;
    ort::OrtStatus* st = ort::fn<ort::GetDimensionsCount>(api_)(info, &n);
    out.shape.resize(n);
    if (!st && n) st = ort::fn<ort::GetDimensions>(api_)(info, out.shape.data(), n);
    if (!st) st = ort::fn<ort::GetTensorShapeElementCount>(api_)(info, &count);
    ort::fn<ort::ReleaseTensorTypeAndShapeInfo>(api_)(info);
    void* data = nullptr;
    if (!st) st = ort::fn<ort::GetTensorMutableData>(api_)(value, &data);
    if (!st) out.data.assign(static_cast<const float*>(data), static_cast<const float*>(data) + count);
    return st;
  }

  void check(numbra::audio::ort::OrtStatus* st) {
    namespace ort = numbra::audio::ort;
    // A null status means success.
    if (!st) return;
    std::string message = ort::fn<ort::GetErrorMessage>(api_)(st);
    ort::fn<ort::ReleaseStatus>(api_)(st);
    throw std::runtime_error("ONNX Runtime: " + message);
  }
};

}  // namespace test_support
