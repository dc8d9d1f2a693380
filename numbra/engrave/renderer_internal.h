#pragma once
// Internals of the renderer, for image export, the preview's staged refresh, the benchmarks
// and the tests: the fonts of a render, the drawing primitives, and the plan that is computed
// before anything is drawn.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "numbra/engrave/layout_internal.h"
#include "numbra/engrave/renderer.h"
#include "numbra/imaging/imaging.h"

namespace numbra {

namespace detail {

inline constexpr std::string_view LEGEND_HIGH1 = "1'";
inline constexpr int PAGE_TITLE_SIZE = 42;

using FontPtr = std::shared_ptr<const imaging::Font>;

// The fonts of one render, by role.
struct RenderFonts {
  FontPtr digit, sharp, title, page_title, legend, small, meta, meter, music, chord, lyric, mark,
      hole, grace, grace_sharp;
  // The title's face at another pixel size, for a title too wide for its page; absent: none.
  std::function<FontPtr(double)> title_at;
};
// A title wider than `room` would be cut at both edges of the page: it takes a smaller size
// of its face, down to TITLE_MIN_SHARE of its own, and what still does not fit ends in "…".
inline constexpr double TITLE_MIN_SHARE = 0.6;
std::pair<std::string, FontPtr> fit_title(const std::string& title, const FontPtr& font,
                                          const std::function<FontPtr(double)>& font_at, double room);
// Loads every role at its size through the theme's font lookup.
RenderFonts load_render_fonts();

std::string resolve_render_annotation_mode(std::optional<std::string_view> mode,
                                           bool legacy_harmonica);

// The annotation of a resolved mode text ("off", "harmonica" or "delta").
Annotation annotation_of(std::string_view mode);
std::vector<std::string> legend_lines(Annotation annotation, std::string_view harmonica_kind);
Style style_from_fonts(const Spacing& layout, const imaging::Font& digit,
                       const imaging::Font& sharp, const imaging::Font& grace,
                       const imaging::Font& mark);
std::pair<std::string, std::string> key_accidental_parts(std::string_view key);

// ---- Drawing primitives ----
double draw_stacked_time_sig(imaging::Surface& s, double x, double centre_y, std::string_view ts,
                             imaging::Rgb colour, const imaging::Font& font);
void draw_score_header(imaging::Surface& s, double canvas_w, double margin_x, double offset,
                       std::string_view title, std::string_view key, std::string_view ts,
                       std::optional<int> bpm, imaging::Rgb colour, const imaging::Font& title_font,
                       const imaging::Font& meta_font, const imaging::Font& meter_font,
                       const imaging::Font& music_font);
void draw_page_title(imaging::Surface& s, double canvas_w, double offset, std::string_view title,
                     imaging::Rgb colour, const imaging::Font& font);
void draw_page_number(imaging::Surface& s, double canvas_w, double margin_x, double offset,
                      int page, int count, imaging::Rgb colour, const imaging::Font& font);
void draw_tie_arc(imaging::Surface& s, double x0, double x1, double y, imaging::Rgb colour);
// The outgoing (or incoming) half of a tie that crosses a line break, from x0 to x1.
void draw_half_tie_arc(imaging::Surface& s, double x0, double x1, double y, bool outgoing,
                       imaging::Rgb colour);
void draw_repeat_dots(imaging::Surface& s, double x, double ink_top, double ink_bottom,
                      imaging::Rgb colour);
void draw_repeat_start(imaging::Surface& s, double x, double top, double bottom, double ink_top,
                       double ink_bottom, imaging::Rgb colour);
void draw_repeat_end(imaging::Surface& s, double x, double top, double bottom, double ink_top,
                     double ink_bottom, imaging::Rgb colour);
void draw_triplet_bracket(imaging::Surface& s, double x0, double x1, double y,
                          const imaging::Font& font, imaging::Rgb colour, double hook = 8);
// One main note of a measure for the underline beams.
struct UnderlineSlot {
  double left = 0, right = 0;  // the digit's advance
  int underline = 0;
  bool space_before = false;
};
void draw_underlines(imaging::Surface& s, const std::vector<UnderlineSlot>& slots, double digit_y,
                     double digit_ink_bottom, double first_gap, double level_gap,
                     imaging::Rgb colour);
void draw_harmonica_slot(imaging::Surface& s, const HarmonicaSlot& slot, double cx, double y,
                         const imaging::Font& mark_font, const imaging::Font& hole_font,
                         double hole_offset, imaging::Rgb colour);
void draw_delta_slot(imaging::Surface& s, const DeltaHarmonicaSlot& slot, double cx, double y,
                     const imaging::Font& font, imaging::Rgb colour);
double legend_text_width(const imaging::Font& font, std::string_view text);
// A legend line in lines no wider than room: broken after its ideographic spaces and colons,
// and between characters where one part alone is wider (a high 1 stays whole).
std::vector<std::string> wrap_legend_line(const imaging::Font& font, const std::string& line, double room);
void draw_legend_text(imaging::Surface& s, double x, double y, std::string_view text,
                      const imaging::Font& font, imaging::Rgb colour);

// ---- The laid-out render ----
struct PlacedRow {
  RowMetrics metrics;
  double scale = 1.0;
  bool is_last = false;
  double chord_lift = 0;  // what the chord band grew by, already in the metrics
};
struct RenderPlan {
  Annotation annotation = Annotation::off;
  std::string kind;
  PageSpec spec;
  Spacing spacing;
  Style style;
  double hole_offset = 0;
  std::vector<PlacedRow> rows;
  std::vector<std::pair<std::size_t, std::size_t>> pages;  // [first row, end row) per page
  std::vector<std::string> legend;
  int legend_block = 0;
  double legend_y = 0;  // the legend's first line on the last page
  double legend_foot = 0;  // paged: from the legend's first line to the bottom edge; 0: none
  int canvas_w = 0, canvas_h = 0;
  double offset = 0;  // vertical shift of a single page with room to spare
  bool has_final_bar = false;
  // The cells that a mark wider than the spacing widens (see CellRoom), by note address.
  CellRoom room;
  // (score line, measure index), both 1-based, of every measure by address.
  std::unordered_map<const Measure*, std::pair<int, int>> numbering;
};
// What one plan keeps of its rows for the next plan of the same view. A row's numbers
// (metrics, justified scale, extents) are a function of its measures' values and of the
// plan's inputs below; a new row whose measures equal a kept row's (Measure::operator==,
// every field) under equal inputs takes the kept numbers. The line breaking, which weighs
// the whole score at once, always runs.
class RowMemo {
 public:
  struct Inputs {
    Style style;
    Spacing spacing;
    bool band = false;
    bool has_final_bar = false;
    std::optional<RowScope> scope;
    Annotation annotation = Annotation::off;  // with the kind, what the marks' widths follow
    std::string kind;
    bool operator==(const Inputs&) const = default;
  };
  struct Kept {
    std::vector<Measure> measures;  // copies: the previous parse may be gone
    bool is_last = false;
    RowMetrics metrics;  // its measures point nowhere; the user sets its own
    double content = 0;  // row_content_width at the spacing
    double target = 0, scale = 1.0, extent = 0;
  };
  // Starts the next plan: forgets every row when its inputs differ from the last plan's.
  void begin(const Inputs& inputs);
  // The kept row equal to this one, or none.
  const Kept* find(const Row& row, bool is_last);
  // The copy of `row`'s measures for keeping: the one kept of the row found equal to it,
  // moved out (a long score's copies cost more than the rest of an edit's plan), or a new
  // copy when another row took that one first. Only between the plan's finds and keep().
  std::vector<Measure> take_measures(const Kept* found, const Row& row);
  // The plan's rows, for the next plan; forgets the previous ones.
  void keep(std::vector<Kept> rows);
  std::size_t reused() const { return reused_; }  // rows the plan since begin took
  std::size_t size() const { return rows_.size(); }

