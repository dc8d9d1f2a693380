#pragma once
// The oscillator timbre: a plain tone with a few harmonics and a short envelope,
// enough to judge pitch and rhythm, and the fall-back of the sampled timbre.
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "numbra/audio/io/player.h"
#include "numbra/audio/sound/timbre.h"

namespace numbra::audio {

inline constexpr double PEAK_LIMIT = 0.85;
inline constexpr std::array<const char*, 2> SUPPORTED_TONES = {"triangle", "sine"};
inline constexpr double TAIL_SECONDS = 0.2;
inline constexpr int REFERENCE_MIDI = 69;
inline constexpr double REFERENCE_HZ = 440.0;

double midi_to_hz(double midi);

// Raises ValueError for an unknown tone ("未知音色 %r，可选：%s") or a rate that is not positive.
std::vector<float> render_waveform(const std::vector<TimedNoteEvent>& events, int sample_rate = SAMPLE_RATE,
                                   std::string_view tone = "triangle", double volume = 0.6,
                                   double peak = PEAK_LIMIT);

class OscTimbre : public Timbre {
 public:
  // A tone outside SUPPORTED_TONES silently becomes "triangle".
  explicit OscTimbre(std::string_view tone = "triangle");
  std::string name() const override { return TIMBRE_OSC; }
  const std::string& tone() const { return tone_; }
  std::vector<float> render(const std::vector<TimedNoteEvent>& events, int sample_rate = SAMPLE_RATE,
                            double peak = PEAK_LIMIT, double volume = 1.0) const override;

 private:
  std::string tone_;
};

namespace detail {
// A silent mix long enough for every event plus the release tail; empty when nothing sounds.
std::vector<double> mix_buffer(const std::vector<TimedNoteEvent>& events, double rate);
// Scales the whole buffer down to the ceiling when its peak exceeds it, then applies
// the volume below 0.999; returns float samples.
std::vector<float> finish_buffer(std::vector<double>& mix, double ceiling, double volume);
}  // namespace detail

}  // namespace numbra::audio
