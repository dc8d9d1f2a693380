/*
 * Tests text-level edit operations on single score lines: finding bar marks, splitting a line into
 * measure spans that match the parser's measures, mapping columns to measures, and inserting,
 * deleting and rewriting measures, notes and triplet braces. Many checks feed edited or serialized
 * text back through parse_line and compare detail::line_sig signatures, so they guard both the
 * exact text and what the reader makes of it. Table cases stream the input line into the failure
 * message. A seeded generator builds hundreds of random measures to test the serialize_measure
 * round trip.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "numbra/score/edit_ops.h"
#include "numbra/score/parser.h"
#include "numbra/score/parser_internal.h"
#include "numbra/support/text.h"
#include "tests/fixtures/test_support.h"

using namespace numbra;
using test_support::error_of;

namespace {
std::string sig(std::string_view line) { return detail::line_sig(parse_line(line)); }

// Comparable, printable copy of a MeasureSpan with its text cut out; bar is the closing bar kind,
// or nullopt when the measure ends without one.
struct SpanText {
  int start;
  std::string content;
  std::optional<std::string> bar;
  bool operator==(const SpanText&) const = default;
};

// For "  1 2 | 3 4 |" this gives start 2 with content "1 2 " (the blank before the bar is kept)
// and start 8 with "3 4 ".
std::vector<SpanText> spans_of(std::string_view line) {
  std::vector<SpanText> out;
  for (const MeasureSpan& sp : measure_spans(line))
    out.push_back({sp.content_start,
                   text::substr(line, static_cast<std::size_t>(sp.content_start),
                                static_cast<std::size_t>(sp.content_end - sp.content_start)),
                   sp.bar_kind});
  return out;
}

// at(0) throws on a line with no measures instead of reading past the end.
Measure first_measure(std::string_view line) { return line_measures(line).at(0); }
}  // namespace

// Marks are {start, end-exclusive, text}. ":||" reads as ":|" then "|", so the longer mark at a
// position wins, and the trailing ":" of "||:" joins no mark.
TEST(find_bar_marks, scans_left_to_right) {
  EXPECT_EQ(find_bar_marks("||:"), (std::vector<BarMark>{{0, 2, "||"}}));
  EXPECT_EQ(find_bar_marks(":||"), (std::vector<BarMark>{{0, 2, ":|"}, {2, 3, "|"}}));
  EXPECT_EQ(find_bar_marks("1 |: 2 :| 3"), (std::vector<BarMark>{{2, 4, "|:"}, {7, 9, ":|"}}));
}

// A leading bar opens no span, a doubled bar "| |" adds no empty measure between notes, and a
// trailing "| " adds no empty span; a line without bars splits at each blank.
TEST(measure_spans, follow_the_readers_measures) {
  struct Case {
    const char* line;
    std::vector<SpanText> spans;
  } cases[] = {
      {"  1 2 | 3 4 |", {{2, "1 2 ", "|"}, {8, "3 4 ", "|"}}},
      {"| 1 2 | 3 4 |", {{2, "1 2 ", "|"}, {8, "3 4 ", "|"}}},
      {"|: 1 2 :| |: 3 4 :|", {{3, "1 2 ", ":|"}, {13, "3 4 ", ":|"}}},
      {"1 | | 2", {{0, "1 ", "|"}, {6, "2", std::nullopt}}},
      {"1 2 |: 3 4", {{0, "1 2 ", "|:"}, {7, "3 4", std::nullopt}}},
      {"1 2 3 4", {{0, "1", std::nullopt}, {2, "2", std::nullopt}, {4, "3", std::nullopt}, {6, "4", std::nullopt}}},
      {"1 2 | ", {{0, "1 2 ", "|"}}},
      {"| |", {{3, "", std::nullopt}}},
      {"", {}},
      // blank-separated measures are measures too
      {"1234 5671", {{0, "1234", std::nullopt}, {5, "5671", std::nullopt}}},
      {"^1 2 [C] 34", {{0, "^1 2", std::nullopt}, {5, "[C] 34", std::nullopt}}},
      // a span with no note (a chord, an empty group) belongs to the measure after it
      {"[C] | 1 2 | 3 4", {{0, "[C] | 1 2 ", "|"}, {12, "3 4", std::nullopt}}},
      {"1 2 | () | 3 4 |", {{0, "1 2 ", "|"}, {6, "() | 3 4 ", "|"}}},
  };
  // Each failing case prints its source line.
  for (const Case& c : cases) EXPECT_EQ(spans_of(c.line), c.spans) << c.line;
  // spans line up one to one with the reader's measures
  for (const char* line : {"[C] | 1 2 | 3 4", "1 2 | () | 3 4 |", "^1 2 [C] 34", "|: 1 :| |: 2 :|"})
    EXPECT_EQ(measure_spans(line).size(), parse_line(line).size()) << line;
}

// Out-of-range columns clamp to the first or last measure, and an empty line gives 0. In "1 2 | 3
// 4" column 4 is the bar, still measure 0; column 5, the blank after it, is measure 1.
TEST(measure_index_at_col, columns_to_measures) {
  EXPECT_EQ(measure_index_at_col("1 2 | 3 4", 0), 0);
  EXPECT_EQ(measure_index_at_col("1 2 | 3 4", 4), 0);
  EXPECT_EQ(measure_index_at_col("1 2 | 3 4", 5), 1);
  EXPECT_EQ(measure_index_at_col("1 2 | 3 4", 99), 1);
  EXPECT_EQ(measure_index_at_col("1 2 | 3 4", -3), 0);
  EXPECT_EQ(measure_index_at_col("", 5), 0);
  EXPECT_EQ(measure_index_at_col("1234 5671", 6), 1);
}

// One rest "0" per beat, 4/4 when no signature is given; 6/8 gives three rests, like 3/4.
TEST(placeholder_measure, rests_for_the_signature) {
  EXPECT_EQ(placeholder_measure(), "0 0 0 0");
  EXPECT_EQ(placeholder_measure("4/4"), "0 0 0 0");
  EXPECT_EQ(placeholder_measure("3/4"), "0 0 0");
  EXPECT_EQ(placeholder_measure("6/8"), "0 0 0");
  EXPECT_EQ(placeholder_measure("2/4"), "0 0");
}

// The text may differ from the source, as "(5 6)" becomes "5, 6,", but it must read back to the
// same signature.
TEST(serialize_measure, reads_back_to_the_same_measure) {
  struct Case {
    const char* line;
    const char* text;
  } cases[] = {
      {"(5 6) |", "5, 6,"},
      {"{1 2 3} |", "{123}"},
      {"{^1 2 3 4} |", "{^1234}"},
      {"[C] 1 2 |", "[C] 1 2"},
      {"[1] 0 |", "1' 0"},  // the octave is kept
      {"(5 6) [1] |", "5, 6, 1'"},
      {"{1 2 3} 4 |", "{123} 4"},
      {"[Am] 1_ 2_ 3 |", "[Am] 1_ 2_ 3"},
      {"1 {2 3 4} {5 6 7} |", "1 {234} {567}"},
      {"#4_.-~ 5 [1''] |", "#4_.-~ 5 1''"},
      {"1 {^2 3 4 5} |", "1 {^2345}"},
  };
  for (const Case& c : cases) {
    const Measure m = first_measure(c.line);
    const std::string text = serialize_measure(m);
    EXPECT_EQ(text, c.text) << c.line;
    // The appended " |" closes the text as exactly one measure.
    const Measure back = parse_line(text + " |").at(0);
    EXPECT_EQ(detail::line_sig({back}), detail::line_sig({m})) << c.line;
  }
}

// Index i places the new measure after measure i, so the last valid index is the measure count
// minus one. Content of only blanks becomes the placeholder; in a line without bars the content is
// packed with its blanks removed, "[C] 1 2" becoming "[C]12".
TEST(insert_measure_after, inserts_without_touching_other_measures) {
  struct Case {
    const char* line;
    int index;
    const char* content;
    const char* out;
  } cases[] = {
      {"1 2 | 3 4", 0, "5 6", "1 2 | 5 6 | 3 4"},
      {"1 2 | 3 4", 1, " ", "1 2 | 3 4 | 0 0 0 0 |"},
      {"", 0, "", "0 0 0 0 |"},
      {"1 2 | 3 4 |", 1, "0 0", "1 2 | 3 4 | 0 0 |"},
      // blank-separated lines stay blank-separated
      {"1234 5671", 0, "0 0 0 0", "1234 0000 5671"},
      {"1234 5671", 1, "[C] 1 2", "1234 5671 [C]12"},
      // an inserted measure stays outside a repeat that opens after it
      {"1 2 |: 3 4 :|", 0, "0 0", "1 2 | 0 0 |: 3 4 :|"},
      {"|: 1 2 :| 3 4", 0, "0 0", "|: 1 2 :| 0 0 | 3 4"},
      // the chord before "3 4" stays with it
      {"1 2 | [C] | 3 4", 0, "0", "1 2 | 0 | [C] | 3 4"},
  };
  for (const Case& c : cases) EXPECT_EQ(insert_measure_after(c.line, c.index, c.content), c.out) << c.line;

  // Inserting a placeholder into "1234 5671" must add exactly one rest measure between the two
  // existing ones.
  const std::string before = sig("1234 5671");
  const std::string after = insert_measure_after("1234 5671", 0, placeholder_measure());
  EXPECT_EQ(sig(after), "M1M2M3M4|0000|M5M6M7M1");
  EXPECT_NE(before, sig(after));

  // The message carries the offending index; a negative index is refused the same way.
  EXPECT_EQ(error_of<IndexError>([&] { insert_measure_after("1 2 | 3 4", 2, ""); }), "小节序号越界：2");
  EXPECT_THROW(insert_measure_after("1 2 | 3 4", -1, ""), IndexError);
}

// The bar closes the first part and the new measure opens the next line; indentation is not
// copied, and a blank-separated line packs the content, "0 0" becoming "00".
TEST(insert_measure_newline_after, breaks_the_line) {
  EXPECT_EQ(insert_measure_newline_after("1 2 | 3 4 |", 0, "0 0"), "1 2 |\n0 0 | 3 4 |");
  EXPECT_EQ(insert_measure_newline_after("1 2 | 3 4", 1, ""), "1 2 | 3 4 |\n0 0 0 0 |");
  EXPECT_EQ(insert_measure_newline_after("  1 2 | 3 4 |", 1, "5"), "  1 2 | 3 4 |\n5 |");
  EXPECT_EQ(insert_measure_newline_after("", 0, "5"), "5 |");
  EXPECT_EQ(insert_measure_newline_after("1234 5671 1", 0, "0 0"), "1234\n00 5671 1");
  EXPECT_EQ(insert_measure_newline_after("1 2 |: 3 4 :|", 0, "0 0"), "1 2 |\n0 0 |: 3 4 :|");
  EXPECT_THROW(insert_measure_newline_after("1 2", 3, ""), IndexError);
}

// Columns start and end are end-exclusive; they clamp to the line, and end before start leaves it
// unchanged.
TEST(remove_note_from_line, keeps_measures_and_beams_apart) {
  struct Case {
    const char* line;
    int start, end;
    bool space_before;
    const char* out;
  } cases[] = {
      {"1 2 3", 2, 3, false, "1 3"},
      {"1 2 3", 2, 3, true, "1 3"},
      {"1 2 3", 0, 1, false, "2 3"},
      {"1 2 3", 4, 5, false, "1 2"},
      {"1 2  3", 2, 3, true, "1  3"},
      {"12 3", 1, 2, false, "1 3"},       // still two measures
      {"1_2_ 3_ |", 2, 4, false, "1_ 3_ |"},  // still two beams
      {"1 2", -5, 99, false, ""},
      {"1 2", 2, 1, false, "1 2"},
  };
  // Removing the "2" of "12 3" keeps a blank so "1" and "3" stay two measures; in "1_2_ 3_ |" the
  // beams stay apart.
  for (const Case& c : cases)
    EXPECT_EQ(remove_note_from_line(c.line, c.start, c.end, c.space_before), c.out) << c.line;
  // Default space_before, checked through the signature rather than the text.
  EXPECT_EQ(sig(remove_note_from_line("12 3", 1, 2)), "M1|M3");
}

// Deleting the only measure gives nullopt rather than an empty line. Repeat signs follow the
// measures they enclose and go only when their last measure does.
TEST(delete_measure_at, removes_one_measure) {
  struct Case {
    const char* line;
    int index;
    std::optional<std::string> out;
  } cases[] = {
      {"1 2 | 3 4 | 5 6 |", 1, "1 2 | 5 6 |"},
      {"1 2 | 3 4 | 5 6 |", 0, "3 4 | 5 6 |"},
      {"1 2 | 3 4 | 5 6 |", 2, "1 2 | 3 4 |"},
      {"  1 2 | 3 4", 0, "  3 4 |"},  // still one measure
      {"1 2 3 4", 0, "2 3 4"},
      {"1234 5671 1", 1, "1234 1"},
      {"1234", 0, std::nullopt},
      {"1 2 |", 0, std::nullopt},
      {"|: 1 2 :| 3 4", 0, "3 4 |"},  // the repeat went with its only measure
      {"1 2 | 3 4 :| 5", 1, "1 2 | 5"},
      // the repeat still opens at the same measure
      {"1 2 |: 3 4 :|", 0, "|: 3 4 :|"},
      {"0 | 1 2 |: 3 4 :|", 1, "0 |: 3 4 :|"},
      {"|: 1 2 | 3 4 :|", 0, "|: 3 4 :|"},
      {"1 2 |: 3 4 | 5 6 :|", 1, "1 2 |: 5 6 :|"},
      {"[C] | 1 2 | 3 4", 0, "3 4 |"},
      {"1 2 | 3 4", 1, "1 2 |"},
  };
  // Deleting index 1 of "1 2 | 3 4" still closes the remaining measure with a bar.
  for (const Case& c : cases) EXPECT_EQ(delete_measure_at(c.line, c.index), c.out) << c.line;
  EXPECT_EQ(error_of<IndexError>([&] { delete_measure_at("1 2 | 3 4", 5); }), "小节序号越界：5");
}

// Edits that would move a boundary inside a group or carry a trailing chord to another measure
// raise ValueError.
TEST(edit_ops, refuse_lines_whose_measures_sit_inside_brackets) {
  // "(5 6)" is two measures in a blank-separated line, but their boundary is inside the group
  EXPECT_THROW(insert_measure_after("(5 6) 7", 0, ""), ValueError);
  EXPECT_THROW(delete_measure_at("(1 | 2) | 3", 0), ValueError);
  // a chord written after the notes of a measure belongs to the next one: moving it is refused
  EXPECT_THROW(insert_measure_after("1 [C] | 2", 0, ""), ValueError);
  EXPECT_THROW(delete_measure_at("1 [C] | 2 | 3", 0), ValueError);
  // a tie that loses its target is no other measure's change
  EXPECT_EQ(delete_measure_at("1~ | 2 | 0", 1), "1~ | 0");
  // a line that does not read falls back to its bar marks
  EXPECT_EQ(insert_measure_after("1 x | 2", 0, "3"), "1 x | 3 | 2");
}

// The second argument is stored as each note's src_line. src_ord counts notes across the whole
// line from 0, so "7" in the second measure is 2.
TEST(line_measures, positions_and_ordinals) {
  auto m = line_measures("\u3000(5 6) | 7", 4);
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].notes[0]->src_col, 3);
  EXPECT_EQ(m[1].notes[0]->src_ord, 2);
  EXPECT_EQ(m[1].notes[0]->src_line, 4);
  // A line of only blanks has no measures; unlike the edit ops, line_measures raises ParseError on
  // unreadable text.
  EXPECT_TRUE(line_measures("   ").empty());
  EXPECT_THROW(line_measures("1 x"), ParseError);
  // Ordinal 1 is "6", the second note of measure 0; ordinal 3 does not exist and gives an empty
  // result.
  auto ref = find_note_by_ord(m, 1);
  ASSERT_TRUE(ref);
  EXPECT_EQ(ref->measure, 0u);
  EXPECT_EQ(ref->index, 1u);
  EXPECT_EQ(ref->note, m[0].notes[1]);
  EXPECT_FALSE(find_note_by_ord(m, 3));
}

// The index is a note ordinal; braces take three notes from it within one measure, carrying grace
// notes along, so "1 ^2 3 4" wraps all four. Impossible wraps, including an index past the end,
// give nullopt; a grace note cannot start one.
TEST(triplets, wrap_and_unwrap) {
  EXPECT_EQ(wrap_triplet_at("1 2 3 4 |", 0), "{1 2 3} 4 |");
  EXPECT_EQ(wrap_triplet_at("1 2 3 4 |", 2), std::nullopt);
  EXPECT_EQ(wrap_triplet_at("1 ^2 3 4 |", 0), "{1 ^2 3 4} |");
  EXPECT_EQ(wrap_triplet_at("1 ^2 3 4 |", 1), std::nullopt);
  EXPECT_EQ(wrap_triplet_at("{1 2 3} 4 5 6 |", 0), std::nullopt);
  EXPECT_EQ(wrap_triplet_at("1 2 (3 4) |", 0), std::nullopt);  // braces would cross the group
  EXPECT_EQ(wrap_triplet_at("1 2 3 | 4", 1), std::nullopt);      // only within the measure
  EXPECT_EQ(wrap_triplet_at("1 2 3~ 4 |", 0), "{1 2 3~} 4 |");
  EXPECT_EQ(wrap_triplet_at("1 2 3 4 |", 9), std::nullopt);
  EXPECT_THROW(wrap_triplet_at("1 x", 0), ParseError);

  // Any ordinal inside the braces unwraps; "4" at ordinal 3 is outside. Only the outermost braces
  // of a nested group go.
  EXPECT_EQ(unwrap_triplet_at("{1 2 3} 4 |", 1), "1 2 3 4 |");
  EXPECT_EQ(unwrap_triplet_at("{1 2 3} 4 |", 3), std::nullopt);
  EXPECT_EQ(unwrap_triplet_at("4 {{1 2 3}} |", 2), "4 {1 2 3} |");  // the outermost group goes
  EXPECT_THROW(unwrap_triplet_at("{1 x", 0), ParseError);
}

TEST(serialize_measure, generated_measures_read_back_the_same) {
  // Fixed seed, so every run builds the same 400 lines; the shift drops the low bits of each step.
  std::uint32_t seed = 7;
  auto next = [&](std::uint32_t n) {
    seed = seed * 1664525u + 1013904223u;
    return (seed >> 8) % n;
  };
  const char* heads[] = {"1", "2", "#4", "5,", "1'", "1''", "6,", "0", "^3", "^#5'"};
  const char* tails[] = {"", "_", "__", "___", ".", "-", "_.", "--", "_-", "~"};
  auto token = [&] {
    std::string h = heads[next(10)];
    // A grace head is used without a tail.
    return h[0] == '^' ? h : h + tails[next(10)];
  };
  for (int k = 0; k < 400; ++k) {
    std::string line = next(4) == 0 ? "[Am] " : "";
    const int parts = 1 + static_cast<int>(next(4));
    for (int p = 0; p < parts; ++p) {
      switch (next(4)) {
        case 0: line += "{" + token() + " " + token() + " " + token() + "}"; break;
        case 1: line += "(" + token() + " " + token() + ")"; break;
        case 2: line += "[" + token() + token() + "]"; break;
        default: line += token(); break;
      }
      line += next(2) ? " " : "";
    }
    // The closing "1 |" gives every line a main note and exactly one bar.
    line += " 1 |";
    ScoreLine measures;
    try {
      measures = parse_line(line);
    } catch (const ParseError&) {
      // Random lines the reader refuses are skipped, not failed.
      continue;  // a triplet that came out with grace notes only, for example
    }
    // One bar means the reader must see one measure; the serialized text read back must give the
    // same.
    ASSERT_EQ(measures.size(), 1u) << line;
    Measure m = measures[0];
    const std::string text = serialize_measure(m);
    const ScoreLine back = parse_line(text + " |");
    ASSERT_EQ(back.size(), 1u) << line << " -> " << text;
    EXPECT_EQ(detail::line_sig(back), detail::line_sig({m})) << line << " -> " << text;
  }
}
