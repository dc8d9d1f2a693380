#include "numbra/engrave/renderer_internal.h"

#include <algorithm>
#include <cmath>

#include "numbra/score/parser.h"
#include "numbra/support/short_texts.h"
#include "numbra/support/text.h"

namespace numbra {

using imaging::Box;
using imaging::Font;
using imaging::Point;
using imaging::Rgb;
using imaging::Surface;

namespace {

std::string title_or_default(std::string_view title) {
  std::string t = text::strip(title);
  return t.empty() ? std::string(DEFAULT_SONG_TITLE) : t;
}

void dot(Surface& s, double cx, double cy, double r, Rgb colour) {
  s.ellipse(Box{cx - r, cy - r, cx + r, cy + r}, colour);
}

void vline(Surface& s, double x, double top, double bottom, double width, Rgb colour) {
  s.line({Point{x, top}, Point{x, bottom}}, colour, width);
}

bool measure_has_chord(const Measure& m) { return m.chord && !m.chord->empty(); }

// Ink gap between a hole number and its arrow.
constexpr double MARK_PART_GAP = 2;
// From a repeat end's thin line back to its dots.
constexpr double REPEAT_END_DOT_GAP = 9;

// The highest a tie arc rises over its ends.
constexpr double TIE_RISE = 14;

// Dashes of a note held for several beats: one per beat, DASH_STEP apart.
constexpr double DASH_STEP = 14;
constexpr double DASH_GAP = 4;

}  // namespace

std::vector<std::string> legend_lines_for(std::string_view annotation_mode,
                                          std::string_view harmonica_kind) {
  return detail::legend_lines(detail::annotation_of(resolve_annotation_mode(annotation_mode)),
                              harmonica_kind);
}

namespace detail {

Annotation annotation_of(std::string_view mode) {
  if (mode == "harmonica") return Annotation::harmonica;
  if (mode == "delta") return Annotation::delta;
  return Annotation::off;
}

std::vector<std::string> legend_lines(Annotation annotation, std::string_view harmonica_kind) {
  if (annotation == Annotation::delta) return {std::string(DELTA_HARMONICA_LEGEND)};
  std::vector<std::string> lines(std::begin(BASE_LEGEND_LINES), std::end(BASE_LEGEND_LINES));
  if (annotation == Annotation::harmonica) {
    const std::string kind = resolve_harmonica_kind(harmonica_kind);
    lines.push_back("口琴（" + std::string(label_of(HARMONICA_KIND_LABELS, kind)) + "）：" +
                    std::string(label_of(HARMONICA_KIND_NOTES, kind)));
  }
  return lines;
}

RenderFonts load_render_fonts() {
  RenderFonts f;
  f.digit = get_font(40);
  f.sharp = get_font(24);
  f.title = get_font(56, "serif");
  f.page_title = get_font(PAGE_TITLE_SIZE, "serif");
  f.legend = get_font(22);
  f.small = get_font(18);
  f.meta = get_font(24, "serif");
  f.meter = get_font(18, "serif");
  f.music = get_music_font(22);
  f.chord = get_font(26);
  f.lyric = get_font(22);
  f.mark = get_font(28);
  f.hole = get_font(20);
  f.grace = get_font(GRACE_SIZE);
  f.grace_sharp = get_font(GRACE_SHARP_SIZE);
  f.title_at = [](double size) { return get_font(size, "serif"); };
  return f;
}

std::pair<std::string, FontPtr> fit_title(const std::string& title, const FontPtr& font,
                                          const std::function<FontPtr(double)>& font_at, double room) {
  if (!font || font->advance(title) <= room) return {title, font};
  FontPtr used = font;
  if (const auto size = font->size(); size && font_at) {
    // Advances grow with the size: the size that fits is found in a step or two.
    const double smallest = std::ceil(*size * TITLE_MIN_SHARE);
    double px = std::max(smallest, std::min(*size - 1, std::floor(*size * room / font->advance(title))));
    for (FontPtr f = font_at(px); f; f = font_at(--px)) {
      used = f;
      if (f->advance(title) <= room || px <= smallest) break;
    }
    if (used->advance(title) <= room) return {title, used};
  }
  std::u32string cps = text::to_u32(title);
  while (!cps.empty() && used->advance(text::to_utf8(cps) + "…") > room) cps.pop_back();
  return {text::to_utf8(cps) + "…", used};
}

std::string resolve_render_annotation_mode(std::optional<std::string_view> mode,
                                           bool legacy_harmonica) {
  if (mode && !text::strip(*mode).empty()) return resolve_annotation_mode(mode);
  return legacy_harmonica ? "harmonica" : "off";
}

namespace {
GlyphBox glyph_box(const Font& font, std::string_view text) {
  const Box b = font.ink_box(text);
  return {b.left, b.top, b.right, b.bottom};
}
}  // namespace

Style style_from_fonts(const Spacing& layout, const Font& digit, const Font& sharp,
                       const Font& grace, const Font& mark) {
  Style s;
  s.layout = layout;
  s.num_bbox = glyph_box(digit, "5");
  s.sharp_bbox = glyph_box(sharp, "#");
  s.grace_bbox = glyph_box(grace, "5");
  s.breath_bbox = glyph_box(mark, "↓");
  return s;
}

std::pair<std::string, std::string> key_accidental_parts(std::string_view key) {
  const std::string k = text::strip(key);
  if (k.empty()) return {"", ""};
  if (k.size() > 1 && k[0] == 'b') return {"♭", k.substr(1)};
  if (k.size() > 1 && k[0] == '#') return {"♯", k.substr(1)};
  return {"", k};
}

// ---- Drawing primitives ---------------------------------------------------------------------

double draw_stacked_time_sig(Surface& s, double x, double centre_y, std::string_view ts, Rgb colour,
                             const Font& font) {
  const std::string t = text::strip(ts);
  if (t.empty()) return 0;
  const auto slash = t.find('/');
  if (slash == std::string::npos) {
    s.text(x, centre_y, t, font, colour, "lm");
    return font.advance(t);
  }
  const std::string num = t.substr(0, slash), den = t.substr(slash + 1);
  const double wn = font.advance(num), wd = font.advance(den);
  const double w = std::max(wn, wd);
  const double gap = std::max(2.0, std::trunc(font.size().value_or(18) * 0.22));
  s.text(x + (w - wn) / 2, centre_y - gap, num, font, colour, "lb");
  s.text(x + (w - wd) / 2, centre_y + gap, den, font, colour, "lt");
  return w;
}

void draw_score_header(Surface& s, double canvas_w, double margin_x, double offset,
                       std::string_view title, std::string_view key, std::string_view ts,
                       std::optional<int> bpm, Rgb colour, const Font& title_font,
                       const Font& meta_font, const Font& meter_font, const Font& music_font) {
  const std::string t = title_or_default(title);
  const double ty = 28 + offset;
  const double title_x = (canvas_w - title_font.advance(t)) / 2;
  s.text(title_x, ty, t, title_font, colour);
  double reference = ty + title_font.ink_box(t).bottom;

  const std::string k = text::strip(key), sig = text::strip(ts);
  const bool line1 = !k.empty() || !sig.empty();
  if (!line1 && !bpm) return;
  const double meta = meta_font.size().value_or(24);
  const double gap = std::trunc(meta * 1.45);
  // A title wide enough to reach the key and tempo lines pushes them below its ink, into the
  // free part of the title area, instead of drawing them over it.
  double lines_right = margin_x;
  if (line1) {
    double w = 0;
    if (!k.empty()) {
      const auto [accidental, letter] = key_accidental_parts(k);
      w += meta_font.advance("1 = ") + meta_font.advance(letter);
      if (!accidental.empty()) w += 0.92 * music_font.advance(accidental);
      if (!sig.empty()) w += meta * 0.8;
    }
    if (!sig.empty()) {
      const auto slash = sig.find('/');
      w += slash == std::string::npos
               ? meter_font.advance(sig)
               : std::max(meter_font.advance(sig.substr(0, slash)), meter_font.advance(sig.substr(slash + 1)));
    }
    lines_right = std::max(lines_right, margin_x + w);
  }
  if (bpm) lines_right = std::max(lines_right, margin_x + music_font.advance("♩") +
                                                   meta_font.advance(" = " + std::to_string(*bpm)));
  if (title_x + title_font.ink_box(t).left < lines_right + 12) reference += gap * ((line1 && bpm) ? 2 : 1);
  const double tempo_bottom = reference;
  const double line1_bottom = (line1 && bpm) ? reference - gap : reference;

  if (line1) {
    double x = margin_x;
    if (!k.empty()) {
      s.text(x, line1_bottom, "1 = ", meta_font, colour, "lb");
      x += meta_font.advance("1 = ");
      const auto [accidental, letter] = key_accidental_parts(k);
      if (!accidental.empty()) {
        s.text(x, line1_bottom - meta * 0.12, accidental, music_font, colour, "lb");
        x += 0.92 * music_font.advance(accidental);
      }
      s.text(x, line1_bottom, letter, meta_font, colour, "lb");
      x += meta_font.advance(letter);
      if (!sig.empty()) x += meta * 0.8;
    }
    draw_stacked_time_sig(s, x, line1_bottom - meta * 0.38, sig, colour, meter_font);
  }
  if (bpm) {
    double x = margin_x;
    s.text(x, tempo_bottom, "♩", music_font, colour, "lb");
    x += music_font.advance("♩");
    s.text(x, tempo_bottom, " = " + std::to_string(*bpm), meta_font, colour, "lb");
  }
}

void draw_page_title(Surface& s, double canvas_w, double offset, std::string_view title,
                     Rgb colour, const Font& font) {
  const std::string t = title_or_default(title);
  s.text((canvas_w - font.advance(t)) / 2, 28 + offset, t, font, colour);
}

void draw_page_number(Surface& s, double canvas_w, double margin_x, double offset, int page,
                      int count, Rgb colour, const Font& font) {
  const std::string label = "第 " + std::to_string(page) + " / " + std::to_string(count) + " 页";
  s.text(canvas_w - margin_x, 30 + offset, label, font, colour, "ra");
}

void draw_tie_arc(Surface& s, double x0, double x1, double y, Rgb colour) {
  if (x1 <= x0 + 4) return;
  const double mid = (x0 + x1) / 2;
  const double rise = std::min(TIE_RISE, std::max(8.0, (x1 - x0) * 0.12));
  s.line({{x0, y},
          {x0 + (mid - x0) * 0.35, y - 0.7 * rise},
          {mid, y - rise},
          {x1 - (x1 - mid) * 0.35, y - 0.7 * rise},
          {x1, y}},
         colour, 2);
}

void draw_half_tie_arc(Surface& s, double x0, double x1, double y, bool outgoing, Rgb colour) {
  if (x1 <= x0 + 2) return;
  // One half of the arc a whole tie over twice this length would draw: it leaves the row at
  // the arc's crest, so a tie over a line break reads as a tie and not as a lone slur.
  const double len = x1 - x0;
  const double rise = std::min(TIE_RISE, std::max(8.0, 2 * len * 0.12));
  const double shape[5][2] = {{0.0, 0.0}, {0.175, 0.45}, {0.35, 0.7}, {0.65, 0.92}, {1.0, 1.0}};
  std::vector<imaging::Point> pts;
  for (const auto& [t, h] : shape) {
    if (outgoing) pts.push_back({x0 + t * len, y - h * rise});
    else pts.push_back({x1 - t * len, y - h * rise});
  }
  if (!outgoing) std::reverse(pts.begin(), pts.end());
  s.line(pts, colour, 2);
}

void draw_repeat_dots(Surface& s, double x, double ink_top, double ink_bottom, Rgb colour) {
  const double h = std::max(1.0, ink_bottom - ink_top);
  dot(s, x, ink_top + h * 0.32, REPEAT_DOT_R, colour);
  dot(s, x, ink_top + h * 0.68, REPEAT_DOT_R, colour);
}

void draw_repeat_start(Surface& s, double x, double top, double bottom, double ink_top,
                       double ink_bottom, Rgb colour) {
  vline(s, x, top, bottom, 4, colour);
  vline(s, x + REPEAT_LINE_GAP, top, bottom, 2, colour);
  draw_repeat_dots(s, x + REPEAT_DOT_GAP, ink_top, ink_bottom, colour);
}

void draw_repeat_end(Surface& s, double x, double top, double bottom, double ink_top,
                     double ink_bottom, Rgb colour) {
  vline(s, x, top, bottom, 2, colour);
  vline(s, x + REPEAT_LINE_GAP, top, bottom, 4, colour);
  draw_repeat_dots(s, x - REPEAT_END_DOT_GAP, ink_top, ink_bottom, colour);
}

void draw_triplet_bracket(Surface& s, double x0, double x1, double y, const Font& font, Rgb colour,
                          double hook) {
  s.line({{x0, y}, {x1, y}}, colour, 2);
  s.line({{x0, y}, {x0, y + hook}}, colour, 2);
  s.line({{x1, y}, {x1, y + hook}}, colour, 2);
  const std::string label = std::to_string(TRIPLET_SIZE);
  const Box ink = font.ink_box(label);
  s.text((x0 + x1) / 2 - ink.width() / 2, y - ink.bottom - 3, label, font, colour);
}

void draw_underlines(Surface& s, const std::vector<UnderlineSlot>& slots, double digit_y,
                     double digit_ink_bottom, double first_gap, double level_gap, Rgb colour) {
  int deepest = 0;
  for (const auto& slot : slots) deepest = std::max(deepest, slot.underline);
  for (int k = 1; k <= deepest; ++k) {
    const double y = digit_y + digit_ink_bottom + first_gap + (k - 1) * level_gap;
    std::size_t i = 0;
    while (i < slots.size()) {
      if (slots[i].underline < k) {
        ++i;
        continue;
      }
      std::size_t j = i;
      while (j + 1 < slots.size() && slots[j + 1].underline >= k && !slots[j + 1].space_before) ++j;
      s.line({{slots[i].left - 1, y}, {slots[j].right + 1, y}}, colour, 2);
      i = j + 1;
    }
  }
}

void draw_harmonica_slot(Surface& s, const HarmonicaSlot& slot, double cx, double y,
                         const Font& mark_font, const Font& hole_font, double hole_offset,
                         Rgb colour) {
  const std::string mark = slot.available ? slot.breath : "?";
  if (slot.available && slot.hole) {
    // Hole and arrow are set 2 px apart by their ink and centred by it: the arrow of a CJK
    // face has wide side bearings, and by advances the number stood nearer the next mark
    // than its own arrow.
    const std::string hole = std::to_string(*slot.hole);
    const Box hole_ink = hole_font.ink_box(hole), mark_ink = mark_font.ink_box(mark);
    const double left = cx - (hole_ink.width() + MARK_PART_GAP + mark_ink.width()) / 2;
    s.text(left - hole_ink.left, y + hole_offset, hole, hole_font, colour);
    s.text(left + hole_ink.width() + MARK_PART_GAP - mark_ink.left, y, mark, mark_font, colour);
    return;
  }
  s.text(cx - mark_font.advance(mark) / 2, y, mark, mark_font, colour);
}

void draw_delta_slot(Surface& s, const DeltaHarmonicaSlot& slot, double cx, double y,
                     const Font& font, Rgb colour) {
  // A label wider than its note's cell has widened that cell (CellRoom), so labels never
  // touch.
  const std::string label = slot.label();
  s.text(cx - font.advance(label) / 2, y, label, font, colour);
}

namespace {
// The pieces of a legend text around each "1'".
std::vector<std::string> split_high1(std::string_view text) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (;;) {
    const auto at = text.find(LEGEND_HIGH1, start);
    if (at == std::string_view::npos) break;
    pieces.emplace_back(text.substr(start, at - start));
    start = at + LEGEND_HIGH1.size();
  }
  pieces.emplace_back(text.substr(start));
  return pieces;
}
}  // namespace

double legend_text_width(const Font& font, std::string_view text) {
  const auto pieces = split_high1(text);
  double w = 0;
  for (const auto& p : pieces)
    if (!p.empty()) w += font.advance(p);
  return w + (pieces.size() - 1) * font.advance("1");
}

void draw_legend_text(Surface& s, double x, double y, std::string_view text, const Font& font,
                      Rgb colour) {
  if (text.find(LEGEND_HIGH1) == std::string_view::npos) {
    s.text(x, y, text, font, colour);
    return;
  }
  const auto pieces = split_high1(text);
  const double one_w = font.advance("1");
  const double r = std::max(1.6, font.size().value_or(22) * 0.09);
  const double one_top = font.ink_box("1").top;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (!pieces[i].empty()) {
      s.text(x, y, pieces[i], font, colour);
      x += font.advance(pieces[i]);
    }
    if (i + 1 == pieces.size()) break;
    s.text(x, y, "1", font, colour);
    dot(s, x + one_w / 2, y + one_top - r - 4, r, colour);
    x += one_w;
  }
}

