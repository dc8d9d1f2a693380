#pragma once
// The sampled harmonica timbre: each note from its recording, resampled to pitch,
// looped with a crossfaded seam when held, ended by a raised-cosine fade. A note
// without a usable recording falls back to the oscillator on its own.
#include <filesystem>
#include <optional>
#include <vector>

#include "numbra/audio/sound/synth.h"
#include "numbra/audio/sound/timbre.h"

namespace numbra::audio {

inline constexpr double RELEASE_SHORT = 0.025;
inline constexpr double RELEASE_LONG = 0.055;
inline constexpr double CROSSFADE = 0.01;
inline constexpr double SHORT_NOTE = 0.25;
inline constexpr double GRACE_GAIN = 0.7;

// One note at the output rate.
std::vector<float> render_sample(const std::vector<float>& recording, int recording_rate, double recording_midi,
                                 double target_midi, double duration, int output_rate, long loop_start, long loop_end,
                                 bool grace = false);

class SampleTimbre : public Timbre {
 public:
  explicit SampleTimbre(std::optional<std::filesystem::path> root = std::nullopt) : root_(std::move(root)) {}
  std::string name() const override { return TIMBRE_SAMPLE; }
  const std::optional<std::filesystem::path>& root() const { return root_; }
  // ValueError "采样率必须为正：%r" for a rate that is not positive.
  std::vector<float> render(const std::vector<TimedNoteEvent>& events, int sample_rate = SAMPLE_RATE,
                            double peak = PEAK_LIMIT, double volume = 1.0) const override;

 private:
  std::optional<std::filesystem::path> root_;
  OscTimbre fallback_{"triangle"};
};

}  // namespace numbra::audio
