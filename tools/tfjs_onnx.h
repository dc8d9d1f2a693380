#pragma once
// Converts a TensorFlow.js graph model (model.json plus its weight shards) into an ONNX model.
// Only the op types the transcription model uses are mapped; anything else is refused with
// the op's name, so a new model version fails loudly at set-up instead of at run time.
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <onnx/onnx_pb.h>

namespace numbra::tfjs {

struct ConvertError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct ConvertOptions {
  // TensorFlow node name -> ONNX tensor name, for the graph's inputs and outputs.
  std::map<std::string, std::string> names;
  int opset = 15;
};

// weights: the manifest's shards concatenated in manifest order. The result has passed the
// ONNX checker.
onnx::ModelProto convert(const nlohmann::json& model, std::string_view weights, const ConvertOptions& options = {});

}  // namespace numbra::tfjs
