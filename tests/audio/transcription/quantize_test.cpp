/*
 * Checks the quantizer that turns timed note events into bars of grid-aligned notes and rests:
 * split_duration's greedy token split, ties across and within bars, gap closing, dropping notes
 * that crowd onto one grid point, bars before the downbeat, halfway rounding, input errors and
 * per-bar totals. Each case runs quantize and compares the result as a compact text layout built
 * by the local helper, so any change to that helper's format changes every expected string. In
 * these calls the third argument is 0.5 s per beat, so a time in seconds doubles to give beats.
 */
#include "numbra/audio/transcription/quantize.h"

#include <gtest/gtest.h>

#include "numbra/support/errors.h"

using namespace numbra::audio;

namespace {

// Times are in seconds; the last two fields are fixed at 0.8 for every note.
NoteEvent note(double s, double e, int midi = 60) { return {s, e, midi, 0.8, 0.8}; }

// "m:dur[~]" per item, rests as "r:dur".
std::string layout(const QuantizedScore& q) {
  std::string out;
  for (const QuantMeasure& m : q.measures) {
    if (!out.empty()) out += " ";
    out += "[" + std::to_string(m.index) + "]";
    for (const QuantItem& it : m.items) {
      char buf[32];
      std::snprintf(buf, sizeof buf, " %s:%g%s", it.is_rest() ? "r" : std::to_string(*it.midi).c_str(), it.duration,
                    it.tie_to_next ? "~" : "");
      out += buf;
    }
    out += " |";
  }
  return out;
}

}  // namespace

TEST(SplitDuration, UsesLargestTokensFirst) {
  const std::pair<double, std::vector<double>> cases[] = {
      {2.5, {2.0, 0.5}}, {1.25, {1.0, 0.25}}, {5.0, {4.0, 1.0}}, {6.5, {4.0, 2.0, 0.5}}, {3.5, {3.0, 0.5}},
      {0.75, {0.75}},    {0.0, {}}};
  // The split is greedy: 6.5 takes 4, leaving 2.5, then takes 2 and then 0.5; zero beats gives no
  // tokens.
  for (const auto& [d, parts] : cases) EXPECT_EQ(split_duration(d), parts) << d;
}

TEST(Quantize, ShortNoteOnDownbeatFillsBarWithRests) {
  // 0.1 s is 0.2 beats, yet the note still takes one 0.5-beat grid slot; the 3.5 beats left split
  // into 3 and 0.5.
  EXPECT_EQ(layout(quantize({note(0.0, 0.1)}, 4.0, 0.5)), "[0] 60:0.5 r:3 r:0.5 |");
}

TEST(Quantize, LongNotesAreTiedAcrossAndWithinBars) {
  // Beat 3 for 2 beats: 1 beat tied over the bar line.
  EXPECT_EQ(layout(quantize({note(1.5, 2.5)}, 4.0, 0.5)), "[0] r:3 60:1~ | [1] 60:1 r:3 |");
  EXPECT_EQ(layout(quantize({note(0.0, 2.5)}, 4.0, 0.5)), "[0] 60:4~ | [1] 60:1 r:3 |");
  // 0 to 1.25 s is 2.5 beats, split as 2 tied to 0.5, which leaves a 1.5-beat rest.
  EXPECT_EQ(layout(quantize({note(0.0, 1.25)}, 4.0, 0.5)), "[0] 60:2~ 60:0.5 r:1.5 |");
}

TEST(Quantize, ClosesGapsUpToOneBeat) {
  // Snapped gap of exactly one beat is closed; 1.5 beats stays a rest.
  EXPECT_EQ(layout(quantize({note(0.0, 0.5, 60), note(1.0, 1.5, 62)}, 4.0, 0.5)), "[0] 60:2 62:1 r:1 |");
  // Here 62 starts at 1.25 s, beat 2.5, which leaves a 1.5-beat gap; it ends at beat 3.
  EXPECT_EQ(layout(quantize({note(0.0, 0.5, 60), note(1.25, 1.5, 62)}, 4.0, 0.5)), "[0] 60:1 r:1.5 62:0.5 r:1 |");
}

TEST(Quantize, TooDenseNotesAreDroppedAndCounted) {
  // The 64 at 0.05 s is 0.1 beats and snaps to beat 0 with the 60, so it is dropped and a warning
  // is raised.
  QuantizedScore q = quantize({note(0.0, 1.0, 60), note(0.05, 1.0, 64), note(1.5, 2.0, 67)}, 4.0, 0.5);
  EXPECT_EQ(layout(q), "[0] 60:0.5 r:2 r:0.5 67:1 |");
  ASSERT_FALSE(q.warnings.empty());
  EXPECT_EQ(q.warnings[0], "1 个音与前一音落在同一网格点（过密），已丢弃后到的那个（同一拍点放不下两个音）");
}

TEST(Quantize, MelodyBeforeDownbeatGivesNegativeMeasure) {
  // The extra 1.0 puts the downbeat at 1.0 s, so the note at 0.5 s lies one beat before it, in bar
  // -1, which starts 4 beats of 0.5 s earlier, at -1.0 s.
  QuantizedScore q = quantize({note(0.5, 1.0), note(1.0, 1.5, 62)}, 4.0, 0.5, 0.5, 1.0);
  EXPECT_EQ(layout(q), "[-1] r:3 60:1 | [0] 62:1 r:3 |");
  EXPECT_DOUBLE_EQ(q.measure_starts_sec()[0], -1.0);
}

