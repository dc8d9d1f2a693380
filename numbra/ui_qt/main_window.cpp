/*
 * Builds the main window: a header, a sidebar of score fields and page settings, and a workspace
 * whose editor and preview panes are arranged by a WorkspaceLayout. It wires these to helper
 * objects (note edits, audio line, play controls, document and file flows) through Host structs of
 * callbacks into this window. Edits in the editor or sidebar go through _user_changed_score, the
 * window title and a debounced single-shot timer. The timer submits a request to a refresh worker,
 * whose result is posted back to this thread and applied by _apply_preview_refresh; _refresh_now
 * does the same work at once on this thread. Commands are registered by id in _commands, bound to
 * menu actions and header buttons, and run through the registry.
 */
#include "numbra/ui_qt/main_window.h"

#include <algorithm>

#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDragEnterEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QFocusEvent>
#include <QFormLayout>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QPushButton>
#include <QScrollArea>
#include <QSplitter>
#include <QStatusBar>
#include <QTabBar>
#include <QTimer>
#include <QToolButton>
#include <QTextBlock>
#include <QTextDocument>
#include <QVBoxLayout>

#include "numbra/audio/audio.h"
#include "numbra/config/config.h"
#include "numbra/engrave/layout.h"
#include "numbra/score/model.h"
#include "numbra/shell/commands.h"
#include "numbra/shell/editor.h"
#include "numbra/shell/export.h"
#include "numbra/shell/refresh.h"
#include "numbra/shell/refresh_worker.h"
#include "numbra/shell/texts.h"
#include "numbra/shell/zoom.h"
#include "numbra/support/text.h"
#include "numbra/ui_qt/audio_line.h"
#include "numbra/ui_qt/elided_label.h"
#include "numbra/ui_qt/guard.h"
#include "numbra/score/scorefile.h"
#include "numbra/ui_qt/focus_return.h"
#include "numbra/ui_qt/insert_bar.h"
#include "numbra/ui_qt/note_edits.h"
#include "numbra/ui_qt/play_bar.h"
#include "numbra/ui_qt/preview_view.h"
#include "numbra/ui_qt/prompts.h"
#include "numbra/ui_qt/score_editor.h"
#include "numbra/ui_qt/score_play_controls.h"
#include "numbra/ui_qt/segment_bar.h"
#include "numbra/ui_qt/sidebar_fit.h"
#include "numbra/ui_qt/text_columns.h"
#include "numbra/ui_qt/theme/icons.h"
#include "numbra/ui_qt/screen_fit.h"
#include "numbra/ui_qt/theme/theme.h"
#include "numbra/ui_qt/workspace.h"
#include "numbra/ui_qt/workspace_layout.h"

namespace numbra::ui_qt {

namespace {

// True only for an id among UI_THEMES' keys.
bool is_ui_theme(std::string_view id) {
  return std::any_of(UI_THEMES.begin(), UI_THEMES.end(), [&](const auto& t) { return t.first == id; });
}

// The sidebar's three groups fit an 800-px screen without scrolling, also framed by a
// window manager and in the taller Chinese UI face: rows 4 px apart, the inspector's 3.
QFormLayout* group_form(QGroupBox* box, bool tight_rows) {
  // The top margin of 12 is larger than the others.
  auto* form = new QFormLayout(box);
  form->setContentsMargins(8, 12, 8, 8);
  form->setVerticalSpacing(tight_rows ? 4 : 3);
  return form;
}

// Text-only combos are restored by their text, valued ones by their stored value; a value
// that matches no item leaves the fallback index.
void select_text(QComboBox* box, std::string_view text) {
  const int i = box->findText(qs(text));
  if (i >= 0) box->setCurrentIndex(i);
}

// Unlike select_text, an unmatched value still moves the box, to the fallback index: density falls
// back to its second item, the other valued boxes to their first.
void select_data(QComboBox* box, std::string_view value, int fallback) {
  const int i = box->findData(qs(value));
  box->setCurrentIndex(i >= 0 ? i : fallback);
}

// A box whose drop-down list is made when it first opens. Qt makes the list, a window with
// a view, its scroll bars and scrollers, as soon as the box's font or style changes, to pass
// them on; the style sheet changes both for each box at start, and every list was then styled
// and polished with the window. Made later, the list takes the style as it is then; the font
// is handed on as a change would have. Once the box has been measured, or has a list, changes
// take Qt's own way, which also drops the measured size.
class ListOnOpenComboBox final : public QComboBox {
 public:
  QSize sizeHint() const override {
    // Any size query marks the box measured; from then on font and style changes take QComboBox's
    // own handling.
    _measured = true;
    return QComboBox::sizeHint();
  }
  QSize minimumSizeHint() const override {
    _measured = true;
    return QComboBox::minimumSizeHint();
  }
  void showPopup() override {
    // Only when no list exists yet: the list takes the box's current font here, the one the
    // skipped changes did not pass on.
    if (!has_list()) view()->window()->setFont(font());
    QComboBox::showPopup();
  }

 protected:
  void changeEvent(QEvent* event) override {
    const bool restyled = event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange;
    // The base handler is skipped only for a non-editable box that has no list and has not been
    // measured; every other case goes to QComboBox.
    if (restyled && !_measured && !isEditable() && !has_list())
      QWidget::changeEvent(event);  // not QComboBox's, which would make the list
    else
      QComboBox::changeEvent(event);
  }

