/*
 * Runs the open, save, save-as and export dialogs shared by both windows. FileFlows reads and
 * changes the window only through the FileFlowHost callbacks and asks every question through the
 * host's prompter. FileFlowStyle picks the wording and the few steps that differ between the
 * windows. Opening and writing flush the widgets into the active document before they consult the
 * store, so path searches and saves see the current text.
 */
#include "numbra/shell/file_flows.h"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "numbra/audio/io/decode.h"
#include "numbra/config/config.h"
#include "numbra/score/scorefile.h"
#include "numbra/shell/commands.h"
#include "numbra/shell/texts.h"
#include "numbra/support/text.h"

namespace numbra::shell {

namespace fs = std::filesystem;

namespace {

std::string absolute(const std::string& path) {
  std::error_code ec;
  const fs::path abs = fs::absolute(path, ec);
  // A path that cannot be made absolute is used as given; otherwise it is normalised so that
  // "a/../b.txt" becomes "<cwd>/b.txt" before it is compared with open documents.
  return ec ? path : abs.lexically_normal().string();
}

}  // namespace

bool looks_like_audio_file(std::string_view path) {
  // The extension is lowercased, so "SONG.MP3" and "song.mp3" match alike.
  const std::string suffix = text::lower_ascii(fs::path(std::string(path)).extension().string());
  return std::any_of(audio::SUPPORTED_SUFFIXES.begin(), audio::SUPPORTED_SUFFIXES.end(),
                     [&](const char* s) { return suffix == s; });
}

std::string audio_file_as_score_text(std::string_view file_name) {
  std::string_view label = command_label("analyze_audio", Window::qt);
  // The menu label loses its trailing ellipsis before it is quoted in the message.
  if (label.ends_with("…")) label.remove_suffix(std::string_view("…").size());
  return fmt::format("「{}」是音频文件，不是谱文件。\n要从录音生成简谱，请用「{}」（{}）。", file_name, label,
                     command_shortcut("analyze_audio", Window::qt));
}

PromptButton FileFlows::ask(PromptKind kind, std::string_view title, std::string_view text,
                            std::vector<PromptButton> buttons, std::optional<PromptButton> default_button) {
  return host_.prompter().message({kind, std::string(title), std::string(text), std::move(buttons), default_button});
}

void FileFlows::open_score() {
  std::error_code ec;
  const fs::path folder = score_dir();
  std::string start;
  // is_directory reports errors through ec, so an unreadable folder counts as absent.
  if (fs::is_directory(folder, ec))
    start = folder.string();
  else if (style_.open_from_app_dir)
    start = app_dir().string();
  const std::optional<std::string> chosen =
      host_.prompter().open_file({"打开谱文件", start, "文本文件 (*.txt);;所有文件 (*.*)"});
  // A cancelled dialog gives nothing or an empty string; both end the flow.
  if (!chosen || chosen->empty()) return;
  open_score_file(*chosen);
}

void FileFlows::open_score_file(const std::string& chosen) {
  const std::string path = absolute(chosen);
  app::DocumentStore& store = host_.store();
  host_.flush();
  // A file already open in a tab is only switched to, never read a second time.
  if (const std::optional<int> open = store.find_by_path(path)) {
    if (*open != store.active_index()) host_.switch_to(*open);
    host_.status("已切换到：" + path);
    return;
  }
  if (looks_like_audio_file(path)) {
    ask(PromptKind::warning, "无法打开", audio_file_as_score_text(fs::path(path).filename().string()));
    return;
  }
  // Read before the tab limit is checked, so a bad file reports its own error first.
  RawScore raw;
  try {
    raw = load_score_raw(path);
  } catch (const std::exception& e) {
    ask(PromptKind::critical, "打开失败", e.what());
    return;
  }
  const app::DocumentPtr doc = document_from_file(raw, path);
  host_.flush();
  // An untouched blank placeholder is reused before the tab limit is consulted, so opening never
  // fails on the limit while such a tab exists.
  if (const std::optional<int> blank = store.find_blank_placeholder()) {
    host_.replace_at(*blank, doc, "已打开：" + path);
    return;
  }
  if (!store.can_open_more()) {
    ask(PromptKind::warning, "无法打开", too_many_scores_text(app::MAX_OPEN_SCORES));
    return;
  }
  host_.append(doc, "已打开：" + path);
}

std::optional<PreparedScore> FileFlows::prepare(std::string_view action) {
  const EditorState state = host_.editor();
  const SaveCheck check = prepare_score_for_save(state.fields, state.body, action);
  // The refusal is shown here, so a caller that gets nullopt only has to stop.
  if (check.refusal) {
    ask(PromptKind::warning, check.refusal->title, check.refusal->text);
    return std::nullopt;
  }
  return check.score;
}

bool FileFlows::save_score() {
  const std::optional<PreparedScore> prepared = prepare();
  if (!prepared) return false;
  const std::optional<std::string> file = host_.editor().current_file;
  // A document tied to a file is written straight back to it; otherwise the prepared score is
  // passed on, so the header is not checked twice.
  if (file && !file->empty()) return write_score_file(*file, *prepared);
  return save_score_as(prepared);
}

bool FileFlows::save_score_as(std::optional<PreparedScore> prepared) {
  if (!prepared) prepared = prepare();
  if (!prepared) return false;
  std::error_code ec;
  // The folder is created first so the dialog can start inside it; its error code only matters for
  // the refusal below.
  fs::create_directories(score_dir(), ec);
  const std::optional<fs::path> proposal =
      proposed_save_path(prepared->title, host_.editor().current_file, score_dir());
  if (style_.save_needs_a_name && (!proposal || ec)) {
    // No file name can be made from the title, or there is no folder to propose.
    ask(PromptKind::warning, "无法保存", "曲名无法用作文件名，请换一个曲名后再另存。");
    return false;
  }
  const std::optional<std::string> chosen = host_.prompter().save_file(
      {"另存为谱文件", proposal ? proposal->string() : score_dir().string(), "文本文件 (*.txt)"});
  if (!chosen || chosen->empty()) return false;
  return write_score_file(*chosen, *prepared);
}

bool FileFlows::write_score_file(const std::string& path, const PreparedScore& score) {
  host_.flush();
  // The store's active index names the document being saved, and a path another tab holds is
  // refused.
  const SaveOutcome outcome = write_score_for_active(host_.store(), path, score);
  if (outcome.kind == SaveOutcome::OpenElsewhere) {
    ask(PromptKind::warning, "无法保存",
        file_open_elsewhere_text(style_.name_other_tab ? outcome.other_tab : std::nullopt));
    return false;
  }
  if (outcome.kind == SaveOutcome::Failed) {
    ask(PromptKind::critical, "保存失败", outcome.message);
    return false;
  }
  // Only a successful write updates the header, the clean mark and the tabs through the host.
  host_.saved(outcome.path, score);
  host_.status("已保存：" + outcome.path);
  return true;
}

void FileFlows::export_images() {
  const std::optional<PreparedScore> score = prepare("导出");
  if (!score) return;
  const ExportPrep prep = prepare_export(*score, image_dir());
  // Warnings are logged even when the folder step refused the export afterward.
  for (const std::string& w : prep.warnings) logger()->warn("歌词提示：{}", w);
  if (prep.refusal) {
    ask(PromptKind::critical, prep.refusal->title, prep.refusal->text);
    return;
  }
  bool new_name = false;
  if (!prep.existing.empty()) {
    const PromptButton answer =
        ask(PromptKind::question, "文件已存在", existing_files_question(prep.existing, style_.wording),
            {PromptButton::yes, PromptButton::no, PromptButton::cancel}, PromptButton::cancel);
    // Any answer other than yes or no, including the default cancel, ends the export.
    if (answer != PromptButton::yes && answer != PromptButton::no) {
      host_.status("已取消导出");
      return;
    }
    // No keeps the existing files and writes under the next free "_N" prefix; yes overwrites them.
    new_name = answer == PromptButton::no;
  }
  const RenderSettings settings = host_.render_settings();
  const ExportResult result = write_export(prep, *score, settings, new_name);
  if (result.refusal) {
    ask(PromptKind::critical, result.refusal->title, result.refusal->text);
    return;
  }
  // When nothing was written there is no status line and no question.
  if (result.written.empty()) return;
  host_.status(export_status(result.written, style_.wording));
  if (ask(PromptKind::question, "导出完成", export_done_question(result.written, settings.page_mode, style_.wording),
          {PromptButton::yes, PromptButton::no}, PromptButton::yes) == PromptButton::yes)
    host_.show_written(result.written);
}

}  // namespace numbra::shell
