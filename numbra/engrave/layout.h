#pragma once
// Page arithmetic: page presets and modes, the spacing table and its densities, the widths
// of slots, measures and rows, whole-score line breaking, justification, row metrics and
// pagination. Nothing here draws; the renderer draws from exactly these numbers.
#include <optional>
#include <unordered_map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "numbra/score/model.h"

namespace numbra {

// ---- Page presets and modes -----------------------------------------------------------

struct PagePreset {
  std::string_view name;
  std::optional<int> width;
  std::optional<int> height;
};
inline constexpr PagePreset PAGE_PRESETS[] = {{"auto", std::nullopt, std::nullopt},
                                              {"9:16", 1080, 1920},
                                              {"3:4", 1080, 1440},
                                              {"16:9", 1920, 1080},
                                              {"A4", 2480, 3508}};
inline constexpr std::string_view DEFAULT_PAGE = "9:16";
inline constexpr int MIN_CUSTOM_PAGE_SIDE = 200;

inline constexpr std::string_view PAGE_MODES[] = {"long", "paged"};
inline constexpr std::string_view DEFAULT_PAGE_MODE = "long";
inline constexpr NamedText PAGE_MODE_LABELS[] = {{"long", "长图"}, {"paged", "分页"}};

// A custom page in whole pixels.
struct PageSize {
  int width = 0;
  int height = 0;
  bool operator==(const PageSize&) const = default;
};
// A page choice: a preset name or a custom size; absent means "auto".
using Page = std::variant<std::string, PageSize>;

struct ResolvedPageSize {
  std::string name;
  std::optional<int> width;
  std::optional<int> height;
  bool operator==(const ResolvedPageSize&) const = default;
};

struct PageSpec {
  std::string name;
  std::optional<int> width;
  std::optional<int> height;
  std::string mode = "long";
  bool is_long() const { return !height.has_value(); }
  bool operator==(const PageSpec&) const = default;
};

ResolvedPageSize resolve_page_size(const std::optional<Page>& page);
std::string resolve_page_mode(std::optional<std::string_view> mode);
PageSpec resolve_page_spec(const std::optional<Page>& page, std::optional<std::string_view> mode);

// ---- Spacing and densities --------------------------------------------------------------

// The spacing table in pixels; a density scales some of its keys.
struct Spacing {
  int margin_x = 90;
  int margin_y = 60;
  int title_h = 130;
  int note_gap = 40;
  int measure_gap = 22;
  int prolong_extra = 28;
  int dot_extra = 10;
  int chord_h = 28;
  int lyric_h = 32;
  int breath_h = 72;
  int legend_block = 130;
  int legend_block_harmonica = 160;
  int legend_block_delta = 56;
  bool operator==(const Spacing&) const = default;
};
inline constexpr Spacing LAYOUT{};

struct Density {
  std::string_view name;
  double scale;
};
inline constexpr Density DENSITY_PRESETS[] = {{"compact", 0.85}, {"standard", 1.0}, {"loose", 1.2}};
inline constexpr std::string_view DEFAULT_DENSITY = "standard";
inline constexpr NamedText DENSITY_LABELS[] = {
    {"compact", "紧凑"}, {"standard", "标准"}, {"loose", "宽松"}};

// A copy of LAYOUT at the density; raises ValueError for an unknown name.
Spacing resolve_layout(std::optional<std::string_view> density = std::nullopt);

// ---- Glyph and spacing constants --------------------------------------------------------

inline constexpr int GRACE_SLOT_W = 26;
inline constexpr int GRACE_SIZE = 26;
inline constexpr int GRACE_SHARP_SIZE = 17;
inline constexpr int GRACE_RAISE = 12;
inline constexpr int GRACE_DOT_GAP = 7;
inline constexpr double HIGH2_DOT_GAP = 10.0;
inline constexpr int SHARP_LEAD = 18;
inline constexpr int GRACE_SHARP_LEAD = 14;
inline constexpr int SHARP_TAIL_GAP = 3;
inline constexpr int HIT_PAD = 7;
inline constexpr double LINE_BREAK_PENALTY = 60.0;
inline constexpr double BAR_X_OFFSET = 4.0;
inline constexpr double ROW_COMPRESS_PENALTY = 400.0;
inline constexpr double JUSTIFY_MIN_SCALE = 0.94;
inline constexpr double ROW_OVERSHOOT_TOL = 1.0 / 0.94;
inline constexpr double REPEAT_DOT_R = 3.0;
inline constexpr int REPEAT_LINE_GAP = 7;
// From a repeat start's thick line to its dots: 13 left the dots 2 px from the thin line.
inline constexpr int REPEAT_DOT_GAP = 15;
// Room before a repeat end's thin line, so that its dots clear the last note's digit or dash.
inline constexpr double REPEAT_END_LEAD = 6.0;
inline constexpr double JUSTIFY_MIN_FILL = 0.5;
// Extra width of a final double bar after its first line.
inline constexpr double FINAL_BAR_TAIL = 8.0;

// A drawn row: measures of the score in order, held by address (the score outlives it).
using Row = std::vector<const Measure*>;

// Horizontal spacing of one row walk, possibly already multiplied by a row's scale.
struct SlotSpacing {
  double note_gap = 40;
  double prolong_extra = 28;
  double dot_extra = 10;
};

// ---- Line breaking ------------------------------------------------------------------------

// The least width of a note's cell (the room centred on its digit) where the note's mark or
// lyric word is wider than the spacing gives: its width plus a gap, so that marks and words
// never touch. The renderer measures them; the arithmetic here only takes the larger of the
// two.
using CellRoom = std::unordered_map<const Note*, double>;

struct LayoutScoreOptions {
  double note_gap = 40;
  double measure_gap = 22;
  double prolong_extra = 28;
  double margin_x = 90;
  std::optional<double> dot_extra{};
  bool balance = true;
  double line_break_penalty = LINE_BREAK_PENALTY;
  const CellRoom* room = nullptr;
};

// Breaks the whole score into rows; without a page width every source line is one row.
std::vector<Row> layout_score(const std::vector<ScoreLine>& lines, std::optional<double> page_width,
                              const LayoutScoreOptions& options = {});
// The greedy breaker of one line.
std::vector<Row> wrap_measures(const std::vector<const Measure*>& measures,
                               std::optional<double> available, double note_gap = 40,
                               double measure_gap = 22, double prolong_extra = 28,
                               std::optional<double> dot_extra = std::nullopt);

// ---- Row metrics and pagination -----------------------------------------------------------

// An ink box (left, top, right, bottom) from the text origin with the default anchor.
struct GlyphBox {
  double left = 0, top = 0, right = 0, bottom = 0;
  bool operator==(const GlyphBox&) const = default;
};

struct Style {
  int num = 40;
  int sharp = 24;
  int title = 56;
  int legend = 22;
  int small = 18;
  int meta = 24;
  int meter = 18;
  int music = 22;
  int chord = 26;
  int lyric = 22;
  int breath = 28;
  int grace = 26;
  int grace_sharp = 17;
  Spacing layout = LAYOUT;
  GlyphBox num_bbox{6.0, 7.0, 28.0, 40.0};
  GlyphBox sharp_bbox{2.0, 5.0, 17.0, 29.0};
  GlyphBox grace_bbox{4.0, 5.0, 18.0, 26.0};
  GlyphBox breath_bbox{5.0, 7.0, 23.0, 33.0};
  double dot_r = 3.5;
  double underline_gap = 5.0;
  double underline_first = 4.0;
  double low_dot_gap = 12.0;
  double base_lift = 30.0;
  bool operator==(const Style&) const = default;
};

struct RowMetrics {
  Row measures{};
  double width = 0;
  double ascent = 0;
  double ink_top = 0;
  double ink_bottom = 0;
  double pitch = 0;
  double low_dot_offset = 0.0;
  double high_dot_offset = 0.0;
  double breath_y_offset = 0.0;
  double lyric_y_offset = 0.0;
  bool has_high = false;
  bool has_high2 = false;
  bool has_high_sharp = false;
  bool has_chord = false;
  int verse_count = 0;
  int max_underline = 0;
};

// Slot values of the whole score, which every row of a long image reserves.
struct RowScope {
  bool has_high_sharp = false;
  bool has_chord = false;
  int verse_count = 0;
  int max_underline = 0;
  static RowScope of(const std::vector<ScoreLine>& lines);
  bool operator==(const RowScope&) const = default;
};

struct MeasureRowOptions {
  bool harmonica_mode = false;  // harmonica or game-key marks are shown
  bool is_last_row = false;
  bool has_final_bar = false;
  std::optional<RowScope> scope{};
  const CellRoom* room = nullptr;
  bool operator==(const MeasureRowOptions&) const = default;
};
RowMetrics measure_row(const Row& measures, const Style& style, const MeasureRowOptions& options = {});

// A page height that leaves no room for rows.
class PageHeightError : public ValueError {
 public:
  explicit PageHeightError(const std::string& message) : Error(message), ValueError(message) {}
  ~PageHeightError() override;
};

// Fills pages with whole rows; raises PageHeightError when the height is not positive.
std::vector<std::vector<RowMetrics>> paginate_rows(const std::vector<RowMetrics>& rows,
                                                   double available_height);

}  // namespace numbra
