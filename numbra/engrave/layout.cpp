#include "numbra/engrave/layout_internal.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "numbra/support/format.h"
#include "numbra/score/parser.h"
#include "numbra/support/text.h"

namespace numbra {

namespace {

bool measure_has_chord(const Measure& m) { return m.chord && !m.chord->empty(); }

}  // namespace

// ---- Page presets and modes -----------------------------------------------------------------

ResolvedPageSize resolve_page_size(const std::optional<Page>& page) {
  if (!page) return {"auto", std::nullopt, std::nullopt};
  if (const auto* size = std::get_if<PageSize>(&*page)) {
    if (size->width < MIN_CUSTOM_PAGE_SIDE || size->height < MIN_CUSTOM_PAGE_SIDE)
      throw ValueError("自定义页面尺寸过小（宽高至少 200）");
    return {"custom", size->width, size->height};
  }
  const std::string name = text::strip(std::get<std::string>(*page));
  for (const auto& preset : PAGE_PRESETS)
    if (preset.name == name) return {name, preset.width, preset.height};
  std::vector<std::string_view> choices;
  for (const auto& preset : PAGE_PRESETS) choices.push_back(preset.name);
  throw ValueError("未知页面尺寸 " + text::repr(name) + "，可选：" + text::join_list(choices) + " 或 (宽, 高)");
}

std::string resolve_page_mode(std::optional<std::string_view> mode) {
  if (!mode || mode->empty()) return std::string(DEFAULT_PAGE_MODE);
  const std::string m = text::lower_ascii(text::strip(*mode));
  for (auto known : PAGE_MODES)
    if (known == m) return m;
  throw ValueError("未知页面版式 " + text::repr(*mode) + "，可选：" + text::join_list(PAGE_MODES));
}

PageSpec resolve_page_spec(const std::optional<Page>& page, std::optional<std::string_view> mode) {
  const ResolvedPageSize size = resolve_page_size(page);
  const std::string m = resolve_page_mode(mode);
  if (!size.height) return {size.name, std::nullopt, std::nullopt, "long"};
  if (m == "long") return {size.name, size.width, std::nullopt, "long"};
  return {size.name, size.width, size.height, "paged"};
}

// ---- Spacing --------------------------------------------------------------------------------

Spacing resolve_layout(std::optional<std::string_view> density) {
  const std::string name = density ? text::strip(*density) : std::string();
  const std::string key = name.empty() ? std::string(DEFAULT_DENSITY) : name;
  const Density* found = nullptr;
  for (const auto& d : DENSITY_PRESETS)
    if (d.name == key) found = &d;
  if (!found)
    throw ValueError("未知排版密度 " + text::repr(key) + "，可选：compact、standard、loose");
  Spacing s = LAYOUT;
  if (found->scale == 1.0) return s;
  auto scaled = [&](int v) { return static_cast<int>(fmtx::round_half_even_int(v * found->scale)); };
  s.margin_x = scaled(s.margin_x);
  s.note_gap = scaled(s.note_gap);
  s.measure_gap = scaled(s.measure_gap);
  s.prolong_extra = scaled(s.prolong_extra);
  s.dot_extra = scaled(s.dot_extra);
  s.lyric_h = scaled(s.lyric_h);
  s.chord_h = scaled(s.chord_h);
  return s;
}

// ---- Widths ---------------------------------------------------------------------------------

namespace detail {

double cell_width(const Note& note, double note_gap, const CellRoom* room) {
  const double base = note.grace ? GRACE_SLOT_W : note_gap;
  if (!room) return base;
  const auto it = room->find(&note);
  return it == room->end() ? base : std::max(base, it->second);
}

double note_slot_width(const Note& note, double note_gap, double prolong_extra,
                       std::optional<double> dot_extra, const CellRoom* room) {
  if (note.grace) return cell_width(note, note_gap, room) + (note.sharp ? GRACE_SHARP_LEAD : 0);
  double w = cell_width(note, note_gap, room);
  if (note.sharp) w += SHARP_LEAD;
  const int k = prolong_mark_count(note);
  if (k > 0) w += prolong_extra + (k - 1) * std::floor(prolong_extra / 2);
  if (note.dotted) w += dot_extra.value_or(LAYOUT.dot_extra);
  return w;
}

double measure_width(const Measure& measure, double note_gap, double prolong_extra,
                     std::optional<double> dot_extra, const CellRoom* room) {
  if (measure.notes.empty()) return note_gap;
  double w = 0;
  for (const auto& n : measure.notes) w += note_slot_width(*n, note_gap, prolong_extra, dot_extra, room);
  return w;
}

double row_content_width(const Row& measures, double note_gap, double measure_gap,
                         double prolong_extra, std::optional<double> dot_extra, const CellRoom* room) {
  if (measures.empty()) return 0;
  double w = 0;
  for (const Measure* m : measures) w += measure_width(*m, note_gap, prolong_extra, dot_extra, room);
  return w + measure_gap * (measures.size() - 1) + 20;
}

// ---- Line breaking internals ----

SplitPoints split_points(const std::vector<ScoreLine>& lines) {
  SplitPoints out;
  for (const auto& line : lines) {
    if (line.empty()) continue;
    for (const auto& m : line) {
      if (m.repeat_start && !out.measures.empty()) {
        out.hard.insert(static_cast<int>(out.measures.size()));
        out.soft.insert(static_cast<int>(out.measures.size()));
      }
      out.measures.push_back(&m);
    }
    const int end = static_cast<int>(out.measures.size());
    out.soft.insert(end);
    const std::string& bar = line.back().bar_after;
    if (bar == ":|" || bar == "||") out.hard.insert(end);
  }
  return out;
}

std::optional<double> row_badness(double natural, double target) {
  if (target <= 0) return 0.0;
  if (natural <= target) {
    const double f = (target - natural) / std::max(1.0, natural / 2);
    return 100 * f * f * f;
  }
  const double over = natural / target - 1;
  const double limit = ROW_OVERSHOOT_TOL - 1;
  if (over > limit) return std::nullopt;
  return ROW_COMPRESS_PENALTY * (over / limit) * (over / limit);
}

double bar_tail(const Measure& measure, bool is_last_of_score, bool has_final_bar) {
  if (measure.bar_after == ":|") return REPEAT_END_LEAD + REPEAT_LINE_GAP;
  if (measure.bar_after == "||" || (is_last_of_score && !has_final_bar)) return FINAL_BAR_TAIL;
  return 0.0;
}

namespace {

// The renderer's horizontal walk over measures of known (scaled) widths: every measure's
// bar stands BAR_X_OFFSET after its last slot, followed by its tail and the measure gap.
// This is the one measure of a row that breaking, justification and drawing share.
template <typename WidthAt>
double walk_extent(std::size_t count, WidthAt width_at, const Measure* const* measures,
                   double measure_gap, double scale, bool is_last_row, bool has_final_bar) {
  double x = 0;
  double end = 0;
  for (std::size_t i = 0; i < count; ++i) {
    x += width_at(i);
    const double bar = x + BAR_X_OFFSET * scale;
    const bool last = i + 1 == count;
    const double tail = bar_tail(*measures[i], last && is_last_row, has_final_bar) * scale;
    end = bar + tail;
    x = end + measure_gap * scale;
  }
  return end;
}

}  // namespace

double row_extent(const Row& measures, double note_gap, double measure_gap, double prolong_extra,
                  const ExtentOptions& o) {
  if (measures.empty()) return 0;
  const double dot = o.dot_extra.value_or(LAYOUT.dot_extra);
  auto width_at = [&](std::size_t i) {
    return measure_width(*measures[i], note_gap * o.scale, prolong_extra * o.scale, dot * o.scale, o.room);
  };
  return walk_extent(measures.size(), width_at, measures.data(), measure_gap, o.scale,
                     o.is_last_row, o.has_final_bar);
}

namespace {
constexpr double FIT_EPS = 1e-6;
}

bool row_fits_compressed(const Row& measures, double target, const BreakSpacing& s,
                         bool is_last_row, bool has_final_bar) {
  const double ext = row_extent(measures, s.note_gap, s.measure_gap, s.prolong_extra,
                                {JUSTIFY_MIN_SCALE, is_last_row, has_final_bar, s.dot_extra, s.room});
  return ext <= target + FIT_EPS;
}

std::vector<Row> dp_wrap_measures(const std::vector<const Measure*>& measures,
                                  std::optional<double> available, const BreakSpacing& s,
                                  const std::set<int>& soft, const std::set<int>& hard,
                                  double line_break_penalty) {
  const int n = static_cast<int>(measures.size());
  if (n == 0) return {};
  if (!available || *available <= 0) return {Row(measures.begin(), measures.end())};
  const double t = *available;
  const double dot = s.dot_extra.value_or(LAYOUT.dot_extra);
  // Widths at the natural and at the narrowest scale, computed once per measure.
  std::vector<double> w1(n), wmin(n);
  bool has_final_bar = false;
  for (int k = 0; k < n; ++k) {
    w1[k] = measure_width(*measures[k], s.note_gap, s.prolong_extra, dot, s.room);
    const double m = JUSTIFY_MIN_SCALE;
    wmin[k] = measure_width(*measures[k], s.note_gap * m, s.prolong_extra * m, dot * m, s.room);
    if (measures[k]->bar_after == "||") has_final_bar = true;
  }
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<double> cost(n + 1, inf);
  std::vector<int> prev(n + 1, -1);
  cost[0] = 0;
  const double limit = ROW_OVERSHOOT_TOL - 1;
  for (int i = 0; i < n; ++i) {
    if (cost[i] == inf) continue;
    // walk_extent of the rows i..j, one measure further each step (the same sums in the
    // same order): where measure j starts, at the natural and at the narrowest scale.
    double x1 = 0, xmin = 0;
    for (int j = i; j < n; ++j) {
      if (j > i && hard.count(j)) break;
      const bool last_row = j == n - 1;
      const double tail = bar_tail(*measures[j], last_row, has_final_bar);
      const double width = x1 + w1[j] + BAR_X_OFFSET * 1.0 + tail * 1.0;
      const double squeezed =
          xmin + wmin[j] + BAR_X_OFFSET * JUSTIFY_MIN_SCALE + tail * JUSTIFY_MIN_SCALE;
      x1 = width + s.measure_gap * 1.0;
      xmin = squeezed + s.measure_gap * JUSTIFY_MIN_SCALE;
      std::optional<double> bad;
      if (width <= t) {
        bad = row_badness(width, t);
      } else if (j > i) {
        if (squeezed > t + FIT_EPS) break;  // justification could not make it fit
        const double over = std::min(width / t - 1, limit);
        bad = ROW_COMPRESS_PENALTY * (over / limit) * (over / limit);
      } else {
        // One measure too wide for any row: it stands alone, unscaled.
        bad = 400 + 100 * (width / t - 1 / JUSTIFY_MIN_SCALE);
      }
      const double total = cost[i] + *bad + (soft.count(j + 1) ? 0.0 : line_break_penalty);
      if (total < cost[j + 1]) {
        cost[j + 1] = total;
        prev[j + 1] = i;
      }
    }
  }
  std::vector<Row> rows;
  for (int end = n; end > 0;) {
    const int start = prev[end];
    if (start < 0) return {Row(measures.begin(), measures.end())};
    rows.emplace_back(measures.begin() + start, measures.begin() + end);
    end = start;
  }
  std::reverse(rows.begin(), rows.end());
  return rows;
}

double justify_scale(const Row& row, double target, double note_gap, double measure_gap,
                     double prolong_extra, bool is_last_row, bool has_final_bar,
                     std::optional<double> dot_extra, const CellRoom* room) {
  if (row.size() < 2 || target <= 0) return 1.0;
  auto extent = [&](double scale) {
    return row_extent(row, note_gap, measure_gap, prolong_extra,
                      {scale, is_last_row, has_final_bar, dot_extra, room});
  };
  const double natural = extent(1.0);
  if (natural <= 0) return 1.0;
  if (natural > target) {
    if (extent(JUSTIFY_MIN_SCALE) > target + FIT_EPS) return 1.0;  // overhangs
  } else if (natural < target * JUSTIFY_MIN_FILL) {
    return 1.0;
  }
  double scale = 1.0;
  for (int k = 0; k < 4; ++k) {
    const double cur = extent(scale);
    if (cur <= 0) return 1.0;
    scale = scale * target / cur;
  }
  scale = std::max(scale, JUSTIFY_MIN_SCALE);
  if (extent(scale) > target + FIT_EPS) {
    // The unscaled sharp leads, grace slots and floored dash room can leave the fixed point
    // a little wide: take the widest scale that still fits.
    double lo = natural <= target ? 1.0 : JUSTIFY_MIN_SCALE, hi = scale;
    for (int k = 0; k < 50 && hi - lo > 1e-12; ++k) {
      const double mid = (lo + hi) / 2;
      (extent(mid) <= target + FIT_EPS ? lo : hi) = mid;
    }
    scale = lo;
  }
  return scale;
}

}  // namespace detail

// ---- Line breaking --------------------------------------------------------------------------

std::vector<Row> wrap_measures(const std::vector<const Measure*>& measures,
                               std::optional<double> available, double note_gap,
                               double measure_gap, double prolong_extra,
                               std::optional<double> dot_extra) {
  if (measures.empty()) return {};
  if (!available) return {Row(measures.begin(), measures.end())};
  std::vector<Row> rows;
  double w = 0;
  for (const Measure* m : measures) {
    const double mw = detail::measure_width(*m, note_gap, prolong_extra, dot_extra);
    if (!rows.empty() && w + measure_gap + mw <= *available) {
      rows.back().push_back(m);
      w += measure_gap + mw;
    } else {
      rows.push_back({m});
      w = mw;
    }
  }
  return rows;
}

std::vector<Row> layout_score(const std::vector<ScoreLine>& lines, std::optional<double> page_width,
                              const LayoutScoreOptions& o) {
  std::vector<Row> rows;
  if (lines.empty()) return rows;
  if (!page_width) {
    for (const auto& line : lines) {
      Row row;
      for (const auto& m : line) row.push_back(&m);
      rows.push_back(std::move(row));
    }
    return rows;
  }
  const double available = std::max(*page_width - 2 * o.margin_x, 1.0);
  if (o.balance) {
    const auto points = detail::split_points(lines);
    return detail::dp_wrap_measures(points.measures, available,
                                    {o.note_gap, o.measure_gap, o.prolong_extra, o.dot_extra, o.room},
                                    points.soft, points.hard, o.line_break_penalty);
  }
  for (const auto& line : lines) {
    std::vector<const Measure*> ms;
    for (const auto& m : line) ms.push_back(&m);
    for (auto& row : wrap_measures(ms, std::trunc(available), o.note_gap, o.measure_gap,
                                   o.prolong_extra, o.dot_extra))
      rows.push_back(std::move(row));
  }
  return rows;
}

// ---- Row metrics ----------------------------------------------------------------------------

RowScope RowScope::of(const std::vector<ScoreLine>& lines) {
  RowScope s;
  for (const auto& line : lines)
    for (const auto& m : line) {
      if (measure_has_chord(m)) s.has_chord = true;
      for (const auto& n : m.notes) {
        if (n->high && n->sharp) s.has_high_sharp = true;
        s.verse_count = std::max(s.verse_count, verse_row_count(*n));
        s.max_underline = std::max(s.max_underline, underline_count(*n));
      }
    }
  return s;
}

namespace {

// The fixed reaches of bars and lyrics were set for a digit box from 7 to 40; they follow
// the measured box so that fonts with a taller ascender keep bars around their digits.
constexpr double DEFAULT_INK_TOP = 7.0, DEFAULT_INK_BOTTOM = 40.0;
constexpr double ROW_CLEARANCE = 26.0;
// Gaps between the marks of a note and what stands next to them.
constexpr double UNDERLINE_TO_LOW_DOT = 10;   // last underline to the low dot's centre
constexpr double DOT_TO_BAR_END = 10;         // high dot (or its sharp) to the top of the bars
constexpr double DIGIT_TO_BAR_END = 24;       // digit top to the top of the bars, no high note
constexpr double CHORD_TO_BAR_END = 8;        // chord names to the top of the bars
constexpr double HIGH_SHARP_ROOM = 28;        // ascent a high note's sharp adds
constexpr double LOW_DOT_TO_MARK = 10;        // low dot to the breath marks' ink
constexpr double MARK_TO_BAND_END = 8;        // breath marks to the bottom of their band
constexpr double MARK_TO_LYRIC = 10;          // breath marks to the lyric line
constexpr double PLAIN_LYRIC_DROP = 48;       // lyric line below the default digit bottom
constexpr double LOW_DOT_TO_LYRIC = 14;       // low dot under underlines to the lyric line
constexpr double PLAIN_BAR_DEPTH = 44;        // bars below the default digit bottom
constexpr double MARK_TO_BAR_END = 32;        // breath mark offset to the bottom of the bars
constexpr double UNDERLINE_TO_BAR_END = 8;    // last underline to the bottom of the bars
constexpr double LYRIC_INTO_BARS = 4;         // lyric line above the bottom of its bars
// Row pitch: the plain row, with a high sharp, and what double-high notes and
// underlines add (a base and a step per underline).
constexpr double ROW_PITCH = 100, ROW_PITCH_HIGH_SHARP = 128, HIGH2_PITCH = 10;
constexpr double UNDERLINE_PITCH = 6, UNDERLINE_PITCH_STEP = 6;

// The slots a row reserves: its own content, or the whole score's in a long image.
struct RowSlots {
  bool high_sharp = false;
  bool chord = false;
  int verses = 0;     // v
  int underline = 0;  // u
};

// The row's own flags and counts go into r; returns the slots it reserves.
RowSlots read_row_content(RowMetrics& r, const Row& measures, const std::optional<RowScope>& scope) {
  bool own_high_sharp = false, own_chord = false;
  int own_verses = 0, own_underline = 0;
  for (const Measure* m : measures) {
    if (measure_has_chord(*m)) own_chord = true;
    for (const auto& n : m->notes) {
      if (n->high) r.has_high = true;
      if (n->high2) r.has_high2 = true;
      if (n->high && n->sharp) own_high_sharp = true;
      own_verses = std::max(own_verses, verse_row_count(*n));
      own_underline = std::max(own_underline, underline_count(*n));
    }
  }
  r.has_high_sharp = own_high_sharp;
  r.has_chord = own_chord;
  r.verse_count = own_verses;
  r.max_underline = own_underline;
  if (!scope) return {own_high_sharp, own_chord, own_verses, own_underline};
  return {scope->has_high_sharp, scope->has_chord, scope->verse_count, scope->max_underline};
}

double underline_depth(const Style& style, int u) {
  return style.num_bbox.bottom + style.underline_first + style.underline_gap * u;
}

// Octave dots: a low dot clears the deepest underline, a high dot mirrors it above.
void place_octave_dots(RowMetrics& r, const Style& style, int u) {
  const double T = style.num_bbox.top, B = style.num_bbox.bottom;
  r.low_dot_offset = B + style.low_dot_gap;
  if (u > 0) r.low_dot_offset = std::max(r.low_dot_offset, underline_depth(style, u) + UNDERLINE_TO_LOW_DOT);
  r.high_dot_offset = T - (r.low_dot_offset - B);
}

// The room above the digit line and how far the bars reach up.
void place_top(RowMetrics& r, const Style& style, const RowSlots& slots) {
  const Spacing& L = style.layout;
  const double T = style.num_bbox.top;
  const GlyphBox& S = style.sharp_bbox;
  const double low_gap = r.low_dot_offset - style.num_bbox.bottom;
  // The extra height of a high sharp or a double-high note is room above the digits, where
  // their marks stand; put it above the digit line so the row above keeps clear of them.
  r.ascent = style.base_lift + (slots.chord ? L.chord_h : 0) + (slots.high_sharp ? HIGH_SHARP_ROOM : 0) +
             (r.has_high2 ? HIGH2_DOT_GAP : 0);
  double rel;
  if (r.has_high_sharp)
    rel = r.high_dot_offset - style.dot_r - low_gap - S.bottom + S.top - DOT_TO_BAR_END;
  else if (r.has_high)
    rel = r.high_dot_offset - style.dot_r - DOT_TO_BAR_END;
  else
    rel = T - DEFAULT_INK_TOP - DIGIT_TO_BAR_END;
  if (r.has_high2) rel -= HIGH2_DOT_GAP;
  if (slots.chord) rel = std::min(rel, -(L.chord_h + CHORD_TO_BAR_END));
  r.ink_top = -rel;
}

// The band of harmonica or game-key marks under the low dots; returns its height (0 without).
double place_mark_band(RowMetrics& r, const Style& style, bool harmonica_mode) {
  if (!harmonica_mode) return 0;
  const GlyphBox& R = style.breath_bbox;
  const double mark_ink_top = r.low_dot_offset + style.dot_r + LOW_DOT_TO_MARK;
  r.breath_y_offset = mark_ink_top - R.top;
  const double mark_bottom = r.breath_y_offset + R.bottom;
  return std::max<double>(style.layout.breath_h, mark_bottom - style.num_bbox.bottom + MARK_TO_BAND_END);
}

// The first lyric line: under the marks, or under the digits (and low dots under underlines).
void place_lyrics(RowMetrics& r, const Style& style, bool harmonica_mode, int u) {
  if (harmonica_mode) {
    r.lyric_y_offset = r.breath_y_offset + style.breath_bbox.bottom + MARK_TO_LYRIC;
    return;
  }
  r.lyric_y_offset = style.num_bbox.bottom - DEFAULT_INK_BOTTOM + PLAIN_LYRIC_DROP;
  if (u > 0) r.lyric_y_offset = std::max(r.lyric_y_offset, r.low_dot_offset + LOW_DOT_TO_LYRIC);
}

// How far the bars reach down: past the marks, the lyric lines and the underlines.
void place_bottom(RowMetrics& r, const Style& style, const RowSlots& slots, double band) {
  const double B = style.num_bbox.bottom;
  const double lyric_h = style.layout.lyric_h;
  const int v = slots.verses, u = slots.underline;
  r.ink_bottom = std::max(B - DEFAULT_INK_BOTTOM + PLAIN_BAR_DEPTH + band, r.breath_y_offset + MARK_TO_BAR_END);
  if (v > 0) r.ink_bottom += lyric_h * v;
  if (u > 0) r.ink_bottom = std::max(r.ink_bottom, underline_depth(style, u) + UNDERLINE_TO_BAR_END);
  // Lyrics pushed down by deep underlines still end inside the bar lines.
  if (v > 0) r.ink_bottom = std::max(r.ink_bottom, r.lyric_y_offset - LYRIC_INTO_BARS + lyric_h * v);
}

// The row's height, at least its ink with ROW_CLEARANCE below the bars.
void place_pitch(RowMetrics& r, const Style& style, const RowSlots& slots, double band) {
  const Spacing& L = style.layout;
  const int v = slots.verses, u = slots.underline;
  r.pitch = slots.high_sharp ? ROW_PITCH_HIGH_SHARP : ROW_PITCH;
  if (r.has_high2) r.pitch += HIGH2_PITCH;
  if (slots.chord) r.pitch += L.chord_h;
  r.pitch += band;
  if (v > 0) r.pitch += L.lyric_h * v;
  if (u > 0) r.pitch += UNDERLINE_PITCH + UNDERLINE_PITCH_STEP * u;
  // Every row keeps ROW_CLEARANCE below its bars, whatever pushed them down.
  r.pitch = std::max(r.pitch, r.ascent + r.ink_bottom + ROW_CLEARANCE);
}

}  // namespace

RowMetrics measure_row(const Row& measures, const Style& style, const MeasureRowOptions& o) {
  RowMetrics r;
  r.measures = measures;
  const RowSlots slots = read_row_content(r, measures, o.scope);
  place_octave_dots(r, style, slots.underline);
  place_top(r, style, slots);
  const double band = place_mark_band(r, style, o.harmonica_mode);
  place_lyrics(r, style, o.harmonica_mode, slots.underline);
  place_bottom(r, style, slots, band);
  place_pitch(r, style, slots, band);
  const Spacing& L = style.layout;
  r.width = detail::row_extent(measures, L.note_gap, L.measure_gap, L.prolong_extra,
                               {1.0, o.is_last_row, o.has_final_bar, L.dot_extra, o.room});
  return r;
}

}  // namespace numbra
