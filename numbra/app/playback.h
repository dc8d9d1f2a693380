#pragma once
// Glue between a drafted document and its source recording: the play context it carries,
// the slot map from play keys to render hit records, and the body signature that tells
// when the body no longer matches the draft.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "numbra/app/score_play.h"
#include "numbra/audio/playindex.h"
#include "numbra/engrave/renderer.h"

namespace numbra::app {

struct PlayContext {
  std::string path;
  double start_seconds = 0.0;
  std::optional<double> end_seconds;
  audio::PlayIndex index;
  std::string body_signature;

  // Seconds the span lasts (see the source duration when the span runs to the end).
  double duration(std::optional<double> source_duration = std::nullopt) const;
};

using SlotMap = std::map<PlayKey, std::vector<NoteHit>>;

SlotMap build_slot_map(const std::vector<ScoreLine>& lines, const std::vector<NoteHit>& hits);
SlotMap build_slot_map(const ParsedScore& parsed, const std::vector<NoteHit>& hits);

// Lines trimmed, blank and comment lines dropped, white space removed, joined by "\n".
std::string token_signature(std::optional<std::string_view> body);

}  // namespace numbra::app
