/*
 * decode_track turns the span and the cap into a sample window before the file's length is known,
 * so the back end keeps only those samples. decode_file checks the path and suffix and hands the
 * work to either the ffmpeg or the in-process back end. decode_track then checks the span against
 * the real length, applies the cap to set the truncated flag, and trims the kept samples.
 * decode_mono and probe_file are thin layers over decode_track.
 */
#include "numbra/audio/io/decode.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "numbra/audio/audio.h"
#include "numbra/audio/io/decode_internal.h"
#include "numbra/audio/span.h"
#include "numbra/support/files.h"
#include "numbra/support/format.h"
#include "numbra/support/text.h"

namespace numbra::audio {

namespace fs = std::filesystem;

// For example, "Song.MP3" gives ".mp3", and a name without a dot gives "".
std::string file_suffix(const std::string& path) {
  return text::lower_ascii(fs::path(path).extension().string());
}

bool is_ffmpeg_suffix(std::string_view suffix) {
  return std::find(FFMPEG_SUFFIXES.begin(), FFMPEG_SUFFIXES.end(), suffix) != FFMPEG_SUFFIXES.end();
}

// The checks run in order: an empty path, a non-file kind, then a regular file. The error_code
// overload turns a missing or unreadable path into the not-found message instead of an exception.
std::optional<std::string> audio_path_problem(const std::string& path, std::string_view empty_as) {
  if (path.empty()) return "找不到音频文件：" + std::string(empty_as);
  if (auto kind = files::non_file_kind(path)) return fmt::format("音频文件不是普通文件（是{}）：{}", *kind, path);
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return "找不到音频文件：" + path;
  return std::nullopt;
}

namespace detail {

[[noreturn]] void decode_failed(const std::string& path, const std::string& why) {
  throw AudioDecodeError(base_name(path) + " 解码失败：" + why +
                             "\n常见原因：文件损坏、其实是视频容器、或扩展名与实际格式不符。",
                         PHASE_DECODE);
}

// Memory runs out when the samples kept are too many for the machine, not because the
// file is damaged: a shorter span is what helps.
[[noreturn]] void out_of_memory(const std::string& path) {
  throw AudioDecodeError(base_name(path) +
                             " 解码失败：内存不足，录音太长，这台机器的内存装不下。"
                             "请选一个片段（起点和终点），只解码其中一段再试。",
                         PHASE_DECODE);
}

}  // namespace detail

namespace {

using detail::base_name;

// The one place a back end is chosen.
detail::WindowedSamples decode_file(const std::string& path, int sample_rate, detail::SampleWindow window) {
  if (auto problem = audio_path_problem(path)) throw AudioDecodeError(*problem, PHASE_DECODE);
  const std::string suffix = file_suffix(path);
  // A file without an extension passes this test and, since it is not an ffmpeg suffix, is decoded
  // in-process.
  if (!suffix.empty() &&
      std::find(SUPPORTED_SUFFIXES.begin(), SUPPORTED_SUFFIXES.end(), suffix) == SUPPORTED_SUFFIXES.end()) {
    std::vector<std::string> all(SUPPORTED_SUFFIXES.begin(), SUPPORTED_SUFFIXES.end());
    throw AudioDecodeError(base_name(path) + "：不支持 " + suffix + " 格式。可用的有 " + text::join_list(all) + "。",
                           PHASE_DECODE);
  }
  detail::WindowedSamples m = is_ffmpeg_suffix(suffix) ? detail::decode_ffmpeg(path, sample_rate, window)
                                                       : detail::decode_in_process(path, sample_rate, window);
  // total counts the whole stream, so this fires only for an empty file, not for an empty window.
  if (m.total == 0) throw AudioDecodeError(base_name(path) + " 解出来是空音频（0 个采样点）", PHASE_DECODE);
  return m;
}

// The sample at `seconds` as the span cut rounds it; never below 0.
std::size_t sample_at(double seconds, int rate) {
  const double x = seconds * rate;
  // Negative and NaN products both fail this test and give 0.
  if (!(x > 0)) return 0;
  // Values near 2^63 and above saturate instead of overflowing the conversion.
  if (x >= 9.0e18) return std::numeric_limits<std::size_t>::max();
  // Ties go to the even sample: x = 2.5 gives 2, and x = 3.5 gives 4.
  return static_cast<std::size_t>(fmtx::round_half_even_int(x));
}

// The samples that the span and the cap can keep, known before the file's length. Decoding
// keeps only these, so memory follows the span, not the recording.
detail::SampleWindow window_for(int rate, std::optional<double> max_seconds, double start_seconds,
                                std::optional<double> end_seconds) {
  detail::SampleWindow w;
  w.first = sample_at(start_seconds, rate);
  // A NaN end counts as absent, and an end before the start gives an empty window at first.
  if (end_seconds && !std::isnan(*end_seconds)) w.stop = std::max(w.first, sample_at(*end_seconds, rate));
  if (max_seconds && *max_seconds != 0) {
    // The floor is taken first, then converted at rate 1; for example, 900 s at 22050 Hz gives
    // 19,845,000 samples. A negative cap leaves n at 0, so the window is empty.
    const double limit = std::floor(*max_seconds * rate);
    const std::size_t n = limit > 0 ? sample_at(limit, 1) : 0;
    // The inner min keeps first + n from wrapping past the largest size_t.
    w.stop = std::min(w.stop, w.first + std::min(n, std::numeric_limits<std::size_t>::max() - w.first));
  }
  return w;
}

}  // namespace

DecodedAudio decode_track(const std::string& path, int sample_rate, std::optional<double> max_seconds,
                          double start_seconds, std::optional<double> end_seconds) {
  const detail::SampleWindow window = window_for(sample_rate, max_seconds, start_seconds, end_seconds);
  detail::WindowedSamples m = decode_file(path, sample_rate, window);
  const int rate = m.sample_rate;
  // Taken from the total of the whole stream, not from the samples kept.
  const double source_duration = static_cast<double>(m.total) / rate;
  std::pair<double, double> span;
  try {
    span = normalize_span(start_seconds, end_seconds, source_duration);
  } catch (const ValueError& e) {
    // The span's own error message is prefixed with the file name and raised as a decode error.
    throw AudioDecodeError(base_name(path) + "：" + e.what(), PHASE_DECODE);
  }
  const long long count = static_cast<long long>(m.total);
  // These roundings match sample_at, so first equals the window's first sample, and last is
  // clipped to the stream.
  long long first = std::max(0LL, fmtx::round_half_even_int(span.first * rate));
  long long last = std::min(count, fmtx::round_half_even_int(span.second * rate));
  if (last <= first)
    throw AudioDecodeError(base_name(path) + "：裁剪出来的片段是空的（" + format_clock(span.first) + "–" +
                               format_clock(span.second) + "）",
                           PHASE_DECODE);
  DecodedAudio out;
  out.sample_rate = rate;
  out.source_duration = source_duration;
  out.start_seconds = span.first;
  out.end_seconds = span.second;
  long long kept = last - first;
  // The cap is applied a second time to set truncated; for example, a 1000 s span with the 900 s
  // cap at 22050 Hz keeps 19,845,000 samples.
  if (max_seconds && *max_seconds != 0) {
    long long limit = static_cast<long long>(std::floor(*max_seconds * rate));
    if (kept > limit) {
      kept = std::max(0LL, limit);
      out.truncated = true;
    }
  }
  // Decoding kept the samples from the window's first on, which is the span's first (both
  // round the start alike), and at least up to the span's end or the cap.
  out.samples = std::move(m.samples);
  // This can only shrink the vector, never grow it.
  out.samples.resize(std::min(out.samples.size(), static_cast<std::size_t>(kept)));
  // The duration comes from the samples actually kept, so it reflects the cap.
  out.duration = static_cast<double>(out.samples.size()) / rate;
  return out;
}

MonoSamples decode_mono(const std::string& path, int sample_rate, std::optional<double> max_seconds) {
  DecodedAudio d = decode_track(path, sample_rate, max_seconds);
  // The whole track from 0 to its end, under the cap.
  return MonoSamples{std::move(d.samples), d.sample_rate};
}

Json probe_file(const std::string& path, int sample_rate, std::optional<double> max_seconds) {
  MonoSamples m = decode_mono(path, sample_rate, max_seconds);
  double peak = 0.0, sum_sq = 0.0;
  std::size_t clipped = 0;
  for (float s : m.samples) {
    double a = std::fabs(static_cast<double>(s));
    peak = std::max(peak, a);
    sum_sq += static_cast<double>(s) * static_cast<double>(s);
    // A sample counts as clipped when its magnitude reaches 0.999.
    if (a >= 0.999) ++clipped;
  }
  const double n = static_cast<double>(m.samples.size());
  std::error_code ec;
  Json j = Json::object();
  j["path"] = fs::absolute(path, ec).string();
  j["sample_rate"] = m.sample_rate;
  j["channels"] = 1;
  j["frames"] = m.samples.size();
  j["duration"] = fmtx::round_to(n / m.sample_rate, 3);
  j["peak"] = fmtx::round_to(peak, 6);
  j["rms"] = fmtx::round_to(std::sqrt(sum_sq / n), 6);
  j["clipped"] = fmtx::round_to(static_cast<double>(clipped) / n, 6);
  j["dtype"] = "float32";
  // The same suffix rule decode_file uses to choose a back end.
  j["decoder"] = is_ffmpeg_suffix(file_suffix(path)) ? "ffmpeg" : "libsndfile";
  Json vers = versions();
  // The version of the first listed requirement's package, as versions() reports it.
  j[AUDIO_REQUIREMENTS.front().package] = vers[AUDIO_REQUIREMENTS.front().package];
  j["miniaudio"] = detail::decoder_version();
  return j;
}

}  // namespace numbra::audio
