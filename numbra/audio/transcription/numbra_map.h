#pragma once
// MIDI pitches to movable-do degrees: sharps only (the score has no flat sign), a minor key
// written in its relative major, and at most one octave mark up or down.
#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace numbra::audio {

inline constexpr std::array<int, 7> DEGREE_SEMITONES = {0, 2, 4, 5, 7, 9, 11};
inline constexpr std::array<std::string_view, 12> PITCH_NAMES = {"C", "#C", "D",  "bE", "E",  "F",
                                                                 "#F", "G", "bA", "A",  "bB", "B"};

struct KeyMapping {
  int tonic_pc = 0;  // pitch class of degree 1 (relative major for a minor key)
  int anchor = 60;   // MIDI pitch of degree 1 in the unmarked octave
  std::string mode_comment;
};

struct Degree {
  int degree = 1;
  bool sharp = false;
  bool operator==(const Degree&) const = default;
};

// (tonic to write, comment); "minor" folds to the relative major.
std::pair<int, std::string> relative_major(int tonic_pc, std::string_view mode);
std::string key_field(int tonic_pc);
int tonic_pc_of(std::string_view text);
int choose_anchor(std::vector<int> midis, int tonic_pc);
Degree degree_of(int midi, int tonic_pc);
int octave_of_raw(int midi, const KeyMapping& mapping);
int octave_of(int midi, const KeyMapping& mapping);
// "#", the degree digit and "'" or "," for the clamped octave.
std::string note_head(int midi, const KeyMapping& mapping);

}  // namespace numbra::audio