 private:
  // findChild searches recursively, so a view inside the popup's container also counts as a list.
  bool has_list() const { return findChild<QAbstractItemView*>() != nullptr; }
  // Mutable because the const size hints set it.
  mutable bool _measured = false;
};

std::string data_or(const QComboBox* box, std::string_view fallback) {
  const QVariant v = box->currentData();
  // Item data that is missing or empty gives the fallback, so callers always get an id string.
  return v.isValid() && !v.toString().isEmpty() ? ss(v.toString()) : std::string(fallback);
}

}  // namespace

MainWindow::MainWindow(std::string_view theme_id, QWidget* parent) : QMainWindow(parent) {
  // The saved theme decides; the argument only matters when nothing valid is saved.
  _theme_id = is_ui_theme(theme_id) ? std::string(theme_id) : std::string(DEFAULT_UI_THEME);
  // Read here because the constructor's later code, such as _docs->start, is handed this value.
  _settings_unreadable = settings_unreadable();  // before a save sets the file aside
  _prefs = app::AppPrefs::from_json(app::load_app_settings());
  _theme_id = _prefs.ui_theme;

  app::ScorePlayService::Options play_options;
  play_options.volume = _prefs.play_volume;
  // An empty saved timbre becomes "auto".
  play_options.timbre = _prefs.play_timbre.empty() ? std::string("auto") : _prefs.play_timbre;
  ScorePlayControls::Host play_host;
  // These callbacks capture this and reach _segment_bar, _note_edits, _workspace and widgets made
  // later in this constructor; none may run before those exist.
  play_host.status = [this](const std::string& message, bool error) { _set_status(message, error); };
  play_host.icon = [this](std::string_view name, std::string_view color_key) { return _icon(name, color_key); };
  play_host.annotation_mode = [this] { return _current_annotation_mode(); };
  play_host.preview_is_main = [this] { return _preview_is_main(); };
  play_host.stop_segment = [this] { _segment_bar->stop_for_score(); };
  play_host.save_prefs = [this] { _save_prefs(); };
  play_host.save_prefs_later = [this] { _workspace->schedule_layout_save(); };
  play_host.insert_at_cursor = [this](const std::string& text) { _note_edits->insert_snippet(text); };
  play_host.insert_after_note = [this](const Note& note, const std::string& text) {
    // The cursor goes right behind the note's head and tail, then the text follows it.
    _note_edits->collapse_editor_selection_after_note(note);
    _editor->insert_snippet(qs(text));
    _refresh_now();
  };
  play_host.catch_up = [this] { return _catch_up_preview(); };
  // Made before the panes: _build_editor_pane takes the pad dock's slot and _build_preview_pane
  // its bar.
  _score_play = std::make_unique<ScorePlayControls>(std::move(play_host), std::move(play_options), this);

  setAcceptDrops(true);
  // Installed on the application, so eventFilter sees every object's events: the pad's keys,
  // shortcut overrides and drags over dialogs. closeEvent and the destructor remove it.
  if (qApp) qApp->installEventFilter(this);

  setWindowTitle(QStringLiteral("未命名 — Vellastro"));
  setMinimumSize(960, 640);
  fit_to_screen(*this, {1280, 800});

  _preview_timer = new QTimer(this);
  _preview_timer->setSingleShot(true);
  // Precise: a coarse timer of this length may fire up to 14 ms late, which the user sees as
  // a preview that lags the debounce.
  _preview_timer->setTimerType(Qt::PreciseTimer);
  // Each _schedule_preview restarts this single-shot timer, so a burst of edits yields one
  // refresh, DEBOUNCE_MS after the last one.
  _preview_timer->setInterval(app::DEBOUNCE_MS);
  connect(_preview_timer, &QTimer::timeout, this, guarded([this] { _start_preview_refresh(); }));
  // The worker only posts a wake-up; the result is applied here, on the window's thread.
  _refresh_worker = std::make_unique<shell::RefreshWorker>([this] {
    // Queued with this window as context, so the guarded callable runs later on this window's
    // thread, from its event loop.
    QMetaObject::invokeMethod(this, guarded([this] { _land_preview_refresh(); }), Qt::QueuedConnection);
  });
  _autosave_timer = new QTimer(this);
  _autosave_timer->setInterval(app::AUTOSAVE_INTERVAL_MS);
  // Each tick hands the work to the document flows.
  connect(_autosave_timer, &QTimer::timeout, this, guarded([this] { _autosave_tick(); }));
  WorkspaceLayout::Host workspace_host;
  workspace_host.status = [this](const std::string& text) { _set_status(text); };
  workspace_host.save_prefs = [this] { _save_prefs(); };
  _workspace = std::make_unique<WorkspaceLayout>(std::move(workspace_host));

  // Order matters: note edits and the audio line exist before _build_ui, whose panes and header
  // use them, and _build_menus comes after the flows and _register_commands, so every action it
  // makes binds to a command with its handler in place.
  _build_note_edits();
  _build_audio_line();
  _build_ui();
  _build_file_flows();
  _build_document_flows();
  _register_commands();
  _build_menus();
  _score_play->wire(_preview);  // play controls and key-map pad
  _segment_bar->refresh_icons();
  _segment_bar->update_bar();
  keep_focus_on_click(this);
  // Once, over the finished widget tree, and before the draft question can show.
  _apply_theme_id(_theme_id);

  // Started after the theme and the widgets, with the settings' readability taken before any save.
  _docs->start(_settings_unreadable);
  _rebuild_tabs();
  // Queues the first preview through the debounce timer, not at once.
  _schedule_preview();
  _update_window_title();
  _render_status_chips();
  // The first keys go to the score, not to the first button in the tab order.
  if (_preview_is_main())
    _preview->setFocus(Qt::OtherFocusReason);
  else
    _editor->setFocus(Qt::OtherFocusReason);

  // Autosave starts only after the documents are started.
  _autosave_timer->start();
  // Ctrl+C, a logout or `kill` ends the process from its signal watcher: the drafts are
  // written here on the window's thread first, or from the kept copy while it is busy.
  _end_work = std::make_unique<ending::EndWork>(
      [this] {
        QMetaObject::invokeMethod(
            this,
            [this] {
              // begin and done bracket the draft write so the ending waits for it; the barrier
              // keeps an exception from skipping done.
              if (_end_work) _end_work->begin();
              barrier([&] { _write_drafts_before_ending(); });
              if (_end_work) _end_work->done();
            },
            Qt::QueuedConnection);
      },
      [this] { _draft.write_copy(); });
}

// Called only from the queued end handler above, inside its barrier.
void MainWindow::_write_drafts_before_ending() { _docs->write_draft_now(); }

// Before the panes, which take its insert bar.
void MainWindow::_build_note_edits() {
  NoteEdits::Host host;
  // The editor and preview are handed out by reference at call time; both are made later in
  // _build_ui, so these callbacks must not run before then.
  host.editor = [this]() -> ScoreEditor& { return *_editor; };
  host.preview = [this]() -> PreviewView& { return *_preview; };
  host.catch_up = [this] { return _catch_up_preview(); };
  host.refresh_now = [this] { _refresh_now(); };
  host.show_in_inspector = [this](const Note* note) { _update_note_inspector(note); };
  host.status = [this](const std::string& message, bool error) { _set_status(message, error); };
  host.update_title = [this] { _update_window_title(); };
  host.refocus_after_insert = [this] { _workspace->maybe_refocus_preview_after_insert(); };
  host.advance_after_edit = [this] { return _advance_chk->isChecked(); };
  host.time_signature_text = [this] { return _time_box->currentText().toStdString(); };
  // Sets both flags together: while NoteEdits rewrites the text, text changes are not taken as
  // user edits and cursor moves do not reselect in the preview.
  host.rewriting = [this](bool on) { _suppress_modified = _syncing_editor = on; };
  _note_edits = new NoteEdits(std::move(host), this);
}

NoteEdits& MainWindow::note_edits() const { return *_note_edits; }

MainWindow::~MainWindow() {
  _end_work.reset();  // an end from now on no longer waits for this window
  _refresh_worker.reset();  // joined while the window it posts to is whole
  // Removed before the members go, so no application event reaches a window being torn down.
  if (qApp) qApp->removeEventFilter(this);
  // The widgets go after the members (the QWidget base deletes them last), and going they
  // still emit (a focus-out, a timer's last word): none may reach the half-destroyed window.
  for (QObject* child : findChildren<QObject*>()) QObject::disconnect(child, nullptr, this, nullptr);
}

AudioLine& MainWindow::audio_line() const { return *_audio_line; }

void MainWindow::_build_audio_line() {
  AudioLine::Host host;
  host.theme_id = [this] { return _theme_id; };
  host.status = [this](const std::string& message, bool error) { _set_status(message, error); };
  host.action = [this](QMenu* menu, std::string_view command_id, const std::string& icon_name) {
    return _act(menu, command_id, icon_name);
  };
  host.dirty = [this] { return _is_dirty(); };
  // Hands out the sidebar's fields at call time; they exist only once _build_sidebar has run.
  host.header = [this] { return AudioLine::HeaderFields{_title_edit, _key_edit, _time_box, _bpm_edit}; };
  // After the header is filled in, the title and the preview follow as they would after an edit.
  host.header_filled = [this] {
    _update_window_title();
    _schedule_preview();
  };
  host.can_open_more = [this] { return _store.can_open_more(); };
  host.open_as_tab = [this](const app::DocumentPtr& doc) { _open_as_tab(doc); };
  _audio_line = std::make_unique<AudioLine>(std::move(host), this);
}

void MainWindow::_open_as_tab(const app::DocumentPtr& doc) { _docs->append(doc); }

// ---- build ------------------------------------------------------------------------------

void MainWindow::_build_ui() {
  auto* central = new QWidget;
  auto* box = new QVBoxLayout(central);
  box->setContentsMargins(0, 0, 0, 0);
  // The header keeps its own height; the workspace gets stretch 1 and all the rest.
  box->setSpacing(0);
  box->addWidget(_build_header());
  box->addWidget(_build_workspace(), 1);
  setCentralWidget(central);
  // After setCentralWidget, so the status bar widgets sit beside a finished central area.
  _build_status_bar();
}

QFrame* MainWindow::_build_header() {
  auto* header = new QFrame;
  header->setObjectName("Header");
  auto* row = new QHBoxLayout(header);
  row->setContentsMargins(16, 10, 16, 10);
  auto* brand = new QLabel(WINDOW_TITLE_MARK);
  brand->setObjectName("BrandLabel");
  row->addWidget(brand);
  row->addSpacing(16);
  _file_title = new ElidedLabel(qs(shell::UNTITLED_SCORE_NAME));  // a long name never pushes the buttons away
  _file_title->setObjectName("FileTitle");
  row->addWidget(_file_title, 1);
  _btn_save = new QPushButton(QStringLiteral("保存"));
  _btn_export = new QPushButton(QStringLiteral("导出"));
  _btn_export->setObjectName("PrimaryButton");
  _btn_preview = new QPushButton(QStringLiteral("预览"));
  for (QPushButton* b : {_btn_save, _btn_export, _btn_preview}) row->addWidget(b);
  // Buttons run their commands by id, and their enabled state is bound to those commands in
  // _register_commands.
  connect(_btn_save, &QPushButton::clicked, this, guarded([this](bool) { _commands.run("save_score"); }));
  connect(_btn_export, &QPushButton::clicked, this, guarded([this](bool) { _commands.run("export_images"); }));
  connect(_btn_preview, &QPushButton::clicked, this, guarded([this](bool) { _commands.run("refresh_preview"); }));
  return header;
}

QFrame* MainWindow::_build_sidebar() {
  _sidebar = new QFrame;
  _sidebar->setObjectName("Sidebar");
  // A fixed width, so the panes take every change in the window's width.
  _sidebar->setFixedWidth(240);
  auto* outer = new QVBoxLayout(_sidebar);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* scroll = new QScrollArea;
  scroll->setObjectName("SidebarScroll");
  // The body follows the scroll area's width, and with no horizontal scroll bar the rows are laid
  // out to fit it.
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  outer->addWidget(scroll);
  auto* body = new QWidget;
  body->setObjectName("SidebarBody");
  auto* column = new QVBoxLayout(body);
  column->setContentsMargins(12, 12, 12, 12);
  column->setSpacing(8);
  scroll->setWidget(body);

  auto* meta = new QGroupBox(QStringLiteral("曲谱信息"));
  auto* meta_form = group_form(meta, true);
  _title_edit = new QLineEdit(QStringLiteral("未命名"));
  _key_edit = new QLineEdit;
  _time_box = new ListOnOpenComboBox;
  _time_box->setEditable(false);
  // A blank first item, so the time signature can be left unset; loading falls back to this index
  // 0 when a text matches no item.
  _time_box->addItem(QString());
  for (const char* ts : TIME_SIGNATURES) _time_box->addItem(QString::fromUtf8(ts));
  _bpm_edit = new QLineEdit;
  _bpm_edit->setMaximumWidth(72);
  _bpm_edit->setToolTip(QStringLiteral("整首的速度。留空时，谱面中的『速度:』『渐慢:』行生效（从该行之后的谱行起换速）"));
  meta_form->addRow(QStringLiteral("曲名"), _title_edit);
  meta_form->addRow(QStringLiteral("调性"), _key_edit);
  meta_form->addRow(QStringLiteral("拍号"), _time_box);
  meta_form->addRow(QStringLiteral("BPM"), _bpm_edit);
  column->addWidget(meta);

  auto* page = new QGroupBox(QStringLiteral("页面设置"));
  auto* page_form = group_form(page, true);
  _theme_box = new ListOnOpenComboBox;
  // The theme and page boxes carry no data: they are restored and read by their text.
  for (const auto& [name, colours] : THEMES) _theme_box->addItem(qs(name));
  _page_box = new ListOnOpenComboBox;
  for (const PagePreset& preset : PAGE_PRESETS) _page_box->addItem(qs(preset.name));
  _page_mode_box = new ListOnOpenComboBox;
  for (const NamedText& m : PAGE_MODE_LABELS) _page_mode_box->addItem(qs(m.text), qs(m.name));
  _density_box = new ListOnOpenComboBox;
  for (const NamedText& d : DENSITY_LABELS) _density_box->addItem(qs(d.text), qs(d.name));
  _annotation_mode_box = new ListOnOpenComboBox;
  for (const NamedText& a : ANNOTATION_MODE_LABELS) _annotation_mode_box->addItem(qs(a.text), qs(a.name));
  _harmonica_kind_box = new ListOnOpenComboBox;
  for (const NamedText& k : HARMONICA_KIND_LABELS) _harmonica_kind_box->addItem(qs(k.text), qs(k.name));
  _zoom_box = new ListOnOpenComboBox;
  // The zoom box is restored by its label, and _zoom parses the label back.
  for (std::string_view z : app::ZOOM_PRESETS) _zoom_box->addItem(qs(z));

  select_text(_theme_box, _prefs.theme);
  select_text(_page_box, _prefs.page);
  // These only set the boxes; no signal is connected yet, so nothing is saved or scheduled.
  select_data(_page_mode_box, _prefs.page_mode, 0);
  select_data(_density_box, _prefs.density, 1);
  select_data(_annotation_mode_box, _prefs.annotation_mode, 0);
  select_data(_harmonica_kind_box, _prefs.harmonica_kind, 0);
  select_text(_zoom_box, shell::zoom_label(_prefs.zoom));

  page_form->addRow(QStringLiteral("谱面"), _theme_box);
  page_form->addRow(QStringLiteral("页面"), _page_box);
  page_form->addRow(QStringLiteral("版式"), _page_mode_box);
  page_form->addRow(QStringLiteral("密度"), _density_box);
  page_form->addRow(QStringLiteral("类型"), _annotation_mode_box);
  _harmonica_kind_label = new QLabel(QStringLiteral("琴型"));
  page_form->addRow(_harmonica_kind_label, _harmonica_kind_box);
  page_form->addRow(QStringLiteral("缩放"), _zoom_box);
  column->addWidget(page);
  // Here the sidebar fit is not yet made and the pad's slot not yet built, so only the kind row
  // changes; the null check below and the dock's own check skip the rest.
  _sync_harmonica_kind_visibility();

  auto* note = new QGroupBox(QStringLiteral("当前音"));
  auto* note_form = group_form(note, false);
  const std::pair<const char*, const char*> rows[] = {
      {"degree", "音级"}, {"octave", "八度"}, {"duration", "时值"}, {"sharp", "#"}, {"lyric", "歌词"}};
  for (const auto& [key, label] : rows) {
    auto* value = new QLabel(QStringLiteral("—"));
    value->setObjectName("HintLabel");
    // The keys are matched against note_inspector_snapshot's items; an item without a label here
    // is ignored.
    _inspector_labels[key] = value;
    note_form->addRow(QString::fromUtf8(label), value);
  }
  _advance_chk = new QCheckBox(QStringLiteral("改音后前进"));
  _advance_chk->setToolTip(QStringLiteral(
      "开启后：预览里用数字键或 ↑↓ 改音成功，会自动选中下一音。关闭时也可按 Ctrl+数字 临时前进一次。"));
  _advance_chk->setChecked(_prefs.preview_advance_after_edit);
  note_form->addRow(_advance_chk);
  column->addWidget(note);
  column->addStretch(1);
  // Hands all three forms over, so the fit can adjust their rows together.
  _sidebar_fit = new SidebarFit(scroll, column, {meta_form, page_form, note_form});

  _wire_sidebar();
  return _sidebar;
}

// Connected only after every initial value is in place, so that restoring the preferences
// neither saves them again nor schedules a preview.
void MainWindow::_wire_sidebar() {
  for (QLineEdit* edit : {_title_edit, _key_edit, _bpm_edit})
    connect(edit, &QLineEdit::textChanged, this, guarded([this](const QString&) { _on_meta_changed(); }));
  connect(_time_box, &QComboBox::currentTextChanged, this, guarded([this](const QString&) { _on_meta_changed(); }));
  for (QComboBox* box : {_theme_box, _page_box, _page_mode_box, _density_box, _annotation_mode_box,
                         _harmonica_kind_box, _zoom_box})
    connect(box, &QComboBox::currentIndexChanged, this, guarded([this, box](int) { _on_prefs_changed(box); }));
  // Qt calls slots in connection order, so a mode change is saved and previewed first, then the
  // kind row and pad are shown or hidden.
  connect(_annotation_mode_box, &QComboBox::currentIndexChanged, this,
          guarded([this](int) { _sync_harmonica_kind_visibility(); }));
  connect(_advance_chk, &QCheckBox::toggled, this, guarded([this](bool) { _on_prefs_changed(_advance_chk); }));
}

QFrame* MainWindow::_build_editor_pane() {
  _editor_pane = new QFrame;
  _editor_pane->setObjectName("EditorPane");
  auto* column = new QVBoxLayout(_editor_pane);
  column->setContentsMargins(12, 12, 8, 8);
  column->setSpacing(6);
  column->addWidget(_workspace->make_header(PANE_EDITOR, "实时解析 · 错误计入状态栏 · 自动保存"));

  _tab_bar = new QTabBar;
  _tab_bar->setDocumentMode(true);
  _tab_bar->setTabsClosable(true);
  _tab_bar->setExpanding(false);
  _tab_bar->setDrawBase(false);
  // Five tabs share the pane's width: long names end in "…" (whole in the tooltip).
  _tab_bar->setElideMode(Qt::ElideRight);
  _tab_bar->setUsesScrollButtons(true);
  // Switching tabs switches documents; _rebuild_tabs blocks this signal while it rebuilds.
  connect(_tab_bar, &QTabBar::currentChanged, this, guarded([this](int i) { _on_tab_changed(i); }));
  connect(_tab_bar, &QTabBar::tabCloseRequested, this, guarded([this](int i) { _close_tab_at(i); }));
  column->addWidget(_tab_bar);

  // The docked insert bar's place between the tabs and the editor.
  column->addWidget(_workspace->insert_bar_slot());

  _editor_split = new QSplitter(Qt::Vertical);
  _editor_split->setObjectName("EditorSplit");
  // Neither the editor nor the pad's slot can be dragged down to nothing.
  _editor_split->setChildrenCollapsible(false);
  _editor = new ScoreEditor;
  _editor->setPlaceholderText(QStringLiteral(
      "在此输入简谱正文…\n写法：1–7 · 0 休止 · # · ()/[] 或 ,/' 八度 · [Am] · - 延长 · _ 减时 · . 附点 · ~ 连音 · {} "
      "三连音 · ^ 倚音 · |: :| 反复"));
  connect(_editor->document(), &QTextDocument::contentsChange, this,
          guarded([this](int position, int, int added) { _on_contents_change(position + added); }));
  connect(_editor, &QPlainTextEdit::textChanged, this, guarded([this] { _on_text_changed(); }));
  connect(_editor, &QPlainTextEdit::cursorPositionChanged, this, guarded([this] { _on_editor_cursor_moved(); }));
  _editor->apply_ui_theme(_theme_id);
  _editor_split->addWidget(_editor);
  // The slot must be built before build() below, which hides it and filters its resizes.
  _editor_split->addWidget(_score_play->pad_dock().build_slot());  // the key-map pad's
  _editor_split->setStretchFactor(0, 5);
  _editor_split->setStretchFactor(1, 2);
  // A first split of 400 and 220, weighted 5 to 2 as the window grows.
  _editor_split->setSizes({400, 220});
  _score_play->pad_dock().build(_editor_split, _editor_pane, _score_play->volume());
  column->addWidget(_editor_split, 1);
  return _editor_pane;
}

QFrame* MainWindow::_build_preview_pane() {
  auto* pane = new QFrame;
  pane->setObjectName("PreviewPane");
  auto* column = new QVBoxLayout(pane);
  column->setContentsMargins(8, 8, 8, 8);
  column->setSpacing(6);
  PaneHeader* header = _workspace->make_header(PANE_PREVIEW);
  header->add_stretch();
  _btn_prev_page = new QPushButton(QStringLiteral("上一页"));
  _page_label = new QLabel;
  _page_label->setObjectName("HintLabel");
  _btn_next_page = new QPushButton(QStringLiteral("下一页"));
  _btn_prev_page->setEnabled(false);
  _btn_next_page->setEnabled(false);
  header->add_trailing(_btn_prev_page);
  header->add_trailing(_page_label);
  header->add_trailing(_btn_next_page);
  column->addWidget(header);
  _preview = new PreviewView(nullptr, &_commands);
  // Objects the view lets go of are collected in _retired and handed over with the next refresh
  // request.
  _preview->set_retire([this](std::shared_ptr<const void> gone) { _retire(std::move(gone)); });
  _preview->set_zoom(_prefs.zoom);
  column->addWidget(_preview, 1);
  // ---- play controls (begin)
  column->addWidget(_score_play->build_bar());
  column->addWidget(_build_play_bar());
  // ---- play controls (end)
  connect(_btn_prev_page, &QPushButton::clicked, this, guarded([this](bool) { _preview->step_page(-1); }));
  connect(_btn_next_page, &QPushButton::clicked, this, guarded([this](bool) { _preview->step_page(+1); }));
  connect(_preview, &PreviewView::noteSelected, this, guarded([this](const Note* n) { _on_preview_note_selected(n); }));
  connect(_preview, &PreviewView::pickedNoteGone, this, guarded([this] { _set_status(std::string(shell::NOTE_GONE)); }));
  connect(_preview, &PreviewView::pageChanged, this,
          guarded([this](int page, int total) { _on_preview_page_changed(page, total); }));
  connect(_preview, &PreviewView::zoomLabelChanged, this,
          guarded([this](const QString& label) { _on_preview_zoom_changed(ss(label)); }));
  connect(_preview, &PreviewView::focusChanged, this, guarded([this](bool f) { _on_preview_focus_changed(f); }));
  return pane;
}

QFrame* MainWindow::_build_play_bar() {
  SegmentPlayBar::Host host;
  // Null when there are no documents, or the active one has no play context or an empty index: the
  // segment bar then has nothing to play.
  host.active_context = [this]() -> const app::PlayContext* {
    if (_store.size() == 0) return nullptr;
    const app::DocumentPtr doc = _active_doc();
    if (!doc || !doc->play_ctx || doc->play_ctx->index.empty()) return nullptr;
    return doc->play_ctx.get();
  };
  host.body = [this] { return _body_text(); };
  host.status = [this](const std::string& message, bool error) { _set_status(message, error); };
  host.icon = [this](std::string_view name, std::string_view color_key) { return _icon(name, color_key); };
  host.stop_score = [this] { _score_play->stop_for_segment(); };
  host.light_playhead = [this](const app::PlayKey& key) { _preview->set_playhead_key(key, true); };
  // The score's playhead stays while the score plays.
  host.release_playhead = [this] {
    // Only when the score is not playing; its playhead stays.
    if (_preview && !_score_play->playing()) _preview->clear_playhead();
  };
  _segment_bar = new SegmentPlayBar(std::move(host));
  return _segment_bar;
}

SegmentPlayBar& MainWindow::segment_bar() const { return *_segment_bar; }

ScorePlayControls& MainWindow::score_play() const { return *_score_play; }

QFrame* MainWindow::_build_workspace() {
  auto* workspace = new QFrame;
  workspace->setObjectName("Workspace");
  auto* row = new QHBoxLayout(workspace);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  // The sidebar is built first, since the panes read fields and boxes it makes.
  row->addWidget(_build_sidebar());
  WorkspaceLayout::Parts parts;
  parts.editor_pane = _build_editor_pane();
  parts.preview_pane = _build_preview_pane();
  parts.preview = _preview;
  // Built after both panes, and handed to the workspace with them.
  parts.insert_bar = _note_edits->build_insert_bar();
  _workspace->set_up(workspace, parts, _prefs, _theme_id);
  row->addWidget(_workspace->splitter(), 1);
  return workspace;
}

void MainWindow::_build_status_bar() {
  _chips_host = new QWidget;
  _chips_layout = new QHBoxLayout(_chips_host);
  _chips_layout->setContentsMargins(4, 0, 4, 0);
  _chips_layout->setSpacing(4);
  _status_msg = new ElidedLabel(QString::fromUtf8(DEFAULT_STATUS_HINT.data(), DEFAULT_STATUS_HINT.size()));
  _status_msg->setObjectName("HintLabel");
  statusBar()->addWidget(_chips_host, 0);
  // Chips on the left at their own width; the message takes the rest and is elided when long.
  statusBar()->addPermanentWidget(_status_msg, 1);
}

QAction* MainWindow::_act(QMenu* menu, std::string_view command_id, const std::optional<std::string>& icon_name) {
  // The command table gives the label and shortcut for the id.
  const shell::Command& row = shell::command(command_id);
  auto* action = new QAction(qs(row.qt.label), this);
  if (!row.qt.shortcut.empty()) action->setShortcut(QKeySequence(qs(row.qt.shortcut)));
  // The registry calls this with the command's enabled state, so menus follow it.
  _commands.bind(row.id, [action](bool on) { action->setEnabled(on); });
  connect(action, &QAction::triggered, this, guarded([this, id = row.id](bool) { _commands.run(id); }));
  if (icon_name) {
    action->setIcon(_icon(*icon_name));
    // Recorded so _refresh_icons can redraw this icon in the next theme's colours.
    _menu_icons.emplace_back(action, *icon_name);
  }
  // Added to the window too: eventFilter scans actions() to claim these shortcuts from focused
  // fields.
  addAction(action);
  menu->addAction(action);
  return action;
}

void MainWindow::_register_commands() {
  shell::CommandRegistry& c = _commands;
  c.add("new_score", [this] { _new_score(); });
  c.add("open_score", [this] { open_score(); });
  c.add("save_score", [this] { save_score(); });
  c.add("save_score_as", [this] { save_score_as(); });
  c.add("close_score", [this] { _close_active_score(); });
  c.add("export_images", [this] { export_images(); });
  c.add("quit", [this] { close(); });
  // The command refreshes at once and moves focus to the preview.
  c.add("refresh_preview", [this] { _focus_preview(); });
  c.add("swap_panes", [this] { _workspace->swap_panes(); });
  c.add("zoom_fit_width", [this] { _set_zoom(shell::Zoom::fit(shell::ZoomMode::fit_width)); });
  c.add("zoom_fit", [this] { _set_zoom(shell::Zoom::fit(shell::ZoomMode::fit_window)); });
  c.add("zoom_in", [this] { _zoom_in(); });
  c.add("zoom_out", [this] { _zoom_out(); });
  c.add("open_settings", [this] { _open_settings(); });
  // Each helper registers its own commands in the same registry.
  _note_edits->register_commands(c);
  _audio_line->register_commands(c);
  _score_play->register_commands(c);
  // The header's buttons show their commands' states, as the menu items do.
  for (auto [button, id] : {std::pair{_btn_save, "save_score"}, std::pair{_btn_export, "export_images"},
                            std::pair{_btn_preview, "refresh_preview"}})
    c.bind(id, [b = button](bool on) { b->setEnabled(on); });  // clang 14 captures no binding
}

void MainWindow::_build_menus() {
  auto info_line = [](QMenu* menu, const std::string& text) {
    // A disabled action, shown as a line of text in the menu.
    QAction* a = menu->addAction(qs(text));
    a->setEnabled(false);
    return a;
  };
  QMenu* file = menuBar()->addMenu(QStringLiteral("文件"));
  _act(file, "new_score", "new");
  _act(file, "open_score", "open");
  _act(file, "save_score", "save");
  _act(file, "save_score_as", "save");
  _act(file, "close_score", "close");
  file->addSeparator();
  _act(file, "export_images", "export");
  file->addSeparator();
  _act(file, "quit", "close");

  QMenu* view = menuBar()->addMenu(QStringLiteral("视图"));
  _act(view, "refresh_preview", "refresh");
  _act(view, "swap_panes");
  view->addSeparator();
  _act(view, "zoom_fit_width", "fit_width");
  _act(view, "zoom_fit", "fit_window");
  _act(view, "zoom_in", "zoom_in");
  _act(view, "zoom_out", "zoom_out");

  _audio_line->build_menu(menuBar()->addMenu(QStringLiteral("音频")));

  QMenu* settings = menuBar()->addMenu(QStringLiteral("设置"));
  _act(settings, "open_settings", "settings");

  QMenu* play = menuBar()->addMenu(QStringLiteral("演奏"));
  QAction* score_play = _act(play, "score_play", "play");
  QAction* score_stop = _act(play, "score_stop", "stop");
  // The play controls get both actions after they are made.
  _score_play->set_menu_actions(score_play, score_stop);
  info_line(play, "按当前曲调、拍号与 BPM 把谱面弹给你听（不影响音频导入）");
}

// ---- theme and icons --------------------------------------------------------------------

QIcon MainWindow::_icon(std::string_view name, std::string_view color_key, int size) const {
  // Icons take the current theme's colours; icons made earlier keep theirs until _refresh_icons.
  return icon(name, _theme_id, color_key, size);
}

std::string MainWindow::_apply_theme_id(std::string_view theme_id) {
  // apply_theme returns the id it applied, and that becomes _theme_id for everything below.
  _theme_id = apply_theme(static_cast<QWidget&>(*this), theme_id);
  if (_preview) _preview->apply_ui_theme(_theme_id);
  if (_editor) _editor->apply_ui_theme(_theme_id);
  _refresh_icons();
  // An error message shown during the switch takes the new theme's danger colour.
  _refresh_status_color();
  _workspace->apply_theme(_theme_id);
  return _theme_id;
}

void MainWindow::_refresh_icons() {
  _btn_save->setIcon(_icon("save"));
  _btn_export->setIcon(_icon("export", "accent"));
  _btn_preview->setIcon(_icon("preview"));
  _btn_prev_page->setIcon(_icon("prev"));
  _btn_next_page->setIcon(_icon("next"));
  _score_play->refresh_icons();
  if (_segment_bar) _segment_bar->refresh_icons();
  for (int i = 0; i < _tab_bar->count(); ++i)
    if (auto* b = qobject_cast<QToolButton*>(_tab_bar->tabButton(i, QTabBar::RightSide))) b->setIcon(_icon("close", "muted"));
  for (auto& [action, name] : _menu_icons) action->setIcon(_icon(name));
}

// ---- status line and chips -------------------------------------------------------------

void MainWindow::_set_status(const std::string& text, bool error) {
  // Arms the hold so the next refresh's report does not replace this message; refreshes call
  // _set_status_as_notice, which skips this.
  _status_hold.arm();
  _set_status_as_notice(text, error);
}

void MainWindow::_set_status_as_notice(const std::string& text, bool error) {
  // Key help is never the baseline.
  if (text == PREVIEW_SHORTCUT_HINT || text == PREVIEW_SHORTCUT_HINT_MAIN)
    _status_line.show_key_help(text);
  else
    _status_line.set(text, error);
  _show_status_line();
}

void MainWindow::_show_status_line() {
  // The status line decides the text: a held message, key help or the baseline.
  _status_msg->setText(qs(_status_line.text()));
  _refresh_status_color();
}

void MainWindow::_refresh_status_color() {
  // The only widget with a sheet of its own: the error colour must win over the
  // application sheet's HintLabel rule.
  if (_status_line.is_error())
    _status_msg->setStyleSheet(qs("color: " + theme_tokens(_theme_id).at("danger") + ";"));
  else
    _status_msg->setStyleSheet(QString());
}

std::string MainWindow::_preview_shortcut_hint_text() const {
  return _preview_is_main() ? PREVIEW_SHORTCUT_HINT_MAIN : PREVIEW_SHORTCUT_HINT;
}

void MainWindow::_show_preview_shortcut_hint_if_applicable() {
  // Only while the preview has focus and a note is selected.
  if (!_preview || !_preview->hasFocus() || !_preview->selection_key()) return;
  if (_status_line.show_key_help(_preview_shortcut_hint_text())) _show_status_line();
}

void MainWindow::_hide_preview_shortcut_hint() {
  if (_status_line.hide_key_help()) _show_status_line();
}

void MainWindow::_on_preview_focus_changed(bool focused) {
  // _preview_focus_reason comes from the preview's FocusIn, recorded in eventFilter; focus coming
  // back with the window or after a popup does not bring the hint back.
  const bool back_with_window =
      _preview_focus_reason == Qt::ActiveWindowFocusReason || _preview_focus_reason == Qt::PopupFocusReason;
  if (focused && !back_with_window)
    _show_preview_shortcut_hint_if_applicable();
  // Losing focus always hides the key help, as does a focus gain that left it hidden.
  if (!focused || !_status_line.showing_key_help()) _hide_preview_shortcut_hint();
}

void MainWindow::_render_status_chips(std::optional<bool> saved) {
  // Starts from the counts of the last refresh, then adds the current mode and saved state.
  app::StatusChipsOptions options = _chip_ctx;
  options.harmonica = _current_annotation_mode() != "off";
  // A caller that already knows dirtiness passes it, as _update_window_title does, and the check
  // is not made twice.
  options.saved = saved ? *saved : !_is_dirty();
  const std::vector<app::StatusChip> chips = app::build_status_chips(options);
  // The chips there are take the new texts: a new label is styled from the sheet anew, which
  // every refresh would pay for on the window's thread.
  while (_chip_labels.size() > chips.size()) {
    QLabel* extra = _chip_labels.back();
    _chip_labels.pop_back();
    _chips_layout->removeWidget(extra);
    extra->hide();
    // Hidden now and deleted later, from the event loop.
    extra->deleteLater();
  }
  for (std::size_t i = 0; i < chips.size(); ++i) {
    const app::StatusChip& chip = chips[i];
    const char* name = chip.tone == "ok"     ? "ChipOk"
                       : chip.tone == "warn" ? "ChipWarn"
                       : chip.tone == "info" ? "ChipInfo"
                                             : "ChipMuted";
    if (i < _chip_labels.size()) {
      QLabel* label = _chip_labels[i];
      if (label->text() != qs(chip.text)) label->setText(qs(chip.text));
      if (label->objectName() != QLatin1String(name)) {
        label->setObjectName(name);
        // The sheet's rule for the new object name applies only after a repolish.
        repolish(label);
      }
      continue;
    }
    auto* label = new QLabel(qs(chip.text));
    label->setObjectName(name);
    _chips_layout->addWidget(label);
    label->show();  // at once, not on the layout's next turn
    _chip_labels.push_back(label);
  }
}

// ---- preferences ------------------------------------------------------------------------

app::Json MainWindow::_collect_prefs() const {
  app::AppPrefs p;
  p.ui_theme = _theme_id;
  p.theme = ss(_theme_box->currentText());
  p.page = ss(_page_box->currentText());
  // The same fallbacks as the preview request and the render settings.
  p.page_mode = data_or(_page_mode_box, "long");
  p.density = data_or(_density_box, "standard");
  p.annotation_mode = _current_annotation_mode();
  p.harmonica_kind = data_or(_harmonica_kind_box, "diatonic");
  p.zoom = _zoom();
  p.play_volume = _score_play->volume();
  p.play_timbre = _score_play->timbre();
  // Taken over from _prefs; the workspace then writes its own parts of the preferences.
  p.pane_sizes = _prefs.pane_sizes;
  _workspace->write_prefs(p);
  p.preview_advance_after_edit = _advance_chk->isChecked();
  return app::clean_app_prefs(p.to_json());
}

void MainWindow::_save_prefs() {
  const app::Json collected = _collect_prefs();
  // Kept in _prefs, so the next collect starts from what was just saved.
  _prefs = app::AppPrefs::from_json(collected);
  // The merge keeps the "audio" section and every key this window does not own.
  app::save_app_settings(collected);
}

void MainWindow::_open_settings() {
  QDialog dialog(this);
  // The theme applies while the combo moves; cancelling puts the theme and the status text back.
  give_focus_back_on_close(&dialog);
  dialog.setWindowTitle(QStringLiteral("设置"));
  dialog.setMinimumWidth(380);
  auto* column = new QVBoxLayout(&dialog);
  auto* form = new QFormLayout;
  auto* combo = new QComboBox;
  // The item's data is the theme id, and its text the theme's name token.
  for (const auto& [id, tokens] : UI_THEMES) combo->addItem(qs(tokens.at("name")), qs(id));
  const int active = combo->findData(qs(_theme_id));
  combo->setCurrentIndex(active >= 0 ? active : 0);
  form->addRow(QStringLiteral("界面主题"), combo);
  column->addLayout(form);
  auto* hint = new QLabel(QStringLiteral("换主题立刻生效；取消则还原。"));
  hint->setObjectName("HintLabel");
  column->addWidget(hint);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
  buttons->button(QDialogButtonBox::Ok)->setText(QStringLiteral("确定"));
  buttons->button(QDialogButtonBox::Cancel)->setText(QStringLiteral("取消"));
  column->addWidget(buttons);
  connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);

