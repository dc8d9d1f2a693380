#pragma once
// Synthetic recordings for the analysis tests: tones, held chord progressions and click
// tracks, generated in the tests so that key, tuning, tempo and metre are known exactly.
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace synth {

inline constexpr int SR = 22050;

inline double midi_hz(double midi, double cents = 0.0) {
  return 440.0 * std::pow(2.0, (midi - 69.0 + cents / 100.0) / 12.0);
}

inline std::vector<float> silence(double seconds, int sr = SR) {
  return std::vector<float>(static_cast<std::size_t>(seconds * sr), 0.0f);
}

inline std::vector<float> sine(double hz, double seconds, double amp = 0.5, int sr = SR) {
  std::vector<float> out(static_cast<std::size_t>(seconds * sr));
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<float>(amp * std::sin(2.0 * M_PI * hz * static_cast<double>(i) / sr));
  return out;
}

// Adds a harmonic tone (four partials) from `start` for `length` seconds with a short attack
// and release, so that held notes neither click nor change level while they sound.
inline void add_tone(std::vector<float>& out, double hz, double start, double length, double amp,
                     int sr = SR, int partials = 4) {
  const auto first = static_cast<std::size_t>(start * sr);
  const auto count = static_cast<std::size_t>(length * sr);
  const double ramp = 0.02 * sr;
  for (std::size_t k = 0; k < count && first + k < out.size(); ++k) {
    const double t = static_cast<double>(k) / sr;
    double env = 1.0;
    if (static_cast<double>(k) < ramp) env = static_cast<double>(k) / ramp;
    if (static_cast<double>(count - k) < ramp) env = static_cast<double>(count - k) / ramp;
    double v = 0.0;
    for (int h = 1; h <= partials; ++h) {
      if (hz * h > sr / 2.0) break;
      v += std::sin(2.0 * M_PI * hz * h * t) / h;
    }
    out[first + k] += static_cast<float>(amp * env * v);
  }
}

// A chord progression held two seconds per chord: each chord is (root midi, quality) with
// quality 0 major, 1 minor; bass an octave below the root.
struct Chord {
  int root;
  int minor;
};

inline std::vector<float> progression(std::initializer_list<Chord> chords, int repeats, double cents = 0.0,
                                      double chord_seconds = 2.0, int sr = SR) {
  const double total = chord_seconds * static_cast<double>(chords.size()) * repeats;
  std::vector<float> out(static_cast<std::size_t>(total * sr), 0.0f);
  double t = 0.0;
  for (int r = 0; r < repeats; ++r)
    for (const auto& c : chords) {
      const int third = c.minor ? 3 : 4;
      add_tone(out, midi_hz(c.root - 12, cents), t, chord_seconds, 0.12, sr);
      add_tone(out, midi_hz(c.root, cents), t, chord_seconds, 0.08, sr);
      add_tone(out, midi_hz(c.root + third, cents), t, chord_seconds, 0.08, sr);
      add_tone(out, midi_hz(c.root + 7, cents), t, chord_seconds, 0.08, sr);
      t += chord_seconds;
    }
  return out;
}

// Deterministic white noise in -amp .. amp.
inline std::vector<float> noise(double seconds, double amp = 0.3, std::uint32_t seed = 1, int sr = SR) {
  std::vector<float> out(static_cast<std::size_t>(seconds * sr));
  std::uint32_t s = seed;
  for (auto& v : out) {
    s = s * 1664525u + 1013904223u;
    v = static_cast<float>(amp * (static_cast<double>(s) / 4294967295.0 * 2.0 - 1.0));
  }
  return out;
}

// A click track over a quiet held C major triad: every beat a short high click, the first
// beat of each bar also a low thump (kick) so that the bars can be heard in the bass.
inline std::vector<float> click_track(double bpm, int beats_per_bar, double seconds, double offset = 0.1,
                                      bool accent = true, int sr = SR) {
  std::vector<float> out(static_cast<std::size_t>(seconds * sr), 0.0f);
  for (int m : {48, 52, 55}) add_tone(out, midi_hz(m), 0.0, seconds, 0.02, sr);
  const double period = 60.0 / bpm;
  std::uint32_t s = 7;
  for (int beat = 0;; ++beat) {
    const double t0 = offset + beat * period;
    if (t0 >= seconds - 0.2) break;
    const bool down = accent && beat % beats_per_bar == 0;
    const auto first = static_cast<std::size_t>(t0 * sr);
    const auto len = static_cast<std::size_t>(0.12 * sr);
    for (std::size_t k = 0; k < len && first + k < out.size(); ++k) {
      const double t = static_cast<double>(k) / sr;
      s = s * 1664525u + 1013904223u;
      const double n = static_cast<double>(s) / 4294967295.0 * 2.0 - 1.0;
      double v = 0.25 * n * std::exp(-t / 0.004) + 0.3 * std::sin(2.0 * M_PI * 2000.0 * t) * std::exp(-t / 0.01);
      if (down) v += 0.7 * std::sin(2.0 * M_PI * (55.0 + 60.0 * std::exp(-t / 0.03)) * t) * std::exp(-t / 0.05);
      out[first + k] += static_cast<float>(v);
    }
  }
  return out;
}

}  // namespace synth

#include <cstdio>
#include <string>

namespace synth {

// Writes mono 32-bit float WAV.
inline void write_wav(const std::string& path, const std::vector<float>& samples, int sr = SR) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return;
  auto u32 = [&](std::uint32_t v) { std::fwrite(&v, 4, 1, f); };
  auto u16 = [&](std::uint16_t v) { std::fwrite(&v, 2, 1, f); };
  const auto data = static_cast<std::uint32_t>(samples.size() * 4);
  std::fwrite("RIFF", 1, 4, f);
  u32(36 + data);
  std::fwrite("WAVEfmt ", 1, 8, f);
  u32(16);
  u16(3);  // IEEE float
  u16(1);
  u32(static_cast<std::uint32_t>(sr));
  u32(static_cast<std::uint32_t>(sr * 4));
  u16(4);
  u16(32);
  std::fwrite("data", 1, 4, f);
  u32(data);
  std::fwrite(samples.data(), 4, samples.size(), f);
  std::fclose(f);
}

// A song-like mix: the held progression under a click track.
inline std::vector<float> song(std::initializer_list<Chord> chords, int repeats, double bpm, int beats_per_bar,
                               double chord_seconds = 2.0) {
  auto harmony = progression(chords, repeats, 0.0, chord_seconds);
  const auto clicks = click_track(bpm, beats_per_bar, static_cast<double>(harmony.size()) / SR);
  for (std::size_t i = 0; i < harmony.size() && i < clicks.size(); ++i) harmony[i] += 0.6f * clicks[i];
  return harmony;
}

}  // namespace synth
