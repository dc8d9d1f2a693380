/*
 * Runs the play bar under the preview for the active document's play context. update_bar shows or
 * hides the bar and tracks the reason play is disabled. update_time_label keeps the scale and time
 * text in step with the player. The toggle, stop and scale handlers forward to the PlayService.
 * While sound plays, poll re-arms itself through a Tk timer, and each result tears down,
 * invalidates, or moves the position and the playhead box. dragging_ makes the scale's variable,
 * not the player, the position source until release seeks there.
 */
#include "numbra/gui/segment_bar.h"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "numbra/app/ui_tokens.h"
#include "numbra/shell/play_bars.h"

namespace numbra::gui {

SegmentBar::SegmentBar(Tk& tk, app::PlayService& service, Host host)
    : tk_(tk), service_(service), host_(std::move(host)) {}

// Cancels any pending poll so the timer cannot call back into a destroyed bar.
SegmentBar::~SegmentBar() {
  if (poll_id_) tk_.cancel(*poll_id_);
}

void SegmentBar::status(const std::string& message, bool error) {
  if (host_.status) host_.status(message, error);
}

void SegmentBar::enable_controls(bool on) {
  // try_eval keeps going past a widget that fails, so the other controls still get their ttk
  // state; "!disabled" clears the disabled flag.
  for (const char* w : {".toggle", ".stop", ".scale"})
    tk_.try_eval(fmt::format("{}{} state {}", BAR, w, on ? "!disabled" : "disabled"));
}

double SegmentBar::duration() {
  const app::PlayContext* ctx = host_.active_context();
  return service_.duration(ctx);
}

void SegmentBar::update_bar() {
  const app::PlayContext* ctx = host_.active_context();
  if (!ctx) {
    tk_.try_eval("grid remove " + BAR);
    // A reason belongs to the tab that had it; the next draft tab starts afresh.
    invalid_reason_.clear();
    return;
  }
  tk_.try_eval(fmt::format("grid {} -row 2 -column 0 -columnspan 2 -sticky ew -pady {{4 0}}", BAR));
  // The previous reason is kept so the status line speaks only when play goes from valid to
  // invalid or back, not on every refresh.
  const std::string reason = app::play_invalidation(*ctx, host_.body());
  const std::string before = invalid_reason_;
  invalid_reason_ = reason;
  enable_controls(reason.empty());
  if (!reason.empty() && before.empty())
    status(reason);
  else if (reason.empty() && !before.empty())
    status("选段播放已恢复");
  std::string info;
  // If the info text cannot be built, the label is left empty instead of aborting the bar refresh.
  try {
    info = shell::segment_info_text(*ctx, duration());
  } catch (const std::exception&) {
    info.clear();
  }
  // While invalid, the label shows the reason in place of the segment info.
  tk_.set_var("_play_info_var", reason.empty() ? info : reason);
  update_time_label();
}

void SegmentBar::update_time_label(std::optional<audio::PlayerSnapshot> snapshot) {
  const app::PlayContext* ctx = host_.active_context();
  if (!ctx) return;
  // With no snapshot from the caller, one is read from the player if there is one. With no player,
  // the position stays 0.
  if (!snapshot && service_.player()) snapshot = service_.player()->snapshot();
  double position = 0.0;
  // While dragging, the scale's variable is the position, so the label follows the thumb.
  // Otherwise the player's absolute time minus start_seconds gives the offset into the segment,
  // clamped at 0.
  if (dragging_)
    position = std::atof(tk_.get_var("_play_pos_var").c_str());
  else if (snapshot)
    position = std::max(0.0, snapshot->position - ctx->start_seconds);
  // The 0.01 floor keeps the scale range non-empty: a total of 0 still configures -to 0.01.
  const double total = snapshot && snapshot->duration > 0 ? snapshot->duration : duration();
  const double top = std::max(total, 0.01);
  tk_.try_eval(fmt::format("{}.scale configure -from 0 -to {}", BAR, top));
  // With a player or a drag, a thumb left past a shortened end is pulled back to the new top.
  if (!dragging_ && !snapshot)
    tk_.set_var_if_changed("_play_pos_var", "0");  // no player: the next play starts at the start
  else if (std::atof(tk_.get_var("_play_pos_var").c_str()) > top)
    tk_.set_var("_play_pos_var", fmt::format("{}", top));
  tk_.set_var("_play_time_var", shell::play_time_text(position, total));
  const bool sounding = snapshot && snapshot->playing;
  tk_.try_eval(fmt::format("{}.toggle configure -text {}", BAR, sounding ? "\u23f8" : "\u25b6"));
}

void SegmentBar::on_toggle() {
  const app::PlayContext* ctx = host_.active_context();
  if (!ctx) return;
  // Only a non-empty answer is reported. When it asks for a bar refresh, the function returns
  // without starting polling.
  const std::string answer = service_.toggle(*ctx, host_.body());
  if (!answer.empty()) {
    const shell::SegmentAnswer shown = shell::segment_toggle_answer(answer);
    if (shown.refresh_bar) {
      // The bar first, so that the answer is the status left standing.
      update_bar();
      status(answer, shown.error);
      return;
    }
    status(answer, shown.error);
  }
  // poll stops re-arming once the player is gone, so calling this on each toggle does not stack
  // timers.
  ensure_polling();
}

void SegmentBar::on_stop() {
  teardown();
  status("已停止播放");
}

// keep_bar refreshes only the time label. This lets invalidate set its own reason, info text and
// disabled controls without update_bar recomputing and overwriting them.
void SegmentBar::teardown(bool keep_bar) {
  cancel_polling();
  service_.stop();
  dragging_ = false;
  // Clearing the key lets the next update_playhead draw even when the same note sounds again.
  playhead_key_.reset();
  page_hint_.reset();
  tk_.try_eval(CANVAS + " delete playhead");
  if (keep_bar)
    update_time_label();
  else
    update_bar();
}

void SegmentBar::invalidate(const std::string& reason) {
  teardown(true);
  // Set after teardown so the state set here is what remains.
  invalid_reason_ = reason;
  enable_controls(false);
  tk_.set_var("_play_info_var", reason);
  status(reason);
}

void SegmentBar::ensure_polling() {
  // At most one timer is pending; poll_id_ doubles as the polling flag.
  if (poll_id_) return;
  poll_id_ = tk_.after(shell::PLAY_POLL_MS, [this] { poll(); });
}

void SegmentBar::cancel_polling() {
  if (poll_id_) tk_.cancel(*poll_id_);
  poll_id_.reset();
}

void SegmentBar::poll() {
  // Cleared because this timer has already fired. Only the branch that keeps playing re-arms.
  poll_id_.reset();
  if (!service_.player()) return;
  const app::PlayPollResult r = service_.poll(host_.active_context(), host_.body(), dragging_);
  const shell::SegmentPollStep step = shell::segment_poll_step(r);
  if (step.kind == shell::SegmentPollStep::Invalidate) {
    invalidate(step.status);
  } else if (step.kind == shell::SegmentPollStep::Teardown) {
    teardown();
    if (!step.status.empty()) status(step.status, step.error);
  } else {
    // The variable is not overwritten while the user holds the thumb.
    if (!dragging_) tk_.set_var("_play_pos_var", fmt::format("{}", r.relative_position));
    update_time_label(r.snapshot);
    update_playhead(r.note_key ? &*r.note_key : nullptr);
    ensure_polling();
  }
}

void SegmentBar::update_playhead(const audio::SpanEntry* entry) {
  if (!entry) return;  // a gap or rest: the last box stays lit
  const app::PlayKey key{entry->measure, entry->slot};
  // The same note as last time already has its box drawn.
  if (playhead_key_ == key) return;
  playhead_key_ = key;
  tk_.try_eval(CANVAS + " delete playhead");
  const auto it = slots_.find(key);
  // The old box was just deleted. The key stays set, so an unknown note is not retried until a
  // different one sounds.
  if (it == slots_.end() || it->second.empty()) return;
  const int page = view_.page_shown ? view_.page_shown() : 1;
  // Falls back to the warning colour when the UI tokens have no playhead entry.
  const std::string colour = tcl_quote(UI.contains("playhead") ? UI["playhead"] : UI["warning"]);
  bool drawn = false;
  for (const NoteHit& hit : it->second) {
    if (hit.page != page) continue;
    // Without a to_canvas hook, page pixels are used directly as canvas coordinates.
    const std::array<double, 4> b = view_.to_canvas
                                        ? view_.to_canvas(hit.bbox)
                                        : std::array<double, 4>{hit.bbox.left, hit.bbox.top, hit.bbox.right, hit.bbox.bottom};
    tk_.try_eval(fmt::format("{} create rectangle {} {} {} {} -outline {} -width 3 -tags playhead", CANVAS, b[0], b[1],
                             b[2], b[3], colour));
    drawn = true;
  }
  if (drawn) {
    tk_.try_eval(CANVAS + " raise playhead");
    return;
  }
  // The note lies only on other pages. The first record's page is hinted, and only when it differs
  // from the last hint, so polls do not repeat it.
  const int elsewhere = it->second.front().page;
  if (page_hint_ != elsewhere) {
    page_hint_ = elsewhere;
    if (host_.status_hint) host_.status_hint(fmt::format("当前音在第 {} 页", elsewhere));
  }
}

// Replays the last key after a render or page change. The key is reset first so the equality check
// in update_playhead does not skip the redraw, and update_playhead sets it again.
void SegmentBar::redraw_playhead_from_key() {
  if (!playhead_key_) return;
  audio::SpanEntry probe;
  probe.measure = playhead_key_->first;
  probe.slot = playhead_key_->second;
  playhead_key_.reset();
  update_playhead(&probe);
}

void SegmentBar::on_scale_press() {
  std::string disabled;
  // A disabled ttk scale still gets press events; instate answers "1" when disabled, and in that
  // case no drag starts.
  if (tk_.try_eval(BAR + ".scale instate disabled", &disabled) && disabled == "1") return;
  dragging_ = true;
}

void SegmentBar::on_scale_motion() {
  if (dragging_) update_time_label();
}

void SegmentBar::on_scale_release() {
  if (!dragging_) return;
  dragging_ = false;
  const app::PlayContext* ctx = host_.active_context();
  if (!ctx) return;
  // The scale is relative to the segment: a start of 12.5 s and a thumb at 3 seek to 15.5 s.
  const double target = ctx->start_seconds + std::atof(tk_.get_var("_play_pos_var").c_str());
  const std::string answer = service_.seek(*ctx, host_.body(), target);
  const shell::SegmentAnswer shown = shell::segment_seek_answer(answer);
  // As with toggle, an answer that refreshes the bar ends here without polling.
  if (shown.refresh_bar) {
    update_bar();
    status(answer, shown.error);
    return;
  }
  ensure_polling();
}

}  // namespace numbra::gui
