#pragma once
// The score projected onto a time line: repeats expanded, tempos resolved, ties merged and
// grace notes placed, as timed note events keyed by (measure, slot). Never raises.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "numbra/audio/sound/timbre.h"
#include "numbra/score/model.h"
#include "numbra/score/parser.h"

namespace numbra::app {

inline constexpr int DEFAULT_PLAY_BPM = 80;
inline constexpr double DEFAULT_PLAY_VOLUME = 0.6;
inline constexpr double GRACE_SECONDS = 0.07;
inline constexpr double MAX_PLAN_SECONDS = 900.0;
inline constexpr int MAX_REPEAT_PASSES = 2;
inline constexpr int MAX_EXPANDED_NOTES = 4000;
inline constexpr double MIN_NOTE_SECONDS = 0.04;

// A play key: (measure index over all lines, slot index inside the measure's notes).
using PlayKey = std::pair<int, int>;

struct ScoreEvent {
  int measure = 0;
  int slot = 0;
  double start = 0.0;
  double duration = 0.0;
  int midi = 0;
  bool grace = false;
  std::string harmonica_kind;
  std::string sample_key;
  std::optional<int> hole;
  std::string breath;
  bool slide = false;
  bool playable = true;
  std::optional<int> native_midi;

  PlayKey key() const { return {measure, slot}; }
  double end() const { return start + duration; }
  // The fields the timbres render.
  audio::TimedNoteEvent timed() const;
  bool operator==(const ScoreEvent&) const = default;
};

struct ScorePlayPlan {
  std::vector<ScoreEvent> events;
  double seconds = 0.0;
  int bpm = DEFAULT_PLAY_BPM;
  std::vector<std::pair<double, int>> tempos;
  std::string key;
  std::string time_signature;
  int note_count = 0;
  int rest_count = 0;
  int repeat_passes = 1;
  std::string harmonica_kind;
  std::string warning;
  std::string error;
  std::vector<double> starts;

  // Fills starts from the events when it is empty (what creating a plan does).
  void fill_starts();
  bool playable() const { return error.empty() && !events.empty(); }
  std::optional<PlayKey> note_at(double position) const;
  std::optional<int> measure_at(double position) const;
  std::optional<double> measure_start(int measure_index) const;

  std::vector<audio::TimedNoteEvent> timed_events() const;
};

// The key text as the plan reads it ("1=G" accepted); "" when blank or invalid.
std::string normalize_play_key(std::string_view key);
// MIDI pitch of degree 1 under the key, between F4 (65) and E5 (76); C is 72.
int tonic_midi(std::string_view key = {});
// Absent for a rest or a degree other than "1".."7".
std::optional<int> note_midi(const Note& note, std::string_view key = {});

struct PlayPlanOptions {
  std::string key;
  std::string time_signature;
  std::string harmonica_kind;
  // The header BPM as typed; absent or "" leaves the tempo to the body's tempo marks.
  std::optional<std::string> bpm;
};

ScorePlayPlan build_play_plan(const ParsedScore& parsed, const PlayPlanOptions& options = {});
// Lines without tempo marks.
ScorePlayPlan build_play_plan(const std::vector<ScoreLine>& lines, const PlayPlanOptions& options = {});

// The events of measures start .. start + count - 1, shifted to begin at 0; absent when
// there are none or the numbers are not whole.
std::optional<ScorePlayPlan> slice_measures(const ScorePlayPlan* plan, double start_measure, double count);

}  // namespace numbra::app
