/*
 * Connects the window to audio analysis. It registers the analyze and clear-cache commands, builds
 * the audio menu, and keeps at most one AudioDialog open, for a chosen or dropped recording. The
 * dialog reports back through the callbacks set in open_dialog: apply_payload fills the sidebar's
 * header fields, and insert_draft opens a draft as a new tab and then closes the dialog. take_drag
 * collects the usable files while a drag enters and moves, keeps them in _drag_files, and passes
 * them to handle_drop on the drop. Anything the window owns is reached only through the Host
 * callbacks.
 */
#include "numbra/ui_qt/audio_line.h"

#include <filesystem>
#include <utility>

#include <QAction>
#include <QComboBox>
#include <QDropEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QUrl>
#include <fmt/format.h>

#include "numbra/audio/analysis/cache.h"
#include "numbra/audio/audio.h"
#include "numbra/audio/front/uihelpers.h"
#include "numbra/audio/io/decode.h"
#include "numbra/config/config.h"
#include "numbra/shell/audio_results.h"
#include "numbra/shell/texts.h"
#include "numbra/support/errors.h"
#include "numbra/support/text.h"
#include "numbra/ui_qt/analysis_dialog.h"
#include "numbra/ui_qt/guard.h"
#include "numbra/ui_qt/prompts.h"
#include "numbra/ui_qt/text_columns.h"

namespace numbra::ui_qt {

namespace {

// Prefixes each entry of SUPPORTED_SUFFIXES and joins them with spaces. If the list held .wav and
// .mp3, the prefix "*" gives "*.wav *.mp3", the form a file-dialog filter takes, and an empty
// prefix gives ".wav .mp3".
std::string suffix_list(std::string_view prefix) {
  std::vector<std::string> parts;
  for (const char* s : audio::SUPPORTED_SUFFIXES) parts.push_back(std::string(prefix) + s);
  return text::join(parts, " ");
}

std::string file_name(const std::string& path) { return std::filesystem::path(path).filename().string(); }

// These are the three types whose event objects are a QDropEvent or derive from it, which the cast
// in take_drag relies on.
bool is_drag_event(QEvent::Type t) {
  return t == QEvent::DragEnter || t == QEvent::DragMove || t == QEvent::Drop;
}

// The test looks only at the extension and ignores its case: "Song.TXT" lowers to ".txt" and
// counts as a score.
bool is_score_path(const std::string& path) {
  const std::string suffix = text::lower_ascii(std::filesystem::path(path).extension().string());
  return suffix == ".txt" || suffix == ".numbra";
}

// The files of a drag the window takes: recordings and scores, never folders.
std::vector<std::string> kept_files(const QMimeData* data) {
  // When there is no data or no URL list, nothing is kept, so take_drag does not accept the drag
  // for files.
  if (!data || !data->hasUrls()) return {};
  std::vector<std::string> kept;
  for (const QUrl& url : data->urls()) {
    // Only local files have a filesystem path; remote URLs are skipped.
    if (!url.isLocalFile()) continue;
    const std::string path = url.toLocalFile().toStdString();
    // With the error_code overload, a missing or unreadable path does not throw. It counts as not
    // a directory and is then judged by its suffix.
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) continue;
    if (audio::is_supported_audio(path) || is_score_path(path)) kept.push_back(path);
  }
  return kept;
}

}  // namespace

// The ready line has no tooltip. The missing line keeps the install hint out of its own text and
// puts it only in the tooltip.
AudioDepsLine audio_deps_line(bool ready) {
  if (ready) return {"音频依赖：已就绪", ""};
  // The install command is a long line; in the menu it would make the menu as wide.
  return {"音频依赖：未安装（安装命令见提示）", std::string("安装命令：") + audio::INSTALL_HINT};
}

AudioLine::AudioLine(Host host, QWidget* window) : _host(std::move(host)), _window(window) {}

AudioLine::~AudioLine() = default;

void AudioLine::register_commands(shell::CommandRegistry& commands) {
  // Asked once: components installed later count after a restart.
  commands.add_test("audio_ready", [ready = audio::is_available()] { return ready; });
  // Both commands capture this, so the AudioLine must outlive any use of the registry's entries.
  commands.add("analyze_audio", [this] { analyze_file(); });
  commands.add("clear_audio_cache", [this] { clear_cache(); });
}