// ---- Planning -------------------------------------------------------------------------------

std::vector<std::string> wrap_legend_line(const Font& font, const std::string& line, double room) {
  const auto width = [&](const std::u32string& t) { return legend_text_width(font, text::to_utf8(text::strip(std::u32string_view(t)))); };
  const std::u32string all = text::to_u32(line);
  if (width(all) <= room) return {line};
  // The parts, each ending after a break.
  std::vector<std::u32string> parts;
  std::u32string cur;
  for (std::size_t i = 0; i < all.size(); ++i) {
    cur += all[i];
    const bool next_space = i + 1 < all.size() && (all[i + 1] == U'\u3000' || all[i + 1] == U' ');
    if ((all[i] == U'\u3000' && !next_space) || all[i] == U'\uff1a') {
      parts.push_back(std::move(cur));
      cur.clear();
    }
  }
  if (!cur.empty()) parts.push_back(std::move(cur));
  // A part wider than the room goes by characters.
  std::vector<std::u32string> units;
  for (auto& part : parts) {
    if (width(part) <= room) {
      units.push_back(std::move(part));
      continue;
    }
    for (std::size_t i = 0; i < part.size(); ++i) {
      const bool high1 = part[i] == U'1' && i + 1 < part.size() && part[i + 1] == U'\'';
      units.push_back(part.substr(i, high1 ? 2 : 1));
      if (high1) ++i;
    }
  }
  std::vector<std::string> out;
  std::u32string row;
  for (auto& unit : units) {
    if (!row.empty() && width(row + unit) > room) {
      out.push_back(text::to_utf8(text::strip(std::u32string_view(row))));
      row.clear();
    }
    if (row.empty()) {
      const std::u32string lead = text::strip(std::u32string_view(unit)) ;
      if (lead.empty()) continue;
      // A new line starts at its first ink.
      std::size_t k = 0;
      while (k < unit.size() && (unit[k] == U'\u3000' || unit[k] == U' ')) ++k;
      row = unit.substr(k);
    } else {
      row += unit;
    }
  }
  if (!text::strip(std::u32string_view(row)).empty()) out.push_back(text::to_utf8(text::strip(std::u32string_view(row))));
  return out;
}

