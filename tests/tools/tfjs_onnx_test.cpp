// The converter's op mappings, each on a small graph of its own run through ONNX Runtime and
// compared with values worked out independently of ONNX.
#include "tools/tfjs_onnx.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <numeric>

#include "tests/fixtures/ort_runner.h"
#include "tests/fixtures/test_support.h"

using numbra::tfjs::convert;
using numbra::tfjs::ConvertError;
using Json = nlohmann::json;
using Ints = std::vector<int64_t>;

namespace {

// A TensorFlow.js graph model under construction: one float input "x", constants stored in
// the weights as the converter reads them, and the output "y".
struct Graph {
  Json nodes = Json::array();
  Json manifest = Json::array();
  std::string weights;

  // Declares the float Placeholder "x"; a -1 in shape becomes a dynamic dimension. Call it once
  // per graph, since every op reads "x" by that name.
  Graph& input(const Ints& shape) {
    Json dims = Json::array();
    // Dimension sizes go in as decimal strings, which is how graph-model JSON carries 64-bit
    // integers.
    for (int64_t d : shape) dims.push_back({{"size", std::to_string(d)}});
    nodes.push_back({{"name", "x"}, {"op", "Placeholder"},
                     {"attr", {{"dtype", {{"type", "DT_FLOAT"}}}, {"shape", {{"shape", {{"dim", dims}}}}}}}});
    return *this;
  }
  template <class T>
  Graph& constant(const std::string& name, const Ints& shape, const std::vector<T>& values, const char* dtype) {
    nodes.push_back({{"name", name}, {"op", "Const"}});
    manifest.push_back({{"name", name}, {"shape", shape}, {"dtype", dtype}});
    // Appends the values' raw bytes in host order after all earlier constants, alongside a
    // manifest entry in the same position, so the k-th entry names the k-th run of bytes. The
    // element count must match the shape: a {2, 2} int32 constant adds 16 bytes.
    weights.append(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(T));
    return *this;
  }
  Graph& ints(const std::string& name, const Ints& shape, const std::vector<int32_t>& v) {
    return constant(name, shape, v, "int32");
  }
  Graph& floats(const std::string& name, const Ints& shape, const std::vector<float>& v) {
    return constant(name, shape, v, "float32");
  }
  Graph& op(const std::string& type, const std::string& name, const std::vector<std::string>& inputs, Json attr = Json::object()) {
    nodes.push_back({{"name", name}, {"op", type}, {"input", inputs}, {"attr", attr}});
    return *this;
  }
  // out: the output's shape as the signature gives it (-1 for a dynamic size).
  Json model(const Ints& out = {}) const {
    // An empty out gives a dims array with no entries. The refusal tests call model() this way,
    // because their conversion stops before the output shape matters.
    Json dims = Json::array();
    for (int64_t d : out) dims.push_back({{"size", std::to_string(d)}});
    return {{"format", "graph-model"},
            {"modelTopology", {{"node", nodes}}},
            {"weightsManifest", Json::array({{{"paths", {"w.bin"}}, {"weights", manifest}}})},
            {"signature", {{"outputs", {{"y", {{"name", "y:0"}, {"dtype", "DT_FLOAT"},
                                               {"tensorShape", {{"dim", dims}}}}}}}}}};
  }
};

// Integer attributes are also written as decimal strings, under "i".
Json i(int64_t v) { return {{"i", std::to_string(v)}}; }
Json ilist(const Ints& v) {
  Json l = Json::array();
  for (int64_t x : v) l.push_back(std::to_string(x));
  return {{"list", {{"i", l}}}};
}
// Graph-model strings are base64.
Json s(const std::string& text) {
  // Encodes three bytes at a time into four characters and pads a short last group with '='. For
  // example, "SAME" gives "U0FN" for "SAM" and "RQ==" for the lone "E".
  static const char* b64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t k = 0; k < text.size(); k += 3) {
    // left counts the bytes not yet read; 1 or 2 marks a final short group, whose missing bytes
    // stay zero in n.
    const std::size_t left = text.size() - k;
    uint32_t n = static_cast<uint8_t>(text[k]) << 16;
    if (left > 1) n |= static_cast<uint8_t>(text[k + 1]) << 8;
    if (left > 2) n |= static_cast<uint8_t>(text[k + 2]);
    out += b64[(n >> 18) & 63];
    out += b64[(n >> 12) & 63];
    out += left > 1 ? b64[(n >> 6) & 63] : '=';
    out += left > 2 ? b64[n & 63] : '=';
  }
  return {{"s", out}};
}
Json slist(const std::vector<std::string>& v) {
  Json l = Json::array();
  // Each list item reuses s but keeps only the encoded text, without its {"s": ...} wrapper.
  for (const auto& x : v) l.push_back(s(x)["s"]);
  return {{"list", {{"s", l}}}};
}

