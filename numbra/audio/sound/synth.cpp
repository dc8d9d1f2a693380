/*
 * Synthesises notes with oscillators and supplies the shared mix helpers. mix_buffer allocates a
 * silent buffer reaching past the latest note end by TAIL_SECONDS. render_waveform adds each
 * note's triangle or sine wave, shaped by attack, release and a decaying gain, into that buffer.
 * finish_buffer then scales down to the ceiling and applies the volume. OscTimbre fixes a tone and
 * forwards to render_waveform, and SampleTimbre uses it for notes without a recording.
 */
#include "numbra/audio/sound/synth.h"

#include <algorithm>
#include <cmath>

#include "numbra/support/errors.h"
#include "numbra/support/format.h"
#include "numbra/support/text.h"

namespace numbra::audio {

// Equal temperament around A4: 69 gives 440 Hz, 81 gives 880 Hz, and 60 gives ≈ 261.63 Hz.
double midi_to_hz(double midi) { return REFERENCE_HZ * std::pow(2.0, (midi - REFERENCE_MIDI) / 12.0); }

namespace {

bool supported_tone(std::string_view tone) {
  return std::any_of(SUPPORTED_TONES.begin(), SUPPORTED_TONES.end(), [&](const char* t) { return tone == t; });
}

}  // namespace

namespace detail {

std::vector<double> mix_buffer(const std::vector<TimedNoteEvent>& events, double rate) {
  if (events.empty()) return {};
  double end = -INFINITY;
  // The latest end among all events sets the length, not the last event in the list.
  for (const auto& e : events) end = std::max(end, e.start + e.duration);
  // Example: one note at start 1 s lasting 0.5 s at 44100 Hz gives ceil(1.7 × 44100) = 74970
  // samples.
  const double length = std::ceil((end + TAIL_SECONDS) * rate);
  // A NaN length, or events that all end 0.2 s or more before zero, leave nothing to mix.
  if (!(length > 0)) return {};
  return std::vector<double>(static_cast<std::size_t>(length), 0.0);
}

std::vector<float> finish_buffer(std::vector<double>& mix, double ceiling, double volume) {
  double peak = 0.0;
  for (double s : mix) peak = std::max(peak, std::fabs(s));
  // The mix is only ever scaled down, so a quiet mix keeps its level.
  if (peak > ceiling) {
    const double scale = ceiling / peak;
    for (double& s : mix) s *= scale;
  }
  if (volume < 0.999)
    for (double& s : mix) s *= volume;
  return std::vector<float>(mix.begin(), mix.end());
}

}  // namespace detail

std::vector<float> render_waveform(const std::vector<TimedNoteEvent>& events, int sample_rate, std::string_view tone,
                                   double volume, double peak) {
  if (!supported_tone(tone)) {
    std::vector<std::string> tones(SUPPORTED_TONES.begin(), SUPPORTED_TONES.end());
    throw ValueError("未知音色 " + text::repr(tone) + "，可选：" + text::join_list(tones));
  }
  if (sample_rate <= 0) throw ValueError("采样率必须为正：" + std::to_string(sample_rate));
  volume = std::clamp(std::isnan(volume) ? 0.0 : volume, 0.0, 1.0);
  const double ceiling = std::clamp(std::isnan(peak) ? PEAK_LIMIT : peak, 0.05, 1.0);
  const double rate = sample_rate;
  std::vector<double> mix = detail::mix_buffer(events, rate);
  if (mix.empty()) return {};
  const long total = static_cast<long>(mix.size());
  const bool triangle = tone == "triangle";

  for (const auto& e : events) {
    if (!(e.duration > 0)) continue;
    // Shortened below when the note would run past the buffer.
    long n = static_cast<long>(std::floor(e.duration * rate));
    if (n <= 0) continue;
    const long offset = static_cast<long>(fmtx::round_half_even_int(e.start * rate));
    if (offset >= total) continue;
    n = std::min(n, total - offset);
    const double hz = midi_to_hz(e.midi);
    const double d = std::max(e.duration, 0.001);
    // Example with d = 0.1 s: attack = 12 ms and release = 35 ms. The release always stays between
    // 15 and 50 ms.
    const double a = std::max(std::min(0.012, 0.3 * d), 0.0001);
    const double r = std::min(0.05, std::max(0.015, 0.35 * d));
    // decay = 0.55 + 0.45 * exp(-2.2 t / d), stepped by a constant factor per sample.
    const double step = std::exp(-2.2 / (d * rate));
    double expo = 1.0;
    const long first = offset < 0 ? -offset : 0;  // a negative start begins inside the note
    // Starts the decay where the note would be after the skipped samples, so the curve matches a
    // note rendered whole.
    if (first > 0) expo = std::exp(-2.2 * (static_cast<double>(first) / rate) / d);
    for (long i = first; i < n; ++i) {
      const double t = static_cast<double>(i) / rate;
      const double cycles = hz * t;  // phase / 2π
      double wave;
      if (triangle) {
        // (2/π)·asin(sin φ), computed from the phase directly.
        double y = cycles + 0.25;
        y -= std::floor(y);
        // The last term adds the second harmonic at a quarter of the amplitude; the triangle
        // starts at 0 when cycles is 0.
        wave = 1.0 - 4.0 * std::fabs(y - 0.5) + 0.25 * std::sin(4.0 * M_PI * cycles);
      } else {
        const double phi = 2.0 * M_PI * cycles;
        wave = std::sin(phi) + 0.15 * std::sin(2.0 * phi) + 0.05 * std::sin(3.0 * phi);
      }
      const double rise = std::clamp(t / a, 0.0, 1.0);
      // The fall reaches zero exactly at t = d, so the note ends silent whenever it is not cut by
      // the buffer end.
      const double fall = std::clamp((d - t) / r, 0.0, 1.0);
      const double decay = 0.55 + 0.45 * expo;
      mix[static_cast<std::size_t>(offset + i)] += wave * rise * fall * decay;
      expo *= step;
    }
  }
  return detail::finish_buffer(mix, ceiling, volume);
}

OscTimbre::OscTimbre(std::string_view tone) : tone_(supported_tone(tone) ? std::string(tone) : "triangle") {}

std::vector<float> OscTimbre::render(const std::vector<TimedNoteEvent>& events, int sample_rate, double peak,
                                     double volume) const {
  // render_waveform takes volume before peak, so the two arguments are swapped here on purpose.
  return render_waveform(events, sample_rate, tone_, volume, peak);
}

}  // namespace numbra::audio