  const std::string before_theme = _theme_id;
  const std::string before_status = ss(_status_msg->text());
  // Connected with the dialog as context, so the connection goes with the dialog.
  connect(combo, &QComboBox::currentIndexChanged, &dialog, guarded([this, combo](int) {
            const std::string id = ss(combo->currentData().toString());
            // A theme already applied is not applied again.
            if (id.empty() || id == _theme_id) return;
            _apply_theme_id(id);
            _set_status("预览主题：" + ss(combo->currentText()));
          }));

  if (dialog.exec() == QDialog::Accepted && combo->currentIndex() >= 0) {
    // Applied again and saved only on accept.
    _apply_theme_id(ss(combo->currentData().toString()));
    _save_prefs();
    _set_status("已切换界面主题：" + ss(combo->currentText()));
    return;
  }
  // Only reapplied when the preview changed it.
  if (_theme_id != before_theme) _apply_theme_id(before_theme);
  _set_status(before_status);
}

// ---- documents -------------------------------------------------------------------------

app::DocumentPtr MainWindow::_active_doc() const { return _store.active(); }

std::string MainWindow::_body_text() const { return ss(_editor->toPlainText()); }

shell::EditorState MainWindow::_editor_state() const {
  // The header fields, body, file and clean snapshot; no selection is stored.
  return {{ss(_title_edit->text()), ss(_key_edit->text()), ss(_time_box->currentText()), ss(_bpm_edit->text())},
          _body_text(),
          _current_file,
          _clean_snapshot,
          std::nullopt};
}