namespace {

// The options are resolved: annotation, harmonica kind, page and spacing, and the style.
void resolve_choices(RenderPlan& p, const RenderOptions& o, const RenderFonts& fonts) {
  p.annotation = annotation_of(resolve_render_annotation_mode(
      o.annotation_mode ? std::optional<std::string_view>(*o.annotation_mode) : std::nullopt,
      o.harmonica_mode));
  p.kind = resolve_harmonica_kind(o.harmonica_kind);
  p.spec = resolve_page_spec(o.page, o.page_mode ? std::optional<std::string_view>(*o.page_mode)
                                                 : std::nullopt);
  p.spacing = resolve_layout(o.density ? std::optional<std::string_view>(*o.density) : std::nullopt);
  p.style = style_from_fonts(p.spacing, *fonts.digit, *fonts.sharp, *fonts.grace, *fonts.mark);
  p.hole_offset = fonts.mark->ink_box("↓").bottom - fonts.hole->ink_box("0").bottom;
}

// The gap kept between two notes' marks where a mark is wider than its note's cell.
constexpr double MARK_GAP = 6;

// The gap kept between two lyric words where a word is wider than its note's cell; half of
// it, with the bar offset, keeps a word clear of the bar line after it.
constexpr double LYRIC_GAP = 8;

// How far a text centred by its advance reaches from that centre, as its ink does.
double by_advance(const imaging::Font& font, const std::string& text) {
  const double half = font.advance(text) / 2;
  const Box ink = font.ink_box(text);
  return std::max(half - ink.left, ink.right - half);
}

// How far a note's mark reaches left or right of the note's centre, as drawn; 0 without one.
double mark_reach(const RenderPlan& p, const Note& n, const RenderFonts& fonts) {
  if (n.grace) return 0;
  if (p.annotation == Annotation::harmonica) {
    const auto slot = harmonica_slot(n, p.kind);
    if (!slot) return 0;
    const std::string mark = slot->available ? slot->breath : "?";
    if (slot->available && slot->hole)
      return (fonts.hole->ink_box(std::to_string(*slot->hole)).width() + MARK_PART_GAP +
              fonts.mark->ink_box(mark).width()) / 2;
    return by_advance(*fonts.mark, mark);
  }
  if (p.annotation == Annotation::delta) {
    const auto slot = delta_harmonica_slot(n);
    return slot ? by_advance(*fonts.mark, slot->label()) : 0;
  }
  return 0;
}

constexpr double REPEAT_DOT_CLEAR = 4;  // repeat dots to the first note's ink
constexpr double ROW_NUMBER_X = 36;
constexpr double ROW_NUMBER_GAP = 6;  // a row number's ink to its row's opening line

// Where a row number whose ink ends `right` past its origin starts: at ROW_NUMBER_X, or
// further left for a number too wide for the margin, so that its ink ends ROW_NUMBER_GAP
// before the row's opening line at line_x (stroke 2, or a repeat start's thick line of 4).
double row_number_x(double right, double line_x, bool opens_repeat) {
  return std::min(ROW_NUMBER_X, line_x - (opens_repeat ? 2 : 1) - ROW_NUMBER_GAP - right);
}

// ---- Heights above the digits, relative to a row's digit line ----

// A triplet bracket's hooks end this far above the digits' ink.
constexpr double TRIPLET_HOOK = 8, TRIPLET_HOOK_CLEAR = 3;
// The least gap between a chord name and the ink under it.
constexpr double CHORD_CLEAR = 4;

// sharp_top: the highest ink top of its members' sharps (none: a large number).
double triplet_bracket_y(const Style& st, const RowMetrics& m, bool any_high, double sharp_top) {
  double by = st.num_bbox.top - TRIPLET_HOOK_CLEAR - TRIPLET_HOOK;
  if (any_high) by = std::min(by, m.high_dot_offset - st.dot_r - 14);
  return std::min(by, sharp_top - 1 - TRIPLET_HOOK_CLEAR);
}

double tie_arc_y(const Style& st, const RowMetrics& m) {
  return (m.has_high ? m.high_dot_offset : st.num_bbox.top) - 6;
}

// A main note's "#" stands at its digit's upper left, the middle of its ink level with the
// digit's ink top: raised a whole gap above the digit (or above a high note's dots) it stood
// over the gap between two notes, as near the note before as its own. Its lead keeps it clear
// of the digit and of the octave dots, which stand over the digit's middle.
double sharp_origin_y(const Style& st, const Box& sharp_ink) {
  return st.num_bbox.top - (sharp_ink.top + sharp_ink.bottom) / 2;
}

constexpr double NO_SHARP = 1e9;
double sharp_ink_top(const Style& st, const Note& n, const Font& sharp) {
  if (!n.sharp) return NO_SHARP;
  const Box ink = sharp.ink_box("#");
  return sharp_origin_y(st, ink) + ink.top;
}

double chord_floor(const Style& st, const RowMetrics& m, const RenderFonts& f, bool tie_in) {
  const double r = st.dot_r;
  double floor = st.num_bbox.top;
  if (m.has_high) {
    // A chord name never stands nearer a high dot than the dot stands to its digit, so that
    // dot and digit read as one sign and the chord as another.
    const double dot_gap = m.low_dot_offset - st.num_bbox.bottom - r;
    floor = m.high_dot_offset - r - (m.has_high2 ? HIGH2_DOT_GAP : 0) - std::max(CHORD_CLEAR, dot_gap + 1);
  }
  const Box sharp = f.sharp->ink_box("#");
  const Box three = f.meter->ink_box(std::to_string(TRIPLET_SIZE));
  bool tied = tie_in;
  for (const Measure* measure : m.measures) {
    std::vector<const Note*> members;  // of triplets
    for (const auto& n : measure->notes) {
      if (n->grace) continue;
      if (n->sharp) floor = std::min(floor, sharp_origin_y(st, sharp) + sharp.top - CHORD_CLEAR);
      if (n->triplet) members.push_back(n.get());
      tied |= n->tie_to_next;
    }
    for (std::size_t g = 0; g + TRIPLET_SIZE <= members.size(); g += TRIPLET_SIZE) {
      bool high = false;
      double sharp_top = NO_SHARP;
      for (std::size_t k = g; k < g + TRIPLET_SIZE; ++k) {
        high |= members[k]->high;
        sharp_top = std::min(sharp_top, sharp_ink_top(st, *members[k], *f.sharp));
      }
      const double label_top = triplet_bracket_y(st, m, high, sharp_top) - 3 - (three.bottom - three.top);
      floor = std::min(floor, label_top - CHORD_CLEAR);
    }
  }
  // An arc rises at most TIE_RISE over its ends, and its stroke reaches one pixel further.
  if (tied) floor = std::min(floor, tie_arc_y(st, m) - TIE_RISE - 1 - CHORD_CLEAR);
  return floor;
}

// How much higher than its usual place a row's chord names must stand to keep clear of the
// ink under them: the row's chord band grows by as much.
double chord_lift(const RenderPlan& p, const RowMetrics& m, const RenderFonts& f, bool tie_in) {
  if (!m.has_chord) return 0;
  double bottom = -1e9;
  for (const Measure* measure : m.measures)
    if (measure_has_chord(*measure) && !measure->notes.empty())
      bottom = std::max(bottom, -p.spacing.chord_h - 4 + f.chord->ink_box(*measure->chord).bottom);
  if (bottom < -1e8) return 0;
  return std::max(0.0, std::ceil(bottom - chord_floor(p.style, m, f, tie_in)));
}

// Whether the row's last main note ties over the break into the next row.
bool ends_in_tie(const Row& row) {
  const Note* last = nullptr;
  for (const Measure* measure : row)
    for (const auto& n : measure->notes)
      if (!n->grace) last = n.get();
  return last && last->tie_to_next;
}

// The cells wider than the spacing gives, where they need to be (any cell narrower than the
// note gap at the justification's least scale never counts):
// - a mark wider than its note's cell takes its width plus MARK_GAP, a lyric word its width
//   plus LYRIC_GAP;
// - a repeat start keeps its dots REPEAT_DOT_CLEAR from the first note's ink. The drawing
//   moves the row's opening repeat left into the margin for it as far as the row number
//   leaves room; where even the widest row number this score can have would leave too
//   little, the first note's cell takes the rest, so the clearance holds in every density.
void measure_cell_room(RenderPlan& p, const std::vector<ScoreLine>& lines, const RenderFonts& fonts) {
  p.room.clear();
  const double narrowest = p.spacing.note_gap * JUSTIFY_MIN_SCALE;
  const auto widen = [&](const Note& n, double need) {
    if (need <= (n.grace ? GRACE_SLOT_W : narrowest)) return;
    double& room = p.room[&n];
    room = std::max(room, need);
  };
  std::size_t measures = 0;
  for (const auto& line : lines) measures += line.size();
  if (p.annotation != Annotation::off)
    for (const auto& line : lines)
      for (const auto& m : line)
        for (const auto& n : m.notes) widen(*n, 2 * mark_reach(p, *n, fonts) + MARK_GAP);
  // A long score's lyrics repeat the same syllables: a short one's reach is kept.
  ShortTexts<double> reaches;
  const auto lyric_reach = [&](const std::string& verse) {
    const double* kept = reaches.get(nullptr, verse, [&](double& r) { r = by_advance(*fonts.lyric, verse); });
    return kept ? *kept : by_advance(*fonts.lyric, verse);
  };
  for (const auto& line : lines)
    for (const auto& m : line)
      for (const auto& n : m.notes)
        if (!n->grace)
          for (const std::string& verse : n->lyrics)
            if (!verse.empty()) widen(*n, 2 * lyric_reach(verse) + LYRIC_GAP);
  const double x = p.spacing.margin_x, line_x = x - 12;
  const std::string widest_number(std::to_string(std::max<std::size_t>(measures, 1)).size(), '8');
  const double widest_right = std::max(fonts.small->advance(widest_number), fonts.small->ink_box(widest_number).right);
  const double number_right = row_number_x(widest_right, line_x, true) + widest_right;
  const double shift = std::max(0.0, line_x - 2 - (number_right + REPEAT_DOT_CLEAR));
  const double dots_right = line_x - shift + REPEAT_DOT_GAP + REPEAT_DOT_R + 1;
  const double sharp_w = fonts.sharp->advance("#"), sharp_left = fonts.sharp->ink_box("#").left;
  const double grace_sharp_w = fonts.grace_sharp->advance("#"),
               grace_sharp_left = fonts.grace_sharp->ink_box("#").left;
  for (const auto& line : lines)
    for (const auto& m : line) {
      if (!m.repeat_start || m.notes.empty()) continue;
      const Note& n = *m.notes.front();
      // The first ink from the note's centre, and where that centre must stand from x.
      double ink, lead;
      if (n.grace) {
        const double w = fonts.grace->advance(n.num);
        ink = -w / 2 - 4;  // the slash
        if (n.sharp) ink = std::min(ink, -w / 2 - grace_sharp_w - SHARP_TAIL_GAP + grace_sharp_left);
        lead = n.sharp ? GRACE_SHARP_LEAD : 0;
      } else {
        const double w = fonts.digit->advance(n.num);
        ink = -w / 2 + fonts.digit->ink_box(n.num).left;
        if (n.sharp) ink = std::min(ink, -w / 2 - sharp_w - SHARP_TAIL_GAP + sharp_left);
        lead = n.sharp ? SHARP_LEAD : 0;
      }
      widen(n, 2 * (dots_right + REPEAT_DOT_CLEAR - ink - x - lead));
    }
  // A repeat end's dots keep REPEAT_DOT_CLEAR from the dashes and dot of the note before
  // them at the narrowest scale: the dashes keep their length while the room after them
  // shrinks with the row.
  const double s = JUSTIFY_MIN_SCALE;
  const double prolong = p.spacing.prolong_extra * s;
  for (const auto& line : lines)
    for (const auto& m : line) {
      if (m.bar_after != ":|" || m.notes.empty() || m.notes.back()->grace) continue;
      const Note& n = *m.notes.back();
      const int k = prolong_mark_count(n);
      if (k == 0 && !n.dotted) continue;
      double tail = k == 0 ? 0 : k == 1 ? 6 + 18 : 6 + DASH_STEP * k - DASH_GAP;  // past the digit
      if (n.dotted) tail = (k == 0 ? 8 : tail + 6) + 3.0 + 1;
      const double room_after = (k > 0 ? prolong + (k - 1) * std::floor(prolong / 2) : 0) +
                                (n.dotted ? p.spacing.dot_extra * s : 0) + (BAR_X_OFFSET + REPEAT_END_LEAD) * s;
      const double dots_left = REPEAT_END_DOT_GAP + REPEAT_DOT_R;
      widen(n, 2 * (REPEAT_DOT_CLEAR + dots_left + fonts.digit->advance(n.num) / 2 + tail - room_after));
    }
}

// The numbers of each row beside its metrics, and the kept row it took them from.
struct RowNumbers {
  const RowMemo::Kept* kept = nullptr;
  double content = 0, target = 0, extent = 0;
};

// The score is broken into rows (at least one, maybe empty) and every row is measured.
std::vector<Row> break_and_measure_rows(RenderPlan& p, const std::vector<ScoreLine>& lines,
                                        const RenderOptions& o, RowMemo* memo,
                                        std::vector<RowNumbers>& numbers) {
  const Spacing& L = p.spacing;
  std::vector<Row> rows =
      layout_score(lines, p.spec.width ? std::optional<double>(*p.spec.width) : std::nullopt,
                   {.note_gap = double(L.note_gap),
                    .measure_gap = double(L.measure_gap),
                    .prolong_extra = double(L.prolong_extra),
                    .margin_x = double(L.margin_x),
                    .dot_extra = double(L.dot_extra),
                    .room = &p.room});
  if (rows.empty()) rows.emplace_back();

  if (o.out_measure_boxes) {
    for (std::size_t l = 0; l < lines.size(); ++l)
      for (std::size_t m = 0; m < lines[l].size(); ++m)
        p.numbering[&lines[l][m]] = {int(l) + 1, int(m) + 1};
  }
  for (const auto& row : rows)
    for (const Measure* m : row) p.has_final_bar |= m->bar_after == "||";

  const bool band = p.annotation != Annotation::off;
  std::optional<RowScope> scope;
  if (p.spec.is_long()) scope = RowScope::of(lines);
  if (memo) memo->begin({p.style, p.spacing, band, p.has_final_bar, scope, p.annotation, p.kind});
  numbers.assign(rows.size(), {});
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const bool last = i + 1 == rows.size();
    const RowMemo::Kept* kept = memo ? memo->find(rows[i], last) : nullptr;
    numbers[i].kept = kept;
    RowMetrics metrics;
    if (kept) {
      metrics = kept->metrics;
      metrics.measures = rows[i];
    } else {
      metrics = measure_row(rows[i], p.style, {band, last, p.has_final_bar, scope, &p.room});
    }
    p.rows.push_back({std::move(metrics), 1.0, last});
  }
  return rows;
}

