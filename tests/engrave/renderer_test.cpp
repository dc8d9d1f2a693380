#include "numbra/engrave/renderer_internal.h"

// GCC 12 warns falsely about assigning to a std::optional<std::string> member.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>

#include "numbra/score/parser.h"
#include "numbra/support/text.h"
#include "tests/fixtures/fake_font.h"
#include "tests/fixtures/score_fixture.h"
#include "tests/fixtures/test_support.h"

using namespace numbra;
using fixture::measure;
using test_support::error_of;
using imaging::DrawOp;
using imaging::DisplayList;

namespace {

const ThemeColours WHITE{"#ffffff", "#000000", "#000000"};
const ThemeColours BLACK{"#000000", "#ffffff", "#ffffff"};
const ThemeColours MARKED{"#102030", "#aa0000", "#00bb00"};  // fg and muted told apart

const detail::RenderFonts& fonts() {
  static const detail::RenderFonts f = fixture::fake_fonts();
  return f;
}

std::vector<DisplayList> pages_of(const std::vector<ScoreLine>& lines, const RenderOptions& o = {},
                                  const ThemeColours& theme = WHITE) {
  return detail::record_pages(lines, theme, o, fonts());
}

std::vector<const DrawOp*> texts(const DisplayList& page, std::string_view text) {
  std::vector<const DrawOp*> out;
  for (const auto& op : page.ops())
    if (op.kind == DrawOp::Text && op.text == text) out.push_back(&op);
  return out;
}

std::vector<const DrawOp*> texts_sized(const DisplayList& page, std::string_view text, double size) {
  std::vector<const DrawOp*> out;
  for (const DrawOp* op : texts(page, text))
    if (op->font->size() == size) out.push_back(op);
  return out;
}

std::vector<const DrawOp*> lines_of_width(const DisplayList& page, double width) {
  std::vector<const DrawOp*> out;
  for (const auto& op : page.ops())
    if (op.kind == DrawOp::Line && op.width == width) out.push_back(&op);
  return out;
}

// Vertical lines (bar lines) at x, any stroke.
std::vector<const DrawOp*> vlines_at(const DisplayList& page, double x) {
  std::vector<const DrawOp*> out;
  for (const auto& op : page.ops())
    if (op.kind == DrawOp::Line && op.points.size() == 2 && op.points[0].x == op.points[1].x &&
        std::abs(op.points[0].x - x) < 1e-9)
      out.push_back(&op);
  return out;
}

std::vector<ScoreLine> plain(int lines, int measures) {
  std::vector<ScoreLine> out;
  for (int i = 0; i < lines; ++i) out.push_back(fixture::plain_line(measures));
  return out;
}

}  // namespace

TEST(renderer_primitives, key_parts_and_annotation_modes) {
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(detail::key_accidental_parts(" bE "), (P{"♭", "E"}));
  EXPECT_EQ(detail::key_accidental_parts("#F"), (P{"♯", "F"}));
  EXPECT_EQ(detail::key_accidental_parts("b"), (P{"", "b"}));
  EXPECT_EQ(detail::key_accidental_parts("Bb"), (P{"", "Bb"}));
  EXPECT_EQ(detail::key_accidental_parts("  "), (P{"", ""}));
  EXPECT_EQ(detail::resolve_render_annotation_mode(" ", true), "harmonica");
  EXPECT_EQ(detail::resolve_render_annotation_mode(std::nullopt, false), "off");
  EXPECT_EQ(detail::resolve_render_annotation_mode(" delta ", true), "delta");
  EXPECT_EQ(error_of([] { detail::resolve_render_annotation_mode("Harmonica", false); }),
            "未知标注类型 'Harmonica'，可选：off、harmonica、delta");
}

TEST(renderer_primitives, legend_lines_and_widths) {
  const auto off = legend_lines_for("off");
  ASSERT_EQ(off.size(), 4u);
  EXPECT_EQ(off[0], "说明：# = 升半音　　| = 小节线　　|| = 终止线　　· = 附点");
  EXPECT_EQ(off[3], "{} = 三连音 　　|: :| = 反复 　　^1 = 倚音 　　0 = 休止");
  const auto harmonica = legend_lines_for("harmonica", "diatonic");
  ASSERT_EQ(harmonica.size(), 5u);
  EXPECT_EQ(harmonica[4],
            "口琴（十孔全音阶 C）：4↑ = 第 4 孔吹　3↓ = 第 3 孔吸　? = 十孔无此音（需压音/换把位）");
  EXPECT_EQ(legend_lines_for("delta"), std::vector<std::string>{std::string(DELTA_HARMONICA_LEGEND)});
  EXPECT_THROW(legend_lines_for("harmonica", "kazoo"), ValueError);

  const fixture::FakeFont font(22);
  const double one = font.advance("1");
  EXPECT_DOUBLE_EQ(detail::legend_text_width(font, "a1'b"), font.advance("ab") + one);
  DisplayList list(100, 100, {});
  detail::draw_legend_text(list, 10, 50, "x1'y", font, {1, 2, 3});
  // "x", then a digit 1 with a dot above it, then "y".
  ASSERT_EQ(list.ops().size(), 4u);
  EXPECT_EQ(list.ops()[1].text, "1");
  EXPECT_DOUBLE_EQ(list.ops()[1].points[0].x, 10 + one);
  const auto& dot = list.ops()[2];
  EXPECT_EQ(dot.kind, DrawOp::Ellipse);
  const double r = std::max(1.6, 22 * 0.09);
  EXPECT_DOUBLE_EQ((dot.box.top + dot.box.bottom) / 2, 50 + font.ink_box("1").top - r - 4);
  EXPECT_DOUBLE_EQ(list.ops()[3].points[0].x, 10 + 2 * one);
}

// A legend line wider than its room breaks after its gaps, or between characters where a
// part alone is too wide; no line is wider than the room, nothing is lost but the blanks at
// the breaks, and a high 1 is never split from its mark.
TEST(renderer_primitives, legend_lines_wrap_into_their_room) {
  const fixture::FakeFont font(22);
  const auto squeeze = [](const std::string& s) {
    std::string out;
    for (char32_t c : text::to_u32(s))
      if (!text::is_space(c)) out += text::to_utf8(c);
    return out;
  };
  std::vector<std::string> all = legend_lines_for("harmonica");
  all.push_back(std::string(DELTA_HARMONICA_LEGEND));
  for (const std::string& line : all) {
    const double whole = detail::legend_text_width(font, line);
    EXPECT_EQ(detail::wrap_legend_line(font, line, whole), std::vector<std::string>{line});
    for (const double room : {whole * 0.6, whole * 0.3, 60.0, 10.0}) {
      const auto parts = detail::wrap_legend_line(font, line, room);
      EXPECT_GT(parts.size(), 1u) << line << " in " << room;
      std::string joined;
      for (const auto& part : parts) {
        EXPECT_FALSE(part.empty());
        // Only a single character may overhang a room narrower than itself.
        if (text::length(part) > 2) {
          EXPECT_LE(detail::legend_text_width(font, part), room) << part;
        }
        EXPECT_FALSE(part.starts_with("'")) << part;  // the "'" of a high 1 stays with it
        joined += part;
      }
      EXPECT_EQ(squeeze(joined), squeeze(line)) << room;
    }
  }
  // The breaks fall after the gaps between entries while the entries fit.
  const auto two = detail::wrap_legend_line(font, std::string(BASE_LEGEND_LINES[0]),
                                            detail::legend_text_width(font, BASE_LEGEND_LINES[0]) * 0.7);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_TRUE(two[1].starts_with("|| = 终止线") || two[1].starts_with("| = 小节线")) << two[1];
}

TEST(renderer_primitives, tie_arcs_rise_with_their_length) {
  auto rise = [](double len) {
    DisplayList list(10, 10, {});
    detail::draw_tie_arc(list, 0, len, 100, {});
    if (list.ops().empty()) return -1.0;
    return 100 - list.ops()[0].points[2].y;
  };
  EXPECT_EQ(rise(4), -1.0);
  EXPECT_DOUBLE_EQ(rise(50), 8);
  EXPECT_DOUBLE_EQ(rise(100), 12);
  EXPECT_DOUBLE_EQ(rise(200), 14);
}

TEST(renderer_primitives, half_ties_stay_open_at_the_line_break) {
  // A tie over a line break leaves the row at the crest of its arc; drawn with both ends down
  // it would read as a lone slur over one note.
  for (bool outgoing : {true, false}) {
    DisplayList list(10, 10, {});
    detail::draw_half_tie_arc(list, 0, 20, 100, outgoing, {});
    ASSERT_EQ(list.ops().size(), 1u);
    const auto& pts = list.ops()[0].points;
    ASSERT_EQ(pts.size(), 5u);
    EXPECT_DOUBLE_EQ(pts.front().x, 0);
    EXPECT_DOUBLE_EQ(pts.back().x, 20);
    const double note_end = outgoing ? pts.front().y : pts.back().y;
    const double open_end = outgoing ? pts.back().y : pts.front().y;
    EXPECT_DOUBLE_EQ(note_end, 100) << outgoing;
    EXPECT_DOUBLE_EQ(open_end, 100 - 8) << outgoing;  // the crest of a 40 px tie
    for (std::size_t i = 1; i < pts.size(); ++i)
      EXPECT_EQ(pts[i].y < pts[i - 1].y, outgoing) << "half ties rise towards the break";
  }
}

