#pragma once
// Writes the draft score text from a quantised melody and chord guesses, with one span
// entry per note token, and reads such a text back into header values and score lines.
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "numbra/audio/transcription/chords.h"
#include "numbra/audio/transcription/numbra_map.h"
#include "numbra/audio/transcription/quantize.h"
#include "numbra/audio/types.h"

namespace numbra::audio {

inline constexpr int MEASURES_PER_LINE = 4;

// The check every finished draft text must pass; it throws to refuse the text.
using ParseFn = std::function<void(const std::string&)>;

struct DraftParts {
  std::string title;
  std::string key;
  std::string time_signature;
  std::optional<int> bpm;
  std::string body;

  // (line number in the body from 1, trimmed text), without empty and comment lines.
  std::vector<std::pair<int, std::string>> score_lines() const;
};

struct BuildDraftOptions {
  std::string title;
  int tonic_pc = 0;
  std::string mode = "major";
  double bpm = 120.0;
  std::string time_signature = "4/4";
  std::string source;
  std::string engine;
  int low_confidence = 0;
  int measures_per_line = MEASURES_PER_LINE;
  std::vector<std::string> extra_comments;
  ParseFn parse_fn;
  double start_seconds = 0.0;
  // The date of the source comment (year-month-day); empty means today's local date.
  std::string date;
};

NumbraDraft build_draft(const QuantizedScore& quantized, const std::vector<ChordGuess>& chords,
                        const BuildDraftOptions& options);

std::string duration_marks(double duration);
std::string item_token(const QuantItem& item, const KeyMapping& mapping);
std::vector<std::string> item_tokens(const QuantItem& item, const KeyMapping& mapping);
double beats_per_bar(const std::string& time_signature);
DraftParts split_draft_text(const std::string& text);
std::vector<std::pair<int, std::string>> score_lines_from_text(const std::string& text);

// "音频草稿" for a blank title; "曲 " in front of one that reads like a comment or header.
std::string safe_title(const std::string& title);

}  // namespace numbra::audio