app::EditorSnapshot MainWindow::_editor_snapshot() const { return shell::editor_snapshot(_editor_state()); }

// Compared against the clean snapshot by shell::editor_is_dirty.
bool MainWindow::_is_dirty() const { return shell::editor_is_dirty(_editor_state()); }

// The Qt window keeps no selection with a document.
void MainWindow::_flush_editor_to_doc() {
  // With no documents there is nothing to write into.
  if (_store.size() == 0) return;
  shell::flush_editor(*_active_doc(), _editor_state(), /*store_selection=*/false);
}

void MainWindow::_load_doc_into_editor(const app::DocumentPtr& doc) {
  // A refresh still on the worker is of the text this one replaces: its pages and status
  // must not land over the new document's.
  _refresh_worker->cancel();
  _suppress_modified = true;
  struct Release {
    bool& flag;
    ~Release() { flag = false; }
  } release{_suppress_modified};
  const shell::EditorState s = shell::editor_state_of(*doc);
  _title_edit->setText(qs(s.fields.title));
  _key_edit->setText(qs(s.fields.key));
  const int ts = _time_box->findText(qs(s.fields.time_signature));
  // A time signature not in the list leaves the blank item.
  _time_box->setCurrentIndex(ts >= 0 ? ts : 0);
  _bpm_edit->setText(qs(s.fields.bpm));
  _editor->setPlainText(qs(s.body));
  _edit_trail.reset(s.body);  // another score: nothing picked on the old page carries over
  _current_file = s.current_file;
  // The loaded document's clean state is what _is_dirty compares against from now on.
  _clean_snapshot = s.clean_snapshot;
  _update_window_title();
}

