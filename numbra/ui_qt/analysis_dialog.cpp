/*
 * Analyses one audio file on a background job and shows the result as an editable card of key,
 * tempo, metre, tuning and waveform. The constructor wires the job driver's callbacks to the
 * `_on_*` handlers, and a poll timer calls `_jobs.poll()` while a job is live. `start` turns the
 * span fields into analysis options and hands an `AudioJob` to the driver; `_on_done` stores
 * `_analysis`, records the whole-file waveform and duration, and fills the card. The user's edits
 * are read back from the widgets by `_payload` for `on_apply`, and by `_open_draft` for the draft
 * dialog. `done` closes the driver and the draft dialog, deleting itself only when the driver's
 * `close` returns true.
 */
#include "numbra/ui_qt/analysis_dialog.h"

#include <algorithm>
#include <filesystem>

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <fmt/format.h>

#include "numbra/audio/front/uihelpers.h"
#include "numbra/audio/transcription/engine.h"
#include "numbra/config/config.h"
#include "numbra/support/text.h"
#include "numbra/ui_qt/dialog_parts.h"
#include "numbra/ui_qt/draft_dialog.h"
#include "numbra/ui_qt/focus_return.h"
#include "numbra/ui_qt/guard.h"
#include "numbra/ui_qt/prompts.h"
#include "numbra/ui_qt/text_columns.h"
#include "numbra/ui_qt/screen_fit.h"
#include "numbra/ui_qt/theme/theme.h"
#include "numbra/ui_qt/waveform_view.h"

