#pragma once
// Records and errors that cross module borders inside the audio layer. Nothing here
// needs a decoding, numeric or output library, so every shell can use it.
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "numbra/audio/playindex.h"
#include "numbra/support/errors.h"
#include "numbra/support/json.h"

namespace numbra::audio {

using json::Json;
// A map of text to number that keeps its insertion order (timings, evidence).
using FloatMap = nlohmann::ordered_map<std::string, double>;

// Stage words, also the phase of job messages.
inline constexpr const char* PHASE_DECODE = "解码";
inline constexpr const char* PHASE_TUNING = "调音";
inline constexpr const char* PHASE_KEY = "调性";
inline constexpr const char* PHASE_TEMPO = "节拍";
inline constexpr const char* PHASE_BEFORE_DECODE = "解码前";
inline constexpr const char* PHASE_BEFORE_START = "开始前";
inline constexpr const char* PHASE_CACHE = "读取缓存";
inline constexpr const char* PHASE_ENGINE = "引擎";
inline constexpr const char* PHASE_BEFORE_TRANSCRIBE = "转谱前";
inline constexpr const char* PHASE_TRANSCRIBE = "转谱";
inline constexpr const char* PHASE_MELODY = "旋律";
inline constexpr const char* PHASE_QUANTIZE = "量化";
inline constexpr const char* PHASE_HARMONY = "和声";
inline constexpr const char* PHASE_SCORE = "成谱";
inline constexpr const char* PHASE_OPTIONS = "参数";
inline constexpr const char* PHASE_PLAY = "播放";

inline constexpr const char* CANCELLED_MESSAGE = "已取消分析";

// ---- errors ---------------------------------------------------------------------------

// Every user-facing failure of the audio layer; what() is exactly the message.
class AudioError : public virtual Error {
 public:
  explicit AudioError(const std::string& message, std::string phase = {}, std::string detail = {})
      : Error(message), phase_(std::move(phase)), detail_(std::move(detail)) {}
  ~AudioError() override;
  std::string message() const { return what(); }
  const std::string& phase() const { return phase_; }
  const std::string& detail() const { return detail_; }

 private:
  std::string phase_{};
  std::string detail_{};
};

// The user's cancel: no failure. Handlers that tell a cancel from a failure test for it first.
class AudioCancelled : public AudioError {
 public:
  explicit AudioCancelled(std::string phase = {}) : Error(CANCELLED_MESSAGE), AudioError(CANCELLED_MESSAGE, std::move(phase)) {}
  AudioCancelled(const std::string& message, std::string phase)
      : Error(message), AudioError(message, std::move(phase)) {}
  ~AudioCancelled() override;
};

// A missing optional component or engine; the message carries an install hint.
class AudioUnavailableError : public AudioError, public RuntimeError {
 public:
  explicit AudioUnavailableError(const std::string& message, std::string phase = {}, std::string detail = {})
      : Error(message), AudioError(message, std::move(phase), std::move(detail)), RuntimeError(message) {}
  ~AudioUnavailableError() override;
};

// An unreadable, empty or unsupported recording, a failed external decoder, a bad span.
class AudioDecodeError : public AudioError, public ValueError {
 public:
  explicit AudioDecodeError(const std::string& message, std::string phase = {}, std::string detail = {})
      : Error(message), AudioError(message, std::move(phase), std::move(detail)), ValueError(message) {}
  ~AudioDecodeError() override;
};

// ---- analysis records -----------------------------------------------------------------

struct KeyCandidate {
  int tonic = 0;             // pitch class, C = 0
  std::string mode{};          // "major" or "minor"
  std::string label{};         // "bA 大调"
  std::string key{};           // key field text (minor folded to its relative major)
  double score = 0.0;

  Json to_dict() const;
  bool operator==(const KeyCandidate&) const = default;
};

struct AnalysisOptions {
  double max_seconds = 900.0;
  int sample_rate = 22050;
  double bpm_min = 40.0;
  double bpm_max = 240.0;
  int key_candidates = 3;
  double start_seconds = 0.0;
  std::optional<double> end_seconds{};