// Counts up from start, so iota(24) fed as a 2 x 3 x 4 input gives the row-major x[a][b][c] = 12a
// + 4b + c.
std::vector<float> iota(std::size_t n, float start = 0.0f) {
  std::vector<float> v(n);
  std::iota(v.begin(), v.end(), start);
  return v;
}

std::size_t count(const Ints& shape) {
  // An empty shape yields 1, the element count of a scalar.
  return static_cast<std::size_t>(std::accumulate(shape.begin(), shape.end(), int64_t{1}, std::multiplies<>()));
}

// TensorFlow's NHWC convolution by its definition: SAME pads the odd pixel after, filters HWIO.
std::vector<float> reference_conv(const std::vector<float>& x, const Ints& xs, const std::vector<float>& w, const Ints& ws,
                                  int sh, int sw, bool same, Ints& out_shape) {
  const int64_t n = xs[0], h = xs[1], wd = xs[2], ci = xs[3], kh = ws[0], kw = ws[1], co = ws[3];
  // SAME keeps ceil(size / stride) outputs; VALID keeps only the positions where the whole filter
  // fits. Height 6 with stride 2 gives 3 under SAME. Width 9 with a 4-wide filter and stride 2
  // gives (9 - 4) / 2 + 1 = 3 under VALID.
  const int64_t oh = same ? (h + sh - 1) / sh : (h - kh) / sh + 1, ow = same ? (wd + sw - 1) / sw : (wd - kw) / sw + 1;
  // The smaller half of the total padding goes before. Height 6, stride 2 and kernel 3 need (3 -
  // 1) * 2 + 3 - 6 = 1, so top is 0 and the padded row falls after. Height 4, stride 1 and kernel
  // 5 need 4, so top is 2.
  const int64_t top = same ? std::max<int64_t>((oh - 1) * sh + kh - h, 0) / 2 : 0;
  const int64_t left = same ? std::max<int64_t>((ow - 1) * sw + kw - wd, 0) / 2 : 0;
  out_shape = {n, oh, ow, co};
  std::vector<float> out(count(out_shape), 0.0f);
  for (int64_t b = 0; b < n; ++b)
    for (int64_t y = 0; y < oh; ++y)
      for (int64_t xo = 0; xo < ow; ++xo)
        for (int64_t o = 0; o < co; ++o) {
          double acc = 0.0;
          for (int64_t u = 0; u < kh; ++u)
            for (int64_t v = 0; v < kw; ++v)
              for (int64_t c = 0; c < ci; ++c) {
                // Maps the output position and filter tap back to input coordinates. A tap that
                // lands in padding is skipped, which is the same as multiplying by zero.
                const int64_t yy = y * sh + u - top, xx = xo * sw + v - left;
                if (yy < 0 || yy >= h || xx < 0 || xx >= wd) continue;
                // x is indexed NHWC and w HWIO, so channels vary fastest in x and output channels
                // vary fastest in w.
                acc += x[((b * h + yy) * wd + xx) * ci + c] * w[((u * kw + v) * ci + c) * co + o];
              }
          out[((b * oh + y) * ow + xo) * co + o] = static_cast<float>(acc);
        }
  return out;
}

