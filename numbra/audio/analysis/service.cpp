/*
 * analyze_file decodes the file, turns the decoder's figures into a SampleInfo with a waveform
 * thumbnail, and hands the samples to analyze_samples. analyze_samples runs tuning, key and tempo
 * in that order through one `stage` lambda, which reports progress, maps memory and value errors
 * to AudioError via run_stage, and records each stage's time. All three stages write into one
 * shared timings map, which moves into the result; analyze_file then adds the decode time and a
 * total. The detectors' results are copied into AudioAnalysis, the key candidates are reconciled
 * with the chosen key, and warnings are appended.
 */
#include "numbra/audio/analysis/service.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <new>
#include <stdexcept>

#include "numbra/audio/io/decode.h"
#include "numbra/audio/analysis/keydetect.h"
#include "numbra/audio/analysis/tempo.h"
#include "numbra/support/format.h"

namespace numbra::audio {

namespace {

using Clock = std::chrono::steady_clock;
using fmtx::round_to;

// Measured on the steady clock, so a wall-clock change during analysis cannot make a stage time
// negative.
double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// A null pointer means the caller offered no cancel event, which counts as never cancelled.
bool cancelled(const Event* cancel) { return cancel && cancel->is_set(); }

// The callback is optional; an empty std::function is skipped rather than called.
void report(const ProgressFn& progress, const AnalysisPhase& phase) {
  if (progress) progress(phase.word, phase.fraction);
}

// The stage name goes into both the user-facing message and the error's phase, and the exception
// text is kept as detail.
AudioError memory_error(const std::string& stage, const std::string& detail) {
  // Only a 32-bit process runs out of address space long before the machine runs out.
  const std::string hint = sizeof(void*) < 8
                               ? "当前运行的是 32 位版本，一个进程最多只能用大约 2 GB 内存，换成 64 位版本会好很多。"
                               : "";
  return AudioError(fmt::format("内存不够，{}这一步没能算完。{}也可以先关掉其他程序，或把音频剪短一点再试。", stage, hint),
                    stage, detail);
}

// Runs one detector as stage `stage`: an invalid value or running out of memory becomes
// an AudioError with the stage as phase; anything else passes through.
template <class F>
auto run_stage(const char* stage, F&& detector) {
  // AudioError is caught first and rethrown unchanged, so a detector's own error keeps its message
  // and phase instead of being rewrapped by a later handler.
  try {
    return detector();
  } catch (const AudioError&) {
    throw;
  } catch (const std::bad_alloc& e) {
    throw memory_error(stage, e.what());
  } catch (const std::length_error& e) {
    // A container asked to grow past its maximum size is reported as running out of memory, the
    // same as bad_alloc.
    throw memory_error(stage, e.what());
  } catch (const ValueError& e) {
    throw AudioError(e.what(), stage);
  }
}

// Copies the score's fields positionally into the aggregate, so the order here must follow
// KeyCandidate's member order.
KeyCandidate candidate_of(const keydetect::KeyScore& k) {
  return KeyCandidate{k.tonic_pc, k.mode, k.label, k.key, k.score};
}

}  // namespace

namespace detail {

// Example: bpm 120 and candidates 120.3, 60, 240, 119.8, 90, 180, 100 give 120, 60, 240, 90, 180.
// 120.3 and 119.8 lie within 0.5 of 120, and 100 is never looked at because the list already holds
// five. The main tempo is always kept, even if a candidate duplicates it.
std::vector<double> bpm_candidate_list(double bpm, const std::vector<double>& candidates) {
  std::vector<double> out{bpm};
  for (double c : candidates) {
    // The cap is checked before each candidate, so the list never exceeds five and the main value
    // always counts toward the five.
    if (out.size() >= 5) break;
    bool distinct = true;
    for (double taken : out)
      if (std::abs(c - taken) <= 0.5) distinct = false;
    if (distinct) out.push_back(c);
  }
  return out;
}

std::optional<std::string> accent_warning(std::optional<double> accent_bpm, double bpm) {
  // The negated comparison also rejects a NaN tempo.
  if (!accent_bpm || *accent_bpm == 0.0 || !(bpm > 0)) return std::nullopt;
  const double ratio = *accent_bpm / bpm;
  // The value shown in the message is rounded half to even, so 92.5 shows as 92.
  const long long accent = fmtx::round_half_even_int(*accent_bpm);
  // The windows differ: ±0.03 around one half and ±0.12 around double. For example, accent 62 and
  // bpm 120 give a ratio of 0.517, the ÷2 hint, while accent 250 gives 2.083, the ×2 hint.
  if (std::abs(ratio - 0.5) <= 0.03)
    return fmt::format("打击声部暗示 {} BPM（约为当前的 1/2），不对请按 ÷2 调整", accent);
  if (std::abs(ratio - 2.0) <= 0.12)
    return fmt::format("打击声部暗示 {} BPM（约为当前的 2 倍），不对请按 ×2 调整", accent);
  return std::nullopt;
}

}  // namespace detail

std::vector<std::pair<double, double>> waveform_thumbnail(std::span<const float> samples, int buckets) {
  std::vector<std::pair<double, double>> out;
  if (samples.empty() || buckets <= 0) return out;
  // Example: 1000 samples and 240 buckets give a block size of 4. The 240 blocks then cover the
  // first 960 samples, and the last 40 fall in no block.
  const std::size_t count = std::min(static_cast<std::size_t>(buckets), samples.size());
  // count never exceeds the sample count, so the quotient is already at least 1; the max only
  // states that bound.
  const std::size_t size = std::max<std::size_t>(1, samples.size() / count);
  out.reserve(count);
  double lowest = 0.0, highest = 0.0;
  for (std::size_t b = 0; b < count; ++b) {
    const auto block = samples.subspan(b * size, size);
    const auto [mn, mx] = std::minmax_element(block.begin(), block.end());
    out.emplace_back(*mn, *mx);
    // The first block seeds both extremes, so the extremes need no sentinel value.
    if (b == 0 || *mn < lowest) lowest = *mn;
    if (b == 0 || *mx > highest) highest = *mx;
  }
  // Dividing every pair by the largest absolute extreme puts all values in [-1, 1].
  double peak = std::max(std::abs(lowest), std::abs(highest));
  // For an all-zero signal this leaves every pair at 0 instead of dividing by zero.
  if (peak == 0.0) peak = 1.0;
  for (auto& [lo, hi] : out) {
    lo = round_to(lo / peak, 4);
    hi = round_to(hi / peak, 4);
  }
  return out;
}

AudioAnalysis analyze_samples(std::span<const float> samples, int sample_rate, const AnalysisOptions& options,
                              const ProgressFn& progress, const Event* cancel, const SampleInfo& info) {
  // Cancellation is checked once before any work, and again only after each stage finishes; a
  // running detector is never interrupted.
  if (cancelled(cancel)) throw AudioCancelled(PHASE_BEFORE_START);
  if (samples.empty()) throw AudioError("音频是空的（0 个采样点）", PHASE_DECODE);
  const double own = static_cast<double>(samples.size()) / sample_rate;
  // Durations supplied by the caller, such as the decoder's figures for a cut file, take
  // precedence over the length computed from the sample count.
  const double duration = info.duration.value_or(own);
  const double source_duration = info.source_duration.value_or(own);

  // A cap of 0 means none, as for decoding.
  const std::optional<double> limit =
      options.max_seconds > 0 ? std::optional<double>(options.max_seconds) : std::nullopt;
  FloatMap timings;
  // The timer brackets only the detector, not the progress callback. When the cancel event is set,
  // AudioCancelled names the stage that just finished.
  auto stage = [&](const AnalysisPhase& phase, const char* timing_key, auto&& detector) {
    report(progress, phase);
    const auto t0 = Clock::now();
    auto result = run_stage(phase.word, detector);
    timings[timing_key] = round_to(seconds_since(t0), 3);
    if (cancelled(cancel)) throw AudioCancelled(phase.word);
    return result;
  };

  // Tuning must run first because the key detector takes its result.
  const auto tuning = stage(PHASES[1], "tuning", [&] { return keydetect::estimate_tuning(samples, sample_rate); });
  const auto key = stage(PHASES[2], "key", [&] {
    return keydetect::detect_key(samples, sample_rate, tuning, limit);
  });
  // The tempo stage gets the same duration cap as the key stage, plus the caller's BPM range.
  const auto tempo = stage(PHASES[3], "tempo", [&] {
    tempo::AnalyzeOptions topt;
    topt.max_seconds = limit;
    topt.bpm_min = options.bpm_min;
    topt.bpm_max = options.bpm_max;
    return tempo::analyze(samples, sample_rate, topt);
  });

  AudioAnalysis a;
  a.path = info.path;
  a.duration = round_to(duration, 3);
  a.source_duration = round_to(source_duration, 3);
  a.truncated = info.truncated;
  a.sample_rate = sample_rate;
  // The samples are handled as one channel, whatever the source had.
  a.channels = 1;
  a.tuning_cents = tuning.cents;
  a.tuning_confidence = tuning.confidence;

  // Candidates: the detector puts its chosen key first, so the list normally starts with it.
  const auto n = static_cast<std::size_t>(std::max(0, options.key_candidates));
  for (std::size_t i = 0; i < key.candidates.size() && i < n; ++i)
    a.key_candidates.push_back(candidate_of(key.candidates[i]));
  KeyCandidate chosen{key.tonic_pc, key.mode, key.label, key.key,
                      a.key_candidates.empty() ? 0.0 : a.key_candidates.front().score};
  // When the first copied candidate has the same tonic and mode, it becomes the key with its own
  // score. Otherwise the chosen key is prepended, so the list always starts with the reported key
  // and can hold key_candidates + 1 entries.
  if (!a.key_candidates.empty() && a.key_candidates.front().tonic == chosen.tonic &&
      a.key_candidates.front().mode == chosen.mode) {
    chosen = a.key_candidates.front();
  } else {
    a.key_candidates.insert(a.key_candidates.begin(), chosen);
  }
  a.key = chosen;
  a.key_confidence = key.confidence;
  a.key_margin = key.margin;

  a.bpm = tempo.bpm;
  a.bpm_int = tempo.bpm_int;
  a.bpm_confidence = tempo.confidence;
  std::vector<double> cands;
  for (const auto& c : tempo.bpm_candidates) cands.push_back(c.bpm);
  a.bpm_candidates = detail::bpm_candidate_list(tempo.bpm, cands);
  a.accent_bpm = tempo.accent_bpm;
  a.phase_seconds = tempo.phase_seconds;
  a.downbeat_seconds = tempo.downbeat_seconds;
  a.beats = static_cast<int>(tempo.beats);
  a.time_signature = tempo.time_sig;
  a.time_signature_confidence = tempo.time_sig_confidence;
  // The evidence JSON object is flattened into a name-to-double map; every value must be a number.
  for (const auto& [name, value] : tempo.time_sig_evidence.items()) a.time_signature_evidence[name] = value.get<double>();
  a.loudness_cv = tempo.loudness_cv;
  a.start_seconds = info.start_seconds;
  a.end_seconds = info.end_seconds;

  // Warnings, in a fixed order.
  if (info.truncated)
    a.warnings.push_back(fmt::format("文件长 {:.0f} 秒，只分析了前 {:.0f} 秒（BPM 按这段算）", source_duration, duration));
  // Example: with the limit of 20 seconds, a clip of 12.4 s warns and reports "12 秒".
  if (duration < SHORT_AUDIO_SECONDS)
    a.warnings.push_back(fmt::format("音频只有 {:.0f} 秒，BPM 和拍号可能不稳", duration));
  // The ambiguous and low warnings are exclusive; an ambiguous key never also gets the
  // low-confidence warning.
  if (key.confidence == "ambiguous")
    a.warnings.push_back(fmt::format("大小调难以区分（{} 与关系调分数接近），请按实际选", a.key.label));
  else if (key.confidence == "low")
    a.warnings.push_back(fmt::format("调性置信度低（{}，与第二名分差 {:.3f}），建议核对", a.key.label, key.margin));
  // The threshold is inclusive at 15 cents either side, and the sign is printed explicitly.
  if (std::abs(key.tuning_cents) >= 15.0)
    a.warnings.push_back(fmt::format("整曲调音偏离标准音 {:+.0f} 音分，乐器可能没调准或录音变速", key.tuning_cents));
  if (auto w = detail::accent_warning(tempo.accent_bpm, tempo.bpm)) a.warnings.push_back(*w);
  if (tempo.confidence == "low") a.warnings.push_back(fmt::format("BPM 置信度低（{}），请对照原曲确认", tempo.bpm_int));
  if (tempo.time_sig_confidence == "low")
    a.warnings.push_back(fmt::format("拍号暂按 {} 处理，置信度低，请确认", tempo.time_sig));

  a.timings = std::move(timings);
  // raw holds each detector's full JSON and the options used, alongside the flattened fields
  // above.
  a.raw = Json::object();
  a.raw["key"] = key.to_json();
  a.raw["tempo"] = tempo.to_json();
  a.raw["tuning"] = tuning.to_json();
  a.raw["options"] = options.to_dict();
  // analyze_samples never computes a thumbnail; it only copies one supplied in info.
  if (info.waveform) a.waveform = *info.waveform;
  return a;
}

AudioAnalysis analyze_file(const std::string& path, const AnalysisOptions& options, const ProgressFn& progress,
                           const Event* cancel) {
  // A cancel that is already set before decoding is reported with its own phase word.
  if (cancelled(cancel)) throw AudioCancelled(PHASE_BEFORE_DECODE);
  report(progress, PHASES[0]);
  const auto t0 = Clock::now();
  DecodedAudio decoded;
  // Only bad_alloc is mapped here; other exceptions from the decoder propagate unchanged.
  try {
    decoded = decode_track(path, options.sample_rate, options.max_seconds, options.start_seconds,
                           options.end_seconds);
  } catch (const AudioError&) {
    throw;
  } catch (const std::bad_alloc& e) {
    throw memory_error(PHASE_DECODE, e.what());
  }
  const double decode_time = round_to(seconds_since(t0), 3);
  if (cancelled(cancel)) throw AudioCancelled(PHASE_DECODE);

  SampleInfo info;
  info.path = path;
  info.duration = decoded.duration;
  info.source_duration = decoded.source_duration;
  info.truncated = decoded.truncated;
  // The thumbnail is drawn from the decoded samples after any span and cap were applied, with the
  // default 240 buckets.
  info.waveform = waveform_thumbnail(decoded.samples);
  info.start_seconds = decoded.start_seconds;
  info.end_seconds = decoded.end_seconds;
  auto result = analyze_samples(decoded.samples, decoded.sample_rate, options, progress, cancel, info);
  // The decode time is added after analyze_samples returns, because that function started the
  // timings map without it.
  result.timings["decode"] = decode_time;
  double total = 0.0;
  // The total sums the four stage times, each already rounded to milliseconds, and is rounded
  // again.
  for (const char* k : {"tuning", "key", "tempo", "decode"}) total += result.timings[k];
  result.timings["total"] = round_to(total, 3);
  return result;
}

}  // namespace numbra::audio
