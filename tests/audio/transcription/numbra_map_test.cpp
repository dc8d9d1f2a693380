/*
 * Checks how detected keys and MIDI pitches become numbered notation: minor keys are folded to
 * their relative major, typed tonics are parsed, an anchor pitch is chosen, and each pitch becomes
 * a scale degree, an octave offset and a note head.
 */
#include "numbra/audio/transcription/numbra_map.h"

#include <gtest/gtest.h>

#include "numbra/support/errors.h"
#include "tests/fixtures/test_support.h"

using namespace numbra::audio;
using test_support::error_of;

// A minor tonic moves up three semitones, mod 12, to its relative major, so 9 gives 0 and 6 gives
// 9. Major and an empty mode keep the tonic, reduced mod 12, so 14 gives 2. Any other mode name
// throws.
TEST(RelativeMajor, FoldsMinorKeys) {
  EXPECT_EQ(relative_major(9, "minor"), (std::pair<int, std::string>{0, "检测 A 小调，按关系大调 1=C 记谱（小调主音是 6）"}));
  EXPECT_EQ(relative_major(6, "minor"), (std::pair<int, std::string>{9, "检测 #F 小调，按关系大调 1=A 记谱（小调主音是 6）"}));
  EXPECT_EQ(relative_major(14, "major").first, 2);
  EXPECT_EQ(relative_major(4, "").first, 4);
  EXPECT_EQ(error_of([&] { relative_major(0, "dorian"); }), "未知调式：'dorian'（应为 major/minor）");
}

TEST(KeyField, SpellsPitchClasses) {
  EXPECT_EQ(key_field(3), "bE");
  EXPECT_EQ(key_field(13), "#C");
}

// Leading and trailing spaces are allowed, the accidental may come before or after the letter, and
// full-width and flat signs are read. A lone "b" is B, "bb" is B flat, and Cb wraps to 11.
TEST(TonicPcOf, ReadsTypedTonics) {
  const std::pair<const char*, int> cases[] = {{"C", 0},  {"  #F ", 6}, {"F#", 6}, {"bB", 10}, {"Bb", 10}, {"bb", 10},
                                               {"b", 11}, {"♭E", 3},    {"＃C", 1}, {"Cb", 11}, {"Fb", 4}};
  for (auto [typed, pc] : cases) EXPECT_EQ(tonic_pc_of(typed), pc) << typed;
  for (const char* bad : {"E#", "H", "C#m", ""}) {
    try {
      tonic_pc_of(bad);
      FAIL() << bad;
    } catch (const numbra::ValueError& e) {
      EXPECT_EQ(std::string(e.what()),
                "曲调写法不认识：'" + std::string(bad) + "'（应为 C / #F / bB 这种）");
    }
  }
}

// With tonic 2, the single pitch 60 anchors down at 50. An empty list still gives 60.
TEST(ChooseAnchor, GoesDownFromTheMedianToTheTonic) {
  EXPECT_EQ(choose_anchor({60, 62, 64, 65}, 0), 60);
  EXPECT_EQ(choose_anchor({67}, 0), 60);
  EXPECT_EQ(choose_anchor({60}, 2), 50);
  EXPECT_EQ(choose_anchor({}, 0), 60);
}

// With anchor 60, octave_of_raw gives 2 for 84 where octave_of gives 1, and 73 prints as #1 with
// an octave mark.
TEST(DegreesAndOctaves, MapAroundTheAnchor) {
  KeyMapping m{0, 60, ""};
  EXPECT_EQ(degree_of(72, 0), (Degree{1, false}));
  EXPECT_EQ(octave_of(72, m), 1);
  EXPECT_EQ(octave_of_raw(84, m), 2);
  EXPECT_EQ(octave_of(84, m), 1);
  EXPECT_EQ(octave_of(48, m), -1);
  EXPECT_EQ(degree_of(59, 0), (Degree{7, false}));
  EXPECT_EQ(octave_of(59, m), -1);
  EXPECT_EQ(degree_of(73, 0), (Degree{1, true}));
  EXPECT_EQ(octave_of(73, m), 1);
  EXPECT_EQ(note_head(73, m), "#1'");
  EXPECT_EQ(note_head(61, m), "#1");
  const std::pair<int, const char*> sharps[] = {{61, "#1"}, {63, "#2"}, {66, "#4"}, {68, "#5"}, {70, "#6"}};
  for (auto [midi, head] : sharps) EXPECT_EQ(note_head(midi, m), head);
}