class TfjsOnnx : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp reports the test as skipped rather than failed when ONNX Runtime cannot be
    // loaded.
    if (!test_support::OrtRunner::api()) GTEST_SKIP() << "ONNX Runtime is not installed";
  }
  // Converts, runs on x and returns y.
  test_support::FloatTensor run(const Graph& g, const Ints& shape, std::vector<float> x, const Ints& out) {
    // A graph convert cannot map throws ConvertError here, which escapes and fails the test.
    const onnx::ModelProto model = convert(g.model(out), g.weights);
    const std::string path = dir_.file("m.onnx");
    {
      // The inner scope closes the stream, so the whole model is on disk before OrtRunner opens
      // it. Each call overwrites m.onnx in the test's own folder.
      std::ofstream out(path, std::ios::binary);
      model.SerializeToOstream(&out);
    }
    test_support::OrtRunner runner(path);
    // Feeds x with the concrete shape and fetches only "y".
    return runner.run({{"x", {shape, std::move(x)}}}, {"y"})["y"];
  }
  test_support::TempDir dir_;
};

void expect_tensor(const test_support::FloatTensor& got, const Ints& shape, const std::vector<float>& want) {
  // These are ASSERTs, not EXPECTs: after a shape or size mismatch, the loop below would compare
  // the wrong elements or read past the end.
  ASSERT_EQ(got.shape, shape);
  ASSERT_EQ(got.data.size(), want.size());
  for (std::size_t k = 0; k < want.size(); ++k) EXPECT_NEAR(got.data[k], want[k], 1e-4) << "element " << k;
}