std::string MainWindow::_tab_display_name(int index) const {
  // The active tab's name comes from the live title field, since the stored document catches up
  // only on a flush.
  if (index == _store.active_index()) return shell::tab_display_name(ss(_title_edit->text()), _current_file);
  return _store.docs().at(index)->display_name();
}

void MainWindow::_rebuild_tabs() {
  // Removing and adding tabs moves the current index; blocked, that does not reach _on_tab_changed
  // and switch documents.
  const QSignalBlocker block(_tab_bar);
  while (_tab_bar->count() > 0) _tab_bar->removeTab(0);
  for (int i = 0; i < static_cast<int>(_store.size()); ++i) {
    // The active document's state is read from the editor.
    const bool dirty = i == _store.active_index() ? _is_dirty() : _store.docs()[i]->is_dirty();
    _tab_bar->addTab(qs(shell::tab_text(_tab_display_name(i), dirty)));
    _tab_bar->setTabToolTip(i, qs(_tab_display_name(i)));
    // Each tab gets its own close button.
    _tab_bar->setTabButton(i, QTabBar::RightSide, _make_tab_close_button());
  }
  _tab_bar->setCurrentIndex(_store.active_index());
}

// The style's own close mark is a red bitmap that follows no theme; this one is drawn in
// the theme's colours and asks the tab bar to close the tab it sits on.
QToolButton* MainWindow::_make_tab_close_button() {
  auto* button = new QToolButton;
  button->setObjectName("TabCloseButton");
  button->setIcon(_icon("close", "muted"));
  button->setIconSize(QSize(12, 12));
  button->setCursor(Qt::ArrowCursor);
  button->setToolTip(QStringLiteral("关闭曲谱"));
  button->setFocusPolicy(Qt::NoFocus);
  connect(button, &QToolButton::clicked, this, guarded([this, button](bool) {
            for (int i = 0; i < _tab_bar->count(); ++i)
              if (_tab_bar->tabButton(i, QTabBar::RightSide) == button) Q_EMIT _tab_bar->tabCloseRequested(i);
          }));
  return button;
}

