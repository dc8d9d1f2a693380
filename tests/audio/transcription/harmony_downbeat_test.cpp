#include "numbra/audio/transcription/harmony_downbeat.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace numbra::audio {
namespace {

constexpr double SPB = 0.5;

// A bass-and-chords accompaniment in 4/4: root on 1, a passing note a tone up on 3, the
// triad on 2 and 4, one chord a bar, starting at `start`. The bass changes every half bar.
std::vector<NoteEvent> oom_pah(double start, const std::vector<int>& roots) {
  std::vector<NoteEvent> out;
  for (std::size_t b = 0; b < roots.size(); ++b) {
    const int r = roots[b];
    const double t = start + static_cast<double>(b) * 4 * SPB;
    out.push_back({t, t + 0.4, 36 + r, 0.8, 0.9});
    out.push_back({t + 2 * SPB, t + 2 * SPB + 0.4, 38 + r, 0.8, 0.9});
    for (double k : {1.0, 3.0})
      for (int s : {0, 4, 7}) out.push_back({t + k * SPB, t + k * SPB + 0.3, 48 + r + s, 0.5, 0.9});
  }
  return out;
}

const std::vector<int> CHANGES = {0, 5, 7, 0, 9, 5, 7, 0};

TEST(SettleHalfBar, MovesOnlyABarLineThatSplitsTheChords) {
  const auto acc = oom_pah(1.0, CHANGES);
  // Bar lines on beat 3: every chord change falls mid-bar, so the downbeat moves half a bar.
  EXPECT_DOUBLE_EQ(settle_half_bar(acc, 1.0 + 2 * SPB, 4, SPB), 1.0 + 4 * SPB);
  // Already on the chord changes, a few milliseconds early or late: unchanged.
  for (double d : {1.0, 0.98, 1.02}) EXPECT_DOUBLE_EQ(settle_half_bar(acc, d, 4, SPB), d) << d;
}

TEST(SettleHalfBar, LeavesTheDownbeatWithoutEvidence) {
  // One chord throughout: no changes anywhere.
  EXPECT_DOUBLE_EQ(settle_half_bar(oom_pah(1.0, std::vector<int>(8, 0)), 2.0, 4, SPB), 2.0);
  // Too few bars, a solo line, and 3/4.
  EXPECT_DOUBLE_EQ(settle_half_bar(oom_pah(1.0, {0, 5, 7}), 2.0, 4, SPB), 2.0);
  EXPECT_DOUBLE_EQ(settle_half_bar({}, 2.0, 4, SPB), 2.0);
  EXPECT_DOUBLE_EQ(settle_half_bar(oom_pah(1.0, CHANGES), 2.0, 3, SPB), 2.0);
}


// A line of (beats, MIDI) notes played from `start`, each for nine tenths of its length.
std::vector<NoteEvent> played(double start, const std::vector<std::pair<double, int>>& tune, int times = 1) {
  std::vector<NoteEvent> out;
  double t = start;
  for (int k = 0; k < times; ++k)
    for (const auto& [beats, midi] : tune) {
      out.push_back({t, t + beats * SPB * 0.9, midi, 0.8, 0.9});
      t += beats * SPB;
    }
  return out;
}

// A waltz melody that opens with a one-beat pickup: (beats, MIDI) per note, the long notes
// on the downbeats, the last one held a whole bar; played from `start`.
std::vector<NoteEvent> pickup_waltz(double start) {
  return played(start, {{1, 55}, {2, 60}, {0.5, 64}, {0.5, 60}, {2, 64}, {1, 62}, {2, 60}, {1, 57}, {2, 55},
                        {1, 55}, {2, 60}, {0.5, 64}, {0.5, 60}, {2, 64}, {1, 62}, {3, 67}, {2, 64}, {1, 62},
                        {2, 60}, {1, 57}, {3, 60}});
}

TEST(SettleBarPhase, APickupBecomesTheLastBeatOfAnIncompleteBar) {
  const auto melody = pickup_waltz(1.0);
  const double downbeat = 1.0 + SPB;  // after the pickup
  // The accent of the first note put the bar line on the pickup, or a beat late: the long
  // notes and the final one put it back on the phase of the true downbeat (a whole bar later
  // is the same phase; the draft moves it by whole bars).
  EXPECT_DOUBLE_EQ(settle_bar_phase(melody, {}, downbeat - SPB, 3, SPB), downbeat);
  EXPECT_DOUBLE_EQ(settle_bar_phase(melody, {}, downbeat + SPB, 3, SPB), downbeat + 3 * SPB);
  EXPECT_DOUBLE_EQ(settle_bar_phase(melody, {}, downbeat, 3, SPB), downbeat);
}

TEST(SettleBarPhase, ASoloLineNeedsLessEvidenceThanOneOverAnAccompaniment) {
  // A 4/4 march: half notes (and dotted halves) on beat 1, quarters on 3 and 4; the analysed
  // bar line fell on beat 3. Beat 1 holds three times what beat 3 holds: enough to move the
  // bar lines of a solo line, not those that an accompaniment helped to place.
  const std::vector<std::vector<double>> bars = {{2, 1, 1}, {2, 1, 1}, {3, 1}, {2, 1, 1},
                                                 {2, 1, 1}, {3, 1}, {2, 1, 1}, {2, 1, 1}};
  std::vector<NoteEvent> melody;
  double t = 1.0;
  for (const auto& bar : bars)
    for (double beats : bar) {
      melody.push_back({t, t + beats * SPB * 0.9, 60 + static_cast<int>(melody.size() % 5), 0.8, 0.9});
      t += beats * SPB;
    }
  const double late = 1.0 + 2 * SPB;
  EXPECT_DOUBLE_EQ(settle_bar_phase(melody, {}, late, 4, SPB), late + 2 * SPB);
  const std::vector<NoteEvent> held_chord = {{1.0, t, 48, 0.5, 0.9}};
  EXPECT_DOUBLE_EQ(settle_bar_phase(melody, held_chord, late, 4, SPB), late);
}

TEST(SettleBarPhase, PhrasesCloseOnLongNotesHeldToTheBarLine) {
  // Twinkle in 4/4: each phrase ends on a half note on beat 3, held to the bar line. The notes
  // that start on 1 and on 3 hold about the same, so only where the long notes end tells the
  // half bars apart. From either half bar the bar lines come out on the true downbeats.
  const std::vector<std::pair<double, int>> tune = {
      {1, 60}, {1, 60}, {1, 67}, {1, 67}, {1, 69}, {1, 69}, {2, 67}, {1, 65}, {1, 65}, {1, 64}, {1, 64},
      {1, 62}, {1, 62}, {2, 60}, {1, 67}, {1, 67}, {1, 65}, {1, 65}, {1, 64}, {1, 64}, {2, 62}, {1, 67},
      {1, 67}, {1, 65}, {1, 65}, {1, 64}, {1, 64}, {2, 62}};
  std::vector<NoteEvent> melody;
  double t = 1.0;
  for (int pass = 0; pass < 2; ++pass)
    for (const auto& [beats, midi] : tune) {
      melody.push_back({t, t + beats * SPB * 0.9, midi, 0.8, 0.9});
      t += beats * SPB;
    }
  EXPECT_DOUBLE_EQ(settle_bar_phase(melody, {}, 1.0 + 2 * SPB, 4, SPB), 1.0 + 4 * SPB);
  EXPECT_DOUBLE_EQ(settle_bar_phase(melody, {}, 1.0, 4, SPB), 1.0);
}

TEST(SettleBarPhase, AShortTuneOfQuarterNotesClosesItsPhrasesOnHalfNotes) {
  // Ode to joy played twice, after a lead-in of none, one or two beats: quarter notes
  // throughout but for a dotted quarter on 1 and a half note on 3 that closes each four-bar
  // phrase, held to the bar line. Four phrase ends are all the evidence that tells the half
  // bars apart. The analysed bar line fell on the first note played, or half a bar off.
  const std::vector<std::pair<double, int>> phrase = {
      {1, 64}, {1, 64}, {1, 65}, {1, 67}, {1, 67}, {1, 65}, {1, 64}, {1, 62}, {1, 60}, {1, 60}, {1, 62}, {1, 64}};
  for (const double lead : {0.0, 1.0, 2.0}) {
    std::vector<NoteEvent> melody;
    double t = 1.0;
    auto play = [&](const std::vector<std::pair<double, int>>& notes) {
      for (const auto& [beats, midi] : notes) {
        melody.push_back({t, t + beats * SPB * 0.9, midi, 0.8, 0.9});
        t += beats * SPB;
      }
    };
    if (lead == 1.0) play({{1, 55}});
    if (lead == 2.0) play({{0.5, 55}, {0.5, 57}, {1, 59}});
    for (int pass = 0; pass < 2; ++pass) {
      play(phrase);
      play({{1.5, 64}, {0.5, 62}, {2, 62}});
      play(phrase);
      play({{1.5, 62}, {0.5, 60}, {2, 60}});
    }
    const double downbeat = 1.0 + lead * SPB;
    const double found = settle_bar_phase(melody, {}, 1.0, 4, SPB);
    EXPECT_NEAR(std::remainder(found - downbeat, 4 * SPB), 0.0, 1e-9) << "lead-in " << lead;
    EXPECT_DOUBLE_EQ(settle_bar_phase(melody, {}, downbeat, 4, SPB), downbeat) << "lead-in " << lead;
    EXPECT_DOUBLE_EQ(settle_bar_phase(melody, {}, downbeat + 2 * SPB, 4, SPB), downbeat + 4 * SPB) << "lead-in " << lead;
  }
}

TEST(SettleBarPhase, NotesOfAWholeBarStartOnItsBarLine) {
  // The saints, played twice: a three-beat pickup, whole notes (one with a rest after it) and
  // half notes on 1 and 3. Beats 1 and 3 hold nearly alike, and no phrase ends on a bar line,
  // but a whole-bar note tied over from the half bar would be a syncopation.
  const std::vector<std::pair<double, int>> tune = {
      {1, 60}, {1, 64}, {1, 65}, {4, 67}, {1, 0},  {1, 60}, {1, 64}, {1, 65}, {2, 67}, {2, 64}, {2, 60},
      {2, 64}, {4, 62}, {1, 0},  {1, 64}, {1, 64}, {1, 62}, {2, 60}, {2, 64}, {1, 67}, {1, 67}, {2, 65},
      {2, 64}, {2, 62}, {4, 60}, {1, 0}};
  std::vector<NoteEvent> melody;
  double t = 1.0;
  for (int pass = 0; pass < 2; ++pass)
    for (const auto& [beats, midi] : tune) {
      if (midi > 0) melody.push_back({t, t + beats * SPB * 0.9, midi, 0.8, 0.9});
      t += beats * SPB;
    }
  const double downbeat = 1.0 + 3 * SPB;
  EXPECT_DOUBLE_EQ(settle_bar_phase(melody, {}, downbeat + 2 * SPB, 4, SPB), downbeat + 4 * SPB);
  EXPECT_DOUBLE_EQ(settle_bar_phase(melody, {}, downbeat, 4, SPB), downbeat);
}

TEST(SettleBarPhase, ATuneOfEqualQuartersIsBarredWhereItsPhrasesEnd) {
  // A round in 4/4 played twice: bars of four quarters, then half notes on beat 3 and a bar of
  // eighths, closing on a half note on 3 held to the bar line, which the recording rings on
  // after. Most of what is held starts on 3; only the phrase ends say where the bar lines are.
  const std::vector<std::pair<double, int>> bar_of_quarters = {{1, 60}, {1, 62}, {1, 64}, {1, 60}};
  const std::vector<std::pair<double, int>> to_the_fifth = {{1, 64}, {1, 65}, {2, 67}};
  const std::vector<std::pair<double, int>> eighths = {{0.5, 67}, {0.5, 69}, {0.5, 67}, {0.5, 65}, {1, 64}, {1, 60}};
  const std::vector<std::pair<double, int>> close = {{1, 60}, {1, 55}, {2, 60}};
  std::vector<std::pair<double, int>> tune;
  for (const auto* bar : {&bar_of_quarters, &to_the_fifth, &eighths, &close})
    for (int twice = 0; twice < 2; ++twice) tune.insert(tune.end(), bar->begin(), bar->end());
  auto melody = played(1.0, tune, 2);
  melody.back().end += SPB;
  EXPECT_DOUBLE_EQ(settle_bar_phase(melody, {}, 1.0 + 2 * SPB, 4, SPB), 1.0 + 4 * SPB);
  EXPECT_DOUBLE_EQ(settle_bar_phase(melody, {}, 1.0, 4, SPB), 1.0);
}

TEST(SettleBarPhase, ATuneThatClosesOnAWholeBarIsBarredOnItsCadence) {
  // A tune of equal quarters played twice, as transcribed: each repeated pair of quarters that
  // opens a bar heard as one half note, so as many half notes end mid-bar as at the bar lines.
  // Each pass closes on a whole bar: the cadence's last note on 1.
  const std::vector<std::pair<double, int>> opening = {{2, 64}, {1, 65}, {1, 67}, {1, 67}, {1, 65}, {1, 64}, {1, 62},
                                                       {2, 60}, {1, 62}, {1, 64}};
  std::vector<std::pair<double, int>> tune = opening;
  tune.insert(tune.end(), {{1.5, 64}, {0.5, 62}, {2, 62}});
  tune.insert(tune.end(), opening.begin(), opening.end());
  tune.insert(tune.end(), {{1.5, 62}, {0.5, 60}, {2, 60}, {2, 62}, {1, 64}, {1, 60}, {1, 62}, {0.5, 64}, {0.5, 65},
                           {1, 64}, {1, 60}, {1, 62}, {1, 60}, {1, 59}, {1, 60}, {4, 55}});
  const auto melody = played(1.0, tune, 2);
  EXPECT_DOUBLE_EQ(settle_bar_phase(melody, {}, 1.0 + 2 * SPB, 4, SPB), 1.0 + 4 * SPB);
  EXPECT_DOUBLE_EQ(settle_bar_phase(melody, {}, 1.0, 4, SPB), 1.0);
}

TEST(SettleBarPhase, BarLinesOnTheDownbeatStayWhenTheLastNoteRingsOn) {
  // Tunes played twice from their downbeat at 1.0 s after their pickup, the last note ringing
  // on two beats: none of them moves.
  struct Case {
    const char* what;
    int beats_per_bar;
    std::vector<double> pickup, body;  // beats of each note
  };
  const Case cases[] = {
      // Half notes on 1 that end mid-bar, the close a whole note on 1.
      {"a march", 4, {}, {2, 1, 1, 2, 1, 1, 3, 1, 2, 1, 1, 2, 1, 1, 3, 1, 2, 1, 1, 4}},
      // Two eighths before the downbeat, dotted quarters, phrases closing on 1.
      {"a tune in four after a pickup", 4, {0.5, 0.5},
       {1, 1, 1.5, 0.5, 1, 1, 1.5, 0.5, 1, 1, 1, 1, 3, 0.5, 0.5, 1, 1, 1.5, 0.5, 1, 1, 1.5, 0.5, 1, 1, 1, 1, 3}},
      // Its last half note on 3 rings on as long as a whole bar.
      {"a tune of quarters closing on 3", 4, {},
       {1, 1, 1, 1, 1, 1, 2, 1, 1, 1, 1, 1, 1, 2, 1, 1, 1, 1, 1, 1, 2, 1, 1, 1, 1, 1, 1, 2}},
      {"a syncopated line", 4, {},
       {1, 0.5, 1, 0.5, 1, 2, 2, 1, 0.5, 1, 0.5, 1, 4, 1, 0.5, 1, 0.5, 1, 2, 2, 1, 1, 1, 1, 4}},
      {"a waltz after a pickup", 3, {1}, {2, 0.5, 0.5, 2, 1, 2, 1, 3, 2, 0.5, 0.5, 2, 1, 3, 2}},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<double, int>> tune;
    for (const auto* part : {&c.pickup, &c.body})
      for (double beats : *part) tune.push_back({beats, 60 + static_cast<int>(tune.size() * 3 % 8)});
    double pickup = 0.0;
    for (double beats : c.pickup) pickup += beats;
    auto melody = played(1.0 - pickup * SPB, tune, 2);
    melody.back().end += 2 * SPB;
    const double found = settle_bar_phase(melody, {}, 1.0, c.beats_per_bar, SPB);
    EXPECT_NEAR(std::remainder(found - 1.0, c.beats_per_bar * SPB), 0.0, 1e-9) << c.what;
  }
}

TEST(SettleBarPhase, EvenNotesAndARingingLastNoteKeepThePhase) {
  std::vector<NoteEvent> even;
  for (int i = 0; i < 24; ++i) even.push_back({i * SPB, i * SPB + 0.45, 60 + i % 5, 0.8, 0.9});
  EXPECT_DOUBLE_EQ(settle_bar_phase(even, {}, 0.0, 4, SPB), 0.0);
  even.back().end += 4 * SPB;  // the last note, on beat 4, rings on
  EXPECT_DOUBLE_EQ(settle_bar_phase(even, {}, 0.0, 4, SPB), 0.0);
  // Too few notes say nothing.
  const std::vector<NoteEvent> few(even.begin(), even.begin() + 8);
  EXPECT_DOUBLE_EQ(settle_bar_phase(few, {}, 0.25, 4, SPB), 0.25);
}

TEST(AlignBeatsToOnsets, TheGridMovesToWhereTheNotesStart) {
  // Beats of each note from the true downbeat at 1.0 s: quarters, eighths on both halves and
  // half notes, played twice; and a line of quarter notes.
  const std::vector<std::pair<double, double>> mixed = {{0, 1},   {1, 0.5}, {1.5, 0.5}, {2, 2},   {4, 1},   {5, 1},
                                                        {6, 0.5}, {6.5, 0.5}, {7, 1}, {8, 2},   {10, 2},  {12, 1},
                                                        {13, 1},  {14, 2},  {16, 0.5}, {16.5, 0.5}, {17, 1}, {18, 2}};
  std::vector<std::pair<double, double>> quarters;
  for (int i = 0; i < 24; ++i) quarters.push_back({i, 1});
  auto play = [](const std::vector<std::pair<double, double>>& notes) {
    std::vector<NoteEvent> out;
    for (const auto& [at, beats] : notes) out.push_back({1.0 + at * SPB, 1.0 + (at + beats * 0.9) * SPB, 64, 0.8, 0.9});
    return out;
  };
  struct Case {
    const char* what;
    std::vector<NoteEvent> melody;
    double given, expected;  // in beats from the true downbeat
  };
  const Case cases[] = {
      {"a grid a fifth of a beat after the notes", play(mixed), 0.2, 0.0},
      {"a grid a fifth of a beat before the notes", play(mixed), -0.2, 0.0},
      {"a grid on the quarter notes' half beats, a little late", play(quarters), 0.35, 0.0},
      {"a grid on the quarter notes' half beats, a little early", play(quarters), -0.4, 0.0},
      {"a grid on the notes", play(mixed), 0.0, 0.0},
  };
  for (const Case& c : cases)
    EXPECT_NEAR(align_beats_to_onsets(c.melody, 1.0 + c.given * SPB, SPB), 1.0 + c.expected * SPB, 1e-6) << c.what;
}

TEST(AlignBeatsToOnsets, OnsetsThatDoNotAgreeOrHalfTheNotesOffTheBeatLeaveTheGrid) {
  std::vector<NoteEvent> syncopated, spread, few;
  // Quarter notes on the beat and as many syncopated ones: no clear verdict for the half beat.
  for (int i = 0; i < 16; ++i) {
    const double at = i % 2 ? i + 0.5 : i;
    syncopated.push_back({at * SPB, (at + 0.45) * SPB, 62, 0.8, 0.9});
  }
  // Onsets spread evenly over the beat (a rubato line, or one the tempo does not fit).
  for (int i = 0; i < 20; ++i) spread.push_back({i * 0.37 * SPB, (i * 0.37 + 0.3) * SPB, 62, 0.8, 0.9});
  for (int i = 0; i < 8; ++i) few.push_back({(i + 0.3) * SPB, (i + 1.2) * SPB, 62, 0.8, 0.9});
  EXPECT_NEAR(align_beats_to_onsets(syncopated, 0.0, SPB), 0.0, 1e-6);
  EXPECT_DOUBLE_EQ(align_beats_to_onsets(spread, 0.0, SPB), 0.0);
  EXPECT_DOUBLE_EQ(align_beats_to_onsets(few, 0.0, SPB), 0.0);
}

TEST(FitBeatPeriod, TheGridTakesThePeriodTheNotesArePlayedIn) {
  // Fifty-six beats of quarters, eighths and half notes played at a beat of `period`.
  const std::vector<std::pair<double, double>> bar = {{0, 1}, {1, 0.5}, {1.5, 0.5}, {2, 2}, {4, 1}, {5, 1}, {6, 2}};
  auto play = [&](double period) {
    std::vector<NoteEvent> out;
    for (int pass = 0; pass < 7; ++pass)
      for (const auto& [at, beats] : bar) {
        const double t = 1.0 + (pass * 8 + at) * period;
        out.push_back({t, t + beats * 0.9 * period, 64, 0.8, 0.9});
      }
    return out;
  };
  struct Case {
    const char* what;
    double played;
  };
  const Case cases[] = {
      {"a percent faster than the analysis", SPB * 0.99},
      {"a percent and a half slower", SPB * 1.015},
      // The analysis within its four percent, the grid half a beat off after a dozen bars.
      {"three percent faster", SPB * 0.97},
      {"as analysed", SPB},
  };
  for (const Case& c : cases)
    EXPECT_NEAR(fit_beat_period(play(c.played), 1.0, SPB), c.played, 0.001 * SPB) << c.what;
  // Played at another tempo altogether, too few notes, or onsets that agree on no period.
  EXPECT_DOUBLE_EQ(fit_beat_period(play(SPB * 0.9), 1.0, SPB), SPB);
  std::vector<NoteEvent> few = play(SPB * 0.99), spread;
  few.resize(8);
  EXPECT_DOUBLE_EQ(fit_beat_period(few, 1.0, SPB), SPB);
  for (int i = 0; i < 40; ++i) spread.push_back({i * 0.37 * SPB, (i * 0.37 + 0.3) * SPB, 62, 0.8, 0.9});
  EXPECT_DOUBLE_EQ(fit_beat_period(spread, 0.0, SPB), SPB);
}

}  // namespace
// 4/4, its half notes on beat 3 of every second bar.
const std::vector<std::pair<double, int>> TWINKLE = {
    {1, 60}, {1, 60}, {1, 67}, {1, 67}, {1, 69}, {1, 69}, {2, 67}, {1, 65}, {1, 65}, {1, 64}, {1, 64},
    {1, 62}, {1, 62}, {2, 60}, {1, 67}, {1, 67}, {1, 65}, {1, 65}, {1, 64}, {1, 64}, {2, 62}, {1, 67},
    {1, 67}, {1, 65}, {1, 65}, {1, 64}, {1, 64}, {2, 62}};

