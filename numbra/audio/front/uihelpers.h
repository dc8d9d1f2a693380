#pragma once
// The rules both shells' audio dialogs share, so a user sees the same numbers and words in
// either: formatting, labels, file tests, chooser contents, the span and draft options, the
// draft summary and the parse gate every draft text must pass.
#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "numbra/audio/transcription/draft.h"
#include "numbra/audio/types.h"
#include "numbra/score/parser.h"

namespace numbra::audio {

inline constexpr int POLL_MS = 80;
inline constexpr std::array<std::pair<const char*, const char*>, 4> CONFIDENCE_LABELS = {
    {{"high", "高"}, {"medium", "中"}, {"low", "低"}, {"ambiguous", "不确定"}}};
inline constexpr std::array<const char*, 4> TIME_SIGNATURE_CHOICES = {"2/4", "3/4", "4/4", "6/8"};
inline constexpr std::array<const char*, 2> GRID_LABELS = {"1/8", "1/16"};
inline constexpr std::array<const char*, 3> MEASURE_CHOICES = {"2", "4", "8"};
inline constexpr std::array<int, 7> BEAT_SHIFT_VALUES = {0, -1, 1, -2, 2, -3, 3};
inline constexpr std::array<const char*, 7> BEAT_SHIFT_LABELS = {"0 拍",  "-1 拍", "+1 拍", "-2 拍",
                                                                 "+2 拍", "-3 拍", "+3 拍"};
inline constexpr std::array<const char*, 4> RANGE_KEYS = {"auto", "vocal", "instrument", "high"};

std::string format_duration(double seconds);
std::string format_cents(std::optional<double> cents);
std::string confidence_label(const std::optional<std::string>& word);

bool is_supported_audio(const std::string& path);
std::optional<std::string> first_audio_path(const std::vector<std::string>& paths);

std::vector<std::string> key_choices();
std::vector<std::pair<std::string, std::pair<int, std::string>>> key_choice_map();
std::string key_field_of(int tonic_pc, const std::string& mode);
std::string key_display_name(int tonic_pc, const std::string& mode);

// (label, engine id) of the engines that can run now.
std::vector<std::pair<std::string, std::string>> available_engine_choices();

std::string draft_summary_text(const NumbraDraft& draft, double elapsed = 0.0);
// Parses the draft's score lines with the score parser; its errors pass out unchanged.
ParsedScore parse_draft_text(const std::string& text);

// The fill payload handed from the analysis dialog to its window.
Json fill_payload(const std::string& key, const std::string& time_signature, std::optional<int> bpm,
                  const std::optional<std::string>& title, const std::string& summary);

bool uses_span(const AudioAnalysis& analysis);
// (options, "") or (absent, error text); never raises.
std::pair<std::optional<AnalysisOptions>, std::string> analysis_span_options(const AnalysisOptions& base,
                                                                             const std::string& start_text,
                                                                             const std::string& end_text,
                                                                             double file_duration = 0.0);

struct DraftDialogInput {
  std::optional<AudioAnalysis> analysis;
  std::string path;
  std::vector<std::pair<std::string, std::string>> engines;  // (label, id)
  std::optional<std::pair<int, std::string>> key;
  std::optional<double> bpm;
  std::string time_signature;
  double beat_shift = 0.0;
  std::optional<Json> preferences;  // the settings file's "audio" section
};
DraftOptions draft_options(const DraftDialogInput& input);

}  // namespace numbra::audio