TEST(renderer_primitives, underline_runs_break_at_beam_breaks_and_shallower_notes) {
  auto runs = [](std::vector<detail::UnderlineSlot> slots) {
    DisplayList list(10, 10, {});
    detail::draw_underlines(list, slots, 100, 40, 4, 5, {});
    std::vector<std::tuple<double, double, double>> out;  // (y, left, right)
    for (const auto& op : list.ops()) out.emplace_back(op.points[0].y, op.points[0].x, op.points[1].x);
    return out;
  };
  using R = std::vector<std::tuple<double, double, double>>;
  // "2__2_ 3__3_" with a beam break before the second pair.
  EXPECT_EQ(runs({{0, 10, 2}, {20, 30, 1}, {40, 50, 2, true}, {60, 70, 1}}),
            (R{{144, -1, 31}, {144, 39, 71}, {149, -1, 11}, {149, 39, 51}}));
  // One underline between two double ones breaks the second level.
  EXPECT_EQ(runs({{0, 10, 2}, {20, 30, 1}, {40, 50, 2}}),
            (R{{144, -1, 51}, {149, -1, 11}, {149, 39, 51}}));
  EXPECT_TRUE(runs({{0, 10, 0}}).empty());
}

TEST(renderer_primitives, stacked_time_signature_and_marks) {
  const fixture::FakeFont font(18);
  DisplayList list(10, 10, {});
  EXPECT_DOUBLE_EQ(detail::draw_stacked_time_sig(list, 5, 50, "6/8", {}, font), font.advance("6"));
  ASSERT_EQ(list.ops().size(), 2u);
  EXPECT_EQ(list.ops()[0].anchor, "lb");
  EXPECT_DOUBLE_EQ(list.ops()[0].points[0].y, 50 - 3);
  EXPECT_EQ(list.ops()[1].anchor, "lt");
  EXPECT_DOUBLE_EQ(list.ops()[1].points[0].y, 50 + 3);
  DisplayList split(10, 10, {});
  detail::draw_stacked_time_sig(split, 0, 50, "3/4/8", {}, font);
  EXPECT_EQ(split.ops()[1].text, "4/8");
  DisplayList whole(10, 10, {});
  EXPECT_DOUBLE_EQ(detail::draw_stacked_time_sig(whole, 0, 50, "C", {}, font), font.advance("C"));
  EXPECT_EQ(whole.ops()[0].anchor, "lm");
  DisplayList none(10, 10, {});
  EXPECT_EQ(detail::draw_stacked_time_sig(none, 0, 50, " ", {}, font), 0);

  const fixture::FakeFont mark(28), hole(20);
  DisplayList tremolo(10, 10, {});
  detail::draw_harmonica_slot(tremolo, HarmonicaSlot{std::nullopt, "↑", true}, 100, 50, mark, hole, 3, {});
  ASSERT_EQ(tremolo.ops().size(), 1u);
  EXPECT_DOUBLE_EQ(tremolo.ops()[0].points[0].x, 100 - mark.advance("↑") / 2);
  DisplayList unplayable(10, 10, {});
  detail::draw_harmonica_slot(unplayable, UNPLAYABLE, 100, 50, mark, hole, 3, {});
  EXPECT_EQ(unplayable.ops()[0].text, "?");
  DisplayList holed(10, 10, {});
  detail::draw_harmonica_slot(holed, HarmonicaSlot{10, "↓", true}, 100, 50, mark, hole, 3, {});
  ASSERT_EQ(holed.ops().size(), 2u);
  // Hole and arrow stand 2 px apart by their ink, the pair's ink centred on the note.
  const auto hole_ink = hole.ink_box("10"), arrow_ink = mark.ink_box("↓");
  const double left = 100 - (hole_ink.width() + 2 + arrow_ink.width()) / 2;
  EXPECT_DOUBLE_EQ(holed.ops()[0].points[0].x + hole_ink.left, left);
  EXPECT_DOUBLE_EQ(holed.ops()[0].points[0].y, 53);
  EXPECT_DOUBLE_EQ(holed.ops()[1].points[0].x + arrow_ink.left, left + hole_ink.width() + 2);
}

TEST(renderer, empty_score_renders_header_one_empty_row_and_legend) {
  const auto pages = pages_of({});
  ASSERT_EQ(pages.size(), 1u);
  const auto& page = pages[0];
  // The legend's rule keeps 12 px under the row's bars (8 px short in the block alone).
  EXPECT_EQ(page.height(), 60 + 130 + 100 + 130 + 4);
  EXPECT_EQ(texts(page, "简  谱").size(), 1u);
  ASSERT_EQ(texts(page, "1").size(), 1u);  // the row number
  EXPECT_EQ(texts(page, "1")[0]->points[0].x, 36);
  EXPECT_EQ(vlines_at(page, 90 - 12).size(), 1u);  // the opening bar line
  EXPECT_EQ(texts(page, legend_lines_for("off")[0]).size(), 1u);
  const fixture::FakeFont legend(22);
  double legend_w = 0;
  for (const auto& l : legend_lines_for("off")) legend_w = std::max(legend_w, detail::legend_text_width(legend, l));
  EXPECT_EQ(page.width(), int(180 + legend_w + 20));
}

TEST(renderer, header_lines_keep_clear_of_a_wide_title) {
  auto ink = [](const DrawOp* op) {
    const auto b = op->font->ink_box(op->text, op->anchor.empty() ? "la" : op->anchor);
    return imaging::Box{op->points[0].x + b.left, op->points[0].y + b.top, op->points[0].x + b.right,
                        op->points[0].y + b.bottom};
  };
  auto overlaps = [](const imaging::Box& a, const imaging::Box& b) {
    return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
  };
  struct Case {
    const char* title;
    bool pushed_down;
  };
  // A short title leaves the lines beside it; a drafted title reaching the margin pushes them.
  for (const Case c : {Case{"歌", false}, Case{"一首从录音里转出来的曲子（音频初稿）", true}}) {
    RenderOptions o;
    o.page = Page{"9:16"};
    o.song_title = c.title;
    o.key = "bE";
    o.time_signature = "4/4";
    o.bpm = 144;
    const auto pages = pages_of({{measure("1 2 3 4")}}, o);
    ASSERT_EQ(texts(pages[0], c.title).size(), 1u);
    const auto title = ink(texts(pages[0], c.title)[0]);
    ASSERT_EQ(texts(pages[0], "♩").size(), 1u);
    ASSERT_EQ(texts(pages[0], " = 144").size(), 1u);
    ASSERT_EQ(texts(pages[0], "1 = ").size(), 1u);
    for (const char* line : {"♩", " = 144", "1 = "}) {
      EXPECT_FALSE(overlaps(ink(texts(pages[0], line)[0]), title)) << c.title << " / " << line;
    }
    const double tempo_bottom = texts(pages[0], "♩")[0]->points[0].y;
    EXPECT_EQ(tempo_bottom > title.bottom, c.pushed_down) << c.title;
    if (!c.pushed_down) {
      EXPECT_DOUBLE_EQ(tempo_bottom, title.bottom);
    }
    // Pushed or not, the header stays above the first row's top.
    EXPECT_LT(tempo_bottom, 60 + 130);
  }
}

TEST(renderer, a_title_wider_than_the_page_shrinks_then_ends_in_an_ellipsis) {
  // A draft is titled after its recording's file name, often wider than a short score.
  struct Case {
    const char* what;
    std::string title;
    Page page;
    bool shrunk, elided;
  };
  const Case cases[] = {
      {"a title that fits", "歌", Page{"auto"}, false, false},
      {"a file name a little too wide", "silent-night（音频初稿）", Page{"auto"}, true, false},
      {"a file name far too wide", "91_silent-night_lead1_M0_108_harmonica_take_seven（音频初稿）", Page{"auto"}, true,
       true},
  };
  for (const Case& c : cases) {
    RenderOptions o;
    o.page = c.page;
    o.song_title = c.title;
    o.key = "C";
    const auto pages = pages_of({{measure("1 2 3 4"), measure("5 6 7 1'")}}, o);
    const DrawOp* title = nullptr;
    for (const auto& op : pages[0].ops())
      if (op.kind == DrawOp::Text && op.font->size() >= 56 * detail::TITLE_MIN_SHARE && op.points[0].y < 40 &&
          (op.text == c.title || op.text.ends_with("…")))
        title = &op;
    ASSERT_NE(title, nullptr) << c.what;
    const auto ink = title->font->ink_box(title->text);
    EXPECT_GE(title->points[0].x + ink.left, 90) << c.what;
    EXPECT_LE(title->points[0].x + title->font->advance(title->text), pages[0].width() - 90 + 1e-9) << c.what;
    EXPECT_EQ(*title->font->size() < 56, c.shrunk) << c.what;
    EXPECT_EQ(title->text != c.title, c.elided) << c.what;
    if (c.elided) {
      EXPECT_EQ(*title->font->size(), std::ceil(56 * detail::TITLE_MIN_SHARE)) << c.what;
      EXPECT_TRUE(c.title.starts_with(title->text.substr(0, title->text.size() - std::string("…").size()))) << c.what;
    }
  }
}

