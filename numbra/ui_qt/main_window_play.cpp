// The main window's play controls: the score play bar, the host of a drafted tab's segment
// play bar, and the key-map pad's placement. Both bars share the preview's one playhead and
// never sound together.
#include <algorithm>
#include <cmath>

#include <QAction>
#include <QApplication>
#include <QEvent>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QSlider>
#include <QSplitter>
#include <QTextBlock>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "numbra/score/model.h"
#include "numbra/score/parser.h"
#include "numbra/shell/commands.h"
#include "numbra/shell/play_bars.h"
#include "numbra/ui_qt/delta_harmonica_pad.h"
#include "numbra/ui_qt/elided_label.h"
#include "numbra/ui_qt/guard.h"
#include "numbra/ui_qt/main_window.h"
#include "numbra/ui_qt/play_bar.h"
#include "numbra/ui_qt/preview_view.h"
#include "numbra/ui_qt/score_editor.h"
#include "numbra/ui_qt/segment_bar.h"
#include "numbra/ui_qt/text_columns.h"
#include "numbra/ui_qt/workspace_layout.h"

namespace numbra::ui_qt {

namespace {

// Score playback runs through _score_play_svc. A timer then polls the service, and each sample
// moves the slider, the time label and the preview playhead until Idle, Failed or Eof stops the
// timer. _score_plan is the plan for the whole score, and the resume position and measure apply
// only to it. Spans and single-note auditions build their own plans, start at zero and drop the
// resume point. The segment bar is driven through the host callbacks it is built with. The key-map
// pad is docked in its slot, floated over the editor pane, or hidden, depending on the annotation
// mode.
constexpr const char* NOTHING_TO_PLAY = "谱面里还没有可演奏的音";

// A null plan counts as not playable.
bool playable(const std::shared_ptr<const app::ScorePlayPlan>& plan) { return plan && plan->playable(); }

}  // namespace

// ---- wiring --------------------------------------------------------------------------------

void MainWindow::_wire_play_controls() {
  connect(_score_play_timer, &QTimer::timeout, this, guarded([this] { _poll_score_play(); }));
  connect(_preview, &PreviewView::spanPlayRequested, this, guarded([this](int n) { _on_score_span_play(n); }));
  connect(_preview, &PreviewView::spacePlayRequested, this, guarded([this] { _on_preview_space(); }));
  connect(_preview, &PreviewView::noteAuditionRequested, this, guarded([this] { _on_preview_note_audition(); }));
  connect(_preview, &PreviewView::playheadOffPage, this, guarded([this](int page) { _on_playhead_off_page(page); }));
  // Either action may be absent, so each is connected only if present.
  if (_act_score_play)
    connect(_act_score_play, &QAction::triggered, this, guarded([this](bool) { _on_score_play(); }));
  if (_act_score_stop)
    connect(_act_score_stop, &QAction::triggered, this, guarded([this](bool) { _on_score_stop(); }));
  _sync_delta_pad_visibility();
  _refresh_play_toggle_icon();
  _segment_bar->update_bar();
}

void MainWindow::_refresh_play_toggle_icon() {
  if (_score_play_bar) {
    _score_play_bar->stop->setIcon(_icon("stop"));
    _score_play_bar->volume->setIcon(_icon("audio"));
    _refresh_score_play_bar();
  }
  if (_segment_bar) _segment_bar->refresh_icons();
}

// ---- score play bar ------------------------------------------------------------------------

QFrame* MainWindow::_build_score_play_bar() {
  _score_play_bar = new ScorePlayBar;
  ScorePlayBar* bar = _score_play_bar;
  connect(bar->play, &QPushButton::clicked, this, guarded([this](bool) { _on_score_play(); }));
  connect(bar->stop, &QPushButton::clicked, this, guarded([this](bool) { _on_score_stop(); }));
  // Each menu action's data is read once, at wiring time, and captured in its handler.
  for (QAction* a : bar->span_menu->actions())
    connect(a, &QAction::triggered, this, guarded([this, n = a->data().toInt()](bool) { _on_score_span_play(n); }));
  for (QAction* a : bar->volume_menu->actions())
    connect(a, &QAction::triggered, this, guarded([this, v = a->data().toDouble()](bool) { _set_score_volume(v); }));
  for (QAction* a : bar->timbre_menu->actions())
    connect(a, &QAction::triggered, this,
            guarded([this, name = a->data().toString().toStdString()](bool) { _set_score_timbre(name); }));
  connect(bar->slider, &QSlider::sliderPressed, this, guarded([this] { _on_score_slider_press(); }));
  connect(bar->slider, &QSlider::sliderMoved, this, guarded([this](int v) { _on_score_slider_moved(v); }));
  connect(bar->slider, &QSlider::sliderReleased, this, guarded([this] { _on_score_slider_release(); }));
  return bar;
}

// Idle, Eof and any other state count as not busy.
bool MainWindow::_score_busy() const {
  const app::PlayState state = _score_play_svc->state();
  return state == app::PlayState::Loading || state == app::PlayState::Playing || state == app::PlayState::Paused;
}

void MainWindow::_refresh_score_play_bar() {
  if (!_score_play_bar) return;
  ScorePlayBar* bar = _score_play_bar;
  // The service's current plan (a span or an audition) takes precedence over the whole score, so
  // the slider range follows whatever is playing.
  const std::shared_ptr<const app::ScorePlayPlan> active = _score_play_svc->plan() ? _score_play_svc->plan() : _score_plan;
  const app::PlayState state = _score_play_svc->state();
  const shell::ScoreBarView view = shell::score_bar_view(
      {_score_plan.get(), _score_play_unavailable(), state, _score_play_svc->volume(), _score_play_svc->timbre()});
  bar->play->setEnabled(view.play);
  bar->stop->setEnabled(view.stop);
  bar->span->setEnabled(view.span);
  bar->slider->setEnabled(view.slider);
  // The volume button stays enabled whatever the view says.
  bar->volume->setEnabled(true);
  if (_act_score_play) _act_score_play->setEnabled(view.play);
  bar->volume->setToolTip(qs(view.volume_tip));
  bar->timbre->setToolTip(qs(view.timbre_tip));
  bar->hint->setText(qs(view.hint));
  _refresh_score_play_icon();
  if (active) _set_score_slider_range(active->seconds);
  // The slider shows the resume point only when stopped and not being dragged; during playback the
  // poll drives it.
  if ((state == app::PlayState::Idle || state == app::PlayState::Eof) && !_score_dragging) {
    if (_score_resume_pos && playable(_score_plan)) _set_score_slider_value(shell::slider_value(*_score_resume_pos));
    _update_score_time_label();
  }
}

void MainWindow::_refresh_score_play_icon() {
  if (!_score_play_bar) return;
  const app::PlayState state = _score_play_svc->state();
  // Loading counts as playing, so the pause icon shows while audio is still loading.
  const bool pause = state == app::PlayState::Loading || state == app::PlayState::Playing;
  QPushButton* play = _score_play_bar->play;
  play->setIcon(_icon(pause ? "pause" : "play", "accent"));
  play->setToolTip(qs(shell::score_play_tooltip(pause)));
  play->setAccessibleName(pause ? QStringLiteral("暂停演奏") : QStringLiteral("演奏谱面"));
  if (_act_score_play) _act_score_play->setText(pause ? QStringLiteral("暂停演奏") : QStringLiteral("演奏谱面"));
}

void MainWindow::_set_score_slider_range(double seconds) {
  set_slider_range_silently(_score_play_bar->slider, shell::slider_maximum(seconds));
}

void MainWindow::_set_score_slider_value(int value) { set_slider_silently(_score_play_bar->slider, value); }

void MainWindow::_update_score_time_label(const std::optional<app::ScorePoll>& sample) {
  if (!_score_play_bar) return;
  double total = 0.0;
  if (const auto plan = _score_play_svc->plan())
    total = plan->seconds;
  else if (_score_plan)
    total = _score_plan->seconds;
  // A positive duration reported by the sample overrides the plan's length.
  if (sample && sample->duration > 0) total = sample->duration;
  double position = 0.0;
  // The position comes from the dragged slider first, then the sample, then the resume point, else
  // 0. Slider units are hundredths of a second, so a value of 1234 shows 12.34 s.
  if (_score_dragging)
    position = _score_play_bar->slider->value() / 100.0;
  else if (sample)
    position = sample->position;
  else if (_score_resume_pos)
    position = *_score_resume_pos;
  _score_play_bar->time->setText(qs(shell::play_time_text(position, total)));
}

void MainWindow::_start_score_polling() {
  if (!_score_play_timer->isActive()) _score_play_timer->start();
}

void MainWindow::_on_score_play() {
  if (!playable(_score_plan)) {
    _set_status(NOTHING_TO_PLAY, true);
    return;
  }
  // The segment bar stops before any score start or toggle.
  _segment_bar->stop_for_score();
  const app::PlayState state = _score_play_svc->state();
  // Outside Playing and Paused, playback starts afresh from the resume point; otherwise the call
  // toggles pause.
  if (state != app::PlayState::Playing && state != app::PlayState::Paused) {
    const double from = _score_resume_pos.value_or(0.0);
    // The measure is copied here because the resume fields are reset after a successful start.
    const std::optional<int> measure = _score_resume_measure;
    const std::string refusal = _score_play_svc->start(_score_plan, from);
    if (!refusal.empty()) {
      _set_status(refusal, true);
      _score_playing = false;
      _refresh_score_play_bar();
      return;
    }
    // The resume point is cleared only after the service accepts the start.
    _score_resume_measure.reset();
    _score_resume_pos.reset();
    // Measures are 0-based, so the message adds 1.
    if (from > 0 && measure) _set_status("从第 " + std::to_string(*measure + 1) + " 小节继续演奏");
  } else {
    const std::string refusal = _score_play_svc->toggle(_score_plan);
    if (!refusal.empty()) {
      _set_status(refusal, true);
      _refresh_score_play_bar();
      return;
    }
  }
  _mark_score_playing();
}

void MainWindow::_mark_score_playing() {
  _score_playing = true;
  _start_score_polling();
  _update_score_time_label();
  _refresh_score_play_bar();
}

// A plan played from its start (a span, an audition): the remembered resume point goes.
bool MainWindow::_start_fresh_score_plan(std::shared_ptr<const app::ScorePlayPlan> plan, const std::string& status) {
  // The plan always starts at 0 seconds.
  const std::string refusal = _score_play_svc->start(std::move(plan), 0.0);
  if (!refusal.empty()) {
    _set_status(refusal, true);
    _score_playing = false;
    _refresh_score_play_bar();
    return false;
  }
  _score_resume_measure.reset();
  _score_resume_pos.reset();
  _mark_score_playing();
  _set_status(status);
  _preview->setFocus();
  return true;
}

void MainWindow::_on_score_stop() {
  // The stop is refused only when neither the playing flag nor a service plan is present.
  if (!_score_playing && !_score_play_svc->plan()) {
    _set_status("当前没有在演奏");
    return;
  }
  _stop_score_play(true);
}

void MainWindow::_stop_score_play(bool announce) {
  // The timer is stopped first, so no poll runs against the stopped service.
  _score_play_timer->stop();
  // Captured before the flag is cleared; it decides whether the playhead goes.
  const bool was_playing = _score_playing;
  _score_play_svc->stop();
  _score_playing = false;
  _score_dragging = false;
  _score_resume_measure.reset();
  _score_resume_pos.reset();
  // A segment playhead survives a stop of score playback.
  if (was_playing && _preview) _preview->clear_playhead();
  if (_score_play_bar) {
    // The slider returns to 0, since the resume point was just dropped.
    _set_score_slider_value(0);
    _update_score_time_label();
    _refresh_score_play_bar();
  }
  if (announce) _set_status("已停止演奏");
}

void MainWindow::_on_score_span_play(int count) {
  if (!playable(_score_plan)) {
    _set_status(NOTHING_TO_PLAY, true);
    return;
  }
  // A running score stops before the checks below, so even a refused span ends the current
  // playback.
  if (_score_busy()) _stop_score_play();
  const std::optional<app::PlayKey> key = _preview->selected_play_key();
  if (!key) {
    _set_status("先在谱面上点选一个音，再从小节菜单选段演奏", true);
    return;
  }
  // key->first is the measure index the slice starts at, and count is the number of measures
  // taken.
  std::optional<app::ScorePlayPlan> sub = app::slice_measures(_score_plan.get(), key->first, count);
  if (!sub || !sub->playable()) {
    _set_status("选中的小节区间里没有能发声的音", true);
    return;
  }
  _segment_bar->stop_for_score();
  _start_fresh_score_plan(std::make_shared<const app::ScorePlayPlan>(std::move(*sub)),
                          "从第 " + std::to_string(key->first + 1) + " 小节起演奏 " + std::to_string(count) + " 个小节");
}

// The order of checks matters. Playing pauses first; a main-area preview then turns space into
// advance-or-insert; a pause resumes; otherwise the selected note's measure is played.
void MainWindow::_on_preview_space() {
  const app::PlayState state = _score_play_svc->state();
  if (state == app::PlayState::Playing) {
    _toggle_score_play_via_space();
    return;
  }
  if (_preview_is_main()) {
    _on_preview_space_insert();
    return;
  }
  if (state == app::PlayState::Paused) {
    _toggle_score_play_via_space();
    return;
  }
  if (!_preview->selected_note()) {
    _set_status("先点选一个音，再按空格试听该小节");
    return;
  }
  _on_score_span_play(1);
}

void MainWindow::_toggle_score_play_via_space() {
  // The plan being played, if any, is toggled; otherwise the whole score is.
  const std::shared_ptr<const app::ScorePlayPlan> plan = _score_play_svc->plan() ? _score_play_svc->plan() : _score_plan;
  if (!playable(plan)) {
    _set_status(NOTHING_TO_PLAY, true);
    return;
  }
  const std::string refusal = _score_play_svc->toggle(plan);
  if (!refusal.empty()) {
    _set_status(refusal, true);
    _refresh_score_play_bar();
    return;
  }
  _mark_score_playing();
  // The status follows the state after the toggle.
  const app::PlayState state = _score_play_svc->state();
  if (state == app::PlayState::Paused)
    _set_status(shell::paused_score_status(_preview_is_main()));
  else if (state == app::PlayState::Playing)
    _set_status("继续演奏");
}

void MainWindow::_on_preview_space_insert() {
  const Note* note = _preview->selected_note();
  if (!note) {
    // With no note selected, two spaces are typed at the editor cursor.
    _insert_snippet("  ");
    return;
  }
  // Space just moves to the next note when one exists; a new rest is added only after the last
  // note.
  if (_preview->select_adjacent(1)) {
    _set_status("已到下一音（空格）");
    if (!_preview->hasFocus()) _preview->setFocus();
    return;
  }
  // The key is taken before the insert and refresh rebuild the hits.
  std::optional<app::SelectionKey> key;
  if (note->src_line && note->src_ord) key = app::SelectionKey{*note->src_line, *note->src_ord};
  // The cursor goes right behind the note's head and tail, then " 0" follows it.
  _collapse_editor_selection_after_note(*note);
  _editor->insert_snippet(QStringLiteral(" 0"));
  _refresh_now();
  if (key) {
    // The old note is selected quietly, then the selection steps to the next note, which is the
    // new rest. If there is no next note, the old note is selected again with true.
    _preview->set_selection_key(key, false);
    if (!_preview->select_adjacent(1)) _preview->set_selection_key(key, true);
  }
  // After the re-parse, whose own status would hide it.
  _set_status("已插入新音 0（空格）");
  _preview->setFocus();
}

void MainWindow::_on_preview_note_audition() {
  const Note* note = _preview->selected_note();
  if (!note) {
    _set_status("先点选一个音再试听");
    return;
  }
  // A rest has no pitch, so the audition is refused before anything else.
  if (note->num == REST_DIGIT) {
    _set_status("休止符没有音高，听不了");
    return;
  }
  if (const std::string reason = _score_play_unavailable(); !reason.empty()) {
    _set_status(reason, true);
    return;
  }
  const std::optional<app::PlayKey> key = _preview->selected_play_key();
  const app::ScoreEvent* source = nullptr;
  // The plan is searched linearly for the event whose key matches the selection, so its pitch and
  // settings are reused.
  if (_score_plan && key)
    for (const app::ScoreEvent& e : _score_plan->events)
      if (e.key() == *key) {
        source = &e;
        break;
      }
  app::ScoreEvent event;
  app::ScorePlayPlan plan;
  if (source) {
    event = *source;
    plan.bpm = _score_plan->bpm;
  } else {
    // The fallback pitch comes from the note and the plan's key, or an empty key when there is no
    // plan.
    const std::optional<int> midi = app::note_midi(*note, _score_plan ? std::string_view(_score_plan->key) : std::string_view());
    if (!midi) {
      _set_status("这个音没有音高，听不了");
      return;
    }
    event.measure = key ? key->first : 0;
    event.slot = key ? key->second : 0;
    event.midi = *midi;
    event.grace = note->grace;
    event.harmonica_kind = _score_plan ? _score_plan->harmonica_kind : std::string();
    plan.bpm = _score_plan ? _score_plan->bpm : app::DEFAULT_PLAY_BPM;
  }
  // The audition event starts at 0 and has a fixed length, so the plan lasts exactly that long.
  event.start = 0.0;
  event.duration = NOTE_AUDITION_SECONDS;
  if (_score_plan) {
    plan.key = _score_plan->key;
    plan.time_signature = _score_plan->time_signature;
    plan.harmonica_kind = _score_plan->harmonica_kind;
  }
  plan.events.push_back(event);
  plan.seconds = event.end();
  plan.note_count = 1;
  plan.fill_starts();

  _segment_bar->stop_for_score();
  // The segment bar and any score playback stop before the audition starts.
  if (_score_busy()) _stop_score_play();
  _start_fresh_score_plan(std::make_shared<const app::ScorePlayPlan>(std::move(plan)), "试听：" + note_to_token(*note));
}

void MainWindow::_poll_score_play() {
  const app::ScorePoll sample = _score_play_svc->poll();
  // On Idle the playhead is left as it is, unlike on Failed or Eof.
  if (sample.state == app::PlayState::Idle) {
    _score_play_timer->stop();
    _score_playing = false;
    _update_score_time_label();
    _refresh_score_play_bar();
    return;
  }
  if (sample.state == app::PlayState::Failed) {
    _score_play_timer->stop();
    _score_playing = false;
    _preview->clear_playhead();
    _set_status(sample.error.empty() ? std::string("演奏失败") : sample.error, true);
    _update_score_time_label();
    _refresh_score_play_bar();
    return;
  }
  if (sample.state == app::PlayState::Eof) {
    _score_play_timer->stop();
    _score_playing = false;
    _preview->clear_playhead();
    const auto plan = _score_play_svc->plan();
    // Any plan other than the whole-score plan gets the span-ended message.
    _set_status(plan && plan != _score_plan ? "小节选段演奏结束" : "谱面演奏结束");
    _update_score_time_label();
    _refresh_score_play_bar();
    return;
  }
  // While dragging, the slider keeps the user's position.
  if (!_score_dragging) _set_score_slider_value(shell::slider_value(sample.position));
  _update_score_time_label(sample);
  if (sample.note_key) _preview->set_playhead_key(sample.note_key, true);
  _refresh_score_play_bar();
}

void MainWindow::_on_score_slider_press() {
  // A drag is tracked only during playback; a press while stopped starts nothing.
  if (_score_play_bar->slider->isEnabled() && _score_playing) _score_dragging = true;
}

void MainWindow::_on_score_slider_moved(int) {
  if (_score_dragging) _update_score_time_label();
}

void MainWindow::_on_score_slider_release() {
  if (!_score_dragging) return;
  _score_dragging = false;
  // The slider value is in hundredths, so it is divided by 100 to seek in seconds.
  _score_play_svc->seek(_score_play_bar->slider->value() / 100.0);
  _update_score_time_label();
  _start_score_polling();
  _refresh_score_play_bar();
}

void MainWindow::_set_score_volume(double value) {
  // The value is clamped, for example 1.5 becomes 1.0, and then read back from the service so the
  // stored volume matches it.
  _score_play_svc->set_volume(std::clamp(value, 0.0, 1.0));
  _score_volume = _score_play_svc->volume();
  if (_delta_pad) _delta_pad->set_volume(_score_volume);
  _save_prefs();
  _refresh_score_play_bar();
  _set_status("演奏音量 " + std::to_string(static_cast<int>(std::nearbyint(_score_volume * 100.0))) + "%");
}

void MainWindow::_set_score_timbre(const std::string& name) {
  _score_play_svc->set_timbre(name);
  _save_prefs();
  _refresh_score_play_bar();
  const std::string timbre = _score_play_svc->timbre();
  // An unrecognised timbre is reported by the name that was requested.
  const bool known = timbre == "auto" || timbre == "osc" || timbre == "sample";
  _set_status("演奏音色：" + (known ? shell::timbre_status_name(timbre) : name));
}

// ---- segment play bar ----------------------------------------------------------------------

QFrame* MainWindow::_build_play_bar() {
  SegmentPlayBar::Host host;
  host.active_context = [this]() -> const app::PlayContext* {
    // The host gets null when there are no documents, no active document, no play context, or an
    // empty index.
    if (_store.size() == 0) return nullptr;
    const app::DocumentPtr doc = _active_doc();
    if (!doc || !doc->play_ctx || doc->play_ctx->index.empty()) return nullptr;
    return doc->play_ctx.get();
  };
  host.body = [this] { return _body_text(); };
  host.status = [this](const std::string& message, bool error) { _set_status(message, error); };
  host.icon = [this](std::string_view name, std::string_view color_key) { return _icon(name, color_key); };
  host.stop_score = [this] {
    // Either the flag or a non-idle service state is enough to stop the score.
    if (_score_playing || _score_play_svc->state() != app::PlayState::Idle) _stop_score_play();
  };
  host.light_playhead = [this](const app::PlayKey& key) { _preview->set_playhead_key(key, true); };
  // The score's playhead stays while the score plays.
  host.release_playhead = [this] {
    if (_preview && !_score_playing) _preview->clear_playhead();
  };
  _segment_bar = new SegmentPlayBar(std::move(host));
  return _segment_bar;
}

// Dereferences _segment_bar, so the bar must have been built first.
SegmentPlayBar& MainWindow::segment_bar() const { return *_segment_bar; }

void MainWindow::_on_playhead_off_page(int page) { _set_status("当前音在第 " + std::to_string(page) + " 页"); }

// ---- key-map pad placement -----------------------------------------------------------------

void MainWindow::_build_delta_pad() {
  _delta_pad = new DeltaHarmonicaPad;
  // The pad starts at the current score volume; its slot stays hidden until the visibility sync.
  _delta_pad->set_volume(_score_volume);
  _delta_pad_slot->layout()->addWidget(_delta_pad);
  connect(_delta_pad, &DeltaHarmonicaPad::volumeChanged, this, guarded([this](double v) { _on_delta_pad_volume(v); }));
  connect(_delta_pad, &DeltaHarmonicaPad::statusMessage, this,
          guarded([this](const QString& text) { _set_status(text.toStdString(), true); }));
  connect(_delta_pad, &DeltaHarmonicaPad::floatRequested, this, guarded([this] { _float_delta_pad(); }));
  connect(_delta_pad, &DeltaHarmonicaPad::dockRequested, this, guarded([this] { _dock_delta_pad(); }));
  connect(_delta_pad, &DeltaHarmonicaPad::positionChanged, this, guarded([this] { _on_delta_pad_moved(); }));
  _delta_pad_slot->hide();
}

void MainWindow::_sync_delta_pad_visibility() {
  if (!_delta_pad || !_delta_pad_slot) return;
  // Outside delta mode, the pad is docked, its held input is released, and both the pad and its
  // slot are hidden.
  if (_current_annotation_mode() != "delta") {
    if (_delta_pad->is_float_mode()) _dock_delta_pad();
    _delta_pad->release_all();
    _delta_pad->hide();
    _delta_pad_slot->hide();
    return;
  }
  if (_delta_pad->is_float_mode()) {
    _delta_pad->show();
    _delta_pad->raise();
  } else {
    // Reparenting and re-adding happen only when needed, so repeated syncs do not add the pad
    // twice.
    if (_delta_pad->parentWidget() != _delta_pad_slot) _delta_pad->setParent(_delta_pad_slot);
    if (_delta_pad_slot->layout()->indexOf(_delta_pad) < 0) _delta_pad_slot->layout()->addWidget(_delta_pad);
    _delta_pad_slot->show();
    _delta_pad->show();
    // The slot's first share (220 px) is less than the pad needs to show its holes' labels.
    const QList<int> sizes = _editor_split->sizes();
    const int want = _delta_pad->sizeHint().height();
    // The splitter is resized only with exactly two panes, a pad pane shorter than the pad wants,
    // and at least 160 px left above. For example, sizes 500 and 220 with a wanted height of 300
    // become 420 and 300.
    if (sizes.size() == 2 && sizes[1] < want && sizes[0] + sizes[1] - want >= 160)
      _editor_split->setSizes({sizes[0] + sizes[1] - want, want});
  }
  _delta_pad->prepare_audio();
}

void MainWindow::_float_delta_pad() {
  if (_delta_pad->parentWidget() != _editor_pane) {
    _delta_pad_slot->layout()->removeWidget(_delta_pad);
    _delta_pad->setParent(_editor_pane);
  }
  _delta_pad->set_clamp_anchor(_editor_split);
  // Docked, the pad's own minimum keeps the pane wide enough; floating, the pane must.
  const int pane_extra = std::max(0, _editor_pane->width() - _editor_split->width());
  _editor_pane->setMinimumWidth(_delta_pad->minimumSizeHint().width() + 2 * DeltaHarmonicaPad::MARGIN + pane_extra);
  _delta_pad->set_float_mode(true);
  _delta_pad_slot->hide();
  _delta_pad->show();
  _delta_pad->raise();
  // Zero-delay placement runs after the pending show and layout events, once the pane's geometry
  // is settled.
  QTimer::singleShot(0, this, guarded([this] { _place_floating_delta_pad(); }));
}

void MainWindow::_place_floating_delta_pad() {
  if (!_delta_pad || !_delta_pad->is_float_mode()) return;
  _delta_pad->apply_position_ratio(_delta_pad_float_ratio.first, _delta_pad_float_ratio.second);
}

void MainWindow::_dock_delta_pad() {
  // The position ratio is saved only when leaving float mode, so a docked pad keeps its last
  // floating ratio.
  if (_delta_pad->is_float_mode()) _delta_pad_float_ratio = _delta_pad->position_ratio();
  _delta_pad->setParent(_delta_pad_slot);
  _delta_pad_slot->layout()->addWidget(_delta_pad);
  _delta_pad->set_float_mode(false);
  _delta_pad->set_clamp_anchor(nullptr);
  // The minimum width set for floating is dropped again.
  _editor_pane->setMinimumWidth(0);
  const bool shown = _current_annotation_mode() == "delta";
  _delta_pad_slot->setVisible(shown);
  _delta_pad->setVisible(shown);
}

void MainWindow::_on_delta_pad_moved() { _delta_pad_float_ratio = _delta_pad->position_ratio(); }

// Unlike _set_score_volume, this shows no status, schedules a layout save instead of saving prefs,
// and does not push the volume back to the pad.
void MainWindow::_on_delta_pad_volume(double value) {
  _score_play_svc->set_volume(std::clamp(value, 0.0, 1.0));
  _score_volume = _score_play_svc->volume();
  _workspace->schedule_layout_save();
  _refresh_score_play_bar();
}

bool MainWindow::_route_app_event_to_pad(QObject* watched, QEvent* event) {
  if (!_delta_pad || !event) return false;
  switch (event->type()) {
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
      // Key events are consumed only while the pad is visible and claims them.
      return _delta_pad->isVisible() && _delta_pad->handle_app_key(event);
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseMove:
      // A widget's event, not its window's: each press is looked at once.
      if (!watched || !watched->isWidgetType()) return false;
      return _delta_pad->isVisible() && _delta_pad->handle_app_mouse(event);
    case QEvent::WindowDeactivate:
      // Losing window activation releases everything the pad holds; the event is never consumed.
      if (watched == this && _delta_pad->isVisible()) _delta_pad->release_all();
      return false;
    default: return false;
  }
}

}  // namespace numbra::ui_qt
