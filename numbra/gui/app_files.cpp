// NumbraApp: opening score files into tabs, saving the active tab, exporting images: the
// shell's file flows, asking through Tk's boxes and dialogs.
#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "numbra/config/config.h"
#include "numbra/gui/app.h"
#include "numbra/shell/file_flows.h"
#include "numbra/support/text.h"

namespace numbra::gui {

namespace fs = std::filesystem;

namespace {

// "文本文件 (*.txt);;所有文件 (*.*)" as Tk's -filetypes.
std::string tk_filetypes(std::string_view filter) {
  std::vector<std::string> types;
  for (const std::string& item : text::split(filter, ";;")) {
    const std::size_t open = item.rfind(" (");
    if (open == std::string::npos || !item.ends_with(")")) continue;
    types.push_back(tcl_list({item.substr(0, open), item.substr(open + 2, item.size() - open - 3)}));
  }
  return tcl_list(types);
}

// The shell's prompts as Tk's message boxes and file dialogs over the window.
class TkPrompter final : public shell::Prompter {
 public:
  explicit TkPrompter(Tk& tk) : tk_(tk) {}

  shell::PromptButton message(const shell::MessagePrompt& p) override {
    using shell::PromptButton;
    const bool yes = std::find(p.buttons.begin(), p.buttons.end(), PromptButton::yes) != p.buttons.end();
    const bool cancel = std::find(p.buttons.begin(), p.buttons.end(), PromptButton::cancel) != p.buttons.end();
    const char* type = !yes ? "ok" : cancel ? "yesnocancel" : "yesno";
    const char* icon = p.kind == shell::PromptKind::warning    ? "warning"
                       : p.kind == shell::PromptKind::critical ? "error"
                       : p.kind == shell::PromptKind::question ? "question"
                                                               : "info";
    // A yes/no question that may be put off: its Escape and close button answer "later",
    // never its explicit No.
    const bool later = p.escape_answer && std::string_view(type) == "yesno" &&
                       std::find(p.buttons.begin(), p.buttons.end(), *p.escape_answer) == p.buttons.end();
    const std::string answer =
        later ? tk_.call({"numbra::ask_yes_no_later", "-icon", icon, "-title", p.title, "-message", p.text, "-parent", "."})
              : tk_.call({"tk_messageBox", "-type", type, "-icon", icon, "-title", p.title, "-message", p.text,
                          "-parent", "."});
    if (answer == "yes") return PromptButton::yes;
    if (answer == "no") return PromptButton::no;
    if (answer == "ok") return PromptButton::ok;
    if (answer == "cancel") return PromptButton::cancel;
    // A box closed without an answer: its escape answer, else its escape button.
    if (p.escape_answer) return *p.escape_answer;
    return p.buttons.empty() ? PromptButton::ok : p.buttons.back();
  }

  std::optional<std::string> open_file(const shell::FilePrompt& p) override {
    const std::string path = tk_.call({"tk_getOpenFile", "-parent", ".", "-title", p.title, "-initialdir", p.directory,
                                       "-filetypes", tk_filetypes(p.filter)});
    if (path.empty()) return std::nullopt;
    return path;
  }

  std::optional<std::string> save_file(const shell::FilePrompt& p) override {
    std::error_code ec;
    fs::path folder = p.directory;
    std::string name;
    if (!fs::is_directory(folder, ec)) {
      name = folder.filename().string();
      folder = folder.parent_path();
    }
    const std::size_t star = p.filter.find("*.");
    const std::string extension =
        star == std::string::npos ? std::string() : p.filter.substr(star + 1, p.filter.find_first_of(" );", star) - star - 1);
    const std::string path =
        tk_.call({"tk_getSaveFile", "-parent", ".", "-title", p.title, "-initialdir", folder.string(), "-initialfile",
                  name, "-defaultextension", extension, "-filetypes", tk_filetypes(p.filter)});
    if (path.empty()) return std::nullopt;
    return path;
  }

  bool open_folder(const std::string& path) override {
    return tk_.try_eval("numbra::open_in_file_manager " + tcl_quote(path));
  }

 private:
  Tk& tk_;
};

}  // namespace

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
  host.show_written = [this](const std::vector<std::string>&) { open_path(image_dir().string()); };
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
