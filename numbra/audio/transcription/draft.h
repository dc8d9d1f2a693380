#pragma once
// A recording to a first draft score: transcription, pitch-range filter, melody, quantisation
// on the beat grid, key mapping, intro/outro trimming, chords and the draft text. Key, tempo,
// metre and downbeat arrive in the options, never computed here.
#include <array>
#include "numbra/audio/event.h"
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "numbra/audio/transcription/engine.h"
#include "numbra/audio/analysis/job.h"
#include "numbra/audio/transcription/text.h"
#include "numbra/audio/types.h"

namespace numbra::audio {

struct DraftPhase {
  const char* name;
  double fraction;
};
inline constexpr std::array<DraftPhase, 5> DRAFT_PHASES = {
    {{PHASE_TRANSCRIBE, 0.06},
     {PHASE_MELODY, 0.78},
     {PHASE_QUANTIZE, 0.84},
     {PHASE_HARMONY, 0.90},
     {PHASE_SCORE, 0.94}}};

inline constexpr std::array<std::pair<const char*, double>, 2> GRID_CHOICES = {{{"1/8", 0.5}, {"1/16", 0.25}}};

struct PitchRange {
  const char* key;
  std::optional<int> low;
  std::optional<int> high;
  const char* label;
};
inline const std::array<PitchRange, 4> RANGES = {{{"auto", std::nullopt, std::nullopt, "自动（不限制）"},
                                                   {"vocal", 36, 83, "人声（C2–B5）"},
                                                   {"instrument", 31, 95, "乐器（G1–B6）"},
                                                   {"high", 55, 90, "高音（G3–F#6）"}}};
// The range labels in RANGES order.
std::vector<std::string> range_labels();

inline constexpr const char* TITLE_SUFFIX = "（音频初稿）";
inline constexpr double CHORD_MIN_PITCH_CLASSES = 3.0;

// The settings of one draft run as given; DraftOptions validates them.
struct DraftFields {
  std::string engine = LIGHT;
  double grid = 0.5;
  std::string range = "auto";
  std::string title;
  int tonic_pc = 0;
  std::string mode = "major";
  double bpm = 120;
  std::string time_signature = "4/4";
  int measures_per_line = 4;
  double max_seconds = 900.0;
  double downbeat_sec = 0.0;
  double onset_threshold = 0.7;
  double frame_threshold = 0.4;
  bool trim_intro = true;
  // The metre is the analysis's verdict, not the user's: the melody may settle it.
  bool metre_from_analysis = false;
  // The analysis's other tempo levels (its half and double tempo) when the tempo is its
  // verdict, not the user's: the melody may be written at one of them. Empty: `bpm` stands.
  std::vector<double> bpm_candidates;
  std::optional<double> start_seconds = 0.0;
  std::optional<double> end_seconds;
};

// Validated on creation (AudioError, phase "参数"); immutable afterwards.
class DraftOptions {
 public:
  explicit DraftOptions(const DraftFields& fields = {});

  const std::string& engine() const { return f_.engine; }
  double grid() const { return f_.grid; }
  const std::string& range() const { return f_.range; }
  const std::string& title() const { return f_.title; }
  int tonic_pc() const { return f_.tonic_pc; }
  const std::string& mode() const { return f_.mode; }
  int bpm() const { return static_cast<int>(f_.bpm); }
  const std::string& time_signature() const { return f_.time_signature; }
  int measures_per_line() const { return f_.measures_per_line; }
  double max_seconds() const { return f_.max_seconds; }
  double downbeat_sec() const { return f_.downbeat_sec; }
  double onset_threshold() const { return f_.onset_threshold; }
  double frame_threshold() const { return f_.frame_threshold; }
  bool trim_intro() const { return f_.trim_intro; }
  bool metre_from_analysis() const { return f_.metre_from_analysis; }
  const std::vector<double>& bpm_candidates() const { return f_.bpm_candidates; }
  double start_seconds() const { return *f_.start_seconds; }
  const std::optional<double>& end_seconds() const { return f_.end_seconds; }

  const DraftFields& fields() const { return f_; }
  // A new, again validated, DraftOptions with the changes applied.
  DraftOptions with_changes(const std::function<void(DraftFields&)>& change) const;
  Json to_dict() const;

 private:
  DraftFields f_;
};

// Called on entering each stage (and during transcription) with the stage word and fraction.
using DraftProgress = ProgressFn;

struct DraftRun {
  DraftProgress progress;
  const Event* cancel = nullptr;
  ParseFn parse_fn;
  // The local date of the source comment; empty means today.
  std::string date;
};

// (lowest, highest) MIDI of a range key, both absent for "auto".
std::pair<std::optional<int>, std::optional<int>> range_bounds(const std::string& name);

// The downbeat moved by whole bars to within one bar of the first melody note, so the bar
// lines stay on the analysed beat grid.
double place_downbeat(double downbeat, double first_start, double bar_seconds);

NumbraDraft draft_from_file(const std::string& path, const std::optional<DraftOptions>& options = std::nullopt,
                            const DraftRun& run = {});
NumbraDraft draft_from_transcription(const std::optional<Transcription>& transcription, const DraftOptions& options,
                                     const std::string& source = "",
                                     const std::vector<std::string>& extra_comments = {}, const DraftRun& run = {});
NumbraDraft draft_from_notes(const std::vector<NoteEvent>& notes, const DraftOptions& options,
                             const std::string& source = "", const std::vector<std::string>& extra_comments = {},
                             const DraftRun& run = {});

// The draft job: the given analyzer, else draft_from_file with the caller's parse gate, on a
// worker named "audio-draft-job"; its final message on success is DraftDone.
class DraftJob : public BaseJob {
 public:
  using Analyzer = std::function<NumbraDraft(const std::string& path, const std::optional<DraftOptions>& options,
                                             const ProgressFn& progress, const Event& cancel)>;
  struct Params {
    std::optional<DraftOptions> options = std::nullopt;
    Analyzer analyzer = nullptr;
    ParseFn parse_fn = nullptr;
    std::string name = "audio-draft-job";
  };

  DraftJob(std::string path, Params params);
  explicit DraftJob(std::string path) : DraftJob(std::move(path), Params{}) {}

  const std::optional<DraftOptions>& options() const { return options_; }

 private:
  std::optional<DraftOptions> options_;
};

}  // namespace numbra::audio
