/*
 * Turns the shell's prompts into Tk message boxes and file dialogs, all parented on one window
 * path. message picks a Tk box type and icon from the prompt, calls a numbra:: Tcl procedure, and
 * maps the answer word back to a button. The file dialogs turn the prompt's filter of "label
 * (patterns)" items joined by ";;" into Tk's -filetypes list, and an empty path from Tk means the
 * dialog was cancelled.
 */
#include "numbra/gui/tk_prompter.h"

#include <algorithm>
#include <filesystem>
#include <vector>

#include "numbra/support/text.h"

namespace numbra::gui {

namespace fs = std::filesystem;

namespace {

// "文本文件 (*.txt);;所有文件 (*.*)" as Tk's -filetypes.
std::string tk_filetypes(std::string_view filter) {
  // Items without " (" or a closing ")" are skipped; "Text (*.txt)" gives open = 4, so the pair is
  // {"Text", "*.txt"} (length 12 - 4 - 3 = 5 from index 6).
  std::vector<std::string> types;
  for (const std::string& item : text::split(filter, ";;")) {
    const std::size_t open = item.rfind(" (");
    if (open == std::string::npos || !item.ends_with(")")) continue;
    types.push_back(tcl_list({item.substr(0, open), item.substr(open + 2, item.size() - open - 3)}));
  }
  return tcl_list(types);
}

}  // namespace

shell::PromptButton TkPrompter::message(const shell::MessagePrompt& p) {
  using shell::PromptButton;
  const bool yes = std::find(p.buttons.begin(), p.buttons.end(), PromptButton::yes) != p.buttons.end();
  const bool cancel = std::find(p.buttons.begin(), p.buttons.end(), PromptButton::cancel) != p.buttons.end();
  // Without a yes button the box is a plain ok box, whatever else the prompt offers.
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
      later ? tk_.call({"numbra::ask_yes_no_later", "-icon", icon, "-title", p.title, "-message", p.text, "-parent",
                        parent_})
            : tk_.call({"numbra::message_box", "-type", type, "-icon", icon, "-title", p.title, "-message", p.text, "-parent",
                        parent_});
  // Any other word, such as an empty result from a closed box, falls through to the escape rules
  // below.
  if (answer == "yes") return PromptButton::yes;
  if (answer == "no") return PromptButton::no;
  if (answer == "ok") return PromptButton::ok;
  if (answer == "cancel") return PromptButton::cancel;
  // A box closed without an answer: its escape answer, else its escape button.
  if (p.escape_answer) return *p.escape_answer;
  return p.buttons.empty() ? PromptButton::ok : p.buttons.back();
}

std::optional<std::string> TkPrompter::open_file(const shell::FilePrompt& p) {
  // Keys typed at once after the shortcut go to the dialog, not to the window (see ui.tcl).
  const std::string path = tk_.call({"numbra::with_type_ahead", "tk_getOpenFile", "-parent", parent_, "-title", p.title,
                                     "-initialdir", p.directory, "-filetypes", tk_filetypes(p.filter)});
  // Tk returns an empty path when the dialog is cancelled.
  if (path.empty()) return std::nullopt;
  return path;
}

std::optional<std::string> TkPrompter::save_file(const shell::FilePrompt& p) {
  std::error_code ec;
  fs::path folder = p.directory;
  std::string name;
  // A directory that is not an existing folder, or cannot be checked, is read as a file path:
  // "/tmp/a.txt" opens in "/tmp" with "a.txt" filled in.
  if (!fs::is_directory(folder, ec)) {
    name = folder.filename().string();
    folder = folder.parent_path();
  }
  // The default extension runs from the dot after the first "*." to the next space, ")" or ";":
  // "Text (*.txt)" gives star = 6, end = 11, so ".txt".
  const std::size_t star = p.filter.find("*.");
  const std::string extension =
      star == std::string::npos ? std::string() : p.filter.substr(star + 1, p.filter.find_first_of(" );", star) - star - 1);
  const std::string path =
      tk_.call({"numbra::with_type_ahead", "tk_getSaveFile", "-parent", parent_, "-title", p.title, "-initialdir",
                folder.string(), "-initialfile", name, "-defaultextension", extension, "-filetypes",
                tk_filetypes(p.filter)});
  if (path.empty()) return std::nullopt;
  return path;
}

bool TkPrompter::open_folder(const std::string& path) {
  // False when the Tcl procedure raises an error.
  return tk_.try_eval("numbra::open_in_file_manager " + tcl_quote(path));
}

}  // namespace numbra::gui
