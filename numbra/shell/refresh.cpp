/*
 * Runs one preview refresh of a score body. It checks the body size, parses it (reusing the memo
 * when the body is unchanged), lays out pages, refuses a layout over the pixel limit, draws, and
 * then derives beat issues, the slot map, the status line and the header chips. Each outcome is
 * one PreviewRefresh kind. Every kind except Rendered carries a placeholder request and a status
 * in place of pages. The other functions serve a window around a refresh: checking render
 * settings, building the play plan, and mapping between note hits, selection keys, cursor
 * positions and page points.
 */
#include "numbra/shell/refresh.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "numbra/engrave/layout.h"
#include "numbra/shell/placeholder.h"
#include "numbra/support/errors.h"
#include "numbra/engrave/theme.h"

namespace numbra::shell {

namespace {

template <typename Range>
bool holds(const Range& names, std::string_view value) {
  for (const auto& n : names) {
    if (std::string_view(n) == value) return true;
  }
  return false;
}

std::string choose(std::string_view value, bool known, std::string_view fallback) {
  return std::string(known ? value : fallback);
}

ChipContext no_score_chips(const HeaderValues& header, const RenderSettings& settings,
                           const RefreshStyle& style) {
  ChipContext chips;
  chips.key = header.key;
  chips.harmonica = settings.harmonica();
  // Only this style gives no-score chips a count of 0 and the time signature; otherwise both stay
  // unset.
  if (style.chips_count_zero_without_score) {
    chips.measure_count = 0;
    chips.time_signature = header.time_signature;
  }
  return chips;
}

// One MiB is 1 << 20 bytes, so 3,145,728 bytes read as 3.0.
double mib(double bytes) { return bytes / double(1 << 20); }

// Splits a refresh's time into its stages as it goes: each mark closes one stage, and what
// follows the last mark is "other".
class StageClock {
 public:
  explicit StageClock(RefreshTimes* times) : times_(times), last_(Clock::now()) {}
  ~StageClock() {
    // Time after the last mark goes to "other", including on early returns. A null times pointer
    // turns every clock operation into a no-op.
    if (times_) times_->other_ms += ms(last_, Clock::now());
  }
  // The pointer to member picks which RefreshTimes field gets the time since the previous mark.
  void mark(double RefreshTimes::*stage) {
    const auto now = Clock::now();
    if (times_) times_->*stage += ms(last_, now);
    last_ = now;
  }

