/*
 * Tests the engraving layout: page specs and density presets, the widths of notes, measures and
 * rows, the line breaker that groups measures into rows, the justification of each row to the page
 * width, the vertical metrics of a row, and pagination together with the legend's block. row_of
 * builds a Row of pointers into a ScoreLine, so that line must outlive the Row. Cross-checks tie
 * the layers together: rows the breaker forms must still fit once justified, and bar lines must
 * enclose digits under any font's metrics. Expected numbers are traced from the standard spacing:
 * 40 px per note, a 22 px measure gap and a 28 px prolong extra.
 */
#include "numbra/engrave/layout_internal.h"

#include <gtest/gtest.h>

#include <cmath>

#include "tests/fixtures/score_fixture.h"
#include "tests/fixtures/test_support.h"

using namespace numbra;
using fixture::measure;
using fixture::note;
using test_support::error_of;

namespace {

// Reduces rows to their measure counts, the form every breaking expectation uses.
std::vector<std::size_t> row_sizes(const std::vector<Row>& rows) {
  std::vector<std::size_t> out;
  for (const auto& r : rows) out.push_back(r.size());
  return out;
}

// The Row holds the addresses of line's measures. They are valid only while line lives and is not
// resized.
Row row_of(const ScoreLine& line) {
  Row r;
  for (const auto& m : line) r.push_back(&m);
  return r;
}

using Sizes = std::vector<std::size_t>;

}  // namespace

TEST(page_spec, resolves_presets_custom_sizes_and_modes) {
  // No page, or auto, means a long image with no fixed size. auto stays long even when paged is
  // asked for.
  EXPECT_EQ(resolve_page_spec(std::nullopt, std::nullopt),
            (PageSpec{"auto", std::nullopt, std::nullopt, "long"}));
  EXPECT_EQ(resolve_page_spec(Page{"auto"}, "paged"),
            (PageSpec{"auto", std::nullopt, std::nullopt, "long"}));
  // Presets give pixel sizes, and in long mode the height is dropped. Size names are trimmed; the
  // mode is trimmed and case-folded; an empty mode means long.
  EXPECT_EQ(resolve_page_spec(Page{"A4"}, "paged"), (PageSpec{"A4", 2480, 3508, "paged"}));
  EXPECT_EQ(resolve_page_spec(Page{"A4"}, "long"), (PageSpec{"A4", 2480, std::nullopt, "long"}));
  EXPECT_EQ(resolve_page_spec(Page{" 9:16 "}, " Paged "), (PageSpec{"9:16", 1080, 1920, "paged"}));
  EXPECT_EQ(resolve_page_spec(Page{"16:9"}, ""), (PageSpec{"16:9", 1920, std::nullopt, "long"}));
  EXPECT_EQ(resolve_page_size(Page{PageSize{200, 200}}),
            (ResolvedPageSize{"custom", 200, 200}));
  EXPECT_TRUE(resolve_page_spec(std::nullopt, std::nullopt).is_long());
  EXPECT_FALSE(resolve_page_spec(Page{"3:4"}, "paged").is_long());
}

TEST(page_spec, rejects_unknown_names_small_sizes_and_modes) {
  const std::string unknown = "，可选：auto、9:16、3:4、16:9、A4 或 (宽, 高)";
  // Size names must match exactly, so a4 fails where A4 works.
  EXPECT_EQ(error_of([] { resolve_page_size(Page{"a4"}); }), "未知页面尺寸 'a4'" + unknown);
  EXPECT_EQ(error_of([] { resolve_page_size(Page{"9x16"}); }), "未知页面尺寸 '9x16'" + unknown);
  EXPECT_EQ(error_of([] { resolve_page_size(Page{""}); }), "未知页面尺寸 ''" + unknown);
  // Each custom side must be at least 200, so 199 fails on either axis.
  for (PageSize s : {PageSize{199, 800}, PageSize{800, 199}})
    EXPECT_EQ(error_of([&] { resolve_page_size(Page{s}); }), "自定义页面尺寸过小（宽高至少 200）");
  EXPECT_EQ(error_of([] { resolve_page_mode("book"); }), "未知页面版式 'book'，可选：long、paged");
  EXPECT_EQ(error_of([] { resolve_page_spec(Page{"auto"}, "book"); }),
            "未知页面版式 'book'，可选：long、paged");
  // A blank mode is an error, although an empty one means long.
  EXPECT_EQ(error_of([] { resolve_page_mode(" "); }), "未知页面版式 ' '，可选：long、paged");
  // The size is checked before the mode.
  EXPECT_EQ(error_of([] { resolve_page_spec(Page{"x"}, "book"); }), "未知页面尺寸 'x'" + unknown);
}

