/*
 * Drives score playback for the window. It holds the score's current plan, and starts, pauses,
 * seeks and stops the one ScorePlayService, showing its state on the play bar, the menu's play
 * item and the registry's play command. A QTimer polls the service while playback runs. Each poll
 * either moves the slider, time label and preview playhead, or, on idle, failure or end, stops
 * polling and gives the output device back to the pad. Spans and note auditions build short plans
 * of their own and start them from zero, which drops any remembered resume point. The play, span
 * and Space paths dereference the preview and registry pointers, so wire and register_commands
 * must have run before the user acts.
 */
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
#include "numbra/shell/status.h"
#include "numbra/ui_qt/delta_harmonica_pad.h"
#include "numbra/ui_qt/elided_label.h"
#include "numbra/ui_qt/guard.h"
#include "numbra/ui_qt/play_bar.h"
#include "numbra/ui_qt/preview_view.h"
#include "numbra/ui_qt/text_columns.h"

namespace numbra::ui_qt {

namespace {

constexpr const char* NOTHING_TO_PLAY = "谱面里还没有可演奏的音";

// A null plan counts as unplayable, so callers can pass either the service's plan or the score's
// plan without checking it first.
bool playable(const std::shared_ptr<const app::ScorePlayPlan>& plan) { return plan && plan->playable(); }

}  // namespace

// The pad dock gets four callbacks into this object: status text and the annotation mode go
// through the host, a volume change on the pad goes to on_pad_volume, and the pad can ask whether
// score playback is on.
ScorePlayControls::ScorePlayControls(Host host, app::ScorePlayService::Options options, QWidget* window)
    : _host(std::move(host)),
      _service(std::move(options)),
      _pad_dock({[this](const std::string& message, bool error) { _host.status(message, error); },
                 [this] { return _host.annotation_mode(); }, [this](double v) { on_pad_volume(v); },
                 [this] { return _playing; }},
                window) {
  // The timer is parented to the controls and goes with them; it runs only between start_polling
  // and the stops in halt and poll.
  _timer = new QTimer(this);
  _timer->setInterval(shell::PLAY_POLL_MS);
}

ScorePlayControls::~ScorePlayControls() = default;

// ---- building and wiring -------------------------------------------------------------------

ScorePlayBar* ScorePlayControls::build_bar() {
  _bar = new ScorePlayBar;
  // The buttons run the registry's commands rather than press_play and press_stop directly, so the
  // bar and the menu take the same path; _commands must be set before the first click.
  connect(_bar->play, &QPushButton::clicked, this, guarded([this](bool) { _commands->run("score_play"); }));
  connect(_bar->stop, &QPushButton::clicked, this, guarded([this](bool) { _commands->run("score_stop"); }));
  // Each action's argument is read from its data once, here: a measure count for the span menu, a
  // volume for the volume menu and a timbre name for the timbre menu. Actions added to these menus
  // after build_bar get no connection.
  for (QAction* a : _bar->span_menu->actions())
    connect(a, &QAction::triggered, this, guarded([this, n = a->data().toInt()](bool) { play_span(n); }));
  for (QAction* a : _bar->volume_menu->actions())
    connect(a, &QAction::triggered, this, guarded([this, v = a->data().toDouble()](bool) { set_volume(v); }));
  for (QAction* a : _bar->timbre_menu->actions())
    connect(a, &QAction::triggered, this,
            guarded([this, name = a->data().toString().toStdString()](bool) { set_timbre(name); }));
  connect(_bar->slider, &QSlider::sliderPressed, this, guarded([this] { on_slider_press(); }));
  connect(_bar->slider, &QSlider::sliderMoved, this, guarded([this](int) { on_slider_moved(); }));
  connect(_bar->slider, &QSlider::sliderReleased, this, guarded([this] { on_slider_release(); }));
  return _bar;
}

void ScorePlayControls::register_commands(shell::CommandRegistry& commands) {
  _commands = &commands;
  // The enabled test reads the cached _playable, which only refresh_bar changes, telling the
  // registry through changed().
  commands.add_test("score_playable", [this] { return _playable; });
  commands.add("score_play", [this] { press_play(); });
  commands.add("score_stop", [this] { press_stop(); });
  commands.add("space_play", [this] { preview_space(); });
  // The argument goes through std::stoi, so a non-numeric argument throws std::invalid_argument
  // out of the command.
  commands.add("play_from_measure", [this](std::string_view n) { play_span(std::stoi(std::string(n))); });
  // The stop button follows the bar's own rule (only while busy), the menu's stop does not.
  if (_bar) commands.bind("score_play", [play = _bar->play](bool on) { play->setEnabled(on); });
}

void ScorePlayControls::set_menu_actions(QAction* play, QAction* stop) {
  _act_play = play;
  _act_stop = stop;
}

void ScorePlayControls::wire(PreviewView* preview) {
  _preview = preview;
  connect(_timer, &QTimer::timeout, this, guarded([this] { poll(); }));
  connect(_preview, &PreviewView::noteAuditionRequested, this, guarded([this] { audition_note(); }));
  connect(_preview, &PreviewView::playheadOffPage, this,
          guarded([this](int page) { _host.status("当前音在第 " + std::to_string(page) + " 页", false); }));
  // The pad dock's visibility and the icons are brought up to date once the preview is known;
  // refresh_icons ends by judging the bar.
  _pad_dock.sync_visibility();
  refresh_icons();
}

void ScorePlayControls::refresh_icons() {
  if (!_bar) return;
  // The play button's icon is left to refresh_play_icon, because it flips between play and pause
  // with the state.
  _bar->stop->setIcon(_host.icon("stop", "ink"));
  _bar->volume->setIcon(_host.icon("audio", "ink"));
  refresh_bar();
}

bool ScorePlayControls::polling() const { return _timer->isActive(); }

// ---- the score's plan ----------------------------------------------------------------------

void ScorePlayControls::stop_for_refresh() {
  // The measure stays empty unless the player is paused with a plan or playback on, so only paused
  // playback resumes at a measure in the refreshed score.
  std::optional<int> measure;
  if ((_playing || _service.plan()) && _service.state() == app::PlayState::Paused)
    measure = shell::paused_measure(_service.poll(), _service.plan().get(), _plan.get());
  // The bar is judged once, by the refresh_bar the landing ends with: judging it asks the
  // system whether audio output is there, which takes the window's thread a while.
  halt();
  // halt clears both resume fields, so the measure is stored after it. The old position is not
  // kept, since set_plan works out a new one from the measure for the new plan.
  _resume_measure = measure;
  _resume_pos.reset();
}

void ScorePlayControls::set_plan(std::shared_ptr<const app::ScorePlayPlan> plan) {
  _plan = std::move(plan);
  if (_plan && _resume_measure) {
    // When resume_position yields nothing for the new plan, the measure is dropped too, so the
    // next play starts at 0 seconds.
    _resume_pos = shell::resume_position(*_plan, *_resume_measure);
    if (!_resume_pos) _resume_measure.reset();
  }
}

// ---- the score play bar --------------------------------------------------------------------

bool ScorePlayControls::busy() const {
  // Loading counts as busy, so a span or an audition stops a player that is still loading before
  // it starts its own plan.
  const app::PlayState state = _service.state();
  return state == app::PlayState::Loading || state == app::PlayState::Playing || state == app::PlayState::Paused;
}

void ScorePlayControls::refresh_bar() {
  if (!_bar) return;
  // The slider's range follows the plan that sounds (a span's, an audition's or the score's),
  // falling back to the score's plan when the service holds none.
  const std::shared_ptr<const app::ScorePlayPlan> active = _service.plan() ? _service.plan() : _plan;
  const app::PlayState state = _service.state();
  // The buttons and hint are judged from the score's plan, not the sounding one, together with the
  // unavailable reason, which is asked again on each call.
  const shell::ScoreBarView view =
      shell::score_bar_view({_plan.get(), _unavailable(), state, _service.volume(), _service.timbre()});
  _bar->stop->setEnabled(view.stop);
  _bar->span->setEnabled(view.span);
  _bar->slider->setEnabled(view.slider);
  // The volume button stays enabled in every state.
  _bar->volume->setEnabled(true);
  // The registry hears only when playability flips, so the refresh that every poll makes does not
  // re-run the command tests each time.
  if (_playable != view.play) {
    _playable = view.play;
    if (_commands) _commands->changed();
  }
  _bar->volume->setToolTip(qs(view.volume_tip));
  _bar->timbre->setToolTip(qs(view.timbre_tip));
  _bar->hint->setText(qs(view.hint));
  refresh_play_icon();
  if (active) set_slider_range(active->seconds);
  if ((state == app::PlayState::Idle || state == app::PlayState::Eof) && !_dragging) {
    // Stopped or ended, the knob shows where the next play starts, as the time does.
    set_slider_value(_resume_pos && playable(_plan) ? shell::slider_value(*_resume_pos) : 0);
    update_time_label();
  }
}

void ScorePlayControls::refresh_play_icon() {
  const app::PlayState state = _service.state();
  // Loading shows the pause icon and text just as Playing does.
  const bool pause = state == app::PlayState::Loading || state == app::PlayState::Playing;
  QPushButton* play = _bar->play;
  play->setIcon(_host.icon(pause ? "pause" : "play", "accent"));
  play->setToolTip(qs(shell::score_play_tooltip(pause)));
  play->setAccessibleName(pause ? QStringLiteral("暂停演奏") : QStringLiteral("演奏谱面"));
  // The menu's play item carries the same text as the button's accessible name.
  if (_act_play) _act_play->setText(pause ? QStringLiteral("暂停演奏") : QStringLiteral("演奏谱面"));
}

void ScorePlayControls::set_slider_range(double seconds) {
  set_slider_range_silently(_bar->slider, shell::slider_maximum(seconds));
}

void ScorePlayControls::set_slider_value(int value) { set_slider_silently(_bar->slider, value); }

void ScorePlayControls::update_time_label(const std::optional<app::ScorePoll>& sample) {
  if (!_bar) return;
  // Total time comes from the sounding plan, else the score's plan, else stays 0; a sample's
  // positive duration overrides both.
  double total = 0.0;
  if (const auto plan = _service.plan())
    total = plan->seconds;
  else if (_plan)
    total = _plan->seconds;
  if (sample && sample->duration > 0) total = sample->duration;
  double position = 0.0;
  // Position order: the dragged knob first (slider value 1250 shows 12.5 s), then the poll sample,
  // then the remembered resume point, else 0.
  if (_dragging)
    position = _bar->slider->value() / 100.0;
  else if (sample)
    position = sample->position;
  else if (_resume_pos)
    position = *_resume_pos;
  _bar->time->setText(qs(shell::play_time_text(position, total)));
}

void ScorePlayControls::start_polling() {
  // The check keeps a running timer from being restarted, which in QTimer would push its next
  // timeout back.
  if (!_timer->isActive()) _timer->start();
}

// ---- play, stop, spans and auditions -------------------------------------------------------

void ScorePlayControls::press_play() {
  if (!playable(_plan)) {
    _host.status(NOTHING_TO_PLAY, true);
    return;
  }
  // The segment play bar is stopped first, so the two players never sound together.
  _host.stop_segment();
  const app::PlayState state = _service.state();
  // Idle, Loading, Eof and Failed all start afresh from the resume point (0 when none); only
  // Playing and Paused toggle.
  if (state != app::PlayState::Playing && state != app::PlayState::Paused) {
    const double from = _resume_pos.value_or(0.0);
    const std::optional<int> measure = _resume_measure;
    // The pad yields the device before the service opens it; on a refusal the pad takes it back
    // and the bar is judged again.
    lend_pad_audio(true);
    const std::string refusal = _service.start(_plan, from);
    if (!refusal.empty()) {
      lend_pad_audio(false);
      _host.status(refusal, true);
      _playing = false;
      refresh_bar();
      return;
    }
    // The resume point is cleared only after a successful start, so a refused start keeps it for
    // the next press.
    _resume_measure.reset();
    _resume_pos.reset();
    // Measures are counted from 0 in the code, so a remembered measure 3 is announced to the user
    // as measure 4.
    if (from > 0 && measure) _host.status("从第 " + std::to_string(*measure + 1) + " 小节继续演奏", false);
  } else {
    // A successful toggle still goes through mark_playing, even into Paused: _playing stays true
    // and polling goes on while paused.
    const std::string refusal = _service.toggle(_plan);
    if (!refusal.empty()) {
      _host.status(refusal, true);
      refresh_bar();
      return;
    }
  }
  mark_playing();
}

void ScorePlayControls::mark_playing() {
  _playing = true;
  start_polling();
  update_time_label();
  refresh_bar();
}

// A plan played from its start (a span, an audition): the remembered resume point goes.
bool ScorePlayControls::start_fresh_plan(std::shared_ptr<const app::ScorePlayPlan> plan, const std::string& status) {
  // Like press_play's start branch, but always from 0 seconds and always with a status message on
  // success.
  lend_pad_audio(true);
  const std::string refusal = _service.start(std::move(plan), 0.0);
  if (!refusal.empty()) {
    lend_pad_audio(false);
    _host.status(refusal, true);
    _playing = false;
    refresh_bar();
    return false;
  }
  _resume_measure.reset();
  _resume_pos.reset();
  mark_playing();
  _host.status(status, false);
  // Focus goes back to the preview, so this needs wire to have run.
  _preview->setFocus();
  return true;
}

// The score's player and the pad share the output device: the pad lets it go before the
// score starts and takes it back once the score has stopped, ended or failed.
void ScorePlayControls::lend_pad_audio(bool to_score) {
  // No pad has been made yet, so there is no device to lend or take back.
  DeltaHarmonicaPad* pad = _pad_dock.made_pad();
  if (!pad) return;
  // A hidden pad yields too: shown while the score plays, it must not take the device.
  if (to_score)
    pad->yield_audio();
  else
    pad->resume_audio();
}

void ScorePlayControls::press_stop() {
  // A plan still held by the service also counts as something to stop, even when _playing is
  // already false.
  if (!_playing && !_service.plan()) {
    _host.status("当前没有在演奏", false);
    return;
  }
  stop(true);
}

void ScorePlayControls::stop(bool announce) {
  // halt has cleared the resume point, so the slider goes to 0 and the time label shows 0 against
  // the total.
  halt();
  if (_bar) {
    set_slider_value(0);
    update_time_label();
    refresh_bar();
  }
  if (announce) _host.status("已停止演奏", false);
}

void ScorePlayControls::halt() {
  _timer->stop();
  // _playing is read before halt clears it, so the playhead is cleared only when score playback
  // had been on, and a segment's playhead stays.
  const bool was_playing = _playing;
  _service.stop();
  lend_pad_audio(false);
  _playing = false;
  _dragging = false;
  _resume_measure.reset();
  _resume_pos.reset();
  // A segment playhead survives a stop of score playback.
  if (was_playing && _preview) _preview->clear_playhead();
}

void ScorePlayControls::stop_for_segment() {
  // Any state other than Idle counts, so a paused, loading, ended or failed player is stopped as
  // well, without a status message.
  if (_playing || _service.state() != app::PlayState::Idle) stop();
}

void ScorePlayControls::play_span(int count) {
  if (!playable(_plan)) {
    _host.status(NOTHING_TO_PLAY, true);
    return;
  }
  // A busy player is stopped before the selection is checked, so a span asked for with no note
  // selected still ends the current playback.
  if (busy()) stop();
  const std::optional<app::PlayKey> key = _preview->selected_play_key();
  if (!key) {
    _host.status("先在谱面上点选一个音，再从小节菜单选段演奏", true);
    return;
  }
  // Example: the selected note in measure index 5 with count 2 slices measures 5 and 6, which the
  // status reports as starting at measure 6.
  std::optional<app::ScorePlayPlan> sub = app::slice_measures(_plan.get(), key->first, count);
  if (!sub || !sub->playable()) {
    _host.status("选中的小节区间里没有能发声的音", true);
    return;
  }
  _host.stop_segment();
  start_fresh_plan(std::make_shared<const app::ScorePlayPlan>(std::move(*sub)),
                   "从第 " + std::to_string(key->first + 1) + " 小节起演奏 " + std::to_string(count) + " 个小节");
}

// Space goes in this order: playing always pauses; with the preview first, Space steps or inserts
// even while paused; otherwise a pause resumes, and an idle player plays the selected note's one
// measure.
void ScorePlayControls::preview_space() {
  const app::PlayState state = _service.state();
  if (state == app::PlayState::Playing) {
    toggle_via_space();
    return;
  }
  if (_host.preview_is_main()) {
    space_insert();
    return;
  }
  if (state == app::PlayState::Paused) {
    toggle_via_space();
    return;
  }
  if (!_preview->selected_note()) {
    _host.status("先点选一个音，再按空格试听该小节", false);
    return;
  }
  play_span(1);
}

void ScorePlayControls::toggle_via_space() {
  // The service's plan is preferred, so a paused span or audition resumes as itself rather than as
  // the whole score.
  const std::shared_ptr<const app::ScorePlayPlan> plan = _service.plan() ? _service.plan() : _plan;
  if (!playable(plan)) {
    _host.status(NOTHING_TO_PLAY, true);
    return;
  }
  const std::string refusal = _service.toggle(plan);
  if (!refusal.empty()) {
    _host.status(refusal, true);
    refresh_bar();
    return;
  }
  mark_playing();
  const app::PlayState state = _service.state();
  if (state == app::PlayState::Paused)
    _host.status(shell::paused_score_status(_host.preview_is_main()), false);
  else if (state == app::PlayState::Playing)
    _host.status("继续演奏", false);
}

void ScorePlayControls::space_insert() {
  // catch_up may be empty and is then skipped; a false answer means the selected note is gone, and
  // Space does nothing more.
  if (_host.catch_up && !_host.catch_up()) return;
  const Note* note = _preview->selected_note();
  if (!note) {
    _host.insert_at_cursor("  ");
    return;
  }
  // While a next note exists Space only moves the selection; a " 0" is appended only after the
  // last note.
  if (_preview->select_adjacent(1)) {
    _host.status("已到下一音（空格）", false);
    if (!_preview->hasFocus()) _preview->setFocus();
    return;
  }
  std::optional<app::SelectionKey> key;
  // The note's source line and ordinal are kept before the insert, whose refresh rebuilds the
  // preview, so the note can be found again afterwards.
  if (note->src_line && note->src_ord) key = app::SelectionKey{*note->src_line, *note->src_ord};
  _host.insert_after_note(*note, " 0");
  if (key) {
    // The old note is selected again by its key and the selection steps on to the new 0; if that
    // step fails, the key is set once more with the other flag.
    _preview->set_selection_key(key, false);
    if (!_preview->select_adjacent(1)) _preview->set_selection_key(key, true);
  }
  // After the re-parse, whose own status would hide it.
  _host.status("已插入新音 0（空格）", false);
  _preview->setFocus();
}

void ScorePlayControls::audition_note() {
  const Note* note = _preview->selected_note();
  if (!note) {
    _host.status("先点选一个音再试听", false);
    return;
  }
  // A rest has no pitch, so it is refused before the unavailable reason is asked.
  if (note->num == REST_DIGIT) {
    _host.status("休止符没有音高，听不了", false);
    return;
  }
  if (const std::string reason = _unavailable(); !reason.empty()) {
    _host.status(reason, true);
    return;
  }
  const std::optional<app::PlayKey> key = _preview->selected_play_key();
  const app::ScoreEvent* source = nullptr;
  // The score plan's event with the same play key is preferred, so the audition reuses that
  // event's fields; the search walks the events in order and stops at the first match.
  if (_plan && key)
    for (const app::ScoreEvent& e : _plan->events)
      if (e.key() == *key) {
        source = &e;
        break;
      }
  app::ScoreEvent event;
  app::ScorePlayPlan plan;
  if (source) {
    event = *source;
    plan.bpm = _plan->bpm;
  } else {
    // With no matching event the pitch is worked out from the note alone, against the plan's key
    // or an empty key when there is no plan.
    const std::optional<int> midi = app::note_midi(*note, _plan ? std::string_view(_plan->key) : std::string_view());
    if (!midi) {
      _host.status("这个音没有音高，听不了", false);
      return;
    }
    event.measure = key ? key->first : 0;
    event.slot = key ? key->second : 0;
    event.midi = *midi;
    event.grace = note->grace;
    event.harmonica_kind = _plan ? _plan->harmonica_kind : std::string();
    plan.bpm = _plan ? _plan->bpm : app::DEFAULT_PLAY_BPM;
  }
  // Either way the event is moved to time 0 and cut to NOTE_AUDITION_SECONDS, and plan.seconds
  // takes its end, so the slider spans just this note.
  event.start = 0.0;
  event.duration = NOTE_AUDITION_SECONDS;
  if (_plan) {
    plan.key = _plan->key;
    plan.time_signature = _plan->time_signature;
    plan.harmonica_kind = _plan->harmonica_kind;
  }
  plan.events.push_back(event);
  plan.seconds = event.end();
  plan.note_count = 1;
  plan.fill_starts();

  _host.stop_segment();
  // The current playback is stopped only after the one-note plan is built, so a note without a
  // pitch leaves it sounding.
  if (busy()) stop();
  start_fresh_plan(std::make_shared<const app::ScorePlayPlan>(std::move(plan)), "试听：" + note_to_token(*note));
}

// ---- polling, slider, volume and timbre ----------------------------------------------------

void ScorePlayControls::poll() {
  const app::ScorePoll sample = _service.poll();
  // Idle, Failed and Eof all hand the device back to the pad.
  if (sample.state == app::PlayState::Idle || sample.state == app::PlayState::Failed ||
      sample.state == app::PlayState::Eof) {
    // An ended player keeps its device open for a seek back; a shown pad needs it now.
    DeltaHarmonicaPad* pad = _pad_dock.made_pad();
    // A hidden pad does not stop an ended player; only a shown pad that had yielded does.
    if (sample.state == app::PlayState::Eof && pad && pad->audio_yielded() && pad->isVisible()) _service.stop();
    lend_pad_audio(false);
  }
  // Idle only stops polling and judges the bar again; Failed and Eof also clear the playhead and
  // report on the status line.
  if (sample.state == app::PlayState::Idle) {
    _timer->stop();
    _playing = false;
    update_time_label();
    refresh_bar();
    return;
  }
  if (sample.state == app::PlayState::Failed) {
    _timer->stop();
    _playing = false;
    _preview->clear_playhead();
    _host.status(sample.error.empty() ? std::string("演奏失败") : shell::play_failure_text(sample.error), true);
    update_time_label();
    refresh_bar();
    return;
  }
  if (sample.state == app::PlayState::Eof) {
    _timer->stop();
    _playing = false;
    _preview->clear_playhead();
    const auto plan = _service.plan();
    // The plans are compared by pointer: a sounding plan other than the score's own is a span or
    // an audition, and gets the span message.
    _host.status(plan && plan != _plan ? "小节选段演奏结束" : "谱面演奏结束", false);
    update_time_label();
    refresh_bar();
    return;
  }
  show_sample(sample);
}

void ScorePlayControls::show_sample(const app::ScorePoll& sample) {
  // While dragging, the knob is left where the user holds it; the time label then reads the knob
  // instead of the sample.
  if (!_dragging) set_slider_value(shell::slider_value(sample.position));
  update_time_label(sample);
  if (sample.note_key) _preview->set_playhead_key(sample.note_key, true);
  refresh_bar();
}

void ScorePlayControls::on_slider_press() {
  // A drag counts only during playback on an enabled slider; otherwise the release below does
  // nothing and no seek happens.
  if (_bar->slider->isEnabled() && _playing) _dragging = true;
}

void ScorePlayControls::on_slider_moved() {
  if (_dragging) update_time_label();
}

void ScorePlayControls::on_slider_release() {
  if (!_dragging) return;
  _dragging = false;
  // The knob's value is taken as hundredths of a second: 4230 seeks to 42.3 s.
  _service.seek(_bar->slider->value() / 100.0);
  update_time_label();
  start_polling();
  refresh_bar();
}

void ScorePlayControls::set_volume(double value) {
  // The value is clamped to 0..1 (1.4 becomes 1.0), and the pad is told the service's clamped
  // volume; prefs are saved at once.
  _service.set_volume(std::clamp(value, 0.0, 1.0));
  _pad_dock.set_volume(_service.volume());
  _host.save_prefs();
  refresh_bar();
  // The percent is rounded to the nearest integer: 0.456 is shown as 46%.
  _host.status("演奏音量 " + std::to_string(static_cast<int>(std::nearbyint(_service.volume() * 100.0))) + "%", false);
}

void ScorePlayControls::on_pad_volume(double value) {
  // The pad's own slider is not told the value back, and the save waits, since this comes often
  // while the slider moves.
  _service.set_volume(std::clamp(value, 0.0, 1.0));
  _host.save_prefs_later();
  refresh_bar();
}

void ScorePlayControls::set_timbre(const std::string& name) {
  _service.set_timbre(name);
  _host.save_prefs();
  refresh_bar();
  const std::string timbre = _service.timbre();
  // The status uses the display name only for the three timbres it knows, and otherwise the name
  // as asked for.
  const bool known = timbre == "auto" || timbre == "osc" || timbre == "sample";
  _host.status("演奏音色：" + (known ? shell::timbre_status_name(timbre) : name), false);
}

}  // namespace numbra::ui_qt
