#include "numbra/ui_qt/score_play_controls.h"

#include <algorithm>
#include <cmath>

#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QSlider>
#include <QTimer>
#include <QToolButton>

#include "numbra/score/model.h"
#include "numbra/score/parser.h"
#include "numbra/shell/commands.h"
#include "numbra/shell/play_bars.h"
#include "numbra/shell/refresh.h"
#include "numbra/ui_qt/elided_label.h"
#include "numbra/ui_qt/guard.h"
#include "numbra/ui_qt/play_bar.h"
#include "numbra/ui_qt/preview_view.h"
#include "numbra/ui_qt/text_columns.h"

namespace numbra::ui_qt {

namespace {

constexpr const char* NOTHING_TO_PLAY = "谱面里还没有可演奏的音";

bool playable(const std::shared_ptr<const app::ScorePlayPlan>& plan) { return plan && plan->playable(); }

}  // namespace

ScorePlayControls::ScorePlayControls(Host host, app::ScorePlayService::Options options, QWidget* window)
    : host_(std::move(host)),
      service_(std::move(options)),
      pad_dock_({[this](const std::string& message, bool error) { host_.status(message, error); },
                 [this] { return host_.annotation_mode(); }, [this](double v) { on_pad_volume(v); }},
                window) {
  timer_ = new QTimer(this);
  timer_->setInterval(shell::PLAY_POLL_MS);
}

ScorePlayControls::~ScorePlayControls() = default;

// ---- building and wiring -------------------------------------------------------------------

ScorePlayBar* ScorePlayControls::build_bar() {
  bar_ = new ScorePlayBar;
  connect(bar_->play, &QPushButton::clicked, this, guarded([this](bool) { press_play(); }));
  connect(bar_->stop, &QPushButton::clicked, this, guarded([this](bool) { press_stop(); }));
  for (QAction* a : bar_->span_menu->actions())
    connect(a, &QAction::triggered, this, guarded([this, n = a->data().toInt()](bool) { play_span(n); }));
  for (QAction* a : bar_->volume_menu->actions())
    connect(a, &QAction::triggered, this, guarded([this, v = a->data().toDouble()](bool) { set_volume(v); }));
  for (QAction* a : bar_->timbre_menu->actions())
    connect(a, &QAction::triggered, this,
            guarded([this, name = a->data().toString().toStdString()](bool) { set_timbre(name); }));
  connect(bar_->slider, &QSlider::sliderPressed, this, guarded([this] { on_slider_press(); }));
  connect(bar_->slider, &QSlider::sliderMoved, this, guarded([this](int) { on_slider_moved(); }));
  connect(bar_->slider, &QSlider::sliderReleased, this, guarded([this] { on_slider_release(); }));
  return bar_;
}

void ScorePlayControls::register_commands(shell::CommandRegistry& commands) {
  // The play item is enabled while the bar's play button is.
  commands.add_test("score_playable", [this] { return !act_play_ || act_play_->isEnabled(); });
  commands.add("score_play", [this] { press_play(); });
  commands.add("score_stop", [this] { press_stop(); });
}

void ScorePlayControls::set_menu_actions(QAction* play, QAction* stop) {
  act_play_ = play;
  act_stop_ = stop;
}

void ScorePlayControls::wire(PreviewView* preview) {
  preview_ = preview;
  connect(timer_, &QTimer::timeout, this, guarded([this] { poll(); }));
  connect(preview_, &PreviewView::spanPlayRequested, this, guarded([this](int n) { play_span(n); }));
  connect(preview_, &PreviewView::spacePlayRequested, this, guarded([this] { preview_space(); }));
  connect(preview_, &PreviewView::noteAuditionRequested, this, guarded([this] { audition_note(); }));
  connect(preview_, &PreviewView::playheadOffPage, this,
          guarded([this](int page) { host_.status("当前音在第 " + std::to_string(page) + " 页", false); }));
  pad_dock_.sync_visibility();
  refresh_icons();
}

void ScorePlayControls::refresh_icons() {
  if (!bar_) return;
  bar_->stop->setIcon(host_.icon("stop", "ink"));
  bar_->volume->setIcon(host_.icon("audio", "ink"));
  refresh_bar();
}

bool ScorePlayControls::polling() const { return timer_->isActive(); }

// ---- the score's plan ----------------------------------------------------------------------

void ScorePlayControls::stop_for_refresh() {
  std::optional<int> measure;
  if ((playing_ || service_.plan()) && service_.state() == app::PlayState::Paused)
    measure = shell::paused_measure(service_.poll(), service_.plan().get(), plan_.get());
  stop();
  resume_measure_ = measure;
  resume_pos_.reset();
}

void ScorePlayControls::set_plan(std::shared_ptr<const app::ScorePlayPlan> plan) {
  plan_ = std::move(plan);
  if (plan_ && resume_measure_) {
    resume_pos_ = shell::resume_position(*plan_, *resume_measure_);
    if (!resume_pos_) resume_measure_.reset();
  }
}

// ---- the score play bar --------------------------------------------------------------------

bool ScorePlayControls::busy() const {
  const app::PlayState state = service_.state();
  return state == app::PlayState::Loading || state == app::PlayState::Playing || state == app::PlayState::Paused;
}

void ScorePlayControls::refresh_bar() {
  if (!bar_) return;
  const std::shared_ptr<const app::ScorePlayPlan> active = service_.plan() ? service_.plan() : plan_;
  const app::PlayState state = service_.state();
  const shell::ScoreBarView view =
      shell::score_bar_view({plan_.get(), unavailable_(), state, service_.volume(), service_.timbre()});
  bar_->play->setEnabled(view.play);
  bar_->stop->setEnabled(view.stop);
  bar_->span->setEnabled(view.span);
  bar_->slider->setEnabled(view.slider);
  bar_->volume->setEnabled(true);
  if (act_play_) act_play_->setEnabled(view.play);
  bar_->volume->setToolTip(qs(view.volume_tip));
  bar_->timbre->setToolTip(qs(view.timbre_tip));
  bar_->hint->setText(qs(view.hint));
  refresh_play_icon();
  if (active) set_slider_range(active->seconds);
  if ((state == app::PlayState::Idle || state == app::PlayState::Eof) && !dragging_) {
    if (resume_pos_ && playable(plan_)) set_slider_value(shell::slider_value(*resume_pos_));
    update_time_label();
  }
}

void ScorePlayControls::refresh_play_icon() {
  const app::PlayState state = service_.state();
  const bool pause = state == app::PlayState::Loading || state == app::PlayState::Playing;
  QPushButton* play = bar_->play;
  play->setIcon(host_.icon(pause ? "pause" : "play", "accent"));
  play->setToolTip(qs(shell::score_play_tooltip(pause)));
  play->setAccessibleName(pause ? QStringLiteral("暂停演奏") : QStringLiteral("演奏谱面"));
  if (act_play_) act_play_->setText(pause ? QStringLiteral("暂停演奏") : QStringLiteral("演奏谱面"));
}

void ScorePlayControls::set_slider_range(double seconds) {
  set_slider_range_silently(bar_->slider, shell::slider_maximum(seconds));
}

void ScorePlayControls::set_slider_value(int value) { set_slider_silently(bar_->slider, value); }

void ScorePlayControls::update_time_label(const std::optional<app::ScorePoll>& sample) {
  if (!bar_) return;
  double total = 0.0;
  if (const auto plan = service_.plan())
    total = plan->seconds;
  else if (plan_)
    total = plan_->seconds;
  if (sample && sample->duration > 0) total = sample->duration;
  double position = 0.0;
  if (dragging_)
    position = bar_->slider->value() / 100.0;
  else if (sample)
    position = sample->position;
  else if (resume_pos_)
    position = *resume_pos_;
  bar_->time->setText(qs(shell::play_time_text(position, total)));
}

void ScorePlayControls::start_polling() {
  if (!timer_->isActive()) timer_->start();
}

// ---- play, stop, spans and auditions -------------------------------------------------------

void ScorePlayControls::press_play() {
  if (!playable(plan_)) {
    host_.status(NOTHING_TO_PLAY, true);
    return;
  }
  host_.stop_segment();
  const app::PlayState state = service_.state();
  if (state != app::PlayState::Playing && state != app::PlayState::Paused) {
    const double from = resume_pos_.value_or(0.0);
    const std::optional<int> measure = resume_measure_;
    const std::string refusal = service_.start(plan_, from);
    if (!refusal.empty()) {
      host_.status(refusal, true);
      playing_ = false;
      refresh_bar();
      return;
    }
    resume_measure_.reset();
    resume_pos_.reset();
    if (from > 0 && measure) host_.status("从第 " + std::to_string(*measure + 1) + " 小节继续演奏", false);
  } else {
    const std::string refusal = service_.toggle(plan_);
    if (!refusal.empty()) {
      host_.status(refusal, true);
      refresh_bar();
      return;
    }
  }
  mark_playing();
}

void ScorePlayControls::mark_playing() {
  playing_ = true;
  start_polling();
  update_time_label();
  refresh_bar();
}

// A plan played from its start (a span, an audition): the remembered resume point goes.
bool ScorePlayControls::start_fresh_plan(std::shared_ptr<const app::ScorePlayPlan> plan, const std::string& status) {
  const std::string refusal = service_.start(std::move(plan), 0.0);
  if (!refusal.empty()) {
    host_.status(refusal, true);
    playing_ = false;
    refresh_bar();
    return false;
  }
  resume_measure_.reset();
  resume_pos_.reset();
  mark_playing();
  host_.status(status, false);
  preview_->setFocus();
  return true;
}

void ScorePlayControls::press_stop() {
  if (!playing_ && !service_.plan()) {
    host_.status("当前没有在演奏", false);
    return;
  }
  stop(true);
}

void ScorePlayControls::stop(bool announce) {
  timer_->stop();
  const bool was_playing = playing_;
  service_.stop();
  playing_ = false;
  dragging_ = false;
  resume_measure_.reset();
  resume_pos_.reset();
  // A segment playhead survives a stop of score playback.
  if (was_playing && preview_) preview_->clear_playhead();
  if (bar_) {
    set_slider_value(0);
    update_time_label();
    refresh_bar();
  }
  if (announce) host_.status("已停止演奏", false);
}

void ScorePlayControls::stop_for_segment() {
  if (playing_ || service_.state() != app::PlayState::Idle) stop();
}

void ScorePlayControls::play_span(int count) {
  if (!playable(plan_)) {
    host_.status(NOTHING_TO_PLAY, true);
    return;
  }
  if (busy()) stop();
  const std::optional<app::PlayKey> key = preview_->selected_play_key();
  if (!key) {
    host_.status("先在谱面上点选一个音，再从小节菜单选段演奏", true);
    return;
  }
  std::optional<app::ScorePlayPlan> sub = app::slice_measures(plan_.get(), key->first, count);
  if (!sub || !sub->playable()) {
    host_.status("选中的小节区间里没有能发声的音", true);
    return;
  }
  host_.stop_segment();
  start_fresh_plan(std::make_shared<const app::ScorePlayPlan>(std::move(*sub)),
                   "从第 " + std::to_string(key->first + 1) + " 小节起演奏 " + std::to_string(count) + " 个小节");
}

void ScorePlayControls::preview_space() {
  const app::PlayState state = service_.state();
  if (state == app::PlayState::Playing) {
    toggle_via_space();
    return;
  }
  if (host_.preview_is_main()) {
    space_insert();
    return;
  }
  if (state == app::PlayState::Paused) {
    toggle_via_space();
    return;
  }
  if (!preview_->selected_note()) {
    host_.status("先点选一个音，再按空格试听该小节", false);
    return;
  }
  play_span(1);
}

void ScorePlayControls::toggle_via_space() {
  const std::shared_ptr<const app::ScorePlayPlan> plan = service_.plan() ? service_.plan() : plan_;
  if (!playable(plan)) {
    host_.status(NOTHING_TO_PLAY, true);
    return;
  }
  const std::string refusal = service_.toggle(plan);
  if (!refusal.empty()) {
    host_.status(refusal, true);
    refresh_bar();
    return;
  }
  mark_playing();
  const app::PlayState state = service_.state();
  if (state == app::PlayState::Paused)
    host_.status(shell::paused_score_status(host_.preview_is_main()), false);
  else if (state == app::PlayState::Playing)
    host_.status("继续演奏", false);
}

void ScorePlayControls::space_insert() {
  if (host_.catch_up && !host_.catch_up()) return;
  const Note* note = preview_->selected_note();
  if (!note) {
    host_.insert_at_cursor("  ");
    return;
  }
  if (preview_->select_adjacent(1)) {
    host_.status("已到下一音（空格）", false);
    if (!preview_->hasFocus()) preview_->setFocus();
    return;
  }
  std::optional<app::SelectionKey> key;
  if (note->src_line && note->src_ord) key = app::SelectionKey{*note->src_line, *note->src_ord};
  host_.insert_after_note(*note, " 0");
  if (key) {
    preview_->set_selection_key(key, false);
    if (!preview_->select_adjacent(1)) preview_->set_selection_key(key, true);
  }
  // After the re-parse, whose own status would hide it.
  host_.status("已插入新音 0（空格）", false);
  preview_->setFocus();
}

void ScorePlayControls::audition_note() {
  const Note* note = preview_->selected_note();
  if (!note) {
    host_.status("先点选一个音再试听", false);
    return;
  }
  if (note->num == REST_DIGIT) {
    host_.status("休止符没有音高，听不了", false);
    return;
  }
  if (const std::string reason = unavailable_(); !reason.empty()) {
    host_.status(reason, true);
    return;
  }
  const std::optional<app::PlayKey> key = preview_->selected_play_key();
  const app::ScoreEvent* source = nullptr;
  if (plan_ && key)
    for (const app::ScoreEvent& e : plan_->events)
      if (e.key() == *key) {
        source = &e;
        break;
      }
  app::ScoreEvent event;
  app::ScorePlayPlan plan;
  if (source) {
    event = *source;
    plan.bpm = plan_->bpm;
  } else {
    const std::optional<int> midi = app::note_midi(*note, plan_ ? std::string_view(plan_->key) : std::string_view());
    if (!midi) {
      host_.status("这个音没有音高，听不了", false);
      return;
    }
    event.measure = key ? key->first : 0;
    event.slot = key ? key->second : 0;
    event.midi = *midi;
    event.grace = note->grace;
    event.harmonica_kind = plan_ ? plan_->harmonica_kind : std::string();
    plan.bpm = plan_ ? plan_->bpm : app::DEFAULT_PLAY_BPM;
  }
  event.start = 0.0;
  event.duration = NOTE_AUDITION_SECONDS;
  if (plan_) {
    plan.key = plan_->key;
    plan.time_signature = plan_->time_signature;
    plan.harmonica_kind = plan_->harmonica_kind;
  }
  plan.events.push_back(event);
  plan.seconds = event.end();
  plan.note_count = 1;
  plan.fill_starts();

  host_.stop_segment();
  if (busy()) stop();
  start_fresh_plan(std::make_shared<const app::ScorePlayPlan>(std::move(plan)), "试听：" + note_to_token(*note));
}

// ---- polling, slider, volume and timbre ----------------------------------------------------

void ScorePlayControls::poll() {
  const app::ScorePoll sample = service_.poll();
  if (sample.state == app::PlayState::Idle) {
    timer_->stop();
    playing_ = false;
    update_time_label();
    refresh_bar();
    return;
  }
  if (sample.state == app::PlayState::Failed) {
    timer_->stop();
    playing_ = false;
    preview_->clear_playhead();
    host_.status(sample.error.empty() ? std::string("演奏失败") : sample.error, true);
    update_time_label();
    refresh_bar();
    return;
  }
  if (sample.state == app::PlayState::Eof) {
    timer_->stop();
    playing_ = false;
    preview_->clear_playhead();
    const auto plan = service_.plan();
    host_.status(plan && plan != plan_ ? "小节选段演奏结束" : "谱面演奏结束", false);
    update_time_label();
    refresh_bar();
    return;
  }
  show_sample(sample);
}

void ScorePlayControls::show_sample(const app::ScorePoll& sample) {
  if (!dragging_) set_slider_value(shell::slider_value(sample.position));
  update_time_label(sample);
  if (sample.note_key) preview_->set_playhead_key(sample.note_key, true);
  refresh_bar();
}

void ScorePlayControls::on_slider_press() {
  if (bar_->slider->isEnabled() && playing_) dragging_ = true;
}

void ScorePlayControls::on_slider_moved() {
  if (dragging_) update_time_label();
}

void ScorePlayControls::on_slider_release() {
  if (!dragging_) return;
  dragging_ = false;
  service_.seek(bar_->slider->value() / 100.0);
  update_time_label();
  start_polling();
  refresh_bar();
}

void ScorePlayControls::set_volume(double value) {
  service_.set_volume(std::clamp(value, 0.0, 1.0));
  pad_dock_.set_volume(service_.volume());
  host_.save_prefs();
  refresh_bar();
  host_.status("演奏音量 " + std::to_string(static_cast<int>(std::nearbyint(service_.volume() * 100.0))) + "%", false);
}

void ScorePlayControls::on_pad_volume(double value) {
  service_.set_volume(std::clamp(value, 0.0, 1.0));
  host_.save_prefs_later();
  refresh_bar();
}

void ScorePlayControls::set_timbre(const std::string& name) {
  service_.set_timbre(name);
  host_.save_prefs();
  refresh_bar();
  const std::string timbre = service_.timbre();
  const bool known = timbre == "auto" || timbre == "osc" || timbre == "sample";
  host_.status("演奏音色：" + (known ? shell::timbre_status_name(timbre) : name), false);
}

}  // namespace numbra::ui_qt
