#pragma once
// Structured edits of one note, worked out on a copy of the note: the octave ladder, the
// pitch steps, the duration ladder and the marks. A window rewrites the note's text with
// the result and redraws at once, because every note position is stale afterwards.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "numbra/score/model.h"

namespace numbra::shell {

inline constexpr std::string_view REST_HAS_NO_PITCH = "休止符 0 没有音高，改不了音高";
inline constexpr std::string_view GRACE_HAS_NO_REST = "倚音没有休止符，不能写 ^0";
inline constexpr std::string_view NO_SOURCE_POSITION = "这个音符没有源码位置信息，无法回写";
inline constexpr std::string_view SHORTEST_DURATION = "已经是最短时值（三十二分），无法再缩短";
inline constexpr std::string_view SHORTEST_UNDERLINE = "已经是最短时值（三十二分），无法再减时";
// A grace note has no duration marks; each window says so in its own words.
inline constexpr std::string_view QT_GRACE_NO_DURATION = "倚音不写时值标记，改不了";
inline constexpr std::string_view TK_GRACE_NO_DURATION = "倚音没有时值可改";

// -1 low, 0 middle, 1 high, 2 double high (degree 1 only).
int oct_level(const Note& note);
void set_oct_level(Note& note, int level);
// One step up or down, skipping the middle level inside a bracket group (its octave cannot
// be cancelled by a mark) and the double-high level for degrees other than 1; the note's
// own level when the step leaves -1..2.
int oct_target(const Note& note, int direction);

// Degree one step within 1..7, wrapping; a double-high note leaving degree 1 keeps one
// high mark.
void step_degree(Note& note, int delta);
// "0" makes a rest (sharp and octave cleared); "1".."7" sets the degree and keeps the rest.
void set_degree(Note& note, std::string_view digit);

// The head before and after a change, or why it was refused. Equal texts mean nothing to
// do (no rewrite, no status).
struct NoteEdit {
  std::string before;
  std::string after;
  std::optional<std::string> refusal;  // shown as an error

  bool changed() const { return !refusal && before != after; }
};

enum class HeadChange { StepUp, StepDown, OctaveUp, OctaveDown, ToggleSharp, LevelLow, LevelHigh };

// The head edit of a pitch change; rests are refused.
NoteEdit plan_head_edit(const Note& note, HeadChange change);
// The head edit of a degree key "0".."7"; refused on a grace note for "0".
NoteEdit plan_degree_edit(const Note& note, std::string_view digit);
// "升音" / "降音" / "升八度" / ...: the status word of a head change.
std::string head_change_word(HeadChange change);
std::string degree_change_word(std::string_view digit);
// "{what}：{before} → {after}"
std::string edit_status_text(std::string_view what, const NoteEdit& edit);

// Written duration marks: underlines, dot, dashes.
struct DurationCounts {
  int underlines = 0;
  bool dotted = false;
  int dashes = 0;

  bool operator==(const DurationCounts&) const = default;
};

// Counted from the text of the note's tail in the editor.
DurationCounts counts_from_tail(std::string_view tail);

struct DurationStep {
  std::optional<DurationCounts> counts;
  std::string refusal;
};
// Longer: an underline less, else add the dot, else a dash more. Shorter: a dash less,
// else drop the dot, else an underline more up to three, else refused.
DurationStep step_duration(const DurationCounts& counts, int delta);
// The insert bar's marks: one dash more, one underline more (at most three), dot toggled.
DurationStep bump_duration(const DurationCounts& counts, int dash_delta, int underline_delta,
                           bool toggle_dot);

// Full note text before and after writing these marks; the tie stays unless `tie` says. A
// grace note is refused in the window's words (QT_/TK_GRACE_NO_DURATION).
NoteEdit plan_duration_edit(const Note& note, const DurationCounts& counts, std::string_view grace_refusal,
                            std::optional<bool> tie = std::nullopt);
// Grace form on or off: a grace note loses every mark, a plain one becomes a quarter.
NoteEdit plan_grace_toggle(const Note& note);

// A whole-line rewrite of a note command: the new line, or the refusal (an error status),
// or neither when the line would not change. `line_text` is absent when the line is gone.
struct LineRewrite {
  std::optional<std::string> new_line;
  std::string refusal;
  std::string status;
};

// Braces around the note and the next two main notes of its measure, or off the group
// that holds it. A line that does not read as a whole is refused.
LineRewrite plan_triplet_toggle(const std::optional<std::string>& line_text, const Note& note);
// The note's head and tail and one neighbouring blank removed; status "已删除音符：…".
LineRewrite plan_note_delete(const std::optional<std::string>& line_text, const Note& note);

// A rhythm preset of the insert toolbar: one duration per note from the selected one on.
struct RhythmPreset {
  std::string_view label;
  std::vector<DurationCounts> steps;
  std::string_view insert_text;  // typed at the cursor when no note is selected
};
extern const std::vector<RhythmPreset> RHYTHM_PRESETS;
// The inspector's duration buttons: label and marks.
extern const std::vector<std::pair<std::string_view, DurationCounts>> INSPECTOR_DURATION_BUTTONS;

struct RhythmEdit {
  std::optional<std::string> new_line;
  std::string refusal;  // an error status
};

// Rhythm over several notes of one line: the notes of the line from `start` on (grace notes
// left out) take one step each, rewritten right to left so no rewrite moves one still to
// come; steps beyond the last note add new notes of its pitch after it. `line_notes` are
// the notes the preview shows on that line.
RhythmEdit plan_multi_rhythm(std::string_view line_text, const std::vector<const Note*>& line_notes,
                             const Note& start, const std::vector<DurationCounts>& steps);

// The 0-based columns [start, end) of a note's head and of head plus tail in its line.
struct NoteSpan {
  int start = 0;
  int head_end = 0;
  int end = 0;
};
std::optional<NoteSpan> note_span(const Note& note);

}  // namespace numbra::shell