TEST(spacing, densities_round_half_to_even) {
  // Compact and loose scale the standard spacing keys, rounding half to even, so a product ending
  // exactly in .5 goes to the even integer. margin_y is not scaled.
  const Spacing compact = resolve_layout("compact");
  EXPECT_EQ(compact.margin_x, 76);
  EXPECT_EQ(compact.dot_extra, 8);
  EXPECT_EQ(compact.note_gap, 34);
  EXPECT_EQ(compact.measure_gap, 19);
  EXPECT_EQ(compact.prolong_extra, 24);
  EXPECT_EQ(compact.lyric_h, 27);
  EXPECT_EQ(compact.chord_h, 24);
  EXPECT_EQ(compact.margin_y, 60);  // unscaled keys stay
  const Spacing loose = resolve_layout(" loose ");
  EXPECT_EQ(loose.measure_gap, 26);
  EXPECT_EQ(loose.lyric_h, 38);
  EXPECT_EQ(loose.prolong_extra, 34);
  EXPECT_EQ(loose.margin_x, 108);
  // No name, or a blank one, gives LAYOUT. Names are trimmed but case-sensitive, and the error
  // quotes the trimmed name.
  EXPECT_EQ(resolve_layout(std::nullopt), LAYOUT);
  EXPECT_EQ(resolve_layout("  "), LAYOUT);
  EXPECT_EQ(error_of([] { resolve_layout(" Compact "); }),
            "未知排版密度 'Compact'，可选：compact、standard、loose");
}

TEST(widths, note_slots_in_every_density) {
  struct Case {
    const char* note;
    double standard;
  };
  // Standard widths: a plain note takes note_gap (40), a sharp adds 18, and a dot adds dot_extra
  // (10). The first dash adds the full prolong_extra (28) and each later dash half of it, so 1--
  // is 40 + 28 + 14 = 82. Grace notes are narrower: 26, or 40 with a sharp.
  const Case cases[] = {{"1", 40}, {"#1", 58}, {"1--", 82}, {"1.", 50},
                        {"^1", 26}, {"^#1", 40}, {"1_-", 68}, {"0", 40}};
  for (const auto& c : cases) {
    const Spacing s = LAYOUT;
    EXPECT_EQ(detail::note_slot_width(*note(c.note), s.note_gap, s.prolong_extra, s.dot_extra),
              c.standard)
        << c.note;
  }
  // Grace slots never scale; dash room floors the scaled half.
  for (const char* d : {"compact", "standard", "loose"}) {
    const Spacing s = resolve_layout(d);
    EXPECT_EQ(detail::note_slot_width(*note("^#1"), s.note_gap, s.prolong_extra, s.dot_extra), 40);
  }
  // Each dash after the first adds half of prolong_extra, rounded down. 24 and 34 halve exactly,
  // while 30.8 gives 15.4, kept as 15.
  EXPECT_EQ(detail::note_slot_width(*note("1---"), 40, 24, 10), 40 + 24 + 12 + 12);
  EXPECT_EQ(detail::note_slot_width(*note("1--"), 40, 34, 10), 40 + 34 + 17);
  EXPECT_DOUBLE_EQ(detail::note_slot_width(*note("1--"), 40, 28 * 1.1, 10), 40 + 30.8 + 15);
  // An empty measure still takes one note_gap; four notes take 4 × 40 = 160.
  EXPECT_EQ(detail::measure_width(Measure{}, 40, 28), 40);
  EXPECT_EQ(detail::measure_width(measure("1 2 3 4"), 40, 28), 160);
  const auto line = fixture::plain_line(3);
  // Three 160 px measures, two 22 px gaps and 20 px more. An empty row is 0 wide.
  EXPECT_EQ(detail::row_content_width(row_of(line), 40, 22, 28), 3 * 160 + 2 * 22 + 20);
  EXPECT_EQ(detail::row_content_width({}, 40, 22, 28), 0);
}