  Json to_dict() const;
  bool operator==(const AnalysisOptions&) const = default;
};

struct AudioAnalysis {
  std::string path{};
  double duration = 0.0;
  double source_duration = 0.0;
  bool truncated = false;
  int sample_rate = 22050;
  int channels = 1;
  double tuning_cents = 0.0;
  double tuning_confidence = 0.0;
  KeyCandidate key{};
  std::vector<KeyCandidate> key_candidates{};
  std::string key_confidence{};
  double key_margin = 0.0;
  double bpm = 0.0;
  int bpm_int = 0;
  std::vector<double> bpm_candidates{};
  std::string bpm_confidence{};
  std::optional<double> accent_bpm{};
  double phase_seconds = 0.0;
  double downbeat_seconds = 0.0;
  int beats = 0;
  std::string time_signature{};
  std::string time_signature_confidence{};
  FloatMap time_signature_evidence{};
  double loudness_cv = 0.0;
  double start_seconds = 0.0;
  std::optional<double> end_seconds{};
  std::vector<std::string> warnings{};
  FloatMap timings{};
  Json raw = Json::object();
  std::vector<std::pair<double, double>> waveform{};  // (min, max), not part of the map form

  // Fields 1 to 29 in order, without the waveform.
  Json to_dict() const;
  // "bA 大调 · 96 BPM · 4/4 · 调音 -7 音分"
  std::string summary() const;
};

struct NoteEvent {
  double start = 0.0;
  double end = 0.0;
  int midi = 0;
  double velocity = 0.0;
  double confidence = 0.0;

  double duration() const { return end > start ? end - start : 0.0; }
  Json to_dict() const;
  bool operator==(const NoteEvent&) const = default;
};

struct Transcription {
  std::string path{};
  std::string engine{};  // "light" or "keyvane"
  int sample_rate = 0;
  double duration = 0.0;
  std::vector<NoteEvent> notes{};
  std::vector<std::pair<double, double>> pedal{};
  std::vector<double> beats{};
  std::vector<double> downbeats{};
  std::optional<Json> key{};
  std::optional<double> bpm{};
  FloatMap timings{};
  std::vector<std::string> warnings{};
  Json raw = Json::object();  // for logs only

  std::size_t note_count() const { return notes.size(); }
  // Version 1 map form (also the keyvane engine's reply layout).
  Json to_dict() const;
};

// One change a draft's closing rules made to its melody line: the note that left the line, the
// rule and why.
struct TraceEntry {
  NoteEvent note{};
  std::string rule{};
  std::string reason{};
};

struct NumbraDraft {
  std::string text{};
  std::string title{};
  std::string key{};
  std::string time_signature{};
  int bpm = 0;
  int measure_count = 0;
  int note_count = 0;
  int rest_count = 0;
  int chord_count = 0;
  int low_confidence = 0;
  std::vector<std::string> warnings{};
  std::vector<SpanEntry> note_spans{};
  std::string source_path{};
  double start_seconds = 0.0;
  std::optional<double> end_seconds{};
  // What the closing rules changed, in the order they changed it (for logs and the evaluation).
  std::vector<TraceEntry> trace{};

  // "%d 小节 · %d 音 · %d 和弦"
  std::string summary() const;
};

// ---- job messages ---------------------------------------------------------------------

struct Progress {
  std::string phase{};
  double fraction = 0.0;
  double elapsed = 0.0;
};

struct Done {
  AudioAnalysis analysis;
  double elapsed = 0.0;
};

struct DraftDone {
  NumbraDraft draft;
  double elapsed = 0.0;
};

struct Failed {
  std::string message{};
  std::string phase{};
  std::string detail{};
};

struct Cancelled {
  std::string phase{};
};

using JobMessage = std::variant<Progress, Done, DraftDone, Failed, Cancelled>;

// True for the messages that end a job.
inline bool is_final(const JobMessage& m) { return !std::holds_alternative<Progress>(m); }

}  // namespace numbra::audio
