// The main window's entry points into the audio line: the audio menu, the one analysis
// dialog, filling the header from an analysis, opening a draft as a new tab, and files
// dropped anywhere on the window.
#include <filesystem>

#include <QApplication>
#include <QComboBox>
#include <QDragEnterEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMimeData>
#include <fmt/format.h>

#include "numbra/audio/analysis/cache.h"
#include "numbra/audio/audio.h"
#include "numbra/audio/front/uihelpers.h"
#include "numbra/audio/io/decode.h"
#include "numbra/config/config.h"
#include "numbra/shell/audio_results.h"
#include "numbra/shell/texts.h"
#include "numbra/support/text.h"
#include "numbra/ui_qt/analysis_dialog.h"
#include "numbra/ui_qt/guard.h"
#include "numbra/ui_qt/main_window.h"
#include "numbra/ui_qt/preview_view.h"
#include "numbra/ui_qt/prompts.h"
#include "numbra/ui_qt/segment_bar.h"
#include "numbra/ui_qt/text_columns.h"

namespace numbra::ui_qt {

namespace {

std::string suffix_list(std::string_view prefix) {
  std::vector<std::string> parts;
  for (const char* s : audio::SUPPORTED_SUFFIXES) parts.push_back(std::string(prefix) + s);
  return text::join(parts, " ");
}

std::string file_name(const std::string& path) { return std::filesystem::path(path).filename().string(); }

bool is_drag_event(QEvent::Type t) {
  return t == QEvent::DragEnter || t == QEvent::DragMove || t == QEvent::Drop;
}

}  // namespace

bool MainWindow::_audio_ready() {
  if (audio::is_available()) return true;
  prompter().message({PromptKind::information, "缺少音频依赖", audio::INSTALL_HINT});
  return false;
}

void MainWindow::_analyze_audio_file() {
  if (!_audio_ready()) return;
  const std::optional<std::string> chosen = prompter().open_file(
      {"选择要分析的音频", audio_last_dir(), fmt::format("音频文件 ({});;全部文件 (*)", suffix_list("*"))});
  if (!chosen || chosen->empty()) return;
  remember_audio_dir(*chosen);
  _open_audio_dialog(*chosen);
}

void MainWindow::_clear_audio_cache() {
  const auto [count, bytes] = audio::cache::clear();
  _set_status(fmt::format("✓ 已清除音频缓存：{} 个文件（{:.1f} MB）", count, bytes / 1024.0 / 1024.0));
}

void MainWindow::_open_audio_dialog(const std::string& path) {
  if (!_audio_ready()) return;
  if (_audio_dialog) {
    if (_audio_dialog->isVisible() && _audio_dialog->is_busy()) {
      _set_status("正在分析，请稍候…");
      return;
    }
    _close_audio_dialog();
  }
  AudioDialog::Options options;
  options.theme_id = _theme_id;
  options.on_apply = [this](const app::Json& payload) { return _apply_audio_payload(payload); };
  options.on_status = [this](const std::string& message, bool error) { _set_status(message, error); };
  options.on_insert = [this](const audio::NumbraDraft& draft) { return _insert_audio_draft(draft); };
  auto* dialog = new AudioDialog(this, path, std::move(options));
  dialog->show();
  dialog->raise();
  dialog->activateWindow();
  _audio_dialog = dialog;
  _set_status(fmt::format("正在分析：{}", file_name(path)));
}

void MainWindow::_close_audio_dialog() {
  // done() runs the dialog's close handling whether or not it is still shown; it deletes
  // itself later, outside whatever event is being dispatched now.
  if (_audio_dialog) _audio_dialog->done(QDialog::Rejected);
  _audio_dialog = nullptr;
}

bool MainWindow::_apply_audio_payload(const app::Json& payload) {
  if (_is_dirty()) {
    const PromptButton answer =
        prompter().message({PromptKind::question, std::string(shell::FILL_DIRTY_TITLE),
                            std::string(shell::FILL_DIRTY_QUESTION), {PromptButton::yes, PromptButton::no},
                            PromptButton::no});
    if (answer != PromptButton::yes) {
      _set_status(std::string(shell::FILL_DECLINED));
      return false;
    }
  }
  shell::FillPlan plan = shell::plan_fill(payload);
  if (plan.refusal) {
    _set_status(*plan.refusal, true);
    return false;
  }
  const std::string current_title = _title_edit->text().toStdString();
  if (shell::fill_title_needs_question(current_title, plan)) {
    const PromptButton answer =
        prompter().message({PromptKind::question, std::string(shell::FILL_TITLE_TITLE),
                            shell::fill_title_question(current_title, *plan.title),
                            {PromptButton::yes, PromptButton::no}, PromptButton::no});
    if (answer != PromptButton::yes) plan.title.reset();
  }
  // Ordinary header changes: the window's own change handling runs for each field.
  if (!plan.key.empty()) _key_edit->setText(qs(plan.key));
  if (!plan.time_signature.empty()) {
    const int i = _time_box->findText(qs(plan.time_signature));
    if (i >= 0) _time_box->setCurrentIndex(i);
  }
  if (plan.bpm) _bpm_edit->setText(QString::number(*plan.bpm));
  if (plan.title) _title_edit->setText(qs(*plan.title));
  _update_window_title();
  _schedule_preview();
  _set_status(plan.status);
  return true;
}

bool MainWindow::_insert_audio_draft(const audio::NumbraDraft& draft) {
  if (!_store.can_open_more()) {
    show_warning(std::string(shell::DRAFT_INSERT_REFUSED_TITLE), shell::too_many_for_draft_text(app::MAX_OPEN_SCORES));
    return false;
  }
  app::DocumentPtr doc;
  try {
    doc = shell::document_from_audio_draft(draft);
  } catch (const ValueError& e) {
    _set_status(e.what(), true);
    return false;
  }
  _flush_editor_to_doc();
  _keep_clean_state();
  _segment_bar->teardown();
  _store.append(doc);
  _load_doc_into_editor(doc);
  _rebuild_tabs();
  _segment_bar->update_bar();  // its segment play bar
  _update_window_title();
  _schedule_preview();
  _set_status(std::string(shell::DRAFT_INSERTED));
  if (const auto hint = shell::low_confidence_hint(draft)) _set_status(*hint);
  return true;
}

bool MainWindow::_is_score_path(const std::string& path) {
  const std::string suffix = text::lower_ascii(std::filesystem::path(path).extension().string());
  return suffix == ".txt" || suffix == ".numbra";
}

std::vector<std::string> MainWindow::_audio_paths_from_urls(const QList<QUrl>& urls) const {
  std::vector<std::string> kept;
  for (const QUrl& url : urls) {
    if (!url.isLocalFile()) continue;
    const std::string path = url.toLocalFile().toStdString();
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) continue;
    if (audio::is_supported_audio(path) || _is_score_path(path)) kept.push_back(path);
  }
  return kept;
}