namespace numbra::ui_qt {

// The driver callbacks capture `this` and read `_poll_timer` only when called. The timer is
// created further down, so the driver must not call `poll_on` before then; `start(true)` comes
// after it.
AudioDialog::AudioDialog(QWidget* parent, std::string path, Options options)
    : QDialog(parent),
      _path(std::move(path)),
      _opts(std::move(options)),
      _jobs({.poll_on = [this] { _poll_timer->start(); },
             .poll_off = [this] { _poll_timer->stop(); },
             .progress = [this](const audio::Progress& m) { _on_progress(m); },
             .done = [this](const audio::Done& m) { _on_done(m); },
             .failed = [this](const audio::Failed& m) { _on_failed(m); },
             .cancelled = [this](const audio::Cancelled& m) { _on_cancelled(m); }}) {
  give_focus_back_on_close(this);
  // An empty theme id falls back to "studio".
  _theme_id = _opts.theme_id.empty() ? std::string("studio") : _opts.theme_id;
  // Given options seed `_options`; `start` then narrows them with the span fields.
  if (_opts.options) _options = *_opts.options;
  _audio_prefs = audio_prefs();
  // The engine list is read once here, so the draft button's state depends on this snapshot for
  // the dialog's whole life.
  _engines = audio::available_engine_choices();
  setWindowTitle(qs(fmt::format("音频分析 — {}", _file_name())));
  setMinimumSize(560, 560);
  fit_to_screen(*this, {620, 600});
  _poll_timer = new QTimer(this);
  // Each timeout polls the driver, which dispatches the job's messages to the `_on_*` handlers.
  _poll_timer->setInterval(audio::POLL_MS);
  connect(_poll_timer, &QTimer::timeout, this, guarded([this] { _jobs.poll(); }));
  _build();
  // This first run happens before any analysis, so `_file_duration` is still 0.0 when the span
  // fields are parsed. It asks for the cached result.
  start(true);
  // The id `apply_theme` returns is kept, so the waveform and any later draft dialog use the same
  // theme.
  _theme_id = apply_theme(static_cast<QWidget&>(*this), _theme_id);
  _waveform->apply_ui_theme(_theme_id);
}

// A dialog destroyed without closing still stops its worker (the driver asks it).
AudioDialog::~AudioDialog() = default;

// The `QPointer` yields null once the draft dialog has been destroyed.
DraftDialog* AudioDialog::draft_dialog() const { return _draft_dialog.data(); }

// Only the last path component, used in the title, labels and status lines.
std::string AudioDialog::_file_name() const { return std::filesystem::path(_path).filename().string(); }

void AudioDialog::_build() {
  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(14, 12, 14, 12);
  root->setSpacing(10);

  auto* head = new QHBoxLayout;
  head->addWidget(new QLabel(qs(_file_name())));
  head->addSpacing(8);
  _size_label = hint_label();
  head->addWidget(_size_label);
  head->addStretch(1);
  root->addLayout(head);

  auto* span_box = new QGroupBox(QStringLiteral("分析片段"));
  QFormLayout* span_form = group_form(span_box);
  _start_edit = new QLineEdit;
  _start_edit->setPlaceholderText(QStringLiteral("0:00"));
  _end_edit = new QLineEdit;
  _end_edit->setPlaceholderText(QStringLiteral("到结尾"));
  span_form->addRow(QStringLiteral("开始"), _start_edit);
  span_form->addRow(QStringLiteral("结束"), _end_edit);
  _btn_reanalyze = new QPushButton(QStringLiteral("重新分析"));
  _btn_clear_span = new QPushButton(QStringLiteral("清除片段"));
  _btn_cancel = new QPushButton(QStringLiteral("取消分析"));
  // Cancel stays off until a progress message reports a phase other than decoding.
  _btn_cancel->setEnabled(false);
  QHBoxLayout* span_row = wrap(_btn_reanalyze, _btn_clear_span);
  span_row->addStretch(1);
  span_row->addWidget(_btn_cancel);
  span_form->addRow(span_row);
  root->addWidget(span_box);

  // The bar receives the fraction times 1000, so 1000 marks a finished run.
  const ProgressBlock progress = add_progress_block(root, QStringLiteral("准备分析…"));
  _phase_label = progress.phase, _progress = progress.bar;

  auto* result_box = new QGroupBox(QStringLiteral("分析结果"));
  QFormLayout* result_form = group_form(result_box);
  _key_box = new QComboBox;
  _key_box->setEditable(false);
  // `_fill_card` and `_flip_relation` select keys by these item texts. A key whose display name is
  // not among them leaves the selection unchanged.
  for (const std::string& label : audio::key_choices()) _key_box->addItem(qs(label));
  _btn_relative = new QPushButton(QStringLiteral("关系大小调"));
  _btn_relative->setEnabled(false);
  QHBoxLayout* key_row = wrap(_key_box, _btn_relative);
  key_row->setStretch(0, 1);
  result_form->addRow(QStringLiteral("调性"), key_row);

  _bpm_edit = new QLineEdit;
  _bpm_edit->setFixedWidth(70);
  _btn_half = new QPushButton(QStringLiteral("÷2"));
  _btn_double = new QPushButton(QStringLiteral("×2"));
  _bpm_conf_label = hint_label();
  QHBoxLayout* bpm_row = wrap(_bpm_edit, _btn_half, _btn_double);
  bpm_row->addSpacing(6);
  bpm_row->addWidget(_bpm_conf_label, 1);
  result_form->addRow(QStringLiteral("BPM"), bpm_row);

  _time_box = new QComboBox;
  // As with keys, `_fill_card` selects a time signature by text, and an unlisted one leaves the
  // box as it was.
  for (const char* ts : audio::TIME_SIGNATURE_CHOICES) _time_box->addItem(qs(ts));
  _metre_hint = hint_label();
  QHBoxLayout* metre_row = wrap(_time_box);
  metre_row->addSpacing(6);
  metre_row->addWidget(_metre_hint, 1);
  result_form->addRow(QStringLiteral("拍号"), metre_row);

  _tuning_label = hint_label(QStringLiteral("—"));
  result_form->addRow(QStringLiteral("调音"), _tuning_label);
  _waveform = new WaveformView;
  result_form->addRow(_waveform);
  _warn_label = new QLabel;
  _warn_label->setObjectName("WarnLabel");
  _warn_label->setWordWrap(true);
  result_form->addRow(_warn_label);
  root->addWidget(result_box);
  root->addStretch(1);

  auto* bottom = new QHBoxLayout;
  _fill_title_chk = new QCheckBox(QStringLiteral("同时填入曲名"));
  _btn_draft = new QPushButton(qs(DRAFT_BUTTON_TEXT));
  _btn_draft->setEnabled(false);
  _btn_draft->setToolTip(qs(DRAFT_TOOLTIP_BEFORE_ANALYSIS));
  _btn_apply = new QPushButton(QStringLiteral("填入曲谱信息"));
  _btn_apply->setObjectName("PrimaryButton");
  _btn_apply->setEnabled(false);
  _btn_close = new QPushButton(QStringLiteral("关闭"));
  _btn_close->setAutoDefault(false);
  bottom->addWidget(_fill_title_chk);
  bottom->addStretch(1);
  bottom->addWidget(_btn_draft);
  bottom->addWidget(_btn_apply);
  bottom->addWidget(_btn_close);
  root->addLayout(bottom);
  // With auto-default off, pressing Enter in a line edit does not click any of these buttons.
  for (QPushButton* b : {_btn_reanalyze, _btn_clear_span, _btn_cancel, _btn_relative, _btn_half, _btn_double,
                         _btn_draft, _btn_apply})
    b->setAutoDefault(false);

  connect(_btn_reanalyze, &QPushButton::clicked, this, guarded([this](bool) { start(false); }));
  connect(_btn_clear_span, &QPushButton::clicked, this, guarded([this](bool) { _clear_span(); }));
  connect(_btn_cancel, &QPushButton::clicked, this, guarded([this](bool) { _cancel_job(); }));
  connect(_btn_apply, &QPushButton::clicked, this, guarded([this](bool) { _apply(); }));
  connect(_btn_draft, &QPushButton::clicked, this, guarded([this](bool) { _open_draft(); }));
  connect(_btn_close, &QPushButton::clicked, this, guarded([this](bool) { close(); }));
  connect(_btn_relative, &QPushButton::clicked, this, guarded([this](bool) { _flip_relation(); }));
  connect(_btn_half, &QPushButton::clicked, this, guarded([this](bool) { _scale_bpm(0.5); }));
  connect(_btn_double, &QPushButton::clicked, this, guarded([this](bool) { _scale_bpm(2.0); }));
  connect(_waveform, &WaveformView::spanDragged, this,
          guarded([this](double start, double end) { _on_span_dragged(start, end); }));
}

// ---- analysis runs ------------------------------------------------------------------------

void AudioDialog::start(bool use_cache, std::optional<audio::AnalysisOptions> options) {
  // Returns silently while the driver refuses a new job.
  if (!_jobs.can_start()) return;
  if (!options) {
    // Span fields are parsed against the last whole-file duration.
    auto [span_options, error] =
        audio::analysis_span_options(_options, ss(_start_edit->text()), ss(_end_edit->text()), _file_duration);
    // A bad span starts no job and keeps the current analysis and card. Only the phase line and
    // the error-styled warning change.
    if (!span_options) {
      _phase_label->setText(QStringLiteral("片段写得不对，没有开始分析"));
      _set_warning(error, true);
      return;
    }
    // The parsed span options replace `_options`, so later runs start from them.
    _options = *span_options;
    options = _options;
  }
  // The previous analysis is dropped here, so Apply and the draft button stay disabled until this
  // run finishes.
  _analysis.reset();
  _elapsed = 0.0;
  _decoding = false;
  _progress->setValue(0);
  _phase_label->setText(qs(fmt::format("解码：{}", _file_name())));
  _btn_apply->setEnabled(false);
  // Re-enabled by `_on_progress` once decoding is over.
  _btn_cancel->setEnabled(false);
  _set_warning("", false);

  // `use_cache` and the configured analyzer pass through to the job unchanged.
  _jobs.start(std::make_unique<audio::AudioJob>(
      _path, audio::AudioJob::Params{.options = *options, .analyzer = _opts.analyzer, .use_cache = use_cache}));
  _refresh_draft_btn();
  _status(fmt::format("正在分析：{}", _file_name()));
}

bool AudioDialog::is_busy() const {
  // Busy while a job exists and either polling continues or its worker still runs.
  return _jobs.job() && (_poll_timer->isActive() || _jobs.job()->is_running());
}

void AudioDialog::_on_progress(const audio::Progress& m) {
  // Cancelling is offered only outside the decode phase.
  _decoding = m.phase == audio::PHASE_DECODE;
  _btn_cancel->setEnabled(!_decoding);
  // Example: a fraction of 0.42 sets the bar to 420 and the label to the phase name followed by
  // "42%".
  _progress->setValue(static_cast<int>(m.fraction * 1000));
  _phase_label->setText(qs(fmt::format("{} {}%{}", m.phase, static_cast<int>(m.fraction * 100),
                                       _decoding ? "（解码完成后可取消）" : "")));
}

void AudioDialog::_on_done(const audio::Done& m) {
  _analysis.reset();
  // Stores its own copy of the analysis for the card, Apply and the draft.
  _analysis.emplace(m.analysis);
  _elapsed = m.elapsed;
  _progress->setValue(1000);
  _btn_cancel->setEnabled(false);
  _btn_apply->setEnabled(true);
  _btn_relative->setEnabled(true);
  // Must come before `_fill_card`, because `_draw_waveform` there reads the whole-file waveform
  // and duration this sets.
  _remember_file_view(*_analysis);
  _fill_card(*_analysis);
  _refresh_draft_btn();
  _phase_label->setText(qs(fmt::format("分析完成 · 用时 {:.1f} 秒", m.elapsed)));
  _status(fmt::format("分析完成：{} · {} BPM · {}", _analysis->key.label, _analysis->bpm_int,
                      _analysis->time_signature));
}

void AudioDialog::_on_failed(const audio::Failed& m) {
  // An empty message falls back to a default text, and the phase is named only when it is known.
  const std::string text = m.message.empty() ? std::string("分析失败") : m.message;
  _phase_label->setText(qs(m.phase.empty() ? text : fmt::format("失败（{}）：{}", m.phase, text)));
  _set_warning(text, true);
  _progress->setValue(0);
  _btn_cancel->setEnabled(false);
  _refresh_draft_btn();
  _status(fmt::format("音频分析失败：{}", text), true);
}

void AudioDialog::_on_cancelled(const audio::Cancelled& m) {
  _phase_label->setText(qs(m.phase.empty() ? std::string("已取消") : fmt::format("已取消（{}）", m.phase)));
  _progress->setValue(0);
  _btn_cancel->setEnabled(false);
  _refresh_draft_btn();
  _status("已取消分析");
}

void AudioDialog::_cancel_job() { _jobs.cancel(); }

// ---- the card -----------------------------------------------------------------------------

void AudioDialog::_remember_file_view(const audio::AudioAnalysis& a) {
  // Only a whole-file analysis with a waveform updates the strip and the duration, so a span run
  // never shrinks the view. The end field is filled only while blank.
  if (a.waveform.empty() || audio::uses_span(a)) return;
  _file_waveform = a.waveform;
  _file_duration = a.source_duration;
  if (text::strip(ss(_end_edit->text())).empty()) _end_edit->setText(qs(audio::format_duration(_file_duration)));
}

void AudioDialog::_fill_card(const audio::AudioAnalysis& a) {
  const int key_index = _key_box->findText(qs(audio::key_display_name(a.key.tonic, a.key.mode)));
  if (key_index >= 0) _key_box->setCurrentIndex(key_index);
  _bpm_edit->setText(QString::number(a.bpm_int));
  _bpm_conf_label->setText(qs(fmt::format("置信度 {}", audio::confidence_label(a.bpm_confidence))));
  const int ts_index = _time_box->findText(qs(a.time_signature));
  if (ts_index >= 0) _time_box->setCurrentIndex(ts_index);
  _metre_hint->setText(qs(fmt::format("建议置信度 {}", audio::confidence_label(a.time_signature_confidence))));
  _tuning_label->setText(qs(audio::format_cents(a.tuning_cents)));

  // A truncated file adds one warning. Only the first four are shown, so five warnings plus
  // truncation show four lines.
  std::vector<std::string> warnings = a.warnings;
  if (a.truncated) warnings.emplace_back("文件超过 15 分钟，只分析了前 15 分钟");
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < warnings.size() && i < 4; ++i) lines.push_back("· " + warnings[i]);
  _set_warning(text::join(lines, "\n"), false);
  _draw_waveform();

