/*
 * Tests the planners that rewrite the source text of a single note, from pitch and octave through
 * duration, grace and span, up to rhythm presets, triplets and deletion over a whole line. Each
 * planner returns the text before and after, or a new line, together with a status or a refusal
 * message, and changes nothing when it refuses. Notes come from parsing a line with line_measures
 * and looking one up by ordinal, or from building one by hand where a test needs a note without
 * source columns.
 */
#include <gtest/gtest.h>

#include "numbra/score/edit_ops.h"
#include "numbra/shell/note_edits.h"

using namespace numbra;
using namespace numbra::shell;

namespace {

// The note with that ordinal on a parsed line, with its source position.
Note note_of(std::string_view line, int ordinal) {
  static std::vector<ScoreLine> keep;  // notes stay alive for the test's duration
  keep.push_back(line_measures(line, 1));
  auto ref = find_note_by_ord(keep.back(), ordinal);
  EXPECT_TRUE(ref.has_value()) << line << " #" << ordinal;
  return *ref->note;
}

// Builds a note from a digit and an octave level alone; in_group sets src_oct_inherited, which
// changes which levels can be reached.
Note plain(const char* num, int level, bool in_group) {
  Note n;
  n.num = num;
  set_oct_level(n, level);
  if (in_group) n.src_oct_inherited = "low";
  return n;
}

}  // namespace

TEST(octave_ladder, skips_the_levels_a_note_cannot_be_written_at) {
  struct Case {
    const char* num;
    int from;
    bool in_group;
    int up, down;
  } cases[] = {
      {"3", -1, false, 0, -1}, {"3", -1, true, 1, -1}, {"3", 0, false, 1, -1},
      {"1", 1, false, 2, 0},   {"3", 1, false, 1, 0},  {"3", 1, true, 1, -1},
      {"1", 2, false, 2, 1},
  };
  // Where a level cannot be written, the target skips it or stays put. Inside a group level 0 is
  // skipped (a 3 at -1 goes up to 1, and at 1 goes down to -1); outside one a 3 stops at 1 going
  // up and at -1 going down, while a 1 reaches 2.
  for (const auto& c : cases) {
    Note n = plain(c.num, c.from, c.in_group);
    EXPECT_EQ(oct_level(n), c.from);
    EXPECT_EQ(oct_target(n, +1), c.up) << c.num << " from " << c.from << (c.in_group ? " in group" : "");
    EXPECT_EQ(oct_target(n, -1), c.down) << c.num << " from " << c.from << (c.in_group ? " in group" : "");
  }
}

TEST(head_edits, rewrite_only_the_head_as_written) {
  struct Case {
    const char* line;
    int ordinal;
    HeadChange change;
    const char* before;
    const char* after;
  } cases[] = {
      {"7 1", 0, HeadChange::StepUp, "7", "1"},
      {"1 2", 0, HeadChange::StepDown, "1", "7"},
      {"1'' 2", 0, HeadChange::StepDown, "1''", "7'"},
      {"1'' 2", 0, HeadChange::StepUp, "1''", "2'"},
      {"(6 5)", 0, HeadChange::OctaveUp, "6", "6'"},
      {"2' 3", 0, HeadChange::OctaveUp, "2'", "2'"},
      {"1' 3", 0, HeadChange::OctaveUp, "1'", "1''"},
      {"#4 5", 0, HeadChange::ToggleSharp, "#4", "4"},
      {"3_. 4", 0, HeadChange::StepUp, "3", "4"},
      {"5, 6", 0, HeadChange::LevelHigh, "5,", "5'"},
      {"[5 6]", 0, HeadChange::LevelHigh, "5", "5"},
  };
  // Only the note head changes: stepping up from 7 wraps to 1, and stepping down from 1'' gives
  // 7'. The tail of 3_. stays out of before and after, and an edit with no effect (octave up from
  // 2', or level high inside brackets) gives equal texts, which changed() reports as false.
  for (const auto& c : cases) {
    NoteEdit e = plan_head_edit(note_of(c.line, c.ordinal), c.change);
    EXPECT_FALSE(e.refusal) << c.line;
    EXPECT_EQ(e.before, c.before) << c.line;
    EXPECT_EQ(e.after, c.after) << c.line;
    EXPECT_EQ(e.changed(), std::string(c.before) != c.after) << c.line;
  }
  // A rest has no pitch, so a head edit on it is refused.
  EXPECT_EQ(plan_head_edit(note_of("0 1", 0), HeadChange::StepUp).refusal.value_or(""),
            "休止符 0 没有音高，改不了音高");
  // The status text joins the change word to the before and after texts with an arrow.
  EXPECT_EQ(edit_status_text(head_change_word(HeadChange::StepUp), NoteEdit{"7", "1"}), "升音：7 → 1");
}