void MainWindow::_update_window_title() {
  const shell::EditorState state = _editor_state();
  const bool dirty = shell::editor_is_dirty(state);
  // Every change passes here: the copy an end writes while this thread is busy.
  if (_store.size() > 0) _draft.keep_copy(_store.docs(), _store.active_index(), state);
  const shell::TitleTexts texts =
      shell::title_texts(_current_file, dirty, _store.active_index(), static_cast<int>(_store.size()));
  setWindowTitle(qs(texts.window));
  _file_title->setText(qs(texts.header));
  const int index = _store.active_index();
  // show_active loads the editor before _rebuild_tabs, so the tab for this index may not exist
  // yet.
  if (index >= 0 && index < _tab_bar->count()) {
    // A tab bar lays its tabs out again at each new text, the same one too.
    const QString text = qs(shell::tab_text(_tab_display_name(index), dirty));
    if (_tab_bar->tabText(index) != text) _tab_bar->setTabText(index, text);
    _tab_bar->setTabToolTip(index, qs(_tab_display_name(index)));
  }
  // Passes the dirtiness already found, so the chips need not compute it again.
  _render_status_chips(!dirty);
}

// Requires an open document: it flushes, marks it clean and takes its snapshot as the editor's
// clean state.
void MainWindow::_mark_clean() {
  _flush_editor_to_doc();
  _active_doc()->mark_clean();
  _clean_snapshot = _active_doc()->clean_snapshot;
  _update_window_title();
}

void MainWindow::_on_tab_changed(int index) { _docs->switch_to(index); }

void MainWindow::_close_tab_at(int index) {
  // Indices outside the tab bar are ignored.
  if (index < 0 || index >= _tab_bar->count()) return;
  _docs->close(index);
}

void MainWindow::_close_active_score() { _docs->close(); }

void MainWindow::_new_score() { _docs->new_score(); }

void MainWindow::_build_document_flows() {
  shell::DocumentFlowHost host;
  host.prompter = []() -> Prompter& { return prompter(); };
  host.store = [this]() -> app::DocumentStore& { return _store; };
  host.drafts = [this]() -> shell::DraftKeeper& { return _draft; };
  host.flush = [this] { _flush_editor_to_doc(); };
  host.editor = [this] { return _editor_state(); };
  host.stop_playback = [this] { _segment_bar->teardown(); };
  host.turning = [this] {
    _user_changed_score();
    _score_play->stop();
  };
  host.show_active = [this] {
    // The editor is loaded first, then the tabs rebuilt, the bar updated and a preview scheduled
    // for the new text.
    _load_doc_into_editor(_active_doc());
    _rebuild_tabs();
    _segment_bar->update_bar();
    _schedule_preview();
  };
  host.rebuild_tabs = [this] { _rebuild_tabs(); };
  host.status = [this](const std::string& text, bool error) { _set_status(text, error); };
  host.save = [this] { save_score(); };
  // A failed write says so once, without a box, and holds until a write works again.
  host.autosave_noted = [this](bool written) {
    // The status line reports whether its text changed; only then is it shown again.
    if (written ? _status_line.note_autosaved() : _status_line.note_autosave_failed()) _show_status_line();
  };
  _docs = std::make_unique<shell::DocumentFlows>(shell::QT_DOCUMENT_FLOWS, std::move(host));
}

void MainWindow::_build_file_flows() {
  shell::FileFlowHost host;
  host.prompter = []() -> Prompter& { return prompter(); };
  host.store = [this]() -> app::DocumentStore& { return _store; };
  host.flush = [this] { _flush_editor_to_doc(); };
  host.editor = [this] { return _editor_state(); };
  host.switch_to = [this](int index) { _docs->switch_to(index); };
  host.replace_at = [this](int index, app::DocumentPtr doc, const std::string& status) {
    // The flows choose where a document goes; this window only forwards to the document flows.
    _docs->replace_at(index, std::move(doc), status);
  };
  host.append = [this](app::DocumentPtr doc, const std::string& status) { _docs->append(std::move(doc), status); };
  host.saved = [this](const std::string& path, const shell::PreparedScore& score) {
    // The fields are written back as saved texts, then the document is marked clean, the tabs
    // rebuilt and the draft updated.
    _current_file = path;
    {
      _suppress_modified = true;
      struct Release {
        bool& flag;
        ~Release() { flag = false; }
      } release{_suppress_modified};
      const shell::HeaderFields saved = shell::saved_field_texts(score);
      _title_edit->setText(qs(saved.title));
      _key_edit->setText(qs(saved.key));
      const int ts = _time_box->findText(qs(saved.time_signature));
      _time_box->setCurrentIndex(ts >= 0 ? ts : 0);
      _bpm_edit->setText(qs(saved.bpm));
    }
    _mark_clean();
    _rebuild_tabs();
    _docs->draft_after_change();
  };
  host.status = [this](const std::string& text) { _set_status(text); };
  host.render_settings = [this] {
    return shell::resolve_render_settings(ss(_theme_box->currentText()), ss(_page_box->currentText()),
                                          data_or(_page_mode_box, "long"), data_or(_density_box, "standard"),
                                          _current_annotation_mode(), data_or(_harmonica_kind_box, "diatonic"));
  };
  host.show_written = [this](const std::vector<std::string>& written) {
    std::error_code ec;
    // The folder of the first written file; ec keeps a failing path lookup from throwing.
    const std::string folder = std::filesystem::absolute(written.front(), ec).parent_path().string();
    // When the folder cannot be opened, the status line says so as an error.
    if (!prompter().open_folder(folder)) _set_status(shell::folder_not_opened_text(folder), true);
  };
  _files = std::make_unique<shell::FileFlows>(shell::QT_FILE_FLOWS, std::move(host));
}