  // For a span run, a missing end falls back to the source duration in the label.
  std::string size = "总长 " + audio::format_duration(a.source_duration);
  if (audio::uses_span(a))
    size += fmt::format(" · 本次只分析 {}–{}", audio::format_duration(a.start_seconds),
                        audio::format_duration(a.end_seconds.value_or(a.source_duration)));
  _size_label->setText(qs(size));
}

// Prefers the whole-file waveform and falls back to this analysis's own. With neither, it draws an
// empty strip against the current duration.
void AudioDialog::_draw_waveform() {
  const std::vector<std::pair<double, double>>* data = nullptr;
  if (!_file_waveform.empty())
    data = &_file_waveform;
  else if (_analysis && !_analysis->waveform.empty())
    data = &_analysis->waveform;
  _waveform->set_data(data ? *data : std::vector<std::pair<double, double>>{}, _file_duration);
  _waveform->set_selection(_current_span());
}

// The selection is read from the text fields, so typed and dragged spans reach the strip the same
// way.
std::optional<shell::Span> AudioDialog::_current_span() const {
  return shell::span_of_fields(ss(_start_edit->text()), ss(_end_edit->text()), _file_duration);
}

// A drag only fills the fields and the selection; nothing runs until "重新分析" is pressed.
void AudioDialog::_on_span_dragged(double start, double end) {
  _start_edit->setText(qs(audio::format_duration(start)));
  _end_edit->setText(qs(audio::format_duration(end)));
  _waveform->set_selection(shell::Span{start, end});
  _status("片段选好了，点「重新分析」只分析这一段");
}

