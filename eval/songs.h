#pragma once
// Song-like recordings with a known key, tempo and metre for the analysis evaluation and
// benchmark: a chord accompaniment and a bass line, a melody on the key's scale and a drum
// part, rendered with the program's own oscillator and written as 44.1 kHz stereo WAV.
#include <sndfile.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "numbra/audio/sound/synth.h"

namespace songs {

struct Song {
  std::string name;
  int tonic = 0;       // pitch class of the key, C = 0
  bool minor = false;
  double bpm = 120.0;
  int beats_per_bar = 4;
  double seconds = 30.0;
  double cents = 0.0;  // tuning offset of every instrument
  std::uint32_t seed = 1;
};

inline constexpr int RATE = 44100;

class Random {
 public:
  explicit Random(std::uint32_t seed) : s_(seed * 2654435761u + 1) {}
  std::uint32_t next() {
    s_ ^= s_ << 13;
    s_ ^= s_ >> 17;
    s_ ^= s_ << 5;
    return s_;
  }
  double uniform() { return static_cast<double>(next()) / 4294967296.0; }
  int below(int n) { return static_cast<int>(next() % static_cast<std::uint32_t>(n)); }

 private:
  std::uint32_t s_;
};

// Scale degrees (semitones above the tonic) and diatonic triads by degree index.
inline const int MAJOR_SCALE[7] = {0, 2, 4, 5, 7, 9, 11};
inline const int MINOR_SCALE[7] = {0, 2, 3, 5, 7, 8, 10};

inline std::vector<int> progression(const Song& s, Random& rng) {
  // Degree indexes 0..6, each bar one chord; the last bar of every phrase returns home.
  static const std::vector<std::vector<int>> major = {{0, 4, 5, 3}, {0, 3, 4, 0}, {0, 5, 3, 4}, {0, 3, 0, 4}};
  static const std::vector<std::vector<int>> minor = {{0, 3, 4, 0}, {0, 5, 2, 6}, {0, 3, 6, 4}, {0, 5, 3, 4}};
  const auto& set = s.minor ? minor : major;
  return set[static_cast<std::size_t>(rng.below(static_cast<int>(set.size())))];
}

// Semitones of a triad on a scale degree, with the raised leading tone on the minor V.
inline std::vector<int> triad(const Song& s, int degree) {
  const int* scale = s.minor ? MINOR_SCALE : MAJOR_SCALE;
  std::vector<int> notes;
  for (int k : {0, 2, 4}) {
    const int d = degree + k;
    int semis = scale[d % 7] + 12 * (d / 7);
    if (s.minor && degree == 4 && k == 2) semis += 1;  // harmonic minor: major dominant
    notes.push_back(semis);
  }
  return notes;
}

inline void add_drum(std::vector<double>& mix, double t0, int kind, double gain, Random& rng) {
  // kind 0: kick, 1: snare, 2: hi-hat
  const auto first = static_cast<std::size_t>(t0 * RATE);
  const double length = kind == 2 ? 0.05 : 0.25;
  const auto n = static_cast<std::size_t>(length * RATE);
  for (std::size_t k = 0; k < n && first + k < mix.size(); ++k) {
    const double t = static_cast<double>(k) / RATE;
    const double noise = rng.uniform() * 2.0 - 1.0;
    double v = 0.0;
    if (kind == 0) v = std::sin(2 * M_PI * (50.0 + 80.0 * std::exp(-t / 0.02)) * t) * std::exp(-t / 0.08);
    if (kind == 1) v = 0.6 * noise * std::exp(-t / 0.05) + 0.4 * std::sin(2 * M_PI * 190.0 * t) * std::exp(-t / 0.04);
    if (kind == 2) v = 0.5 * noise * std::exp(-t / 0.012);
    mix[first + k] += gain * v;
  }
}

// Mono samples at RATE.
inline std::vector<float> render(const Song& s) {
  using numbra::audio::TimedNoteEvent;
  Random rng(s.seed);
  const double beat = 60.0 / s.bpm;
  const double bar = beat * s.beats_per_bar;
  const int base = 48 + s.tonic;  // accompaniment root octave (C3 .. B3)
  const double cents = s.cents / 100.0;
  std::vector<TimedNoteEvent> chords, bass, melody;
  const auto prog = progression(s, rng);
  const double lead_in = 0.05 + 0.3 * rng.uniform();
  const int bars = static_cast<int>((s.seconds - lead_in) / bar);
  const int* scale = s.minor ? MINOR_SCALE : MAJOR_SCALE;
  int melody_degree = 7 + rng.below(3);
  for (int b = 0; b < bars; ++b) {
    const double t = lead_in + b * bar;
    const int degree = (b % 8 == 7) ? 0 : prog[static_cast<std::size_t>(b % 4)];
    const auto tri = triad(s, degree);
    for (int n : tri) chords.emplace_back(base + n + cents, t, bar * 0.95);
    // Bass: root on every beat, an octave lower on the downbeat.
    for (int k = 0; k < s.beats_per_bar; ++k)
      bass.emplace_back(base - 12 + tri[0] + (k == 0 ? -12 : 0) + cents, t + k * beat, beat * 0.8);
    // Melody: eighths and quarters walking the scale, landing on chord tones on the beat.
    double pos = 0.0;
    while (pos < s.beats_per_bar - 1e-9) {
      const double len = (rng.uniform() < 0.5 || pos + 1.0 > s.beats_per_bar) ? 0.5 : 1.0;
      if (pos == std::floor(pos)) {
        const int target = degree + 2 * rng.below(3);
        melody_degree = 7 + (target % 7);
      } else {
        melody_degree += rng.below(3) - 1;
        melody_degree = std::clamp(melody_degree, 5, 13);
      }
      const int semis = scale[melody_degree % 7] + 12 * (melody_degree / 7);
      if (rng.uniform() > 0.1) melody.emplace_back(base + 12 + semis + cents, t + pos * beat, len * beat * 0.9);
      pos += len;
    }
  }
  const auto chord_audio = numbra::audio::render_waveform(chords, RATE, "sine", 0.6, 0.85);
  const auto bass_audio = numbra::audio::render_waveform(bass, RATE, "triangle", 0.6, 0.85);
  const auto melody_audio = numbra::audio::render_waveform(melody, RATE, "triangle", 0.6, 0.85);
  std::vector<double> mix(static_cast<std::size_t>(s.seconds * RATE), 0.0);
  auto add = [&](const std::vector<float>& part, double gain) {
    for (std::size_t i = 0; i < part.size() && i < mix.size(); ++i) mix[i] += gain * part[i];
  };
  add(chord_audio, 0.30);
  add(bass_audio, 0.30);
  add(melody_audio, 0.35);
  // Drums: kick on the downbeat (and beat 3 in 4/4), snare on the back beats, hi-hat eighths.
  for (int b = 0; b < bars; ++b) {
    const double t = lead_in + b * bar;
    for (int k = 0; k < s.beats_per_bar; ++k) {
      const double tb = t + k * beat;
      if (k == 0) add_drum(mix, tb, 0, 0.55, rng);
      if (s.beats_per_bar == 4 && k == 2) add_drum(mix, tb, 0, 0.35, rng);
      if ((s.beats_per_bar == 4 && (k == 1 || k == 3)) || (s.beats_per_bar == 3 && k > 0)) add_drum(mix, tb, 1, 0.25, rng);
      add_drum(mix, tb, 2, 0.12, rng);
      add_drum(mix, tb + beat / 2, 2, 0.08, rng);
    }
  }
  double peak = 0.0;
  for (double v : mix) peak = std::max(peak, std::abs(v));
  const double scale_to = peak > 0.9 ? 0.9 / peak : 1.0;
  std::vector<float> out(mix.size());
  for (std::size_t i = 0; i < mix.size(); ++i) out[i] = static_cast<float>(mix[i] * scale_to);
  return out;
}

// Stereo 16-bit WAV (the same signal on both channels, slightly attenuated on the right).
inline bool write_wav(const std::string& path, const std::vector<float>& mono) {
  SF_INFO info{};
  info.samplerate = RATE;
  info.channels = 2;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!f) return false;
  std::vector<float> block;
  const std::size_t chunk = 8192;
  for (std::size_t start = 0; start < mono.size(); start += chunk) {
    const std::size_t n = std::min(chunk, mono.size() - start);
    block.resize(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
      block[2 * i] = mono[start + i];
      block[2 * i + 1] = 0.9f * mono[start + i];
    }
    sf_writef_float(f, block.data(), static_cast<sf_count_t>(n));
  }
  sf_close(f);
  return true;
}

// The pitch-class name of a key as the analysis labels it.
inline std::string key_text(int tonic, bool minor) {
  static const char* major[] = {"C", "bD", "D", "bE", "E", "F", "#F", "G", "bA", "A", "bB", "B"};
  static const char* minor_names[] = {"c", "#c", "d", "be", "e", "f", "#f", "g", "#g", "a", "bb", "b"};
  return std::string(minor ? minor_names[tonic % 12] : major[tonic % 12]) + (minor ? " 小调" : " 大调");
}

}  // namespace songs
