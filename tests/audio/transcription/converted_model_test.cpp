// The model the set-up converts must compute what the published ONNX model computes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "tests/fixtures/ort_runner.h"
#include "numbra/audio/transcription/engine.h"

using namespace numbra::audio;
namespace fs = std::filesystem;

namespace {

// Plucked harmonic tones at changing pitches over soft noise: onsets, sustains and overtones
// for every part of the network, and a last window that is mostly padding.
std::vector<float> recording(double seconds) {
  std::vector<float> out(static_cast<std::size_t>(seconds * BP_SAMPLE_RATE));
  const double pitches[] = {220.0, 329.63, 261.63, 493.88, 146.83, 392.0};
  uint32_t noise = 12345;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const double t = static_cast<double>(i) / BP_SAMPLE_RATE;
    const std::size_t note = static_cast<std::size_t>(t / 0.7) % std::size(pitches);
    const double age = std::fmod(t, 0.7);
    double v = 0.0;
    for (int h = 1; h <= 4; ++h) v += std::sin(2 * M_PI * pitches[note] * h * t) / h;
    noise = noise * 1664525u + 1013904223u;
    out[i] = static_cast<float>(0.3 * v * std::exp(-3.0 * age) + 0.01 * (noise / 4294967296.0 - 0.5));
  }
  return out;
}

TEST(ConvertedModel, AgreesWithThePublishedModelOnEveryOutput) {
  const fs::path converted = model_path();
  const fs::path reference = NUMBRA_REFERENCE_MODEL;
  if (!test_support::OrtRunner::api()) GTEST_SKIP() << "ONNX Runtime is not installed";
  if (!fs::exists(converted)) GTEST_SKIP() << "no converted model at " << converted;
  if (!fs::exists(reference)) GTEST_SKIP() << "no reference model at " << reference;

  const std::vector<float> samples = recording(4.5);
  const Windows plan = plan_windows(samples.size());
  ASSERT_EQ(plan.count, 3u);
  test_support::FloatTensor input{{static_cast<int64_t>(plan.count), BP_WINDOW, 1}, {}};
  input.data.resize(plan.count * BP_WINDOW);
  for (std::size_t k = 0; k < plan.count; ++k) fill_window(samples, k, input.data.data() + k * BP_WINDOW);

  const std::vector<std::string> outputs = {"StatefulPartitionedCall:0", BP_OUTPUT_NOTE, BP_OUTPUT_ONSET};
  test_support::OrtRunner ours(converted), theirs(reference);
  auto got = ours.run({{BP_INPUT, input}}, outputs);
  auto want = theirs.run({{BP_INPUT, input}}, outputs);
  for (const std::string& name : outputs) {
    SCOPED_TRACE(name);
    ASSERT_EQ(got[name].shape, want[name].shape);
    double worst = 0.0, peak = 0.0;
    for (std::size_t i = 0; i < want[name].data.size(); ++i) {
      worst = std::max(worst, static_cast<double>(std::fabs(got[name].data[i] - want[name].data[i])));
      peak = std::max(peak, static_cast<double>(want[name].data[i]));
    }
    EXPECT_LE(worst, 1e-4);
    // The recording must light the output up, or agreement would prove little.
    EXPECT_GT(peak, 0.5);
  }
}

}  // namespace