// With both fields empty, the next `start` parses an empty span.
void AudioDialog::_clear_span() {
  _start_edit->clear();
  _end_edit->clear();
  _waveform->set_selection(std::nullopt);
  _status("片段已清空：下次分析从头到尾");
}

std::optional<shell::KeyPair> AudioDialog::_selected_key() const {
  return shell::key_of_label(ss(_key_box->currentText()));
}

// Does nothing when the shown label does not parse as a key, or the relative key's name is not in
// the box.
void AudioDialog::_flip_relation() {
  const auto key = _selected_key();
  if (!key) return;
  const shell::KeyPair flipped = shell::relative_key(*key);
  const int i = _key_box->findText(qs(audio::key_display_name(flipped.first, flipped.second)));
  if (i >= 0) _key_box->setCurrentIndex(i);
}

// Only the text changes; `_analysis->bpm_int` keeps the detected tempo, which the hint quotes so
// the metre guess can be rechecked.
void AudioDialog::_scale_bpm(double factor) {
  const auto scaled = shell::scaled_bpm(ss(_bpm_edit->text()), factor);
  if (!scaled) return;
  _bpm_edit->setText(QString::number(*scaled));
  if (_analysis) _metre_hint->setText(qs(fmt::format("建议按原速 {} BPM 估计，改速后请复核", _analysis->bpm_int)));
}