TEST(renderer, page_sizes_and_counts_per_preset_and_mode) {
  struct Case {
    const char* page;
    const char* mode;
    int lines;
    int width;
    int height;  // 0: long, check the formula
    std::size_t pages;
  };
  const Case cases[] = {
      {"9:16", "long", 12, 1080, 0, 1},   {"9:16", "paged", 12, 1080, 1920, 1},
      {"16:9", "paged", 32, 1920, 1080, 3}, {"3:4", "paged", 30, 1080, 1440, 0},
      {"A4", "long", 30, 2480, 0, 1},      {"auto", "paged", 3, 0, 0, 1},
  };
  for (const auto& c : cases) {
    RenderOptions o;
    o.page = Page{c.page};
    o.page_mode = c.mode;
    const auto lines = plain(c.lines, 4);
    const auto plan = detail::plan_render(lines, o, fonts());
    const auto pages = detail::record_pages(lines, WHITE, o, fonts());
    if (c.pages) {
      EXPECT_EQ(pages.size(), c.pages) << c.page << " " << c.mode;
    }
    EXPECT_GE(pages.size(), 1u);
    if (c.width) {
      EXPECT_EQ(pages[0].width(), c.width) << c.page;
    }
    double pitches = 0;
    for (const auto& r : plan.rows) pitches += r.metrics.pitch;
    if (c.height) {
      EXPECT_EQ(pages[0].height(), c.height) << c.page;
      // Rows per page never overfill the space between title area and legend block.
      for (const auto& [first, end] : plan.pages) {
        double used = 0;
        for (std::size_t i = first; i < end; ++i) used += plan.rows[i].metrics.pitch;
        if (end - first > 1) {
          EXPECT_LE(used, c.height - 60 - 130 - 130 - 24 + 1e-9) << c.page;
        }
      }
    } else {
      // Plus the 4 px that keep the legend's rule 12 px under the last row's bars.
      EXPECT_EQ(pages[0].height(), int(60 + 130 + pitches + 130 + 4)) << c.page;
    }
    // Page numbers only when there are several pages; the legend only on the last.
    const std::string legend0 = legend_lines_for("off")[0];
    for (std::size_t p = 0; p < pages.size(); ++p) {
      const std::string number =
          "第 " + std::to_string(p + 1) + " / " + std::to_string(pages.size()) + " 页";
      EXPECT_EQ(texts(pages[p], number).size(), pages.size() > 1 ? 1u : 0u);
      EXPECT_EQ(texts(pages[p], legend0).size(), p + 1 == pages.size() ? 1u : 0u);
    }
  }
}

TEST(renderer, paged_pages_carry_titles_numbers_and_continuing_row_numbers) {
  RenderOptions o;
  o.page = Page{"16:9"};
  o.page_mode = "paged";
  o.song_title = "歌";
  const auto pages = pages_of(plain(32, 4), o, MARKED);
  ASSERT_EQ(pages.size(), 3u);
  const auto& first_title = texts(pages[0], "歌");
  ASSERT_EQ(first_title.size(), 1u);
  EXPECT_EQ(first_title[0]->font->size(), 56);
  for (int p : {1, 2}) {
    const auto t = texts(pages[p], "歌");
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0]->font->size(), 42);
    const auto number = texts(pages[p], "第 " + std::to_string(p + 1) + " / 3 页");
    ASSERT_EQ(number.size(), 1u);
    EXPECT_EQ(number[0]->anchor, "ra");
    EXPECT_EQ(number[0]->points[0].x, 1920 - 90);
    EXPECT_EQ(number[0]->colour, (imaging::Rgb{0, 0xbb, 0}));
  }
  // Row numbers (18 px, muted) count on across pages.
  std::vector<std::string> numbers;
  for (const auto& page : pages)
    for (const auto& op : page.ops())
      if (op.kind == DrawOp::Text && op.points[0].x == 36) numbers.push_back(op.text);
  std::vector<std::string> expect;
  for (int i = 1; i <= int(numbers.size()); ++i) expect.push_back(std::to_string(i));
  EXPECT_EQ(numbers, expect);
}

TEST(renderer, single_paged_page_moves_down_and_short_pages_fail) {
  RenderOptions o;
  o.page = Page{"9:16"};
  o.page_mode = "paged";
  const auto lines = plain(2, 4);
  const auto plan = detail::plan_render(lines, o, fonts());
  double pitches = 0;
  for (const auto& r : plan.rows) pitches += r.metrics.pitch;
  EXPECT_EQ(plan.offset, std::trunc((1920 - (60 + 130 + pitches + plan.legend_block)) * 0.18));
  const auto pages = pages_of(lines, o);
  EXPECT_EQ(texts(pages[0], "简  谱")[0]->points[0].y, 28 + plan.offset);
  // The legend hangs from the foot of the page, whatever the offset, and keeps the side
  // margin below its last line.
  ASSERT_EQ(plan.legend, legend_lines_for("off"));
  const auto first = texts(pages[0], plan.legend.front()), last = texts(pages[0], plan.legend.back());
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(first[0]->points[0].y, 1920 - plan.legend_foot);
  EXPECT_EQ(last[0]->points[0].y, first[0]->points[0].y + 3 * 28);
  EXPECT_LE(last[0]->points[0].y + last[0]->font->ink_box(last[0]->text).bottom, 1920 - 90);

  // The page height that leaves no room for rows: the title area, the legend's block and
  // the footer pad. The block holds the legend with its margin, so it grows with the density.
  int least_before = 0;
  for (const char* annotation : {"off", "delta", "harmonica"})
    for (const char* density : {"compact", "standard", "loose"}) {
      o.annotation_mode = annotation;
      o.density = density;
      o.page = Page{PageSize{1080, 2000}};
      const int block = detail::plan_render(lines, o, fonts()).legend_block;
      const int least = 60 + 130 + block + detail::FOOTER_PAD;
      EXPECT_GE(block, std::string(annotation) == "harmonica" ? 160 : std::string(annotation) == "delta" ? 56 : 130);
      if (std::string(annotation) == "off") {
        EXPECT_GT(least, least_before) << density;  // wider margins, taller foot
        least_before = least;
      }
      o.page = Page{PageSize{1080, least}};
      EXPECT_EQ(error_of([&] { pages_of(lines, o); }), "分页可用高度必须为正数") << annotation << density;
      o.page = Page{PageSize{1080, least + 1}};
      EXPECT_NO_THROW(pages_of(lines, o)) << annotation << density;
    }
}

TEST(renderer, resolvers_fail_in_order_before_drawing) {
  std::vector<NoteHit> hits;
  RenderOptions o;
  o.out_hits = &hits;
  o.annotation_mode = "x";
  o.harmonica_kind = "y";
  o.page = Page{"z"};
  o.page_mode = "w";
  o.density = "v";
  const auto lines = plain(1, 1);
  EXPECT_EQ(error_of([&] { pages_of(lines, o); }), "未知标注类型 'x'，可选：off、harmonica、delta");
  o.annotation_mode.reset();
  EXPECT_EQ(error_of([&] { pages_of(lines, o); }), "未知口琴类型 'y'，可选：diatonic、chromatic、tremolo");
  o.harmonica_kind = "tremolo";
  EXPECT_EQ(error_of([&] { pages_of(lines, o); }),
            "未知页面尺寸 'z'，可选：auto、9:16、3:4、16:9、A4 或 (宽, 高)");
  o.page.reset();
  EXPECT_EQ(error_of([&] { pages_of(lines, o); }), "未知页面版式 'w'，可选：long、paged");
  o.page_mode.reset();
  EXPECT_EQ(error_of([&] { pages_of(lines, o); }), "未知排版密度 'v'，可选：compact、standard、loose");
  EXPECT_TRUE(hits.empty());
}