// Rows with chord names get the chord band their ties, brackets, dots and sharps need.
void lift_chord_bands(RenderPlan& p, const RenderFonts& fonts) {
  bool tie_in = false;
  for (PlacedRow& r : p.rows) {
    r.chord_lift = chord_lift(p, r.metrics, fonts, tie_in);
    r.metrics.ascent += r.chord_lift;
    r.metrics.ink_top += r.chord_lift;
    r.metrics.pitch += r.chord_lift;
    tie_in = ends_in_tie(r.metrics.measures);
  }
}

// The legend is chosen, with its block height and the canvas's natural width.
PlanWidths choose_legend(RenderPlan& p, const std::vector<Row>& rows, const RenderFonts& fonts,
                         std::vector<RowNumbers>& numbers) {
  // Room beside the widest row, and beside the widest legend line, of a natural canvas.
  constexpr double ROW_ROOM = 60, LEGEND_ROOM = 20;
  const Spacing& L = p.spacing;
  double content = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    RowNumbers& n = numbers[i];
    n.content = n.kept ? n.kept->content
                       : row_content_width(rows[i], L.note_gap, L.measure_gap, L.prolong_extra,
                                           double(L.dot_extra), &p.room);
    content = std::max(content, n.content);
  }
  p.legend = legend_lines(p.annotation, p.kind);
  const std::size_t written = p.legend.size();
  // A page of a fixed width keeps it: a legend line wider than the page wraps.
  if (p.spec.width) {
    std::vector<std::string> wrapped;
    for (const auto& line : p.legend)
      for (auto& part : wrap_legend_line(*fonts.legend, line, *p.spec.width - 2.0 * L.margin_x))
        wrapped.push_back(std::move(part));
    p.legend = std::move(wrapped);
  }
  PlanWidths w;
  for (const auto& line : p.legend) w.legend = std::max(w.legend, legend_text_width(*fonts.legend, line));
  w.natural = int(std::trunc(2 * L.margin_x + std::max(content + ROW_ROOM, w.legend + LEGEND_ROOM)));
  // Only a page's foot reads the legend's lowest ink.
  double last_bottom = 0;
  if (p.spec.height)
    for (const auto& line : p.legend) last_bottom = std::max(last_bottom, fonts.legend->ink_box(line).bottom);
  const LegendSpace legend = legend_space(p.spec, L, p.annotation, p.legend.size(), written, last_bottom);
  p.legend_block = legend.block;
  p.legend_foot = legend.foot;
  return w;
}