void AudioLine::build_menu(QMenu* menu) {
  // Disabled actions serve as text lines that cannot be triggered.
  auto info_line = [menu](const std::string& text) {
    QAction* a = menu->addAction(qs(text));
    a->setEnabled(false);
    return a;
  };
  const bool audio_ready = audio::is_available();
  // The analyze action stays in the menu even when audio is missing; only its tooltip then names
  // the install hint.
  _analyze = _host.action(menu, "analyze_audio", "audio");
  if (!audio_ready) {
    _analyze->setToolTip(QStringLiteral("缺少音频依赖：") + QString::fromUtf8(audio::INSTALL_HINT));
  }
  info_line("也可以把音频文件直接拖进窗口");
  menu->addSeparator();
  _host.action(menu, "clear_audio_cache", "trash");
  menu->addSeparator();
  const AudioDepsLine deps = audio_deps_line(audio_ready);
  _deps = info_line(deps.text);
  _deps->setToolTip(qs(deps.tooltip));
  // QMenu hides action tooltips unless this is turned on, and both tooltips set above depend on
  // it.
  menu->setToolTipsVisible(true);
}

AudioDialog* AudioLine::dialog() const { return _dialog.data(); }

// This is the gate in front of every path that opens analysis. On failure the user sees the
// install hint in an information prompt, and the caller stops.
bool AudioLine::ready() {
  if (audio::is_available()) return true;
  prompter().message({PromptKind::information, "缺少音频依赖", audio::INSTALL_HINT});
  return false;
}

// The folder is remembered only after a non-empty choice, so cancelling leaves the remembered
// folder as it was.
void AudioLine::analyze_file() {
  if (!ready()) return;
  const std::optional<std::string> chosen = prompter().open_file(
      {"选择要分析的音频", audio_last_dir(), fmt::format("音频文件 ({});;全部文件 (*)", suffix_list("*"))});
  if (!chosen || chosen->empty()) return;
  remember_audio_dir(*chosen);
  open_dialog(*chosen);
}

void AudioLine::clear_cache() {
  const auto [count, bytes] = audio::cache::clear();
  // The cache reports a file count and a byte total; 3,670,016 bytes is shown as 3.5 MB.
  _host.status(fmt::format("✓ 已清除音频缓存：{} 个文件（{:.1f} MB）", count, bytes / 1024.0 / 1024.0), false);
}

// A dialog that is visible and busy keeps running, and the new request ends with a status line.
// Any other existing dialog is closed before a new one is built for path. _dialog is a QPointer,
// so it reads null once the dialog deletes itself.
void AudioLine::open_dialog(const std::string& path) {
  if (!ready()) return;
  if (_dialog) {
    if (_dialog->isVisible() && _dialog->is_busy()) {
      _host.status("正在分析，请稍候…", false);
      return;
    }
    close_dialog();
  }
  AudioDialog::Options options;
  options.theme_id = _host.theme_id();
  options.on_apply = [this](const app::Json& payload) { return apply_payload(payload); };
  options.on_status = [this](const std::string& message, bool error) { _host.status(message, error); };
  options.on_insert = [this](const audio::NumbraDraft& draft) { return insert_draft(draft); };
  auto* dialog = new AudioDialog(_window, path, std::move(options));
  dialog->show();
  // show, raise and activateWindow together bring the dialog to the front with keyboard focus.
  dialog->raise();
  dialog->activateWindow();
  _dialog = dialog;
  _host.status(fmt::format("正在分析：{}", file_name(path)), false);
}

void AudioLine::close_dialog() {
  // done() runs the dialog's close handling whether or not it is still shown; it deletes
  // itself later, outside whatever event is being dispatched now.
  if (_dialog) _dialog->done(QDialog::Rejected);
  // Cleared at once, so dialog() and a later open_dialog no longer see the closing dialog, even
  // before it is deleted.
  _dialog = nullptr;
}