 private:
  using Clock = std::chrono::steady_clock;
  static double ms(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
  }
  RefreshTimes* times_;
  Clock::time_point last_;
};

}  // namespace

std::string body_too_large_text(std::size_t bytes) {
  return fmt::format("谱面过大（{:.1f} MB，实时预览上限 {:g} MB），已停止预览；编辑与自动保存照常", mib(double(bytes)),
                     mib(double(PREVIEW_MAX_BODY_BYTES)));
}

std::string pages_too_large_text(std::size_t pages, long long pixels) {
  // Counts 4 bytes per pixel, so 1,048,576 pixels read as about 4 MB.
  return fmt::format("预览图过大（{} 页，约 {:.0f} MB，上限 {:.0f} MB），已停止预览；编辑与自动保存照常", pages,
                     mib(4.0 * double(pixels)), mib(4.0 * double(PREVIEW_MAX_PIXELS)));
}

RenderSettings resolve_render_settings(std::string_view theme, std::string_view page,
                                       std::string_view page_mode, std::string_view density,
                                       std::string_view annotation_mode,
                                       std::string_view harmonica_kind) {
  RenderSettings s;
  // Each setting falls back to its own default on its own; a known value is kept as given.
  s.theme = choose(theme, find_theme(theme).has_value(), "white");
  const bool preset = std::any_of(std::begin(PAGE_PRESETS), std::end(PAGE_PRESETS),
                                  [&](const PagePreset& p) { return p.name == page; });
  s.page = choose(page, preset, DEFAULT_PAGE);
  s.page_mode = choose(page_mode, holds(PAGE_MODES, page_mode), DEFAULT_PAGE_MODE);
  const bool density_known = std::any_of(std::begin(DENSITY_PRESETS), std::end(DENSITY_PRESETS),
                                         [&](const Density& d) { return d.name == density; });
  s.density = choose(density, density_known, DEFAULT_DENSITY);
  s.annotation_mode =
      choose(annotation_mode, holds(ANNOTATION_MODES, annotation_mode), DEFAULT_ANNOTATION_MODE);
  s.harmonica_kind =
      choose(harmonica_kind, holds(HARMONICA_KINDS, harmonica_kind), DEFAULT_HARMONICA_KIND);
  return s;
}

PreviewRefresh refresh_preview(std::string_view body, const HeaderFields& fields,
                               const RenderSettings& settings, std::string_view zoom_text,
                               const RefreshStyle& style, const app::PreviewService& service,
                               RefreshTimes* times, RefreshMemo* memo) {
  StageClock clock(times);
  PreviewRefresh r;
  r.header = read_header(fields, style.header);
  // No pages: the placeholder and the status say why.
  const auto give_up = [&](PreviewRefresh::Kind kind, std::string message) {
    r.kind = kind;
    // Clears anything filled before giving up, including hits and measure boxes the renderer
    // writes through its out pointers.
    r.pages.clear();
    r.recorded.clear();
    r.hits.clear();
    r.measure_boxes.clear();
    r.placeholder = PlaceholderRequest{message, "", true, std::string(TOO_LARGE_HEADING)};
    r.status = StatusReport{std::move(message), true};
    r.chips = no_score_chips(r.header, settings, style);
    // A score too large to show is no score of 0 measures: no count, and no green chip.
    r.chips.measure_count.reset();
  };
  // The size check comes before parsing, so an oversized body is never parsed.
  if (body.size() > PREVIEW_MAX_BODY_BYTES) {
    give_up(PreviewRefresh::TooLarge, body_too_large_text(body.size()));
    return r;
  }
  // Reuses the memo's parse only when the body text is identical. The memo path parses with the
  // memo's line cache instead of the service.
  if (memo && memo->parse && memo->body == body) {
    r.parse = *memo->parse;
  } else {
    r.parse = memo ? app::parse_score_body(body, &memo->lines) : service.parse(body);
    if (memo) {
      memo->body = body;
      memo->parse = r.parse;
    }
  }
  clock.mark(&RefreshTimes::parse_ms);

  if (r.parse.scored.empty()) {
    r.kind = PreviewRefresh::EmptyBody;
    r.placeholder = PlaceholderRequest{std::string(EMPTY_BODY_HINT), "", false};
    r.status = empty_body_status(r.header.errors());
    r.chips = no_score_chips(r.header, settings, style);
    return r;
  }
  // A body with scored content but no parsed lines becomes the unparsed page, built from the parse
  // errors.
  if (r.parse.parsed->lines.empty()) {
    r.kind = PreviewRefresh::Unparsed;
    UnparsedPage page = unparsed_page(r.parse.errors);
    r.placeholder = PlaceholderRequest{page.message, page.detail, true};
    r.status = StatusReport{page.message, true};
    r.chips = no_score_chips(r.header, settings, style);
    return r;
  }

  RenderOptions options;
  options.song_title = r.header.title;
  options.key = r.header.key;
  options.page = Page{settings.page};
  options.time_signature = r.header.time_signature;
  options.bpm = r.header.bpm;
  options.harmonica_mode = settings.harmonica();
  options.harmonica_kind = settings.harmonica_kind;
  options.density = settings.density;
  options.annotation_mode = settings.annotation_mode;
  options.page_mode = settings.page_mode;
  // The renderer writes hits and measure boxes straight into the result.
  options.out_hits = &r.hits;
  options.out_measure_boxes = &r.measure_boxes;
  const ThemeColours& theme = find_theme(settings.theme).value_or(*find_theme("white"));
  try {
    // render_pages in its two steps, so that the size is known before the first pixel.
    const detail::RenderFonts fonts = detail::load_render_fonts();
    const detail::RenderPlan plan = detail::plan_render(r.parse.parsed->lines, options, fonts, memo ? &memo->rows : nullptr);
    // Any failure in parsing the theme colours surfaces here, inside the try, before drawing
    // starts.
    for (const std::string* c : {&theme.bg, &theme.fg, &theme.muted}) imaging::parse_hex_colour(*c);
    clock.mark(&RefreshTimes::layout_ms);
    // The product is taken in long long: for example, 1080 × 1440 × 3 pages = 4,665,600 pixels.
    const long long pixels = (long long)plan.canvas_w * plan.canvas_h * (long long)plan.pages.size();
    if (pixels > PREVIEW_MAX_PIXELS) {
      give_up(PreviewRefresh::TooLarge, pages_too_large_text(plan.pages.size(), pixels));
      return r;
    }
    // Reserving keeps the vector from reallocating, so the references that emplace_back hands to
    // draw_pages stay valid while later pages are added.
    r.pages.reserve(plan.pages.size());
    // Each page is drawn either into an in-memory image in pages or into a shared StripImage in
    // recorded, as the style asks.
    detail::draw_pages(plan, options, fonts, theme, [&](int w, int h, imaging::Rgb bg) -> imaging::Surface& {
      if (!style.record_pages) return r.pages.emplace_back(w, h, bg);
      auto page = std::make_shared<imaging::StripImage>(w, h, bg);
      r.recorded.push_back(page);
      return *page;
    });
    clock.mark(&RefreshTimes::draw_ms);
  } catch (const std::exception& e) {
    // The raw message is kept in render_error; the status and placeholder get the formatted text.
    r.render_error = e.what();
    give_up(PreviewRefresh::RenderFailed, render_failure_text(e.what()));
    return r;
  }
  r.kind = PreviewRefresh::Rendered;
  if (r.pages.empty() && r.recorded.empty()) {
    const imaging::Rgb bg = imaging::parse_hex_colour(theme.bg);
    // A render that produced no page still shows one blank 1080 x 1440 page in the theme
    // background.
    if (style.record_pages) r.recorded.push_back(std::make_shared<imaging::StripImage>(1080, 1440, bg));
    else r.pages.emplace_back(1080, 1440, bg);
  }

  // A refused signature is never checked: its beats are unknown.
  const bool ts_set = !r.header.time_signature.empty() && !r.header.time_signature_error;
  if (ts_set) r.beat_issues = measure_beat_issues(*r.parse.parsed, r.header.time_signature);
  r.slots = app::build_slot_map(*r.parse.parsed, r.hits);

  PreviewSummary summary;
  summary.header_errors = r.header.errors();
  summary.parse = &r.parse;
  summary.bpm = r.header.bpm;
  summary.page_mode = settings.page_mode;
  summary.page = settings.page;
  summary.density = settings.density;
  summary.zoom_text = std::string(zoom_text);
  // The page count is taken from whichever container this style fills.
  summary.page_count = static_cast<int>(style.record_pages ? r.recorded.size() : r.pages.size());
  summary.time_signature_set = ts_set;
  summary.beat_issues = r.beat_issues;
  r.status = compose_preview_status(summary);

  r.chips.measure_count = r.parse.measure_count;
  r.chips.time_signature = r.header.time_signature;
  // The issue count is left unset when no valid signature was checked, so unset is distinct from
  // zero issues.
  if (ts_set) r.chips.beat_issue_count = static_cast<int>(r.beat_issues.size());
  r.chips.key = r.header.key;
  r.chips.harmonica = settings.harmonica();
  return r;
}

app::PlayPlanOptions play_plan_options(const HeaderValues& header, const RenderSettings& settings) {
  // The bpm is passed as text, or left absent when the header has none.
  return {header.key, header.time_signature, settings.harmonica_kind,
          header.bpm ? std::optional<std::string>(std::to_string(*header.bpm)) : std::nullopt};
}

void add_play_plan(PreviewRefresh& refresh, const RenderSettings& settings) {
  // Only a rendered refresh gets a plan, since only that kind is sure to have parsed lines.
  if (refresh.kind != PreviewRefresh::Rendered) return;
  refresh.play_plan = std::make_shared<const app::ScorePlayPlan>(
      app::build_play_plan(*refresh.parse.parsed, play_plan_options(refresh.header, settings)));
}

std::optional<app::SelectionKey> selection_key_of(const Note* note) {
  // A note without a source line or ordinal has no key and cannot be selected by key.
  if (!note || !note->src_line || !note->src_ord) return std::nullopt;
  return app::SelectionKey{*note->src_line, *note->src_ord};
}

std::optional<std::size_t> hit_index_for_key(const std::vector<NoteHit>& hits,
                                             const std::optional<app::SelectionKey>& key) {
  if (!key) return std::nullopt;
  for (std::size_t i = 0; i < hits.size(); ++i) {
    // A linear scan that returns the first hit with the key.
    if (selection_key_of(hits[i].note) == key) return i;
  }
  return std::nullopt;
}

const NoteHit* hit_for_key(const std::vector<NoteHit>& hits,
                           const std::optional<app::SelectionKey>& key) {
  auto i = hit_index_for_key(hits, key);
  return i ? &hits[*i] : nullptr;
}

std::optional<std::size_t> hit_at_cursor(const std::vector<NoteHit>& hits, int line, int column) {
  for (std::size_t i = 0; i < hits.size(); ++i) {
    const Note* n = hits[i].note;
    if (!n || n->src_line != line || !n->src_col || !n->src_head_len) continue;
    const int start = *n->src_col;
    // The span includes its end: a note at column 4 with head 2 and tail 1 matches columns 4 to 7,
    // so a cursor just after the note still selects it.
    const int end = start + *n->src_head_len + n->src_tail_len.value_or(0);
    if (start <= column && column <= end) return i;
  }
  return std::nullopt;
}

CursorSelection selection_after_cursor(const std::vector<NoteHit>& hits, int line, int column,
                                       const std::optional<app::SelectionKey>& current,
                                       CursorLeave leave) {
  if (auto i = hit_at_cursor(hits, line, column)) {
    auto key = selection_key_of(hits[*i].note);
    return CursorSelection{key, key != current};
  }
  // Keep, or having no selection, leaves the selection unchanged; otherwise the selection is
  // cleared and reported as changed.
  if (leave == CursorLeave::Keep || !current) return CursorSelection{current, false};
  return CursorSelection{std::nullopt, true};
}

const NoteHit* find_hit_at(const std::vector<NoteHit>& hits, int page, double x, double y) {
  const NoteHit* best = nullptr;
  double best_distance = 0;
  for (const NoteHit& h : hits) {
    if (h.page != page) continue;
    const auto& b = h.bbox;
    // A hit whose box contains the point wins at once. Otherwise a hit is a candidate within 0.6 ×
    // its box height above or below the box: for a box from 100 to 140 that means y in 76 to 164.
    // The nearest centre in x wins.
    if (b.left <= x && x <= b.right && b.top <= y && y <= b.bottom) return &h;
    const double tol = 0.6 * b.height();
    if (y < b.top - tol || y > b.bottom + tol) continue;
    const double distance = std::abs(h.cx - x);
    // The strict less-than keeps the earlier hit on a tie.
    if (!best || distance < best_distance) {
      best = &h;
      best_distance = distance;
    }
  }
  return best;
}

std::optional<std::size_t> adjacent_hit(const std::vector<NoteHit>& hits,
                                        const std::optional<app::SelectionKey>& key, int delta) {
  if (delta == 0) return std::nullopt;
  auto i = hit_index_for_key(hits, key);
  if (!i) return std::nullopt;
  // Computed as signed long, so a negative delta from index 0 gives −1 and is refused.
  const long target = static_cast<long>(*i) + delta;
  if (target < 0 || target >= static_cast<long>(hits.size())) return std::nullopt;
  return static_cast<std::size_t>(target);
}

std::optional<std::size_t> reselect_after_delete(std::size_t deleted_index, bool had_follower,
                                                 std::size_t new_hit_count) {
  if (new_hit_count == 0) return std::nullopt;
  // Examples: deleting index 3 with a follower and 5 hits left gives 3, the follower now in its
  // place. Deleting 3 without a follower and 3 hits left gives 2. Deleting 0 without a follower
  // gives 0.
  if (had_follower && deleted_index < new_hit_count) return deleted_index;
  if (deleted_index > 0) return std::min(deleted_index, new_hit_count) - 1;
  return 0;
}

std::optional<int> paused_measure(const app::ScorePoll& poll, const app::ScorePlayPlan* service_plan,
                                  const app::ScorePlayPlan* window_plan) {
  // The playing note's key gives the measure directly.
  if (poll.note_key) return poll.note_key->first;
  // Position is mapped only when the service plays the very plan object the window holds, compared
  // by pointer.
  if (service_plan && service_plan == window_plan) return service_plan->measure_at(poll.position);
  return std::nullopt;
}

std::optional<double> resume_position(const app::ScorePlayPlan& plan, int measure) {
  auto start = plan.measure_start(measure);
  // A measure that starts at the end, or within 1e-6 s of it, or past it, gives no resume
  // position.
  if (start && *start < plan.seconds - 1e-6) return start;
  return std::nullopt;
}

}  // namespace numbra::shell
