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

SegmentPlayBar::SegmentPlayBar(Host host, QWidget* parent) : QFrame(parent), host_(std::move(host)) {
  setObjectName("PlayBar");
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(8, 4, 8, 4);
  row->setSpacing(6);
  toggle_ = new QPushButton;
  toggle_->setFixedWidth(34);
  toggle_->setToolTip(QStringLiteral("播放 / 暂停"));
  toggle_->setAccessibleName(QStringLiteral("播放或暂停"));
  stop_ = new QPushButton;
  stop_->setFixedWidth(34);
  stop_->setToolTip(QStringLiteral("停止"));
  stop_->setAccessibleName(QStringLiteral("停止播放"));
  slider_ = new QSlider(Qt::Horizontal);
  slider_->setObjectName("PlaySlider");
  slider_->setRange(0, 1000);
  slider_->setValue(0);
  slider_->setMinimumWidth(SLIDER_MIN_WIDTH);
  time_ = new QLabel(QStringLiteral("0:00 / 0:00"));
  time_->setObjectName("HintLabel");
  info_ = new ElidedLabel;
  info_->setObjectName("HintLabel");
  row->addWidget(toggle_);
  row->addWidget(stop_);
  row->addWidget(slider_, 1);
  row->addWidget(time_);
  row->addWidget(info_);
  hide();

  timer_ = new QTimer(this);
  timer_->setInterval(shell::PLAY_POLL_MS);
  connect(timer_, &QTimer::timeout, this, guarded([this] { poll(); }));
  connect(toggle_, &QPushButton::clicked, this, guarded([this](bool) { on_toggle(); }));
  connect(stop_, &QPushButton::clicked, this, guarded([this](bool) { on_stop(); }));
  connect(slider_, &QSlider::sliderPressed, this, guarded([this] { on_slider_press(); }));
  connect(slider_, &QSlider::sliderMoved, this, guarded([this](int) { on_slider_moved(); }));
  connect(slider_, &QSlider::sliderReleased, this, guarded([this] { on_slider_release(); }));
}

SegmentPlayBar::~SegmentPlayBar() {
  // The host is going too: nothing the children still emit may reach it.
  timer_->stop();
  for (QObject* child : findChildren<QObject*>()) QObject::disconnect(child, nullptr, this, nullptr);
}

bool SegmentPlayBar::polling() const { return timer_->isActive(); }

double SegmentPlayBar::duration() const { return service_.duration(host_.active_context()); }

void SegmentPlayBar::refresh_icons() {
  stop_->setIcon(host_.icon("stop", "ink"));
  const audio::PlayerSnapshot snap = service_.player() ? service_.player()->snapshot() : audio::PlayerSnapshot{};
  toggle_->setIcon(host_.icon(snap.playing ? "pause" : "play", "accent"));
}

void SegmentPlayBar::set_slider_range(double seconds) { set_slider_range_silently(slider_, shell::slider_maximum(seconds)); }

void SegmentPlayBar::enable_controls(bool on) {
  toggle_->setEnabled(on);
  stop_->setEnabled(on);
  slider_->setEnabled(on);
}

void SegmentPlayBar::update_bar() {
  const app::PlayContext* ctx = host_.active_context();
  if (!ctx) {
    hide();
    return;
  }
  show();
  const std::string reason = app::play_invalidation(*ctx, host_.body());
  const bool valid = reason.empty();
  enable_controls(valid);
  if (!reason.empty() && invalid_reason_.empty())
    host_.status(reason, false);
  else if (reason.empty() && !invalid_reason_.empty())
    host_.status("选段播放已恢复", false);
  invalid_reason_ = reason;
  const double length = duration();
  info_->setText(qs(valid ? shell::segment_info_text(*ctx, length) : reason));
  set_slider_range(length);
  update_time_label();
}

void SegmentPlayBar::update_time_label(const std::optional<audio::PlayerSnapshot>& given) {
  const app::PlayContext* ctx = host_.active_context();
  if (!ctx) return;
  std::optional<audio::PlayerSnapshot> snap = given;
  if (!snap && service_.player()) snap = service_.player()->snapshot();
  double position = 0.0;
  if (dragging_)
    position = slider_->value() / 100.0;
  else if (snap)
    position = std::max(0.0, snap->position - ctx->start_seconds);
  const double total = snap && snap->duration > 0 ? snap->duration : duration();
  set_slider_range(total);
  time_->setText(qs(shell::play_time_text(position, total)));
  const bool pause = snap && snap->playing;
  toggle_->setIcon(host_.icon(pause ? "pause" : "play", "accent"));
}

void SegmentPlayBar::teardown(bool keep_bar) {
  timer_->stop();
  service_.stop();
  dragging_ = false;
  host_.release_playhead();
  if (keep_bar)
    update_time_label();
  else
    update_bar();
}

void SegmentPlayBar::stop_for_score() {
  if (!service_.player()) return;
  timer_->stop();
  service_.stop();
  dragging_ = false;
  update_bar();
}

void SegmentPlayBar::invalidate(const std::string& reason) {
  teardown(true);
  invalid_reason_ = reason;
  enable_controls(false);
  info_->setText(qs(reason));
  host_.status(reason, false);
}

void SegmentPlayBar::ensure_polling() {
  if (!timer_->isActive()) timer_->start();
}

void SegmentPlayBar::on_toggle() {
  const app::PlayContext* ctx = host_.active_context();
  if (!ctx) return;
  host_.stop_score();
  const std::string message = service_.toggle(*ctx, host_.body());
  if (!message.empty()) {
    const shell::SegmentAnswer shown = shell::segment_toggle_answer(message);
    host_.status(message, shown.error);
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
  host_.status("已停止播放", false);
}

void SegmentPlayBar::poll() {
  if (!service_.player()) {
    timer_->stop();
    return;
  }
  const app::PlayPollResult r = service_.poll(host_.active_context(), host_.body(), dragging_);
  const shell::SegmentPollStep step = shell::segment_poll_step(r);
  if (step.kind == shell::SegmentPollStep::Invalidate) {
    invalidate(step.status);
  } else if (step.kind == shell::SegmentPollStep::Teardown) {
    teardown();
    if (!step.status.empty()) host_.status(step.status, step.error);
  } else {
    if (!dragging_) set_slider_silently(slider_, shell::slider_value(r.relative_position));
    update_time_label(r.snapshot);
    if (r.note_key) host_.light_playhead(app::PlayKey{r.note_key->measure, r.note_key->slot});
  }
}

void SegmentPlayBar::on_slider_press() {
  if (slider_->isEnabled()) dragging_ = true;
}

void SegmentPlayBar::on_slider_moved() {
  if (dragging_) update_time_label();
}

void SegmentPlayBar::on_slider_release() {
  if (!dragging_) return;
  dragging_ = false;
  const app::PlayContext* ctx = host_.active_context();
  if (!ctx) return;
  host_.stop_score();
  const std::string refusal = service_.seek(*ctx, host_.body(), ctx->start_seconds + slider_->value() / 100.0);
  const shell::SegmentAnswer shown = shell::segment_seek_answer(refusal);
  if (shown.refresh_bar) {
    host_.status(refusal, shown.error);
    update_bar();
    return;
  }
  ensure_polling();
}

}  // namespace numbra::ui_qt