// Every row has its justified scale; the widths show what the canvas must hold.
void justify_rows(RenderPlan& p, PlanWidths& w, std::vector<RowNumbers>& numbers) {
  const Spacing& L = p.spacing;
  double target = 0;
  if (p.spec.width) {
    target = *p.spec.width - 2.0 * L.margin_x;
  } else {
    for (const auto& r : p.rows) target = std::max(target, r.metrics.width);
  }
  double widest = 0;
  for (std::size_t i = 0; i < p.rows.size(); ++i) {
    PlacedRow& r = p.rows[i];
    RowNumbers& n = numbers[i];
    n.target = target;
    if (n.kept && n.kept->target == target) {
      r.scale = n.kept->scale;
      n.extent = n.kept->extent;
    } else {
      r.scale = justify_scale(r.metrics.measures, target, L.note_gap, L.measure_gap, L.prolong_extra,
                              r.is_last, p.has_final_bar, double(L.dot_extra), &p.room);
      n.extent = row_extent(r.metrics.measures, L.note_gap, L.measure_gap, L.prolong_extra,
                            {r.scale, r.is_last, p.has_final_bar, double(L.dot_extra), &p.room});
    }
    widest = std::max(widest, n.extent);
  }
  w.ink = int(std::trunc(2 * L.margin_x + widest + 0.5));
}

// How far below its digit line a row's ink reaches: its bars, low dots (of grace notes
// too), marks and lyrics.
double row_ink_depth(const RenderPlan& p, const RowMetrics& m, const RenderFonts& fonts) {
  const Style& st = p.style;
  double depth = m.ink_bottom;
  for (const Measure* measure : m.measures)
    for (const auto& np : measure->notes) {
      const Note& n = *np;
      if (n.grace) {
        if (n.low) depth = std::max(depth, GRACE_RAISE + st.grace_bbox.bottom + GRACE_DOT_GAP + st.dot_r + 1);
        continue;
      }
      if (n.low) depth = std::max(depth, m.low_dot_offset + st.dot_r + 1);
      if (p.annotation == Annotation::harmonica) {
        if (const auto slot = harmonica_slot(n, p.kind)) {
          depth = std::max(depth, m.breath_y_offset + fonts.mark->ink_box(slot->available ? slot->breath : "?").bottom);
          if (slot->available && slot->hole)
            depth = std::max(depth, m.breath_y_offset + p.hole_offset +
                                        fonts.hole->ink_box(std::to_string(*slot->hole)).bottom);
        }
      } else if (p.annotation == Annotation::delta) {
        if (const auto slot = delta_harmonica_slot(n))
          depth = std::max(depth, m.breath_y_offset + fonts.mark->ink_box(slot->label()).bottom);
      }
      for (std::size_t i = 0; i < n.lyrics.size(); ++i)
        if (!n.lyrics[i].empty())
          depth = std::max(depth, m.lyric_y_offset + double(i) * p.spacing.lyric_h +
                                      fonts.lyric->ink_box(n.lyrics[i]).bottom);
    }
  return depth;
}

// The canvas and the pages, from the rows' metrics and the last row's ink.
void place_pages(RenderPlan& p, const PlanWidths& w, const RenderFonts& fonts) {
  std::vector<RowMetrics> metrics;
  for (const auto& r : p.rows) metrics.push_back(r.metrics);
  const LegendSpace legend{p.annotation, p.legend.size(), p.legend_block, p.legend_foot};
  PagePlan pages = plan_pages(p.spec, p.spacing, metrics, legend, w,
                              row_ink_depth(p, p.rows.back().metrics, fonts));
  p.pages = std::move(pages.pages);
  p.canvas_w = pages.canvas_w;
  p.canvas_h = pages.canvas_h;
  p.offset = pages.offset;
  p.legend_y = pages.legend_y;
}

}  // namespace

namespace {

std::size_t mix(std::size_t h, std::size_t v) { return h ^ (v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2)); }

// A hash of the fields that tell measures apart most often; equality decides.
std::size_t measure_hash(std::size_t h, const Measure& m) {
  h = mix(h, m.notes.size());
  h = mix(h, std::hash<std::string>{}(m.bar_after) + m.repeat_start);
  for (const auto& n : m.notes) {
    if (!n) continue;
    h = mix(h, std::hash<std::string>{}(n->num));
    h = mix(h, std::size_t(n->src_line.value_or(0)) * 131 + std::size_t(n->src_col.value_or(0)));
    h = mix(h, std::size_t(n->underline) * 64 + n->sharp + 2 * n->low + 4 * n->high + 8 * n->dotted +
                   16 * n->prolong + 32 * n->grace);
  }
  return h;
}

template <typename Measures, typename Deref>
std::size_t row_hash(const Measures& measures, bool is_last, Deref deref) {
  std::size_t h = is_last;
  for (const auto& m : measures) h = measure_hash(h, deref(m));
  return h;
}

}  // namespace

void RowMemo::begin(const Inputs& inputs) {
  reused_ = 0;
  if (inputs_ == inputs) return;
  inputs_ = inputs;
  rows_.clear();
  taken_.clear();
  by_hash_.clear();
}

const RowMemo::Kept* RowMemo::find(const Row& row, bool is_last) {
  const auto [first, end] = by_hash_.equal_range(row_hash(row, is_last, [](const Measure* m) -> const Measure& { return *m; }));
  for (auto it = first; it != end; ++it) {
    const Kept& k = rows_[it->second];
    if (k.is_last != is_last || k.measures.size() != row.size()) continue;
    bool same = true;
    for (std::size_t i = 0; same && i < row.size(); ++i) same = *row[i] == k.measures[i];
    if (!same) continue;
    ++reused_;
    return &k;
  }
  return nullptr;
}

std::vector<Measure> RowMemo::take_measures(const Kept* found, const Row& row) {
  if (found && found >= rows_.data() && found < rows_.data() + rows_.size()) {
    const auto i = static_cast<std::size_t>(found - rows_.data());
    if (!taken_[i]) {
      taken_[i] = true;
      return std::move(rows_[i].measures);
    }
  }
  std::vector<Measure> copy;
  copy.reserve(row.size());
  for (const Measure* m : row) copy.push_back(*m);
  return copy;
}

void RowMemo::keep(std::vector<Kept> rows) {
  rows_ = std::move(rows);
  taken_.assign(rows_.size(), false);
  by_hash_.clear();
  for (std::size_t i = 0; i < rows_.size(); ++i)
    by_hash_.emplace(row_hash(rows_[i].measures, rows_[i].is_last, [](const Measure& m) -> const Measure& { return m; }), i);
}