TEST(line_breaking, badness_curve) {
  // row_badness(width, target) is 0 for an exact fit and climbs steeply as a row empties:
  // two-thirds full scores 100, half full 800. A row wider than the target is tolerated only a
  // little: 930 scores about 109 and 957.4 about 399. 957.45 returns no value, so such a row
  // cannot be used. A target of 0 scores 0.
  EXPECT_DOUBLE_EQ(*detail::row_badness(900, 900), 0);
  EXPECT_NEAR(*detail::row_badness(600, 900), 100, 1e-9);
  EXPECT_NEAR(*detail::row_badness(450, 900), 800, 1e-9);
  EXPECT_NEAR(*detail::row_badness(930, 900), 109.1, 0.05);
  EXPECT_NEAR(*detail::row_badness(957.4, 900), 399.3, 0.05);
  EXPECT_FALSE(detail::row_badness(957.45, 900));
  EXPECT_EQ(*detail::row_badness(10, 0), 0);
}

TEST(line_breaking, balances_rows_over_the_whole_score) {
  struct Case {
    std::vector<int> lines;
    Sizes rows;
  };
  // plain_line(n) has n four-note measures. Balancing spreads the measures evenly instead of
  // filling each row as far as it goes, so 12 becomes 4, 4, 4 and 9 becomes 5, 4. Source lines of
  // 3 or 6 join or split freely across their ends.
  const Case cases[] = {
      {{12}, {4, 4, 4}},     {{3, 3, 3, 3}, {4, 4, 4}}, {{6, 6}, {4, 4, 4}},
      {{7}, {4, 3}},         {{8}, {4, 4}},             {{9}, {5, 4}},
  };
  for (const auto& c : cases) {
    std::vector<ScoreLine> lines;
    for (int n : c.lines) lines.push_back(fixture::plain_line(n));
    EXPECT_EQ(row_sizes(layout_score(lines, 1080)), c.rows) << c.lines.size();
  }
}

TEST(line_breaking, hard_breaks_and_wide_measures) {
  // A 1200 px measure stands alone; the next one gets its own row.
  ScoreLine wide{measure("1 2 3 4 5 6 7 1 2 3 4 5 6 7 1 2 3 4 5 6 7 1 2 3 4 5 6 7 1 2"),
                 measure("1 2 3 4")};
  // Thirty notes at 40 px make 1200, more than a 1080 page can hold, so this measure is given a
  // row of its own.
  EXPECT_EQ(detail::measure_width(wide[0], 40, 28), 1200);
  EXPECT_EQ(row_sizes(layout_score({wide}, 1080)), (Sizes{1, 1}));

  // A measure opening a repeat starts a row; ":|" ending a source line ends one.
  std::vector<ScoreLine> rep{{measure("1 2 3 4"), measure("1 2 3 4", "|", true),
                              measure("1 2 3 4")}};
  EXPECT_EQ(row_sizes(layout_score(rep, 1080)), (Sizes{1, 2}));
  std::vector<ScoreLine> end{{measure("1 2 3 4"), measure("1 2 3 4", ":|")},
                             {measure("1 2 3 4"), measure("1 2 3 4")}};
  EXPECT_EQ(row_sizes(layout_score(end, 1080)), (Sizes{2, 2}));
  std::vector<ScoreLine> fin{{measure("1 2 3 4"), measure("1 2 3 4", "||")},
                             {measure("1 2 3 4"), measure("1 2 3 4")}};
  EXPECT_EQ(row_sizes(layout_score(fin, 1080)), (Sizes{2, 2}));
  // ":|" inside a source line forces nothing: short lines join across it.
  std::vector<ScoreLine> mid{{measure("1 2 3 4", ":|"), measure("1 2 3 4")},
                             {measure("1 2 3 4"), measure("1 2 3 4")}};
  EXPECT_EQ(row_sizes(layout_score(mid, 1080)), (Sizes{4}));

  // hard holds the index of the measure that opens the repeat. soft holds every index where a row
  // may end: that same repeat start, and 3, the end of the only source line.
  const auto points = detail::split_points(rep);
  EXPECT_EQ(points.hard, (std::set<int>{1}));
  EXPECT_EQ(points.soft, (std::set<int>{1, 3}));
}