// Built from the widgets' current values, so the user's corrections to key, tempo and metre reach
// the window.
app::Json AudioDialog::_payload() const {
  return shell::card_payload({.analysis = _analysis ? &*_analysis : nullptr,
                              .key = _selected_key(),
                              .bpm_text = ss(_bpm_edit->text()),
                              .time_signature_text = ss(_time_box->currentText()),
                              .fill_title = _fill_title_chk->isChecked(),
                              .path = _path});
}

// An empty `on_apply` counts as not filled. An exception shows a warning and skips the status
// line. A fill reports a status only when the payload carries a non-empty summary.
void AudioDialog::_apply() {
  if (!_analysis) return;
  const app::Json payload = _payload();
  bool filled = false;
  try {
    filled = _opts.on_apply && _opts.on_apply(payload);
  } catch (const std::exception& e) {
    show_warning("填入失败", e.what());
    return;
  }
  const std::string summary = payload.value("summary", std::string());
  if (filled && !summary.empty()) _status("已填入：" + summary);
}

// ---- the draft ----------------------------------------------------------------------------

// A job whose final message has been taken counts as finished, though its worker may still
// be on its way out.
bool AudioDialog::_draft_ready() const { return _analysis && !_engines.empty() && !_jobs.running(); }

// Checks run in the same order as `_draft_ready`: analysis first, then engines.
std::string AudioDialog::_draft_tip() const {
  if (!_analysis) return DRAFT_TOOLTIP_BEFORE_ANALYSIS;
  if (_engines.empty()) return fmt::format("还没装转谱引擎，装一下：\n{}", audio::ENGINE_HINT);
  return DRAFT_TOOLTIP_READY;
}

