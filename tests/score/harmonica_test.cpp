/*
 * Tests the harmonica annotations in the score model. For each harmonica kind, a written note maps
 * to a hole and a blow or draw arrow. The tests also cover game-key labels, sample keys, sample
 * slots with their native MIDI pitch, and the resolvers for mode and kind strings. Two local
 * helpers keep each table row down to written note, kind and expected label: one builds a Note
 * from its compact written form, the other turns a slot lookup into text.
 */
#include <gtest/gtest.h>

#include "numbra/score/model.h"
#include "tests/fixtures/test_support.h"

using namespace numbra;
using test_support::error_of;

namespace {

// A written note: degree plus octave/sharp marks ("#" prefix, "," low, "'" high, "''" high2).
Note n(std::string_view written) {
  Note note;
  std::string_view s = written;
  if (!s.empty() && s.front() == '#') {
    note.sharp = true;
    s.remove_prefix(1);
  }
  // The degree is the one character after an optional sharp, and the rest is matched whole against
  // the three octave marks, so "1''" sets high and high2 while an unmatched remainder leaves every
  // octave flag false.
  note.num = std::string(s.substr(0, 1));
  s.remove_prefix(1);
  if (s == ",") note.low = true;
  if (s == "'") note.high = true;
  if (s == "''") note.high = note.high2 = true;
  return note;
}

std::string mark(std::string_view written, std::string_view kind) {
  auto slot = harmonica_slot(n(written), kind);
  return slot ? slot->label() : "<none>";
}

}  // namespace

TEST(harmonica, marks_per_kind) {
  struct Case {
    const char* note;
    const char* kind;
    const char* label;
  };
  // Tremolo labels carry only an arrow because their slots have no hole, as the nullopt-hole label
  // case in slot_labels_and_unplayable shows.
  const Case cases[] = {
      {"4,", "diatonic", "?"},     {"6,", "diatonic", "?"},       {"7'", "diatonic", "?"},
      {"7", "diatonic", "7↓"},     {"1'", "diatonic", "7↑"},      {"1''", "diatonic", "10↑"},
      {"#1", "diatonic", "?"},     {"1,", "diatonic", "1↑"},      {"6'", "diatonic", "10↓"},
      {"1", "chromatic", "5↑"},    {"7,", "chromatic", "4↓"},     {"#4", "chromatic", "6↓"},
      {"7'", "chromatic", "12↓"},  {"1''", "chromatic", "12↑"},   {"1,", "chromatic", "1↑"},
      {"1'", "chromatic", "9↑"},   {"1", "tremolo", "↑"},         {"4", "tremolo", "↓"},
      {"7'", "tremolo", "↓"},      {"#5", "tremolo", "?"},        {"0", "diatonic", "<none>"},
      {"0", "tremolo", "<none>"},
  };
  for (const auto& c : cases) EXPECT_EQ(mark(c.note, c.kind), c.label) << c.note << " " << c.kind;
}

TEST(harmonica, tables_have_their_sizes_and_chromatic_later_hole_wins) {
  EXPECT_EQ(diatonic_table().size(), 19u);
  EXPECT_EQ(chromatic_table().size(), 22u);
  EXPECT_EQ(tremolo_table().size(), 22u);
  EXPECT_EQ(tremolo_sample_table().size(), 22u);
  // Indices 12 and 24 belong to holes 5 and 9 blowing, not to holes 4 and 8.
  EXPECT_EQ(harmonica_slot(n("1"), "chromatic")->hole, 5);
  EXPECT_EQ(harmonica_slot(n("1'"), "chromatic")->hole, 9);
  // Every natural from low 1 to double-high 1 is covered on the chromatic kind.
  for (const char* w : {"1,", "2,", "3,", "4,", "5,", "6,", "7,", "1", "2", "3", "4", "5", "6", "7",
                        "1'", "2'", "3'", "4'", "5'", "6'", "7'", "1''"})
    EXPECT_TRUE(harmonica_slot(n(w), "chromatic")->available) << w;
}

// A label is the hole number followed by the arrow, or the arrow alone. In the delta cases, the
// set flags put L and W before the key, and a key letter turns lowercase once a prefix precedes it
// ("X" becomes "LWx").
TEST(harmonica, slot_labels_and_unplayable) {
  EXPECT_EQ(UNPLAYABLE.label(), "?");
  EXPECT_FALSE(UNPLAYABLE.available);
  EXPECT_EQ((HarmonicaSlot{10, "↓", true}.label()), "10↓");
  EXPECT_EQ((HarmonicaSlot{std::nullopt, "↑", true}.label()), "↑");
  EXPECT_EQ(DELTA_UNPLAYABLE.label(), "?");
  EXPECT_EQ((DeltaHarmonicaSlot{"X", true, false, true, true}.label()), "LWx");
  EXPECT_EQ((DeltaHarmonicaSlot{",", false, false, true, true}.label()), "W,");
}