void MainWindow::open_score() { _files->open_score(); }

void MainWindow::save_score() { _files->save_score(); }

void MainWindow::save_score_as(const std::optional<shell::PreparedScore>& prepared) { _files->save_score_as(prepared); }

void MainWindow::export_images() { _files->export_images(); }

void MainWindow::_autosave_tick() { _docs->autosave_tick(); }

// ---- sidebar and editor signals --------------------------------------------------------

std::string MainWindow::_current_annotation_mode() const { return data_or(_annotation_mode_box, "off"); }

void MainWindow::_sync_harmonica_kind_visibility() {
  // The kind row shows only in "harmonica" mode; the pad dock decides its own pad by "delta".
  const bool show = _current_annotation_mode() == "harmonica";
  _harmonica_kind_label->setVisible(show);
  _harmonica_kind_box->setVisible(show);
  // Refit, since a row appeared or went.
  if (_sidebar_fit) _sidebar_fit->fit();
  _score_play->pad_dock().sync_visibility();  // play controls and key-map pad
}

void MainWindow::_on_meta_changed() {
  // Fields the window itself is writing count as no edit.
  if (_suppress_modified) return;
  _user_changed_score();
  _update_window_title();
  _schedule_preview();
}

void MainWindow::_on_prefs_changed(QObject* sender) {
  // Every sidebar choice is saved, the advance check box included.
  _save_prefs();
  // A zoom change never re-renders; the preview view rescales.
  if (sender == _zoom_box) {
    // The zoom box only rescales the view; no preview is scheduled.
    _preview->set_zoom(_zoom());
    return;
  }
  _user_changed_score();
  _schedule_preview();
}

void MainWindow::_on_text_changed() {
  if (_suppress_modified) return;
  _user_changed_score();
  _update_window_title();
  _schedule_preview();
}

void MainWindow::_on_contents_change(int end) {
  std::optional<shell::LinePosition> hint;
  const QTextBlock block = _editor->document()->findBlock(end);
  if (block.isValid())
    hint = shell::LinePosition{block.blockNumber() + 1, code_points_before(block.text(), end - block.position())};
  // The edit trail gets a one-based line and a code-point column: with the block at position 100
  // and the end at 104, the column is code_points_before of the block's text and 4.
  _edit_trail.update(_body_text(), hint);
}

void MainWindow::_on_editor_cursor_moved() {
  // Cursor moves the window makes itself while syncing are ignored, so selections do not loop.
  if (_syncing_editor) return;
  // From now on the selection follows the cursor, until a pick in the preview clears this.
  _sel_from_cursor = true;
  if (_preview->hits().empty()) return;
  const QTextCursor cursor = _editor->textCursor();
  int line = cursor.blockNumber() + 1;
  // A one-based column in code points, to match the hit records.
  int column = code_points_before(cursor.block().text(), cursor.positionInBlock()) + 1;
  // The page shown may be of an older text: the cursor is looked for there. Inside text
  // typed since, it is on no note of that page.
  if (_edit_trail.stale()) {
    const std::optional<shell::LinePosition> shown =
        _edit_trail.back({line, column - 1}, _edit_trail.shown_revision(), _edit_trail.shown_text());
    line = shown ? shown->line : 0;
    column = shown ? shown->column + 1 : 0;
  }
  const shell::CursorSelection next =
      shell::selection_after_cursor(_preview->hits(), line, column, _preview->selection_key(), shell::CursorLeave::Clear);
  // Nothing to do when the selection stays.
  if (!next.changed) return;
  _syncing_editor = true;
  struct Release {
    bool& flag;
    ~Release() { flag = false; }
  } release{_syncing_editor};
  if (next.key) {
    _preview->set_selection_key(next.key, false);
    _update_note_inspector(_preview->selected_note());
  } else {
    _preview->clear_selection(false);
    _update_note_inspector(nullptr);
  }
}

// Restarting the timer pushes the refresh back by the debounce.
void MainWindow::_schedule_preview() { _preview_timer->start(); }

shell::RefreshRequest MainWindow::_preview_request() {
  shell::RefreshRequest q(shell::QT_REFRESH);
  q.fields = {ss(_title_edit->text()), ss(_key_edit->text()), ss(_time_box->currentText()), ss(_bpm_edit->text())};
  q.settings = shell::resolve_render_settings(
      ss(_theme_box->currentText()), ss(_page_box->currentText()), data_or(_page_mode_box, "long"),
      data_or(_density_box, "standard"), _current_annotation_mode(), data_or(_harmonica_kind_box, "diatonic"));
  q.zoom = _zoom();
  q.body = _body_text();
  _edit_trail.update(q.body);
  // The request carries the body's revision, so a result that lands can be matched to the text it
  // was made from.
  q.revision = _edit_trail.revision();
  q.style.record_pages = true;  // the view paints the bands it shows
  return q;
}

void MainWindow::_refresh_preview() {
  _refresh_worker->cancel();  // this result replaces any still on its way
  // A run of edits refreshed here would keep every parse they replaced.
  _refresh_worker->retire(std::move(_retired));
  _retired.clear();
  shell::RefreshRequest q = _preview_request();
  // Runs on this thread, and its result is applied at once.
  shell::PreviewRefresh r = shell::refresh_preview(q.body, q.fields, q.settings, shell::zoom_label(q.zoom), q.style, _preview_svc);
  _apply_preview_refresh(std::move(q), std::move(r));
}

void MainWindow::_start_preview_refresh() {
  shell::RefreshRequest q = _preview_request();
  q.prepaint = _preview->prepaint_hint();  // the rows in view land painted
  // Worker requests build the play plan too; this thread's refresh leaves it to
  // _apply_preview_refresh.
  q.play_plan = true;
  // The retired objects travel with the request.
  q.retired = std::move(_retired);
  _retired.clear();
  _refresh_worker->submit(std::move(q));
}

void MainWindow::_land_preview_refresh() {
  // Nothing when the result was cancelled or already taken.
  std::optional<shell::LandedRefresh> landed = _refresh_worker->take();
  if (!landed) return;
  const std::optional<shell::PrepaintHint>& hint = landed->request.prepaint;
  // Without a prepaint hint, page 0 and a zero size are passed on.
  const int painted_page = hint ? hint->page : 0;
  const std::pair<int, int> scaled_for = hint ? std::pair{hint->shown_w, hint->shown_h} : std::pair{0, 0};
  _apply_preview_refresh(std::move(landed->request), std::move(landed->result), std::move(landed->bands),
                         painted_page, std::move(landed->scaled), scaled_for);
}

// True while a refresh waits on the timer or the worker.
bool MainWindow::_preview_refresh_pending() const { return _preview_timer->isActive() || _refresh_worker->busy(); }

void MainWindow::_apply_preview_refresh(shell::RefreshRequest q, shell::PreviewRefresh r,
                                        std::vector<imaging::StripImage::Band> painted, int painted_page,
                                        std::vector<shell::ScaledBand> scaled, std::pair<int, int> scaled_for) {
  const shell::RenderSettings& settings = q.settings;
  const shell::Zoom zoom = q.zoom;
  // Paused score playback resumes at its measure in the new plan.
  _score_play->stop_for_refresh();

  // The chip counts are taken in every case, so the chips show the latest refresh.
  _chip_ctx.measure_count = r.chips.measure_count;
  _chip_ctx.time_signature = r.chips.time_signature;
  _chip_ctx.beat_issue_count = r.chips.beat_issue_count;
  _chip_ctx.key = r.chips.key;
  _chip_ctx.harmonica = r.chips.harmonica;

  if (r.kind != shell::PreviewRefresh::Rendered) {
    if (r.kind == shell::PreviewRefresh::RenderFailed) {
      // A render failure is logged and the playhead cleared.
      logger()->error("渲染失败：{}", r.render_error);
      _preview->clear_playhead();
    }
    _preview->set_play_slots({});
    // The old plan is retired before the controls lose it.
    _retire(_score_play->plan());
    _score_play->set_plan(nullptr);
    const shell::PlaceholderRequest& page = *r.placeholder;
    _preview->show_placeholder(page.message, page.detail, page.is_error, settings.page, settings.theme, page.heading);
    // The previous parse is retired and none kept.
    _retire(std::exchange(_preview_parsed, nullptr));
    // The trail records that this revision is now on screen.
    _edit_trail.show(q.revision, std::move(q.body));
  } else {
    _preview->set_zoom(zoom);
    // The selected note, moved by the typing since the page it was picked on, is the same
    // note of this page; its old key may name another.
    std::optional<app::SelectionKey> carried;
    if (const Note* picked = _preview->selected_note())
      carried = shell::carried_key(_edit_trail, *picked, r.hits, q.revision, q.body);
    // A press just after this refresh is aimed at the page on screen until now.
    _preview->keep_page_before(_edit_trail, _preview_parsed, q.revision, q.body);
    // The hit records point into this parse: keep it alive while the view holds them.
    _retire(std::exchange(_preview_parsed, r.parse.parsed));
    // Recorded pages come with painted bands and scaled images; otherwise plain pages are shown.
    if (!r.recorded.empty())
      _preview->show_recorded_pages(std::move(r.recorded), r.hits, std::move(r.measure_boxes), std::move(r.beat_issues),
                                    true, std::move(painted), painted_page, std::move(scaled), scaled_for);
    else
      _preview->show_pages(std::move(r.pages), r.hits, std::move(r.measure_boxes), std::move(r.beat_issues), true);
    _edit_trail.show(q.revision, std::move(q.body));
    _preview->carry_selection(carried);
    _update_note_inspector(_preview->selected_note());
    // The cursor's note is looked for on the new page, so a selection that follows the cursor
    // moves with it.
    _on_editor_cursor_moved();
    _preview->set_play_slots(std::move(r.slots));
    _preview->redraw_playhead_from_key();
    // A refresh made on this thread carries no plan, so one is built here.
    if (!r.play_plan) shell::add_play_plan(r, settings);
    _retire(_score_play->plan());
    _score_play->set_plan(std::move(r.play_plan));
  }
  _render_status_chips();
  const shell::StatusReport status = shell::fold_hint_into_status(r.status);
  // What the window just did stays readable; an error found by the refresh still shows.
  if (!_status_line.holds_against(status) && _status_hold.refresh_may_replace(status.error))
    _set_status_as_notice(status.text, status.error);
  else
    _status_line.keep_under_failure(status);
  // ---- play controls (begin)
  _score_play->refresh_bar();
  _segment_bar->update_bar();
  // ---- play controls (end)
}