TEST(renderer, every_note_gets_one_hit_record_in_drawing_order) {
  std::vector<ScoreLine> lines{{measure("1 ^#2 0 3"), measure("^5' 4-")}, {measure("5 6 7 1'")}};
  std::vector<const Note*> notes;
  for (const auto& l : lines)
    for (const auto& m : l)
      for (const auto& n : m.notes) notes.push_back(n.get());
  std::vector<NoteHit> hits;
  RenderOptions o;
  o.out_hits = &hits;
  o.page = Page{"16:9"};
  o.page_mode = "paged";
  const auto pages = pages_of(lines, o);
  ASSERT_EQ(hits.size(), notes.size());
  for (std::size_t i = 0; i < hits.size(); ++i) {
    EXPECT_EQ(hits[i].note, notes[i]) << i;
    EXPECT_EQ(hits[i].page, 1);
    EXPECT_DOUBLE_EQ(hits[i].cx, (hits[i].bbox.left + hits[i].bbox.right) / 2);
    EXPECT_DOUBLE_EQ(hits[i].cy, (hits[i].bbox.top + hits[i].bbox.bottom) / 2);
  }
  // A main note's box: its digit's advance and ink, padded by 7; the rest's covers its "0".
  const auto zeros = texts(pages[0], "0");
  ASSERT_EQ(zeros.size(), 1u);
  const DrawOp& zero = *zeros[0];
  EXPECT_DOUBLE_EQ(hits[2].bbox.left, zero.points[0].x - 7);
  EXPECT_DOUBLE_EQ(hits[2].bbox.right, zero.points[0].x + 34 + 7);
  EXPECT_DOUBLE_EQ(hits[2].bbox.top, zero.points[0].y + 7 - 7);
  EXPECT_DOUBLE_EQ(hits[2].bbox.bottom, zero.points[0].y + 40 + 7);
  // A grace note's box uses the grace digit box (5..26) and sits 12 lower.
  EXPECT_DOUBLE_EQ(hits[1].bbox.top, zero.points[0].y + 12 + 5 - 7);
  EXPECT_DOUBLE_EQ(hits[1].bbox.bottom - hits[1].bbox.top, 21 + 14);

  // A second render appends to the same list.
  pages_of(lines, o);
  EXPECT_EQ(hits.size(), 2 * notes.size());
}

TEST(renderer, hits_and_boxes_follow_their_pages) {
  std::vector<NoteHit> hits;
  std::vector<MeasureBox> boxes;
  RenderOptions o;
  o.out_hits = &hits;
  o.out_measure_boxes = &boxes;
  o.page = Page{"16:9"};
  o.page_mode = "paged";
  const auto lines = plain(32, 4);
  const auto plan = detail::plan_render(lines, o, fonts());
  const auto pages = pages_of(lines, o);
  ASSERT_EQ(pages.size(), 3u);
  ASSERT_EQ(boxes.size(), 128u);
  ASSERT_EQ(hits.size(), 128u * 4);
  std::size_t b = 0;
  for (std::size_t p = 0; p < plan.pages.size(); ++p)
    for (std::size_t r = plan.pages[p].first; r < plan.pages[p].second; ++r)
      for (std::size_t m = 0; m < plan.rows[r].metrics.measures.size(); ++m, ++b) {
        EXPECT_EQ(boxes[b].page, int(p) + 1);
        for (int k = 0; k < 4; ++k) EXPECT_EQ(hits[b * 4 + k].page, int(p) + 1);
      }
}

TEST(renderer, measure_boxes_number_score_lines_whatever_the_breaking) {
  std::vector<MeasureBox> boxes;
  RenderOptions o;
  o.out_measure_boxes = &boxes;
  o.page = Page{"9:16"};
  const auto lines = fixture::plain_lines({2, 2, 2});  // broken into two rows of three
  const auto plan = detail::plan_render(lines, o, fonts());
  ASSERT_EQ(plan.rows.size(), 2u);
  ASSERT_EQ(plan.rows[0].metrics.measures.size(), 3u);
  const auto pages = pages_of(lines, o);
  ASSERT_EQ(boxes.size(), 6u);
  const std::pair<int, int> expect[] = {{1, 1}, {1, 2}, {2, 1}, {2, 2}, {3, 1}, {3, 2}};
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(std::pair(boxes[i].line, boxes[i].measure_index), expect[i]) << i;
    EXPECT_EQ(boxes[i].page, 1);
    // The right edge is the measure's bar line, from bar top to bar bottom.
    const auto bars = vlines_at(pages[0], boxes[i].bbox.right);
    ASSERT_FALSE(bars.empty()) << i;
    EXPECT_DOUBLE_EQ(bars[0]->points[0].y, boxes[i].bbox.top);
    EXPECT_DOUBLE_EQ(bars[0]->points[1].y, boxes[i].bbox.bottom);
  }
  EXPECT_DOUBLE_EQ(boxes[0].bbox.left, 90);
  EXPECT_LT(boxes[0].bbox.right, boxes[1].bbox.left);
  EXPECT_EQ(boxes[2].bbox.top, boxes[0].bbox.top);  // (2, 1) ends the first row
  EXPECT_DOUBLE_EQ(boxes[3].bbox.left, 90);
  EXPECT_GT(boxes[3].bbox.top, boxes[0].bbox.bottom);
}

TEST(renderer, legend_block_hangs_from_the_foot_of_the_last_page) {
  struct Case {
    const char* mode;
    std::size_t lines;
    double first_from_bottom;
  };
  for (const Case c : {Case{"off", 4, 132}, Case{"harmonica", 5, 160}, Case{"delta", 1, 48}}) {
    RenderOptions o;
    o.annotation_mode = c.mode;
    o.page = Page{"16:9"};  // wide enough for every legend line to stand whole
    const auto pages = pages_of(plain(3, 4), o, MARKED);
    const auto& page = pages.back();
    const auto legend = legend_lines_for(c.mode);
    ASSERT_EQ(legend.size(), c.lines);
    const double y = page.height() - c.first_from_bottom;
    for (std::size_t i = 0; i < legend.size(); ++i) {
      // Lines holding "1'" are drawn in pieces; the first piece starts the line.
      const std::string head = legend[i].substr(0, legend[i].find("1'"));
      const auto t = texts(page, head);
      ASSERT_EQ(t.size(), 1u) << c.mode << i;
      EXPECT_EQ(t[0]->points[0].x, 90);
      EXPECT_EQ(t[0]->points[0].y, y + 28 * i);
      EXPECT_EQ(t[0]->colour, (imaging::Rgb{0, 0xbb, 0}));
    }
    bool rule = false;
    for (const auto* op : lines_of_width(page, 1))
      rule |= op->points[0].y == y - 16 && op->points[0].x == 90 && op->points[1].x == page.width() - 90 &&
              op->colour == imaging::Rgb{0xaa, 0, 0};
    EXPECT_TRUE(rule) << c.mode;
  }
}

TEST(renderer, both_schemes_paint_their_colours) {
  for (const auto& [theme, bg, fg] : {std::tuple{WHITE, imaging::Rgb{255, 255, 255}, imaging::Rgb{0, 0, 0}},
                                      std::tuple{BLACK, imaging::Rgb{0, 0, 0}, imaging::Rgb{255, 255, 255}}}) {
    const auto pages = pages_of(plain(2, 4), {}, theme);
    EXPECT_EQ(pages[0].background(), bg);
    for (const auto& op : pages[0].ops()) EXPECT_EQ(op.colour, fg);
  }
}

TEST(renderer, final_bars_and_repeats) {
  auto final_lines = [](const std::vector<ScoreLine>& lines) {
    const auto pages = pages_of(lines, {});
    return lines_of_width(pages[0], 4).size();
  };
  // No "||": the score ends with a thin and a thick line.
  EXPECT_EQ(final_lines(plain(1, 3)), 1u);
  // Ending on ":|": only the repeat's thick line.
  EXPECT_EQ(final_lines({{measure("1 2"), measure("3 4", ":|")}}), 1u);
  // A "||" elsewhere: only that measure gets one, the last measure a plain bar.
  EXPECT_EQ(final_lines({{measure("1 2", "||"), measure("3 4"), measure("5 6")}}), 1u);
  const auto pages = pages_of({{measure("1 2", "||"), measure("3 4", "|", true), measure("5 6", ":|")}});
  // The "||", the repeat start and the repeat end: three thick lines.
  EXPECT_EQ(lines_of_width(pages[0], 4).size(), 3u);
}

TEST(renderer, dotted_dash_dot_stands_after_the_last_dash) {
  for (const char* written : {"1.", "1.-", "1.--", "1-.--"}) {
    const auto pages = pages_of({{measure(written)}});
    const auto& ops = pages[0].ops();
    double dash_end = -1;
    for (const auto& op : ops)
      if (op.kind == DrawOp::Line && op.width == 3) dash_end = std::max(dash_end, op.points[1].x);
    const DrawOp* dot = nullptr;
    for (const auto& op : ops)
      if (op.kind == DrawOp::Ellipse && op.box.right - op.box.left == 6) dot = &op;
    ASSERT_TRUE(dot) << written;
    if (dash_end > 0) {
      EXPECT_GE(dot->box.left, dash_end + 2) << written;
    }
    const auto digit = texts(pages[0], "1");
    EXPECT_GT(dot->box.left, digit.back()->points[0].x + 34) << written;
  }
}

