#include "numbra/audio/transcription/tempo_level.h"

#include <gtest/gtest.h>

#include <vector>

namespace numbra::audio {
namespace {

// A line of note lengths in written beats played at `bpm` from 1 s, each note for nine
// tenths of its length, `times` times over.
std::vector<NoteEvent> played(const std::vector<double>& beats, double bpm, int times = 2) {
  std::vector<NoteEvent> out;
  double t = 1.0;
  const double spb = 60.0 / bpm;
  for (int k = 0; k < times; ++k)
    for (std::size_t i = 0; i < beats.size(); ++i) {
      out.push_back({t, t + beats[i] * spb * 0.9, 60 + static_cast<int>(i % 5), 0.8, 0.9});
      t += beats[i] * spb;
    }
  return out;
}

// Quarters with a half note closing each phrase, and a few eighths.
const std::vector<double> LAMENT = {1, 1, 1, 1, 2, 1, 1, 0.5, 0.5, 1, 2, 1, 1, 1, 1, 4};
// A waltz of long notes: half and quarter, a dotted half closing each phrase.
const std::vector<double> LONG_WALTZ = {2, 1, 3, 2, 1, 3, 2, 1, 2, 1, 3, 2, 1, 3};
// Quarters and dotted quarters with eighths, as an air moves.
const std::vector<double> AIR = {1, 1, 1.5, 0.5, 1, 1, 2, 1, 1, 1, 1, 1.5, 0.5, 2, 1, 1, 1, 1, 4};
// A hymn in quarters with a few dotted pairs, halves and a whole note closing it.
const std::vector<double> HYMN = {1, 1, 1.5, 0.5, 1, 1, 2, 1, 1, 2, 4, 1, 1, 1.5, 0.5, 1, 1, 2, 1, 1, 1.5, 0.5, 4};
// A polka's eighths and quarters.
const std::vector<double> POLKA = {0.5, 0.5, 0.5, 0.5, 1, 1, 0.5, 0.5, 0.5, 0.5, 1, 1, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 1, 1};
// Eighth-note runs with quarters.
const std::vector<double> RUNS = {0.5, 0.5, 0.5, 0.5, 1, 1, 0.5, 0.5, 0.5, 0.5, 2, 0.5, 0.5, 0.5, 0.5, 1, 1, 2};

TEST(WrittenTempoLevel, ChoosesTheLevelAtWhichTheNotesReadAsQuartersAndEighths) {
  struct Case {
    const char* what;
    const std::vector<double>& tune;
    double played_bpm;
    int heard;
    std::vector<double> candidates;
    int want;
  };
  const std::vector<Case> cases = {
      {"a slow lament heard at twice its pace", LAMENT, 72, 144, {144, 72}, 72},
      {"the lament heard right", LAMENT, 72, 72, {72, 144, 36}, 72},
      {"a waltz of long notes heard right", LONG_WALTZ, 132, 132, {132, 66}, 132},
      {"eighth runs heard at half their pace", RUNS, 110, 55, {55, 110}, 110},
      {"eighth runs heard right", RUNS, 110, 110, {110, 55, 220}, 110},
      {"quarters heard at three halves of their pace", LAMENT, 84, 126, {126, 63}, 84},
      {"a hymn heard at half its pace", HYMN, 132, 66, {66, 132}, 132},
      {"quarters heard at an odd ratio, the grid fitting none", LAMENT, 64, 113, {113, 64, 56, 226}, 64},
      {"a polka of eighths heard right", POLKA, 88, 88, {88, 176, 44}, 88},
      {"an air of dotted quarters heard right", AIR, 96, 96, {96, 48, 192}, 96},
      // Only the analysis's levels are offered: without its half tempo the given one stands.
      {"no half among the levels", LAMENT, 72, 144, {144}, 144},
  };
  for (const Case& c : cases) {
    const TempoLevel level = written_tempo_level(played(c.tune, c.played_bpm), c.heard, c.candidates);
    EXPECT_EQ(level.bpm, c.want) << c.what;
  }
}

TEST(WrittenTempoLevel, KeepsTheGivenTempoOfAShortLine) {
  const std::vector<double> few(LAMENT.begin(), LAMENT.begin() + 8);
  EXPECT_EQ(written_tempo_level(played(few, 72, 1), 144, {144, 72}).bpm, 144);
}

}  // namespace
}  // namespace numbra::audio
