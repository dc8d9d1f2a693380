#pragma once
// Internals of the layout module, for the renderer and the tests: slot and measure widths,
// the line breaker's steps and the row walk that both the breaker and the drawing share.
#include <optional>
#include <set>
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

}  // namespace detail

}  // namespace numbra