RenderPlan plan_render(const std::vector<ScoreLine>& lines, const RenderOptions& o,
                       const RenderFonts& fonts, RowMemo* memo) {
  RenderPlan p;
  resolve_choices(p, o, fonts);
  measure_cell_room(p, lines, fonts);
  std::vector<RowNumbers> numbers;
  const std::vector<Row> rows = break_and_measure_rows(p, lines, o, memo, numbers);
  lift_chord_bands(p, fonts);
  PlanWidths widths = choose_legend(p, rows, fonts, numbers);
  justify_rows(p, widths, numbers);
  place_pages(p, widths, fonts);
  if (memo) {
    std::vector<RowMemo::Kept> kept(p.rows.size());
    for (std::size_t i = 0; i < p.rows.size(); ++i) {
      const PlacedRow& r = p.rows[i];
      RowMemo::Kept& k = kept[i];
      k.measures = memo->take_measures(numbers[i].kept, r.metrics.measures);
      k.is_last = r.is_last;
      k.metrics = r.metrics;
      k.metrics.measures.clear();
      // Kept as measured: the lift follows the row before, which may change.
      k.metrics.ascent -= r.chord_lift;
      k.metrics.ink_top -= r.chord_lift;
      k.metrics.pitch -= r.chord_lift;
      k.content = numbers[i].content;
      k.target = numbers[i].target;
      k.scale = r.scale;
      k.extent = numbers[i].extent;
    }
    memo->keep(std::move(kept));
  }
  return p;
}

// ---- Drawing --------------------------------------------------------------------------------

namespace {

struct Colours {
  Rgb bg, fg, muted;
};


// A main note or rest in a row's tie list.
struct TieEntry {
  const Note* note;
  double cx;
};

// A surface that passes every call on and reports the ink box of each under the label the
// drawer set last.
class InkTap : public Surface {
 public:
  explicit InkTap(std::vector<InkBox>& out) : out_(out) {}
  void begin_page(Surface& inner, int page) {
    inner_ = &inner;
    page_ = page;
    row_ = 0;
  }
  void label(InkKind kind, const Note* note, int row) {
    kind_ = kind;
    note_ = note;
    row_ = row;
  }
  int width() const override { return inner_->width(); }
  int height() const override { return inner_->height(); }
  void text(double x, double y, std::string_view text, const Font& font, Rgb colour,
            std::string_view anchor = "la") override {
    inner_->text(x, y, text, font, colour, anchor);
    const Box b = font.ink_box(text, anchor);
    if (b.right > b.left) add(kind_, {x + b.left, y + b.top, x + b.right, y + b.bottom});
  }
  void line(const std::vector<Point>& points, Rgb colour, double width) override {
    inner_->line(points, colour, width);
    if (points.empty()) return;
    Box b{points[0].x, points[0].y, points[0].x, points[0].y};
    for (const Point& p : points)
      b = {std::min(b.left, p.x), std::min(b.top, p.y), std::max(b.right, p.x), std::max(b.bottom, p.y)};
    // An odd stroke is centred on its pixel's middle, an even one on its edge; a segment
    // ends flat, so an upright or level one reaches no further than its end points.
    const double c = std::fmod(width, 2.0) == 1.0 ? 0.5 : 0.0, h = width / 2;
    const bool two = points.size() == 2;
    const bool upright = two && points[0].x == points[1].x, level = two && points[0].y == points[1].y;
    b = {b.left + c - (level ? 0 : h), b.top + c - (upright ? 0 : h), b.right + c + (level ? 0 : h),
         b.bottom + c + (upright ? 0 : h)};
    add(kind_, b);
  }
  void ellipse(const Box& box, Rgb fill) override {
    inner_->ellipse(box, fill);
    add(kind_ == InkKind::bar ? InkKind::repeat_dot : kind_,
        {box.left, box.top, box.right + 1, box.bottom + 1});
  }

 private:
  void add(InkKind kind, const Box& b) { out_.push_back({kind, b, page_, row_, note_}); }
  std::vector<InkBox>& out_;
  Surface* inner_ = nullptr;
  InkKind kind_ = InkKind::header;
  const Note* note_ = nullptr;
  int page_ = 1, row_ = 0;
};

class PageDrawer {
 public:
  PageDrawer(const RenderPlan& plan, const RenderOptions& o, const RenderFonts& f, Colours c,
             InkTap* tap = nullptr)
      : p_(plan), o_(o), f_(f), c_(c), tap_(tap) {
    for (char d = '0'; d <= '9'; ++d) digit_w_[d - '0'] = f.digit->advance(std::string(1, d));
    for (char d = '0'; d <= '9'; ++d) grace_w_[d - '0'] = f.grace->advance(std::string(1, d));
    sharp_w_ = f.sharp->advance("#");
    sharp_ink_ = f.sharp->ink_box("#");
    sharp_left_ = f.sharp->ink_box("#").left;
    grace_sharp_left_ = f.grace_sharp->ink_box("#").left;
    grace_sharp_w_ = f.grace_sharp->advance("#");
  }

  void draw(Surface& s, std::size_t page_index) {
    const Spacing& L = p_.spacing;
    const int count = int(p_.pages.size());
    page_ = int(page_index) + 1;
    row_ = 0;
    ink(InkKind::header);
    const double room = p_.canvas_w - 2 * L.margin_x;
    const std::string title = title_or_default(o_.song_title);
    if (page_ == 1) {
      const auto [text, font] = fit_title(title, f_.title, f_.title_at, room);
      draw_score_header(s, p_.canvas_w, L.margin_x, p_.offset, text, o_.key, o_.time_signature, o_.bpm, c_.fg,
                        *font, *f_.meta, *f_.meter, *f_.music);
    } else {
      const auto [text, font] = fit_title(title, f_.page_title, f_.title_at, room);
      draw_page_title(s, p_.canvas_w, p_.offset, text, c_.fg, *font);
    }
    ink(InkKind::page_number);
    if (count > 1) draw_page_number(s, p_.canvas_w, L.margin_x, p_.offset, page_, count, c_.muted, *f_.small);
    double y = L.margin_y + L.title_h + p_.offset;
    const auto [first, end] = p_.pages[page_index];
    for (std::size_t i = first; i < end; ++i) {
      draw_row(s, p_.rows[i], y, int(i) + 1);
      y += p_.rows[i].metrics.pitch;
    }
    if (page_ == count) draw_legend(s);
  }

  // Carries what one row hands to the next (an open tie) without drawing it, so that a page
  // can be drawn on its own.
  void skip_row(const PlacedRow& row) { tie_open_ = ends_in_tie(row.metrics.measures); }

 private:
  double digit_w(const Note& n) const {
    const char c = n.num.size() == 1 ? n.num[0] : 0;
    if (c >= '0' && c <= '9') return digit_w_[c - '0'];
    return f_.digit->advance(n.num);
  }
  double grace_w(const Note& n) const {
    const char c = n.num.size() == 1 ? n.num[0] : 0;
    if (c >= '0' && c <= '9') return grace_w_[c - '0'];
    return f_.grace->advance(n.num);
  }

  // A main note's "#" keeps one low gap above its highest high dot, or above the digit.
  double sharp_origin_y() const { return y0_ + numbra::detail::sharp_origin_y(p_.style, sharp_ink_); }

  void draw_legend(Surface& s) {
    const Spacing& L = p_.spacing;
    const double legend_y = p_.legend_y;
    const double rule_y = legend_y - LEGEND_RULE_ABOVE;
    row_ = 0;
    ink(InkKind::legend_rule);
    s.line({{double(L.margin_x), rule_y}, {double(p_.canvas_w - L.margin_x), rule_y}}, c_.fg, 1);
    ink(InkKind::legend);
    for (std::size_t i = 0; i < p_.legend.size(); ++i)
      draw_legend_text(s, L.margin_x, legend_y + LEGEND_LINE_STEP * double(i), p_.legend[i], *f_.legend,
                       c_.muted);
  }

  void draw_row(Surface& s, const PlacedRow& row, double y, int number) {
    const RowMetrics& m = row.metrics;
    const Spacing& L = p_.spacing;
    const GlyphBox& D = p_.style.num_bbox;
    y0_ = y + m.ascent;
    high_dot_y_ = y0_ + m.high_dot_offset;
    low_gap_ = m.low_dot_offset - D.bottom;
    bar_top_ = y0_ - m.ink_top;
    bar_bottom_ = y0_ + m.ink_bottom;
    // Chord names of a row share one height, clear of its high octave dots, its sharps, its
    // ties and its triplet brackets, so that none of them is read as part of a chord.
    chord_floor_ = y0_ + chord_floor(p_.style, m, f_, tie_open_);
    row_ = number;
    double x = L.margin_x;
    double line_x = x - 12;  // where a repeat start of the next measure stands
    const bool opens_repeat = !m.measures.empty() && m.measures.front()->repeat_start;
    const std::string label = std::to_string(number);
    const double label_right = f_.small->ink_box(label).right;
    const double number_x = row_number_x(label_right, line_x, opens_repeat);
    ink(InkKind::row_number);
    s.text(number_x, y0_ + 4, label, *f_.small, c_.muted);

    const double sc = row.scale;
    sp_ = {L.note_gap * sc, L.prolong_extra * sc, L.dot_extra * sc};
    measure_gap_ = L.measure_gap * sc;
    scale_ = sc;

    if (opens_repeat) line_x -= repeat_start_shift(*m.measures.front(), x, line_x, number_x + label_right);
    ink(InkKind::bar);
    vline(s, line_x, bar_top_, bar_bottom_, 2, c_.fg);
    ties_.clear();
    for (std::size_t i = 0; i < m.measures.size(); ++i) {
      const bool score_last = row.is_last && i + 1 == m.measures.size();
      x = draw_measure(s, *m.measures[i], x, line_x, score_last, m);
    }
    draw_ties(s, m);
  }