 private:
  std::optional<Inputs> inputs_;
  std::vector<Kept> rows_;
  std::vector<bool> taken_;  // by take_measures, since the last keep
  std::unordered_multimap<std::size_t, std::size_t> by_hash_;
  std::size_t reused_ = 0;
};

// Every decision of the render, before drawing; raises the resolvers' errors. With a memo,
// unchanged rows are taken from the previous plan and this plan's rows are kept.
RenderPlan plan_render(const std::vector<ScoreLine>& lines, const RenderOptions& options,
                       const RenderFonts& fonts, RowMemo* memo = nullptr);
// Draws every page in order; new_page gives the surface of the next page (w, h, background).
void draw_pages(const RenderPlan& plan, const RenderOptions& options, const RenderFonts& fonts,
                const ThemeColours& theme,
                const std::function<imaging::Surface&(int width, int height, imaging::Rgb bg)>& new_page);
// Draws one page alone onto a surface of plan.canvas_w × plan.canvas_h filled with the
// theme's background: the same pixels as that page of draw_pages.
void draw_page(const RenderPlan& plan, const RenderOptions& options, const RenderFonts& fonts,
               const ThemeColours& theme, std::size_t page_index, imaging::Surface& surface);
// Records the pages of a render with the given fonts (measuring and tests).
std::vector<imaging::DisplayList> record_pages(const std::vector<ScoreLine>& lines,
                                               const ThemeColours& theme,
                                               const RenderOptions& options,
                                               const RenderFonts& fonts);

// ---- Ink boxes ----
// What a piece of drawn ink is. A repeat sign's lines are bars and its dots repeat dots.
enum class InkKind {
  header, page_number, row_number, bar, repeat_dot, chord, digit, sharp, octave_dot, underline,
  dash, dot, triplet, grace, grace_slash, tie, mark, lyric, legend_rule, legend
};
std::string_view ink_kind_name(InkKind kind);
// One drawing call's ink, in the pixels of its page.
struct InkBox {
  InkKind kind = InkKind::header;
  imaging::Box box;
  int page = 1;
  int row = 0;                  // 1-based over the render; 0 outside the rows
  const Note* note = nullptr;   // the note the ink belongs to, when it belongs to one
};
// Draws every page of the render and reports the ink of each drawing call in drawing order.
std::vector<InkBox> record_ink(const std::vector<ScoreLine>& lines, const ThemeColours& theme,
                               const RenderOptions& options, const RenderFonts& fonts);

}  // namespace detail

}  // namespace numbra
