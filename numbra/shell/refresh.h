#pragma once
// The preview refresh both windows run when the debounce fires: read the header, parse the
// body tolerantly, render with hit and measure boxes, check beats, build the slot map and
// compose the status line and chips. Plain records in, one plain record out; the windows
// show it. Also the two-way selection sync and the hit test over the renderer's records.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "numbra/app/documents.h"
#include "numbra/app/preview.h"
#include "numbra/app/score_play.h"
#include "numbra/app/score_play_service.h"
#include "numbra/app/playback.h"
#include "numbra/engrave/renderer.h"
#include "numbra/engrave/renderer_internal.h"
#include "numbra/shell/header.h"
#include "numbra/shell/status.h"
#include "numbra/score/validate.h"

namespace numbra::shell {

// Page settings of the sidebar, each checked against its table.
struct RenderSettings {
  std::string theme = "white";
  std::string page = "9:16";
  std::string page_mode = "long";
  std::string density = "standard";
  std::string annotation_mode = "off";
  std::string harmonica_kind = "diatonic";

  bool harmonica() const { return annotation_mode != "off"; }
  bool operator==(const RenderSettings&) const = default;
};

// Unknown values fall back to the defaults ("white", "9:16", "long", "standard", "off",
// "diatonic").
RenderSettings resolve_render_settings(std::string_view theme, std::string_view page,
                                       std::string_view page_mode, std::string_view density,
                                       std::string_view annotation_mode,
                                       std::string_view harmonica_kind);

struct RefreshStyle {
  HeaderReadOptions header = QT_HEADER_READ;
  // Without a score the Qt chips show "0 小节"; the Tk chips drop the score part.
  bool chips_count_zero_without_score = true;
  // Record the pages (`recorded`) instead of drawing them (`pages`), for a view that
  // paints only the bands it shows.
  bool record_pages = false;
};
inline constexpr RefreshStyle QT_REFRESH{.header = QT_HEADER_READ, .chips_count_zero_without_score = true};
inline constexpr RefreshStyle TK_REFRESH{.header = TK_HEADER_READ, .chips_count_zero_without_score = false};

// The page a window shows instead of a score.
struct PlaceholderRequest {
  std::string message;
  std::string detail;
  bool is_error = false;
  std::string heading;  // empty: the placeholder's own for is_error
};

inline constexpr std::string_view TOO_LARGE_HEADING = "谱面过大";

// A live preview is refused before it can exhaust the machine: a body longer than this is
// not parsed, and a layout whose pages hold more pixels than this is not drawn (export has
// its own streaming path and is not bound by these).
inline constexpr std::size_t PREVIEW_MAX_BODY_BYTES = std::size_t(512) << 10;  // a 4,000-line score is about 430 KB
inline constexpr long long PREVIEW_MAX_PIXELS = 256LL << 20;  // 1 GiB of 4-byte pixels

// Where a refresh spent its time; the parts add up to the whole refresh.
struct RefreshTimes {
  double parse_ms = 0, layout_ms = 0, draw_ms = 0, other_ms = 0;
  double total_ms() const { return parse_ms + layout_ms + draw_ms + other_ms; }
};

struct PreviewRefresh {
  // TooLarge: refused by the bounds above; the placeholder and status say why.
  enum Kind { EmptyBody, Unparsed, RenderFailed, TooLarge, Rendered } kind = EmptyBody;
  HeaderValues header;
  app::PreviewParseResult parse;  // hits point into parse.parsed
  std::vector<imaging::Canvas> pages;
  std::vector<std::shared_ptr<const imaging::StripImage>> recorded;  // instead of pages, when asked
  std::vector<NoteHit> hits;
  std::vector<MeasureBox> measure_boxes;
  std::vector<BeatIssue> beat_issues;
  app::SlotMap slots;
  std::optional<PlaceholderRequest> placeholder;  // set exactly when nothing rendered
  std::string render_error;                       // the exception text, for the log
  StatusReport status;  // Tk shows text and hint; Qt folds them (fold_hint_into_status)
  ChipContext chips;
  // The score play plan of a rendered score, when the refresh was asked to build it.
  std::shared_ptr<const app::ScorePlayPlan> play_plan;
};

// What the score play plan of a refresh's score is built with.
app::PlayPlanOptions play_plan_options(const HeaderValues& header, const RenderSettings& settings);
// Builds the refresh's play plan into it (a rendered score only).
void add_play_plan(PreviewRefresh& refresh, const RenderSettings& settings);

// What a refresh keeps for the next refresh of the same view, so that an edit costs what
// it changed: the parse of a body seen last time, each score line read (a new body re-reads
// the lines it changed), and the numbers of rows whose measures did not change. Results
// equal those of a refresh without it; one thread at a time.
struct RefreshMemo {
  std::string body;
  std::optional<app::PreviewParseResult> parse;
  app::LineMemo lines;
  detail::RowMemo rows;
};

PreviewRefresh refresh_preview(std::string_view body, const HeaderFields& fields,
                               const RenderSettings& settings, std::string_view zoom_text,
                               const RefreshStyle& style, const app::PreviewService& service = {},
                               RefreshTimes* times = nullptr, RefreshMemo* memo = nullptr);

// The status and placeholder texts of a refused preview.
std::string body_too_large_text(std::size_t bytes);
std::string pages_too_large_text(std::size_t pages, long long pixels);

// Selection keys and hits.
std::optional<app::SelectionKey> selection_key_of(const Note* note);
// The first hit (all pages, render order) whose note carries the key.
const NoteHit* hit_for_key(const std::vector<NoteHit>& hits, const std::optional<app::SelectionKey>& key);
// Index of that hit in the list.
std::optional<std::size_t> hit_index_for_key(const std::vector<NoteHit>& hits,
                                             const std::optional<app::SelectionKey>& key);

// The note under an editor cursor: the first hit on the line whose head and tail, closed at
// both ends, hold the 1-based column.
std::optional<std::size_t> hit_at_cursor(const std::vector<NoteHit>& hits, int line, int column);

// The Qt window drops the selection when the cursor leaves every note; the Tk window keeps it.
enum class CursorLeave { Clear, Keep };
struct CursorSelection {
  std::optional<app::SelectionKey> key;
  bool changed = false;
};
CursorSelection selection_after_cursor(const std::vector<NoteHit>& hits, int line, int column,
                                       const std::optional<app::SelectionKey>& current,
                                       CursorLeave leave);

// Hit test in page pixels on one 1-based page: a box holding the point (edges included),
// else the nearest centre horizontally among boxes whose band, widened by 60 % of their
// height above and below, holds y; the earlier of equals wins.
const NoteHit* find_hit_at(const std::vector<NoteHit>& hits, int page, double x, double y);

// The neighbour `delta` hits away in render order, or none past either end.
std::optional<std::size_t> adjacent_hit(const std::vector<NoteHit>& hits,
                                        const std::optional<app::SelectionKey>& key, int delta);

// After deleting the note at hit index i: the note that moved into its place, else the
// previous one, else the first; none without hits.
std::optional<std::size_t> reselect_after_delete(std::size_t deleted_index, bool had_follower,
                                                 std::size_t new_hit_count);

// Score playback paused when a refresh stops it resumes at the measure it stood in: the
// lit note's measure, else the measure at the position while the service still plays the
// window's own plan (`same_plan`, compared by identity).
std::optional<int> paused_measure(const app::ScorePoll& poll, const app::ScorePlayPlan* service_plan,
                                  const app::ScorePlayPlan* window_plan);
// That measure's first event in the new plan (or of the next measure that has one), unless
// it starts at the plan's end or later; absent drops the resume.
std::optional<double> resume_position(const app::ScorePlayPlan& plan, int measure);

}  // namespace numbra::shell
