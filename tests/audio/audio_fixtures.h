#pragma once
// Small audio fixtures written on the fly into a temporary folder.
#include <sndfile.h>
#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace fixtures {

using test_support::TempDir;

// A sine of the given amplitude on every channel; returns false when the format cannot be written.
inline bool write_tone(const std::string& path, int format, int rate, int channels, double seconds, double hz = 440.0,
                       double amplitude = 0.5) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = format;
  if (!sf_format_check(&info)) return false;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!f) return false;
  const long frames = std::lround(seconds * rate);
  std::vector<float> buf(static_cast<std::size_t>(frames * channels));
  for (long i = 0; i < frames; ++i)
    for (int c = 0; c < channels; ++c)
      buf[static_cast<std::size_t>(i * channels + c)] =
          static_cast<float>(amplitude * std::sin(2 * M_PI * hz * static_cast<double>(i) / rate));
  sf_writef_float(f, buf.data(), frames);
  sf_close(f);
  return true;
}

// Exact sample values, 32-bit float WAV, mono.
inline void write_samples(const std::string& path, const std::vector<float>& samples, int rate) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  sf_writef_float(f, samples.data(), static_cast<sf_count_t>(samples.size()));
  sf_close(f);
}

inline void write_text(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

inline const int WAV16 = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
inline const int FLAC16 = SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
inline const int OGG = SF_FORMAT_OGG | SF_FORMAT_VORBIS;
inline const int MP3 = SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III;

}  // namespace fixtures