// Called after every job state change, so the button and its tooltip follow `_draft_ready`.
void AudioDialog::_refresh_draft_btn() {
  _btn_draft->setEnabled(_draft_ready());
  _btn_draft->setToolTip(qs(_draft_tip()));
}

// Repeats the readiness checks because it can be reached without the button being enabled. A
// visible draft dialog is raised instead of a second one being opened.
void AudioDialog::_open_draft() {
  if (!_analysis) return;
  if (_engines.empty()) {
    prompter().message({PromptKind::information, "没有转谱引擎",
                        fmt::format("还没装转谱引擎，无法生成简谱初稿。\n\n{}", audio::ENGINE_HINT)});
    return;
  }
  if (_draft_dialog && _draft_dialog->isVisible()) {
    _draft_dialog->raise();
    _draft_dialog->activateWindow();
    return;
  }
  audio::DraftDialogInput input;
  input.analysis.emplace(*_analysis);
  input.path = _path;
  input.engines = _engines;
  input.key = _selected_key();
  // A tempo of 0 or one that does not parse leaves `input.bpm` unset; `beat_shift` is taken only
  // when the preference is numeric.
  if (const auto bpm = shell::bpm_field_whole(ss(_bpm_edit->text())); bpm && *bpm != 0) input.bpm = *bpm;
  input.time_signature = text::strip(ss(_time_box->currentText()));
  if (const auto shift = app::to_float(app::member(_audio_prefs, "beat_shift"))) input.beat_shift = *shift;
  input.preferences = _audio_prefs;
  const audio::DraftOptions base = audio::draft_options(input);

  DraftDialog::Options options;
  options.analysis.emplace(*_analysis);
  options.theme_id = _theme_id;
  options.options = base;
  options.on_insert = _opts.on_insert;
  options.on_status = [this](const std::string& message, bool error) { _status(message, error); };
  // Parented to this dialog; `_draft_dialog` becomes null once the draft dialog is destroyed.
  _draft_dialog = new DraftDialog(this, _path, std::move(options));
  _draft_dialog->show();
  // Without a window manager no one else gives it the keys.
  _draft_dialog->activateWindow();
}

// ---- status and closing -------------------------------------------------------------------

void AudioDialog::_status(const std::string& message, bool error) {
  // All status lines go through the window's callback.
  shell::send_status(_opts.on_status, message, error);
}

void AudioDialog::_set_warning(const std::string& text, bool error) {
  // Swapping the object name switches the stylesheet look. The widget is repolished only when the
  // name actually changes.
  const char* name = error ? "ErrorLabel" : "WarnLabel";
  if (_warn_label->objectName() != QLatin1String(name)) {
    _warn_label->setObjectName(name);
    repolish(_warn_label);
  }
  _warn_label->setText(qs(text));
}

// The first close rejects any open draft dialog. The dialog schedules its own deletion only when
// `_jobs.close()` returns true.
void AudioDialog::done(int result) {
  if (!_jobs.closed()) {
    if (_draft_dialog) _draft_dialog->reject();
    _draft_dialog = nullptr;
  }
  if (_jobs.close()) deleteLater();
  QDialog::done(result);
}

}  // namespace numbra::ui_qt