TEST(renderer, one_dash_per_added_beat) {
  for (auto [written, dashes] : {std::pair{"1", 0}, {"1-", 1}, {"1--", 2}, {"1---", 3}, {"1_-", 1}}) {
    const auto pages = pages_of({{measure(written)}});
    EXPECT_EQ(lines_of_width(pages[0], 3).size(), std::size_t(dashes)) << written;
  }
}

TEST(renderer, ties_run_across_rows_pages_and_grace_notes) {
  RenderOptions o;
  o.page = Page{"16:9"};
  o.page_mode = "paged";
  auto lines = plain(40, 4);
  lines[0][0] = measure("1~ ^2 1 3 4");  // through a grace note
  const auto plan = detail::plan_render(lines, o, fonts());
  ASSERT_GE(plan.pages.size(), 2u);
  // The last note on page 1 ties into the first note of page 2.
  const std::size_t last_row = plan.pages[0].second - 1;
  const Measure* m = plan.rows[last_row].metrics.measures.back();
  m->notes.back()->tie_to_next = true;
  const auto pages = pages_of(lines, o);
  auto arcs = [](const DisplayList& p) {
    std::vector<std::pair<double, double>> out;
    for (const auto& op : p.ops())
      if (op.kind == DrawOp::Line && op.points.size() == 5) out.emplace_back(op.points[0].x, op.points[4].x);
    return out;
  };
  const auto first = arcs(pages[0]);
  ASSERT_EQ(first.size(), 2u);
  // Through the grace note: from the first 1 to the next main note.
  const double s = plan.rows[0].scale;
  EXPECT_DOUBLE_EQ(first[0].first, 90 + 20 * s + 8);
  EXPECT_DOUBLE_EQ(first[0].second, 90 + 40 * s + GRACE_SLOT_W + 20 * s - 8);
  EXPECT_DOUBLE_EQ(first[1].second - first[1].first, 20);  // outgoing half arc
  const auto second = arcs(pages[1]);
  ASSERT_EQ(second.size(), 1u);
  const double s2 = plan.rows[last_row + 1].scale;
  EXPECT_DOUBLE_EQ(second[0].first, 90 + 20 * s2 - 28);  // incoming half arc
  EXPECT_DOUBLE_EQ(second[0].second, 90 + 20 * s2 - 8);
  // Both halves stay open towards the break: high there, down at the note.
  auto ends_y = [](const DisplayList& p, std::size_t nth) {
    std::vector<std::pair<double, double>> out;
    for (const auto& op : p.ops())
      if (op.kind == DrawOp::Line && op.points.size() == 5) out.emplace_back(op.points[0].y, op.points[4].y);
    return out.at(nth);
  };
  EXPECT_LT(ends_y(pages[0], 1).second, ends_y(pages[0], 1).first);
  EXPECT_LT(ends_y(pages[1], 0).first, ends_y(pages[1], 0).second);
}

TEST(renderer, triplet_brackets_group_by_three_and_clear_chords) {
  Measure six = measure("1@ 2@ 3@ 4@ 5@ 6@ 7@");
  const auto pages = pages_of({{six}});
  EXPECT_EQ(texts_sized(pages[0], "3", 18).size(), 2u);  // two brackets; the seventh gets none
  six.chord = "C";
  const std::vector<ScoreLine> with_chord{{six}};
  const auto plan = detail::plan_render(with_chord, {}, fonts());
  const auto chorded = pages_of(with_chord);
  const double y0 = 60 + 130 + plan.rows[0].metrics.ascent;
  ASSERT_EQ(texts_sized(chorded[0], "3", 18).size(), 2u);
  // The brackets stay at the notes, as without the chord; the chord name stands above them
  // and the row's chord band grows for it.
  const auto plain_plan = detail::plan_render({{measure("1@ 2@ 3@ 4@ 5@ 6@ 7@")}}, {}, fonts());
  const double plain_y0 = 60 + 130 + plain_plan.rows[0].metrics.ascent;
  const auto plain_threes = texts_sized(pages[0], "3", 18);
  const fixture::FakeFont three(18), chord(26);
  double label_top = 1e9;
  for (std::size_t i = 0; i < 2; ++i) {
    const auto* op = texts_sized(chorded[0], "3", 18)[i];
    EXPECT_DOUBLE_EQ(op->points[0].y - y0, plain_threes[i]->points[0].y - plain_y0);
    label_top = std::min(label_top, op->points[0].y + three.ink_box("3").top);
  }
  const auto c = texts_sized(chorded[0], "C", 26);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_LE(c[0]->points[0].y + chord.ink_box("C").bottom, label_top - 4);
  EXPECT_GT(plan.rows[0].chord_lift, 0);
}

TEST(renderer, annotation_marks_skip_rests_and_show_unplayable_notes) {
  RenderOptions o;
  o.annotation_mode = "harmonica";
  const auto pages = pages_of({{measure("0 4, 1")}}, o);
  EXPECT_EQ(texts(pages[0], "?").size(), 1u);
  EXPECT_EQ(texts(pages[0], "↑").size(), 1u);  // 1 is hole 4 blow
  EXPECT_EQ(texts_sized(pages[0], "4", 20).size(), 1u);  // its hole number
  o.annotation_mode = "delta";
  const auto keys = pages_of({{measure("0 1, 1' #1'")}}, o);
  for (const char* key : {"Lz", ",", "W,"}) EXPECT_EQ(texts(keys[0], key).size(), 1u) << key;
}

TEST(renderer, wide_measures_and_auto_width) {
  // A measure far wider than the page stands alone and widens the canvas to keep both margins.
  std::string many;
  for (int i = 0; i < 40; ++i) many += "1 ";
  const auto wide = pages_of({{measure("1 2"), measure(many), measure("3 4")}}, {.page = Page{"9:16"}});
  EXPECT_EQ(wide[0].width(), int(180 + 40 * 40 + 4 + 0.5));
  // "auto": 18 plain measures end exactly at the right margin; 19 widen to the ink.
  const auto eighteen = detail::plan_render(plain(1, 18), {}, fonts());
  EXPECT_EQ(eighteen.canvas_w, int(180 + 18 * 160 + 17 * 22 + 20 + 60));
  EXPECT_EQ(eighteen.rows[0].scale, 1.0);
  const auto nineteen = detail::plan_render(plain(1, 19), {}, fonts());
  EXPECT_EQ(nineteen.canvas_w, int(180 + 19 * 164 + 18 * 22 + 8 + 0.5));
}

// Rows the breaker joins are always justified into the page, so a preset width holds.
TEST(renderer, presets_keep_their_width_for_dense_scores) {
  std::vector<ScoreLine> lines;
  const char* shapes[] = {"#1 #2 #3 #4", "1--- 2", "^#1 #5'. 6_ 7_", "#4'-- #5'", "1 ^2 ^#3 4 5"};
  for (int l = 0; l < 8; ++l) {
    ScoreLine line;
    for (int k = 0; k < 9; ++k) line.push_back(measure(shapes[(k + l) % 5], (k + l) % 7 == 3 ? ":|" : "|"));
    lines.push_back(std::move(line));
  }
  for (const char* page : {"9:16", "16:9", "A4"})
    for (const char* density : {"compact", "standard", "loose"}) {
      RenderOptions o;
      o.page = Page{page};
      o.density = density;
      const auto plan = detail::plan_render(lines, o, fonts());
      EXPECT_EQ(plan.canvas_w, resolve_page_size(Page{page}).width) << page << " " << density;
    }
}

// Real fonts and pixels: the schemes' backgrounds, ink where notes are, a page of the preset.
TEST(renderer_pixels, canvases_show_the_notes_in_both_schemes) {
  std::vector<NoteHit> hits;
  RenderOptions o;
  o.page = Page{"9:16"};
  o.out_hits = &hits;
  o.annotation_mode = "harmonica";
  const auto lines = plain(2, 4);
  for (const auto& [name, colours] : THEMES) {
    hits.clear();
    const auto pages = render_pages(lines, colours, o);
    ASSERT_EQ(pages.size(), 1u);
    const auto& page = pages[0];
    EXPECT_EQ(page.width(), 1080);
    const auto bg = imaging::parse_hex_colour(colours.bg);
    EXPECT_EQ(page.pixel(0, 0), bg) << name;
    EXPECT_EQ(page.pixel(page.width() - 1, page.height() - 1), bg) << name;
    ASSERT_EQ(hits.size(), 32u);
    for (const auto& hit : hits) {
      int inked = 0;
      for (int y = int(hit.bbox.top); y < int(hit.bbox.bottom); ++y)
        for (int x = int(hit.bbox.left); x < int(hit.bbox.right); ++x) inked += !(page.pixel(x, y) == bg);
      EXPECT_GT(inked, 40) << name;
    }
    // Between two rows' bands nothing is drawn in the left margin.
    for (int y = 0; y < 40; ++y) EXPECT_EQ(page.pixel(10, y), bg);
  }
  EXPECT_EQ(render(lines, THEMES[1].second, {}).pixel(0, 0), (imaging::Rgb{0, 0, 0}));
}

