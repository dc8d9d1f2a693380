/*
 * Converts a TensorFlow.js graph model (a JSON topology with a weights manifest, plus one binary
 * weights buffer) into an ONNX ModelProto. The Converter first loads every weight as a constant
 * Value. It then walks the topology nodes in order, turning each op into one or more ONNX nodes
 * and recording a Value per TensorFlow node, so later nodes know its rank, whether it is constant
 * and its integer contents. Constants become initializers only when some node consumes them, and
 * duplicates with equal bytes are shared. Graph outputs are then added sorted by ONNX name, and
 * the model is checked structurally and by strict shape inference; convert turns any failure into
 * ConvertError.
 */
#include "tools/tfjs_onnx.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <numeric>
#include <vector>

#include <fmt/format.h>
#include <onnx/checker.h>
#include <onnx/shape_inference/implementation.h>

namespace numbra::tfjs {

namespace {

using Json = nlohmann::json;
using Ints = std::vector<int64_t>;
// Open slice bounds: ONNX Slice clamps them to the axis size, so BIG means "to the end" and SMALL,
// with a negative step, means "through index 0".
constexpr int64_t BIG = std::numeric_limits<int64_t>::max();
constexpr int64_t SMALL = std::numeric_limits<int64_t>::min();

// What the converter knows about one TensorFlow tensor. Integer tensors become int64 in ONNX
// (shape arithmetic there is int64 throughout); constants keep their values so that op
// arguments (permutations, axes, paddings, slice bounds) become attributes or folded inputs.
struct Value {
  // tensor() fills this in when a constant is first consumed; a computed value gets it at
  // creation.
  std::string name;  // ONNX tensor name; empty for a constant not yet emitted
  int rank = -1;     // -1: unknown
  // Set for 1-D weights, Shape outputs and Pack of scalars; Reshape reads it as the rank of its
  // result.
  int64_t length = -1;  // for a known 1-D tensor: its length
  bool constant = false;
  bool is_float = true;
  // Filled only for weights; floats hold float32 data, and ints hold int32 data widened to int64.
  Ints dims;
  std::vector<float> floats;
  Ints ints;
};

// Strings in a graph model's attributes are base64.
std::string from_base64(const std::string& text) {
  // Each character adds 6 bits, and a byte is emitted once 8 or more are pending, so 4 characters
  // give 3 bytes; input stops at the first '=', and any character outside the alphabet throws.
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned bits = 0;
  int count = 0;
  for (char c : text) {
    if (c == '=') break;
    const auto p = alphabet.find(c);
    if (p == std::string::npos) throw ConvertError("bad base64 in an attribute: " + text);
    bits = (bits << 6) | static_cast<unsigned>(p);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  return out;
}

// Returns the fallback when the attribute or its "s" field is missing; otherwise returns the
// decoded bytes.
std::string attr_string(const Json& node, const char* key, const std::string& fallback = "") {
  if (!node.contains("attr") || !node["attr"].contains(key) || !node["attr"][key].contains("s")) return fallback;
  return from_base64(node["attr"][key]["s"].get<std::string>());
}

// The JSON form of protobuf writes int64 fields as strings, so both strings and plain numbers are
// accepted.
int64_t to_int(const Json& v) { return v.is_string() ? std::stoll(v.get<std::string>()) : v.get<int64_t>(); }

// The fallback covers a missing attribute and an attribute without an "i" field.
int64_t attr_int(const Json& node, const char* key, int64_t fallback = 0) {
  if (!node.contains("attr") || !node["attr"].contains(key)) return fallback;
  const Json& a = node["attr"][key];
  return a.contains("i") ? to_int(a["i"]) : fallback;
}

// A missing attribute or a missing "b" field reads as false.
bool attr_bool(const Json& node, const char* key) {
  if (!node.contains("attr") || !node["attr"].contains(key)) return false;
  const Json& a = node["attr"][key];
  return a.contains("b") && a["b"].get<bool>();
}

// Reads a list of integers, so a missing attribute or an empty list both give an empty vector.
Ints attr_ints(const Json& node, const char* key) {
  Ints out;
  if (!node.contains("attr") || !node["attr"].contains(key)) return out;
  const Json& a = node["attr"][key];
  if (a.contains("list") && a["list"].contains("i"))
    for (const Json& v : a["list"]["i"]) out.push_back(to_int(v));
  return out;
}

// Each list entry is base64 like a single string attribute.
std::vector<std::string> attr_strings(const Json& node, const char* key) {
  std::vector<std::string> out;
  if (!node.contains("attr") || !node["attr"].contains(key)) return out;
  const Json& a = node["attr"][key];
  if (a.contains("list") && a["list"].contains("s"))
    for (const Json& s : a["list"]["s"]) out.push_back(from_base64(s.get<std::string>()));
  return out;
}

// Like the helpers below, this appends a new attribute to the node on every call.
void set_ints(onnx::NodeProto* n, const char* name, const Ints& v) {
  auto* a = n->add_attribute();
  a->set_name(name);
  a->set_type(onnx::AttributeProto::INTS);
  for (int64_t x : v) a->add_ints(x);
}

void set_int(onnx::NodeProto* n, const char* name, int64_t v) {
  auto* a = n->add_attribute();
  a->set_name(name);
  a->set_type(onnx::AttributeProto::INT);
  a->set_i(v);
}

void set_string(onnx::NodeProto* n, const char* name, const std::string& v) {
  auto* a = n->add_attribute();
  a->set_name(name);
  a->set_type(onnx::AttributeProto::STRING);
  a->set_s(v);
}

class Converter {
 public:
  // Keeps references to the model, weights and options, so they must outlive the Converter;
  // convert creates it and runs it within one expression.
  Converter(const Json& model, std::string_view weights, const ConvertOptions& options)
      : model_(model), weights_(weights), options_(options) {}

  // Weights are read first so that Const nodes can find them, nodes are converted in topology
  // order, and outputs are added last because they refer to values the nodes defined.
  onnx::ModelProto run() {
    onnx::ModelProto m;
    m.set_ir_version(8);
    m.set_producer_name("numbra tfjs_to_onnx");
    auto* opset = m.add_opset_import();
    opset->set_domain("");
    opset->set_version(options_.opset);
    graph_ = m.mutable_graph();
    graph_->set_name("graph");
    read_weights();
    const Json& topology = model_.at("modelTopology");
    for (const Json& node : topology.at("node")) convert_node(node);
    add_outputs();
    // Throws onnx::checker::ValidationError on structural faults, which convert reports with a
    // prefix.
    onnx::checker::check_model(m);
    // Strict shape inference catches a wrong rank or axis that the structural check lets through.
    onnx::ModelProto inferred = m;
    // Inference runs on a copy, which is then dropped, so the returned model carries no inferred
    // shapes; the call matters only through the exceptions it throws.
    onnx::shape_inference::InferShapes(inferred, onnx::OpSchemaRegistry::Instance(), {true, 1, false});
    return m;
  }

 private:
  const Json& model_;
  std::string_view weights_;
  const ConvertOptions& options_;
  onnx::GraphProto* graph_ = nullptr;
  // Keyed by TensorFlow node name; weight_values_ is keyed by weight name and is only copied from,
  // by Const nodes.
  std::map<std::string, Value> values_;
  std::map<std::string, Value> weight_values_;
  std::map<std::string, std::string> initializers_;  // type, shape and bytes -> name
  // One counter for the whole graph, so every name from fresh() is unique.
  int counter_ = 0;

  // options_.names renames selected tensors; any other name passes through unchanged.
  std::string onnx_name(const std::string& tf) const {
    auto it = options_.names.find(tf);
    return it == options_.names.end() ? tf : it->second;
  }

  // Makes names like "conv/onnx_3" from the node name and the counter.
  std::string fresh(const std::string& base) { return fmt::format("{}/onnx_{}", base, counter_++); }

  // Weights lie end to end in manifest order, across groups, at 4 bytes per element: shape [3, 3,
  // 1, 16] takes 144 elements, which is 576 bytes, and shape [] counts as 1 element through the
  // accumulate's start value. The buffer must be used exactly.
  void read_weights() {
    std::size_t offset = 0;
    for (const Json& group : model_.at("weightsManifest"))
      for (const Json& w : group.at("weights")) {
        if (w.contains("quantization")) throw ConvertError("quantised weights are not supported: " + w["name"].get<std::string>());
        Value v;
        v.constant = true;
        for (const Json& d : w.at("shape")) v.dims.push_back(d.get<int64_t>());
        v.rank = static_cast<int>(v.dims.size());
        const int64_t count = std::accumulate(v.dims.begin(), v.dims.end(), int64_t{1}, std::multiplies<>());
        if (v.rank == 1) v.length = v.dims[0];
        const std::string dtype = w.at("dtype");
        const std::size_t bytes = static_cast<std::size_t>(count) * 4;
        if (offset + bytes > weights_.size()) throw ConvertError("weights file too short for " + w["name"].get<std::string>());
        const char* p = weights_.data() + offset;
        if (dtype == "float32") {
          v.floats.resize(static_cast<std::size_t>(count));
          std::memcpy(v.floats.data(), p, bytes);
        } else if (dtype == "int32") {
          v.is_float = false;
          std::vector<int32_t> raw(static_cast<std::size_t>(count));
          std::memcpy(raw.data(), p, bytes);
          v.ints.assign(raw.begin(), raw.end());
        } else {
          throw ConvertError("weight type not supported: " + dtype);
        }
        offset += bytes;
        // A later weight with the same name replaces the earlier one.
        weight_values_[w["name"]] = std::move(v);
      }
    if (offset != weights_.size()) throw ConvertError("weights file longer than its manifest");
  }

  // "node", "node:0" -> "node"; every op mapped here has one output.
  static std::string base(const std::string& ref) {
    // "x:0" gives "x", "x" stays as it is, and "x:1" throws.
    const auto colon = ref.rfind(':');
    if (colon == std::string::npos) return ref;
    if (ref.substr(colon + 1) != "0") throw ConvertError("only first outputs are supported: " + ref);
    return ref.substr(0, colon);
  }

  // Topology order is required, because an input must already have been converted.
  Value& input(const std::string& ref) {
    auto it = values_.find(base(ref));
    if (it == values_.end()) throw ConvertError("input not yet defined: " + ref);
    return it->second;
  }

  // The ONNX tensor of a value, emitting a constant as an initializer on first use.
  const std::string& tensor(Value& v, const std::string& tf_name) {
    if (v.name.empty()) v.name = add_initializer(onnx_name(tf_name), v);
    return v.name;
  }

  // Returns the initializer's name: an earlier one with the same type, shape and bytes is
  // reused (the model repeats its filters once per octave).
  std::string add_initializer(const std::string& name, const Value& v) {
    // Builds the tensor first, because its raw bytes are part of the key used to find an equal
    // initializer.
    onnx::TensorProto t;
    t.set_name(name);
    for (int64_t d : v.dims) t.add_dims(d);
    if (v.is_float) {
      t.set_data_type(onnx::TensorProto::FLOAT);
      t.set_raw_data(std::string(reinterpret_cast<const char*>(v.floats.data()), v.floats.size() * sizeof(float)));
    } else {
      t.set_data_type(onnx::TensorProto::INT64);
      // Integers are stored as int64 raw data in host byte order; a Value with empty dims becomes
      // a 0-D scalar tensor.
      t.set_raw_data(std::string(reinterpret_cast<const char*>(v.ints.data()), v.ints.size() * sizeof(int64_t)));
    }
    std::string key = t.raw_data();
    key += '/';
    key += std::to_string(t.data_type());
    for (int64_t d : v.dims) key += "," + std::to_string(d);
    // When an equal tensor already exists, the new one is dropped and the earlier name is
    // returned, so callers must use the returned name rather than the one they passed.
    auto [it, fresh_key] = initializers_.emplace(std::move(key), name);
    if (fresh_key) *graph_->add_initializer() = std::move(t);
    return it->second;
  }

  // A 1-D int64 tensor, such as axes {1} with shape [1].
  std::string int_tensor(const std::string& base, const Ints& values) {
    Value v;
    v.is_float = false;
    v.ints = values;
    v.dims = {static_cast<int64_t>(values.size())};
    return add_initializer(fresh(base), v);
  }

  std::string float_scalar(const std::string& base, float x) {
    Value v;
    v.floats = {x};
    return add_initializer(fresh(base), v);
  }

  // Each emitted node has one output and takes its name from it.
  onnx::NodeProto* emit(const std::string& op, const std::vector<std::string>& inputs, const std::string& output) {
    auto* n = graph_->add_node();
    n->set_op_type(op);
    n->set_name(output);
    for (const std::string& i : inputs) n->add_input(i);
    n->add_output(output);
    return n;
  }

  // Reads the node's index-th listed input and requires it to be a constant, because its contents
  // become attributes or folded tensors.
  const Value& constant(const Json& node, std::size_t index) {
    const Value& v = input(node.at("input")[index].get<std::string>());
    if (!v.constant) throw ConvertError(fmt::format("{}: argument {} must be a constant", node["name"].get<std::string>(), index));
    return v;
  }

  Ints const_ints(const Json& node, std::size_t index) {
    const Value& v = constant(node, index);
    if (v.is_float) throw ConvertError(node["name"].get<std::string>() + ": integer argument expected");
    return v.ints;
  }

  static int64_t normalise_axis(int64_t axis, int rank, const std::string& where) {
    if (axis >= 0) return axis;
    if (rank < 0) throw ConvertError(where + ": negative axis on a tensor of unknown rank");
    return axis + rank;
  }

  void define(const std::string& tf_name, Value v) { values_[tf_name] = std::move(v); }

  // A computed, non-constant value whose rank may be -1; it defaults to float and an unknown
  // length.
  Value result(const std::string& onnx, int rank) {
    Value v;
    v.name = onnx;
    v.rank = rank;
    return v;
  }

  // Inputs that start with '^' are control dependencies and are left out of ins; the in() lambda
  // emits constant inputs lazily, so only consumed constants become initializers.
  void convert_node(const Json& node) {
    const std::string op = node.at("op");
    const std::string name = node.at("name");
    std::vector<std::string> ins;
    if (node.contains("input"))
      for (const Json& i : node["input"])
        if (i.get<std::string>().rfind('^', 0) != 0) ins.push_back(i);
    const std::string out = onnx_name(name);
    auto in = [&](std::size_t k) -> std::string { return tensor(input(ins.at(k)), base(ins.at(k))); };
    auto rank_of = [&](std::size_t k) { return input(ins.at(k)).rank; };

    // No ONNX node: the weight becomes an initializer under this node's ONNX name the first time
    // something reads it.
    if (op == "Const") {
      auto it = weight_values_.find(name);
      if (it == weight_values_.end()) throw ConvertError("constant without weights: " + name);
      define(name, it->second);
    } else if (op == "Placeholder") {
      auto* vi = graph_->add_input();
      vi->set_name(out);
      auto* tt = vi->mutable_type()->mutable_tensor_type();
      const Json& dtype = node.at("attr").at("dtype");
      if (dtype.value("type", "") != "DT_FLOAT") throw ConvertError("only float inputs are supported: " + name);
      tt->set_elem_type(onnx::TensorProto::FLOAT);
      auto* shape = tt->mutable_shape();
      int rank = 0;
      for (const Json& d : node.at("attr").at("shape").at("shape").at("dim")) {
        const int64_t size = to_int(d.at("size"));
        auto* dim = shape->add_dim();
        // A negative size marks an unknown dimension, and every such dimension gets the same
        // symbolic name N.
        if (size < 0) dim->set_dim_param("N");
        else dim->set_dim_value(size);
        ++rank;
      }
      define(name, result(out, rank));
    } else if (op == "Identity") {
      emit("Identity", {in(0)}, out);
      define(name, result(out, rank_of(0)));
    } else if (op == "Neg" || op == "Sqrt" || op == "Log" || op == "Sigmoid") {
      emit(op, {in(0)}, out);
      define(name, result(out, rank_of(0)));
    } else if (op == "Square") {
      // Square has no single ONNX op, so it is written as x * x.
      emit("Mul", {in(0), in(0)}, out);
      define(name, result(out, rank_of(0)));
    } else if (op == "Mul" || op == "Add" || op == "AddV2" || op == "Sub") {
      const std::string onnx_op = op == "AddV2" ? "Add" : op;
      emit(onnx_op, {in(0), in(1)}, out);
      define(name, result(out, std::max(rank_of(0), rank_of(1))));
    } else if (op == "DivNoNan") {
      // x / y, with 0 wherever y is 0.
      const std::string zero = float_scalar(name, 0.0f);
      const std::string is_zero = fresh(name);
      emit("Equal", {in(1), zero}, is_zero);
      const std::string div = fresh(name);
      emit("Div", {in(0), in(1)}, div);
      // Div still produces inf or NaN where y is 0, but Where keeps the zero there.
      emit("Where", {is_zero, zero, div}, out);
      define(name, result(out, std::max(rank_of(0), rank_of(1))));
    } else if (op == "Transpose") {
      // The permutation becomes an attribute, and its length is the output rank.
      const Ints perm = const_ints(node, 1);
      set_ints(emit("Transpose", {in(0)}, out), "perm", perm);
      define(name, result(out, static_cast<int>(perm.size())));
    } else if (op == "ExpandDims") {
      const Ints dim = const_ints(node, 1);
      if (dim.size() != 1) throw ConvertError(name + ": one axis expected");
      // Squeeze, Unsqueeze and ReduceSum take their axes as an input tensor, while ReduceMin and
      // ReduceMax below take an attribute; ONNX opsets 13 to 17 use this mix.
      emit("Unsqueeze", {in(0), int_tensor(name, dim)}, out);
      define(name, result(out, rank_of(0) < 0 ? -1 : rank_of(0) + 1));
    } else if (op == "Squeeze") {
      const Ints dims = attr_ints(node, "squeeze_dims");
      // Without squeeze_dims every size-1 axis is removed, so the resulting rank is unknown.
      if (dims.empty()) {
        emit("Squeeze", {in(0)}, out);
        define(name, result(out, -1));
      } else {
        emit("Squeeze", {in(0), int_tensor(name, dims)}, out);
        define(name, result(out, rank_of(0) < 0 ? -1 : rank_of(0) - static_cast<int>(dims.size())));
      }
    } else if (op == "Pack") {
      // Each input is unsqueezed at the axis and the results are concatenated; stacking 3 scalars
      // at axis 0 gives a 1-D tensor whose length 3 is recorded, so a Reshape fed by it knows its
      // rank is 3.
      const int64_t axis = attr_int(node, "axis");
      std::vector<std::string> parts;
      for (std::size_t k = 0; k < ins.size(); ++k) {
        const std::string part = fresh(name);
        emit("Unsqueeze", {in(k), int_tensor(name, {axis})}, part);
        parts.push_back(part);
      }
      set_int(emit("Concat", parts, out), "axis", axis);
      Value v = result(out, rank_of(0) < 0 ? -1 : rank_of(0) + 1);
      if (rank_of(0) == 0) v.length = static_cast<int64_t>(ins.size());
      define(name, v);
    } else if (op == "ConcatV2") {
      // The last input is the axis constant, and only its first element is used.
      const Ints axis = const_ints(node, ins.size() - 1);
      std::vector<std::string> parts;
      for (std::size_t k = 0; k + 1 < ins.size(); ++k) parts.push_back(in(k));
      set_int(emit("Concat", parts, out), "axis", axis.at(0));
      define(name, result(out, rank_of(0)));
    } else if (op == "Shape") {
      emit("Shape", {in(0)}, out);
      // The result is 1-D, and its length is the input's rank, so a Reshape fed by it keeps a
      // known rank.
      Value v = result(out, 1);
      v.length = rank_of(0);
      v.is_float = false;
      define(name, v);
    } else if (op == "Reshape") {
      const Value& shape = input(ins.at(1));
      emit("Reshape", {in(0), in(1)}, out);
      // The rank of a reshape is the length of its shape vector, and stays -1 when that length is
      // unknown.
      define(name, result(out, static_cast<int>(shape.length)));
    } else if (op == "Pad" || op == "MirrorPad") {
      const Ints paddings = const_ints(node, 1);
      // TensorFlow pads are (begin, end) pairs per axis, while ONNX wants all begins and then all
      // ends: [[1, 2], [3, 4]] becomes pads 1, 3, 2, 4.
      const std::size_t rank = paddings.size() / 2;
      Ints pads(paddings.size());
      for (std::size_t d = 0; d < rank; ++d) {
        pads[d] = paddings[2 * d];
        pads[rank + d] = paddings[2 * d + 1];
      }
      auto* n = emit("Pad", {in(0), int_tensor(name, pads)}, out);
      if (op == "MirrorPad") {
        const std::string mode = attr_string(node, "mode");
        // ONNX's reflect leaves the edge out, like TensorFlow's REFLECT; SYMMETRIC has no match.
        if (mode != "REFLECT") throw ConvertError(name + ": MirrorPad mode not supported: " + mode);
        set_string(n, "mode", "reflect");
      }
      define(name, result(out, static_cast<int>(rank)));
    } else if (op == "Sum" || op == "Min" || op == "Max") {
      const Ints axes = const_ints(node, 1);
      const bool keep = attr_bool(node, "keep_dims");
      onnx::NodeProto* n = nullptr;
      if (op == "Sum") {
        n = emit("ReduceSum", {in(0), int_tensor(name, axes)}, out);
      } else {
        n = emit(op == "Min" ? "ReduceMin" : "ReduceMax", {in(0)}, out);
        set_ints(n, "axes", axes);
      }
      set_int(n, "keepdims", keep ? 1 : 0);
      // keep_dims keeps the rank; otherwise one axis is removed per reduced axis, so rank 4 over
      // axes {1, 2} gives rank 2.
      define(name, result(out, keep || rank_of(0) < 0 ? rank_of(0) : rank_of(0) - static_cast<int>(axes.size())));
    } else if (op == "StridedSlice") {
      strided_slice(node, in(0), rank_of(0), out);
    } else if (op == "Conv2D" || op == "_FusedConv2D") {
      conv2d(node, ins, out);
    } else {
      throw ConvertError("op not supported: " + op + " (" + name + ")");
    }
  }

  // TensorFlow's strided slice: a sparse spec with ellipsis, new-axis and shrink masks,
  // rewritten as Slice over the input axes, Squeeze of the shrunk axes and Unsqueeze of the
  // new ones (in output numbering).
  void strided_slice(const Json& node, const std::string& x, int rank, const std::string& out) {
    const std::string name = node.at("name");
    const Ints begin = const_ints(node, 1), end = const_ints(node, 2), strides = const_ints(node, 3);
    if (begin.size() != end.size() || begin.size() != strides.size()) throw ConvertError(name + ": bounds of different lengths");
    if (rank < 0) throw ConvertError(name + ": input of unknown rank");
    const int64_t begin_mask = attr_int(node, "begin_mask"), end_mask = attr_int(node, "end_mask");
    const int64_t ellipsis_mask = attr_int(node, "ellipsis_mask"), new_axis_mask = attr_int(node, "new_axis_mask");
    const int64_t shrink_mask = attr_int(node, "shrink_axis_mask");
    // spec is the number of slice entries; each entry reads bit i of every mask.
    const int spec = static_cast<int>(begin.size());
    // x & (x - 1) is nonzero when two or more bits are set, as with 0b101.
    if (ellipsis_mask & (ellipsis_mask - 1)) throw ConvertError(name + ": more than one ellipsis");
    auto bit = [](int64_t mask, int i) { return (mask >> i) & 1; };
    // Entries that use up an input axis (plain and shrink entries); the ellipsis stands for the
    // rest, rank - consuming axes.
    int consuming = 0;
    for (int i = 0; i < spec; ++i)
      if (!bit(ellipsis_mask, i) && !bit(new_axis_mask, i)) ++consuming;
    Ints starts, ends, axes, steps, shrink, new_axes;
    // dim counts input axes, and out_pos counts axes of the final output, so the new axes are
    // numbered as Unsqueeze sees them after the Squeeze.
    int64_t dim = 0, out_pos = 0;
    // For rank 3 and x[:, 1] with shrink bit 1: entry 0 covers the whole axis and is left out of
    // the Slice, entry 1 slices [1, 2) on axis 1, and then Squeeze drops axis 1, so the result has
    // rank 2.
    for (int i = 0; i < spec; ++i) {
      if (bit(ellipsis_mask, i)) {
        const int64_t covered = rank - consuming;
        dim += covered;
        out_pos += covered;
      } else if (bit(new_axis_mask, i)) {
        new_axes.push_back(out_pos++);
      } else {
        const int64_t b = begin[i], e = end[i], s = strides[i];
        if (s == 0) throw ConvertError(name + ": stride 0");
        if (bit(shrink_mask, i)) {
          starts.push_back(b);
          // Index b becomes the range [b, b + 1); for b = -1, b + 1 would be 0 and give an empty
          // slice, so the end is open instead.
          ends.push_back(b == -1 ? BIG : b + 1);
          axes.push_back(dim);
          steps.push_back(1);
          shrink.push_back(dim);
        } else {
          // A masked begin is 0 for a forward step and BIG (clamped to the last element) for a
          // backward one; a masked end is BIG going forward and SMALL going backward.
          const int64_t start = bit(begin_mask, i) ? (s > 0 ? 0 : BIG) : b;
          const int64_t stop = bit(end_mask, i) ? (s > 0 ? BIG : SMALL) : e;
          // An axis taken whole with step 1 needs no Slice entry.
          if (!(start == 0 && stop == BIG && s == 1)) {
            starts.push_back(start);
            ends.push_back(stop);
            axes.push_back(dim);
            steps.push_back(s);
          }
          ++out_pos;
        }
        ++dim;
      }
    }
    // More input axes used than the input has.
    if (dim > rank) throw ConvertError(name + ": slice spec longer than the input's rank");
    std::string cur = x;
    // Chains the ops: the last one writes to out and earlier ones write to fresh names, with cur
    // passing each result to the next step.
    auto step = [&](const std::string& op, std::vector<std::string> inputs, bool last) {
      const std::string o = last ? out : fresh(name);
      emit(op, inputs, o);
      cur = o;
    };
    const bool any = !axes.empty() || !shrink.empty() || !new_axes.empty();
    // With nothing to slice, squeeze or add, an Identity still defines out.
    if (!any) step("Identity", {cur}, true);
    if (!axes.empty())
      step("Slice", {cur, int_tensor(name, starts), int_tensor(name, ends), int_tensor(name, axes), int_tensor(name, steps)},
           shrink.empty() && new_axes.empty());
    if (!shrink.empty()) step("Squeeze", {cur, int_tensor(name, shrink)}, new_axes.empty());
    if (!new_axes.empty()) step("Unsqueeze", {cur, int_tensor(name, new_axes)}, true);
    Value v = result(out, rank - static_cast<int>(shrink.size()) + static_cast<int>(new_axes.size()));
    define(name, v);
  }

  // NHWC convolution: transposed to NCHW around an ONNX Conv, the HWIO filter turned into
  // OIHW at conversion time. TensorFlow's SAME padding puts the odd pixel at the end, which is
  // ONNX's SAME_UPPER.
  void conv2d(const Json& node, const std::vector<std::string>& ins, const std::string& out) {
    const std::string name = node.at("name");
    const std::string format = attr_string(node, "data_format", "NHWC");
    if (format != "NHWC") throw ConvertError(name + ": data format not supported: " + format);
    // _FusedConv2D accepts only [BiasAdd] or [BiasAdd, Relu].
    bool relu = false, bias = false;
    if (node.at("op") == "_FusedConv2D") {
      const auto fused = attr_strings(node, "fused_ops");
      if (fused.empty() || fused[0] != "BiasAdd" || fused.size() > 2 || (fused.size() == 2 && fused[1] != "Relu"))
        throw ConvertError(name + ": fused ops not supported");
      bias = true;
      relu = fused.size() == 2;
    }
    Value& x = input(ins.at(0));
    const std::string x_name = tensor(x, base(ins.at(0)));
    const Value& w = constant(node, 1);
    if (w.dims.size() != 4 || !w.is_float) throw ConvertError(name + ": filter must be a 4-D float constant");
    // The TensorFlow filter is HWIO: height, width, input channels, output channels.
    const int64_t kh = w.dims[0], kw = w.dims[1], ci = w.dims[2], co = w.dims[3];
    Value oihw;
    oihw.dims = {co, ci, kh, kw};
    oihw.floats.resize(w.floats.size());
    // Moves element (h, c, i, o) to (o, i, h, c): with a 3x3 filter, ci = 1 and co = 16, HWIO
    // index 85 for (1, 2, 0, 5) goes to OIHW index 50.
    for (int64_t h = 0; h < kh; ++h)
      for (int64_t c = 0; c < kw; ++c)
        for (int64_t i = 0; i < ci; ++i)
          for (int64_t o = 0; o < co; ++o)
            oihw.floats[((o * ci + i) * kh + h) * kw + c] = w.floats[((h * kw + c) * ci + i) * co + o];
    // Identical reordered filters share one initializer; the HWIO constant is emitted only if
    // another node consumes it.
    const std::string w_name = add_initializer(fresh(name), oihw);

    const Ints strides = attr_ints(node, "strides"), dilations = attr_ints(node, "dilations");
    // The strides are in NHWC order, and only the H and W entries reach the Conv.
    if (strides.size() != 4 || strides[0] != 1 || strides[3] != 1) throw ConvertError(name + ": strides must be [1, h, w, 1]");
    const Ints dil = dilations.empty() ? Ints{1, 1, 1, 1} : dilations;
    const std::string padding = attr_string(node, "padding");

    const std::string nchw = fresh(name);
    // NHWC to NCHW; the Transpose at the end applies the inverse, {0, 2, 3, 1}.
    set_ints(emit("Transpose", {x_name}, nchw), "perm", {0, 3, 1, 2});
    std::vector<std::string> conv_in = {nchw, w_name};
    // The bias is Conv's third input.
    if (bias) conv_in.push_back(tensor(input(ins.at(2)), base(ins.at(2))));
    const std::string conv_out = fresh(name);
    auto* conv = emit("Conv", conv_in, conv_out);
    set_ints(conv, "kernel_shape", {kh, kw});
    set_ints(conv, "strides", {strides[1], strides[2]});
    set_ints(conv, "dilations", {dil[1], dil[2]});
    if (padding == "SAME") {
      set_string(conv, "auto_pad", "SAME_UPPER");
    } else if (padding == "VALID") {
      set_ints(conv, "pads", {0, 0, 0, 0});
    } else if (padding == "EXPLICIT") {
      const Ints p = attr_ints(node, "explicit_paddings");  // NHWC pairs
      if (p.size() != 8) throw ConvertError(name + ": explicit paddings must hold 8 values");
      // Entries 2 to 5 are the H and W (begin, end) pairs, and ONNX orders them as h_begin,
      // w_begin, h_end, w_end.
      set_ints(conv, "pads", {p[2], p[4], p[3], p[5]});
    } else {
      throw ConvertError(name + ": padding not supported: " + padding);
    }
    std::string last = conv_out;
    // Relu runs in NCHW, before the transpose back.
    if (relu) {
      last = fresh(name);
      emit("Relu", {conv_out}, last);
    }
    set_ints(emit("Transpose", {last}, out), "perm", {0, 2, 3, 1});
    define(name, result(out, 4));
  }

  void add_outputs() {
    // Names of the form "x:0" are cut at the last colon; a name without a colon stays whole.
    const Json& outputs = model_.at("signature").at("outputs");
    std::vector<std::pair<std::string, const Json*>> list;
    for (const auto& [key, spec] : outputs.items()) {
      std::string tf = spec.at("name");
      tf = tf.substr(0, tf.rfind(':'));
      list.emplace_back(tf, &spec);
    }
    // Sorting by ONNX name makes the output order independent of the order of the signature's
    // keys.
    std::sort(list.begin(), list.end(), [&](const auto& a, const auto& b) { return onnx_name(a.first) < onnx_name(b.first); });
    for (const auto& [tf, spec] : list) {
      Value& v = input(tf);
      auto* vi = graph_->add_output();
      // An output that is a constant becomes an initializer here.
      vi->set_name(tensor(v, tf));
      auto* tt = vi->mutable_type()->mutable_tensor_type();
      if (spec->value("dtype", "") != "DT_FLOAT") throw ConvertError("only float outputs are supported: " + tf);
      tt->set_elem_type(onnx::TensorProto::FLOAT);
      // A shape without dims is a scalar; an unknown rank leaves the shape out.
      const Json& ts = spec->value("tensorShape", Json::object());
      // A missing shape or an unknown rank leaves the type without a shape; an empty dim list
      // gives a rank-0 shape.
      if (!spec->contains("tensorShape") || ts.value("unknownRank", false)) continue;
      auto* shape = tt->mutable_shape();
      for (const Json& d : ts.value("dim", Json::array())) {
        const int64_t size = to_int(d.at("size"));
        auto* dim = shape->add_dim();
        if (size < 0) dim->set_dim_param("N");
        else dim->set_dim_value(size);
      }
    }
  }
};

}  // namespace

// ConvertError passes through unchanged, checker errors get a prefix, and any other std::exception
// (such as a json at() on a missing key, a std::stoll failure or a shape inference error) is
// rethrown as ConvertError with its message.
onnx::ModelProto convert(const nlohmann::json& model, std::string_view weights, const ConvertOptions& options) {
  try {
    return Converter(model, weights, options).run();
  } catch (const ConvertError&) {
    throw;
  } catch (const onnx::checker::ValidationError& e) {
    throw ConvertError(std::string("ONNX check failed: ") + e.what());
  } catch (const std::exception& e) {
    throw ConvertError(e.what());
  }
}

}  // namespace numbra::tfjs