  // The note's cell at the row's scale, widened for its mark where it needs more.
  double cell(const Note& n) const { return cell_width(n, sp_.note_gap, &p_.room); }

  // How far left of the opening line a row's first repeat start moves so that its dots keep
  // REPEAT_DOT_CLEAR from the first note's ink; the row number, ending at number_right,
  // keeps as much room from its thick line.
  double repeat_start_shift(const Measure& measure, double x, double line_x, double number_right) const {
    if (measure.notes.empty()) return 0;
    const Note& n = *measure.notes.front();
    double ink_left;
    if (n.grace) {
      const double gx = x + (n.sharp ? GRACE_SHARP_LEAD : 0) + cell(n) / 2 - grace_w(n) / 2;
      ink_left = gx - 4;  // the slash
      if (n.sharp) ink_left = std::min(ink_left, gx - grace_sharp_w_ - SHARP_TAIL_GAP + grace_sharp_left_);
    } else {
      const double num_x = x + (n.sharp ? SHARP_LEAD : 0) + cell(n) / 2 - digit_w(n) / 2;
      ink_left = num_x + f_.digit->ink_box(n.num).left;
      if (n.sharp) ink_left = std::min(ink_left, num_x - sharp_w_ - SHARP_TAIL_GAP + sharp_left_);
    }
    const double dots_right = line_x + REPEAT_DOT_GAP + REPEAT_DOT_R + 1;
    const double room_left = line_x - 2 - (number_right + REPEAT_DOT_CLEAR);  // thick line is 4 wide
    return std::clamp(dots_right + REPEAT_DOT_CLEAR - ink_left, 0.0, std::max(0.0, room_left));
  }

  // Draws one measure from x; returns where the next one starts. line_x is updated to the
  // measure's bar line.
  double draw_measure(Surface& s, const Measure& measure, double x, double& line_x,
                      bool score_last, const RowMetrics& m) {
    const GlyphBox& D = p_.style.num_bbox;
    const Spacing& L = p_.spacing;
    const double start = x;
    ink(InkKind::bar);
    if (measure.repeat_start)
      draw_repeat_start(s, line_x, bar_top_, bar_bottom_, y0_ + D.top, y0_ + D.bottom, c_.fg);
    if (measure_has_chord(measure) && !measure.notes.empty()) {
      const double cx = x + (measure.notes.front()->sharp ? SHARP_LEAD : 0) + cell(*measure.notes.front()) / 2;
      double cy = y0_ - L.chord_h - 4;
      const double bottom = cy + f_.chord->ink_box(*measure.chord).bottom;
      if (bottom > chord_floor_) cy -= bottom - chord_floor_;
      ink(InkKind::chord);
      s.text(cx - f_.chord->advance(*measure.chord) / 2, cy, *measure.chord, *f_.chord, c_.fg);
    }
    std::vector<UnderlineSlot> beams;
    struct Span {
      double left, right;
      bool high;
      double sharp_top;
    };
    std::vector<Span> triplets;
    for (const auto& np : measure.notes) {
      const Note& n = *np;
      if (n.grace) {
        draw_grace(s, n, x);
      } else {
        const auto [left, right] = draw_note(s, n, x, m);
        beams.push_back({left, right, underline_count(n), n.space_before});
        // A member's sharp stands under the bracket, inside its hooks.
        const double lead = n.sharp ? sharp_w_ + SHARP_TAIL_GAP - sharp_left_ : 0;
        if (n.triplet)
          triplets.push_back({left - lead - 3, right + 3, n.high, sharp_ink_top(p_.style, n, *f_.sharp)});
      }
      x += note_slot_width(n, sp_.note_gap, sp_.prolong_extra, sp_.dot_extra, &p_.room);
    }
    ink(InkKind::underline);
    draw_underlines(s, beams, y0_, D.bottom, p_.style.underline_first, p_.style.underline_gap, c_.fg);
    for (std::size_t g = 0; g + TRIPLET_SIZE <= triplets.size(); g += TRIPLET_SIZE) {
      bool high = false;
      double sharp_top = NO_SHARP;
      for (std::size_t k = g; k < g + TRIPLET_SIZE; ++k) {
        high |= triplets[k].high;
        sharp_top = std::min(sharp_top, triplets[k].sharp_top);
      }
      const double by = y0_ + triplet_bracket_y(p_.style, m, high, sharp_top);
      ink(InkKind::triplet);
      draw_triplet_bracket(s, triplets[g].left, triplets[g + TRIPLET_SIZE - 1].right, by, *f_.meter,
                           c_.fg, TRIPLET_HOOK);
    }

    double bar_x = x + BAR_X_OFFSET * scale_;
    if (measure.bar_after == ":|") bar_x += REPEAT_END_LEAD * scale_;
    if (o_.out_measure_boxes) {
      const auto it = p_.numbering.find(&measure);
      const auto [line, index] = it != p_.numbering.end() ? it->second : std::pair{0, 0};
      o_.out_measure_boxes->push_back({line, index, Box{start, bar_top_, bar_x, bar_bottom_}, page_});
    }
    line_x = bar_x;
    ink(InkKind::bar);
    if (measure.bar_after == ":|") {
      draw_repeat_end(s, bar_x, bar_top_, bar_bottom_, y0_ + D.top, y0_ + D.bottom, c_.fg);
      return bar_x + REPEAT_LINE_GAP * scale_ + measure_gap_;
    }
    if (measure.bar_after == "||" || (score_last && !p_.has_final_bar)) {
      vline(s, bar_x, bar_top_, bar_bottom_, 2, c_.fg);
      vline(s, bar_x + FINAL_BAR_TAIL * scale_, bar_top_, bar_bottom_, 4, c_.fg);
      return bar_x + FINAL_BAR_TAIL * scale_ + measure_gap_;
    }
    vline(s, bar_x, bar_top_, bar_bottom_, 2, c_.fg);
    return bar_x + measure_gap_;
  }

  void draw_grace(Surface& s, const Note& n, double x) {
    const GlyphBox& G = p_.style.grace_bbox;
    const double r = p_.style.dot_r;
    const double cx = x + (n.sharp ? GRACE_SHARP_LEAD : 0) + cell(n) / 2;
    const double w = grace_w(n);
    const double gx = cx - w / 2;
    const double gy = y0_ + GRACE_RAISE;
    ink(InkKind::sharp, &n);
    if (n.sharp)
      s.text(gx - grace_sharp_w_ - SHARP_TAIL_GAP, gy + G.top + 4, "#", *f_.grace_sharp, c_.fg);
    ink(InkKind::grace, &n);
    s.text(gx, gy, n.num, *f_.grace, c_.fg);
    ink(InkKind::octave_dot, &n);
    if (n.low) dot(s, cx, gy + G.bottom + GRACE_DOT_GAP, r, c_.fg);
    if (n.high) {
      dot(s, cx, gy + G.top - GRACE_DOT_GAP, r, c_.fg);
      if (n.high2) dot(s, cx, gy + G.top - GRACE_DOT_GAP - HIGH2_DOT_GAP, r, c_.fg);
    }
    ink(InkKind::grace_slash, &n);
    s.line({{gx - 3, gy + G.bottom + 1}, {gx + w + 3, gy + G.top - 1}}, c_.fg, 2);
    if (o_.out_hits)
      o_.out_hits->push_back({&n,
                              Box{gx - HIT_PAD, gy + G.top - HIT_PAD, gx + w + HIT_PAD,
                                  gy + G.bottom + HIT_PAD},
                              cx, gy + (G.top + G.bottom) / 2, page_});
  }