TEST(line_breaking, without_width_every_source_line_is_a_row) {
  const auto lines = fixture::plain_lines({30, 1, 2});
  // With no width the breaker keeps each source line as one row, however long. An empty score
  // gives no rows.
  EXPECT_EQ(row_sizes(layout_score(lines, std::nullopt)), (Sizes{30, 1, 2}));
  EXPECT_TRUE(layout_score({}, 1080).empty());
  const auto all = detail::split_points(lines).measures;
  // wrap_measures works on the flat list of all 33 measures and fits five per 900 px row.
  EXPECT_EQ(row_sizes(wrap_measures(all, 900)), (Sizes{5, 5, 5, 5, 5, 5, 3}));
  EXPECT_EQ(row_sizes(wrap_measures(all, std::nullopt)), (Sizes{33}));
  // Greedy breaking also puts five measures per row, but it does not join the 1- and 2-measure
  // lines that balancing would merge.
  LayoutScoreOptions greedy;
  greedy.balance = false;
  EXPECT_EQ(row_sizes(layout_score(lines, 1080, greedy)), (Sizes{5, 5, 5, 5, 5, 5, 1, 2}));
}

TEST(justification, extent_scale_and_limits) {
  const auto four = fixture::plain_line(4);
  const Row row = row_of(four);
  // Every bar stands 4 px after its measure.
  EXPECT_EQ(detail::row_extent(row, 40, 22, 28), 4 * 164 + 3 * 22);
  // The last row gets 8 px more, unless the score ends with a final bar. An empty row has extent
  // 0.
  EXPECT_EQ(detail::row_extent(row, 40, 22, 28, {.is_last_row = true}), 4 * 164 + 3 * 22 + 8);
  EXPECT_EQ(detail::row_extent(row, 40, 22, 28, {.is_last_row = true, .has_final_bar = true}),
            4 * 164 + 3 * 22);
  EXPECT_EQ(detail::row_extent({}, 40, 22, 28), 0);
  ScoreLine rep{measure("1 2 3 4", ":|"), measure("1 2 3 4", "||")};
  // A repeat end takes its lead before the thin line and its line gap after it.
  EXPECT_EQ(detail::row_extent(row_of(rep), 40, 22, 28), 164 + 6 + 7 + 22 + 164 + 8);

  // natural is this row's extent: 4 × 164 + 3 × 22 = 722.
  const double natural = 722;
  EXPECT_NEAR(detail::justify_scale(row, natural / 1.05, 40, 22, 28), 1 / 1.05, 1e-9);
  // Shrinking by 1/1.05 is allowed, but shrinking by 1/1.07 is not, and the scale stays 1. A
  // target over twice the natural width is not stretched. A target of 900 stretches by 900 / 722 ≈
  // 1.247. A one-measure row or a target of 0 keeps the scale at 1.
  EXPECT_EQ(detail::justify_scale(row, natural / 1.07, 40, 22, 28), 1.0);
  EXPECT_EQ(detail::justify_scale(row, natural * 2.01, 40, 22, 28), 1.0);  // under half full
  EXPECT_NEAR(detail::justify_scale(row, 900, 40, 22, 28), 900 / natural, 1e-9);
  const ScoreLine one{measure("1 2 3 4")};
  EXPECT_EQ(detail::justify_scale(row_of(one), 900, 40, 22, 28), 1.0);
  EXPECT_EQ(detail::justify_scale(row, 0, 40, 22, 28), 1.0);
}