TEST(SettleMetre, TheLongNotesTellThreeBeatsFromFour) {
  // The waltz opens with a one-beat pickup, its bar lines a beat after its start.
  const auto waltz = pickup_waltz(1.0);
  const BarMetre in_four = settle_metre(waltz, 1.0, 4, SPB);
  EXPECT_EQ(in_four.beats_per_bar, 3);
  EXPECT_DOUBLE_EQ(in_four.downbeat, 1.0 + SPB);  // on its long notes
  const BarMetre in_three = settle_metre(waltz, 1.0 + SPB, 3, SPB);
  EXPECT_EQ(in_three.beats_per_bar, 3);
  EXPECT_DOUBLE_EQ(in_three.downbeat, 1.0 + SPB);

  const auto twinkle = played(2.0, TWINKLE, 2);
  const BarMetre heard_in_three = settle_metre(twinkle, 2.0 + SPB, 3, SPB);
  EXPECT_EQ(heard_in_three.beats_per_bar, 4);
  EXPECT_DOUBLE_EQ(std::fmod(heard_in_three.downbeat - 2.0, 2 * SPB), 0.0);  // the half notes' beat in two
  const BarMetre heard_in_four = settle_metre(twinkle, 2.0, 4, SPB);
  EXPECT_EQ(heard_in_four.beats_per_bar, 4);
  EXPECT_DOUBLE_EQ(heard_in_four.downbeat, 2.0);

  // A lament in four, its quarters closing on half and whole notes: every long note on one
  // beat in two, and more than half of them on one beat in three.
  const std::vector<std::pair<double, int>> lament = {
      {1, 64}, {1, 64}, {1, 59}, {1, 59}, {1, 60}, {1, 60}, {2, 59}, {1, 64}, {1, 64}, {1, 59}, {1, 59}, {1, 60},
      {1, 60}, {2, 59}, {1, 67}, {1, 67}, {1, 65}, {1, 65}, {2, 64}, {2, 64}, {1, 65}, {1, 64}, {1, 62}, {1, 60},
      {4, 59}, {1, 64}, {1, 64}, {1, 59}, {1, 59}, {1, 60}, {1, 60}, {2, 59}, {1, 64}, {1, 62}, {1, 60}, {1, 59},
      {4, 60}};
  const BarMetre lament_in_three = settle_metre(played(1.0, lament, 2), 1.0, 3, SPB);
  EXPECT_EQ(lament_in_three.beats_per_bar, 4);
  EXPECT_DOUBLE_EQ(lament_in_three.downbeat, 1.0);
}

TEST(SettleMetre, LongNotesThatFitBothOrTooFewKeepTheMetre) {
  struct Case {
    const char* what;
    std::vector<NoteEvent> melody;
  };
  const Case cases[] = {
      {"quarter notes only", played(1.0, {{1, 60}, {1, 62}, {1, 64}, {1, 65}}, 8)},
      // A half note every sixth beat: beat 1 of every second bar in three, beats 1 and 3 in four.
      {"long notes every sixth beat", played(1.0, {{2, 60}, {1, 62}, {1, 64}, {1, 65}, {1, 67}}, 8)},
      {"one long note", played(1.0, {{2, 60}, {1, 62}, {1, 64}, {1, 65}, {1, 67}, {1, 60}})},
  };
  for (const Case& c : cases)
    for (int bpb : {3, 4}) {
      const BarMetre m = settle_metre(c.melody, 1.0, bpb, SPB);
      EXPECT_EQ(m.beats_per_bar, bpb) << c.what;
      EXPECT_DOUBLE_EQ(m.downbeat, 1.0) << c.what;
    }
}

}  // namespace numbra::audio
