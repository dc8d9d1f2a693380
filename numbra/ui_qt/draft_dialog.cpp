/*
 * Builds the option form, progress block, read-only preview and buttons, restores the last choices
 * from the audio preferences, and starts a generation straight away. Each start reads the form
 * into draft options, stores them back in the preferences, clears the previous result and hands a
 * DraftJob to the job driver. A timer polls the driver, which reports progress, completion,
 * failure or cancellation through the callbacks wired in the constructor. A finished draft enables
 * copying and inserting, and inserting passes it to the window's callback. Closing goes through
 * done, which closes the driver first.
 */
#include "numbra/ui_qt/draft_dialog.h"

#include <cmath>
#include <filesystem>

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <fmt/format.h>

#include "numbra/audio/front/uihelpers.h"
#include "numbra/config/config.h"
#include "numbra/support/text.h"
#include "numbra/ui_qt/dialog_parts.h"
#include "numbra/ui_qt/focus_return.h"
#include "numbra/ui_qt/guard.h"
#include "numbra/ui_qt/prompts.h"
#include "numbra/ui_qt/text_columns.h"
#include "numbra/ui_qt/screen_fit.h"
#include "numbra/ui_qt/theme/theme.h"

namespace numbra::ui_qt {

// poll_on and poll_off dereference _poll_timer, which is only created later in the body; the first
// job, and so the first poll_on, comes from start() at the end, once the timer exists.
DraftDialog::DraftDialog(QWidget* parent, std::string path, Options options)
    : QDialog(parent),
      _path(std::move(path)),
      _opts(std::move(options)),
      _jobs({.poll_on = [this] { _poll_timer->start(); },
             .poll_off = [this] { _poll_timer->stop(); },
             .progress = [this](const audio::Progress& m) { _on_progress(m); },
             .done = [this](const audio::DraftDone& m) { _on_done(m); },
             .failed = [this](const audio::Failed& m) { _on_failed(m); },
             .cancelled = [this](const audio::Cancelled& m) { _on_cancelled(m); }}) {
  give_focus_back_on_close(this);
  _audio_prefs = audio_prefs();
  _engines = audio::available_engine_choices();
  setWindowTitle(qs(fmt::format("生成简谱初稿 — {}", std::filesystem::path(_path).filename().string())));
  setMinimumSize(640, 640);
  fit_to_screen(*this, {680, 700});
  _poll_timer = new QTimer(this);
  _poll_timer->setInterval(audio::POLL_MS);
  connect(_poll_timer, &QTimer::timeout, this, guarded([this] { _jobs.poll(); }));
  // _initial_choices sets indexes on the combo boxes that _build creates, so it must run after it.
  _build();
  _initial_choices();
  apply_theme(static_cast<QWidget&>(*this), _opts.theme_id);
  // Generation begins as soon as the dialog is built, using the restored choices.
  start();
}

DraftDialog::~DraftDialog() = default;

void DraftDialog::_build() {
  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(14, 12, 14, 12);
  root->setSpacing(10);

  auto* box = new QGroupBox(QStringLiteral("初稿选项"));
  QFormLayout* form = group_form(box);
  _engine_box = new QComboBox;
  // Each engine item shows its label and carries its id as data; _initial_choices matches stored
  // ids against that data and _draft_options reads it back.
  for (const auto& [label, id] : _engines) _engine_box->addItem(qs(label), qs(id));
  _grid_box = new QComboBox;
  for (const char* g : audio::GRID_LABELS) _grid_box->addItem(qs(g));
  _range_box = new QComboBox;
  const std::vector<std::string> labels = audio::range_labels();
  // Labels are indexed in step with RANGE_KEYS; at() throws if range_labels returns fewer entries
  // than there are keys.
  for (std::size_t i = 0; i < audio::RANGE_KEYS.size(); ++i)
    _range_box->addItem(qs(labels.at(i)), qs(audio::RANGE_KEYS[i]));
  _measures_box = new QComboBox;
  for (const char* m : audio::MEASURE_CHOICES) _measures_box->addItem(qs(m));
  _shift_box = new QComboBox;
  for (std::size_t i = 0; i < audio::BEAT_SHIFT_VALUES.size(); ++i)
    _shift_box->addItem(qs(audio::BEAT_SHIFT_LABELS[i]), audio::BEAT_SHIFT_VALUES[i]);
  form->addRow(QStringLiteral("引擎"), _engine_box);
  form->addRow(QStringLiteral("量化网格"), _grid_box);
  form->addRow(QStringLiteral("音区"), _range_box);
  form->addRow(QStringLiteral("每行小节"), _measures_box);
  form->addRow(QStringLiteral("小节线相位"), _shift_box);
  root->addWidget(box);

  const ProgressBlock progress = add_progress_block(root, QStringLiteral("准备生成…"));
  // The comma operator assigns both members of the block in one statement.
  _phase_label = progress.phase, _progress = progress.bar;

  _preview = new QPlainTextEdit;
  _preview->setObjectName("DraftPreview");
  _preview->setReadOnly(true);
  _preview->setLineWrapMode(QPlainTextEdit::NoWrap);
  root->addWidget(_preview, 1);
  _stats_label = hint_label();
  _stats_label->setWordWrap(true);
  root->addWidget(_stats_label);
  _warn_label = new QLabel;
  _warn_label->setObjectName("WarnLabel");
  _warn_label->setWordWrap(true);
  root->addWidget(_warn_label);

  auto* bottom = new QHBoxLayout;
  _btn_regenerate = new QPushButton(QStringLiteral("重新生成"));
  _btn_copy = new QPushButton(QStringLiteral("复制文本"));
  _btn_copy->setEnabled(false);
  _btn_close = new QPushButton(QStringLiteral("关闭"));
  _btn_insert = new QPushButton(QStringLiteral("新建曲谱并插入"));
  _btn_insert->setObjectName("PrimaryButton");
  _btn_insert->setEnabled(false);
  // With auto-default off, a focused button never becomes the default that Enter presses.
  for (QPushButton* b : {_btn_regenerate, _btn_copy, _btn_close, _btn_insert}) b->setAutoDefault(false);
  bottom->addWidget(_btn_regenerate);
  bottom->addWidget(_btn_copy);
  bottom->addStretch(1);
  bottom->addWidget(_btn_close);
  bottom->addWidget(_btn_insert);
  root->addLayout(bottom);

  connect(_btn_regenerate, &QPushButton::clicked, this, guarded([this](bool) { start(); }));
  connect(_btn_copy, &QPushButton::clicked, this, guarded([this](bool) { _copy_text(); }));
  connect(_btn_close, &QPushButton::clicked, this, guarded([this](bool) { close(); }));
  connect(_btn_insert, &QPushButton::clicked, this, guarded([this](bool) { _insert(); }));
}

void DraftDialog::_initial_choices() {
  const app::Json& p = _audio_prefs;
  // A missing or non-string engine looks up an empty id; findData then returns -1 and the first
  // engine is chosen.
  const int engine = _engine_box->findData(qs(app::member(p, "engine").is_string()
                                                  ? app::member(p, "engine").get<std::string>()
                                                  : std::string()));
  _engine_box->setCurrentIndex(engine >= 0 ? engine : 0);
  const auto grid = app::to_float(app::member(p, "grid"));
  // Only a stored grid of exactly 0.25 selects the second entry; any other value, or none, selects
  // the first.
  _grid_box->setCurrentIndex(grid && *grid == 0.25 ? 1 : 0);
  const app::Json& range = app::member(p, "range");
  const int r = range.is_string() ? _range_box->findData(qs(range.get<std::string>())) : -1;
  _range_box->setCurrentIndex(r >= 0 ? r : 0);
  const auto measures = app::to_float(app::member(p, "measures_per_line"));
  // A stored 6.0 is looked up as "6" and a missing value as "4"; text that is not among the
  // choices falls back to index 1.
  const int m = _measures_box->findText(QString::number(measures ? static_cast<int>(*measures) : 4));
  _measures_box->setCurrentIndex(m >= 0 ? m : 1);
  // A missing shift counts as 0.0.
  const double shift = app::to_float(app::member(p, "beat_shift")).value_or(0.0);
  _shift_box->setCurrentIndex(0);
  // Values are matched within 1e-6, so a stored 0.5 selects the item whose data is 0.5; the last
  // match wins, and with no match index 0 stays.
  for (int i = 0; i < _shift_box->count(); ++i)
    if (std::fabs(_shift_box->itemData(i).toDouble() - shift) < 1e-6) _shift_box->setCurrentIndex(i);
}

double DraftDialog::_beat_shift() const {
  // An empty box has index -1, which yields no shift.
  return _shift_box->currentIndex() >= 0 ? _shift_box->currentData().toDouble() : 0.0;
}

audio::DraftOptions DraftDialog::_draft_options() const {
  // Options prepared by the analysis dialog are used as they are; otherwise they are derived from
  // the path, engines, preferences and any analysis.
  audio::DraftOptions base = _opts.options ? *_opts.options : [&] {
    audio::DraftDialogInput input;
    if (_opts.analysis) input.analysis.emplace(*_opts.analysis);
    input.path = _path;
    input.engines = _engines;
    input.preferences = _audio_prefs;
    return audio::draft_options(input);
  }();
  // A bpm of 0 falls back to 120. At 100 BPM a beat lasts 0.6 s, so with a downbeat at 1.2 s a
  // shift of 0.5 beats moves it to 1.5 s.
  const double seconds_per_beat = 60.0 / (base.bpm() != 0 ? base.bpm() : 120);
  const double downbeat = (_opts.analysis ? _opts.analysis->downbeat_seconds : 0.0) + _beat_shift() * seconds_per_beat;
  const QVariant engine_data = _engine_box->currentData();
  // An item without data falls back to its visible text.
  const std::string engine = engine_data.isValid() ? ss(engine_data.toString()) : ss(_engine_box->currentText());
  double grid = 0.5;
  // The grid label is mapped to beats; a label not found in GRID_CHOICES leaves 0.5.
  for (const auto& [label, beats] : audio::GRID_CHOICES)
    if (ss(_grid_box->currentText()) == label) grid = beats;
  const std::string range = ss(_range_box->currentData().toString());
  const std::string measures_text = ss(_measures_box->currentText());
  // Empty measures text means four measures per line.
  const int measures = measures_text.empty() ? 4 : std::stoi(measures_text);
  return base.with_changes([&](audio::DraftFields& f) {
    f.engine = engine;
    f.grid = grid;
    f.range = range;
    f.measures_per_line = measures;
    f.downbeat_sec = downbeat;
  });
}

void DraftDialog::start() {
  // Does nothing while the driver reports that it cannot start a job.
  if (!_jobs.can_start()) return;
  const audio::DraftOptions options = _draft_options();
  // The chosen values are saved before generating, so the next dialog opens on them.
  update_audio_prefs({{"grid", options.grid()},
                      {"range", options.range()},
                      {"engine", options.engine()},
                      {"measures_per_line", options.measures_per_line()},
                      {"beat_shift", _beat_shift()}});
  // Clearing the draft makes draft() report none during generation, and _copy_text and _insert
  // return early.
  _draft.reset();
  _preview->clear();
  _stats_label->clear();
  _warn_label->clear();
  _progress->setValue(0);
  _phase_label->setText(QStringLiteral("生成中…"));
  _btn_insert->setEnabled(false);
  // Restores the label that an earlier insert changed to "已插入".
  _btn_insert->setText(QStringLiteral("新建曲谱并插入"));
  _btn_copy->setEnabled(false);

  _jobs.start(std::make_unique<audio::DraftJob>(
      _path, audio::DraftJob::Params{.options = options, .parse_fn = [](const std::string& text) {
                                       (void)audio::parse_draft_text(text);
                                     }}));
  _status("正在生成简谱初稿…");
}

void DraftDialog::_on_progress(const audio::Progress& m) {
  // The fraction runs from 0 to 1: 0.42 shows "42%" and sets the bar to 420 of its 1000.
  _phase_label->setText(qs(fmt::format("{} {}%", m.phase, static_cast<int>(m.fraction * 100))));
  _progress->setValue(static_cast<int>(m.fraction * 1000));
}

void DraftDialog::_on_done(const audio::DraftDone& m) {
  _draft = m.draft;
  const audio::NumbraDraft& d = *_draft;
  _progress->setValue(1000);
  _preview->setPlainText(qs(d.text));
  std::string meta = fmt::format("曲调 {} · {} · {} BPM · {}", d.key, d.time_signature, d.bpm,
                                 text::strip(ss(_engine_box->currentText())));
  // The segment is shown when it starts after zero or has an end; a missing end is printed as 0.
  if (d.start_seconds != 0 || d.end_seconds)
    meta += fmt::format(" · 片段 {}–{}", audio::format_duration(d.start_seconds),
                        audio::format_duration(d.end_seconds.value_or(0.0)));
  // glued_numbers keeps each count with its unit and each span whole when the line wraps.
  _stats_label->setText(glued_numbers(qs(fmt::format("{} ｜ {}", audio::draft_summary_text(d, m.elapsed), meta))));
  std::vector<std::string> lines;
  // At most the first three warnings are listed.
  for (std::size_t i = 0; i < d.warnings.size() && i < 3; ++i) lines.push_back("· " + d.warnings[i]);
  _warn_label->setText(qs(text::join(lines, "\n")));
  _phase_label->setText(qs(fmt::format("生成完成 · 用时 {:.1f} 秒", m.elapsed)));
  _btn_insert->setEnabled(true);
  _btn_copy->setEnabled(true);
  _status("初稿已生成，预览确认后可插入新标签页");
}

void DraftDialog::_on_failed(const audio::Failed& m) {
  // An empty message falls back to a generic failure text.
  const std::string text = m.message.empty() ? std::string("生成失败") : m.message;
  _phase_label->setText(qs(text));
  _warn_label->setText(qs(text));
  _progress->setValue(0);
  _status(fmt::format("生成简谱初稿失败：{}", text), true);
}

void DraftDialog::_on_cancelled(const audio::Cancelled& m) {
  _phase_label->setText(qs(fmt::format("已取消（{}）", m.phase)));
}

void DraftDialog::_insert() {
  // Needs both a finished draft and an insert callback.
  if (!_draft || !_opts.on_insert) return;
  bool opened = false;
  try {
    // An exception from the callback shows a warning and leaves the button enabled.
    opened = _opts.on_insert(*_draft);
  } catch (const std::exception& e) {
    show_warning("插入失败", e.what());
    return;
  }
  // A false return also leaves the button enabled, so the insert can be retried.
  if (!opened) return;
  _btn_insert->setEnabled(false);
  // The shorter label keeps the width, so "关闭" beside it does not slide under the pointer.
  _btn_insert->setMinimumWidth(_btn_insert->width());
  _btn_insert->setText(QStringLiteral("已插入"));
}

void DraftDialog::_copy_text() {
  if (!_draft) return;
  QApplication::clipboard()->setText(qs(_draft->text));
  _status("初稿文本已复制到剪贴板");
}

void DraftDialog::_status(const std::string& message, bool error) {
  shell::send_status(_opts.on_status, message, error);
}

void DraftDialog::done(int result) {
  // The dialog is deleted only when closing the driver returns true; QDialog::done runs either
  // way.
  if (_jobs.close()) deleteLater();
  QDialog::done(result);
}

}  // namespace numbra::ui_qt