// The breaker and the justification measure a row the same way, so no row the breaker puts
// together is left too wide for the page (only a lone measure may overhang).
TEST(justification, every_broken_row_fits_the_page) {
  const char* shapes[] = {"#1 #2 #3 #4", "1--- 2", "^#1 #5'. 6_ 7_", "1 ^2 ^#3 4 5",
                          "#4'-- #5'", "1@ 2@ 3@ 4", "#1 #2 #3 #4 #5 #6", "1. 2_ 3--"};
  const char* bars[] = {"|", "|", ":|", "|", "|", "||", "|", "|"};
  for (const char* density : {"compact", "standard", "loose"}) {
    const Spacing s = resolve_layout(density);
    for (int page_width : {600, 800, 1080, 1920}) {
      std::vector<ScoreLine> lines;
      // Six source lines of 7 to 12 measures mix eight shapes through (k * 5 + l * 3) % 8, with
      // repeat starts wherever (k + l) % 9 == 4. They are broken at four page widths in each
      // density.
      for (int l = 0; l < 6; ++l) {
        ScoreLine line;
        for (int k = 0; k < 7 + l; ++k) {
          const int pick = (k * 5 + l * 3) % 8;
          line.push_back(measure(shapes[pick], bars[pick], (k + l) % 9 == 4));
        }
        lines.push_back(std::move(line));
      }
      const auto rows = layout_score(lines, page_width,
                                     {.note_gap = double(s.note_gap),
                                      .measure_gap = double(s.measure_gap),
                                      .prolong_extra = double(s.prolong_extra),
                                      .margin_x = double(s.margin_x),
                                      .dot_extra = double(s.dot_extra)});
      // The final-bar flag changes the last row's extent, so it is gathered over every row before
      // any row is measured.
      bool final_bar = false;
      for (const auto& r : rows)
        for (const Measure* m : r) final_bar |= m->bar_after == "||";
      // The usable width is the page width minus both side margins. Rows of one measure are
      // skipped, since a lone measure may overhang.
      const double target = page_width - 2.0 * s.margin_x;
      for (std::size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].size() < 2) continue;
        const bool last = i + 1 == rows.size();
        const double scale = detail::justify_scale(rows[i], target, s.note_gap, s.measure_gap,
                                                   s.prolong_extra, last, final_bar, s.dot_extra);
        const double ext = detail::row_extent(rows[i], s.note_gap, s.measure_gap, s.prolong_extra,
                                              {scale, last, final_bar, double(s.dot_extra)});
        EXPECT_LE(ext, target + 1e-6) << density << " " << page_width << " row " << i;
        EXPECT_GE(scale, JUSTIFY_MIN_SCALE);
      }
    }
  }
}

TEST(row_metrics, vertical_geometry_of_typical_rows) {
  const Style style;
  auto metrics = [&](ScoreLine line, MeasureRowOptions o = {}) {
    // measure_row reads the row's measures through pointers, so each line is kept alive in a
    // static vector for the whole test.
    static std::vector<ScoreLine> keep;
    keep.push_back(std::move(line));
    return measure_row(row_of(keep.back()), style, o);
  };
  // A plain row is ascent 30 + ink_bottom 44 + 26 px of clearance = pitch 100, and every case
  // below keeps the same sum. A chord raises ascent by 28 to 58 (pitch 128). One verse lowers
  // ink_bottom by 32 to 76 (pitch 132). Harmonica marks deepen it to 116 (pitch 172).
  const RowMetrics plain = metrics({measure("1 2 3 4")});
  EXPECT_EQ(plain.ascent, 30);
  EXPECT_EQ(plain.ink_top, 24);
  EXPECT_EQ(plain.ink_bottom, 44);
  EXPECT_EQ(plain.pitch, 100);
  EXPECT_EQ(plain.low_dot_offset, 52);
  EXPECT_EQ(plain.high_dot_offset, -5);
  EXPECT_EQ(plain.lyric_y_offset, 48);
  EXPECT_EQ(plain.breath_y_offset, 0);
  EXPECT_EQ(plain.width, 164);

  EXPECT_EQ(metrics({measure("1' 2 3 4")}).ink_top, 18.5);
  EXPECT_EQ(metrics({measure("1'' 2 3 4")}).ink_top, 28.5);
  // Two high dots give an ascent of 40, so the pitch is 40 + 44 + 26 = 110.
  EXPECT_EQ(metrics({measure("1'' 2 3 4")}).pitch, 110);

  Measure chord = measure("1 2 3 4");
  chord.chord = "C";
  const RowMetrics c = metrics({chord});
  EXPECT_EQ(c.ascent, 58);
  EXPECT_GE(c.ink_top, 36);
  EXPECT_EQ(c.pitch, 128);
  EXPECT_TRUE(c.has_chord);

  Measure lyric = measure("1 2 3 4");
  lyric.notes[0]->lyrics = {"啊"};
  const RowMetrics l = metrics({lyric});
  EXPECT_EQ(l.ink_bottom, 76);
  EXPECT_EQ(l.pitch, 132);

  // Underlines push the low dots, ink_bottom and lyrics down, and the pitch is 30 + 62 + 26 = 118.
  const RowMetrics u = metrics({measure("1__ 2__ 3_ 4")});
  EXPECT_EQ(u.low_dot_offset, 64);
  EXPECT_EQ(u.high_dot_offset, -17);
  EXPECT_EQ(u.ink_bottom, 62);
  EXPECT_EQ(u.pitch, 118);
  EXPECT_EQ(u.lyric_y_offset, 78);

  const RowMetrics a = metrics({measure("1 2 3 4")}, {.harmonica_mode = true});
  EXPECT_EQ(a.breath_y_offset, 58.5);
  EXPECT_EQ(a.ink_bottom, 116);
  EXPECT_EQ(a.pitch, 172);
  EXPECT_EQ(a.lyric_y_offset, 101.5);

  const RowMetrics hs = metrics({measure("#1' 2")});
  // A sharp on a high note takes the same 58 ascent as a chord, so the pitch is 58 + 44 + 26 =
  // 128.
  EXPECT_EQ(hs.pitch, 128);
  EXPECT_EQ(hs.ink_top, -(-5 - 3.5 - 12 - 29 + 5 - 10));
}