void MainWindow::_retire(std::shared_ptr<const void> gone) {
  // Null objects are not kept.
  if (gone) _retired.push_back(std::move(gone));
}

void MainWindow::_refresh_now() {
  // Stopped, so the debounced refresh does not run again over this one.
  _preview_timer->stop();
  _refresh_preview();
}

bool MainWindow::_catch_up_preview() {
  // The trail first takes the current text.
  _edit_trail.update(_body_text());
  // A selection that follows the cursor is taken from the cursor again on the new page, as
  // after any refresh.
  const Note* picked = _sel_from_cursor ? nullptr : _preview->selected_note();
  if (shell::catch_up_for_edit(_edit_trail, picked, [this] { _refresh_now(); },
                               [this] { return _preview->selection_key().has_value(); }))
    return true;
  // When the picked note cannot be found after catching up, the status says so and the caller gets
  // false.
  _set_status(std::string(shell::NOTE_GONE));
  return false;
}

void MainWindow::_focus_preview() {
  _user_changed_score();  // asked for by the user: report on the score
  _refresh_preview();
  _preview->setFocus();
}

// The zoom is parsed from the box's label.
shell::Zoom MainWindow::_zoom() const { return shell::zoom_of(ss(_zoom_box->currentText())); }

void MainWindow::_show_zoom(shell::Zoom zoom) {
  // Blocked so that showing the zoom does not fire _on_prefs_changed; callers save the preferences
  // themselves.
  const QSignalBlocker block(_zoom_box);
  _zoom_box->setCurrentText(qs(shell::zoom_label(zoom)));
}

void MainWindow::_set_zoom(const std::string& label) {
  // A label no preset matches is ignored.
  if (const std::optional<shell::Zoom> zoom = shell::zoom_preset(label)) _set_zoom(*zoom);
}

void MainWindow::_set_zoom(shell::Zoom zoom) {
  _show_zoom(zoom);
  _preview->set_zoom(zoom);
  _save_prefs();
}

void MainWindow::_zoom_in() { _set_zoom(shell::zoom_in(_zoom())); }

void MainWindow::_zoom_out() { _set_zoom(shell::zoom_out(_zoom())); }

void MainWindow::_on_preview_zoom_changed(const std::string& label) {
  const std::optional<shell::Zoom> zoom = shell::zoom_preset(label);
  // The view already has the zoom; only the box and preferences follow, and an unknown label is
  // ignored.
  if (!zoom) return;
  _show_zoom(*zoom);
  _save_prefs();
}

void MainWindow::_on_preview_page_changed(int page, int total) {
  _page_label->setText(qs(shell::page_label_text(page, total)));
  // On page 1 of 3 only next is on; with one page both are off.
  _btn_prev_page->setEnabled(total > 1 && page > 1);
  _btn_next_page->setEnabled(total > 1 && page < total);
}

void MainWindow::_on_preview_note_selected(const Note* note) {
  // A pick by the user, not a sync, stops the selection following the cursor.
  if (!_syncing_editor) _sel_from_cursor = false;
  _update_note_inspector(note);
  // During a sync the text selection already caused the pick, so the editor is not moved again.
  if (note && !_syncing_editor) _focus_note_in_text(note);
  if (note && _preview->hasFocus())
    _show_preview_shortcut_hint_if_applicable();
  else
    _hide_preview_shortcut_hint();
}

void MainWindow::_update_note_inspector(const Note* note) {
  // Items whose key has no label are skipped.
  for (const auto& [key, text] : app::note_inspector_snapshot(note).items())
    if (auto it = _inspector_labels.find(key); it != _inspector_labels.end()) it->second->setText(qs(text));
}

void MainWindow::_focus_note_in_text(const Note* note) {
  // Notes without a source position or head length have nothing to select in the text.
  if (!note || !note->src_line || !note->src_col || !note->src_head_len) return;
  // A note of a page older than the text stands where the typing since moved it; a note
  // the typing removed has no head to select.
  const std::optional<shell::LinePosition> at =
      _edit_trail.stale() ? _edit_trail.now(*note) : shell::LinePosition{*note->src_line, *note->src_col - 1};
  if (!at) return;
  const QTextBlock block = _editor->document()->findBlockByNumber(at->line - 1);
  if (!block.isValid()) return;
  _syncing_editor = true;
  struct Release {
    bool& flag;
    ~Release() { flag = false; }
  } release{_syncing_editor};
  const QString line = block.text();
  // Columns count code points; the cursor needs UTF-16 offsets, which utf16_offset gives within
  // the line.
  const int start = block.position() + utf16_offset(line, at->column);
  const int end = block.position() + utf16_offset(line, at->column + *note->src_head_len);
  QTextCursor cursor(_editor->document());
  cursor.setPosition(start);
  cursor.setPosition(end, QTextCursor::KeepAnchor);
  _editor->setTextCursor(cursor);
  // The selected head is scrolled to the middle of the editor.
  _editor->centerCursor();
}

bool MainWindow::_preview_is_main() const { return _workspace->preview_is_main(); }

// ---- application events ----------------------------------------------------------------

// A file dragged over the window itself; a drag over any of its widgets or over an open
// dialog comes through the application's event filter below.
void MainWindow::dragEnterEvent(QDragEnterEvent* event) {
  // Drags the audio line does not take go to the base handling.
  if (!_audio_line->take_drag(event)) QMainWindow::dragEnterEvent(event);
}

void MainWindow::dragMoveEvent(QDragMoveEvent* event) {
  if (!_audio_line->take_drag(event)) QMainWindow::dragMoveEvent(event);
}

void MainWindow::dropEvent(QDropEvent* event) {
  if (!_audio_line->take_drag(event)) QMainWindow::dropEvent(event);
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
  // The key-map pad takes its keys and mouse buttons first.
  if (barrier_or(false, [&] { return _score_play->pad_dock().route_app_event(watched, event); })) return true;
  // Recorded before the preview handles the focus, for _on_preview_focus_changed to read.
  if (event && event->type() == QEvent::FocusIn && watched == _preview)
    _preview_focus_reason = static_cast<QFocusEvent*>(event)->reason();
  // A key the window's menus carry is the window's even where the focused field has a use
  // for it (a line edit takes Ctrl+E to the end of its line, Ctrl+U to clear it).
  if (event && event->type() == QEvent::ShortcutOverride && watched->isWidgetType() &&
      static_cast<QWidget*>(watched)->window() == this) {
    const auto* key = static_cast<QKeyEvent*>(event);
    const QKeySequence pressed(key->keyCombination());
    for (const QAction* action : actions())
      if (action->isEnabled() && action->shortcut() == pressed) {
        // Ignoring the override and filtering it out keeps the focused widget from claiming the
        // key, so it reaches the enabled action as its shortcut.
        event->ignore();
        return true;
      }
  }
  // A file dragged over any widget of the window, or over an open dialog, reaches the
  // window's drop handling and no child widget sees it.
  if (_audio_line->take_drag(event)) return true;
  // Everything else goes on to its target.
  return QMainWindow::eventFilter(watched, event);
}

// ---- close -----------------------------------------------------------------------------

void MainWindow::closeEvent(QCloseEvent* event) {
  // accept starts true: if the barrier catches an exception before may_quit answers, the window
  // still closes.
  bool accept = true;
  barrier([&] {
    _audio_line->close_dialog();
    _segment_bar->teardown();
    _score_play->stop();
    // Refused, nothing is saved and the window stays open.
    if (!_docs->may_quit()) {
      accept = false;
      return;
    }
    // Removed before the saves, so no application event reaches a window that is closing.
    if (qApp) qApp->removeEventFilter(this);
    _save_prefs();
    _autosave_timer->stop();
  });
  if (accept)
    event->accept();
  else
    event->ignore();
}

}  // namespace numbra::ui_qt
