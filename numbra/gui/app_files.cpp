// NumbraApp: opening score files into tabs, saving the active tab, exporting images: the
// shell's file flows, asking through Tk's boxes and dialogs (TkPrompter).
#include <fmt/format.h>

#include "numbra/config/config.h"
#include "numbra/gui/app.h"
#include "numbra/gui/tk_prompter.h"
#include "numbra/shell/file_flows.h"
#include "numbra/support/text.h"

namespace numbra::gui {

// FileFlows calls back into the window only through this host. The prompter must exist before any
// flow runs, because host.prompter returns a reference to it.
void NumbraApp::make_file_flows() {
  prompter_ = std::make_unique<TkPrompter>(tk_);
  shell::FileFlowHost host;
  host.prompter = [this]() -> shell::Prompter& { return *prompter_; };
  host.store = [this]() -> app::DocumentStore& { return store_; };
  host.flush = [this] { flush_editor_to_doc(); };
  host.editor = [this] { return editor_state(); };
  host.switch_to = [this](int index) { docs_->switch_to(index); };
  host.replace_at = [this](int index, app::DocumentPtr doc, const std::string& status) {
    docs_->replace_at(index, std::move(doc), status);
  };
  host.append = [this](app::DocumentPtr doc, const std::string& status) { docs_->append(std::move(doc), status); };
  // After a save, the path becomes current and the header variables take the saved texts. These
  // writes are made inside a FlagScope on suppress_modified_. That scope has ended before
  // mark_clean, the draft update, the title and the tab bar follow.
  host.saved = [this](const std::string& path, const shell::PreparedScore& score) {
    current_file_ = path;
    const shell::HeaderFields saved = shell::saved_field_texts(score);
    {
      FlagScope guard(suppress_modified_);
      tk_.set_var("key_var", saved.key);
      tk_.set_var("time_var", saved.time_signature);
      tk_.set_var("bpm_var", saved.bpm);
    }
    mark_clean();
    docs_->draft_after_change();
    update_window_title();
    rebuild_tab_bar();
  };
  host.status = [this](const std::string& text) { set_status(text); };
  host.render_settings = [this] {
    return shell::resolve_render_settings(text::strip(tk_.get_var("theme_var")), text::strip(tk_.get_var("page_var")),
                                          current_page_mode(), current_density(), current_annotation_mode(),
                                          current_harmonica_kind());
  };
  // The list of written files is ignored; the image directory is opened instead.
  host.show_written = [this](const std::vector<std::string>&) { open_path(image_dir().string()); };
  // The host is moved into FileFlows, and every file method below forwards to files_. So this must
  // run before any of them is called.
  files_ = std::make_unique<shell::FileFlows>(shell::TK_FILE_FLOWS, std::move(host));
}

void NumbraApp::open_score() { files_->open_score(); }

void NumbraApp::open_score_file(const std::string& path) { files_->open_score_file(path); }

std::optional<shell::PreparedScore> NumbraApp::prepare_score_for_save(const std::string& action) {
  return files_->prepare(action);
}

bool NumbraApp::save_score() { return files_->save_score(); }

bool NumbraApp::save_score_as(std::optional<shell::PreparedScore> prepared) {
  return files_->save_score_as(std::move(prepared));
}

bool NumbraApp::write_score_file(const std::string& path, const shell::PreparedScore& score) {
  return files_->write_score_file(path, score);
}

void NumbraApp::export_images() { files_->export_images(); }

}  // namespace numbra::gui