TEST(head_edits, degree_keys) {
  // 1'' becomes 3', the marks of #5, go when it becomes the rest 0, and a rest becomes 6. The same
  // degree or the key 9 changes nothing, and a grace note cannot become a rest.
  EXPECT_EQ(plan_degree_edit(note_of("1'' 2", 0), "3").after, "3'");
  EXPECT_EQ(plan_degree_edit(note_of("#5, 2", 0), "0").after, "0");
  EXPECT_EQ(plan_degree_edit(note_of("0 2", 0), "6").after, "6");
  EXPECT_FALSE(plan_degree_edit(note_of("4 2", 0), "4").changed());
  EXPECT_FALSE(plan_degree_edit(note_of("4 2", 0), "9").changed());
  EXPECT_EQ(plan_degree_edit(note_of("^1 2", 0), "0").refusal.value_or(""), "倚音没有休止符，不能写 ^0");
  EXPECT_EQ(degree_change_word("0"), "改为休止");
  EXPECT_EQ(degree_change_word("5"), "改音级为 5");
}

TEST(duration_ladder, longer_and_shorter_walk_the_marks) {
  using C = DurationCounts;
  // Longer from a quarter: dot, then dashes after the dot.
  std::vector<C> longer{{0, false, 0}};
  // DurationCounts reads as {underlines, dot, dashes}, as counts_from_tail below shows.
  for (int i = 0; i < 3; ++i) longer.push_back(*step_duration(longer.back(), +1).counts);
  EXPECT_EQ(longer, (std::vector<C>{{0, false, 0}, {0, true, 0}, {0, true, 1}, {0, true, 2}}));
  // Shorter walks it back and then adds underlines up to three.
  std::vector<C> shorter{{0, true, 2}};
  for (int i = 0; i < 6; ++i) shorter.push_back(*step_duration(shorter.back(), -1).counts);
  EXPECT_EQ(shorter, (std::vector<C>{{0, true, 2}, {0, true, 1}, {0, true, 0}, {0, false, 0},
                                     {1, false, 0}, {2, false, 0}, {3, false, 0}}));
  // Three underlines is the shortest; a further shorter step returns no counts and gives a
  // refusal.
  DurationStep refused = step_duration({3, false, 0}, -1);
  EXPECT_FALSE(refused.counts);
  EXPECT_EQ(refused.refusal, "已经是最短时值（三十二分），无法再缩短");
  // Lengthening a dotted eighth drops the underline and keeps the dot.
  EXPECT_EQ(*step_duration({1, true, 0}, +1).counts, (C{0, true, 0}));

  // In these three calls the extra arguments behave as one dash to add, one underline to add and a
  // dot toggle.
  EXPECT_EQ(bump_duration({3, false, 0}, 0, 1, false).refusal, "已经是最短时值（三十二分），无法再减时");
  EXPECT_EQ(*bump_duration({0, true, 0}, 0, 0, true).counts, (C{0, false, 0}));
  EXPECT_EQ(*bump_duration({0, false, 0}, 1, 0, false).counts, (C{0, false, 1}));
  // "__.-" is two underlines, a dot and one dash; an empty tail gives the default counts.
  EXPECT_EQ(counts_from_tail("__.-"), (C{2, true, 1}));
  EXPECT_EQ(counts_from_tail(""), (C{}));
}

TEST(duration_edits, write_canonical_text_and_keep_the_tie) {
  Note tied = note_of("1~ 1", 0);
  ASSERT_TRUE(tied.tie_to_next);
  // The tie mark ~ is written after the new duration tail; passing false as the last argument
  // leaves it out.
  NoteEdit eighth = plan_duration_edit(tied, {1, false, 0}, QT_GRACE_NO_DURATION);
  EXPECT_EQ(eighth.before, "1~");
  EXPECT_EQ(eighth.after, "1_~");
  EXPECT_EQ(plan_duration_edit(tied, {1, false, 0}, QT_GRACE_NO_DURATION, false).after, "1_");
  // A grace note carries no duration, and the wording of the refusal comes from the grace style
  // that is passed in.
  EXPECT_EQ(plan_duration_edit(note_of("^1 2", 0), {1, false, 0}, QT_GRACE_NO_DURATION).refusal.value_or(""),
            "倚音不写时值标记，改不了");
  EXPECT_EQ(plan_duration_edit(note_of("^1 2", 0), {1, false, 0}, TK_GRACE_NO_DURATION)
                .refusal.value_or(""),
            "倚音没有时值可改");

  // Turning 2.~ into a grace note drops its duration tail and its tie, and toggling back gives the
  // plain head. Rests and triplet members are refused.
  EXPECT_EQ(plan_grace_toggle(note_of("2.~ 2", 0)).after, "^2");
  EXPECT_EQ(plan_grace_toggle(note_of("^2 3", 0)).after, "2");
  EXPECT_EQ(plan_grace_toggle(note_of("0 3", 0)).refusal.value_or(""), "倚音没有休止符，不能写 ^0");
  EXPECT_EQ(plan_grace_toggle(note_of("{1 2 3}", 0)).refusal.value_or(""), "先去掉三连音，再改倚音");
}

