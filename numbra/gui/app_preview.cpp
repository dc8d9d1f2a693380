// NumbraApp: the live preview and the preview canvas's handlers.
#include <chrono>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "numbra/app/inspector.h"
#include "numbra/app/ui_tokens.h"
#include "numbra/config/config.h"
#include "numbra/gui/app.h"
#include "numbra/gui/note_edits.h"
#include "numbra/gui/widget_paths.h"
#include "numbra/shell/placeholder.h"
#include "numbra/shell/refresh.h"
#include "numbra/shell/zoom.h"
#include "numbra/support/text.h"

namespace numbra::gui {

namespace {

using paths::TEXT;
using paths::CANVAS;

double now_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// How often the window looks for a refresh that the worker finished: a look is a lock and
// a test, and a result waits for the next one.
constexpr int LANDING_POLL_MS = 1;

}  // namespace

bool NumbraApp::refresh_pending() const {
  return (debounce_id_ && tk_.pending(*debounce_id_)) || refresh_worker_.busy() || landing_rest_ != nullptr;
}

void NumbraApp::refresh_now() {
  if (debounce_id_) tk_.cancel(*debounce_id_);
  debounce_id_.reset();
  refresh_preview();
}

void NumbraApp::refresh_preview() {
  render_preview();
  // The segment bar judges the new body last, so its reason is the status that stays.
  update_play_bar();
  redraw_playhead_from_key();
}

shell::RefreshRequest NumbraApp::preview_request() {
  shell::RefreshRequest q(shell::TK_REFRESH);
  q.fields = {tk_.get_var("title_var"), tk_.get_var("key_var"), tk_.get_var("time_var"), tk_.get_var("bpm_var")};
  q.settings =
      shell::resolve_render_settings(text::strip(tk_.get_var("theme_var")), text::strip(tk_.get_var("page_var")),
                                     current_page_mode(), current_density(), current_annotation_mode(),
                                     current_harmonica_kind());
  q.zoom = zoom();
  q.body = body_text();
  edit_trail_.update(q.body, insert_position());
  q.revision = edit_trail_.revision();
  q.style.record_pages = true;  // the canvas paints the part in view
  return q;
}

void NumbraApp::start_preview_refresh() {
  shell::RefreshRequest q = preview_request();
  // The rows in view land painted and scaled, so the window only hands them over.
  q.prepaint = preview_.prepaint_hint();
  refresh_worker_.submit(std::move(q));
  if (!refresh_poll_id_) refresh_poll_id_ = tk_.after(LANDING_POLL_MS, [this] { poll_preview_refresh(); });
}

void NumbraApp::sync_edit_trail() {
  std::string flag;
  if (tk_.try_eval(TEXT + " edit modified", &flag) && flag == "1") edit_trail_.update(body_text(), insert_position());
}

std::optional<shell::LinePosition> NumbraApp::insert_position() {
  std::string index;
  if (!tk_.try_eval(TEXT + " index insert", &index)) return std::nullopt;
  const auto dot = index.find('.');
  if (dot == std::string::npos) return std::nullopt;
  try {
    return shell::LinePosition{std::stoi(index.substr(0, dot)), std::stoi(index.substr(dot + 1))};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void NumbraApp::poll_preview_refresh() {
  refresh_poll_id_.reset();
  if (destroyed_) return;
  if (std::optional<shell::LandedRefresh> landed = refresh_worker_.take()) {
    apply_preview(std::move(*landed), true);
    return;
  }
  if (refresh_worker_.busy()) refresh_poll_id_ = tk_.after(LANDING_POLL_MS, [this] { poll_preview_refresh(); });
}

void NumbraApp::render_preview() {
  debounce_id_.reset();
  refresh_worker_.cancel();  // this result replaces any still on the worker
  const shell::RefreshRequest q = preview_request();
  apply_preview({q, shell::refresh_preview(q.body, q.fields, q.settings, shell::zoom_label(q.zoom), q.style, preview_svc_)});
}

void NumbraApp::finish_landing() {
  if (!landing_rest_) return;
  if (landing_rest_id_) tk_.cancel(*landing_rest_id_);
  landing_rest_id_.reset();
  std::exchange(landing_rest_, nullptr)();
}

void NumbraApp::apply_preview(shell::LandedRefresh landed, bool in_two_turns) {
  finish_landing();  // an earlier result's second turn comes first
  const double landing_t0 = now_seconds();
  if (in_two_turns)
    last_stages_ = {landed.times, landed.paint_ms, landed.scale_ms, 0, landed.strips_painted, landed.strips_kept};
  auto r = std::make_shared<shell::PreviewRefresh>(std::move(landed.result));
  chip_ctx_ = {r->chips.measure_count, r->chips.time_signature, r->chips.beat_issue_count, r->chips.key,
               r->chips.harmonica};

  // The canvas.
  // The selected note, moved by the typing since the page it was picked on, is the same note
  // of this page; its old key may name another.
  const std::optional<app::SelectionKey> carried =
      note_edits_->carried_selection(r->hits, landed.request.revision, landed.request.body);
  // A press just after this refresh is aimed at the page on screen until now.
  if (r->kind == shell::PreviewRefresh::Rendered)
    note_edits_->keep_page_before(landed.request.revision, landed.request.body);
  else
    note_edits_->forget_page_before();
  edit_trail_.show(landed.request.revision, std::move(landed.request.body));
  note_edits_->take_carried_selection(carried);
  if (r->kind == shell::PreviewRefresh::Rendered) {
    preview_.set_render({r->parse.parsed, std::move(r->pages), std::move(r->recorded), std::move(r->hits),
                         std::move(r->measure_boxes), std::move(r->beat_issues), std::move(r->slots)});
    if (const auto& hint = landed.request.prepaint)
      preview_.adopt_bands(hint->page, std::move(landed.bands), {hint->shown_w, hint->shown_h},
                           std::move(landed.scaled));
    preview_.update_page_nav("_page_label_var", paths::PAGE_PREV, paths::PAGE_NEXT);
    preview_.show_image(zoom());
    // Tk draws the canvas when idle, and so comes this, after it.
    tk_.try_eval("after idle numbra::preview_painted");
    sync_sel_from_text();
    if (preview_.after_render) preview_.after_render();
  } else {
    if (r->kind == shell::PreviewRefresh::RenderFailed) logger()->error("渲染失败：{}", r->render_error);
    const shell::PlaceholderRequest& page = *r->placeholder;
    show_placeholder(page.message, page.detail, page.is_error, page.heading);
  }

  if (in_two_turns) {
    // The canvas is drawn now, before the second turn: a timer runs before the idle redraw.
    tk_.try_eval("update idletasks");
    last_stages_.canvas_drawn = std::chrono::steady_clock::now();
  }

  // The editor's marks, the chips and the status line.
  if (in_two_turns) last_stages_.landing_ms = 1000 * (now_seconds() - landing_t0);
  landing_rest_ = [this, r, in_two_turns] {
    const double rest_t0 = now_seconds();
    if (r->kind == shell::PreviewRefresh::EmptyBody) {
      clear_error_marks();
    } else {
      mark_errors(r->parse.errors);
      update_editor_visuals();
    }
    // show_status renders the chips with the title; without it they are rendered here.
    bool status_shown = false;
    if (r->kind == shell::PreviewRefresh::Rendered) {
      if (!r->parse.lyric_warnings.empty())
        logger()->warn("歌词提示：{}", text::join(r->parse.lyric_warnings, "；"));
      // A young error outlives a good result, so a message is not gone before it is read; so
      // does an action's outcome, until the user changes something.
      const bool held = status_line_.holds_against(r->status, now_seconds());
      if (held && !status_line_.shows_autosave_failure()) show_held_report_later(r->status);
      if (held) status_line_.keep_under_failure(r->status);
      if ((status_shown = !held && status_hold_.refresh_may_replace(r->status.error)))
        show_status(r->status.text, r->status.error, r->status.hint);
      else if (!held && !hint_given_) {
        // The action's outcome stays; the hint speaks of the page shown, not of the tab before.
        status_line_.set_hint(r->status.hint);
        tk_.set_var_if_changed("status_hint_var", r->status.hint);
      }
    } else if ((status_shown = !status_line_.shows_autosave_failure() && status_hold_.refresh_may_replace(r->status.error))) {
      show_status(r->status.text, r->status.error);
    } else {
      status_line_.keep_under_failure(r->status);
    }
    if (!status_shown) render_status_chips();
    if (in_two_turns) {
      // The rest of refresh_preview, as after a refresh on this thread.
      update_play_bar();
      redraw_playhead_from_key();
      last_stages_.landing_ms += 1000 * (now_seconds() - rest_t0);
    }
  };
  if (in_two_turns)
    landing_rest_id_ = tk_.after(0, [this] {
      landing_rest_id_.reset();
      if (destroyed_)
        landing_rest_ = nullptr;
      else
        finish_landing();
    });
  else
    finish_landing();
}

void NumbraApp::show_held_report_later(const shell::StatusReport& report) {
  held_report_ = report;
  held_over_ = status_line_.text();
  if (held_report_id_) return;
  // The error is younger than its hold, so the hold has run out by then.
  held_report_id_ = tk_.after(static_cast<int>(1000 * shell::STATUS_ERROR_HOLD_S) + 50, [this] {
    held_report_id_.reset();
    if (destroyed_ || status_line_.text() != held_over_) return;  // another report came meanwhile
    if (status_line_.holds_against(held_report_, now_seconds())) {
      show_held_report_later(held_report_);
      return;
    }
    if (status_hold_.refresh_may_replace(held_report_.error))
      show_status(held_report_.text, held_report_.error, held_report_.hint);
  });
}

void NumbraApp::show_placeholder(const std::string& message, const std::string& detail, bool is_error,
                                 const std::string& heading) {
  shell::PlaceholderOptions options;
  options.detail = detail;
  options.is_error = is_error;
  options.heading = heading;
  options.page = text::strip(tk_.get_var("page_var"));
  options.theme_name = text::strip(tk_.get_var("theme_var"));
  PreviewCanvas::Render render;
  render.pages.push_back(shell::make_placeholder_image(message, options));
  preview_.set_render(std::move(render));
  if (preview_.forget_playhead) preview_.forget_playhead();
  tk_.try_eval(CANVAS + " delete playhead");
  preview_.update_page_nav("_page_label_var", paths::PAGE_PREV, paths::PAGE_NEXT);
  preview_.show_image(zoom());
  redraw_selection();
}

void NumbraApp::mark_errors(const std::vector<app::PreviewError>& errors) {
  clear_error_marks();
  for (const app::PreviewError& e : errors) {
    const int start = e.col - 1 < e.lead ? e.lead : e.col - 1;
    tk_.try_eval(fmt::format("{0} tag add error {1}.{2} {{{1}.{2} + {3} chars}}", TEXT, e.lineno, start,
                             std::max(e.length, 1)));
  }
  if (!errors.empty()) tk_.try_eval(fmt::format("{} see {}.0", TEXT, errors.front().lineno));
}

void NumbraApp::sync_sel_from_text() {
  note_edits_->drop_stale_selection();
  redraw_selection();
}

void NumbraApp::redraw_selection() {
  preview_.redraw_beat_warnings();
  if (preview_.redraw_playhead) preview_.redraw_playhead();
  const Note* note = note_edits_->selected_note();
  preview_.redraw_selection(note);
  update_note_inspector(note);
}

void NumbraApp::update_note_inspector(const Note* note) {
  for (const auto& [key, value] : app::note_inspector_snapshot(note).items())
    tk_.set_var("inspector(" + key + ")", value);
}

// ---- zoom, pages, size ------------------------------------------------------------------

void NumbraApp::on_zoom_selected() {
  if (!preview_.page_size()) return;
  preview_.show_image(zoom());
  redraw_selection();
}

shell::Zoom NumbraApp::zoom() { return shell::zoom_of(tk_.get_var("zoom_var")); }

// The box's text is written even when it stays the same: its trace saves the preferences.
void NumbraApp::set_zoom(shell::Zoom z) {
  tk_.set_var("zoom_var", shell::zoom_label(z));
  on_zoom_selected();
}

void NumbraApp::zoom_in() { set_zoom(shell::zoom_in(zoom())); }

void NumbraApp::zoom_out() { set_zoom(shell::zoom_out(zoom())); }

void NumbraApp::zoom_fit() { set_zoom(shell::Zoom::fit(shell::ZoomMode::fit_window)); }

void NumbraApp::zoom_fit_width() { set_zoom(shell::Zoom::fit(shell::ZoomMode::fit_width)); }

void NumbraApp::step_page(int delta) {
  if (!preview_.step_page(delta)) return;
  preview_.update_page_nav("_page_label_var", paths::PAGE_PREV, paths::PAGE_NEXT);
  preview_.show_image(zoom());
  redraw_selection();
}

void NumbraApp::on_canvas_configure(int width, int height) {
  if (!preview_.page_size()) return;
  if (width <= 0 || height <= 0) std::tie(width, height) = preview_.canvas_size();
  if (!preview_.size_changed(width, height)) return;
  preview_.show_image(zoom());
  redraw_selection();
}

}  // namespace numbra::gui
