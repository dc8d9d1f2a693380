#pragma once
// The page renderer: lays a score out (module layout) and then draws the rows, the header,
// page titles, page numbers and the legend through an imaging::Surface. Layout is finished
// before anything is drawn, so every failure comes before the first pixel.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "numbra/imaging/imaging.h"
#include "numbra/engrave/layout.h"
#include "numbra/score/model.h"
#include "numbra/engrave/theme.h"

namespace numbra {

inline constexpr std::string_view DEFAULT_SONG_TITLE = "简  谱";

// Where one note landed, in the pixels of its page.
struct NoteHit {
  const Note* note = nullptr;  // the very note of the rendered lines
  imaging::Box bbox;           // the digit's advance and ink, padded by HIT_PAD
  double cx = 0, cy = 0;
  int page = 1;                // 1-based
};

// Where one measure landed: from its first slot to its bar line, bar top to bar bottom.
struct MeasureBox {
  int line = 1;           // 1-based ordinal of its score line in the rendered lines
  int measure_index = 1;  // 1-based index within that line
  imaging::Box bbox;
  int page = 1;
};

struct RenderOptions {
  std::string song_title = std::string(DEFAULT_SONG_TITLE);
  std::string key{};
  std::optional<Page> page{};  // absent: "auto"
  std::string time_signature{};
  std::optional<int> bpm{};
  bool harmonica_mode = false;  // legacy flag: "harmonica" when no annotation mode is given
  std::string harmonica_kind = std::string(DEFAULT_HARMONICA_KIND);
  std::optional<std::string> density{};
  std::optional<std::string> annotation_mode{};
  std::optional<std::string> page_mode{};
  // When given, records are appended (never cleared).
  std::vector<NoteHit>* out_hits = nullptr;
  std::vector<MeasureBox>* out_measure_boxes = nullptr;
};

// The page images in page order: one for a long image, one or more when paged.
std::vector<imaging::Canvas> render_pages(const std::vector<ScoreLine>& lines,
                                          const ThemeColours& theme,
                                          const RenderOptions& options = {});
// The first page only.
imaging::Canvas render(const std::vector<ScoreLine>& lines, const ThemeColours& theme,
                       const RenderOptions& options = {});

// The general legend, and the legend lines of an annotation mode.
inline constexpr std::string_view BASE_LEGEND_LINES[] = {
    "说明：# = 升半音\u3000\u3000| = 小节线\u3000\u3000|| = 终止线\u3000\u3000· = 附点",
    "上方圆点 = 高八度 \u3000\u3000下方圆点 = 低八度 \u3000\u3000— = 延长 \u3000\u3000弧线 = 连音",
    "数字下横线 = 减时线（一=八分\u3000二=十六分\u3000三=三十二分）",
    "{} = 三连音 \u3000\u3000|: :| = 反复 \u3000\u3000^1 = 倚音 \u3000\u30000 = 休止"};
std::vector<std::string> legend_lines_for(std::string_view annotation_mode,
                                          std::string_view harmonica_kind = DEFAULT_HARMONICA_KIND);

namespace detail {

inline constexpr std::string_view LEGEND_HIGH1 = "1'";
inline constexpr int FOOTER_PAD = 24;
inline constexpr int PAGE_TITLE_SIZE = 42;

using FontPtr = std::shared_ptr<const imaging::Font>;

// The fonts of one render, by role.
struct RenderFonts {
  FontPtr digit, sharp, title, page_title, legend, small, meta, meter, music, chord, lyric, mark,
      hole, grace, grace_sharp;
};
// Loads every role at its size through the theme's font lookup.
RenderFonts load_render_fonts();

std::string resolve_render_annotation_mode(std::optional<std::string_view> mode,
                                           bool legacy_harmonica);

// What the render draws under the notes. The mode's text exists only in the options and
// the legend; the plan and the drawing hold this.
enum class Annotation { off, harmonica, delta };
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
void draw_legend_text(imaging::Surface& s, double x, double y, std::string_view text,
                      const imaging::Font& font, imaging::Rgb colour);

// ---- The laid-out render ----
struct PlacedRow {
  RowMetrics metrics;
  double scale = 1.0;
  bool is_last = false;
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
  int canvas_w = 0, canvas_h = 0;
  double offset = 0;  // vertical shift of a single page with room to spare
  bool has_final_bar = false;
  // (score line, measure index), both 1-based, of every measure by address.
  std::unordered_map<const Measure*, std::pair<int, int>> numbering;
};
// Every decision of the render, before drawing; raises the resolvers' errors.
RenderPlan plan_render(const std::vector<ScoreLine>& lines, const RenderOptions& options,
                       const RenderFonts& fonts);
// Draws every page in order; new_page gives the surface of the next page (w, h, background).
void draw_pages(const RenderPlan& plan, const RenderOptions& options, const RenderFonts& fonts,
                const ThemeColours& theme,
                const std::function<imaging::Surface&(int width, int height, imaging::Rgb bg)>& new_page);
// Records the pages of a render with the given fonts (measuring and tests).
std::vector<imaging::DisplayList> record_pages(const std::vector<ScoreLine>& lines,
                                               const ThemeColours& theme,
                                               const RenderOptions& options,
                                               const RenderFonts& fonts);

}  // namespace detail

}  // namespace numbra
