// tfjs_to_onnx <model.json> <out.onnx> [--name tf_node=onnx_name]...
// Writes the ONNX form of a TensorFlow.js graph model; the weight shards are read from the
// manifest's paths beside model.json. The output is written whole or not at all.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "tools/tfjs_onnx.h"

namespace fs = std::filesystem;

namespace {

// Reads the whole file as raw bytes, throwing ConvertError when it cannot be opened.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw numbra::tfjs::ConvertError("cannot read " + path.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

// Exits with 2 for bad arguments, 1 for any read, convert or write failure, and 0 on success.
int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <model.json> <out.onnx> [--name tf_node=onnx_name]...\n", argv[0]);
    return 2;
  }
  const fs::path json_path = argv[1], out_path = argv[2];
  numbra::tfjs::ConvertOptions options;
  // Each option takes two entries, so "--name a=b" is consumed whole and a trailing "--name" fails
  // on the empty pair; a repeated node name keeps the last value.
  for (int i = 3; i < argc; ++i) {
    const std::string arg = argv[i];
    const std::string pair = i + 1 < argc ? argv[i + 1] : "";
    const auto eq = pair.find('=');
    // eq == 0 rejects an empty TensorFlow name, while "a=" maps to an empty ONNX name.
    if (arg != "--name" || eq == std::string::npos || eq == 0) {
      std::fprintf(stderr, "%s: expected --name tf_node=onnx_name\n", argv[0]);
      return 2;
    }
    options.names[pair.substr(0, eq)] = pair.substr(eq + 1);
    ++i;
  }
  try {
    const nlohmann::json model = nlohmann::json::parse(read_file(json_path));
    std::string weights;
    // Shards are appended in manifest order, which is the layout convert expects.
    for (const auto& group : model.at("weightsManifest"))
      for (const auto& p : group.at("paths")) {
        const fs::path shard = p.get<std::string>();
        // Shards are names beside model.json, never paths elsewhere.
        if (shard.has_parent_path() || shard.is_absolute())
          throw numbra::tfjs::ConvertError("weight shard outside the model folder: " + shard.string());
        weights += read_file(json_path.parent_path() / shard);
      }
    const onnx::ModelProto onnx_model = numbra::tfjs::convert(model, weights, options);
    // Writing beside the target and renaming afterwards keeps out.onnx from ever holding a partial
    // model.
    const fs::path tmp = out_path.string() + ".part";
    {
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      // The flush is checked so a failed write surfaces here rather than going unnoticed when the
      // stream closes.
      if (!out || !onnx_model.SerializeToOstream(&out) || !out.flush())
        throw numbra::tfjs::ConvertError("cannot write " + tmp.string());
    }
    fs::rename(tmp, out_path);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", argv[0], e.what());
    return 1;
  }
  return 0;
}