namespace {

// The kept files a drag carries; empty when it carries none.
std::vector<std::string> kept_files(const MainWindow& w, const QMimeData* data) {
  if (!data || !data->hasUrls()) return {};
  return w._audio_paths_from_urls(data->urls());
}

void handle_drop(MainWindow& w, const std::vector<std::string>& kept,
                 const std::function<void(const std::string&)>& refuse) {
  if (const auto first = audio::first_audio_path(kept))
    w._open_audio_dialog(*first);
  else
    refuse(fmt::format("只支持拖入音频文件（{}）", suffix_list("")));
}

}  // namespace

void MainWindow::dragEnterEvent(QDragEnterEvent* event) {
  if (!kept_files(*this, event->mimeData()).empty())
    event->acceptProposedAction();
  else
    QMainWindow::dragEnterEvent(event);
}

void MainWindow::dragMoveEvent(QDragMoveEvent* event) {
  if (!kept_files(*this, event->mimeData()).empty())
    event->acceptProposedAction();
  else
    QMainWindow::dragMoveEvent(event);
}

void MainWindow::dropEvent(QDropEvent* event) {
  const std::vector<std::string> kept = kept_files(*this, event->mimeData());
  if (kept.empty()) {
    QMainWindow::dropEvent(event);
    return;
  }
  event->acceptProposedAction();
  barrier([&] { handle_drop(*this, kept, [this](const std::string& text) { _set_status(text); }); });
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
  // The key-map pad takes its keys and mouse buttons first (main_window_play.cpp).
  if (barrier_or(false, [&] { return _route_app_event_to_pad(watched, event); })) return true;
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
        event->ignore();
        return true;
      }
  }
  // A file dragged over any widget of the window, or over an open dialog, reaches the
  // window's drop handling and no child widget sees it.
  if (event && is_drag_event(event->type())) {
    auto* drag = static_cast<QDropEvent*>(event);  // enter and move events derive from it
    const std::vector<std::string> kept = kept_files(*this, drag->mimeData());
    if (!kept.empty()) {
      drag->acceptProposedAction();
      if (event->type() == QEvent::Drop)
        barrier([&] { handle_drop(*this, kept, [this](const std::string& text) { _set_status(text); }); });
      return true;
    }
  }
  return QMainWindow::eventFilter(watched, event);
}

}  // namespace numbra::ui_qt