// A chord name never touches an octave dot or a sharp under it, and the chords of a row
// stand at one height.
TEST(renderer, chords_clear_high_dots_and_sharps) {
  Measure high = measure("1' 2");
  high.chord = "Am";
  Measure sharp = measure("#4 5");
  sharp.chord = "C";
  Measure both = measure("#1'' 2");
  both.chord = "G7";
  for (const std::vector<ScoreLine>& lines :
       {std::vector<ScoreLine>{{high, sharp}}, std::vector<ScoreLine>{{sharp, both}}}) {
    const auto pages = pages_of(lines);
    const fixture::FakeFont chord(26);
    std::vector<double> chord_bottoms;
    double lowest_top = 1e9;  // of the dots and sharps above the digit line
    for (const auto& op : pages[0].ops()) {
      if (op.kind == DrawOp::Text && op.font->size() == 26)
        chord_bottoms.push_back(op.points[0].y + chord.ink_box(op.text).bottom);
      if (op.kind == DrawOp::Text && op.text == "#")
        lowest_top = std::min(lowest_top, op.points[0].y + op.font->ink_box("#").top);
    }
    ASSERT_EQ(chord_bottoms.size(), 2u);
    EXPECT_EQ(chord_bottoms[0], chord_bottoms[1]);
    EXPECT_LE(chord_bottoms[0], lowest_top - 4);
    // The high dots: above the digits' ink top (digit line + 7).
    const double y0 = texts_sized(pages[0], "2", 40).front()->points[0].y;
    int high_dots = 0;
    for (const auto& op : pages[0].ops())
      if (op.kind == DrawOp::Ellipse && op.box.bottom < y0 + 7) {
        ++high_dots;
        EXPECT_LE(chord_bottoms[0], op.box.top - 4);
      }
    EXPECT_GE(high_dots, 1);
  }
}

// A row kept from the plan before takes the chord band that the row before it asks for now:
// a tie coming in from the row before raises its chord names.
TEST(renderer, kept_rows_take_the_chord_band_of_the_row_before) {
  const auto parse = [](const char* body) {
    std::vector<ScoreEntry> entries;
    int no = 0;
    for (const auto& line : text::splitlines(body)) entries.push_back({++no, std::string(line), 0});
    return parse_score(entries).lines;
  };
  const auto tied = parse("1 2 3 4~ |\n[C]4 5 6 7 |"), untied = parse("1 2 3 5 |\n[C]4 5 6 7 |");
  const double tied_lift = detail::plan_render(tied, {}, fonts()).rows[1].chord_lift;
  EXPECT_GT(tied_lift, detail::plan_render(untied, {}, fonts()).rows[1].chord_lift);
  detail::RowMemo memo;
  for (const auto* lines : {&tied, &untied, &tied}) {
    const auto kept = detail::plan_render(*lines, {}, fonts(), &memo);
    const auto fresh = detail::plan_render(*lines, {}, fonts());
    ASSERT_EQ(kept.rows.size(), fresh.rows.size());
    for (std::size_t i = 0; i < kept.rows.size(); ++i) {
      EXPECT_EQ(kept.rows[i].chord_lift, fresh.rows[i].chord_lift) << i;
      EXPECT_EQ(kept.rows[i].metrics.ascent, fresh.rows[i].metrics.ascent) << i;
      EXPECT_EQ(kept.rows[i].metrics.pitch, fresh.rows[i].metrics.pitch) << i;
      EXPECT_EQ(kept.rows[i].metrics.ink_top, fresh.rows[i].metrics.ink_top) << i;
    }
    EXPECT_EQ(kept.canvas_h, fresh.canvas_h);
  }
  EXPECT_GE(memo.reused(), 1u);
}

// Rows found unchanged hand their kept copies on: equal rows that share one kept copy, and an
// edit and back, are all found again in the plans after, with the plans a fresh one makes.
TEST(renderer, kept_rows_are_found_again_plan_after_plan) {
  const auto parse = [](const char* body) {
    std::vector<ScoreEntry> entries;
    int no = 0;
    for (const auto& line : text::splitlines(body)) entries.push_back({++no, std::string(line), 0});
    return parse_score(entries).lines;
  };
  const auto same = parse("1 2 3 4 |\n1 2 3 4 |\n1 2 3 4 |\n5 6 7 1' |");
  const auto edited = parse("1 2 3 4 |\n1 2 3 4 |\n1 2 3 4 |\n5 6 7 2' |");
  detail::RowMemo memo;
  const struct {
    const std::vector<ScoreLine>* lines;
    std::size_t reused;
  } plans[] = {{&same, 0}, {&same, 4}, {&edited, 3}, {&same, 3}, {&same, 4}};
  for (const auto& plan : plans) {
    const auto kept = detail::plan_render(*plan.lines, {}, fonts(), &memo);
    EXPECT_EQ(memo.reused(), plan.reused);
    const auto fresh = detail::plan_render(*plan.lines, {}, fonts());
    ASSERT_EQ(kept.rows.size(), fresh.rows.size());
    for (std::size_t i = 0; i < kept.rows.size(); ++i) EXPECT_EQ(kept.rows[i].scale, fresh.rows[i].scale) << i;
    EXPECT_EQ(kept.canvas_h, fresh.canvas_h);
  }
}

// ---- Ink collisions ---------------------------------------------------------------------------

namespace {

std::vector<ScoreLine> score_of(std::string_view body) {
  std::vector<ScoreEntry> entries;
  int no = 0;
  for (const auto& line : text::splitlines(body)) entries.push_back({++no, std::string(line), 0});
  return parse_score(entries).lines;
}

// Gaps between two boxes along x and y; negative where their spans overlap.
double gap_x(const imaging::Box& a, const imaging::Box& b) {
  return std::max(a.left - b.right, b.left - a.right);
}
double gap_y(const imaging::Box& a, const imaging::Box& b) {
  return std::max(a.top - b.bottom, b.top - a.bottom);
}

std::string describe(const detail::InkBox& ink) {
  char where[96];
  std::snprintf(where, sizeof where, " [%.1f, %.1f, %.1f, %.1f]", ink.box.left, ink.box.top,
                ink.box.right, ink.box.bottom);
  std::string s(detail::ink_kind_name(ink.kind));
  if (ink.note) s += " of \"" + ink.note->num + "\"";
  if (ink.row) s += " in row " + std::to_string(ink.row);
  return s + where;
}

// Ink that touches by design: running text, bar groups, ties over bars, a grace note's
// slash through its digit, and the parts of one mark (checked on their own below).
bool may_touch(const detail::InkBox& a, const detail::InkBox& b) {
  using K = detail::InkKind;
  const auto pair = [&](K x, K y) { return (a.kind == x && b.kind == y) || (a.kind == y && b.kind == x); };
  if (pair(K::header, K::header) || pair(K::legend, K::legend) || pair(K::bar, K::bar) ||
      pair(K::triplet, K::triplet) || pair(K::tie, K::bar))
    return true;
  if (a.note && a.note == b.note && (pair(K::grace, K::grace_slash) || pair(K::mark, K::mark)))
    return true;
  return false;
}

imaging::Box joined(const imaging::Box& a, const imaging::Box& b) {
  return {std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right),
          std::max(a.bottom, b.bottom)};
}