// A row's bar lines and marks above the digits stay inside its own band, so the bars of two
// rows never join into one line, in paged renders too.
TEST(row_metrics, marks_above_the_digits_stay_below_the_row_top) {
  const Style style;
  // Each shape is measured with and without a chord. Ink above the digits must stay within ascent,
  // and ink below within pitch minus ascent.
  for (const char* notes : {"1 2", "1' 2", "1'' 2", "#1' 2", "#1'' 2", "#5' ^1'' 3"}) {
    Measure chord = measure(notes);
    chord.chord = "G7";
    for (const Measure& m : {measure(notes), chord}) {
      const ScoreLine line{m};
      const RowMetrics r = measure_row(row_of(line), style);
      EXPECT_LE(r.ink_top, r.ascent) << notes;
      EXPECT_GE(r.pitch - r.ascent, r.ink_bottom) << notes;
    }
  }
  const ScoreLine high2{measure("1'' 2")};
  EXPECT_EQ(measure_row(row_of(high2), style).ascent, 40);
  const ScoreLine sharp{measure("#1' 2")};
  EXPECT_EQ(measure_row(row_of(sharp), style).ascent, 58);
}

TEST(row_metrics, long_images_reserve_the_whole_score_slots) {
  Measure chord = measure("1 2");
  chord.chord = "Am";
  Measure lyric = measure("#3' 4");
  lyric.notes[0]->lyrics = {"", "二"};
  // The score holds a chord, a sharp high note, two verses (the empty first verse still counts)
  // and the three underlines of 1___. RowScope::of gathers all of these across every line.
  const std::vector<ScoreLine> lines{{measure("1 2")}, {chord}, {lyric}, {measure("1___")}};
  const RowScope scope = RowScope::of(lines);
  EXPECT_EQ(scope, (RowScope{true, true, 2, 3}));
  const Style style;
  const RowMetrics paged = measure_row(row_of(lines[0]), style);
  // Given the scope, a plain row reserves room for everything the score contains. Without it, the
  // row is measured from its own notes only.
  const RowMetrics longer = measure_row(row_of(lines[0]), style, {.scope = scope});
  EXPECT_EQ(paged.pitch, 100);
  // The verses sit below three underline levels; the bars reach them and the row keeps
  // its clearance below the bars.
  EXPECT_EQ(longer.ink_bottom, 69 + 14 - 4 + 2 * 32);
  // Here ink_bottom is 69 + 14 − 4 + 64 = 143 and ascent is 86, so the pitch is 86 + 143 + 26 =
  // 255.
  EXPECT_EQ(longer.pitch, longer.ascent + longer.ink_bottom + 26);
  EXPECT_EQ(longer.ascent, 30 + 28 + 28);  // chord slot and high-sharp room above the digits
  EXPECT_FALSE(longer.has_chord);  // own content whatever the scope
  EXPECT_EQ(longer.verse_count, 0);
}