  // Returns the digit's advance span.
  std::pair<double, double> draw_note(Surface& s, const Note& n, double x, const RowMetrics& m) {
    const GlyphBox& D = p_.style.num_bbox;
    const double r = p_.style.dot_r;
    const double cx = x + (n.sharp ? SHARP_LEAD : 0) + cell(n) / 2;
    const double w = digit_w(n);
    const double num_x = cx - w / 2;
    ink(InkKind::digit, &n);
    s.text(num_x, y0_, n.num, *f_.digit, c_.fg);
    ties_.push_back({&n, cx});
    if (o_.out_hits)
      o_.out_hits->push_back({&n,
                              Box{num_x - HIT_PAD, y0_ + D.top - HIT_PAD, num_x + w + HIT_PAD,
                                  y0_ + D.bottom + HIT_PAD},
                              cx, y0_ + (D.top + D.bottom) / 2, page_});
    ink(InkKind::octave_dot, &n);
    if (n.low) dot(s, cx, y0_ + m.low_dot_offset, r, c_.fg);
    if (n.high) {
      dot(s, cx, high_dot_y_, r, c_.fg);
      if (n.high2) dot(s, cx, high_dot_y_ - HIGH2_DOT_GAP, r, c_.fg);
    }
    ink(InkKind::sharp, &n);
    if (n.sharp) s.text(num_x - sharp_w_ - SHARP_TAIL_GAP, sharp_origin_y(), "#", *f_.sharp, c_.fg);
    const double mid_y = y0_ + (D.top + D.bottom) / 2;
    const int k = prolong_mark_count(n);
    double dash_end = num_x + w;
    ink(InkKind::dash, &n);
    if (k == 1) {
      dash_end = num_x + w + 6 + 18;
      s.line({{num_x + w + 6, mid_y}, {dash_end, mid_y}}, c_.fg, 3);
    } else if (k > 1) {
      // One dash per added beat, so a reader can count them; the slot gives each further
      // beat DASH_STEP of room.
      for (int i = 0; i < k; ++i) {
        const double x0 = num_x + w + 6 + DASH_STEP * i;
        dash_end = x0 + DASH_STEP - DASH_GAP;
        s.line({{x0, mid_y}, {dash_end, mid_y}}, c_.fg, 3);
      }
    }
    if (n.dotted) {
      // After the last dash, never on it.
      const double dx = k == 0 ? num_x + w + 8 : dash_end + 3 + 3.0;
      ink(InkKind::dot, &n);
      dot(s, dx, mid_y, 3.0, c_.fg);
    }
    const double mark_y = y0_ + m.breath_y_offset;
    ink(InkKind::mark, &n);
    if (p_.annotation == Annotation::harmonica) {
      if (const auto slot = harmonica_slot(n, p_.kind))
        draw_harmonica_slot(s, *slot, cx, mark_y, *f_.mark, *f_.hole, p_.hole_offset, c_.fg);
    } else if (p_.annotation == Annotation::delta) {
      if (const auto slot = delta_harmonica_slot(n)) draw_delta_slot(s, *slot, cx, mark_y, *f_.mark, c_.fg);
    }
    ink(InkKind::lyric, &n);
    for (std::size_t i = 0; i < n.lyrics.size(); ++i) {
      const std::string& verse = n.lyrics[i];
      if (verse.empty()) continue;
      s.text(cx - f_.lyric->advance(verse) / 2, y0_ + m.lyric_y_offset + i * p_.spacing.lyric_h,
             verse, *f_.lyric, c_.fg);
    }
    return {num_x, num_x + w};
  }

  void draw_ties(Surface& s, const RowMetrics& m) {
    // At the notes, under the chord names: the chord band keeps clear of the arcs.
    const double a = y0_ + tie_arc_y(p_.style, m);
    ink(InkKind::tie);
    for (std::size_t i = 0; i + 1 < ties_.size(); ++i)
      if (ties_[i].note->tie_to_next) draw_tie_arc(s, ties_[i].cx + 8, ties_[i + 1].cx - 8, a, c_.fg);
    if (ties_.empty()) {
      tie_open_ = false;
      return;
    }
    if (tie_open_) draw_half_tie_arc(s, ties_.front().cx - 28, ties_.front().cx - 8, a, false, c_.fg);
    tie_open_ = ties_.back().note->tie_to_next;
    if (tie_open_) draw_half_tie_arc(s, ties_.back().cx + 8, ties_.back().cx + 28, a, true, c_.fg);
  }

  // Names the ink of the next drawing calls, when it is being reported.
  void ink(InkKind kind, const Note* note = nullptr) {
    if (tap_) tap_->label(kind, note, row_);
  }

  const RenderPlan& p_;
  const RenderOptions& o_;
  const RenderFonts& f_;
  Colours c_;
  InkTap* tap_ = nullptr;
  int row_ = 0;  // the row being drawn, 1-based; 0 outside the rows
  double digit_w_[10] = {}, grace_w_[10] = {};
  double sharp_w_ = 0, grace_sharp_w_ = 0;
  Box sharp_ink_;
  double sharp_left_ = 0, grace_sharp_left_ = 0;
  int page_ = 1;
  // The row being drawn.
  double y0_ = 0, high_dot_y_ = 0, low_gap_ = 0, bar_top_ = 0, bar_bottom_ = 0;
  double chord_floor_ = 0;  // lowest ink bottom of a chord name in this row
  SlotSpacing sp_;
  double measure_gap_ = 0, scale_ = 1;
  std::vector<TieEntry> ties_;
  bool tie_open_ = false;  // the row drawn before ended in a tie
};

}  // namespace

void draw_pages(const RenderPlan& plan, const RenderOptions& options, const RenderFonts& fonts,
                const ThemeColours& theme,
                const std::function<Surface&(int, int, Rgb)>& new_page) {
  const Colours c{imaging::parse_hex_colour(theme.bg), imaging::parse_hex_colour(theme.fg),
                  imaging::parse_hex_colour(theme.muted)};
  PageDrawer drawer(plan, options, fonts, c);
  for (std::size_t i = 0; i < plan.pages.size(); ++i)
    drawer.draw(new_page(plan.canvas_w, plan.canvas_h, c.bg), i);
}

void draw_page(const RenderPlan& plan, const RenderOptions& options, const RenderFonts& fonts,
               const ThemeColours& theme, std::size_t page_index, Surface& surface) {
  const Colours c{imaging::parse_hex_colour(theme.bg), imaging::parse_hex_colour(theme.fg),
                  imaging::parse_hex_colour(theme.muted)};
  PageDrawer drawer(plan, options, fonts, c);
  for (std::size_t i = 0; i < plan.pages[page_index].first; ++i) drawer.skip_row(plan.rows[i]);
  drawer.draw(surface, page_index);
}

std::vector<imaging::DisplayList> record_pages(const std::vector<ScoreLine>& lines,
                                               const ThemeColours& theme,
                                               const RenderOptions& options,
                                               const RenderFonts& fonts) {
  const RenderPlan plan = plan_render(lines, options, fonts);
  std::vector<imaging::DisplayList> pages;
  pages.reserve(plan.pages.size());
  draw_pages(plan, options, fonts, theme, [&](int w, int h, Rgb bg) -> Surface& {
    return pages.emplace_back(w, h, bg);
  });
  return pages;
}

std::string_view ink_kind_name(InkKind kind) {
  static constexpr std::string_view names[] = {
      "header", "page number", "row number", "bar", "repeat dot", "chord", "digit", "sharp",
      "octave dot", "underline", "dash", "dot", "triplet", "grace", "grace slash", "tie", "mark",
      "lyric", "legend rule", "legend"};
  return names[static_cast<int>(kind)];
}

std::vector<InkBox> record_ink(const std::vector<ScoreLine>& lines, const ThemeColours& theme,
                               const RenderOptions& options, const RenderFonts& fonts) {
  const RenderPlan plan = plan_render(lines, options, fonts);
  const Colours c{imaging::parse_hex_colour(theme.bg), imaging::parse_hex_colour(theme.fg),
                  imaging::parse_hex_colour(theme.muted)};
  std::vector<InkBox> boxes;
  InkTap tap(boxes);
  PageDrawer drawer(plan, options, fonts, c, &tap);
  for (std::size_t i = 0; i < plan.pages.size(); ++i) {
    imaging::DisplayList page(plan.canvas_w, plan.canvas_h, c.bg);
    tap.begin_page(page, int(i) + 1);
    drawer.draw(tap, i);
  }
  return boxes;
}

}  // namespace detail

std::vector<imaging::Canvas> render_pages(const std::vector<ScoreLine>& lines,
                                          const ThemeColours& theme, const RenderOptions& options) {
  const detail::RenderFonts fonts = detail::load_render_fonts();
  const detail::RenderPlan plan = detail::plan_render(lines, options, fonts);
  // Check the colours before the first canvas.
  for (const std::string* c : {&theme.bg, &theme.fg, &theme.muted}) imaging::parse_hex_colour(*c);
  std::vector<imaging::Canvas> pages;
  pages.reserve(plan.pages.size());
  detail::draw_pages(plan, options, fonts, theme, [&](int w, int h, Rgb bg) -> Surface& {
    return pages.emplace_back(w, h, bg);
  });
  return pages;
}

imaging::Canvas render(const std::vector<ScoreLine>& lines, const ThemeColours& theme,
                       const RenderOptions& options) {
  auto pages = render_pages(lines, theme, options);
  return std::move(pages.front());
}

}  // namespace numbra