// What is wrong with the ink of one render: pieces closer than MIN_GAP that should not
// touch, row numbers closer than NUMBER_CLEAR to their row, marks closer than MARK_GAP to the mark beside them (a mark wider than its note's
// cell widens the cell), repeat dots nearer than REPEAT_DOT_CLEAR to the note after them,
// marks off their note's centre, and marks whose own parts lie farther apart than the mark
// beside them.
std::vector<std::string> ink_faults(const std::vector<detail::InkBox>& ink,
                                     const std::vector<NoteHit>& hits) {
  constexpr double MIN_GAP = 2.0, MARK_GAP = 5.0, REPEAT_DOT_CLEAR = 4.0;
  std::vector<std::string> faults;
  std::map<const Note*, double> centre;  // of each note's digit advance
  for (const auto& hit : hits) centre[hit.note] = hit.cx;
  std::map<const Note*, imaging::Box> mark_of, digit_of;
  std::map<const Note*, std::vector<imaging::Box>> own_ink;  // digits and octave dots
  for (const auto& box : ink) {
    if (box.kind == detail::InkKind::digit && box.note) digit_of[box.note] = box.box;
    if ((box.kind == detail::InkKind::digit || box.kind == detail::InkKind::octave_dot) && box.note)
      own_ink[box.note].push_back(box.box);
  }
  const auto pair_of = [](const detail::InkBox& a, const detail::InkBox& b, detail::InkKind x, detail::InkKind y) {
    return (a.kind == x && b.kind == y) || (a.kind == y && b.kind == x);
  };
  for (const auto& box : ink) {
    if (box.kind != detail::InkKind::mark) continue;
    const auto [at, added] = mark_of.emplace(box.note, box.box);
    if (!added) at->second = joined(at->second, box.box);
  }
  for (const auto& [note, box] : mark_of)
    if (std::abs((box.left + box.right) / 2 - centre[note]) > 1.5)
      faults.push_back("mark of \"" + note->num + "\" stands " +
                       std::to_string((box.left + box.right) / 2 - centre[note]) + " px off its note's centre");
  // Pairs in order of page and top, so that a long page of a thousand rows pairs each box
  // only with those that reach its height.
  std::vector<const detail::InkBox*> by_top;
  for (const auto& box : ink) by_top.push_back(&box);
  std::stable_sort(by_top.begin(), by_top.end(), [](const auto* a, const auto* b) {
    return a->page != b->page ? a->page < b->page : a->box.top < b->box.top;
  });
  for (std::size_t i = 0; i < by_top.size(); ++i)
    for (std::size_t j = i + 1; j < by_top.size(); ++j) {
      const auto &a = *by_top[i], &b = *by_top[j];
      // Far enough below to need no check: the largest clearance asked for one above another.
      constexpr double WINDOW = 16.0;
      if (a.page != b.page || b.box.top >= a.box.bottom + WINDOW) break;
      if (may_touch(a, b)) continue;
      if (gap_x(a.box, b.box) < MIN_GAP && gap_y(a.box, b.box) < MIN_GAP)
        faults.push_back(describe(a) + " and " + describe(b) + " are closer than 2 px");
      using K = detail::InkKind;
      if (a.kind == K::mark && b.kind == K::mark && a.note != b.note && a.row == b.row &&
          gap_y(a.box, b.box) < 0 && gap_x(a.box, b.box) < MARK_GAP)
        faults.push_back(describe(a) + " and " + describe(b) + " stand closer than " +
                         std::to_string(MARK_GAP) + " px");
      // A row number stands clear of its row, whatever its width.
      constexpr double NUMBER_CLEAR = 4.0;
      if ((a.kind == K::row_number) != (b.kind == K::row_number) && gap_y(a.box, b.box) < 0 &&
          gap_x(a.box, b.box) < NUMBER_CLEAR)
        faults.push_back(describe(a) + " and " + describe(b) + " stand closer than " +
                         std::to_string(NUMBER_CLEAR) + " px");
      const auto note_ink = [](K k) { return k == K::digit || k == K::sharp || k == K::grace || k == K::grace_slash; };
      for (const auto& [dot, other] : {std::pair{&a, &b}, std::pair{&b, &a}})
        if (dot->kind == K::repeat_dot && dot->row == other->row && gap_y(dot->box, other->box) < 0 &&
            gap_x(dot->box, other->box) < REPEAT_DOT_CLEAR &&
            ((note_ink(other->kind) && other->box.left >= dot->box.left) ||
             ((note_ink(other->kind) || other->kind == K::dash || other->kind == K::dot) &&
              other->box.right <= dot->box.right)))
          faults.push_back(describe(*dot) + " stands " + std::to_string(gap_x(dot->box, other->box)) +
                           " px from the " + describe(*other));
      // Side by side on one line: lyric words apart from each other and from bar lines.
      constexpr double LYRIC_CLEAR = 4.0;
      const bool lyric_pair = pair_of(a, b, K::lyric, K::lyric) || pair_of(a, b, K::lyric, K::bar);
      if (lyric_pair && a.row == b.row && a.note != b.note && gap_y(a.box, b.box) < 0 &&
          gap_x(a.box, b.box) < LYRIC_CLEAR)
        faults.push_back(describe(a) + " and " + describe(b) + " stand closer than " +
                         std::to_string(LYRIC_CLEAR) + " px");
      // One above the other: a bracket's hooks above the digits, chord names above ties,
      // brackets and octave dots.
      constexpr double ABOVE_CLEAR = 3.0;
      const auto over = [&](K upper, K lower) -> const detail::InkBox* {
        for (const auto& [u, l] : {std::pair{&a, &b}, std::pair{&b, &a}})
          if (u->kind == upper && l->kind == lower && u->row == l->row && gap_x(u->box, l->box) < 0)
            return u;
        return nullptr;
      };
      for (const auto& [upper, lower] : {std::pair{K::triplet, K::digit}, std::pair{K::triplet, K::octave_dot},
                                         std::pair{K::chord, K::tie}, std::pair{K::chord, K::triplet},
                                         std::pair{K::chord, K::octave_dot}, std::pair{K::chord, K::sharp}})
        if (const auto* u = over(upper, lower)) {
          const auto* l = u == &a ? &b : &a;
          const double gap = l->box.top - u->box.bottom;
          // A chord stands no nearer a dot than the dot stands to the ink of its own note
          // under it (its digit, or the second dot of a double-high note).
          double need = ABOVE_CLEAR;
          if (upper == K::chord && lower == K::octave_dot && own_ink.count(l->note)) {
            double below = 1e9;
            for (const auto& own : own_ink.at(l->note))
              if (own.top > l->box.bottom) below = std::min(below, own.top - l->box.bottom);
            if (below < 1e9) need = std::max(need, below);
          }
          if (gap < need)
            faults.push_back(describe(*u) + " stands " + std::to_string(gap) + " px over the " +
                             describe(*l) + ", less than " + std::to_string(need));
        }
    }
  // The marks of each row in drawing order, each as its parts.
  struct Mark {
    const detail::InkBox* first;
    imaging::Box whole;
    double inner_gap = 0;  // widest gap between its parts
  };
  std::vector<Mark> marks;
  for (const auto& box : ink) {
    if (box.kind != detail::InkKind::mark) continue;
    if (!marks.empty() && marks.back().first->note == box.note) {
      Mark& m = marks.back();
      m.inner_gap = std::max(m.inner_gap, gap_x(m.whole, box.box));
      m.whole = joined(m.whole, box.box);
    } else {
      marks.push_back({&box, box.box});
    }
  }
  for (std::size_t i = 0; i < marks.size(); ++i)
    for (std::size_t j : {i - 1, i + 1}) {
      if (j >= marks.size() || marks[j].first->row != marks[i].first->row) continue;
      const double beside = gap_x(marks[i].whole, marks[j].whole);
      if (marks[i].inner_gap > 0 && marks[i].inner_gap >= beside)
        faults.push_back(describe(*marks[i].first) + ": its parts are " +
                         std::to_string(marks[i].inner_gap) + " px apart, the mark beside it " +
                         std::to_string(beside) + " px");
    }
  // A sharp reads with its own digit: it lies nearer that digit than any other note's digit
  // or octave dot.
  const auto distance = [](const imaging::Box& a, const imaging::Box& b) {
    return std::hypot(std::max(0.0, gap_x(a, b)), std::max(0.0, gap_y(a, b)));
  };
  std::map<std::pair<int, int>, std::vector<const detail::InkBox*>> digits_in_row;
  for (const auto& box : ink)
    if (box.kind == detail::InkKind::digit || box.kind == detail::InkKind::octave_dot)
      digits_in_row[{box.page, box.row}].push_back(&box);
  for (const auto& sharp : ink) {
    if (sharp.kind != detail::InkKind::sharp || !digit_of.count(sharp.note)) continue;
    const double own = distance(sharp.box, digit_of.at(sharp.note));
    for (const auto* other : digits_in_row[{sharp.page, sharp.row}])
      if (other->note != sharp.note && distance(sharp.box, other->box) <= own)
        faults.push_back(describe(sharp) + " lies " + std::to_string(own) + " px from its digit, no nearer than to the " +
                         describe(*other));
  }
  // The legend's rule keeps clear of the rows above it by more than a touch.
  constexpr double RULE_CLEAR = 12.0;
  for (const auto& rule : ink) {
    if (rule.kind != detail::InkKind::legend_rule) continue;
    for (const auto& box : ink)
      if (box.page == rule.page && box.row > 0 && box.box.bottom > rule.box.top - RULE_CLEAR)
        faults.push_back(describe(box) + " reaches within " + std::to_string(RULE_CLEAR) +
                         " px of the " + describe(rule));
  }
  return faults;
}

struct Marking {
  const char* mode;
  const char* kind;
};