// Degrees 1 to 7 map to Z…M and high 1 to ",", R marks the octave above, L the one below and W a
// sharp; 1'' falls outside and gives "?". A note flagged both low and high still gets a slot,
// DELTA_UNPLAYABLE, while a rest gets none.
TEST(harmonica, game_keys) {
  struct Case {
    const char* note;
    const char* label;
  };
  const Case cases[] = {{"1", "Z"},   {"1,", "Lz"}, {"2'", "Rx"}, {"1'", ","}, {"#1'", "W,"},
                        {"#1,", "LWz"}, {"1''", "?"}, {"7", "M"},  {"#3", "Wc"}, {"5'", "Rb"}};
  for (const auto& c : cases) EXPECT_EQ(delta_harmonica_slot(n(c.note))->label(), c.label) << c.note;
  Note both = n("3");
  both.low = both.high = true;
  EXPECT_EQ(*delta_harmonica_slot(both), DELTA_UNPLAYABLE);
  EXPECT_FALSE(delta_harmonica_slot(n("0")));
}

// A rest gives an empty key, and spaces around num are trimmed (" 5 " gives "5").
TEST(harmonica, sample_keys) {
  for (auto [w, key] : {std::pair{"1", "1"}, {"1,", "1,"}, {"1'", "1'"}, {"1''", "1''"},
                        {"#4", "#4"}, {"0", ""}})
    EXPECT_EQ(sample_key(n(w)), key) << w;
  Note blank = n("5");
  blank.num = " 5 ";
  EXPECT_EQ(sample_key(blank), "5");
}

// An unplayable note keeps its kind but has empty hole, direction and MIDI. With no kind the
// lookup is diatonic: low 1 is MIDI 60, 1 is 72 and 1'' is 96, and chromatic #1 shares 72 with 1.
TEST(harmonica, sample_slots) {
  auto s = *harmonica_sample_slot(n("1"), "tremolo");
  EXPECT_EQ(s, (HarmonicaSampleSlot{"tremolo", 7, "blow", false, true, 72}));
  EXPECT_EQ(*harmonica_sample_slot(n("#5"), "tremolo"),
            (HarmonicaSampleSlot{"tremolo", std::nullopt, "", false, false, std::nullopt}));
  EXPECT_EQ(*harmonica_sample_slot(n("#4"), "chromatic"),
            (HarmonicaSampleSlot{"chromatic", 6, "draw", true, true, 77}));
  EXPECT_EQ(*harmonica_sample_slot(n("4,"), "diatonic"),
            (HarmonicaSampleSlot{"diatonic", std::nullopt, "", false, false, std::nullopt}));
  EXPECT_EQ(harmonica_sample_slot(n("1,"))->native_midi, 60);
  EXPECT_EQ(harmonica_sample_slot(n("1"))->native_midi, 72);
  EXPECT_EQ(harmonica_sample_slot(n("1''"))->native_midi, 96);
  EXPECT_EQ(harmonica_sample_slot(n("#1"), "chromatic")->native_midi, 72);
  // An unknown kind plays as diatonic instead of raising.
  EXPECT_EQ(harmonica_sample_slot(n("7"), "kazoo")->kind, "diatonic");
  EXPECT_EQ(harmonica_sample_slot(n("7"), "kazoo")->hole, 7);
  // Tremolo sample slots carry hole numbers even though tremolo labels show none.
  EXPECT_EQ(harmonica_sample_slot(n("7'"), "tremolo")->hole, 24);
  EXPECT_FALSE(harmonica_sample_slot(n("0"), "tremolo"));
}

// Both resolvers trim spaces and turn absent or blank input into the default. Matching is
// case-sensitive, and the error quotes the input untrimmed. harmonica_slot throws on an unknown
// kind, whereas harmonica_sample_slot falls back to diatonic.
TEST(harmonica, resolve_mode_and_kind) {
  EXPECT_EQ(resolve_annotation_mode(std::nullopt), "off");
  EXPECT_EQ(resolve_annotation_mode("  "), "off");
  EXPECT_EQ(resolve_annotation_mode(" delta "), "delta");
  EXPECT_EQ(resolve_harmonica_kind(" chromatic "), "chromatic");
  EXPECT_EQ(resolve_harmonica_kind(""), "diatonic");
  EXPECT_EQ(resolve_harmonica_kind(std::nullopt), "diatonic");
  EXPECT_EQ(error_of([&] { resolve_harmonica_kind("Chromatic"); }), "未知口琴类型 'Chromatic'，可选：diatonic、chromatic、tremolo");
  EXPECT_EQ(error_of([&] { resolve_annotation_mode(" Harmonica"); }), "未知标注类型 ' Harmonica'，可选：off、harmonica、delta");
  EXPECT_THROW(harmonica_slot(n("1"), "kazoo"), ValueError);
}

TEST(harmonica, labels_and_arrows) {
  EXPECT_EQ(label_of(HARMONICA_KIND_LABELS, "chromatic"), "半音阶 C（12 孔）");
  EXPECT_EQ(label_of(ANNOTATION_MODE_LABELS, "harmonica"), "口琴 · 吹吸");
  EXPECT_EQ(label_of(HARMONICA_KIND_NOTES, "diatonic"),
            "4↑ = 第 4 孔吹　3↓ = 第 3 孔吸　? = 十孔无此音（需压音/换把位）");
  EXPECT_EQ(DELTA_HARMONICA_LEGEND,
            "三角洲：Z…M/, = 1–7/1'　L=左键低八度　R=右键高八度　W=滚轮半音　? = 越界");
  // An arrow exists only for degrees 1 to 7; rest 0 and 8 give none.
  EXPECT_EQ(harmonica_arrow("7"), "↓");
  EXPECT_EQ(harmonica_arrow("5"), "↑");
  EXPECT_FALSE(harmonica_arrow("0"));
  EXPECT_FALSE(harmonica_arrow("8"));
}