TEST(pagination, fills_pages_and_moves_one_row_to_a_lone_last_page) {
  auto rows_of = [](std::initializer_list<double> pitches) {
    std::vector<RowMetrics> rows;
    for (double p : pitches) rows.push_back(RowMetrics{.pitch = p});
    return rows;
  };
  auto shape = [](const std::vector<std::vector<RowMetrics>>& pages) {
    Sizes out;
    for (const auto& p : pages) out.push_back(p.size());
    return out;
  };
  // Rows fill a page while their pitches fit the room. A last page left with one row takes a row
  // from the page before if both still fit, so four rows of 100 in 300 become 2, 2. In the second
  // case 100 + 250 would overflow, so 3, 1 stays.
  EXPECT_EQ(shape(paginate_rows(rows_of({100, 100, 100, 100}), 300)), (Sizes{2, 2}));
  EXPECT_EQ(shape(paginate_rows(rows_of({100, 100, 100, 250}), 300)), (Sizes{3, 1}));
  // 0.1 + 0.2 + 299.7 must count as a full 300 despite floating-point rounding. A row taller than
  // the room still gets a page of its own.
  EXPECT_EQ(shape(paginate_rows(rows_of({0.1, 0.2, 299.7}), 300)), (Sizes{3}));
  EXPECT_EQ(shape(paginate_rows(rows_of({500}), 300)), (Sizes{1}));
  EXPECT_EQ(shape(paginate_rows({}, 300)), Sizes{});
  // Zero or negative room is rejected even when there are no rows.
  EXPECT_EQ(error_of([] { paginate_rows({}, 0); }), "分页可用高度必须为正数");
  EXPECT_EQ(error_of([&] { paginate_rows(rows_of({100}), -5); }), "分页可用高度必须为正数");
  // Filling in order gives 100 + 90 + 80 = 270, then 70 alone. Moving the 80 makes pages of 190
  // and 150.
  const auto moved = paginate_rows(rows_of({100, 90, 80, 70}), 280);
  EXPECT_EQ(shape(moved), (Sizes{2, 2}));
  EXPECT_EQ(moved[1][0].pitch, 80);
}

