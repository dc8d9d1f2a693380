/*
 * Turns typed key names and MIDI pitches into movable-do degrees. A typed tonic is normalised to
 * one spelling and looked up as a pitch class, and a minor mode is shifted to its relative major.
 * An anchor pitch is chosen near the middle of the sung notes. Each note's degree, sharp and
 * clamped octave mark are then read against that tonic and anchor, and degree_of and octave_of_raw
 * share DEGREE_SEMITONES so that the octave counts from the written degree's own pitch.
 */
#include "numbra/audio/transcription/numbra_map.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "numbra/support/errors.h"
#include "numbra/support/format.h"
#include "numbra/support/text.h"

namespace numbra::audio {

namespace {

// Gives a pitch class in 0..11 even for negative input, where a plain % would leave a negative
// remainder: mod12(-3) is 9.
int mod12(int v) { return ((v % 12) + 12) % 12; }

// Keys are an upper-cased letter followed by its accidental, so a typed "bB" becomes "BB" and
// finds 10; flat spellings that land on a natural (FB, CB) are accepted too.
const std::map<std::string, int>& tonic_spellings() {
  static const std::map<std::string, int> table = {
      {"C", 0},  {"C#", 1}, {"DB", 1}, {"D", 2},  {"D#", 3}, {"EB", 3}, {"E", 4},
      {"FB", 4}, {"F", 5},  {"F#", 6}, {"GB", 6}, {"G", 7},  {"G#", 8}, {"AB", 8},
      {"A", 9},  {"A#", 10}, {"BB", 10}, {"B", 11}, {"CB", 11}};
  return table;
}

bool is_ascii_letter(char32_t c) { return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z'); }
char32_t upper(char32_t c) { return (c >= U'a' && c <= U'z') ? c - 32 : c; }

}  // namespace

std::pair<int, std::string> relative_major(int tonic_pc, std::string_view mode) {
  if (mode == "minor") {
    // The relative major lies three semitones up: A minor (9) gives 12, folded to 0, which is C.
    int major = mod12(tonic_pc + 3);
    std::string comment = "检测 " + std::string(PITCH_NAMES[mod12(tonic_pc)]) + " 小调，按关系大调 1=" +
                          std::string(PITCH_NAMES[major]) + " 记谱（小调主音是 6）";
    return {major, comment};
  }
  if (mode == "major" || mode.empty()) return {mod12(tonic_pc), ""};
  throw ValueError("未知调式：" + text::repr(mode) + "（应为 major/minor）");
}

std::string key_field(int tonic_pc) { return std::string(PITCH_NAMES[mod12(tonic_pc)]); }

int tonic_pc_of(std::string_view typed) {
  std::u32string t = text::to_u32(text::strip(typed));
  for (char32_t& c : t) {
    if (c == U'♯' || c == U'＃') c = U'#';
    if (c == U'♭') c = U'b';
  }
  std::string spelled;
  // Only a single letter, or a letter with one accidental on either side (#F or F#), is accepted;
  // any other length leaves `spelled` empty, and it is rejected below.
  if (t.size() == 1 && is_ascii_letter(t[0])) {
    spelled = text::to_utf8(upper(t[0]));
  } else if (t.size() == 2) {
    auto accidental = [](char32_t c) { return c == U'#' || c == U'b'; };
    if (accidental(t[1]) && is_ascii_letter(t[0]))
      spelled = text::to_utf8(std::u32string{upper(t[0]), upper(t[1])});
    else if (accidental(t[0]) && is_ascii_letter(t[1]))
      spelled = text::to_utf8(std::u32string{upper(t[1]), upper(t[0])});
  }
  auto it = tonic_spellings().find(spelled);
  if (spelled.empty() || it == tonic_spellings().end())
    throw ValueError("曲调写法不认识：" + text::repr(typed) + "（应为 C / #F / bB 这种）");
  return it->second;
}

int choose_anchor(std::vector<int> midis, int tonic_pc) {
  if (midis.empty()) return 60;
  std::sort(midis.begin(), midis.end());
  // Takes the upper median when the count is even; the anchor is the tonic at or just below it:
  // median 64 with tonic 7 gives 64 - 9 = 55.
  int median = midis[midis.size() / 2];
  return median - mod12(median - tonic_pc);
}

Degree degree_of(int midi, int tonic_pc) {
  int r = mod12(midi - tonic_pc);
  // A pitch class off the major scale is written as the sharp of the degree below it, never as a
  // flat: with tonic 0, class 6 becomes #4.
  for (int i = 0; i < 7; ++i)
    if (DEGREE_SEMITONES[i] == r) return {i + 1, false};
  for (int i = 0; i < 7; ++i)
    if (DEGREE_SEMITONES[i] == r - 1) return {i + 1, true};
  return {1, false};  // unreachable: every pitch class is a degree or the sharp of one
}

int octave_of_raw(int midi, const KeyMapping& mapping) {
  Degree d = degree_of(midi, mapping.tonic_pc);
  int semis = DEGREE_SEMITONES[d.degree - 1] + (d.sharp ? 1 : 0);
  // The octave is counted from the written degree's own pitch and rounded half to even: with
  // anchor 60 and tonic 0, MIDI 74 is degree 2 (semis 2), so (74-60-2)/12 = 1.
  return static_cast<int>(fmtx::round_half_even((midi - mapping.anchor - semis) / 12.0));
}

int octave_of(int midi, const KeyMapping& mapping) {
  return std::clamp(octave_of_raw(midi, mapping), -1, 1);
}

std::string note_head(int midi, const KeyMapping& mapping) {
  Degree d = degree_of(midi, mapping.tonic_pc);
  std::string head = d.sharp ? "#" : "";
  head += static_cast<char>('0' + d.degree);
  int oct = octave_of(midi, mapping);
  if (oct > 0) head += "'";
  if (oct < 0) head += ",";
  return head;
}

}  // namespace numbra::audio