TEST(note_span, columns_of_head_and_tail) {
  // For #2_. in "  1 #2_. 3" the span is 4 at the sharp, 6 just after the digit and 8 just after
  // the tail, as zero-based columns with exclusive ends.
  Note n = note_of("  1 #2_. 3", 1);
  auto span = note_span(n);
  ASSERT_TRUE(span);
  EXPECT_EQ(span->start, 4);
  EXPECT_EQ(span->head_end, 6);
  EXPECT_EQ(span->end, 8);
  // A default note has no source position, so it has no span.
  EXPECT_FALSE(note_span(Note{}));
}

TEST(rhythm, several_notes_from_the_selected_one_and_new_notes_after_the_last) {
  // The last preset is an eighth followed by two sixteenths, and its steps apply from the selected
  // note onward.
  const auto& preset = RHYTHM_PRESETS.back();
  ASSERT_EQ(preset.label, "前八后十六");
  struct Case {
    const char* line;
    int start;
    const char* after;
  } cases[] = {
      {"1 2", 1, "1 2_ 2__ 2__"},
      {"1 2", 0, "1_ 2__ 2__"},
      {"  1 2 3 4", 1, "  1 2_ 3__ 4__"},
      // Inside a group the new notes take its octave without a mark of their own.
      {"(5 6)", 1, "(5 6_ 6__ 6__)"},
      {"1 ^2 3 | 4", 1, "1 ^2 3_ | 4__ 4__"},
  };
  // The selected note and each later note in the line take one step in turn, and when the line
  // runs out the last note is repeated for the remaining steps; "1 2" from the 2 gives 2_ followed
  // by two new 2__. Grace notes are skipped, and the new notes follow the last real note even
  // across a bar.
  for (const auto& c : cases) {
    ScoreLine measures = line_measures(c.line, 1);
    std::vector<const Note*> notes;
    for (const auto& m : measures) {
      for (const auto& n : m.notes) notes.push_back(n.get());
    }
    const Note* start = find_note_by_ord(measures, c.start)->note.get();
    RhythmEdit e = plan_multi_rhythm(c.line, notes, *start, preset.steps);
    EXPECT_EQ(e.refusal, "") << c.line;
    EXPECT_EQ(e.new_line.value_or("<none>"), c.after) << c.line;
  }
  // Only grace notes from the selected one on.
  Note main, grace;
  // Hand-built notes with a line and an ordinal but no source columns.
  main.num = grace.num = "2";
  grace.grace = true;
  main.src_line = grace.src_line = 1;
  main.src_ord = 0;
  grace.src_ord = 1;
  std::vector<const Note*> notes{&main, &grace};
  // Starting on the grace note leaves no real note to rewrite; an empty list of notes gives a
  // different refusal.
  EXPECT_EQ(plan_multi_rhythm("2 ^2", notes, grace, preset.steps).refusal, "倚音后没有可改的实音");
  EXPECT_EQ(plan_multi_rhythm("2 ^2", {}, grace, preset.steps).refusal, "找不到同行后续音符");
  // A peer without its source columns stops the whole edit.
  EXPECT_EQ(plan_multi_rhythm("2 ^2", notes, main, preset.steps).refusal, "源码位置不完整，无法套节奏");
}

TEST(line_commands, triplet_toggle_and_note_delete) {
  LineRewrite wrap = plan_triplet_toggle(std::string("1 2 3 4"), note_of("1 2 3 4", 1));
  // "1 2 3 4" has no bars: every blank-separated group is a measure of its own.
  EXPECT_EQ(wrap.refusal, "三连音需要从选中音起同小节还有连续 3 个非倚音");
  // With a closing bar, all four notes share one measure, so the three notes from the selected one
  // are wrapped in braces.
  LineRewrite on = plan_triplet_toggle(std::string("1 2 3 4 |"), note_of("1 2 3 4 |", 1));
  EXPECT_EQ(on.new_line.value_or(""), "1 {2 3 4} |");
  EXPECT_EQ(on.status, "加上三连音");
  // Selecting a note inside an existing triplet removes its braces.
  LineRewrite off = plan_triplet_toggle(std::string("1 {2 3 4} |"), note_of("1 {2 3 4} |", 2));
  EXPECT_EQ(off.new_line.value_or(""), "1 2 3 4 |");
  EXPECT_EQ(off.status, "去掉三连音");
  // Without a line text to rewrite, the toggle is refused.
  EXPECT_EQ(plan_triplet_toggle(std::nullopt, note_of("1 2", 0)).refusal, "找不到对应谱面行，无法改三连音");
  // Another character of the line does not read: nothing changes.
  LineRewrite broken = plan_triplet_toggle(std::string("1 2 3 4 x |"), note_of("1 2 3 4 |", 0));
  EXPECT_FALSE(broken.new_line);
  EXPECT_FALSE(broken.refusal.empty());

  // Deleting the second note removes its whole token, tail included, together with one separating
  // blank.
  LineRewrite del = plan_note_delete(std::string("1 2_. 3 |"), note_of("1 2_. 3 |", 1));
  EXPECT_EQ(del.new_line.value_or(""), "1 3 |");
  EXPECT_EQ(del.status, "已删除音符：2_.");
  // A default note has no source position, so it cannot be deleted.
  EXPECT_EQ(plan_note_delete(std::string("1"), Note{}).refusal, "这个音符没有源码位置信息，无法删除");
}
