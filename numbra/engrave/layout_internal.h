#pragma once
// Internals of the layout module, for the renderer and the tests: slot and measure widths,
// the line breaker's steps, the row walk that both the breaker and the drawing share, and
// the canvas with its pages.
#include <cstddef>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "numbra/engrave/layout.h"

namespace numbra {

namespace detail {

// A note's cell: the note gap (a grace note's fixed slot), or its room when that is larger.
double cell_width(const Note& note, double note_gap, const CellRoom* room = nullptr);
double note_slot_width(const Note& note, double note_gap, double prolong_extra,
                       std::optional<double> dot_extra = std::nullopt, const CellRoom* room = nullptr);
double measure_width(const Measure& measure, double note_gap, double prolong_extra,
                     std::optional<double> dot_extra = std::nullopt, const CellRoom* room = nullptr);
double row_content_width(const Row& measures, double note_gap, double measure_gap,
                         double prolong_extra, std::optional<double> dot_extra = std::nullopt,
                         const CellRoom* room = nullptr);

// ---- Line breaking internals ----
struct SplitPoints {
  std::vector<const Measure*> measures;
  std::set<int> soft;
  std::set<int> hard;
};
SplitPoints split_points(const std::vector<ScoreLine>& lines);

struct BreakSpacing {
  double note_gap = 40;
  double measure_gap = 22;
  double prolong_extra = 28;
  std::optional<double> dot_extra{};
  const CellRoom* room = nullptr;
};

std::vector<Row> dp_wrap_measures(const std::vector<const Measure*>& measures,
                                  std::optional<double> available, const BreakSpacing& spacing,
                                  const std::set<int>& soft, const std::set<int>& hard,
                                  double line_break_penalty = LINE_BREAK_PENALTY);
std::optional<double> row_badness(double natural, double target);
double bar_tail(const Measure& measure, bool is_last_of_score, bool has_final_bar);

struct ExtentOptions {
  double scale = 1.0;
  bool is_last_row = false;
  bool has_final_bar = false;
  std::optional<double> dot_extra{};
  const CellRoom* room = nullptr;
};
double row_extent(const Row& measures, double note_gap, double measure_gap, double prolong_extra,
                  const ExtentOptions& options = {});
// Whether a row of several measures can be compressed (down to JUSTIFY_MIN_SCALE) to fit
// the target. The breaker and the justification both decide with it.
bool row_fits_compressed(const Row& measures, double target, const BreakSpacing& spacing,
                         bool is_last_row, bool has_final_bar);
double justify_scale(const Row& row, double target, double note_gap, double measure_gap,
                     double prolong_extra, bool is_last_row = false, bool has_final_bar = false,
                     std::optional<double> dot_extra = std::nullopt, const CellRoom* room = nullptr);

// ---- Canvas and pages ----

inline constexpr int FOOTER_PAD = 24;
// From one legend line to the next, and from the legend's rule down to its first line.
inline constexpr double LEGEND_LINE_STEP = 28;
inline constexpr double LEGEND_RULE_ABOVE = 16;

// What the render draws under the notes. The mode's text exists only in the options and
// the legend; the plan and the drawing hold this.
enum class Annotation { off, harmonica, delta };

// The widths the canvas must hold, beside the rows' own.
struct PlanWidths {
  double legend = 0;     // the widest legend line
  int natural = 0;       // of a canvas without a fixed width
  int ink = 0;           // of the widest justified row with its margins
};

// What the legend takes at the foot of the canvas.
struct LegendSpace {
  Annotation annotation = Annotation::off;
  std::size_t lines = 0;  // as drawn, wrapped lines included
  int block = 0;          // the height every page reserves for it
  double foot = 0;        // paged: from the legend's first line to the bottom edge; 0: none
};
// The legend's block and foot for its lines, `written` of them before wrapping; a page's
// foot keeps its side margin below ink_bottom, the lowest ink of a line below its origin.
LegendSpace legend_space(const PageSpec& spec, const Spacing& spacing, Annotation annotation,
                         std::size_t lines, std::size_t written, double ink_bottom);

// The canvas, the rows of every page and the legend's place.
struct PagePlan {
  std::vector<std::pair<std::size_t, std::size_t>> pages;  // [first row, end row) per page
  int canvas_w = 0, canvas_h = 0;
  double offset = 0;    // vertical shift of a single page with room to spare
  double legend_y = 0;  // the legend's first line on the last page
};
// last_depth: how far below its digit line the last row's ink reaches. Raises
// PageHeightError when a page leaves no room for rows.
PagePlan plan_pages(const PageSpec& spec, const Spacing& spacing, const std::vector<RowMetrics>& rows,
                    const LegendSpace& legend, const PlanWidths& widths, double last_depth);

}  // namespace detail

}  // namespace numbra
