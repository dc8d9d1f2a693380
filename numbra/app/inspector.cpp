/*
 * Turns one parsed note into the five texts the inspector shows. The duration label starts from
 * the underline count, combines it with prolongation marks, then appends the dot and triplet
 * suffixes.
 */
#include "numbra/app/inspector.h"

#include <algorithm>

#include "numbra/score/parser.h"
#include "numbra/support/text.h"

namespace numbra::app {

namespace {

constexpr const char* BASE_NAMES[] = {"四分", "八分", "十六分", "三十二分"};
constexpr std::size_t LYRIC_MAX = 12;

std::string prolong_name(int marks) {
  if (marks == 1) return "二分";
  if (marks == 3) return "全音符";
  // Marks other than 1 and 3 keep a quarter base with the count, so 2 marks give "四分+2".
  return "四分+" + std::to_string(marks);
}

}  // namespace

std::vector<std::pair<std::string, std::string>> InspectorSnapshot::items() const {
  return {{"degree", degree}, {"octave", octave}, {"duration", duration}, {"sharp", sharp}, {"lyric", lyric}};
}

std::string duration_label(const Note& note) {
  if (note.grace) return "倚音";
  // Clamping keeps the BASE_NAMES index in 0 to 3, so 5 underlines still read as a thirty-second.
  const int u = std::clamp(underline_count(note), 0, 3);
  const int m = prolong_mark_count(note);
  std::string label;
  // One underline with 2 marks gives "八分+2"; marks without underlines use the prolongation names.
  if (m >= 1 && u == 0)
    label = prolong_name(m);
  else if (m >= 1)
    label = std::string(BASE_NAMES[u]) + "+" + std::to_string(m);
  else
    label = BASE_NAMES[u];
  if (note.dotted) label += "·";
  if (note.triplet) label += "·三连";
  return label;
}

std::string octave_label(const Note& note) {
  if (note.is_rest()) return "休止";
  if (note.low) return "低";
  if (note.high2) return "倍高";
  if (note.high) return "高";
  return "中";
}

InspectorSnapshot note_inspector_snapshot(const Note* note) {
  InspectorSnapshot s;
  if (!note) return s;
  // The "^" prefix marks a grace note, except on a rest.
  s.degree = (note->grace && !note->is_rest() ? "^" : "") + note->num;
  s.octave = octave_label(*note);
  s.duration = duration_label(*note);
  s.sharp = note->sharp && !note->is_rest() ? "#" : "—";
  const std::string lyric = note->lyrics.empty() ? "" : text::strip(note->lyrics.front());
  // Only the first lyric is shown. One longer than 12 by text::length is cut to 11 plus "…",
  // keeping the shown text at 12.
  if (lyric.empty())
    s.lyric = "—";
  else if (text::length(lyric) > LYRIC_MAX)
    s.lyric = text::substr(lyric, 0, LYRIC_MAX - 1) + "…";
  else
    s.lyric = lyric;
  return s;
}

}  // namespace numbra::app