// The steps run in order. First comes the question about unsaved changes, then plan_fill may
// refuse, then a declined title replacement resets only plan.title, so the key, time and bpm still
// apply. A false result tells the dialog nothing was filled.
bool AudioLine::apply_payload(const app::Json& payload) {
  if (_host.dirty()) {
    const PromptButton answer =
        prompter().message({PromptKind::question, std::string(shell::FILL_DIRTY_TITLE),
                            std::string(shell::FILL_DIRTY_QUESTION), {PromptButton::yes, PromptButton::no},
                            PromptButton::no});
    if (answer != PromptButton::yes) {
      _host.status(std::string(shell::FILL_DECLINED), false);
      return false;
    }
  }
  shell::FillPlan plan = shell::plan_fill(payload);
  if (plan.refusal) {
    _host.status(*plan.refusal, true);
    return false;
  }
  const HeaderFields fields = _host.header();
  const std::string current_title = fields.title->text().toStdString();
  if (shell::fill_title_needs_question(current_title, plan)) {
    const PromptButton answer =
        prompter().message({PromptKind::question, std::string(shell::FILL_TITLE_TITLE),
                            shell::fill_title_question(current_title, *plan.title),
                            {PromptButton::yes, PromptButton::no}, PromptButton::no});
    if (answer != PromptButton::yes) plan.title.reset();
  }
  // Ordinary header changes: the window's own change handling runs for each field.
  if (!plan.key.empty()) fields.key->setText(qs(plan.key));
  if (!plan.time_signature.empty()) {
    const int i = fields.time->findText(qs(plan.time_signature));
    // findText gives -1 for a signature the combo does not list, and the combo is then left
    // unchanged.
    if (i >= 0) fields.time->setCurrentIndex(i);
  }
  if (plan.bpm) fields.bpm->setText(QString::number(*plan.bpm));
  if (plan.title) fields.title->setText(qs(*plan.title));
  _host.header_filled();
  _host.status(plan.status, false);
  return true;
}

// The open-score limit is checked before any document is built. A ValueError from the conversion
// becomes an error status and false, with no tab opened. When there is a low-confidence hint, it
// follows the insertion message as a second status.
bool AudioLine::insert_draft(const audio::NumbraDraft& draft) {
  if (!_host.can_open_more()) {
    show_warning(std::string(shell::DRAFT_INSERT_REFUSED_TITLE), shell::too_many_for_draft_text(app::MAX_OPEN_SCORES));
    return false;
  }
  app::DocumentPtr doc;
  try {
    doc = shell::document_from_audio_draft(draft);
  } catch (const ValueError& e) {
    _host.status(e.what(), true);
    return false;
  }
  _host.open_as_tab(doc);
  _host.status(std::string(shell::DRAFT_INSERTED), false);
  if (const auto hint = shell::low_confidence_hint(draft)) _host.status(*hint, false);
  // The dialogs would stand over the new tab; they go (later, out of the insert call).
  close_dialog();
  return true;
}

void AudioLine::handle_drop(const std::vector<std::string>& kept) {
  // Only the first audio path among the kept files is analysed. When first_audio_path finds none,
  // the status lists the bare suffixes instead.
  if (const auto first = audio::first_audio_path(kept))
    open_dialog(*first);
  else
    _host.status(fmt::format("只支持拖入音频文件（{}）", suffix_list("")), false);
}

bool AudioLine::take_drag(QEvent* event) {
  // DragLeave clears the remembered files before the type test, so a drag that leaves and comes
  // back is read afresh.
  if (event && event->type() == QEvent::DragLeave) _drag_files.clear();
  if (!event || !is_drag_event(event->type())) return false;
  auto* drag = static_cast<QDropEvent*>(event);  // enter and move events derive from it
  const bool drop = event->type() == QEvent::Drop;
  // Read once per drag: each read asks the source again.
  if (event->type() == QEvent::DragEnter || _drag_files.empty()) {
    std::vector<std::string> kept = kept_files(drag->mimeData());
    // During enter or move, even an empty read replaces the list, so a drag of unsupported files
    // is not accepted. On a drop, an empty read keeps what was read earlier.
    if (!kept.empty() || !drop) _drag_files = std::move(kept);
  }
  // A drop moves the list out, leaving _drag_files empty for the next drag.
  const std::vector<std::string> kept = drop ? std::exchange(_drag_files, {}) : _drag_files;
  // A drop of files that its source, gone already, no longer hands over.
  const bool unreadable =
      drop && kept.empty() && drag->mimeData() && drag->mimeData()->hasUrls() && drag->mimeData()->urls().isEmpty();
  // When nothing is kept and the drop is readable, the event is not taken and goes on to its usual
  // handling.
  if (kept.empty() && !unreadable) return false;
  // Always a copy, whatever the source proposes: a source that honours a move deletes the
  // user's file once the drop is done.
  drag->setDropAction(Qt::CopyAction);
  drag->accept();
  if (unreadable)
    _host.status(std::string(shell::DROP_UNREADABLE), true);
  else if (drop)
    barrier([&] { handle_drop(kept); });
  return true;
}

}  // namespace numbra::ui_qt