TEST(Quantize, EmptyMeasureBetweenNotesIsOneWholeBarRest) {
  // 62 at 5.0 s is beat 10, beat 2 of bar 2, so bar 1 holds a single four-beat rest; with three
  // beats a bar, 3.5 s is beat 7, which is beat 1 of bar 2.
  EXPECT_EQ(layout(quantize({note(0.0, 0.5), note(5.0, 5.5, 62)}, 4.0, 0.5)),
            "[0] 60:1 r:3 | [1] r:4 | [2] r:2 62:1 r:1 |");
  EXPECT_EQ(layout(quantize({note(0.0, 0.5), note(3.5, 4.0, 62)}, 3.0, 0.5)), "[0] 60:1 r:2 | [1] r:3 | [2] r:1 62:1 r:1 |");
}

TEST(Quantize, FreeRhythmWarningNeedsFourSameSignDeviations) {
  // Each note 0.2 beats (0.1 s) before its grid point.
  auto run = [](int count) {
    std::vector<NoteEvent> notes;
    // Note i starts at i + 0.9 s, 0.1 s or 0.2 beats before the point at i + 1.0 s, so every
    // deviation has the same sign.
    for (int i = 0; i < count; ++i) notes.push_back(note(i * 1.0 + 0.9, i * 1.0 + 1.3, 60 + i));
    return quantize(notes, 4.0, 0.5).warnings;
  };
  auto four = run(4);
  ASSERT_EQ(four.size(), 1u);
  EXPECT_EQ(four[0], "节奏比较自由（演奏与节拍网格有系统性偏移 0.20 拍），时值供参考");
  EXPECT_TRUE(run(3).empty());
}

TEST(Quantize, ANoteRoundingUpOntoTheNextTakesTheFreePointBelow) {
  // Beats at 0.5 s a beat, grid 0.5: a dotted eighth, its sixteenth, a quarter and a half.
  struct Case {
    const char* what;
    std::vector<NoteEvent> melody;
    std::string layout;
    bool dropped;
  };
  // At 0.375 s (0.75 beats), 62 rounds up onto beat 1. If beat 0.5 is free, 62 moves down to it.
  // If 60 already holds beat 0.5, 62 keeps beat 1 and the 64 there is dropped. In the third case
  // 62 at 0.98 beats keeps beat 1, 64 at 1.06 beats is dropped, and 60 stretches over the gap.
  const Case cases[] = {
      {"a dotted rhythm keeps all its notes",
       {note(0.0, 0.35, 60), note(0.375, 0.49, 62), note(0.5, 0.98, 64), note(1.0, 2.0, 67)},
       "[0] 60:0.5 62:0.5 64:1 67:2 |", false},
      {"the point below taken: the later note is dropped",
       {note(0.25, 0.37, 60), note(0.375, 0.49, 62), note(0.5, 0.98, 64), note(1.0, 2.0, 67)},
       "[0] r:0.5 60:0.5 62:1 67:2 |", true},
      // A note a little early onto its point is that point's note; the one after it crowds.
      {"a note just before its point keeps it",
       {note(0.0, 0.35, 60), note(0.49, 0.52, 62), note(0.53, 0.98, 64), note(1.0, 2.0, 67)},
       "[0] 60:1 62:1 67:2 |", true},
  };
  for (const Case& c : cases) {
    const QuantizedScore q = quantize(c.melody, 4.0, 0.5);
    EXPECT_EQ(layout(q), c.layout) << c.what;
    EXPECT_EQ(!q.warnings.empty(), c.dropped) << c.what;
  }
}

TEST(Quantize, HalfwayStartsSnapToEvenGridPoints) {
  // 0.25 beats -> 0.0 and 0.75 beats -> 1.0 with grid 0.5 (0.5 s per beat).
  EXPECT_DOUBLE_EQ(quantize({note(0.125, 0.6)}, 4.0, 0.5).measures[0].items[0].start, 0.0);
  const QuantMeasure m = quantize({note(0.375, 1.0)}, 4.0, 0.5).measures[0];
  ASSERT_TRUE(m.items[0].is_rest());
  EXPECT_DOUBLE_EQ(m.items[1].start, 1.0);
  // The deviation here is 1.0 - 0.75 beats, the snapped start minus the played one.
  EXPECT_DOUBLE_EQ(m.items[1].onset_deviation, 0.25);
}

TEST(Quantize, RejectsEmptyMelodyAndBadGrid) {
  try {
    quantize({});
    FAIL();
  } catch (const numbra::ValueError& e) {
    EXPECT_STREQ(e.what(), "旋律线是空的，没有可量化的音符");
  }
  try {
    // A zero grid, given as the fourth argument, throws ValueError.
    quantize({note(0, 1)}, 4.0, 0.5, 0.0);
    FAIL();
  } catch (const numbra::ValueError& e) {
    EXPECT_STREQ(e.what(), "拍数/拍长/网格必须是正数");
  }
}

TEST(Quantize, EveryMeasureAddsUpAndKeepsSourceTimes) {
  std::vector<NoteEvent> notes;
  // Onsets 0.37 s apart against 0.4 s beats fall off the grid, and note lengths cycle through five
  // values. Every bar must still total exactly 3 beats after snapping, ties and splits, for both
  // grids.
  for (int i = 0; i < 40; ++i) notes.push_back(note(i * 0.37, i * 0.37 + 0.2 + (i % 5) * 0.3, 55 + i % 12));
  for (double grid : {0.5, 0.25}) {
    QuantizedScore q = quantize(notes, 3.0, 0.4, grid);
    for (const QuantMeasure& m : q.measures) {
      EXPECT_NEAR(m.total(), 3.0, 1e-9);
      for (const QuantItem& it : m.items) {
        if (!it.is_rest()) {
          EXPECT_TRUE(it.t_start.has_value());
        }
      }
    }
  }
}
