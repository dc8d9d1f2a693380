#pragma once
// Audio files to mono 32-bit float samples at a chosen rate, never normalised.
// WAV, MP3, FLAC and Ogg decode in-process (libsndfile, resampled by libsoxr);
// M4A and AAC go through an ffmpeg child process.
#include <array>
#include <cstddef>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "numbra/audio/types.h"

namespace numbra::audio {

inline constexpr int DEFAULT_SAMPLE_RATE = 22050;
inline constexpr double MAX_SECONDS = 900;
inline constexpr std::array<const char*, 4> IN_PROCESS_SUFFIXES = {".wav", ".mp3", ".flac", ".ogg"};
inline constexpr std::array<const char*, 2> FFMPEG_SUFFIXES = {".m4a", ".aac"};
inline constexpr std::array<const char*, 6> SUPPORTED_SUFFIXES = {".wav", ".mp3", ".flac", ".ogg", ".m4a", ".aac"};
inline constexpr double FFMPEG_TIMEOUT_SECONDS = 180;

struct DecodedAudio {
  std::vector<float> samples;
  int sample_rate = 0;
  double duration = 0.0;
  double source_duration = 0.0;
  bool truncated = false;
  double start_seconds = 0.0;
  double end_seconds = 0.0;
};

struct MonoSamples {
  std::vector<float> samples;
  int sample_rate = 0;
};

// The absolute path of ffmpeg (NUMBRA_FFMPEG, the search path, the program folder), or absent.
std::optional<std::string> find_ffmpeg();

// max_seconds 0 or absent means no cap; an absent end means to the end of the file.
// Raises AudioDecodeError, or AudioUnavailableError when the components are missing.
DecodedAudio decode_track(const std::string& path, int sample_rate = DEFAULT_SAMPLE_RATE,
                          std::optional<double> max_seconds = MAX_SECONDS, double start_seconds = 0.0,
                          std::optional<double> end_seconds = std::nullopt);

MonoSamples decode_mono(const std::string& path, int sample_rate = DEFAULT_SAMPLE_RATE,
                        std::optional<double> max_seconds = MAX_SECONDS);

// The decode report of --audio-check.
Json probe_file(const std::string& path, int sample_rate = DEFAULT_SAMPLE_RATE,
                std::optional<double> max_seconds = MAX_SECONDS);

// "<lower-cased extension>" of the file name, "" without one.
std::string file_suffix(const std::string& path);
// Why a path cannot be opened as a recording: "找不到音频文件：<path>" (the empty path shown
// as `empty_as`), or "音频文件不是普通文件（是文件夹）：<path>" for a folder, pipe or device;
// absent for an existing regular file.
std::optional<std::string> audio_path_problem(const std::string& path, std::string_view empty_as = "");
bool is_ffmpeg_suffix(std::string_view suffix);

namespace detail {
// The samples of a decoded stream to keep: positions [first, stop) at the output rate.
struct SampleWindow {
  std::size_t first = 0;
  std::size_t stop = std::numeric_limits<std::size_t>::max();
};
// The kept samples, and how many the whole stream holds.
struct WindowedSamples {
  std::vector<float> samples;
  std::size_t total = 0;
  int sample_rate = 0;
};
// In-memory decode to mono at the rate; errors are the decoder's own text (std::runtime_error).
MonoSamples decode_bytes(const std::string& bytes, int sample_rate);
WindowedSamples decode_bytes(const std::string& bytes, int sample_rate, SampleWindow window);
// The same from a path or from an open descriptor (left open), keeping only the window.
WindowedSamples decode_path(const std::string& path, int sample_rate, SampleWindow window = {});
WindowedSamples decode_descriptor(int fd, std::size_t size, int sample_rate, SampleWindow window = {});
// Linear mono samples resampled with high quality.
std::vector<float> resample(const std::vector<float>& in, int from_rate, int to_rate);
// The version text reported for the in-process decoder.
std::string decoder_version();
}  // namespace detail

}  // namespace numbra::audio