// A page reserves the legend's block; a row taller than a page's room gets the legend a page
// of its own, and the last row's ink pushes the legend's rule down (a long image grows) or a
// single page's rows up into their spare height.
TEST(pagination, pages_leave_the_legend_its_block_and_its_rule_clear) {
  using detail::Annotation;
  const Spacing L = LAYOUT;
  const PageSpec long_image = resolve_page_spec(std::nullopt, std::nullopt);
  const PageSpec page = resolve_page_spec(PageSize{1080, 1920}, "paged");

  // Wrapped lines add a step each; a page's foot keeps the side margin under the lowest ink.
  EXPECT_EQ(detail::legend_space(long_image, L, Annotation::delta, 2, 1, 20).block, 56 + 28);
  EXPECT_EQ(detail::legend_space(long_image, L, Annotation::off, 4, 4, 20).foot, 0);
  // A fourth argument of 6 gives five 28 px steps. So foot = 90 + 140 + the 20.2 rounded up to 21
  // = 251, and block = ceil(251 + 16 + 12 − 24) = 255.
  const auto paged = detail::legend_space(page, L, Annotation::off, 6, 4, 20.2);
  EXPECT_EQ(paged.foot, 90 + 5 * 28 + 21);
  EXPECT_EQ(paged.block, std::ceil(paged.foot + 16 + 12 - 24));
  EXPECT_EQ(detail::legend_space(page, L, Annotation::harmonica, 1, 1, 20).block, 160);

  const detail::LegendSpace legend{Annotation::off, 4, 130, 0};
  const detail::PlanWidths widths{.legend = 600, .natural = 800, .ink = 700};
  auto rows_of = [](std::initializer_list<double> pitches) {
    std::vector<RowMetrics> rows;
    for (double p : pitches) rows.push_back(RowMetrics{.ascent = 30, .pitch = p});
    return rows;
  };
  using Pages = std::vector<std::pair<std::size_t, std::size_t>>;
  // Room is the page height minus 344 here: 600 leaves 256, and a page 344 high leaves 0, which is
  // rejected.
  const PageSpec short_page = resolve_page_spec(PageSize{1080, 600}, "paged");  // room 256
  // A 300 row overflows the room, so the legend goes to a second page whose pair {1, 1} takes no
  // row. A 250 row shares its page with the legend.
  const auto tall = detail::plan_pages(short_page, L, rows_of({300}), legend, widths, 44);
  EXPECT_EQ(tall.pages, (Pages{{0, 1}, {1, 1}}));
  EXPECT_EQ(tall.offset, 0);
  EXPECT_EQ(detail::plan_pages(short_page, L, rows_of({250}), legend, widths, 44).pages, (Pages{{0, 1}}));
  EXPECT_EQ(error_of([&] { detail::plan_pages(resolve_page_spec(PageSize{1080, 344}, "paged"), L, rows_of({100}),
                                              legend, widths, 44); }),
            "分页可用高度必须为正数");

  // Long: 60 + 130 + 100 + 130 high, the legend's first line 20 + 4 steps above the foot;
  // its rule 16 above that keeps 12 px under the last row's ink.
  struct Case {
    double depth;
    int canvas_h;
    double legend_y;
  };
  // Past 40, the last argument lowers the legend and grows the canvas by the excess, rounded up:
  // 44 adds 4 and 50.5 adds 11. The canvas takes the natural width, 800, which is wider than the
  // legend's 600.
  for (const Case c : {Case{40, 420, 288}, Case{44, 424, 292}, Case{50.5, 431, 299}}) {
    const auto plan = detail::plan_pages(long_image, L, rows_of({100}), legend, widths, c.depth);
    EXPECT_EQ(plan.canvas_w, 800) << c.depth;
    EXPECT_EQ(plan.canvas_h, c.canvas_h) << c.depth;
    EXPECT_EQ(plan.legend_y, c.legend_y) << c.depth;
  }
  // One page: moved down by 18 % of the spare height, and up again as far as the rule needs.
  const auto roomy = detail::plan_pages(page, L, rows_of({100}), legend, widths, 44);
  EXPECT_EQ(roomy.offset, std::trunc((1920 - 420) * 0.18));
  EXPECT_EQ(roomy.canvas_h, 1920);
  EXPECT_EQ(detail::plan_pages(page, L, rows_of({100}), legend, widths, 1300).offset, roomy.offset - 30);
}

// Fonts differ in how far below the ascender line their digits sit; bars still reach past
// the digits on both sides and lyrics start below them.
TEST(row_metrics, bars_enclose_the_digits_of_any_font) {
  // The boxes differ in where the digits' top and bottom fall. ink_top tracks the top, 31 px above
  // it, so a top of 7 gives the plain row's 24. ink_bottom stays at least 4 px below the digits'
  // bottom, and lyrics start 8 px below it.
  for (GlyphBox digits : {GlyphBox{6, 7, 28, 40}, GlyphBox{1, 17.7, 20, 47.5}, GlyphBox{2, 3, 20, 30}}) {
    Style style;
    style.num_bbox = digits;
    const ScoreLine line{measure("1 2 3 4")};
    for (bool marks : {false, true}) {
      const RowMetrics r = measure_row(row_of(line), style, {.harmonica_mode = marks});
      EXPECT_EQ(-r.ink_top, digits.top - 31) << digits.top;
      EXPECT_GE(r.ink_bottom, digits.bottom + 4) << digits.bottom;
      if (!marks) {
        EXPECT_EQ(r.lyric_y_offset, digits.bottom + 8);
      }
    }
    // Two verses under deep underlines: the verses end inside the bars, the bars inside the row.
    Measure sung = measure("1__ 2__ 3_ 4_ 5");
    sung.notes[0]->lyrics = {"一", "二"};
    const ScoreLine line2{sung};
    for (bool marks : {false, true}) {
      const RowMetrics r = measure_row(row_of(line2), style, {.harmonica_mode = marks});
      // The two verses, ending 4 px short of their last lyric_h, must finish within the bars, and
      // the bars plus 26 px of clearance must fit within the pitch.
      EXPECT_LE(r.lyric_y_offset + 2 * style.layout.lyric_h - 4, r.ink_bottom) << digits.bottom;
      EXPECT_LE(r.ascent + r.ink_bottom + 26, r.pitch) << digits.bottom;
    }
  }
}
