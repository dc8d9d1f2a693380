// NumbraApp: opening score files into tabs, saving the active tab, exporting images.
#include <filesystem>

#include <fmt/format.h>

#include "numbra/app/documents.h"
#include "numbra/config/config.h"
#include "numbra/gui/app.h"
#include "numbra/score/scorefile.h"
#include "numbra/shell/editor.h"
#include "numbra/shell/export.h"
#include "numbra/shell/refresh.h"
#include "numbra/shell/texts.h"
#include "numbra/support/text.h"

namespace numbra::gui {

namespace fs = std::filesystem;

namespace {

std::string absolute(const std::string& path) {
  std::error_code ec;
  const fs::path abs = fs::absolute(path, ec);
  return ec ? path : abs.lexically_normal().string();
}

}  // namespace

void NumbraApp::open_score() {
  std::error_code ec;
  const fs::path start = fs::is_directory(score_dir(), ec) ? score_dir() : app_dir();
  const std::string path =
      tk_.call({"tk_getOpenFile", "-parent", ".", "-title", "打开谱文件", "-initialdir", start.string(), "-filetypes",
                tcl_list({tcl_list({"文本文件", "*.txt"}), tcl_list({"所有文件", "*.*"})})});
  if (path.empty()) return;
  open_score_file(path);
}

void NumbraApp::open_score_file(const std::string& chosen) {
  const std::string path = absolute(chosen);
  flush_editor_to_doc();
  if (const std::optional<int> open = store_.find_by_path(path)) {
    if (*open != store_.active_index()) switch_tab(*open);
    set_status("已切换到：" + path);
    return;
  }
  // Read before the tab limit is checked, so a bad file reports its own error first.
  RawScore raw;
  try {
    raw = load_score_raw(path);
  } catch (const std::exception& e) {
    ask("ok", "error", "打开失败", e.what());
    return;
  }
  const app::DocumentPtr doc = shell::document_from_file(raw, path);
  flush_editor_to_doc();
  if (const std::optional<int> blank = store_.find_blank_placeholder()) {
    if (*blank != store_.active_index()) store_.set_active(*blank);
    replace_active_document(doc, "已打开：" + path);
    return;
  }
  if (!store_.can_open_more()) {
    ask("ok", "warning", "无法打开", shell::too_many_scores_text(app::MAX_OPEN_SCORES));
    return;
  }
  append_document(doc, "已打开：" + path);
}

std::optional<shell::PreparedScore> NumbraApp::prepare_score_for_save(const std::string& action) {
  const shell::SaveCheck check = shell::prepare_score_for_save(
      {tk_.get_var("title_var"), tk_.get_var("key_var"), tk_.get_var("time_var"), tk_.get_var("bpm_var")},
      body_text(), action);
  if (check.refusal) {
    ask("ok", "warning", check.refusal->title, check.refusal->text);
    return std::nullopt;
  }
  return check.score;
}

bool NumbraApp::save_score() {
  const std::optional<shell::PreparedScore> prepared = prepare_score_for_save();
  if (!prepared) return false;
  if (current_file_ && !current_file_->empty()) return write_score_file(*current_file_, *prepared);
  return save_score_as(prepared);
}

bool NumbraApp::save_score_as(std::optional<shell::PreparedScore> prepared) {
  if (!prepared) prepared = prepare_score_for_save();
  if (!prepared) return false;
  std::error_code ec;
  fs::create_directories(score_dir(), ec);
  // A title that makes no file name opens the dialog without a proposed name.
  const std::optional<fs::path> proposal = shell::proposed_save_path(prepared->title, current_file_, score_dir());
  fs::path folder = score_dir();
  std::string name;
  if (proposal) {
    if (proposal->has_parent_path()) folder = proposal->parent_path();
    name = proposal->filename().string();
  }
  const std::string path =
      tk_.call({"tk_getSaveFile", "-parent", ".", "-title", "另存为谱文件", "-initialdir", folder.string(),
                "-initialfile", name, "-defaultextension", ".txt", "-filetypes",
                tcl_list({tcl_list({"文本文件", "*.txt"})})});
  if (path.empty()) return false;
  return write_score_file(path, *prepared);
}

bool NumbraApp::write_score_file(const std::string& path, const shell::PreparedScore& score) {
  flush_editor_to_doc();
  const shell::SaveOutcome outcome = shell::write_score_for_active(store_, path, score);
  if (outcome.kind == shell::SaveOutcome::OpenElsewhere) {
    ask("ok", "warning", "无法保存", shell::file_open_elsewhere_text(outcome.other_tab));
    return false;
  }
  if (outcome.kind == shell::SaveOutcome::Failed) {
    ask("ok", "error", "保存失败", outcome.message);
    return false;
  }
  current_file_ = outcome.path;
  const shell::HeaderFields saved = shell::saved_field_texts(score);
  {
    FlagScope guard(suppress_modified_);
    tk_.set_var("key_var", saved.key);
    tk_.set_var("time_var", saved.time_signature);
    tk_.set_var("bpm_var", saved.bpm);
  }
  mark_clean();
  sync_draft_after_change();
  update_window_title();
  rebuild_tab_bar();
  set_status("已保存：" + outcome.path);
  return true;
}

void NumbraApp::export_images() {
  const std::optional<shell::PreparedScore> score = prepare_score_for_save("导出");
  if (!score) return;
  const shell::ExportPrep prep = shell::prepare_export(*score, image_dir());
  for (const std::string& w : prep.warnings) logger()->warn("歌词提示：{}", w);
  if (prep.refusal) {
    ask("ok", "error", prep.refusal->title, prep.refusal->text);
    return;
  }
  bool new_name = false;
  if (!prep.existing.empty()) {
    const std::string answer = ask("yesnocancel", "question", "文件已存在",
                                   shell::existing_files_question(prep.existing, shell::ExportWording::Tk));
    if (answer != "yes" && answer != "no") {
      set_status("已取消导出");
      return;
    }
    new_name = answer == "no";
  }
  const shell::RenderSettings settings =
      shell::resolve_render_settings(text::strip(tk_.get_var("theme_var")), text::strip(tk_.get_var("page_var")),
                                     current_page_mode(), current_density(), current_annotation_mode(),
                                     current_harmonica_kind());
  const shell::ExportResult result = shell::write_export(prep, *score, settings, new_name);
  if (result.refusal) {
    ask("ok", "error", result.refusal->title, result.refusal->text);
    return;
  }
  if (result.written.empty()) return;
  set_status(shell::export_status(result.written, shell::ExportWording::Tk));
  if (ask("yesno", "question", "导出完成",
          shell::export_done_question(result.written, settings.page_mode, shell::ExportWording::Tk)) == "yes")
    open_path(image_dir().string());
}

}  // namespace numbra::gui