TEST_F(TfjsOnnx, ConvolutionsMatchTensorFlowsNhwcDefinition) {
  struct Case {
    const char* what;
    Ints x, w;
    int sh, sw;
    const char* padding;
    bool fused_relu;
  };
  // Odd sizes with strides make SAME pad one side only; H and W, and the filter's four axes,
  // all differ so that no swapped axis passes.
  const Case cases[] = {
      {"SAME, stride 2 x 3", {2, 6, 7, 2}, {3, 2, 2, 3}, 2, 3, "SAME", false},
      {"SAME, stride 1", {1, 4, 5, 1}, {5, 3, 1, 2}, 1, 1, "SAME", false},
      {"VALID, stride 1 x 2", {1, 5, 9, 3}, {2, 4, 3, 2}, 1, 2, "VALID", false},
      {"fused bias and ReLU, SAME", {1, 5, 4, 2}, {3, 3, 2, 2}, 1, 1, "SAME", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<float> x(count(c.x)), w(count(c.w));
    // Inputs cycle through the integers -5 to 5 and weights through quarters from -1 to 1 (w[0] =
    // -1, w[1] = 0.25). Their products are therefore exact in float.
    for (std::size_t k = 0; k < x.size(); ++k) x[k] = static_cast<float>((k * 7) % 11) - 5.0f;
    for (std::size_t k = 0; k < w.size(); ++k) w[k] = static_cast<float>((k * 5) % 9) / 4.0f - 1.0f;
    Ints out_shape;
    std::vector<float> want = reference_conv(x, c.x, w, c.w, c.sh, c.sw, std::string(c.padding) == "SAME", out_shape);
    Graph g;
    // The batch is declared -1, so the converter sees a dynamic batch while the run feeds c.x[0],
    // which is 2 in the first case.
    g.input({-1, c.x[1], c.x[2], c.x[3]}).floats("w", c.w, w);
    // Strides and dilations have four entries in NHWC order, with 1 for the batch and channel
    // axes.
    Json attr = {{"strides", ilist({1, c.sh, c.sw, 1})}, {"padding", s(c.padding)}, {"data_format", s("NHWC")},
                 {"dilations", ilist({1, 1, 1, 1})}};
    if (c.fused_relu) {
      std::vector<float> bias = {-3.0f, 2.5f};
      g.floats("b", {2}, bias);
      attr["fused_ops"] = slist({"BiasAdd", "Relu"});
      // num_args counts the fused extra inputs: here one, the bias b.
      attr["num_args"] = i(1);
      g.op("_FusedConv2D", "y", {"x", "w", "b"}, attr);
      // Channels are innermost in the NHWC output, so element k belongs to channel k % 2. The bias
      // is added first and the sum then clamped at zero, in the order BiasAdd then Relu.
      for (std::size_t k = 0; k < want.size(); ++k) want[k] = std::max(0.0f, want[k] + bias[k % 2]);
    } else {
      g.op("Conv2D", "y", {"x", "w"}, attr);
    }
    Ints declared = out_shape;
    // The declared output also has a dynamic batch, while expect_tensor checks the concrete shape.
    declared[0] = -1;
    expect_tensor(run(g, c.x, x, declared), out_shape, want);
  }
}

TEST_F(TfjsOnnx, StridedSliceHonoursEveryMask) {
  // x is 2 x 3 x 4 with x[a][b][c] = 12a + 4b + c.
  auto at = [](int a, int b, int c) { return static_cast<float>(12 * a + 4 * b + c); };
  struct Case {
    const char* what;
    std::vector<int32_t> begin, end, strides;
    int begin_mask, end_mask, ellipsis, new_axis, shrink;
    Ints shape;
    std::vector<float> want;
  };
  // Mask bit i applies to index entry i. In the first case, begin_mask 0b101 ignores the begins of
  // axes 0 and 2, and end_mask ignores every end. Stride -2 on the last axis therefore starts at
  // its end and takes c = 3, then 1.
  const Case cases[] = {
      {"x[:, 1:, ::-2]", {0, 1, 0}, {0, 0, 0}, {1, 1, -2}, 0b101, 0b111, 0, 0, 0, {2, 2, 2},
       {at(0, 1, 3), at(0, 1, 1), at(0, 2, 3), at(0, 2, 1), at(1, 1, 3), at(1, 1, 1), at(1, 2, 3), at(1, 2, 1)}},
      {"x[..., -1]", {0, -1}, {0, 0}, {1, 1}, 0, 0, 0b01, 0, 0b10, {2, 3},
       {at(0, 0, 3), at(0, 1, 3), at(0, 2, 3), at(1, 0, 3), at(1, 1, 3), at(1, 2, 3)}},
      {"x[:, newaxis, 2, 1:3]", {0, 0, 2, 1}, {0, 0, 0, 3}, {1, 1, 1, 1}, 0b0001, 0b0001, 0, 0b0010, 0b0100, {2, 1, 2},
       {at(0, 2, 1), at(0, 2, 2), at(1, 2, 1), at(1, 2, 2)}},
      {"x[-1:, :-1] (the rest implied)", {-1, 0}, {0, -1}, {1, 1}, 0, 0b01, 0, 0, 0, {1, 2, 4},
       {at(1, 0, 0), at(1, 0, 1), at(1, 0, 2), at(1, 0, 3), at(1, 1, 0), at(1, 1, 1), at(1, 1, 2), at(1, 1, 3)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The three index tensors hold one entry per slice term, ellipsis and new-axis terms included.
    // Their length can therefore differ from x's rank of 3.
    const Ints n = {static_cast<int64_t>(c.begin.size())};
    Graph g;
    g.input({2, 3, 4}).ints("b", n, c.begin).ints("e", n, c.end).ints("s", n, c.strides);
    g.op("StridedSlice", "y", {"x", "b", "e", "s"},
         {{"begin_mask", i(c.begin_mask)}, {"end_mask", i(c.end_mask)}, {"ellipsis_mask", i(c.ellipsis)},
          {"new_axis_mask", i(c.new_axis)}, {"shrink_axis_mask", i(c.shrink)}});
    expect_tensor(run(g, {2, 3, 4}, iota(24), c.shape), c.shape, c.want);
  }
}

TEST_F(TfjsOnnx, PaddingAndShapeOpsKeepTensorFlowsLayout) {
  struct Case {
    const char* what;
    std::function<void(Graph&)> build;
    Ints in, out;
    std::vector<float> want;
  };
  const Case cases[] = {
      {"MirrorPad REFLECT leaves the edge out",
       [](Graph& g) {
         // REFLECT does not repeat the border. [0, 1, 2, 3], padded 2 before and 1 after on the
         // second axis, becomes 2, 1 | 0, 1, 2, 3 | 2.
         g.ints("p", {2, 2}, {0, 0, 2, 1}).op("MirrorPad", "y", {"x", "p"}, {{"mode", s("REFLECT")}});
       },
       {1, 4}, {1, 7}, {2, 1, 0, 1, 2, 3, 2}},
      {"Pad adds zeros before and after per axis",
       [](Graph& g) { g.ints("p", {2, 2}, {1, 0, 0, 2}).op("Pad", "y", {"x", "p"}); },
       {1, 2}, {2, 4}, {0, 0, 0, 0, 0, 1, 0, 0}},
      {"Transpose, then ExpandDims and Squeeze at -3",
       [](Graph& g) {
         // Dimension -3 on the rank-3 transpose inserts at axis 1, giving 1 x 1 x 3 x 2. Squeeze's
         // -3 on that rank-4 tensor names the same axis 1, so only the transpose of [[0, 1, 2],
         // [3, 4, 5]] remains.
         g.ints("perm", {3}, {0, 2, 1}).ints("d", {}, {-3});
         g.op("Transpose", "t", {"x", "perm"}).op("ExpandDims", "e", {"t", "d"});
         g.op("Squeeze", "y", {"e"}, {{"squeeze_dims", ilist({-3})}});
       },
       {1, 2, 3}, {1, 3, 2}, {0, 3, 1, 4, 2, 5}},
      {"Pack on the last axis, then ConcatV2 with a negative axis",
       [](Graph& g) {
         // Pack stacks x and -x on a new last axis (1 x 2 x 2). ConcatV2 takes its axis, -1, as
         // the last input and doubles that axis to 4.
         g.ints("axis", {}, {-1}).op("Neg", "n", {"x"});
         g.op("Pack", "p", {"x", "n"}, {{"axis", i(-1)}, {"N", i(2)}}).op("ConcatV2", "y", {"p", "p", "axis"});
       },
       {1, 2}, {1, 2, 4}, {0, 0, 0, 0, 1, -1, 1, -1}},
      {"Shape, a shrinking slice and Pack keep a dynamic batch through Reshape",
       [](Graph& g) {
         // These are int32 constants, so Pack can join them with Shape's int32 output.
         g.ints("b0", {1}, {0}).ints("b1", {1}, {1}).ints("two", {}, {2}).ints("three", {}, {3});
         g.op("Shape", "sh", {"x"}, {{"out_type", {{"type", "DT_INT32"}}}});
         // Slices from 0 to 1 with stride 1 and shrinks the result, giving the batch as a scalar;
         // b1 serves as both end and stride.
         g.op("StridedSlice", "n", {"sh", "b0", "b1", "b1"}, {{"shrink_axis_mask", i(1)}});
         // Packs [batch, 2, 3], so Reshape follows whatever batch is fed: here 2, which turns 2 x
         // 6 into 2 x 2 x 3.
         g.op("Pack", "shape", {"n", "two", "three"}, {{"axis", i(0)}, {"N", i(3)}});
         g.op("Reshape", "y", {"x", "shape"});
       },
       {2, 6}, {2, 2, 3}, iota(12)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Graph g;
    Ints dims = c.in;
    // Only the batch is dynamic; the remaining dimensions stay fixed.
    dims[0] = -1;
    c.build(g.input(dims));
    Ints declared = c.out;
    declared[0] = -1;
    expect_tensor(run(g, c.in, iota(count(c.in)), declared), c.out, c.want);
  }
}

TEST_F(TfjsOnnx, ArithmeticAndReductionsMatchTensorFlow) {
  // x = [[1, 4], [9, 16]] in each case.
  struct Case {
    const char* what;
    std::function<void(Graph&)> build;
    Ints out;
    std::vector<float> want;
  };
  const Case cases[] = {
      {"Square, Sqrt, Sub, AddV2", [](Graph& g) {
         // With x = 1, 4, 9, 16, the graph computes x^2 - sqrt(x) + x. The third element is 81 - 3
         // + 9 = 87.
         g.op("Square", "q", {"x"}).op("Sqrt", "r", {"x"}).op("Sub", "d", {"q", "r"}).op("AddV2", "y", {"d", "x"});
       }, {2, 2}, {1, 18, 87, 268}},
      {"Log, Mul and Add with a scalar constant", [](Graph& g) {
         // The scalar k broadcasts over the 2 x 2 x, so log(1) = 0 gives 2 + 0 = 2.
         g.floats("k", {}, {2.0f}).op("Log", "l", {"x"}).op("Mul", "m", {"l", "k"}).op("Add", "y", {"m", "k"});
       }, {2, 2}, {2.0f, 2 + 2 * std::log(4.0f), 2 + 2 * std::log(9.0f), 2 + 2 * std::log(16.0f)}},
      {"Sum over both axes, keep_dims false", [](Graph& g) {
         // With keep_dims false both axes are removed, leaving a scalar of shape {}: 1 + 4 + 9 +
         // 16 = 30.
         g.ints("ax", {2}, {0, 1}).op("Sum", "y", {"x", "ax"}, {{"keep_dims", {{"b", false}}}});
       }, {}, {30}},
      {"Min and Max over the last axis, keep_dims true", [](Graph& g) {
         // Gives the range of each row. Rows [1, 4] and [9, 16] give 3 and 7, and the reduced axis
         // is kept as 2 x 1.
         g.ints("ax", {1}, {-1}).op("Min", "lo", {"x", "ax"}, {{"keep_dims", {{"b", true}}}});
         g.op("Max", "hi", {"x", "ax"}, {{"keep_dims", {{"b", true}}}}).op("Sub", "y", {"hi", "lo"});
       }, {2, 1}, {3, 7}},
      {"DivNoNan gives 0 where the divisor is 0", [](Graph& g) {
         // den broadcasts along the last axis. Column 0 divides by zero and yields 0; column 1 is
         // halved, so 16 / 2 = 8.
         g.floats("den", {2}, {0.0f, 2.0f}).op("DivNoNan", "y", {"x", "den"});
       }, {2, 2}, {0, 2, 0, 8}},
      {"Sigmoid through Identity", [](Graph& g) {
         // Adding -4 gives -3, 0, 5 and 12 before the sigmoid.
         g.floats("k", {}, {-4.0f}).op("AddV2", "a", {"x", "k"}).op("Sigmoid", "sg", {"a"}).op("Identity", "y", {"sg"});
       }, {2, 2}, {1 / (1 + std::exp(3.0f)), 0.5f, 1 / (1 + std::exp(-5.0f)), 1 / (1 + std::exp(-12.0f))}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Graph g;
    c.build(g.input({2, 2}));
    expect_tensor(run(g, {2, 2}, {1, 4, 9, 16}, c.out), c.out, c.want);
  }
}

// A plain TEST without the fixture: only conversion runs, so ONNX Runtime is not needed.
TEST(TfjsOnnxRefusal, UnmappedOpsAndModesAreNamedNotGuessed) {
  struct Case {
    const char* what;
    std::function<void(Graph&)> build;
    const char* message_part;
  };
  const Case cases[] = {
      {"an op without a mapping", [](Graph& g) { g.op("Softmax", "y", {"x"}); }, "op not supported: Softmax"},
      {"MirrorPad SYMMETRIC", [](Graph& g) {
         g.ints("p", {2, 2}, {0, 0, 1, 1}).op("MirrorPad", "y", {"x", "p"}, {{"mode", s("SYMMETRIC")}});
       }, "SYMMETRIC"},
      {"a fused op other than BiasAdd and Relu", [](Graph& g) {
         g.floats("w", {1, 1, 1, 1}, {1.0f}).floats("b", {1}, {0.0f});
         g.op("_FusedConv2D", "y", {"x", "w", "b"}, {{"strides", ilist({1, 1, 1, 1})}, {"padding", s("SAME")},
                                                    {"fused_ops", slist({"BiasAdd", "Relu6"})}});
       }, "fused ops not supported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Graph g;
    c.build(g.input({1, 2, 2, 1}));
    // If convert returns, error_of yields "<no error>", which lacks the expected part. An
    // exception of another type escapes and fails the test.
    EXPECT_NE(test_support::error_of<ConvertError>([&] { convert(g.model(), g.weights); }).find(c.message_part),
              std::string::npos);
  }
  Graph short_weights;
  // k declares four floats, which is 16 bytes of weights.
  short_weights.input({1}).floats("k", {4}, {1, 2, 3, 4}).op("Mul", "y", {"x", "k"});
  EXPECT_EQ(test_support::error_of<ConvertError>([&] {
              // Passes only the first 8 bytes, so k's data runs past the end.
              convert(short_weights.model(), std::string_view(short_weights.weights).substr(0, 8));
            }),
            "weights file too short for k");
}

}  // namespace
