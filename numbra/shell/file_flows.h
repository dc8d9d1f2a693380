#pragma once
// Opening, saving and exporting a score: the steps both windows take, once. The flow asks
// through a prompter and acts on the window through a host; where the windows' texts or
// steps differ, their style says how.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "numbra/app/document_store.h"
#include "numbra/shell/editor.h"
#include "numbra/shell/export.h"
#include "numbra/shell/header.h"
#include "numbra/shell/prompts.h"
#include "numbra/shell/refresh.h"

namespace numbra::shell {

struct FileFlowStyle {
  ExportWording wording = ExportWording::Qt;
  // The refusal of a file open in another tab names that tab (Tk).
  bool name_other_tab = false;
  // Save As without a file name the title allows is refused (Qt); Tk opens the dialog
  // without a proposed name.
  bool save_needs_a_name = true;
  // Where the open dialog starts when there is no score folder: nowhere in particular (Qt),
  // or the program's folder (Tk).
  bool open_from_app_dir = false;
};
inline constexpr FileFlowStyle QT_FILE_FLOWS{
    .wording = ExportWording::Qt, .name_other_tab = false, .save_needs_a_name = true, .open_from_app_dir = false};
inline constexpr FileFlowStyle TK_FILE_FLOWS{
    .wording = ExportWording::Tk, .name_other_tab = true, .save_needs_a_name = false, .open_from_app_dir = true};

// What a flow does to its window.
struct FileFlowHost {
  std::function<Prompter&()> prompter;
  std::function<app::DocumentStore&()> store;
  // Copies the widgets into the active document; and the active score as they hold it.
  std::function<void()> flush;
  std::function<EditorState()> editor;
  // An open tab becomes the active one (the window's tab switch).
  std::function<void(int index)> switch_to;
  // A document read from a file takes an untouched blank tab, or opens as a new one; the
  // status reports it.
  std::function<void(int index, app::DocumentPtr doc, const std::string& status)> replace_at;
  std::function<void(app::DocumentPtr doc, const std::string& status)> append;
  // The active score was written to `path`: its header shows the saved values, it is clean,
  // the draft and the tabs follow.
  std::function<void(const std::string& path, const PreparedScore& score)> saved;
  std::function<void(const std::string& text)> status;
  std::function<RenderSettings()> render_settings;
  // After an export the user asked to see: the folder of the written files.
  std::function<void(const std::vector<std::string>& written)> show_written;
};

// The box for an audio file picked as a score: what it is and where it goes instead.
std::string audio_file_as_score_text(std::string_view file_name);
bool looks_like_audio_file(std::string_view path);

class FileFlows {
 public:
  FileFlows(FileFlowStyle style, FileFlowHost host) : style_(style), host_(std::move(host)) {}

  void open_score();
  void open_score_file(const std::string& path);
  // The header's checks before a save or an export; a refusal is shown and gives none.
  std::optional<PreparedScore> prepare(std::string_view action = "保存");
  bool save_score();
  bool save_score_as(std::optional<PreparedScore> prepared = std::nullopt);
  bool write_score_file(const std::string& path, const PreparedScore& score);
  void export_images();

 private:
  PromptButton ask(PromptKind kind, std::string_view title, std::string_view text,
                   std::vector<PromptButton> buttons = {PromptButton::ok},
                   std::optional<PromptButton> default_button = std::nullopt);

  FileFlowStyle style_;
  FileFlowHost host_;
};

}  // namespace numbra::shell
