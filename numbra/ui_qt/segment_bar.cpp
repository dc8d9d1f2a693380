/*
 * Drives a segment play bar. The constructor builds a row of toggle, stop, slider, time and info
 * widgets, keeps it hidden until update_bar finds an active play context, and wires each signal
 * through guarded lambdas. Sound goes through the owned PlayService: on_toggle and a slider
 * release start it and the polling timer, poll advances slider, time label and playhead, and
 * teardown, invalidate and stop_for_score end it. While _dragging is set, the slider's value
 * rather than the player is the position, and poll leaves the knob alone. The slider counts
 * hundredths of a second from the segment's start.
 */
#include "numbra/ui_qt/segment_bar.h"

#include <algorithm>

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QTimer>

#include "numbra/shell/play_bars.h"
#include "numbra/ui_qt/elided_label.h"
#include "numbra/ui_qt/guard.h"
#include "numbra/ui_qt/play_bar.h"
#include "numbra/ui_qt/text_columns.h"

namespace numbra::ui_qt {

SegmentPlayBar::SegmentPlayBar(Host host, QWidget* parent) : QFrame(parent), _host(std::move(host)) {
  setObjectName("PlayBar");
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(8, 4, 8, 4);
  row->setSpacing(6);
  _toggle = new QPushButton;
  _toggle->setFixedWidth(34);
  _toggle->setToolTip(QStringLiteral("播放 / 暂停"));
  _toggle->setAccessibleName(QStringLiteral("播放或暂停"));
  _stop = new QPushButton;
  _stop->setFixedWidth(34);
  _stop->setToolTip(QStringLiteral("停止"));
  _stop->setAccessibleName(QStringLiteral("停止播放"));
  _slider = new QSlider(Qt::Horizontal);
  _slider->setObjectName("PlaySlider");
  // set_slider_range replaces this maximum on every update_bar and update_time_label.
  _slider->setRange(0, 1000);
  _slider->setValue(0);
  _slider->setMinimumWidth(SLIDER_MIN_WIDTH);
  _time = new QLabel(QStringLiteral("0:00 / 0:00"));
  _time->setObjectName("HintLabel");
  _info = new ElidedLabel;
  _info->setObjectName("HintLabel");
  row->addWidget(_toggle);
  row->addWidget(_stop);
  row->addWidget(_slider, 1);
  row->addWidget(_time);
  row->addWidget(_info);
  hide();

  _timer = new QTimer(this);
  _timer->setInterval(shell::PLAY_POLL_MS);
  connect(_timer, &QTimer::timeout, this, guarded([this] { poll(); }));
  connect(_toggle, &QPushButton::clicked, this, guarded([this](bool) { on_toggle(); }));
  connect(_stop, &QPushButton::clicked, this, guarded([this](bool) { on_stop(); }));
  connect(_slider, &QSlider::sliderPressed, this, guarded([this] { on_slider_press(); }));
  connect(_slider, &QSlider::sliderMoved, this, guarded([this](int) { on_slider_moved(); }));
  connect(_slider, &QSlider::sliderReleased, this, guarded([this] { on_slider_release(); }));
}

SegmentPlayBar::~SegmentPlayBar() {
  // The host is going too: nothing the children still emit may reach it.
  _timer->stop();
  // The members _host and _service are destroyed before the QWidget base deletes the children, so
  // a signal a child emitted during that deletion would run a lambda against them; cutting every
  // child-to-this connection first keeps those lambdas from running.
  for (QObject* child : findChildren<QObject*>()) QObject::disconnect(child, nullptr, this, nullptr);
}

bool SegmentPlayBar::polling() const { return _timer->isActive(); }

double SegmentPlayBar::duration() const { return _service.duration(_host.active_context()); }

void SegmentPlayBar::refresh_icons() {
  _stop->setIcon(_host.icon("stop", "ink"));
  // Without a player, a default-constructed snapshot decides the toggle's icon.
  const audio::PlayerSnapshot snap = _service.player() ? _service.player()->snapshot() : audio::PlayerSnapshot{};
  _toggle->setIcon(_host.icon(snap.playing ? "pause" : "play", "accent"));
}

void SegmentPlayBar::set_slider_range(double seconds) { set_slider_range_silently(_slider, shell::slider_maximum(seconds)); }

void SegmentPlayBar::enable_controls(bool on) {
  _toggle->setEnabled(on);
  _stop->setEnabled(on);
  _slider->setEnabled(on);
}

void SegmentPlayBar::update_bar() {
  const app::PlayContext* ctx = _host.active_context();
  if (!ctx) {
    hide();
    return;
  }
  show();
  const std::string reason = app::play_invalidation(*ctx, _host.body());
  const bool valid = reason.empty();
  enable_controls(valid);
  // The status line speaks only when validity flips: valid to invalid reports the reason, invalid
  // to valid reports the recovery, and a repeat call in the same state, or one reason replacing
  // another, stays silent.
  if (!reason.empty() && _invalid_reason.empty())
    _host.status(reason, false);
  else if (reason.empty() && !_invalid_reason.empty())
    _host.status("选段播放已恢复", false);
  _invalid_reason = reason;
  const double length = duration();
  // A valid context shows the segment's info; an invalid one shows the reason in its place.
  _info->setText(qs(valid ? shell::segment_info_text(*ctx, length) : reason));
  set_slider_range(length);
  update_time_label();
}

void SegmentPlayBar::update_time_label(const std::optional<audio::PlayerSnapshot>& given) {
  const app::PlayContext* ctx = _host.active_context();
  if (!ctx) return;
  std::optional<audio::PlayerSnapshot> snap = given;
  if (!snap && _service.player()) snap = _service.player()->snapshot();
  double position = 0.0;
  // While dragging, the knob is the position: a value of 250 reads as 2.5 s into the segment.
  if (_dragging)
    position = _slider->value() / 100.0;
  else if (snap)
    position = std::max(0.0, snap->position - ctx->start_seconds);
  // The player's own duration is used when it reports one above zero, else the service's duration
  // for the context.
  const double total = snap && snap->duration > 0 ? snap->duration : duration();
  set_slider_range(total);
  // Without a player the next start is at the segment's start: the knob says so too.
  if (!_dragging && !snap) set_slider_silently(_slider, 0);
  _time->setText(qs(shell::play_time_text(position, total)));
  const bool pause = snap && snap->playing;
  _toggle->setIcon(_host.icon(pause ? "pause" : "play", "accent"));
}

void SegmentPlayBar::teardown(bool keep_bar) {
  _timer->stop();
  _service.stop();
  _dragging = false;
  _host.release_playhead();
  // keep_bar refreshes only the time label, leaving the enabled state, the info text and
  // _invalid_reason as they are, which is what invalidate builds on.
  if (keep_bar)
    update_time_label();
  else
    update_bar();
}

// Unlike teardown, this keeps the playhead for score playback and does nothing at all when no
// player exists.
void SegmentPlayBar::stop_for_score() {
  if (!_service.player()) return;
  _timer->stop();
  _service.stop();
  _dragging = false;
  update_bar();
}

void SegmentPlayBar::invalidate(const std::string& reason) {
  // teardown(true) leaves the bar as it was, so the reason, the disabled controls and the info
  // text are set here. The status is always shown, unlike update_bar's transition rule, and the
  // stored reason makes the next valid update_bar announce the recovery.
  teardown(true);
  _invalid_reason = reason;
  enable_controls(false);
  _info->setText(qs(reason));
  _host.status(reason, false);
}

void SegmentPlayBar::ensure_polling() {
  if (!_timer->isActive()) _timer->start();
}

void SegmentPlayBar::on_toggle() {
  const app::PlayContext* ctx = _host.active_context();
  if (!ctx) return;
  // Score playback stops first so the two never sound together.
  _host.stop_score();
  const std::string message = _service.toggle(*ctx, _host.body());
  // An empty message means the toggle went through with nothing to report; a refresh_bar answer
  // judges the bar again and returns without starting the timer.
  if (!message.empty()) {
    const shell::SegmentAnswer shown = shell::segment_toggle_answer(message);
    _host.status(message, shown.error);
    if (shown.refresh_bar) {
      update_bar();
      return;
    }
  }
  ensure_polling();
  update_time_label();
}

void SegmentPlayBar::on_stop() {
  teardown();
  _host.status("已停止播放", false);
}

void SegmentPlayBar::poll() {
  // The timer stops itself once the service has no player, so polling ends with playback.
  if (!_service.player()) {
    _timer->stop();
    return;
  }
  const app::PlayPollResult r = _service.poll(_host.active_context(), _host.body(), _dragging);
  const shell::SegmentPollStep step = shell::segment_poll_step(r);
  if (step.kind == shell::SegmentPollStep::Invalidate) {
    invalidate(step.status);
  } else if (step.kind == shell::SegmentPollStep::Teardown) {
    teardown();
    if (!step.status.empty()) _host.status(step.status, step.error);
  } else {
    // The knob is not moved during a drag, so it does not jump from under the user's hand.
    if (!_dragging) set_slider_silently(_slider, shell::slider_value(r.relative_position));
    update_time_label(r.snapshot);
    // The playhead is lit only when the poll names a note.
    if (r.note_key) _host.light_playhead(app::PlayKey{r.note_key->measure, r.note_key->slot});
  }
}

void SegmentPlayBar::on_slider_press() {
  // A disabled slider never starts a drag, so its release does nothing.
  if (_slider->isEnabled()) _dragging = true;
}

void SegmentPlayBar::on_slider_moved() {
  if (_dragging) update_time_label();
}

void SegmentPlayBar::on_slider_release() {
  if (!_dragging) return;
  // The drag is cleared before the context check, so every release ends it.
  _dragging = false;
  const app::PlayContext* ctx = _host.active_context();
  if (!ctx) return;
  _host.stop_score();
  // The knob's offset becomes an absolute time: with a start of 12.0 s and a value of 250, the
  // seek goes to 14.5 s.
  const std::string refusal = _service.seek(*ctx, _host.body(), ctx->start_seconds + _slider->value() / 100.0);
  const shell::SegmentAnswer shown = shell::segment_seek_answer(refusal);
  // The refusal reaches the status line only when the answer asks for the bar to be judged again;
  // otherwise polling resumes.
  if (shown.refresh_bar) {
    _host.status(refusal, shown.error);
    update_bar();
    return;
  }
  ensure_polling();
}

}  // namespace numbra::ui_qt