// The options of one cell of the ink tables below, recording the note hits into `hits`.
RenderOptions ink_options(std::optional<Page> page, const Marking& marking, std::string_view density,
                          const char* page_mode, std::vector<NoteHit>& hits) {
  RenderOptions o;
  o.page = std::move(page);
  o.page_mode = page_mode;
  o.annotation_mode = marking.mode;
  o.harmonica_kind = marking.kind;
  o.density = std::string(density);
  o.out_hits = &hits;
  return o;
}

// The first eight faults, a line each, for a failure message.
std::string first_faults(const std::vector<std::string>& faults) {
  std::string text;
  for (std::size_t i = 0; i < faults.size() && i < 8; ++i) text += "\n  " + faults[i];
  return text;
}

}  // namespace

// Every marking kind at every density, over small scores with the things that crowd a row:
// no two pieces of ink that should stand apart touch, and every mark reads as one unit.
TEST(renderer_ink, nothing_touches_and_marks_read_as_units) {
  std::vector<std::pair<std::string, std::string>> scores = {
      {"lyrics and chords",
       "[C]1 2 3 4 | [G]5 6 7 1' | [Am]6_ 5_ 3 2 1 ||\n春 风 吹 过 | 山 岗 绿 了 | 小 河 流 水 长 |"},
      {"high and low dots", "1'' 2' #4' 5, | 6. 7, 1_ 2_ #3 | 5,_ 6,_ 1' 2- | 6, 7, 1-- ||"},
      {"repeats and triplets", "|: {1 2 3} 4 5 6 | 6_ 5_ 4 3 2 :|\n|: 5 {6 5 4} 3 | 2 1 1- :|"},
      // Two-digit holes on the chromatic harmonica, their marks wider than a compact cell;
      // the repeat starts of a score with rows numbered 10 and more.
      {"two-digit holes", "3' 4' 5' 6' | 7' 1'' #6' 7' | 3' 4' 5' 6' :|\n|: 6' 5' 4' 3' | 1'' 7' 1'' 7' :|"},
      {"sixteenths and a tie over the line break",
       "5__6__5__3__ 2_3_ 5 3~ | 2__3__5__6__ 5_3_ 2_1_ 1~ |\n1 2_1_ ^6 5, 1- ||"},
  };
  // Ties and triplet brackets under chord names, also over a line break and over high notes.
  scores.emplace_back("ties and triplets under chords",
                      "[C]1---~ | 1-- 0 | [E]{3 #4 5} 6 7 | [Am]6~ 6 {5 4 3} 2 |\n"
                      "[F]{4' 5' 6'} 5' 4'~ | [G]4' #5' {6' 7' 1''} | [C]1'~ |\n[C]1' 7 6 5 ||");
  scores.emplace_back("chords over high dots and sharps",
                      "[Am]1' 2' #4 5 | [G7]#1'' 2 3 4 | [D]#4' 5' 6' 7' | [Bbm]1 #2 3' 4 | 3' #4' 5' #6' ||\n[F]1'__ 2'__ 3'_ 4' | [C]5 6 7 1' ||");
  // Words wider than their notes' cells: Chinese typed without blanks, English under eighths.
  scores.emplace_back("lyric words wider than their notes",
                      "|: [C]1 2 3 1 | 1 2 3 1 :|\n两只老虎 | 两 只 老 虎 |\n"
                      "5_5_ 6_5_ 1' 7 | 5_5_ 6 5 2' |\nbirth day birth day to you | hap py birth- day to |\n"
                      "6 6 6 6 | 5_5_5_5_ 5 5 ||\nChristmas morning is | coming everybody sing together now |");
  // Repeat ends straight after dashes and dots.
  scores.emplace_back("repeat ends after dashes", "|: 1 2 3- :|\n|: 5 6 1'-- :|\n|: 1 2. 4. :|\n|: 3 4 5-. :|");
  // Repeat starts in rows numbered 10 and more, whose numbers leave the repeat little room
  // to move left: the dots keep their clearance all the same.
  std::string repeats;
  for (int i = 0; i < 10; ++i) repeats += "|: 1 2 :|\n";
  scores.emplace_back("repeats in later rows", repeats + "|: 4 2 :|\n|: #4 2 :|\n|: 7 1 :|\n|: ^5 1 :|\n|: 0 1 :|");
  // Row numbers of three and four digits, wider than the narrower margins, beside plain
  // opening lines and repeat starts.
  std::string thousand;
  for (int i = 0; i < 1010; ++i) thousand += i % 2 ? "|: #1 2 :|\n" : "1 2 :|\n";
  scores.emplace_back("rows numbered up to 1010", thousand);

  const Marking markings[] = {{"off", "diatonic"},      {"harmonica", "diatonic"},
                              {"harmonica", "chromatic"}, {"harmonica", "tremolo"},
                              {"delta", "diatonic"}};
  const auto& fonts = detail::load_render_fonts();
  for (const auto& [name, body] : scores) {
    const auto lines = score_of(body);
    for (const Marking& marking : markings)
      for (const auto& density : DENSITY_PRESETS)
        for (const char* page_mode : {"long", "paged"}) {
          std::vector<NoteHit> hits;
          const RenderOptions o = ink_options(Page{"9:16"}, marking, density.name, page_mode, hits);
          const auto ink = detail::record_ink(lines, WHITE, o, fonts);
          const auto faults = ink_faults(ink, hits);
          EXPECT_TRUE(faults.empty()) << name << ", " << marking.mode << " " << marking.kind << ", "
                                      << density.name << ", " << page_mode << ": " << faults.size()
                                      << " faults" << first_faults(faults);
        }
  }
}

// Every fixed page and custom size is the size asked for, whatever the legend: its lines
// wrap instead; "auto" keeps its content's width and the whole legend lines. A paged page
// keeps its side margin below its lowest ink, and nothing on it touches.
TEST(renderer_ink, pages_are_the_size_asked_for_and_keep_a_foot) {
  const auto lines = score_of(
      "[C]1 1 5 5 | [F]6 6 5- | [F]4 4 3 3 | [G]2 2 1- |\n夜 空 亮 灯 | 一 盏 盏 | 照 着 小 路 | 回 家 转 |\n"
      "[C]5 5 4 4 | [G]3 3 2- | [C]5 5 {4 3 2} | [G]3~ 3 2- |\n风 儿 轻 轻 | 摇 树 梢 | 虫 儿 低 低 | 唱 歌 谣 |\n"
      "[C]1' 1' 5 5 | [F]6 6 #5- | [F]4 4 3 3 | [C]2 2 1- ||\n夜 空 亮 灯 | 一 盏 盏 | 陪 我 慢 慢 | 进 梦 乡 |");
  struct Size {
    const char* name;
    std::optional<Page> page;
  };
  const Size sizes[] = {{"9:16", Page{"9:16"}},   {"3:4", Page{"3:4"}},
                        {"16:9", Page{"16:9"}},   {"A4", Page{"A4"}},
                        {"800x600", Page{PageSize{800, 600}}}, {"600x1000", Page{PageSize{600, 1000}}},
                        {"auto", std::nullopt}};
  const Marking markings[] = {{"off", "diatonic"}, {"harmonica", "diatonic"}, {"delta", "diatonic"}};
  const auto& fonts = detail::load_render_fonts();
  for (const Size& size : sizes)
    for (const Marking& marking : markings)
      for (const auto& density : DENSITY_PRESETS)
        for (const char* page_mode : {"long", "paged"}) {
          std::vector<NoteHit> hits;
          const RenderOptions o = ink_options(size.page, marking, density.name, page_mode, hits);
          const std::string what = std::string(size.name) + ", " + marking.mode + ", " +
                                   std::string(density.name) + ", " + page_mode;
          const auto plan = detail::plan_render(lines, o, fonts);
          const auto named = resolve_page_spec(size.page, page_mode);
          if (named.width) {
            EXPECT_EQ(plan.canvas_w, *named.width) << what;
          } else {
            EXPECT_EQ(plan.legend, legend_lines_for(marking.mode, marking.kind)) << what;
          }
          if (named.height) {
            EXPECT_EQ(plan.canvas_h, *named.height) << what;
          }
          const double margin = resolve_layout(std::string(density.name)).margin_x;
          const auto ink = detail::record_ink(lines, WHITE, o, fonts);
          std::map<int, double> lowest;
          for (const auto& box : ink) {
            lowest[box.page] = std::max(lowest[box.page], box.box.bottom);
            if (box.kind == detail::InkKind::legend) {
              EXPECT_GE(box.box.left, margin - 1) << what;
              EXPECT_LE(box.box.right, plan.canvas_w - margin + 1) << what;
            }
          }
          if (named.height) {
            for (const auto& [page, bottom] : lowest)
              EXPECT_LE(bottom, plan.canvas_h - margin) << what << ", page " << page;
          }
          const auto faults = ink_faults(ink, hits);
          EXPECT_TRUE(faults.empty()) << what << ": " << faults.size() << " faults" << first_faults(faults);
        }
}
